#include "core/printer_node_app.h"

PrinterNodeApp::PrinterNodeApp(const NodeConfig& config, const QString& stateDir)
    : config_(config), stateDir_(stateDir) {}

PrinterNodeApp::~PrinterNodeApp() {
  if (running_) stop();
}

void PrinterNodeApp::setMainWindow(NodeEvents* window) { window_ = window; }
void PrinterNodeApp::start() { running_ = true; }
void PrinterNodeApp::stop() { running_ = false; }
int PrinterNodeApp::activation() const { return 0; }
QString PrinterNodeApp::shopcode() const { return QString(); }

bool PrinterNodeApp::claimWithPhone(const QString&, const QString&, const QString&, const QString&,
                                    QString* refusal, QString*, QString* reasonWord, int* httpStatus) {
  if (refusal) *refusal = QStringLiteral("Signing in is not available in this build yet.");
  if (reasonWord) reasonWord->clear();
  if (httpStatus) *httpStatus = 0;
  return false;
}
