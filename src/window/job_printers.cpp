// The printer of each job as the print queue and the payment flow ask for
// it, what happens when a job's own printer cannot take it, the owner's
// printer switch, and each printer's learned speed.
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QListWidgetItem>
#include <QSettings>
#include <QThread>
#include <algorithm>
#include <iterator>
#include <memory>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "jobs/order_number.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"
#include "window/progress_message.h"

namespace {

// Makes one key for spellings that differ in case or outer spaces: " Front Desk" and "front desk"
// share a learned speed. A blank name uses the key "default".
QString speedKey(const QString& name) {
  const QString key = name.toLower().trimmed();
  return key.isEmpty() ? QStringLiteral("default") : key;
}

std::unique_ptr<QSettings> timingSettings() {
  return std::make_unique<QSettings>(QStringLiteral("tarnwick"), QStringLiteral("PrinterTimings"));
}

const char* kSwitchedOffText = "Switched off in the partner portal";

}  // namespace

// Resolves from the options already known, without a probe of its own. The target is the printer
// last published as available, or the registry's own target while no name is published.
JobPrinter PrinterNodeMainWindow::jobPrinterFor(const PrintJobRecord& record) {
  const QString published = currentAvailability().printerName;
  const QString target = published.isEmpty() ? printerRegistry.target() : published;
  return resolveJobPrinter(record.printerName, record.colorMode == QLatin1String("Color"), printerOptionsNow(), target);
}

// Resolves the job's printer on fresh readings, feeds what was learned back to the registry, and
// keeps the note about a job that goes elsewhere up to date. A caller that has just checked the
// target passes its state in targetState; probeAll also lets printers last seen as down be asked.
FreshJobPrinter PrinterNodeMainWindow::freshJobPrinterFor(const PrintJobRecord& record,
                                                          const PrinterAvailabilityState* targetState,
                                                          bool probeAll) {
  PrinterReadings readings;
  QString target;
  // Only a known state with a printer name can stand in for a reading. Otherwise the target is
  // chosen again, with the physical printer as the preference.
  if (targetState && targetState->known && !targetState->printerName.isEmpty()) {
    target = targetState->printerName;
    readings.insert(target, PrinterReadiness{targetState->ready, targetState->reason, targetState->jammed,
                                             targetState->reasonCode});
  } else {
    target = printerRegistry.targetPreferring(choosePhysicalPrinter());
  }
  const bool colour = record.colorMode == QLatin1String("Color");
  const QVector<PrinterOption> options = printerRegistry.options();
  if (!probeAll) {
    // Printers down by their last reading are not asked again; only the
    // requested one, the target and those believed ready are.
    for (const PrinterOption& o : options) {
      if (o.ready || readings.contains(o.name) || o.name == record.printerName || o.name == target) continue;
      readings.insert(o.name, PrinterReadiness{false, o.reason, false, QString()});
    }
  }
  // The resolver works on the same readings map, so it starts from the entries placed above and
  // the map afterwards also serves the registry and the note below.
  const FreshJobPrinter result = resolveJobPrinterFresh(
      record.printerName, colour, options, target, [this](const QString& name) { return readPrinter(name); },
      &readings);
  bool changed = false;
  // The window is told only when the registry's picture changed, and it learns whether a printer
  // came back.
  const bool cameBack = printerRegistry.recordProbes(readings, &changed);
  if (changed) printersReprobed(cameBack);

  const JobPrinter& p = result.printer;
  // An automatic job that lands on the target is the ordinary case and is not logged here; a job
  // that asked for its printer is logged even when that is the target.
  if (p.verdict == PrinterVerdict::Ok && (!p.automatic || p.name != target)) {
    TW_LOG(INFO, QStringLiteral("[Printers] job %1 %2 printer '%3': %4%5")
                     .arg(jobRef(record.token), p.automatic ? QStringLiteral("(Auto) ->") : QStringLiteral("asked for"),
                          p.name, QString::fromLatin1(printerVerdictName(p.verdict)),
                          p.reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(p.reason))
                     .toStdString());
  }
  // Only an automatic choice gets a note, since a printer the customer asked for needs no
  // explanation. A failed verdict leaves an earlier note as it was.
  if (p.verdict == PrinterVerdict::Ok && p.automatic) {
    // The options were taken before the probes, so the new readings are laid over a copy. Without
    // this the reason for passing over the target could come from its old state.
    QVector<PrinterOption> seen = options;
    for (PrinterOption& o : seen) {
      const auto reading = readings.constFind(o.name);
      if (reading == readings.constEnd()) continue;
      o.ready = reading->ready;
      o.reason = reading->ready ? QString() : reading->reason;
    }
    // An empty printer name tells noteJobElsewhere to drop the job's note. It is passed when the
    // job goes to the target after all or when there is no target to compare with.
    noteJobElsewhere(record.token, p.name == target || target.isEmpty() ? QString() : p.name, target,
                     passedOverReason(seen, target, colour));
  }
  return result;
}

// Records that a job prints on another printer than the target, for jobRowNote to show. An empty
// printer withdraws the record.
void PrinterNodeMainWindow::noteJobElsewhere(const QString& token, const QString& printer, const QString& target,
                                             const QString& why) {
  if (token.isEmpty()) return;
  // The notes belong to this window's thread. A call from another thread is posted there with
  // copies of its strings and returns at once, so the note may appear a little later.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, token, printer, target, why] { noteJobElsewhere(token, printer, target, why); },
        Qt::QueuedConnection);
    return;
  }
  if (printer.isEmpty()) {
    if (elsewhereNotes.remove(token) > 0) refreshJobNotes();
    return;
  }
  const QString sentence = QStringLiteral("Sent to %1: %2, which takes the jobs, %3.").arg(printer, target, why);
  const auto known = elsewhereNotes.constFind(token);
  // Repeated checks of the same job often give the same sentence. Stopping here avoids a new log
  // line and a redraw of the rows each time.
  if (known != elsewhereNotes.constEnd() && known->sentence == sentence) return;
  // Kept for the rows the window still shows.
  if (elsewhereNotes.size() >= 2000) {
    // Erasing yields the next entry, so the loop steps forward itself only over entries it keeps.
    // Reaching 2000 starts a sweep but is no ceiling: if each token still has a record, nothing
    // goes and the map grows.
    for (auto it = elsewhereNotes.begin(); it != elsewhereNotes.end();)
      it = findJobRecord(it.key(), nullptr) ? std::next(it) : elsewhereNotes.erase(it);
  }
  elsewhereNotes.insert(token, ElsewhereNote{printer, sentence});
  TW_LOG(INFO, QStringLiteral("[Printers] job %1 prints on '%2', not on '%3', which takes the jobs: it %4")
                   .arg(jobRef(token), printer, target, why)
                   .toStdString());
  refreshJobNotes();
}

// Remembers one resolved printer for the start that follows, so takeStartPrinter need not probe
// again. A second call replaces the first, whichever job it was for.
void PrinterNodeMainWindow::noteStartPrinter(const QString& token, const FreshJobPrinter& printer) {
  startPrinterToken = token;
  startPrinter = printer;
  startPrinterAtMs = nowMs();
}

FreshJobPrinter PrinterNodeMainWindow::takeStartPrinter(const PrintJobRecord& record) {
  // The result is used once, for the same token, while it is at most 2999 ms old. Noted at 10000,
  // it serves a start at 12999, while one at 13000 resolves afresh.
  if (!startPrinterToken.isEmpty() && startPrinterToken == record.token && nowMs() - startPrinterAtMs <= 2999) {
    startPrinterToken.clear();
    return startPrinter;
  }
  // A result for another job or one that is too old is dropped too, so it cannot be picked up by a
  // later start.
  startPrinterToken.clear();
  return freshJobPrinterFor(record, nullptr, false);
}

// Turns a job's resolved printer into the state form used for the target. Ready needs both an Ok
// verdict and a ready reading; the reason comes from the verdict and is blank when ready.
PrinterAvailabilityState PrinterNodeMainWindow::jobPrinterState(const FreshJobPrinter& printer) {
  PrinterAvailabilityState s;
  s.known = true;
  s.ready = printer.printer.verdict == PrinterVerdict::Ok && printer.reading.ready;
  s.jammed = printer.reading.jammed;
  s.reason = s.ready ? QString() : printer.printer.reason;
  s.printerName = printer.printer.name;
  s.checkedAtMs = nowMs();
  return s;
}

// Redraws the notes even without a node, because the held rows depend on the queue and not on the
// connection. Only the message to the service, with progress 0 and the reason as its error, needs
// the node.
void PrinterNodeMainWindow::announcePrinterBlocked(const PrintJobRecord& record, const QString& reason, bool jammed) {
  // The queue's hold is what the held rows and the card say.
  refreshJobNotes();
  if (!nodeApp) return;
  QJsonObject message = progressMessage(record.token, jammed ? QStringLiteral("PAPER_JAM") : QStringLiteral("OFFLINE"), 0);
  message.insert(QStringLiteral("error"), reason);
  nodeApp->sendWebSocketMessage(QJsonDocument(message).toJson(QJsonDocument::Compact).toStdString());
}

// Ends a job whose printer cannot take it, trying the endings in order: a free reprint, then the
// settlement of a paid job, then a plain failure. The first that takes the job finishes it, so a
// job handled as a reprint is not settled a second time.
void PrinterNodeMainWindow::refuseJobWithoutItsPrinter(const PrintJobRecord& record, const QByteArray& document,
                                                       const JobPrinter& printer) {
  const QString reason =
      printer.reason.isEmpty() ? QStringLiteral("That printer is not available at this outlet") : printer.reason;
  TW_LOG(WARN, QStringLiteral("[AutoPrint] job %1 NOT printed: its printer '%2' is %3 (%4). It is never sent to "
                              "another printer.")
                   .arg(jobRef(record.token), printerNameForLog(printer),
                        QString::fromLatin1(printerVerdictName(printer.verdict)), reason)
                   .toStdString());
  if (freeReprintFailed(record.token, reason)) {
    releasePrinter();
    return;
  }
  const bool running = !activeDocumentToken.isEmpty() && activeDocumentToken == record.token;
  // The reprint flag counts only for the running job. For another job it would describe the wrong
  // document and distort the pages reported as already out.
  const bool jamReprint = running && runningJamReprint;
  // A settlement that returns false falls through to the plain failure below, so a paid job that
  // could not be settled here is still closed when it is the running one.
  if (record.paidPaise > 0 &&
      settleUnprintedJob(record, document, PrintOutcome::printer_unavailable, pagesOutWhenPrinterMissing(jamReprint),
                         tr("The printer chosen for this job is not available, so nothing was printed."))) {
    releasePrinter();
    return;
  }
  // A job that is not the active document stops here: it is not saved as failed, and the printer
  // is not released on its behalf.
  if (!running) return;
  const PrintJobRecord failed = saveJobFailed(record);
  if (nodeApp) nodeApp->noteCopyReleased(record.token.toStdString());
  // The broadcast uses the record returned by the save, so it carries the failed state and not the
  // one the caller passed in.
  broadcastRefundState(failed, QStringLiteral("FAILED"), reason, QString(), 0, false, QString());
  releasePrinter();
}

// Clears the jobs held behind a dead printer but spares those whose own printer can take them. The
// given printer is the latest finding and overrides what the options say of it, so jobs bound for
// it are judged on that finding.
void PrinterNodeMainWindow::failDeadHeldJobs(const QString& reason, bool jammed, const FreshJobPrinter& printer) {
  QVector<PrinterOption> options = printerOptionsNow();
  if (!printer.printer.name.isEmpty()) {
    const bool ready = printer.printer.verdict == PrinterVerdict::Ok && printer.reading.ready;
    for (PrinterOption& o : options) {
      if (o.name != printer.printer.name) continue;
      o.ready = ready;
      o.reason = ready ? QString() : printer.printer.reason;
    }
  }
  const QString published = currentAvailability().printerName;
  const QString target = published.isEmpty() ? printerRegistry.target() : published;
  std::function<bool(const PrintJobRecord&)> keeps;
  // While the renderer's sandbox check has failed no job keeps its place.
  if (sandboxVerdict->load() <= 0) {
    keeps = [options, target](const PrintJobRecord& r) {
      // Judged on the readings in hand: no printer is asked.
      PrinterReadings inHand = readingsInHand(options);
      const FreshJobPrinter judged = resolveJobPrinterFresh(r.printerName, r.colorMode == QLatin1String("Color"),
                                                            options, target, PrinterProbe(), &inHand);
      return judged.printer.verdict == PrinterVerdict::Ok;
    };
  }
  const std::vector<bool> plan = planHeldEviction(printQueue.jobs, keeps);
  // The kept jobs are lifted out before failHeldJobs runs, so it meets only the ones to be failed.
  // Doing this after it would leave nothing to save.
  std::deque<PendingPrint> kept = takeKeptJobs(printQueue.jobs, plan);
  failHeldJobs(reason, jammed);
  if (kept.empty()) return;
  TW_LOG(INFO, "[PrintQueue] " + std::to_string(kept.size()) + " job(s) keep their place: their own printer is ready");
  // They go back in the order they were taken and behind anything already in the queue.
  for (PendingPrint& p : kept) printQueue.jobs.push_back(std::move(p));
  broadcastQueueUpdate();
  // The pump starts from the event loop, after this call has returned, so a new job does not begin
  // while the caller is still dealing with the failed ones.
  QTimer::singleShot(0, this, [this] { pumpPrintQueue(); });
}

// Loads the switch state once and then listens for changes. The handler only posts to this window,
// so the registry and the list are updated on its thread whichever thread the node calls from.
void PrinterNodeMainWindow::wirePrinterSwitch() {
  if (!nodeApp) return;
  printerRegistry.setKeySalt(nodeApp->printerKeySalt());
  printerRegistry.setSwitchedOff(nodeApp->switchedOffKeys());
  nodeApp->setSwitchedOffChangedHandler(
      [this] { QMetaObject::invokeMethod(this, [this] { applySwitchedOffKeys(); }, Qt::QueuedConnection); });
  wirePrinterReport();
}

// The change handler holds a pointer to this window. It has to be removed before the window goes
// while the node lives on, or the next change would call into a destroyed object.
void PrinterNodeMainWindow::unwirePrinterSwitch() {
  if (!nodeApp) return;
  nodeApp->setReportedPrintersProvider({});
  nodeApp->setSwitchedOffChangedHandler({});
}

void PrinterNodeMainWindow::applySwitchedOffKeys() {
  if (!nodeApp) return;
  // The repaint, the probe and the reports below run only when the registry answers true to the
  // new keys.
  if (!printerRegistry.setSwitchedOff(nodeApp->switchedOffKeys())) return;
  const PrinterRegistry::Snapshot snapshot = printerRegistry.snapshot();
  int n = 0;
  for (const PrinterOption& o : PrinterRegistry::optionsFrom(snapshot))
    if (o.switchedOff) ++n;
  TW_LOG(INFO, "[Printers] the owner's switch: " + std::to_string(n) + " of this PC's printer(s) switched off" +
                   (PrinterRegistry::everySwitchedOff(snapshot) ? " -- not taking orders" : ""));
  paintPrinterList(snapshot.names, snapshot.windowsDefault, snapshot.reasons);
  startReadinessProbe(true);
  reportPrinterState();
  // The thread gets the node pointer and not the window. The node must therefore outlive the
  // thread's work.
  PrinterNodeApp* node = nodeApp;
  printerThreads.spawn([node] { node->sendPrinterList(); });
}

QSet<QString> PrinterNodeMainWindow::switchedOffPrinterNames() const {
  QSet<QString> names;
  for (const PrinterOption& o : printerRegistry.options())
    if (o.switchedOff) names.insert(o.name);
  return names;
}

void PrinterNodeMainWindow::paintSwitchedOffRow(const QString& name) {
  if (!printerList) return;
  const QString why = QString::fromLatin1(kSwitchedOffText);
  // The list given as parent owns the item and also appends it, so there is no separate add and no
  // delete.
  auto* item = new QListWidgetItem(QStringLiteral("%1 - %2").arg(name, why), printerList);
  item->setData(Qt::UserRole + 4, true);
  item->setToolTip(QStringLiteral("%1\n%2\nCustomers are not offered it and no job prints on it. Switch it back on in "
                                  "the partner portal (takes up to a minute).")
                       .arg(name, why));
}

// Builds one table row of the summary. Switched off outranks ready, so a working printer the owner
// switched off shows the switch text in grey and not "Ready". A number below 1 reads "no number".
QString PrinterNodeMainWindow::printerSummaryRow(const QString& name, int number, bool ready, bool switchedOff) {
  const QString numberCell = number >= 1 ? QStringLiteral("<b>%1</b>").arg(number) : QStringLiteral("no number");
  const QString colour = switchedOff ? QStringLiteral("#545A74") : ready ? QStringLiteral("#1C7A4A") : QStringLiteral("#BA3226");
  const QString status = switchedOff ? QString::fromLatin1(kSwitchedOffText)
                                     : ready ? QStringLiteral("Ready") : QStringLiteral("Offline");
  const QString nameStyle = switchedOff ? QStringLiteral(" style='color:%1'").arg(QStringLiteral("#545A74")) : QString();
  // All five values are filled in one pass, so a printer name containing "%1" is not taken for a
  // placeholder. The name is escaped because the row is HTML.
  return QStringLiteral("<tr><td>%1&nbsp;&nbsp;&nbsp;</td><td style='color:%2'>%3&nbsp;&nbsp;&nbsp;</td><td%5>%4</td></tr>")
      .arg(numberCell, colour, status, name.toHtmlEscaped(), nameStyle);
}

// Gives the milliseconds per sheet learned for a printer. The settings are read once per key and
// then the cached value answers; a printer with no stored value starts at 2500.
double PrinterNodeMainWindow::getLearnedPrintSpeedMs(const QString& name) {
  const QString key = speedKey(name);
  const auto cached = learnedSpeeds.constFind(key);
  if (cached != learnedSpeeds.constEnd()) return cached.value();
  // A stored value that is not a number reads as 0 and is blended from there.
  const double value = timingSettings()->value(QStringLiteral("speed_") + key, 2500.0).toDouble();
  learnedSpeeds.insert(key, value);
  return value;
}

// Blends one finished job into the printer's speed and writes it to both the cache and the
// settings, so later reads in this run agree with the stored value.
void PrinterNodeMainWindow::updateLearnedPrintSpeedMs(const QString& name, double totalMs, int pages, int copies) {
  const QString key = speedKey(name);
  const double old = getLearnedPrintSpeedMs(name);
  const long long product = static_cast<long long>(pages) * static_cast<long long>(copies);
  // Multiplied in 64 bits and held between 1 and 1073741824: 3 pages in 2 copies are 6 sheets, 0
  // pages count as 1 so the division below has a divisor, and 100000 by 100000 is capped where an
  // int would overflow.
  const int sheets = static_cast<int>(std::max(1LL, std::min(product, 1LL << 30)));
  const double learned = blendLearnedSpeed(old, static_cast<qint64>(totalMs), sheets);
  learnedSpeeds.insert(key, learned);
  const auto settings = timingSettings();
  settings->setValue(QStringLiteral("speed_") + key, learned);
  // Written out at once, so the new speed does not wait for a later flush.
  settings->sync();
  TW_LOG(INFO, QStringLiteral("[AdaptiveTiming] Learned print speed updated for '%1': %2 ms/sheet (was %3 ms, sample "
                              "was %4 ms across %5 ms total for %6 sheet(s))")
                   .arg(key, QString::number(learned, 'f', 1), QString::number(old, 'f', 1),
                        QString::number(totalMs / sheets, 'f', 1), QString::number(totalMs, 'g', 6),
                        QString::number(sheets))
                   .toStdString());
}
