// The active-job card: its pacing (started, stalled, passes, stopped), its
// widgets, and what the phones hear of it ("PRINT_PROGRESS" on a change they
// would see, "QUEUE_UPDATE" with waiting times). Every entry point moves
// itself to the GUI thread.
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "printers/printer_choice.h"
#include "printers/printer_reason.h"
#include "spooler/spool_watch.h"
#include "window/main_window.h"
#include "window/ui_theme.h"
#include "window/progress_message.h"

namespace {

// True when the caller is not on the object's own thread. Methods that test it post themselves to
// the GUI thread and return at once, so a caller elsewhere must not expect the change to be made
// on return.
bool offGui(const QObject* o) { return QThread::currentThread() != o->thread(); }

// Stillness the card names once the job is past its expected time.
constexpr qint64 kStillPrinterHintMs = 15000;

// Sheets of one copy: a duplex job prints two pages on each sheet.
int sheetsFor(int pages, bool duplex) {
  // An odd last page still needs a sheet: 5 duplex pages give (5 + 1) / 2 = 3. Zero pages count as
  // one sheet in both modes, so the estimate built on this is not multiplied by zero.
  if (duplex) return pages <= 2 ? 1 : (pages + 1) / 2;
  return std::max(1, pages);
}

// "PAPER_OUT" reads "Paper out".
QString pillText(const QString& status) {
  QString t = status.toLower();
  t.replace(QLatin1Char('_'), QLatin1Char(' '));
  // The check keeps t[0] from being reached on an empty status, which comes back empty.
  if (!t.isEmpty()) t[0] = t[0].toUpper();
  return t;
}

}  // namespace

// Resets the card's state for a new job. Every field left from the previous job has to be
// overwritten before updateActiveJobCard runs, because that call goes on to
// refreshActiveJobProgress, which reads the estimate, the start time and the stall fields at once.
void PrinterNodeMainWindow::startJobProgressTimer(const QString& token, const QString& fileName,
                                                  const QString& printerName, int pages, int copies, bool duplex) {
  if (offGui(this)) {
    // The lambda captures by value, so the strings live on after the caller's own are gone.
    QMetaObject::invokeMethod(
        this, [=] { startJobProgressTimer(token, fileName, printerName, pages, copies, duplex); },
        Qt::QueuedConnection);
    return;
  }
  ActiveJobProgress& c = activeJob;
  c.token = token;
  c.fileName = fileName;
  c.owner = ownerForToken(token);
  c.printerName = printerName;
  c.duplex = duplex;
  c.copies = std::max(1, copies);
  c.sheets = sheetsFor(pages, duplex);
  c.msPerSheet = getLearnedPrintSpeedMs(printerName);
  // Time for the whole job from the speed learned for this printer: 3 sheets in 2 copies at 4000
  // ms a sheet give 24000 ms.
  c.estimateMs = static_cast<qint64>(static_cast<double>(c.sheets) * c.copies * c.msPerSheet);
  c.pagesHandedOver = -1;
  c.startedAtMs = nowMs();
  // With -1 here and the status emptied below, the first refresh cannot match what was last sent,
  // so the phone hears of the new job straight away.
  c.lastPhonePercent = -1;
  c.stalledMs = 0;
  c.stallStartedAtMs = 0;
  c.lastByteElapsedMs = 0;
  c.lastPhoneStatus.clear();
  // An empty plan drops the passes of the previous job; planActiveJobPasses sets new ones if this
  // job prints in passes.
  c.planPasses({});
  c.paperTurn = false;
  // The stillness clock starts with the job, otherwise the hint would measure from the last
  // movement of an earlier one.
  cardMovedAtMs = c.startedAtMs;
  progressJobToken = token;
  updateActiveJobCard(token, fileName, QStringLiteral("PRINTING"), 0, pages, copies);
  if (progressTimer) progressTimer->start(100);
}

void PrinterNodeMainWindow::handleProgressTimerTick() {
  // stopJobProgressTimer empties the token, so a tick with no job, or with no bar to move, ends
  // the timer instead of running on.
  if (activeJob.token.isEmpty() || !activeJobProgress) {
    if (progressTimer) progressTimer->stop();
    return;
  }
  // An estimate below 1 ms, as a learned speed of 0 would give, makes refreshActiveJobProgress
  // return without moving the bar. Three seconds stands in for it.
  if (activeJob.estimateMs < 1) activeJob.estimateMs = 3000;
  refreshActiveJobProgress();
}

// Moves the bar from the clock and tells the phone when the percent or status has changed. It runs
// from the timer, from page reports and from card updates, so it has to be cheap and harmless to
// repeat.
void PrinterNodeMainWindow::refreshActiveJobProgress() {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, [this] { refreshActiveJobProgress(); }, Qt::QueuedConnection);
    return;
  }
  if (!activeJobProgress || activeJob.token.isEmpty() || activeJob.estimateMs <= 0) return;
  const qint64 now = nowMs();
  const int percent = activeJob.percentAt(now);
  activeJobProgress->setValue(percent);
  // Past its expected time with no change from the printer: the bar stands
  // at its cap, and the card says how long nothing has moved.
  const qint64 stillMs = now - cardMovedAtMs;
  // The hint is held back during a stall or a paper turn, which have their own wording, and once
  // the job is settling, when the card says "Finishing". Whole seconds are shown: 17400 ms reads
  // "17 s".
  if (activeJobHintLabel && activeJob.stallStartedAtMs == 0 && !activeJob.paperTurn && cardMovedAtMs > 0 &&
      stillMs >= kStillPrinterHintMs && activeJob.effectiveElapsedMs(now) >= activeJob.estimateMs &&
      !settlingTokens.count(activeJob.token))
    activeJobHintLabel->setText(
        tr("%1 has not moved for %2 s.")
            .arg(activeJob.printerName.isEmpty() ? tr("The printer") : activeJob.printerName)
            .arg(stillMs / 1000));
  QString status = QStringLiteral("PRINTING");
  // While stalled, a stall status the phone already has is kept, so a specific cause is not
  // replaced by the general PAUSED. PAUSED is used when the last status sent was no stall.
  if (activeJob.stallStartedAtMs > 0)
    status = jobIsStalled(activeJob.lastPhoneStatus) ? activeJob.lastPhoneStatus : QStringLiteral("PAUSED");
  // Ticks far outnumber visible changes, so an unchanged pair of percent and status ends here.
  // Without a nodeApp the last values stay as they were, since nothing was sent.
  if (!nodeApp || (percent == activeJob.lastPhonePercent && status == activeJob.lastPhoneStatus)) return;
  // broadcastQueueUpdate also reads these two fields for the active entry, which keeps both
  // messages in step.
  activeJob.lastPhonePercent = percent;
  activeJob.lastPhoneStatus = status;
  QJsonObject o = progressMessage(activeJob.token, status, percent);
  // A stall told again carries what the phone was told with it the first time
  // (a paper turn is no stall of the printer's).
  if (!activeJob.paperTurn)
    if (const char* hint = spoolStallHint(status.toStdString())) o.insert(QStringLiteral("error"), QString::fromUtf8(hint));
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

// Opens or closes one stall and adds its length to stalledMs. Repeating the same call changes
// nothing: a second true keeps the first start time. A stall from 1000 to 4000 adds 3000, and a
// later one adds to that. It works on activeJob directly, so call it on the GUI thread.
void PrinterNodeMainWindow::setActiveJobStalled(bool stalled) {
  const qint64 now = nowMs();
  if (stalled) {
    if (activeJob.stallStartedAtMs == 0) activeJob.stallStartedAtMs = now;
  } else if (activeJob.stallStartedAtMs > 0) {
    activeJob.stalledMs += now - activeJob.stallStartedAtMs;
    activeJob.stallStartedAtMs = 0;
  }
}

void PrinterNodeMainWindow::planActiveJobPasses(const QString& token, const std::vector<int>& pagesPerPass) {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, [=] { planActiveJobPasses(token, pagesPerPass); }, Qt::QueuedConnection);
    return;
  }
  // The token is compared after the move to the GUI thread, because the card may have passed to
  // another job while the call was queued.
  if (!activeJob.token.isEmpty() && activeJob.token == token) activeJob.planPasses(pagesPerPass);
}

void PrinterNodeMainWindow::noteActiveJobPassLeftSpooler(const QString& token, int pass) {
  if (activeJob.token.isEmpty() || activeJob.token != token) return;
  // The pass is recorded before the log line is built, so passFromPercent already reflects it.
  activeJob.passLeftSpooler(pass, nowMs());
  TW_LOG(INFO, QStringLiteral("[ManualDuplex] job %1: pass %2 of %3 left the spooler; the job carries on at %4%")
                   .arg(jobRef(token))
                   .arg(pass)
                   .arg(activeJob.passPages.size())
                   .arg(activeJob.passFromPercent())
                   .toStdString());
}

// Of the numbers passed in, just pagesHandedOver is used, which is why the posted call fills the
// others with zeros.
void PrinterNodeMainWindow::reportGdiPageProgress(const QString& token, const QString&, int pagesHandedOver, int,
                                                  int) {
  if (offGui(this)) {
    QMetaObject::invokeMethod(
        this, [=] { reportGdiPageProgress(token, QString(), pagesHandedOver, 0, 0); }, Qt::QueuedConnection);
    return;
  }
  activeJob.pagesHandedOver = pagesHandedOver;
  // A page handed over counts as movement and restarts the 15 second stillness clock.
  cardMovedAtMs = nowMs();
  refreshActiveJobProgress();
}

// Draws one of two faces: the running job, or the idle card with words on why nothing prints. The
// three numbers are not read, so the posted call passes fixed ones; the bar gets its value from
// refreshActiveJobProgress.
void PrinterNodeMainWindow::updateActiveJobCard(const QString& token, const QString& fileName, const QString& status,
                                                int, int, int) {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, [=] { updateActiveJobCard(token, fileName, status, 0, 0, 1); },
                              Qt::QueuedConnection);
    return;
  }
  if (!activeJobOrderPill || !activeJobTitleLabel || !activeJobStatePill || !activeJobHintLabel || !activeJobProgress)
    return;
  // An empty token, a finished job and a status of the Idle phase all fall through to the idle
  // face below.
  if (!token.isEmpty() && !jobSucceeded(status) && jobPhase(status) != JobPhase::Idle) {
    activeJobProgress->show();
    activeJobOrderPill->setText(orderLabelForToken(token));
    activeJobOrderPill->setToolTip(token);
    // The property records which job the card shows. refreshIdleCard reads it and leaves the card
    // alone while it is set.
    activeJobOrderPill->setProperty("jobToken", token);
    activeJobOrderPill->show();
    activeJobTitleLabel->setText(fileName);
    // CUPS has sent the whole job: the card says what the job's row says.
    const bool finishing = settlingTokens.count(token) > 0 && jobPhase(status) == JobPhase::Printing;
    activeJobStatePill->setText(finishing ? QStringLiteral("Finishing") : pillText(status));
    activeJobStatePill->setProperty("pill", true);
    Ui::setVariant(activeJobStatePill, statusSeverity(status));
    if (activeJob.paperTurn && activeJob.token == token)
      activeJobHintLabel->setText(tr("Front sides printed - turn the pages over to print the backs"));
    else if (finishing)
      activeJobHintLabel->setText(tr("Finishing - the printer has the whole job; its last sheets are coming out"));
    else
      activeJobHintLabel->setText(statusPhrase(status) + elsewhereWords(token));
    // Runs after the hint is written, so a printer that has stood still too long can replace the
    // ordinary phrase with its own.
    refreshActiveJobProgress();
    return;
  }
  activeJobOrderPill->hide();
  // Clearing the property lets refreshIdleCard redraw the card later.
  activeJobOrderPill->setProperty("jobToken", QString());
  activeJobTitleLabel->setText(QStringLiteral("Nothing printing"));
  const IdleCardWords words = idleCardWords(idleCardFacts());
  activeJobStatePill->setText(words.pill);
  activeJobStatePill->setProperty("pill", true);
  Ui::setVariant(activeJobStatePill, words.variant);
  activeJobHintLabel->setText(words.hint);
  activeJobProgress->setValue(0);
  activeJobProgress->hide();
}

// The sentence starts with a space so it can be appended to the status phrase as it is; a job
// without a note adds nothing.
QString PrinterNodeMainWindow::elsewhereWords(const QString& token) const {
  const auto e = elsewhereNotes.constFind(token);
  return e == elsewhereNotes.constEnd() ? QString() : QLatin1Char(' ') + e->sentence;
}

// Collects what the idle card depends on into a plain struct, so idleCardWords can choose the
// wording without touching the window.
IdleCardFacts PrinterNodeMainWindow::idleCardFacts() const {
  IdleCardFacts f;
  f.nodeKnown = nodeApp != nullptr;
  if (nodeApp) f.activation = nodeApp->activation();
  f.connected = serviceConnected;
  f.printServiceAnswered = printServiceAnswered;
  // Filled in once a printer list has been seen, so a registry not yet read is not reported as a
  // PC without printers.
  if (printerListSeen) f.printers = printerRegistry.snapshot().names.size();
  f.availability = currentAvailability();
  if (f.availability.known && !f.availability.ready && !f.availability.switchedOff) {
    // Where the jobs left to the node go while the target is down, by the
    // readings in hand.
    const QVector<PrinterOption> options = printerOptionsNow();
    const QString target = f.availability.printerName;
    // Asks where a job that names no printer would go, first without colour and then with it. If
    // the target is down and just a black and white printer is ready, the first answer is Ok and
    // the second is not, so colourJobsWait becomes true.
    const JobPrinter plain = resolveJobPrinter(QString(), false, options, target);
    if (plain.verdict == PrinterVerdict::Ok && plain.name != target) {
      f.jobsGoTo = plain.name;
      const JobPrinter colour = resolveJobPrinter(QString(), true, options, target);
      f.colourJobsWait = colour.verdict != PrinterVerdict::Ok;
    }
  }
  f.autoPrint = !autoPrintCheck || autoPrintCheck->isChecked();
  // A hold reason matters to the card while jobs are queued behind it; with an empty queue it is
  // left out.
  if (!printQueue.jobs.empty() && !printQueue.holdReason.isEmpty()) f.queueHold = printQueue.holdReason;
  if (waitingModel) {
    for (const PrintJobRecord& r : waitingModel->jobs()) {
      if (jobAwaitsDecision(r.status)) continue;  // the jam banner asks for it
      JobRowNote n = jobRowNote(r);
      if (n.brief.isEmpty()) continue;
      // Counts each waiting job that has a note but keeps the details of the first: three such
      // jobs give waitingCount 3 and the first one's order and note.
      if (++f.waitingCount > 1) continue;
      if (n.status.isEmpty()) {
        // The text is taken from a copy without its ticket code, so the model's own record is
        // unchanged.
        PrintJobRecord bare = r;
        bare.ticketCode.clear();
        n.status = jobStatusText(bare);
      }
      f.waiting = n;
      f.waitingOrder = orderLabelForToken(r.token);
    }
  }
  return f;
}

void PrinterNodeMainWindow::refreshIdleCard() {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, [this] { refreshIdleCard(); }, Qt::QueuedConnection);
    return;
  }
  if (!activeJobOrderPill || !activeJob.token.isEmpty()) return;
  // The pill can still name a job when activeJob is empty, since updateActiveJobCard does not
  // depend on a running timer. Such a card is not overwritten with idle words.
  if (!activeJobOrderPill->property("jobToken").toString().isEmpty()) return;
  updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
}

// The first match wins, so the order of the tests is the order of importance: account, connection,
// print service, printers, printer state, held queue, Auto-Print, waiting jobs. A signed-in node
// that is offline and also has a paper jam reads "Offline". A new reason has to be placed with
// that in mind.
IdleCardWords idleCardWords(const IdleCardFacts& f) {
  const PrinterAvailabilityState& a = f.availability;
  if (f.nodeKnown && f.activation == 2)
    return {QStringLiteral("Account suspended"), "danger",
            QStringLiteral("The outlet's account is suspended, so customers can't send jobs. Contact support.")};
  // Activation 2 has been answered above, so 1 is the one value that gets past this test.
  if (f.nodeKnown && f.activation != 1)
    return {QStringLiteral("Not signed in"), "danger",
            QStringLiteral("Customers can't send jobs until this printer is signed in: press Sign in under Account.")};
  if (f.nodeKnown && !f.connected)
    return {QStringLiteral("Offline"), "danger",
            QStringLiteral("Can't reach the tarnwick service; reconnecting by itself. Customers can't send jobs until "
                           "it is back - check this PC's internet connection.")};
  if (!f.printServiceAnswered)
    return {QStringLiteral("No print service"), "danger",
            QStringLiteral("The CUPS print service is not running, so nothing can print. Start it (sudo systemctl "
                           "start cups), then press Refresh under Printers.")};
  if (f.printers == 0)
    return {QStringLiteral("No printer"), "warning",
            QStringLiteral("No printer is set up on this PC. Add one in the system's printer settings, then press "
                           "Refresh under Printers.")};
  if (a.known && !a.ready) {
    // Tested before the reason text, because a printer switched off in the portal needs a
    // different remedy from one that is not ready.
    if (a.switchedOff)
      return {QStringLiteral("Switched off"), "warning",
              QStringLiteral("Every printer is switched off in the partner portal, so no job prints here.")};
    QString reason = reasonAsSentence(a.reason);
    if (reason.isEmpty()) reason = QStringLiteral("The printer is not ready.");
    const QString pill = a.jammed ? QStringLiteral("Paper jam") : QStringLiteral("Printer not ready");
    // Jobs do not wait while another printer takes them.
    if (!f.jobsGoTo.isEmpty()) {
      // For target A with the reason "Out of paper." and jobs going to B, this gives "A: Out of
      // paper. Jobs print on B meanwhile", then either a full stop or the words on colour jobs. An
      // unnamed target drops the "A: " prefix.
      QString hint = (a.printerName.isEmpty() ? QString() : a.printerName + QStringLiteral(": ")) + reason +
                     QStringLiteral(" Jobs print on %1 meanwhile").arg(f.jobsGoTo);
      hint += f.colourJobsWait ? QStringLiteral("; colour jobs wait until a colour printer is ready.")
                               : QStringLiteral(".");
      return {pill, "warning", hint};
    }
    return {pill, "danger", reason + QStringLiteral(" Jobs wait in the queue and start once the printer is ready.")};
  }
  if (!f.queueHold.isEmpty()) {
    const QString reason = reasonAsSentence(f.queueHold);
    return {QStringLiteral("Jobs held"), "danger",
            reason + QStringLiteral(" Jobs wait in the queue and start once the printer is ready.")};
  }
  if (!f.autoPrint)
    return {QStringLiteral("Not taking jobs"), "warning",
            QStringLiteral("\"Print each job as soon as it arrives\" is off in Settings, so new jobs are turned away. "
                           "Tick it to take jobs again.")};
  if (f.waitingCount > 0) {
    QString hint = f.waitingOrder + QLatin1Char(' ') + f.waiting.brief;
    // The job already described is not counted again: a count of 2 says 1 more, a count of 3 says
    // 2 more.
    if (f.waitingCount > 1)
      hint += f.waitingCount == 2 ? QStringLiteral(" 1 more job waits too.")
                                  : QStringLiteral(" %1 more jobs wait too.").arg(f.waitingCount - 1);
    return {f.waiting.status, "warning", hint};
  }
  return {QStringLiteral("Ready"), "success", QStringLiteral("A job starts here as soon as a customer sends one.")};
}

// Ends the card's job: closes the books on its time, learns the speed from a success, empties the
// job state and then gives the printer back.
void PrinterNodeMainWindow::stopJobProgressTimer(bool succeeded) {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, [this, succeeded] { stopJobProgressTimer(succeeded); }, Qt::QueuedConnection);
    return;
  }
  if (progressTimer) progressTimer->stop();
  const qint64 now = nowMs();
  // An open stall has to be closed first, so that its time is in stalledMs before
  // learnableElapsedMs is asked.
  setActiveJobStalled(false);
  const qint64 elapsed = activeJob.learnableElapsedMs(now);
  // Failed jobs and runs of 200 ms or less teach nothing, since their time says little about the
  // printer and would skew later estimates.
  if (elapsed > 200 && succeeded)
    updateLearnedPrintSpeedMs(activeJob.printerName, double(elapsed), activeJob.sheets, activeJob.copies);
  if (succeeded && activeJobProgress) activeJobProgress->setValue(100);
  // The release names the card's job: a job the queue started since keeps the printer.
  const QString cardToken = activeJob.token;
  // The empty token is what tells the timer tick, refreshIdleCard and broadcastQueueUpdate that no
  // job is on the card. printerName stays.
  activeJob.token.clear();
  activeJob.lastPhonePercent = -1;
  activeJob.lastPhoneStatus.clear();
  progressJobToken.clear();
  releasePrinterFor(cardToken);
}

void PrinterNodeMainWindow::pollCupsJobProgress(const QString&, quint64, const QString&, const QString&, int, int) {
  stopJobProgressTimer(true);
}

// Queued even when called on the GUI thread, so the caller finishes its own changes before the
// queue is read. The call goes by name, so broadcastQueueUpdate must stay known to Qt's
// meta-object system under that name.
void PrinterNodeMainWindow::requestQueueBroadcast() {
  QMetaObject::invokeMethod(this, "broadcastQueueUpdate", Qt::QueuedConnection);
}

void PrinterNodeMainWindow::broadcastQueueUpdate() {
  if (offGui(this)) {
    QMetaObject::invokeMethod(this, "broadcastQueueUpdate", Qt::QueuedConnection);
    return;
  }
  // Whatever moved the queue may change what the other jobs wait for.
  refreshJobNotes();
  // Just the message needs nodeApp; the job notes above are refreshed without it.
  if (!nodeApp) return;
  const qint64 now = nowMs();
  const ActiveJobProgress& c = activeJob;
  const bool stalledCard = c.stallStartedAtMs > 0;
  QJsonArray queue;
  bool activeSent = false;
  qint64 runningMs = 0;
  // The active job comes first because its remaining time is the base for the waiting jobs' times.
  if (!c.token.isEmpty() && c.lastPhoneStatus != QLatin1String("IDLE") &&
      c.lastPhoneStatus != QLatin1String("COMPLETED")) {
    QJsonObject e;
    e.insert(QStringLiteral("token"), c.token);
    QString status = c.lastPhoneStatus.isEmpty() ? QStringLiteral("PRINTING") : c.lastPhoneStatus;
    if (stalledCard && !jobIsStalled(c.lastPhoneStatus)) status = QStringLiteral("PAUSED");
    e.insert(QStringLiteral("status"), status);
    // Before the first report lastPhonePercent is -1, which the phone gets as 0.
    e.insert(QStringLiteral("progress"), std::max(0, c.lastPhonePercent));
    e.insert(QStringLiteral("fileSize"), 0);
    const qint64 received = receivedAtMsForToken(c.token);
    if (received != 0) e.insert(QStringLiteral("receivedAtMs"), double(received));
    // A stalled job has no predictable end, so it gets no etaSeconds and adds nothing to the times
    // behind it.
    if (c.estimateMs > 0 && !stalledCard) {
      runningMs = std::max<qint64>(0, c.estimateMs - c.effectiveElapsedMs(now));
      e.insert(QStringLiteral("etaSeconds"), qint64(runningMs / 1000));
    }
    queue.append(e);
    activeSent = true;
  }
  // One speed serves the whole queue, that of the card's printer. The name outlives the job, so
  // between jobs it is the last one used.
  const double speed = getLearnedPrintSpeedMs(c.printerName);
  if (waitingModel) {
    for (const PrintJobRecord& r : waitingModel->jobs()) {
      // One entry per job: the card's own row is the active entry.
      if (activeSent && r.token == c.token) continue;
      // Their own parts list these, outside the waiting times.
      if (jobAwaitsPayment(r.status) || jobAwaitsDecision(r.status)) continue;
      QJsonObject e;
      e.insert(QStringLiteral("token"), r.token);
      e.insert(QStringLiteral("status"), r.status.isEmpty() ? QStringLiteral("QUEUED") : r.status);
      e.insert(QStringLiteral("progress"), 0);
      e.insert(QStringLiteral("fileSize"), qint64(r.fileSize));
      if (r.receivedAtMs > 0) e.insert(QStringLiteral("receivedAtMs"), double(r.receivedAtMs));
      if (speed > 0) {
        const qint64 sheets = qint64(std::max(1, r.totalPages)) * qint64(std::max(1, r.copies));
        // The sum runs on from job to job, so each time includes the job itself. With 20000 ms
        // left on the active job and 4000 ms a sheet, a waiting job of 3 pages in 2 copies adds
        // 24000 and gets 44 seconds.
        runningMs += static_cast<qint64>(static_cast<double>(sheets) * speed);
        e.insert(QStringLiteral("etaSeconds"), qint64(runningMs / 1000));
      }
      queue.append(e);
    }
  }
  // Added after the loop, so these entries do not lengthen the waiting times above.
  appendJamHoldsToQueue(queue);
  appendStagedToQueue(queue);
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("QUEUE_UPDATE"));
  o.insert(QStringLiteral("queue"), queue);
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}
