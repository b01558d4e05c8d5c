// Window steps the constructor, setNodeApp and the builders call whose parts
// are not built yet: each does nothing here and keeps its place in the order.
#include "jobs/jobs_db.h"
#include "window/gui_watchdog.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::startGuiStallWatchdog() { ::startGuiStallWatchdog(); }
void PrinterNodeMainWindow::noteGuiHeartbeat() { ::noteGuiHeartbeat(); }
void PrinterNodeMainWindow::startReprintSweep() {}

void PrinterNodeMainWindow::handleHistorySearch(const QString&) {}

// The banners' decisions, until their parts land.
void PrinterNodeMainWindow::approveFreeReprint(const QString&) {}
void PrinterNodeMainWindow::declineFreeReprint(const QString&) {}
void PrinterNodeMainWindow::recheckReprintHolds(const QString&) {}
// The document going to the printer, and the job books of the reprint part.
void PrinterNodeMainWindow::setActiveDocument(const PendingPrint& started) {
  activeDocument = started;
  activeDocumentToken = started.record.token;
  runningJamReprint = started.jamReprint;
}
void PrinterNodeMainWindow::removeJobFromDatabase(const QString& token) {
  ::removeJob(token);
  recheckPrintedCopies(token);
}
void PrinterNodeMainWindow::startFreeReprint(PendingPrint&) {}
void PrinterNodeMainWindow::freeReprintAbandoned() {}
