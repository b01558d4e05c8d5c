// The window's side of the printer-state reports: the 50-second tick, the
// hand-over to the one sender thread and the outlet's state as the service
// is told it.
#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/unrun_guard.h"
#include "printers/printer_state_reports.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::startPrinterStateReports() {
  if (reportTimer) return;
  reportTimer = new QTimer(this);
  connect(reportTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::printerStateReportTick);
  reportTimer->start(50000);
}

void PrinterNodeMainWindow::printerStateReportTick() {
  for (auto it = heldForPrinter.begin(); it != heldForPrinter.end();) {
    if (!findStagedJob(stagedBook, *it) && !claimPendingBook.holds(*it))
      it = heldForPrinter.erase(it);
    else
      ++it;
  }
  for (auto it = printerBlockedTokens.begin(); it != printerBlockedTokens.end();) {
    if (!findStagedJob(stagedBook, *it) && !claimPendingBook.holds(*it))
      it = printerBlockedTokens.erase(it);
    else
      ++it;
  }
  if (nodeApp && nodeApp->switchedOffKeys() != printerRegistry.snapshot().switchedOff) applySwitchedOffKeys();
  if (reportHeartbeat.tick()) {
    TW_LOG(WARN,
           "[Printers] readiness probe has not answered for a whole report interval; telling the server the "
           "printer is not ready");
    reportPrinterState(printerNotRespondingState(currentAvailability(), nowMs()));
  }
  startReadinessProbe(false);
}

void PrinterNodeMainWindow::reportPrinterState(const PrinterAvailabilityState& state) {
  if (!nodeApp) return;
  lastReportMs = nowMs();
  if (!reportQueue.offer(state)) return;
  PrinterNodeApp* node = nodeApp;
  // A sender that never starts hands the queue back, so the next offer
  // starts one instead of waiting for ever on a sender that is not there.
  printerThreads.spawn([guard = std::make_shared<tw::UnrunGuard>([this] {
                          PrinterAvailabilityState dropped;
                          while (reportQueue.takeNext(&dropped)) {
                          }
                        }),
                        this, node] {
    guard->ran();
    PrinterAvailabilityState s;
    while (reportQueue.takeNext(&s)) postPrinterState(*node, s);
  });
}

void PrinterNodeMainWindow::reportPrinterState() {
  const PrinterAvailabilityState state = currentAvailability();
  if (!state.known) return;
  reportPrinterState(serverStateFor(state));
}

PrinterAvailabilityState PrinterNodeMainWindow::serverStateFor(const PrinterAvailabilityState& state) const {
  QVector<PrinterOption> options = printerRegistry.options();
  applyFreshReadiness(options, state);
  return serverReadyReport(state, options);
}

void PrinterNodeMainWindow::wirePrinterReport() {
  if (!nodeApp || !printerListSeen || reportWired) return;
  reportWired = true;
  TW_LOG(INFO, "[Printers] reporting " + std::to_string(printerRegistry.reported().size()) +
                   " physical printer(s) to the server for the owner's switch; " +
                   std::to_string(switchedOffPrinterNames().size()) + " switched off now");
  nodeApp->setReportedPrintersProvider([this] { return printerRegistry.reported(); });
  // A readiness report sent before the list was read carried no printers;
  // the next tick is 50 s away, so the service hears the list now.
  reportPrinterState();
}
