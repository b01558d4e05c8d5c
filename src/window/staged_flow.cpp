// Staged jobs in the window: documents that arrive before their payment are
// held in the staged-job book (memory only), the phone is answered with
// "STAGED_ACK" and kept told, and jobs whose payment never came are dropped
// by the sweep. The phone may still edit or delete a staged job until its
// payment is under way.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QThread>

#include <algorithm>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "pipeline/job_intake.h"
#include "printers/printer_choice.h"
#include "window/gui_activity.h"
#include "window/main_window.h"
#include "window/progress_message.h"

namespace {

// Once a minute, so an unpaid job can stay up to about a minute past its window unless staging
// another document turns it out first.
constexpr int kSweepPeriodMs = 60000;
// Payments are polled every 5 seconds, twelve times for each sweep.
constexpr int kPollPeriodMs = 5000;
// The byte cap in whole KB, used only in log lines; the acknowledgement to the phone carries the
// cap in bytes.
constexpr qint64 kBudgetKb = kStagedByteCap / 1024;

// Rounds down: 2047 bytes gives 1 and 1023 bytes gives 0, so a small document can be logged as 0
// KB.
qint64 kb(qint64 bytes) { return bytes / 1024; }

}  // namespace

void PrinterNodeMainWindow::startStagedSweep() {
  // Guards the connections as well as the timers: connected twice, each edit, delete or payment
  // would be applied twice.
  if (stagedSweepTimer) return;
  stagedSweepTimer = new QTimer(this);
  connect(stagedSweepTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::sweepStagedJobs);
  stagedSweepTimer->start(kSweepPeriodMs);
  // These three signals are queued, so an emit from another thread is handled on the window's own
  // thread, where the book is changed.
  connect(this, &PrinterNodeMainWindow::stagedEditSignal, this, &PrinterNodeMainWindow::applyStagedEditRequest,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::stagedDeleteSignal, this, &PrinterNodeMainWindow::applyStagedDeleteRequest,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::paymentConfirmedSignal, this, &PrinterNodeMainWindow::applyPaymentConfirmed,
          Qt::QueuedConnection);
  paymentPollTimer = new QTimer(this);
  connect(paymentPollTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::pollStagedPayments);
  paymentPollTimer->start(kPollPeriodMs);
  // Tests that drive the printers by hand start the reports themselves.
  if (!holdPrinterStartsForTest.load()) startPrinterStateReports();
}

// Tries to hold one document until it is paid for and answers the phone either way. The steps are:
// judge the printer, ask for a refusal, stage, acknowledge, and then either save the row as
// awaiting payment or undo the intake row.
void PrinterNodeMainWindow::stageIncomingJob(const PrintJobRecord& record, const QByteArray& bytes,
                                             const QString& digest) {
  GuiActivityScope activity("holding a document while the customer pays");
  StagedJob staged;
  staged.record = record;
  staged.record.status = QStringLiteral("AWAITING_PAYMENT");
  // A staged document lives in memory only, so its record must not point to a file.
  staged.record.filePath.clear();
  staged.bytes = bytes;
  staged.digest = digest;
  // Copied before staged is moved into the book; the accepted path below saves and shows this
  // copy.
  const PrintJobRecord stagedRecord = staged.record;
  const QString token = record.token;
  const QString ref = jobRef(token);

  const PrinterAvailabilityState availability = currentAvailability();
  const JobPrinter printer = jobPrinterFor(record);
  const bool usable = printer.verdict == PrinterVerdict::Ok;

  // Asked before anything is stored. The printer counts as well as the budget: a document for a
  // printer that cannot be used is not held.
  const StageRefusal refusal = canStageForShop(stagedBook, token, bytes.size(), usable);
  std::vector<StagedJob> expired;
  bool accepted = false;
  // Staging can also turn out older jobs whose time is up. They come back in expired and are
  // closed just as the sweep would close them, even if this job is not accepted.
  if (refusal == StageRefusal::None) accepted = stageJob(stagedBook, std::move(staged), nowMs(), &expired);
  if (!expired.empty()) dropStagedJobs(std::move(expired), QStringLiteral("payment_timeout"));
  // Starts a readiness probe at once when the printer was the obstacle.
  if (!usable) startReadinessProbe(true);

  if (nodeApp) {
    QJsonObject ack;
    ack.insert(QStringLiteral("type"), QStringLiteral("STAGED_ACK"));
    ack.insert(QStringLiteral("token"), token);
    ack.insert(QStringLiteral("accepted"), accepted);
    // Read after staging, so an accepted document is already counted in the figure.
    ack.insert(QStringLiteral("bytesStaged"), double(stagedBook.bytesStaged()));
    ack.insert(QStringLiteral("capBytes"), double(kStagedByteCap));
    if (!accepted) ack.insert(QStringLiteral("refusal"), QString::fromLatin1(stageRefusalName(refusal)));
    ack.insert(QStringLiteral("shopReady"), usable);
    // While the printers' state is not known yet and the choice is automatic, the phone is told
    // that the check is still running instead of being given a verdict's reason.
    if (!usable)
      ack.insert(QStringLiteral("reason"), !availability.known && printer.automatic
                                               ? QStringLiteral("Checking the printer...")
                                               : printer.reason);
    ack.insert(QStringLiteral("printerName"), record.printerName);
    ack.insert(QStringLiteral("printerReady"), usable);
    // The time window and page count mean something only for a held job; a negative page count is
    // sent as 0.
    if (accepted) {
      ack.insert(QStringLiteral("expiresInMs"), double(kStagedWindowMs));
      ack.insert(QStringLiteral("docPages"), std::max(0, record.docPages));
    }
    nodeApp->sendWebSocketMessage(QJsonDocument(ack).toJson(QJsonDocument::Compact).toStdString());
  }

  if (accepted) {
    TW_LOG(INFO, QStringLiteral("[Staged] job %1 held for payment (%2 KB; %3 of %4 KB budget in use)")
                     .arg(ref)
                     .arg(kb(bytes.size()))
                     .arg(kb(stagedBook.bytesStaged()))
                     .arg(kBudgetKb)
                     .toStdString());
    // Overwrites the intake row with the awaiting-payment one, then tells the phone, so the saved
    // state is never behind the one announced.
    saveJobToDatabase(stagedRecord);
    updateJobRow(stagedRecord);
    broadcastStagedState(token, QStringLiteral("AWAITING_PAYMENT"), QString(), QString());
    return;
  }

  // A printer refusal gets its own line naming the printer and the verdict; other refusals are
  // logged with the budget, which is often what they turn on.
  if (refusal == StageRefusal::PrinterNotReady) {
    TW_LOG(INFO, QStringLiteral("[Staged] job %1 NOT staged: %2 printer '%3' is %4 (%5)")
                     .arg(ref, printer.automatic ? QStringLiteral("Auto,") : QStringLiteral("its"),
                          printerNameForLog(printer), QString::fromLatin1(printerVerdictName(printer.verdict)),
                          printer.reason)
                     .toStdString());
  } else {
    TW_LOG(INFO, QStringLiteral("[Staged] job %1 NOT staged (%2); %3 KB of %4 KB budget in use. The phone will send "
                                "it after payment.")
                     .arg(ref, QString::fromLatin1(stageRefusalName(refusal)))
                     .arg(kb(stagedBook.bytesStaged()))
                     .arg(kBudgetKb)
                     .toStdString());
  }

  // The job flow saved the intake row as queued before staging was asked.
  // A duplicate gets the staged job's own record back; any other refusal
  // ends the intake row, and the node forgets the delivery, so the phone's
  // send after payment is judged as a new one instead of "already held".
  if (refusal == StageRefusal::AlreadyStaged) {
    if (const StagedJob* held = findStagedJob(stagedBook, token)) {
      saveJobToDatabase(held->record);
      updateJobRow(held->record);
    }
    // Stops before saveJobFailed, which would mark the job still being held as failed.
    return;
  }
  saveJobFailed(record, true);
  if (nodeApp) nodeApp->forgetRefusedDelivery(token.toStdString());
}

// Saves and shows a failed copy of the record and returns it; the caller's record is left as it
// was. With dropFile the saved row also loses its file path.
PrintJobRecord PrinterNodeMainWindow::saveJobFailed(const PrintJobRecord& record, bool dropFile) {
  PrintJobRecord failed = record;
  failed.status = QStringLiteral("FAILED");
  if (dropFile) failed.filePath.clear();
  saveJobToDatabase(failed);
  updateJobRow(failed);
  return failed;
}

void PrinterNodeMainWindow::sweepStagedJobs() {
  if (stagedBook.jobs.empty()) return;
  std::vector<StagedJob> expired;
  // Expired jobs are moved out of the book here, so dropStagedJobs works on jobs that can no
  // longer be edited or paid for through it.
  expireStagedJobs(stagedBook, nowMs(), &expired);
  if (!expired.empty()) dropStagedJobs(std::move(expired), QStringLiteral("payment_timeout"));
}

// Closes jobs already taken out of the book: frees the bytes, reports telemetry, saves the
// failure, tells the phone and last the node. The given reason is used only when neither a
// doubtful claim nor a blocked printer explains the drop better.
void PrinterNodeMainWindow::dropStagedJobs(std::vector<StagedJob> jobs, const QString& reason) {
  for (StagedJob& job : jobs) {
    const QString token = job.record.token;
    // Measured before the bytes are released below, or the log would say 0 KB.
    const qint64 docKb = kb(job.bytes.size());
    if (job.claimMaybeSpent)
      TW_LOG(WARN, QStringLiteral("[Staged] giving up on job %1 after %2 minutes: its payment claim never got an "
                                  "answer, so the payment may have been used; releasing %3 KB")
                       .arg(jobRef(token))
                       .arg(20)
                       .arg(docKb)
                       .toStdString());
    else
      TW_LOG(WARN, QStringLiteral("[Staged] giving up on job %1 after %2 minutes with no payment; releasing %3 KB")
                       .arg(jobRef(token))
                       .arg(10)
                       .arg(docKb)
                       .toStdString());
    // Lets go of this job's share of the document. QByteArray shares its data, so the memory is
    // freed once no other copy refers to it.
    job.bytes = QByteArray();
    // Erasing both answers whether the printer was the obstacle and clears the mark, so it does
    // not linger after the job.
    const bool printerBlocked = printerBlockedTokens.erase(token) > 0;

    NodeTelemetry::Fields fields;
    fields.outcome = "timeout";
    if (printerBlocked) fields.reason = "printer_offline";
    // No duration is reported without a staging time, and a clock set back gives 0 instead of a
    // negative one.
    if (job.stagedAtMs > 0) fields.durationMs = std::max<qint64>(0, nowMs() - job.stagedAtMs);
    NodeTelemetry::report("staged_expired", fields, false);

    saveJobFailed(job.record);

    const DropNotice notice = stagedDropNotice(job.claimMaybeSpent, printerBlocked);
    // An ordinary expiry sends the caller's word, such as payment_timeout; with claimMaybeSpent or
    // printerBlocked set, the notice's own word is sent instead. The sentence comes from the
    // notice in both cases.
    const QString word =
        job.claimMaybeSpent || printerBlocked ? QString::fromLatin1(notice.reason) : reason;
    broadcastStagedState(token, QStringLiteral("FAILED"), tr(notice.sentence), word);
    if (nodeApp) nodeApp->reportJobDropped(token.toStdString());
  }
}

void PrinterNodeMainWindow::appendStagedToQueue(QJsonArray& queue) const {
  // Read once, so the remaining times of all jobs in one queue message are measured from the same
  // moment.
  const qint64 now = nowMs();
  for (const StagedJob& job : stagedBook.jobs) {
    QJsonObject o;
    o.insert(QStringLiteral("token"), job.record.token);
    o.insert(QStringLiteral("status"), QStringLiteral("AWAITING_PAYMENT"));
    o.insert(QStringLiteral("progress"), 0);
    o.insert(QStringLiteral("fileSize"), double(job.record.fileSize));
    o.insert(QStringLiteral("expiresInMs"), double(stagedExpiresInMs(job, now)));
    // Left out when unknown, so the reader does not take 0 for a real time.
    if (job.record.receivedAtMs > 0) o.insert(QStringLiteral("receivedAtMs"), double(job.record.receivedAtMs));
    queue.append(o);
  }
}

// Looks in the staged book first and then in the three tables; the first positive time wins. A row
// with no time does not end the search, and 0 means that none was found.
qint64 PrinterNodeMainWindow::receivedAtMsForToken(const QString& token) const {
  if (token.isEmpty()) return 0;
  for (const StagedJob& job : stagedBook.jobs)
    if (job.record.token == token && job.record.receivedAtMs > 0) return job.record.receivedAtMs;
  for (const PrintJobModel* model : {waitingModel, completedModel, historyModel}) {
    if (!model) continue;
    for (const PrintJobRecord& r : model->jobs())
      if (r.token == token && r.receivedAtMs > 0) return r.receivedAtMs;
  }
  return 0;
}

void PrinterNodeMainWindow::broadcastStagedState(const QString& token, const QString& status, const QString& error,
                                                 const QString& reason) {
  // Done before the nodeApp check, so a failure is noted even when there is no node to send it.
  if (status == QLatin1String("FAILED")) noteJobFailure(token, error);
  if (!nodeApp) return;
  QJsonObject o = progressMessage(token, status, 0, error);
  if (!reason.isEmpty()) o.insert(QStringLiteral("reason"), reason);
  // The time of this message, as distinct from receivedAtMs, which is when the job arrived.
  o.insert(QStringLiteral("at"), double(nowMs()));
  const qint64 received = receivedAtMsForToken(token);
  if (received != 0) o.insert(QStringLiteral("receivedAtMs"), double(received));
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  // Every state sent is followed by a fresh queue, so callers need not send one themselves.
  broadcastQueueUpdate();
}

// --- The phone's edits and deletes -----------------------------------------------------

void PrinterNodeMainWindow::notifyStagedEdit(QString token, QString printSettings, double amount) {
  // On the window's own thread the edit is applied before the call returns; from any other thread
  // it is only queued, and the caller cannot count on it being done.
  if (QThread::currentThread() == thread())
    applyStagedEdit(token, printSettings, amount);
  else
    emit stagedEditSignal(token, printSettings, amount);
}

void PrinterNodeMainWindow::notifyStagedDelete(QString token) {
  // Same rule as for edits: applied at once on the window's thread, queued from elsewhere.
  if (QThread::currentThread() == thread())
    dropStagedJob(token);
  else
    emit stagedDeleteSignal(token);
}

void PrinterNodeMainWindow::applyStagedEditRequest(const QString& token, const QString& printSettings,
                                                   double amount) {
  applyStagedEdit(token, printSettings, amount);
}

void PrinterNodeMainWindow::applyStagedDeleteRequest(const QString& token) { dropStagedJob(token); }

// Changes the settings of a held job without the document being sent again. The change is made on
// a copy and offered to the book, which may turn it down; only an accepted change is saved, shown
// and announced.
void PrinterNodeMainWindow::applyStagedEdit(const QString& token, const QString& printSettings, double amount) {
  if (token.isEmpty()) return;
  const QString ref = jobRef(token);
  const StagedJob* job = findStagedJob(stagedBook, token);
  if (!job) {
    TW_LOG(INFO, ("[Staged] edit for job " + ref + ", which is not staged. Ignored.").toStdString());
    return;
  }
  // Only the print settings and perhaps the amount are replaced; the token, file name, receipt
  // time and the rest stay as they were staged.
  PrintJobRecord copy = job->record;
  const PrintSettings settings = parsePrintSettings(printSettings);
  copy.colorMode = settings.colorMode;
  copy.duplexMode = settings.duplexMode;
  copy.copies = settings.copies;
  copy.selectedPagesStr = settings.selectedPagesStr;
  // Emptied first, or the new page choice would be added to the old one.
  copy.selectedPages.clear();
  for (int p : settings.selectedPages) copy.selectedPages.append(p);
  copy.printerName = settings.printerName;
  // Zero or a negative amount means no new price was given, so the earlier one stays.
  if (amount > 0) copy.amount = amount;
  if (restageSettings(stagedBook, token, copy)) {
    // Read back from the book instead of using copy, so that the row saved and shown is the one
    // the book really holds.
    const PrintJobRecord now = findStagedJob(stagedBook, token)->record;
    TW_LOG(INFO, QStringLiteral("[Staged] job %1 re-configured in place: %2 page(s) total, selected %3 x%4 %5 %6 (no "
                                "re-transfer)")
                     .arg(ref)
                     .arg(now.totalPages)
                     .arg(now.selectedPagesStr)
                     .arg(now.copies)
                     .arg(now.colorMode, now.duplexMode)
                     .toStdString());
    saveJobToDatabase(now);
    updateJobRow(now);
    // The status is the same as before; sending it again confirms the edit to the phone and
    // refreshes the queue.
    broadcastStagedState(token, QStringLiteral("AWAITING_PAYMENT"), QString(), QString());
    return;
  }
  TW_LOG(WARN, ("[Staged] refusing to edit job " + ref + ": it is already paid for, and the settings are what was "
                "priced")
                   .toStdString());
  // The refusal is sent as its own message type, not as a job state, so the job's status is
  // untouched.
  if (!nodeApp) return;
  QJsonObject refused;
  refused.insert(QStringLiteral("type"), QStringLiteral("STAGED_EDIT_REFUSED"));
  refused.insert(QStringLiteral("token"), token);
  refused.insert(QStringLiteral("reason"), QStringLiteral("already_paid"));
  nodeApp->sendWebSocketMessage(QJsonDocument(refused).toJson(QJsonDocument::Compact).toStdString());
}

// Deletes a held job at the customer's wish. The book is asked first, because a paid job stays and
// one with a payment check in flight has to wait; only then is the job taken out and its traces
// removed.
void PrinterNodeMainWindow::dropStagedJob(const QString& token) {
  if (token.isEmpty()) return;
  const QString ref = jobRef(token);
  const CustomerDeleteAnswer answer = requestCustomerDelete(stagedBook, token);
  if (answer == CustomerDeleteAnswer::RefusedPaid) {
    TW_LOG(INFO, ("[Staged] delete for job " + ref + " refused: it is paid, so it is the shop's to print or refund")
                     .toStdString());
    return;
  }
  // Nothing is released yet: the job must still be there if the check finds it paid.
  if (answer == CustomerDeleteAnswer::Deferred) {
    TW_LOG(INFO, ("[Staged] delete for job " + ref + " waits for the payment check in flight; done if it is unpaid")
                     .toStdString());
    return;
  }
  StagedJob job;
  // Hands the job over so that its size can still be logged; when there is nothing to take out,
  // the database and the tables are left alone.
  if (!unstageJob(stagedBook, token, &job)) {
    TW_LOG(INFO, ("[Staged] delete for job " + ref + " changed nothing (not staged, or already paid)").toStdString());
    return;
  }
  // Logged between the two releases: the book's total has already dropped, while job.bytes still
  // has its size.
  TW_LOG(INFO, QStringLiteral("[Staged] job %1 deleted by the customer; %2 KB released, %3 KB of budget now in use")
                   .arg(ref)
                   .arg(kb(job.bytes.size()))
                   .arg(kb(stagedBook.bytesStaged()))
                   .toStdString());
  job.bytes = QByteArray();
  if (nodeApp) nodeApp->noteCopyReleased(token.toStdString());
  // The row is removed altogether, unlike an expired job, which stays on record as failed.
  removeJobFromDatabase(token);
  // jobsModel is a member object, the other three are pointers that may be null. The job is
  // removed from each, as it may be shown in more than one.
  for (PrintJobModel* model : {waitingModel, completedModel, historyModel, &jobsModel})
    if (model) model->removeJobByToken(token, QString());
  broadcastQueueUpdate();
}

// Sign-out waits while the window still holds work or money it has not settled:
// the work snapshot first, then the queue table's unfinished rows, then any
// row whose refund is still pending.
bool PrinterNodeMainWindow::hasMoneyInFlight() const {
  const NodeWorkSnapshot work = updateWorkSnapshot();
  // Any one of these is enough, including a jam waiting for a decision or a document held for
  // payment.
  if (work.printing || work.queued > 0 || work.heldForPayment > 0 || work.jamDecisions > 0 || work.refundsPending > 0)
    return true;
  if (waitingModel) {
    for (int row = 0; row < waitingModel->rowCount(); ++row) {
      const PrintJobRecord* job = waitingModel->jobAt(row);
      if (!job) continue;
      // Catches unfinished rows that the snapshot's counts did not show.
      if (staysInWaitingTable(job->status)) return true;
    }
  }
  // Finished tables are searched too, because a refund can still be pending on a job that is
  // otherwise done.
  for (const PrintJobModel* model : {waitingModel, completedModel, historyModel}) {
    if (!model) continue;
    for (int row = 0; row < model->rowCount(); ++row) {
      const PrintJobRecord* job = model->jobAt(row);
      if (job && job->refundState == QLatin1String("pending")) return true;
    }
  }
  return false;
}
