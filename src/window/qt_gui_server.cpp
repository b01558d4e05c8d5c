// The window's side of the service's directives on a job: where the job is
// held here (at the printer, staged, queued, in a jam hold or nowhere), and
// what is done for "print", "hold", "await_resend", "settled" and "drop".
// Also the window's reports that depend on what the service settles.
#include <QMetaObject>
#include <QThread>
#include <algorithm>

#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "reconcile/job_reconcile.h"
#include "window/main_window.h"

namespace {

// Carries out what the service says about one job and keeps the window's books, the database, the
// job's row and the phones in step with it. A directive may arrive on another thread, so it is
// first moved to the window's thread, where the job is looked up at the printer and among the
// staged, queued and jam-held jobs. A drop takes the copy out of its book and then saves, reports
// and broadcasts the ending through one shared routine. The other methods fill in what the service
// is told about hold decisions and page counts, and answer whether it settles money.
void logLine(Logger::Level level, const QString& text) { Logger::log(level, text, __FILE__, __LINE__); }

}  // namespace

// On the window's own thread the directive is applied before this returns. From another thread it
// is queued, so the strings are captured by value to outlive the call, and passing the window as
// context drops the call if the window is destroyed first.
void PrinterNodeMainWindow::onServerDirective(QString token, QString serverState, QString directive) {
  if (QThread::currentThread() == thread()) {
    applyServerDirective(token, serverState, directive);
    return;
  }
  QMetaObject::invokeMethod(
      this, [this, token, serverState, directive] { applyServerDirective(token, serverState, directive); },
      Qt::QueuedConnection);
}

// Finds where the job is held before looking at the directive, because the same word has different
// effects in different places. Each known directive returns from its own branch, so only an
// unrecognised one reaches the last log line.
void PrinterNodeMainWindow::applyServerDirective(const QString& token, const QString& serverState,
                                                 const QString& directive) {
  if (token.isEmpty()) return;
  const QString ref = jobRef(token);
  const bool atPrinter = token == activeDocumentToken || token == progressJobToken;
  const bool staged = findStagedJob(stagedBook, token) != nullptr;
  // Free reprints are skipped because they carry the same token as the job they repeat. A job
  // whose only queue entry is a free reprint therefore counts as not queued, and a drop leaves
  // that reprint alone.
  auto queuedAt = printQueue.jobs.end();
  for (auto it = printQueue.jobs.begin(); it != printQueue.jobs.end(); ++it) {
    if (it->record.token == token && !it->freeReprint) {
      queuedAt = it;
      break;
    }
  }
  const bool queued = queuedAt != printQueue.jobs.end();
  const JamHold* hold = findJamHold(jamHolds, token);

  // Only a staged job has anything to do on "print": it is marked and its payment is checked now.
  // For a job held elsewhere, or not at all, the word falls through to the plain return below.
  if (directive == QLatin1String("print") && staged) {
    markServerSaysPrint(stagedBook, token);
    requestStagedPaymentChecks(stagedBook, token);
    pollStagedPayments();
    return;
  }
  const bool held = atPrinter || staged || queued || hold;

  if (directive == QLatin1String("print") || directive == QLatin1String("hold")) return;

  // Both outcomes only write to the log; no book or record changes here.
  if (directive == QLatin1String("await_resend")) {
    logLine(Logger::INFO, held ? QStringLiteral("[Jobs] server expects a resend of job ") + ref +
                                     QStringLiteral(", but this node holds it; its arrival is being re-reported")
                               : QStringLiteral("[Jobs] server expects the phone to resend job ") + ref +
                                     QStringLiteral("; a resend will be checked against the recorded digest"));
    return;
  }

  if (directive == QLatin1String("settled")) {
    // A held copy ends by its own local path, so "settled" closes only a record that has no job
    // behind it.
    if (held) return;
    PrintJobRecord record;
    if (!findJobRecord(token, &record)) return;
    // COLLECTED is tested as text, after trimming and upper-casing, ahead of the phase test.
    // Either test leaves a finished record as it is, so a repeated "settled" does not overwrite an
    // earlier ending.
    if (record.status.trimmed().toUpper() == QLatin1String("COLLECTED")) return;
    const JobPhase phase = jobPhase(record.status);
    if (phase == JobPhase::Succeeded || phase == JobPhase::Failed || phase == JobPhase::Refunded ||
        phase == JobPhase::Idle)
      return;
    record.status = QStringLiteral("FAILED");
    noteOwnerFailure(token, QStringLiteral("The service settled this job while this node held no copy of it, so "
                                           "nothing printed here."));
    saveJobToDatabase(record);
    updateJobRow(record);
    broadcastQueueUpdate();
    logLine(Logger::INFO, QStringLiteral("[Jobs] job ") + ref +
                              QStringLiteral(" closed here: the server has settled it and this node holds no copy"));
    return;
  }

  if (directive == QLatin1String("drop")) {
    const QString kept = QStringLiteral("[Jobs] server says drop job ") + ref;
    // The order of these cases decides when a token is found in more than one place: the printer
    // wins over staged, staged over queued, and queued over a jam hold.
    if (atPrinter) {
      logLine(Logger::INFO, kept + QStringLiteral(", but it is at the printer; kept"));
    } else if (staged) {
      StagedJob job;
      // Taking the job out can be refused, and then nothing may be closed, because the staged copy
      // is still live.
      if (!unstageJob(stagedBook, token, &job)) {
        logLine(Logger::INFO,
                kept + QStringLiteral(", but its payment is being released or may already be spent; kept"));
        return;
      }
      closeDroppedCopy(job.record, serverState, true);  // its document goes with job
    } else if (queued) {
      // The record is copied first because erasing destroys the queue entry and invalidates
      // queuedAt.
      PrintJobRecord record = queuedAt->record;
      printQueue.jobs.erase(queuedAt);  // its document goes with it
      closeDroppedCopy(record, serverState, false);
    } else if (hold && hold->reachedPrinter) {
      logLine(Logger::INFO,
              kept + QStringLiteral(", but it reached the printer before the hold; the shop's decision ends it"));
    } else if (hold) {
      // From here the work is done on taken, since hold points into the book that the job is being
      // removed from.
      JamHold taken;
      if (!takeJamHold(jamHolds, token, &taken)) return;
      closeDroppedCopy(taken.record, serverState, false);  // its document goes with taken
      refreshJamBanner();
    } else if (nodeApp && dropMayClearHeldBook(serverState.toStdString())) {
      // With no copy here there is no record to close; only the node's note of holding one is
      // released, and only if the server state permits it.
      nodeApp->noteCopyReleased(token.toStdString());
      logLine(Logger::DEBUG, kept + QStringLiteral("; no copy is held here"));
    }
    return;
  }

  // Directives are matched exactly, case included, so "Drop" ends up here and does nothing.
  logLine(Logger::WARN,
          QStringLiteral("[Jobs] server sent an unknown directive for job ") + ref + QStringLiteral("; ignored"));
}

// Expects a job already taken out of its book, and works on its own copy of the record. With 1500
// paise paid and a state other than "printed" or "collected", the job becomes FAILED, its refund
// state "server", and the phones hear of a pending refund of 1500. With "printed" it becomes
// COMPLETED and no refund is mentioned, whatever was paid.
void PrinterNodeMainWindow::closeDroppedCopy(PrintJobRecord record, const QString& serverState, bool paymentTimedOut) {
  const bool printed = serverState == QLatin1String("printed") || serverState == QLatin1String("collected");
  record.status = printed ? QStringLiteral("COMPLETED") : QStringLiteral("FAILED");
  const bool refundDue = !printed && record.paidPaise > 0;
  if (refundDue) record.refundState = QStringLiteral("server");
  if (!printed)
    noteOwnerFailure(record.token,
                     QStringLiteral("The service released this job (%1), so this node let its copy go and nothing "
                                    "printed.")
                         .arg(serverState.isEmpty() ? QStringLiteral("it has no open job for it") : serverState));
  // The status and refund state are set before this save, and the report and broadcasts follow it,
  // so they describe what has been stored.
  saveJobToDatabase(record);
  updateJobRow(record);
  if (nodeApp) nodeApp->reportJobDropped(record.token.toStdString());
  logLine(Logger::WARN,
          QStringLiteral("[Jobs] job %1: copy released on the server's word (server: %2)")
              .arg(jobRef(record.token), serverState.isEmpty() ? QStringLiteral("no open job") : serverState));
  if (printed) {
    broadcastJamState(record, record.status, QString(), QJsonObject());
  } else if (refundDue) {
    broadcastRefundState(record, record.status, refundPendingSentence(), QStringLiteral("pending"), record.paidPaise,
                         true, QString());
  } else {
    // paymentTimedOut only picks the sentence; a paid job never gets here, as it took the refund
    // branch.
    const QString sentence = paymentTimedOut ? tr("Payment was not completed in time. Please upload it again.")
                                             : tr("This job was closed before it printed. Please ask the outlet.");
    broadcastRefundState(record, record.status, sentence, QString(), 0, true, QString());
  }
}

// Unpaid jobs are not reported, since a hold decision matters to the service only where paidPaise
// is at least 1.
void PrinterNodeMainWindow::reportHoldDecision(const PrintJobRecord& record, const char* choice, bool unanswered) {
  if (!nodeApp || record.token.isEmpty() || !choice || record.paidPaise < 1) return;
  std::string remoteId;
  // A remote decision's id is attached only when somebody answered. remoteResultCarried is set
  // along with it, marking that this report already carries the result.
  if (!unanswered && !applyingRemoteDecisionId.isEmpty()) {
    remoteId = applyingRemoteDecisionId.toStdString();
    remoteResultCarried = true;
  }
  nodeApp->reportDecision(record.token.toStdString(), choice, unanswered, remoteId);
}

// Needs report.pages and report.copies filled in beforehand. A printed job of 12 pages and 3
// copies gives 36 pages out; with copies at 0 it counts as one copy and gives 12.
void PrinterNodeMainWindow::fillReportEvidence(PrinterNodeApp::JobReport& report, const QString& token,
                                               bool printed) const {
  if (printed) {
    report.pagesOut = std::max(0, report.pages) * (report.copies <= 0 ? 1 : report.copies);
    return;
  }
  // Only the latest failure is remembered, so its evidence is used just for the token it belongs
  // to. Another job gets "unknown" and -1 rather than someone else's page count.
  if (!lastFailureEvidence.token.isEmpty() && lastFailureEvidence.token == token) {
    // A printed outcome on a failed job reads as "unknown".
    const PrintOutcome outcome =
        lastFailureEvidence.outcome == PrintOutcome::printed ? static_cast<PrintOutcome>(9) : lastFailureEvidence.outcome;
    report.outcome = printOutcomeName(outcome);
    report.pagesOut = lastFailureEvidence.pagesOut < 0 ? -1 : lastFailureEvidence.pagesOut;
    return;
  }
  report.outcome = "unknown";
  report.pagesOut = -1;
}

// Without a node app, or with any support level other than TakesEvents, the answer is no.
bool PrinterNodeMainWindow::serverSettlesMoney() const {
  return nodeApp && nodeApp->outboxServerSupport() == static_cast<int>(OutboxServerSupport::TakesEvents);
}
