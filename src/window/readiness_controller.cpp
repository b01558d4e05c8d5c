// The window's printer readiness: gated probes of the target printer on
// worker threads, the sweep of the others, the spooler's change watch, and
// the debounced published state that phones and the service are told.
// Readings reach the GUI thread only through printerAvailabilitySignal.
#include <QJsonDocument>
#include <QThread>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/unrun_guard.h"
#include "platform/print_spooler_printers.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"

namespace {

// Finds out whether the printers can print and turns those readings into one published state for
// the window, the phones and the service. A probe runs on a worker thread, reads the target
// printer first, hands its answer to the registry, the signal and the gate, and then sweeps the
// other printers. The spooler watch feeds the same signal. On the window's side a flap filter
// decides what is published, and a change triggers messages, telemetry and retries of held jobs.
// The probe gate is shared between threads and keeps probes from piling up, so each one begun must
// also be finished.
bool onGuiThread(const QObject* o) { return QThread::currentThread() == o->thread(); }

}  // namespace

// A reader that has been set replaces the system check completely. It is called from worker
// threads, so it must not touch widgets.
PrinterReadiness PrinterNodeMainWindow::readPrinter(const QString& name) {
  return readinessReader ? readinessReader(name) : checkPrinterReadiness(name);
}

// Every promise made before the call, such as a begun gate or a raised flag, needs its undo in
// ifNotStarted. The guard is shared because a std::function must be copyable, and ran() comes
// before the work so that work once begun is not undone.
void PrinterNodeMainWindow::onWorker(std::function<void()> work, std::function<void()> ifNotStarted) {
  // A worker the system refuses (or one asked for while the window goes)
  // never runs; its guard then undoes what the caller promised.
  auto guard = std::make_shared<tw::UnrunGuard>(std::move(ifNotStarted));
  printerThreads.spawn([guard, work = std::move(work)] {
    guard->ran();
    work();
  });
}

void PrinterNodeMainWindow::checkPrinterAvailability() { startReadinessProbe(false); }

void PrinterNodeMainWindow::startReadinessProbe(bool sendNext) {
  // The flag is raised before the gate is asked, so that when a probe is already running and this
  // one is refused, the running probe's answer is still sent to the phones.
  if (sendNext) sendNextAnswer.exchange(true);
  if (!probeGate.begin(nowMs())) return;
  // If the worker never starts, the gate is finished with the answer it already had, so the probe
  // just begun does not stay open.
  onWorker([this] { probePrintersNow(); }, [this] { probeGate.finish(probeGate.latest()); });
}

PrinterAvailabilityState PrinterNodeMainWindow::probePrintersNow() {
  return probeTargetThenOthers([this] { return probeTargetPrinterNow(); },
                               [this](const PrinterAvailabilityState& answer) {
                                 // An empty name means there is no printer to record a reading
                                 // for. The signal and the finish below still happen, so the
                                 // window hears the answer and the gate is closed.
                                 if (!answer.printerName.isEmpty()) {
                                   PrinterReadings map;
                                   map.insert(answer.printerName,
                                              PrinterReadiness{answer.ready, answer.reason, answer.jammed,
                                                               answer.reasonCode});
                                   printerRegistry.setPreferred(answer.printerName);
                                   bool changed = false;
                                   const bool cameBack = printerRegistry.recordProbes(map, &changed);
                                   if (changed) printersReprobed(cameBack);
                                 }
                                 emit printerAvailabilitySignal(answer.ready, answer.reason, answer.printerName,
                                                                answer.jammed, answer.reasonCode);
                                 probeGate.finish(answer);
                               },
                               [this](const QString& target) { sweepOtherPrinters(target); });
}

PrinterAvailabilityState PrinterNodeMainWindow::probeTargetPrinterNow() {
  const QString target = printerRegistry.targetPreferring(choosePhysicalPrinter());
  // With every printer switched off there is nothing to read, so the state is built without asking
  // the spooler.
  if (target.isEmpty() && printerRegistry.everySwitchedOff())
    return switchedOffAvailability(PrinterAvailabilityState{}, nowMs());
  const PrinterReadiness r = readPrinter(target);
  PrinterAvailabilityState s;
  s.known = true;
  s.ready = r.ready;
  s.jammed = r.jammed;
  s.reason = r.reason;
  s.reasonCode = r.reasonCode;
  s.printerName = target;
  // Stamped after the read, so the time a slow printer took does not count towards the answer's
  // age.
  s.checkedAtMs = nowMs();
  return s;
}

void PrinterNodeMainWindow::sweepOtherPrinters(const QString& target) {
  // Only one sweep runs at a time; a second caller leaves at once instead of waiting, and its
  // printers are read by a later sweep.
  if (sweeping.exchange(true)) return;
  PrinterReadings readings;
  for (const QString& name : otherPrintersToSweep(printerRegistry.options(), target))
    readings.insert(name, readPrinter(name));
  // The target may have moved meanwhile; its reading belongs to its own probe.
  readings.remove(printerRegistry.target());
  bool changed = false;
  const bool cameBack = printerRegistry.recordProbes(readings, &changed);
  sweeping.store(false);
  if (changed) printersReprobed(cameBack);
}

// Asks the gate whether the latest answer will do, a probe must be started, or one already running
// can be waited for. It may block the calling thread while waiting, and it falls back to the last
// known answer rather than failing.
PrinterAvailabilityState PrinterNodeMainWindow::freshReadinessForAnswer() {
  // The gate fills this in to mark which answer is already known, so that the wait below accepts
  // only a newer one.
  quint64 seen = 0;
  switch (probeGate.beginFresh(nowMs(), 3000, 1500, &seen)) {
    case FreshProbeStep::UseLatest:
      return probeGate.latest();
    case FreshProbeStep::ProbeStuck:
      // There is no point in waiting for a stuck probe; the old answer is returned now and the
      // next one is promised to the phones.
      sendNextAnswer.exchange(true);
      return probeGate.latest();
    case FreshProbeStep::StartProbe:
      onWorker([this] { probePrintersNow(); }, [this] { probeGate.finish(probeGate.latest()); });
      break;
    case FreshProbeStep::WaitForProbe:
      break;
  }
  PrinterAvailabilityState answer;
  if (probeGate.waitNewer(seen, 1500, &answer)) return answer;
  // The late answer goes to the phones when it comes.
  sendNextAnswer.exchange(true);
  return probeGate.latest();
}

// publishedReady has three values: -1 before the first answer, 0 for not ready and 1 for ready. At
// -1 the state is neither known nor ready, and switchedOff stays false whatever the reason code
// says.
PrinterAvailabilityState PrinterNodeMainWindow::currentAvailability() const {
  PrinterAvailabilityState s;
  s.known = publishedReady != -1;
  s.ready = publishedReady == 1;
  s.jammed = printerJammed;
  s.reason = publishedReason;
  s.reasonCode = publishedReasonCode;
  s.printerName = publishedPrinter;
  s.checkedAtMs = publishedAtMs;
  s.switchedOff = s.known && !s.ready && publishedReasonCode == QLatin1String("switched_off");
  return s;
}

void PrinterNodeMainWindow::startPrinterChangeWatch() {
  // The exchange makes a second call harmless while a watch is on. If the worker does not start,
  // the flag is lowered again so that a later call can try once more.
  if (watchRunning.exchange(true)) return;
  onWorker([this] { printerChangeWatchLoop(); }, [this] { watchRunning.store(false); });
  TW_LOG(INFO, "[Printers] printer watch ON (event-driven: the spooler wakes us, nothing polls)");
}

void PrinterNodeMainWindow::printerChangeWatchLoop() {
  runPrinterChangeWatch(watchRunning, [this](bool ready, const QString& reason, const QString& printerName,
                                             bool jammed, const QString& reasonCode) {
    // A switched-off printer never speaks for the outlet: the gated probe
    // resolves the target afresh.
    if (!printerName.isEmpty() && printerRegistry.isSwitchedOff(printerName)) {
      // Posted to the window's thread instead of probing from inside the spooler callback.
      QMetaObject::invokeMethod(this, [this] { startReadinessProbe(false); }, Qt::QueuedConnection);
      return;
    }
    emit printerAvailabilitySignal(ready, reason, printerName, jammed, reasonCode);
  }, [this] {
    // A queue added or deleted, the default moved, CUPS gone or back: the
    // list is read again now, not at the next state change.
    QMetaObject::invokeMethod(this, [this] { refreshPrintersAfterChange(); }, Qt::QueuedConnection);
  });
}

// Turns one raw reading into the published state. The flap filter may go on publishing ready for a
// reading that is not, so the code below goes by countedReady and not by ready.
void PrinterNodeMainWindow::applyPrinterAvailability(bool ready, const QString& reason, const QString& printerName,
                                                     bool jammed, const QString& reasonCode) {
  const ReadinessFlap::Step step = readinessFlap.observe(printerName, ready, reasonCode);
  if (step.reprobe) QTimer::singleShot(3000, Qt::CoarseTimer, this, [this] { startReadinessProbe(false); });

  // The first answer counts as a change even when it is not ready, since it moves from -1 to 0. A
  // new reason while the state stays 0 does not.
  const int previous = publishedReady;
  const bool countedReady = step.publishReady;
  if (countedReady) {
    publishedReady = 1;
    publishedReasonCode.clear();
    // When the filter holds the state at ready, the reading's reason describes a fault that is not
    // being published, so it is left out.
    publishedReason = ready ? reason : QString();
  } else {
    publishedReady = 0;
    publishedReason = reason;
    publishedReasonCode = reasonCode;
  }
  const bool changed = publishedReady != previous;

  publishedPrinter = printerName;
  publishedAtMs = nowMs();
  probeGate.publish(currentAvailability());
  printerJammed = jammed;

  const std::string choice =
      countedReady ? std::string() : NodeTelemetry::printerNotReadyChoice(publishedReason.toStdString());
  readinessTelemetry.observe(countedReady, choice, publishedAtMs);

  if (changed) {
    // Waits 10.5 seconds before asking whether the change has settled; if it has not, nothing is
    // reported. The window is the timer's context, so the timer does not fire into a destroyed
    // window.
    QTimer::singleShot(10500, Qt::CoarseTimer, this, [this] {
      NodeTelemetry::ReadinessDebounce::Change change;
      if (!readinessTelemetry.settle(nowMs(), &change)) return;
      NodeTelemetry::Fields fields;
      fields.choice = change.choice;
      fields.durationMs = change.durationMs;
      NodeTelemetry::report("printer_availability", fields, false);
    });
    if (countedReady)
      TW_LOG(INFO, ("[Printers] printer is connected and ready: " + printerName).toStdString());
    else
      TW_LOG(INFO, ("[Printers] PRINTER NOT CONNECTED: " + publishedReason).toStdString());
    handleRefreshPrinters();
  }

  refreshIdleCard();
  // Read and cleared in one step, so several requests made before this answer are met by a single
  // message.
  const bool asked = sendNextAnswer.exchange(false);
  if (asked || changed) {
    sendAvailabilityNow();
    // The heartbeat is told of each answer exactly once, here or in the branch below.
    if (reportHeartbeat.answered(changed)) reportPrinterState();
    // Held jobs are retried only on the turn to ready, not on every reading that finds the printer
    // still ready.
    if (changed && countedReady) retryJobsHeldForPrinter();
  } else if (reportHeartbeat.answered(false)) {
    reportPrinterState();
  }
}

void PrinterNodeMainWindow::sendAvailabilityNow() {
  if (!nodeApp) return;
  // Raised before each message is built, so a later message carries a higher number than an
  // earlier one.
  availabilitySeq += 1;
  const QJsonObject message = printerAvailabilityMessage(currentAvailability(), availabilitySeq);
  nodeApp->sendWebSocketMessage(QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString());
}

void PrinterNodeMainWindow::broadcastPrinterAvailability() {
  if (!onGuiThread(this)) {
    QMetaObject::invokeMethod(this, [this] { broadcastPrinterAvailability(); }, Qt::QueuedConnection);
    return;
  }
  sendAvailabilityNow();
  const PrinterAvailabilityState state = currentAvailability();
  const qint64 now = nowMs();
  // The known state has already gone out above, so the phones need not wait for this probe. A
  // reading 3200 ms old starts one whose answer is sent as well; one exactly 3000 ms old does not.
  if (!state.known || now - state.checkedAtMs > 3000) startReadinessProbe(true);
  if (printerStateReportOnJoinDue(state, now, lastReportMs)) reportPrinterState(serverStateFor(state));
}

// May wait for a fresh probe, unlike the array version below, which uses what the registry already
// holds.
std::string PrinterNodeMainWindow::getAvailablePrintersJsonString() {
  const PrinterAvailabilityState fresh = freshReadinessForAnswer();
  const QJsonObject list =
      printerRegistry.listResponse([this](const QString& name) { return detectPrinterHardwareDuplex(name); }, fresh);
  return QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString();
}

QJsonArray PrinterNodeMainWindow::getAvailablePrintersJson() {
  return printerRegistry.toJson([this](const QString& name) { return detectPrinterHardwareDuplex(name); });
}

void PrinterNodeMainWindow::printersReprobed(bool cameBack) {
  if (!onGuiThread(this)) {
    QMetaObject::invokeMethod(this, [this, cameBack] { printersReprobed(cameBack); }, Qt::QueuedConnection);
    return;
  }
  // One snapshot supplies names, default and reasons, so the painted list does not mix two states
  // of the registry.
  const PrinterRegistry::Snapshot s = printerRegistry.snapshot();
  paintPrinterList(s.names, s.windowsDefault, s.reasons);
  reportPrinterState();
  if (cameBack) retryJobsHeldForPrinter();
}

// Lays the published state over a copy of the registry's options; the registry itself is not
// changed.
QVector<PrinterOption> PrinterNodeMainWindow::printerOptionsNow() const {
  QVector<PrinterOption> options = printerRegistry.options();
  applyFreshReadiness(options, currentAvailability());
  return options;
}

void PrinterNodeMainWindow::recordPrinterFacts(const QStringList& names, const QString& windowsDefault) {
  QMap<QString, PrinterFacts> facts;
  for (const QString& name : names) facts.insert(name, learnPrinterFacts(name));
  // The facts for all names are gathered first and handed over in one call, together with the
  // physical printer picked from the default and the list.
  printerRegistry.recordFacts(facts, pickPhysicalPrinter(windowsDefault, names));
}

PrinterFacts PrinterNodeMainWindow::learnPrinterFacts(const QString& name) {
  PrinterFacts f;
  QString port;
  // A failed read leaves port unset and skips the device test, so such a queue can be found
  // virtual by its name only.
  f.portRead = getWin32PrinterPortName(name, &port);
  if (f.portRead) f.port = port;
  // A queue whose device only writes files makes no paper either.
  f.isVirtual = isVirtualPrinter(name) || (f.portRead && spool::deviceIsVirtual(port.toStdString()));
  // The gate's reading: a queue the node picks for colour jobs takes a
  // paid colour ticket too.
  f.colour = !printerIsMonochrome(name);
  // A virtual queue with an unreadable port gets no warning.
  if (!f.portRead && !f.isVirtual)
    TW_LOG(WARN, ("[Printers] could not read the port of '" + name + "'; its key waits for the next refresh")
                     .toStdString());
  return f;
}
