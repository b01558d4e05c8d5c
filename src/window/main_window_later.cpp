// Window steps the constructor, setNodeApp and the builders call whose parts
// are not built yet: each does nothing here and keeps its place in the order.
#include "window/main_window.h"

void PrinterNodeMainWindow::setupSystemTray() {}
void PrinterNodeMainWindow::applyDarkTheme() {}
void PrinterNodeMainWindow::startGuiStallWatchdog() {}
void PrinterNodeMainWindow::noteGuiHeartbeat() {}
void PrinterNodeMainWindow::loadPrinterNumbers() {}
void PrinterNodeMainWindow::loadJobsFromDatabase() {}
void PrinterNodeMainWindow::setKeepPrinterAwake(bool) {}
void PrinterNodeMainWindow::refreshAccountBadge() {}
void PrinterNodeMainWindow::applyActivationState() { applySignedInVisibility(); }
void PrinterNodeMainWindow::updateQrCode(const std::string&) {}
void PrinterNodeMainWindow::runFirstRunSetup() {}
void PrinterNodeMainWindow::signOutPrinter() {}
void PrinterNodeMainWindow::handlePrintQr() {}
void PrinterNodeMainWindow::wireAutoUpdater() {}
void PrinterNodeMainWindow::startStagedSweep() {}
void PrinterNodeMainWindow::startJamSweep() {}
void PrinterNodeMainWindow::closeOutJamsLostToRestart() {}
void PrinterNodeMainWindow::resumePendingRefunds() {}
void PrinterNodeMainWindow::startReprintSweep() {}
void PrinterNodeMainWindow::clearPrintedCopies(bool) {}
void PrinterNodeMainWindow::markJobCollected(const QString&) {}
void PrinterNodeMainWindow::handleProgressTimerTick() {}

void PrinterNodeMainWindow::handleClearQueue() {}
void PrinterNodeMainWindow::handleFileReceived(const QString&, const QByteArray&, const QString&, double,
                                               const QString&, const QString&, const QString&, bool) {}
void PrinterNodeMainWindow::handleJobStatus(const QString&, const QString&, const QString&, qulonglong,
                                            const QString&, int, int) {}
void PrinterNodeMainWindow::handleConnectionStatus(bool, const QString&) {}
void PrinterNodeMainWindow::handleCopyShopUrl() {}
void PrinterNodeMainWindow::handleCheckForUpdates(bool) {}
void PrinterNodeMainWindow::handleOpenLogFile() {}
void PrinterNodeMainWindow::handleClearLogs() {}
void PrinterNodeMainWindow::handleFixSpooler() {}
void PrinterNodeMainWindow::handleHistorySearch(const QString&) {}
void PrinterNodeMainWindow::handleClearHistory() {}
void PrinterNodeMainWindow::handlePrintSelected() {}
void PrinterNodeMainWindow::handleDeleteSelected() {}
