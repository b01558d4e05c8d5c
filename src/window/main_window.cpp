#include "window/main_window.h"

PrinterNodeMainWindow::PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent)
    : QMainWindow(parent), config_(config) {
  setWindowTitle(QStringLiteral("tarnwick Node"));
  resize(900, 600);
}

PrinterNodeMainWindow::~PrinterNodeMainWindow() = default;

void PrinterNodeMainWindow::setNodeApp(PrinterNodeApp* app) { app_ = app; }

void PrinterNodeMainWindow::notifyFileReceived(const std::string&, const std::string&,
                                               const std::vector<unsigned char>&, double, const std::string&,
                                               const std::string&, const std::string&, bool) {}
void PrinterNodeMainWindow::notifyConnectionState(bool, const std::string&) {}
void PrinterNodeMainWindow::notifyStagedPaymentRecheck() {}
void PrinterNodeMainWindow::notifyJobCollected(QString) {}
void PrinterNodeMainWindow::notifyJamRemedyRequested(QString, QString, QString) {}
void PrinterNodeMainWindow::notifyStagedEdit(QString, QString, double) {}
void PrinterNodeMainWindow::notifyStagedDelete(QString) {}
void PrinterNodeMainWindow::notifyPaymentConfirmed(QStringList) {}

std::string PrinterNodeMainWindow::getAvailablePrintersJsonString() {
  // No printer list yet: phones are told that nothing is ready.
  return "{\"type\":\"PRINTER_LIST_RESPONSE\",\"printers\":[],\"anyReady\":false}";
}

void PrinterNodeMainWindow::broadcastPrinterAvailability() {}
void PrinterNodeMainWindow::handleManualDuplexContinue(const QString&) {}
void PrinterNodeMainWindow::requestQueueBroadcast() {}
