// Window steps the constructor, setNodeApp and the builders call whose parts
// are not built yet: each does nothing here and keeps its place in the order.
#include "jobs/jobs_db.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::setupSystemTray() {}
void PrinterNodeMainWindow::applyDarkTheme() {}
void PrinterNodeMainWindow::startGuiStallWatchdog() {}
void PrinterNodeMainWindow::noteGuiHeartbeat() {}
void PrinterNodeMainWindow::loadPrinterNumbers() {}
void PrinterNodeMainWindow::setKeepPrinterAwake(bool) {}
void PrinterNodeMainWindow::startJamSweep() {}
void PrinterNodeMainWindow::closeOutJamsLostToRestart() {}
void PrinterNodeMainWindow::resumePendingRefunds() {}
void PrinterNodeMainWindow::startReprintSweep() {}
void PrinterNodeMainWindow::clearPrintedCopies(bool) {}

void PrinterNodeMainWindow::handleConnectionStatus(bool, const QString&) {}
void PrinterNodeMainWindow::handleOpenLogFile() {}
void PrinterNodeMainWindow::handleClearLogs() {}
void PrinterNodeMainWindow::handleFixSpooler() {}
void PrinterNodeMainWindow::handleHistorySearch(const QString&) {}

// The banners' decisions, until their parts land.
void PrinterNodeMainWindow::reprintJammedJob(const QString&) {}
void PrinterNodeMainWindow::refundJammedJob(const QString&) {}
void PrinterNodeMainWindow::keepJamChargeAnyway(const QString&) {}
void PrinterNodeMainWindow::approveFreeReprint(const QString&) {}
void PrinterNodeMainWindow::declineFreeReprint(const QString&) {}
void PrinterNodeMainWindow::recheckReprintHolds(const QString&) {}
// The registry keeps the number; storing the outlet's numbers comes with the
// printer-number part.
void PrinterNodeMainWindow::assignPrinterNumber(const QString& printerName, int number) {
  printerRegistry.assignNumber(printerName, number);
}

// The document going to the printer, and the job books of the reprint part.
void PrinterNodeMainWindow::setActiveDocument(const PendingPrint& started) {
  activeDocument = started;
  activeDocumentToken = started.record.token;
  runningJamReprint = started.jamReprint;
}
void PrinterNodeMainWindow::removeJobFromDatabase(const QString& token) { ::removeJob(token); }
void PrinterNodeMainWindow::startFreeReprint(PendingPrint&) {}
void PrinterNodeMainWindow::freeReprintAbandoned() {}
void PrinterNodeMainWindow::recheckPrintedCopies(const QString&) {}
