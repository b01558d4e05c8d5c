// Giving a customer's money back when a paid job did not print: the chain of
// refund requests that runs until the service gives a final answer, and the
// phone's view of the job's refund.
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "payments/node_payments.h"
#include "printers/printer_reason.h"
#include "window/callback_gate.h"
#include "window/jam_reports.h"
#include "window/main_window.h"
#include "window/progress_message.h"

// A refund starts in startRefundChain, which saves the job as failed with its refund state and
// reason, tells the phone, and then either leaves the money to the server or begins asking for it.
// The asking loops with no limit on attempts: runAutoRefundAttempt sends one request from a
// worker, onAutoRefundAnswer takes the answer on the window's thread, and an answer that is not
// final arms a timer for the next attempt. autoRefundAttempts holds an entry for a token while its
// chain runs, so no second chain starts beside it. The saved "pending" state lets
// resumePendingRefunds take the chain up again after a restart.
void PrinterNodeMainWindow::armRefundTimer(int ms, std::function<void()> fire) {
  // A hook, when set, replaces the real timer completely and decides itself when fire runs.
  if (refundTimerHook) {
    refundTimerHook(ms, std::move(fire));
    return;
  }
  // The window is the timer's context object, so Qt drops the call if the window is destroyed
  // before the time is up.
  QTimer::singleShot(ms, this, std::move(fire));
}

void PrinterNodeMainWindow::startAutoRefund(PrintJobRecord record, PrintOutcome outcome, const QString& leadSentence,
                                            const QString& progressReason) {
  // An outcome with no automatic refund gives an empty reason here. The job is then left as it
  // was: nothing is saved, sent or asked for.
  const QString reason = QString::fromUtf8(automaticRefundReason(outcome));
  if (reason.isEmpty() || record.token.isEmpty()) {
    TW_LOG(ERROR, QStringLiteral("[Refund] job %1: no automatic refund reason for outcome %2")
                      .arg(jobRef(record.token), QString::fromUtf8(printOutcomeName(outcome)))
                      .toStdString());
    return;
  }
  QString sentence = refundPendingSentence();
  // A printer's reason leads in without its full stop.
  if (!leadSentence.trimmed().isEmpty()) sentence = reasonAsSentence(leadSentence) + QLatin1Char(' ') + sentence;
  startRefundChain(std::move(record), reason, sentence, true, QString::fromUtf8(printOutcomeName(outcome)), 0,
                   progressReason);
}

// The record is saved as owed before the first request goes out, so a stop in between leaves a row
// from which the chain can go on.
void PrinterNodeMainWindow::startRefundChain(PrintJobRecord record, const QString& reason, const QString& sentence,
                                             bool refundAuto, const QString& outcomeWord, int pagesOut,
                                             const QString& progressReason) {
  if (record.token.isEmpty() || reason.isEmpty()) return;
  const bool settles = serverSettlesMoney();
  record.status = QStringLiteral("FAILED");
  // resumePendingRefunds looks only for "pending", so a row marked "server" is never asked for by
  // this node after a restart.
  record.refundState = settles ? QStringLiteral("server") : QStringLiteral("pending");
  record.refundReason = reason;
  record.message.clear();
  saveJobToDatabase(record);
  updateJobRow(record);
  // When the node asks for the money itself, the job is reported once the
  // answer is final: a report filed now would claim a refund no one made.
  if (nodeApp && settles) {
    PrinterNodeApp::JobReport report = jobReportOf(record);
    report.reason = reason.toStdString();
    report.failed = true;
    // A failed report must not carry the word "printed", so that word and an empty one both go out
    // as "unknown". The empty one comes from refundUnansweredHold.
    report.outcome = (outcomeWord.isEmpty() || outcomeWord == QLatin1String("printed")) ? std::string("unknown")
                                                                                          : outcomeWord.toStdString();
    report.pagesOut = pagesOut < 0 ? -1 : pagesOut;
    nodeApp->reportJobCompleted(report);
  }
  // The phone is told "pending" whoever settles the money. The amount is what was paid; a later
  // success sends the amount from the answer instead.
  broadcastRefundState(record, QStringLiteral("FAILED"), sentence, QStringLiteral("pending"), record.paidPaise,
                       refundAuto, progressReason);
  if (settles) {
    TW_LOG(INFO, QStringLiteral("[Refund] job %1: refund (%2) left to the server, which tracks this job")
                     .arg(jobRef(record.token), reason)
                     .toStdString());
    return;
  }
  // A repeated call for the same job has saved and broadcast its state again by now, but sends no
  // request of its own while the first chain runs.
  if (autoRefundAttempts.count(record.token)) return;
  autoRefundAttempts[record.token] = 0;
  runAutoRefundAttempt(record.token, reason);
}

// A job with nothing paid is left untouched. Since nobody confirmed what came out, the chain gets
// -1 pages and no outcome word rather than a claim of 0 pages.
void PrinterNodeMainWindow::refundUnansweredHold(PrintJobRecord record) {
  if (record.token.isEmpty() || record.paidPaise <= 0) return;
  record.message.clear();
  startRefundChain(std::move(record), QString::fromUtf8(noShopDecisionRefundReason()),
                   tr("Nobody at the outlet confirmed this job printed. A refund to your original payment method is "
                      "being arranged."),
                   false, QString(), -1, QString());
}

void PrinterNodeMainWindow::runAutoRefundAttempt(const QString& token, const QString& reason) {
  if (!nodeApp) {
    // Waiting for the node is not counted as an attempt: the delay stays that of attempt 1 and
    // autoRefundAttempts does not move.
    armRefundTimer(static_cast<int>(refundRetryDelayMs(1)), [this, token, reason] { runAutoRefundAttempt(token, reason); });
    return;
  }
  // Only a reason that claims nothing printed may state 0 pages; with the others some pages may
  // have come out, so -1 is sent.
  const int pagesPrinted = refundReasonClaimsNothingPrinted(reason.toStdString()) ? 0 : -1;
  const bool started =
      requestRefundOnWorker(token, reason, pagesPrinted, [token, reason](PrinterNodeMainWindow& w, const RefundAnswer& a) {
        w.onAutoRefundAnswer(token, reason, a);
      });
  // A worker that did not start will never call back. Without this blank answer the chain would
  // stop with its entry still set, and that entry would block later chains for the job.
  if (!started) onAutoRefundAnswer(token, reason, RefundAnswer());
}

// A false return means onAnswer will not run, so the caller must deal with that case. After true,
// the answer comes later through the event queue, not from inside this call.
bool PrinterNodeMainWindow::requestRefundOnWorker(
    const QString& token, const QString& reason, int pagesPrinted,
    std::function<void(PrinterNodeMainWindow&, const RefundAnswer&)> onAnswer) {
  if (!nodeApp) return false;
  if (!refundGate) {
    refundGate = std::make_shared<WindowCallbackGate>();
    refundGate->window = this;
  }
  // The worker captures the gate and its own strings but not the window, so it can wait for the
  // service without touching window members.
  const std::shared_ptr<WindowCallbackGate> gate = refundGate;
  PrinterNodeApp* node = nodeApp;
  const std::string tokenUtf8 = token.toStdString();
  const std::string reasonUtf8 = reason.toStdString();
  // The node's own worker: the node's stop waits for it, so the request never
  // outlives the node; the answer passes the window's gate.
  return node->startWorker(
      [node, gate, tokenUtf8, reasonUtf8, pagesPrinted, onAnswer] {
        const RefundAnswer answer = node->requestItemRefund(tokenUtf8, reasonUtf8, pagesPrinted);
        throughGate(gate, false, [&](PrinterNodeMainWindow& w) {
          // The answer is only posted here and handled later on the window's thread. Qt discards
          // the posted call if the window is destroyed first.
          QMetaObject::invokeMethod(
              &w, [&w, onAnswer, answer] { onAnswer(w, answer); }, Qt::QueuedConnection);
          return true;
        });
      },
      "refund");
}

void PrinterNodeMainWindow::onAutoRefundAnswer(const QString& token, const QString& reason,
                                               const RefundAnswer& answer) {
  PrintJobRecord record;
  const bool found = findJobRecord(token, &record);
  // A job no longer in the list still gets a record with its token, enough to tell the phone how
  // the refund ended.
  if (!found) record.token = token;
  const std::string reasonUtf8 = reason.toStdString();
  // An owner's refund carried on here ends as the owner's own answer does: a
  // cash job is recorded and its money handed back at the counter.
  const bool ownersRefund = reason == QLatin1String(shopRefundReason(HoldCause::paper_jam)) ||
                            reason == QLatin1String(shopRefundReason(HoldCause::printer_unconfirmed));
  // An owner's refund without a final answer falls through to the retry at the end, like an
  // automatic one.
  if (ownersRefund && (answer.ok || refundRefusalIsFinal(answer.refusal))) {
    autoRefundAttempts.erase(token);
    onJamRefundAnswer(token, found ? std::max(0.0, record.amount) : 0.0, reason, answer);
    return;
  }
  const bool nothingPrinted = refundReasonClaimsNothingPrinted(reasonUtf8);
  // A final answer is saved and reported once, and only for a job still shown.
  auto settle = [&](bool refunded) {
    // Erased before the check for the row, so a job that has left the list frees its token too.
    autoRefundAttempts.erase(token);
    if (!found) return;
    saveJobToDatabase(record);
    updateJobRow(record);
    if (!nodeApp) return;
    PrinterNodeApp::JobReport report = jobReportOf(record);
    report.reason = reasonUtf8;
    report.refunded = refunded;
    report.failed = !refunded;
    // A reason claiming nothing printed becomes the outcome itself, with 0 pages. Otherwise
    // "paper_jam" is reported as "jammed" and the rest as "unknown", both with -1 pages.
    if (!refunded) {
      report.outcome = nothingPrinted ? reasonUtf8
                                      : (reason == QLatin1String("paper_jam") ? std::string("jammed")
                                                                              : std::string("unknown"));
      report.pagesOut = nothingPrinted ? 0 : -1;
    }
    nodeApp->reportJobCompleted(report);
  };

  if (answer.ok) {
    // settle works on this record by reference, so the new status and state must be set before it
    // runs, or the old ones would be saved.
    record.status = QStringLiteral("REFUNDED");
    record.refundState = QStringLiteral("done");
    settle(true);
    TW_LOG(INFO, QStringLiteral("[Refund] job %1 refunded automatically (%2)").arg(jobRef(token), reason).toStdString());
    broadcastRefundState(record, QStringLiteral("REFUNDED"), QString(), QStringLiteral("done"), answer.amountPaise,
                         nothingPrinted, QString());
    return;
  }

  if (refundRefusalIsFinal(answer.refusal)) {
    // Leaving "pending" behind also keeps resumePendingRefunds from asking again after a restart.
    record.refundState = QStringLiteral("failed");
    noteRefundRefusal(token, QString::fromStdString(answer.refusal));
    settle(false);
    TW_LOG(ERROR, QStringLiteral("[Refund] job %1 could NOT be refunded automatically (%2). The shop must settle it "
                                 "with the customer.")
                      .arg(jobRef(token), QString::fromStdString(answer.refusal))
                      .toStdString());
    // The empty refund state makes broadcastRefundState leave out all three refund fields, so the
    // phone gets the failure and its sentence without a refund under way.
    broadcastRefundState(record, QStringLiteral("FAILED"),
                         tr("This couldn't be printed. Please ask the outlet about a refund."), QString(), 0, true,
                         QString());
    return;
  }

  // After the first unconfirmed attempt n becomes 1: the wait is refundRetryDelayMs(1) and the log
  // names attempt 2 as the next.
  const int n = ++autoRefundAttempts[token];
  const qint64 delay = refundRetryDelayMs(n);
  const QString word = answer.refusal.empty() ? QStringLiteral("no answer") : QString::fromStdString(answer.refusal);
  TW_LOG(WARN, QStringLiteral("[Refund] refund for job %1 not confirmed yet (%2); trying again in %3 s (attempt %4)")
                   .arg(jobRef(token), word)
                   .arg(delay / 1000)
                   .arg(n + 1)
                   .toStdString());
  armRefundTimer(static_cast<int>(delay), [this, token, reason] { runAutoRefundAttempt(token, reason); });
}

// The jobs are read when the 10 seconds are over, not at the call, so a chain or an owner's refund
// begun in the meantime is seen and skipped.
void PrinterNodeMainWindow::resumePendingRefunds() {
  armRefundTimer(10000, [this] {
    QSet<QString> seen;
    std::vector<std::pair<QString, QString>> owed;
    for (const PrintJobRecord& r : jobsModel.jobs()) {
      // Only the first row of a token counts; a later row with the same token is passed over even
      // if it says "pending".
      if (seen.contains(r.token)) continue;
      seen.insert(r.token);
      if (r.refundState != QLatin1String("pending") || r.refundReason.isEmpty()) continue;
      if (autoRefundAttempts.count(r.token) || ownerRefundsInFlight.contains(r.token)) continue;
      owed.emplace_back(r.token, r.refundReason);
    }
    // Started only after the walk over jobsModel has ended, because an attempt without a worker
    // goes straight into onAutoRefundAnswer, which can update job rows.
    for (const auto& o : owed) {
      TW_LOG(WARN, QStringLiteral("[Refund] job %1 was owed a refund when the node last stopped; asking again")
                       .arg(jobRef(o.first))
                       .toStdString());
      autoRefundAttempts[o.first] = 0;
      runAutoRefundAttempt(o.first, o.second);
    }
  });
}

// The failure is noted and the kept copies are rechecked even without a node; only the messages
// need one.
void PrinterNodeMainWindow::broadcastRefundState(const PrintJobRecord& record, const QString& status,
                                                 const QString& error, const QString& refundState, qint64 refundPaise,
                                                 bool refundAuto, const QString& reason) {
  if (status == QLatin1String("FAILED")) noteJobFailure(record.token, error);
  recheckPrintedCopies(record.token);
  if (!nodeApp) return;
  QJsonObject o = progressMessage(record.token, status, 0, error);
  if (!reason.isEmpty()) o.insert(QStringLiteral("reason"), reason);
  if (!refundState.isEmpty()) {
    o.insert(QStringLiteral("refundState"), refundState);
    // A double holds whole paise exactly up to 2^53.
    o.insert(QStringLiteral("refundPaise"), double(refundPaise));
    o.insert(QStringLiteral("refundAuto"), refundAuto);
  }
  nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  broadcastQueueUpdate();
}

QString PrinterNodeMainWindow::refundPendingSentence() const {
  return tr("This couldn't be printed. A refund to your original payment method is being arranged.");
}
