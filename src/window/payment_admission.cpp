// Payment confirmation and admission: nothing prints because a phone says it
// paid. Staged jobs are looked at with the service on worker threads; a look
// that says paid, or the phone's report, takes the job's one claim; a
// document sent after payment is claimed at once. A claim waits while its
// printer is not ready, a claim without answer is held and retried, and only
// the service's cleared verdict puts the job into the print queue. Workers
// carry copies; every book, table and queue change happens on the GUI thread.
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <cstdint>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "payments/claim_retry.h"
#include "printers/printer_availability.h"
#include "window/main_window.h"

namespace {

std::string u8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

// --- Looks of staged jobs ---------------------------------------------------------

void PrinterNodeMainWindow::pollStagedPayments() {
  // Starts one look for each staged job that is due. The worker gets only copies, and its answer
  // is queued back to applyLookAnswer, which ends the check.
  if (!nodeApp || stagedBook.jobs.empty()) return;
  const qint64 now = nowMs();
  for (const QString& token : stagedPaymentChecksDue(stagedBook, now)) {
    const StagedJob* job = findStagedJob(stagedBook, token);
    if (!job || !beginStagedPaymentCheck(stagedBook, token, now)) continue;
    // Taken before the worker starts and returned with the answer, so the book can relate the
    // answer to the moment it was asked for.
    const std::uint64_t ask = stagedAskSent(stagedBook);
    // The values are copied out here because job points into the staged book, which the worker
    // must not touch.
    const std::string tokenText = u8(token);
    const std::string digestText = u8(job->digest);
    const int docPages = job->record.docPages;
    PrinterNodeApp* node = nodeApp;
    onWorker(
        [this, node, tokenText, digestText, docPages, token, ask] {
          // The false argument makes this a look that claims nothing. runClaimWorker passes true
          // when it claims.
          const PaymentVerdict v = node->checkPaymentForPrint(tokenText, digestText, false, docPages);
          QMetaObject::invokeMethod(
              this, [this, token, v, ask] { applyLookAnswer(token, v, ask); }, Qt::QueuedConnection);
        },
        [this, token] { endStagedPaymentCheck(stagedBook, token, false); });
  }
}

// Ends the check and records the answer before acting on it. A paid answer leads to a claim, a
// refusal may end the job, and anything else leaves it staged.
void PrinterNodeMainWindow::applyLookAnswer(const QString& token, const PaymentVerdict& verdict, std::uint64_t ask) {
  endStagedPaymentCheck(stagedBook, token, true);
  noteStagedPaymentAnswer(stagedBook, token, false, verdict, ask);
  const StagedPollAction action = stagedPollAction(verdict);
  const bool serverSaysPrint = takeServerSaysPrint(stagedBook, token);
  const QString ref = jobRef(token);
  // May be null: the job can leave the staged book while the worker is asking.
  const StagedJob* job = findStagedJob(stagedBook, token);

  if (action == StagedPollAction::Release) {
    if (!job) return;
    // A customer's waiting delete is dropped once the job is known to be paid, even if another
    // caller already holds the claim.
    cancelDeferredDelete(stagedBook, token);
    // The claim gate lets one caller through, so this look and the phone's report cannot both
    // start a claim. The look itself does not queue the job; verifyThenQueue asks again with a
    // claim.
    if (beginStagedPaymentClaim(stagedBook, token)) {
      TW_LOG(INFO, QStringLiteral("[Pay] job %1 is paid according to the server (the phone's confirmation did not "
                                  "arrive); releasing it")
                       .arg(ref)
                       .toStdString());
      verifyThenQueue(job->record, job->bytes, job->digest, true, false);
    }
    return;
  }
  if (action == StagedPollAction::Refuse) {
    // A refused look does not touch a job that is marked paid or has a claim under way; the
    // claim's own answer decides there.
    if (job && !job->paid && !job->claimInFlight) {
      TW_LOG(WARN, QStringLiteral("[Pay] job %1 cannot print for its order: %2 (found by the payment poll)")
                       .arg(ref, verdict.refusal)
                       .toStdString());
      onPaymentRefused(token, verdict.refusal, true);
    }
    return;
  }
  if (serverSaysPrint) {
    const QString why = verdict.transient ? QStringLiteral("could not ask")
                        : verdict.refusal.isEmpty() ? QStringLiteral("no payment")
                                                    : verdict.refusal;
    TW_LOG(INFO, ("[Pay] job " + ref + " is not paid (" + why + "); still held for payment").toStdString());
  }
  // A transient answer says nothing about the payment, so a waiting delete is carried out only
  // after a real answer. Otherwise a paid job could be dropped because the service was out of
  // reach.
  if (!verdict.transient && takeDeferredDelete(stagedBook, token)) {
    TW_LOG(INFO, ("[Staged] job " + ref + " is unpaid; carrying out the customer's delete").toStdString());
    dropStagedJob(token);
  }
}

void PrinterNodeMainWindow::notifyStagedPaymentRecheck() {
  // Queued so that any thread may call it. The staged book is first read inside the lambda, on the
  // window's thread.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (stagedBook.jobs.empty()) return;
        requestStagedPaymentChecks(stagedBook, QString());
        pollStagedPayments();
      },
      Qt::QueuedConnection);
}

// --- The phone's payment report ----------------------------------------------------

void PrinterNodeMainWindow::notifyPaymentConfirmed(QStringList tokens) {
  // The tokens cross threads by signal because releasePaidJobs reads the staged book, which
  // belongs to the GUI thread.
  if (QThread::currentThread() == thread())
    releasePaidJobs(tokens);
  else
    emit paymentConfirmedSignal(tokens);
}

void PrinterNodeMainWindow::applyPaymentConfirmed(const QStringList& tokens) { releasePaidJobs(tokens); }

// Treats the phone's report only as a reason to ask the service. Each staged token that passes the
// claim gate goes through verifyThenQueue; the report alone queues nothing.
void PrinterNodeMainWindow::releasePaidJobs(const QStringList& tokens) {
  for (const QString& token : tokens) {
    if (token.isEmpty()) continue;
    const QString ref = jobRef(token);
    const StagedJob* job = findStagedJob(stagedBook, token);
    // The report can come before the document. Nothing is remembered for it here; a document that
    // arrives after payment comes in through admitPaidJob and is claimed there.
    if (!job) {
      TW_LOG(INFO, ("[Pay] payment reported for job " + ref +
                    ", which is not staged here. Waiting for the document instead.")
                       .toStdString());
      continue;
    }
    if (beginStagedPaymentClaim(stagedBook, token))
      verifyThenQueue(job->record, job->bytes, job->digest, true, false);
    else
      TW_LOG(DEBUG, ("[Pay] job " + ref + " is already being released").toStdString());
  }
}

// --- Claims --------------------------------------------------------------------------

void PrinterNodeMainWindow::admitPaidJob(const PrintJobRecord& record, const QByteArray& document,
                                         const QString& digest) {
  // Neither staged nor a retry, so verifyThenQueue first checks whether this is a repeat of a
  // document whose claim is already pending.
  verifyThenQueue(record, document, digest, false, false);
}

// Starts the claim for staged, admitted and retried jobs alike. A caller passing fromStaged must
// already hold the claim gate, because the failure paths give it back.
void PrinterNodeMainWindow::verifyThenQueue(const PrintJobRecord& record, const QByteArray& bytes,
                                            const QString& digest, bool fromStaged, bool retry) {
  if (!nodeApp) return;
  const QString token = record.token;
  // A second delivery renews the held bytes and starts no second claim. Retries skip this test,
  // since their token is in the book already and they would be taken for a repeat delivery.
  if (!fromStaged && !retry && claimPendingBook.refreshBytes(token, bytes, digest)) {
    TW_LOG(INFO, QStringLiteral("[Pay] job %1 arrived again while its payment claim is pending; keeping one claim")
                     .arg(jobRef(token))
                     .toStdString());
    return;
  }
  // Only staged jobs use the ask number; for the others 0 is passed along and not read.
  const std::uint64_t ask = fromStaged ? stagedAskSent(stagedBook) : 0;
  PrinterNodeApp* node = nodeApp;
  // Record and bytes are captured by value. Callers pass references into the staged book, and
  // those may be gone before the worker runs.
  onWorker([this, node, record, bytes, digest, fromStaged, ask] {
    runClaimWorker(node, record, bytes, digest, fromStaged, ask);
  },
           [this, token, fromStaged, record, bytes, digest] {
             // Never started: the claim gate is given back, an admitted job held.
             if (fromStaged)
               abandonStagedPaymentClaim(stagedBook, token);
             else
               holdClaimPending(record, bytes, digest, "could not start the claim");
           });
}

// Runs on a worker and leaves the books alone: it probes the printer, looks at the payment if the
// printer is not ready, and claims last. Results go back through queued calls.
void PrinterNodeMainWindow::runClaimWorker(PrinterNodeApp* node, const PrintJobRecord& record,
                                           const QByteArray& bytes, const QString& digest, bool fromStaged,
                                           std::uint64_t ask) {
  const std::string tokenText = u8(record.token);
  const std::string digestText = u8(digest);
  // Probed right before the claim, because a claim can use up the payment and must not be made for
  // a printer that cannot print.
  const PrinterAvailabilityState reading = probeTargetPrinterNow();
  emit printerAvailabilitySignal(reading.ready, reading.reason, reading.printerName, reading.jammed,
                                 reading.reasonCode);
  const FreshJobPrinter printer = freshJobPrinterFor(record, &reading, true);
  const PrinterAvailabilityState state = jobPrinterState(printer);
  if (claimGateAfterProbe(state) != ClaimGate::Claim) {
    // Only a look, so the payment stays unclaimed while the job waits. It also tells whether the
    // customer has paid and whether payments are disabled.
    const PaymentVerdict look = node->checkPaymentForPrint(tokenText, digestText, false, record.docPages);
    // The choice rests on paymentsDisabled alone. If the gate does not hold the job, control goes
    // on to the claim below although the printer is not ready.
    if (claimGateAfterLook(look.paymentsDisabled) == ClaimGate::HoldUnclaimed) {
      QMetaObject::invokeMethod(
          this,
          [this, record, bytes, digest, fromStaged, state, look, ask] {
            // Recorded before holdForPrinter, which asks the same book whether an earlier claim
            // may be spent.
            if (fromStaged) noteStagedPaymentAnswer(stagedBook, record.token, false, look, ask);
            holdForPrinter(record, bytes, digest, fromStaged, state, look.paid);
          },
          Qt::QueuedConnection);
      return;
    }
  }
  const PaymentVerdict v = node->checkPaymentForPrint(tokenText, digestText, true, record.docPages);
  QMetaObject::invokeMethod(
      this, [this, record, bytes, digest, fromStaged, v, ask] { applyClaimAnswer(record, bytes, digest, fromStaged, v, ask); },
      Qt::QueuedConnection);
}

// Holds a job whose printer is not ready. A staged job stays in the staged book with its claim
// gate given back; any other goes to the pending book and is retried by timer.
void PrinterNodeMainWindow::holdForPrinter(const PrintJobRecord& record, const QByteArray& bytes,
                                           const QString& digest, bool fromStaged,
                                           const PrinterAvailabilityState& state, bool lookPaid) {
  const QString token = record.token;
  // An earlier claim without an answer may have used the payment, so the log must not say that
  // nothing was charged.
  const bool maybeSpent = (fromStaged && stagedClaimMayBeSpent(stagedBook, token)) ||
                          claimNonceBook().holds(token.toStdString());
  TW_LOG(WARN, QStringLiteral("[Pay] job %1 NOT claimed: the printer is not ready (%2)%3. Held; %4")
                   .arg(jobRef(token), state.reason,
                        lookPaid ? QStringLiteral("; the server has its payment") : QString(),
                        maybeSpent ? QStringLiteral("an earlier claim got no answer, so its payment may already be used.")
                                   : QStringLiteral("nothing was charged."))
                   .toStdString());
  if (fromStaged) {
    abandonStagedPaymentClaim(stagedBook, token);
    const StagedJob* job = findStagedJob(stagedBook, token);
    if (job && lookPaid) {
      cancelDeferredDelete(stagedBook, token);
      // insert reports true only for a token not yet in the set, so repeated looks do not announce
      // the same block again. The token leaves the set when the job is cleared, finally refused or
      // given up.
      if (printerBlockedTokens.insert(token).second) announcePrinterBlocked(job->record, state.reason, state.jammed);
    }
    return;
  }
  // Noted before the hold, because holdClaimPending may give the job up, erase the token and
  // broadcast FAILED.
  const bool isNew = printerBlockedTokens.insert(token).second;
  holdClaimPending(record, bytes, digest, "printer not ready");
  // The second test keeps a job that was just given up from being announced as waiting for the
  // printer.
  if (isNew && claimPendingBook.holds(token)) announcePrinterBlocked(record, state.reason, state.jammed);
}

// Acts on the claim's answer: a cleared job goes to the queue, an unanswered one stays held, a
// refused one ends. Staged and pending jobs are kept in different books, so each kind gives back
// its own hold.
void PrinterNodeMainWindow::applyClaimAnswer(const PrintJobRecord& record, const QByteArray& bytes,
                                             const QString& digest, bool fromStaged, const PaymentVerdict& v,
                                             std::uint64_t ask) {
  const QString token = record.token;
  const bool cleared = v.paid || v.paymentsDisabled;
  if (fromStaged) {
    noteStagedPaymentAnswer(stagedBook, token, true, v, ask);
    if (!cleared) {
      abandonStagedPaymentClaim(stagedBook, token);
      // Without an answer a staged job simply stays staged for a later look. If it has left the
      // book meanwhile, onPaymentRefused decides whether the phone hears of it.
      if (v.transient && findStagedJob(stagedBook, token)) return;
      onPaymentRefused(token, v.refusal, true);
      return;
    }
  } else if (cleared) {
    // Settled before queueing, so a retry timer still running finds no pending entry to claim
    // again.
    claimPendingBook.settle(token);
  } else if (v.transient || v.refusal == QLatin1String("unpaid")) {
    // An admitted document answered with unpaid is held and retried like a lost answer. Other
    // refusals are final.
    holdClaimPending(record, bytes, digest, u8(v.transient ? QStringLiteral("no answer") : v.refusal));
    return;
  } else {
    claimPendingBook.settle(token);
    onPaymentRefused(token, v.refusal, false);
    return;
  }

  printerBlockedTokens.erase(token);
  const QString ref = jobRef(token);
  if (v.paymentsDisabled)
    TW_LOG(INFO, QStringLiteral("[Pay] job %1 printing without an online payment (this deployment takes cash)")
                     .arg(ref)
                     .toStdString());
  else
    TW_LOG(INFO, QStringLiteral("[Pay] job %1 cleared to print (order %2)").arg(ref, jobRef(v.orderId)).toStdString());
  PrintJobRecord copy = record;
  copy.status = QStringLiteral("QUEUED");
  // Applied to the copy for jobs that were not staged, and for the refund below if the staged job
  // has gone.
  const PaidVerdictFit fit = applyPaidVerdict(copy, v);

  if (fromStaged) {
    StagedJob job;
    if (releasePaidJob(stagedBook, token, &job)) {
      // Fitted again, because this record comes out of the staged book and has not been through
      // the verdict yet.
      const PaidVerdictFit fit2 = applyPaidVerdict(job.record, v);
      if (fit2.outcome == PaidFitOutcome::Refused)
        refuseTicketedJob(job.record, job.bytes, fit2.error);
      else
        enqueuePaidPrint(job.record, job.bytes, job.digest);
      return;
    }
    TW_LOG(ERROR, QStringLiteral("[Pay] job %1 was paid for but is no longer staged. Refunding it.")
                      .arg(ref)
                      .toStdString());
    // No document is left to print, so the paid job is settled with 0 pages out and empty bytes.
    // If the refund rules find nothing to do, the phone is still told FAILED.
    const bool handled = settleUnprintedJob(copy, QByteArray(), PrintOutcome::lost_after_payment, 0, QString(),
                                            QString(), QString());
    if (!handled)
      broadcastStagedState(token, QStringLiteral("FAILED"),
                           tr("Something went wrong after your payment. Please show this to the outlet."), QString());
    return;
  }
  if (fit.outcome == PaidFitOutcome::Refused)
    refuseTicketedJob(copy, bytes, fit.error);
  else
    enqueuePaidPrint(copy, bytes, digest);
}

// Puts a cleared job at the back of the queue, unlike paidFailureForkTaken, which returns a job to
// the front. The record is saved as QUEUED before the queue is pumped, so it is stored before
// printing can start.
void PrinterNodeMainWindow::enqueuePaidPrint(const PrintJobRecord& record, const QByteArray& bytes,
                                             const QString& digest) {
  PrintJobRecord copy = record;
  copy.status = QStringLiteral("QUEUED");
  saveJobToDatabase(copy);
  updateJobRow(copy);
  PendingPrint p;
  p.record = copy;
  p.document = bytes;
  p.documentDigest = digest;
  printQueue.jobs.push_back(std::move(p));
  // The count is taken after the push, so the job itself is subtracted: with 3 waiting before it,
  // the size is 4 and the log says 3.
  TW_LOG(INFO, QStringLiteral("[PrintQueue] job %1 queued after payment (%2 ahead of it, %3 bytes in RAM)")
                   .arg(jobRef(copy.token))
                   .arg(qint64(printQueue.jobs.size()) - 1)
                   .arg(qint64(bytes.size()))
                   .toStdString());
  broadcastQueueUpdate();
  pumpPrintQueue();
}

// --- Refusals ----------------------------------------------------------------------

QString PrinterNodeMainWindow::paymentRefusalSentence(const QString& refusal) const {
  // The sentences are only marked for translation here and translated by tr at lookup. A refusal
  // word without a row gets the general sentence at the end.
  static const struct {
    const char* word;
    const char* sentence;
  } table[] = {
      {"unpaid", QT_TR_NOOP("This job has not been paid for yet.")},
      {"digest_mismatch",
       QT_TR_NOOP("The document does not match the one that was paid for. Please start a new job.")},
      {"already_printed", QT_TR_NOOP("This payment has already been used for a print.")},
      {"no_record", QT_TR_NOOP("We could not find a payment for this job. Please pay again, or ask the outlet.")},
      {"wrong_shop", QT_TR_NOOP("We could not find a payment for this job. Please pay again, or ask the outlet.")},
      {"disabled", QT_TR_NOOP("This outlet is not taking online payments right now.")},
      {"spec_mismatch", QT_TR_NOOP("The outlet's copy of this document doesn't match what you paid for (the page "
                                   "count is different), so nothing was printed.")},
      {"ticket_unavailable", QT_TR_NOOP("The outlet couldn't start your print just now. It will try again in a moment.")},
  };
  for (const auto& row : table)
    if (refusal == QLatin1String(row.word)) return tr(row.sentence);
  return tr("The payment could not be confirmed.");
}

// Ends or keeps a refused job and tells the phone. Two cases return silently first, because an
// unanswered claim may have spent the payment. An unpaid job stays staged and is told
// AWAITING_PAYMENT; other refusals end it.
void PrinterNodeMainWindow::onPaymentRefused(const QString& token, const QString& refusal, bool fromStaged) {
  const QString ref = jobRef(token);
  const bool staged = findStagedJob(stagedBook, token) != nullptr;
  if (fromStaged && !staged && stagedLiftedMaybeSpent(stagedBook, token)) {
    TW_LOG(WARN, QStringLiteral("[Pay] job %1: late answer %2 after it was let go unconfirmed; not told to the phone")
                     .arg(ref, refusal)
                     .toStdString());
    return;
  }
  const bool unpaid = refusal == QLatin1String("unpaid");
  // A claim can succeed while its reply is lost, and the next one is then answered
  // already_printed. Passing that on would fail a job whose own claim used the payment.
  if (fromStaged && !unpaid && stagedClaimMayBeSpent(stagedBook, token)) {
    TW_LOG(WARN, QStringLiteral("[Pay] job %1: refusal %2 kept back -- an earlier claim got no answer and may have "
                                "spent its payment; still held and asked about")
                     .arg(ref, refusal)
                     .toStdString());
    return;
  }
  TW_LOG(WARN, QStringLiteral("[Pay] job %1 will NOT print: %2").arg(ref, refusal).toStdString());
  if (!unpaid) {
    printerBlockedTokens.erase(token);
    StagedJob job;
    bool haveRecord = false;
    PrintJobRecord record;
    if (fromStaged && unstageJob(stagedBook, token, &job)) {
      job.bytes = QByteArray();
      record = job.record;
      haveRecord = true;
    }
    // The stored record wins; the tables, then the staged copy, stand in for it.
    if (findSavedJob(token, &record) || findJobRecord(token, &record)) haveRecord = true;
    // With no record from any source nothing is saved, but the copy is still released and the
    // phone still told.
    if (haveRecord) {
      record.status = QStringLiteral("FAILED");
      saveJobToDatabase(record);
      updateJobRow(record);
    }
    if (nodeApp) nodeApp->noteCopyReleased(token.toStdString());
  }
  // Only spec_mismatch is sent on as a reason word; for other refusals the phone gets just the
  // state and the sentence.
  broadcastStagedState(token, unpaid ? QStringLiteral("AWAITING_PAYMENT") : QStringLiteral("FAILED"),
                       paymentRefusalSentence(refusal),
                       refusal == QLatin1String("spec_mismatch") ? refusal : QString());
}

// --- Held claims ---------------------------------------------------------------------

void PrinterNodeMainWindow::holdClaimPending(const PrintJobRecord& record, const QByteArray& bytes,
                                             const QString& digest, const std::string& detail) {
  const QString token = record.token;
  const QString ref = jobRef(token);
  // Read before the book takes the job in, so the waiting message goes out on the first hold and
  // not again on each retry.
  const bool wasHeld = claimPendingBook.holds(token);
  std::int64_t delayMs = 0;
  ClaimPending givenUp;
  const QString detailText = QString::fromStdString(detail);
  claimHoldCauses.insert(token, detailText);
  // False means the job is held and delayMs says when to try again. True means the book gave up,
  // and givenUp describes the entry.
  if (!claimPendingBook.holdAfterTransient(record, bytes, digest, nowMs(), &delayMs, &givenUp)) {
    TW_LOG(WARN, QStringLiteral("[Pay] job %1: payment claim got no answer (%2); holding the document, next try in "
                                "%3 s")
                     .arg(ref, detailText)
                     .arg(delayMs / 1000)
                     .toStdString());
    if (!wasHeld) broadcastStagedState(token, QStringLiteral("QUEUED"), tr(claimPendingSentence()), QString());
    // The timer carries only the token. The entry is fetched when it fires, so bytes renewed in
    // between are the ones used.
    QTimer::singleShot(int(delayMs), this, [this, token] { retryPendingClaim(token); });
    return;
  }
  TW_LOG(WARN, QStringLiteral("[Pay] job %1: no answer to its payment claim after %2 tries (%3); giving up on it")
                   .arg(ref)
                   .arg(givenUp.attempts)
                   .arg(detailText)
                   .toStdString());
  // erase returns how many tokens it removed, so this reads the printer block and clears it in one
  // step.
  const bool printerBlocked = printerBlockedTokens.erase(token) > 0;
  // The ending depends on whether the printer was in the way and whether a claim nonce is still
  // held, as that claim may have used the payment.
  const ClaimGiveUp ending = claimGiveUpEnding(printerBlocked, claimNonceBook().holds(token.toStdString()));
  saveJobFailed(givenUp.record.token.isEmpty() ? record : givenUp.record);
  if (nodeApp) {
    if (ending.reportDropped)
      nodeApp->reportJobDropped(token.toStdString());
    else
      nodeApp->noteCopyReleased(token.toStdString());
  }
  broadcastStagedState(token, QStringLiteral("FAILED"), tr(ending.sentence), QString::fromLatin1(ending.reason));
}

void PrinterNodeMainWindow::retryPendingClaim(const QString& token) {
  ClaimPending copy;
  // The retry flag takes the job past the repeat-delivery test in verifyThenQueue. If beginRetry
  // refuses, nothing is claimed.
  if (claimPendingBook.beginRetry(token, &copy)) verifyThenQueue(copy.record, copy.bytes, copy.digest, false, true);
}

// Tries both kinds of held job at once. Staged jobs get a new look, which can lead to a claim;
// pending ones go straight to their claim without waiting for their timers.
void PrinterNodeMainWindow::retryJobsHeldForPrinter() {
  ++heldRetries;
  if (!stagedBook.jobs.empty()) {
    requestStagedPaymentChecks(stagedBook, QString());
    pollStagedPayments();
  }
  for (const QString& token : claimPendingBook.tokens()) retryPendingClaim(token);
}
