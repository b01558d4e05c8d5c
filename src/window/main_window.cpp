#include "window/main_window.h"

PrinterNodeMainWindow::PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent)
    : QMainWindow(parent), config_(config) {
  setWindowTitle(QStringLiteral("tarnwick Node"));
  resize(900, 600);
}

PrinterNodeMainWindow::~PrinterNodeMainWindow() = default;

void PrinterNodeMainWindow::setNodeApp(PrinterNodeApp* app) { app_ = app; }
