// The owner's decisions on a job held for a reprint-or-refund decision: give
// the money back, print it again at the front of the queue, or keep the
// charge because the pages did come out; at the counter or from the partner
// portal (a remote decision asks nothing of the counter). The refund request
// runs on a worker; the service's answer ends it here.
#include <QMessageBox>
#include <QMetaObject>

#include <algorithm>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "payments/node_payments.h"
#include "window/gui_activity.h"
#include "window/jam_reports.h"
#include "window/main_window.h"

namespace {

// Money in the owner's sentences: the rupee sign and two decimals.
QString rupees(double amount) { return QString(QChar(0x20B9)) + QString::number(amount, 'f', 2); }

}  // namespace

// When ownerDialogHook is set, it answers in place of a message box, and its result is returned
// for every kind. Otherwise only a Question returns a choice: Yes gives true, while No, the
// default button, gives false, so pressing Enter by habit agrees to nothing. Information and
// Warning return true once closed. Each box runs its own event loop, so timers and queued calls
// can change the hold book while it is open; callers copy what they need beforehand and look again
// afterwards.
bool PrinterNodeMainWindow::showOwnerDialog(OwnerDialog kind, const QString& title, const QString& text) {
  if (ownerDialogHook) return ownerDialogHook(kind, title, text);
  switch (kind) {
    case OwnerDialog::Question:
      return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
             QMessageBox::Yes;
    case OwnerDialog::Information:
      QMessageBox::information(this, title, text);
      break;
    case OwnerDialog::Warning:
      QMessageBox::warning(this, title, text);
      break;
  }
  return true;
}

// Works in two halves around the owner's question. The first only looks at the hold and copies
// values from it; the second takes the hold out of the book, stores the job as REFUNDED and
// settles the money in one of three ways: the service does it by itself, nobody is asked because
// there is no nodeApp, or a worker asks and onJamRefundAnswer finishes. Answering No leaves the
// hold exactly as it was.
void PrinterNodeMainWindow::refundJammedJob(const QString& token) {
  if (token.isEmpty()) return;
  GuiActivityScope activity("refunding a jammed job");
  // A non-empty id means a portal decision is being applied, so the question below is skipped and
  // so is the closing message of the branch where the service settles.
  const bool remote = !applyingRemoteDecisionId.isEmpty();
  const QString ref = jobRef(token);
  const JamHold* held = findJamHold(jamHolds, token);
  if (!held) {
    TW_LOG(INFO, QStringLiteral("[Jam] refund asked for job %1, which is no longer held. Nothing to do.")
                     .arg(ref)
                     .toStdString());
    refreshJamBanner();
    return;
  }
  // Read now: the question's own event loop may end the hold meanwhile.
  const double amount = std::max(0.0, held->record.amount);
  // The reason, the label and the window are copied along with the amount because later texts and
  // reports need them even if the hold has gone by then.
  const QString reason = QString::fromUtf8(shopRefundReason(held->cause));
  const QString label = orderLabelFor(held->record);
  const qint64 windowMs = holdDecisionWindowMs(*held);
  // The pointer leads into the hold book, where the entry can be removed while the question is
  // open. Clearing it keeps later code from reading through it.
  held = nullptr;
  // A remote decision short-circuits here, so no event loop runs between finding the hold and
  // taking it.
  if (!remote &&
      !showOwnerDialog(OwnerDialog::Question, tr("Refund this job?"),
                       tr("Give %1 back to the customer for %2?\n\nThe job is closed, the document is discarded, and "
                          "the outlet earns nothing for it.")
                           .arg(rupees(amount), jobCalled(label, false))))
    return;

  JamHold hold;
  // Taking the hold, not the earlier look-up, settles who ends the job. It leaves the book here,
  // so a second press or the sweep can no longer find it and refund it twice.
  if (!takeJamHold(jamHolds, token, &hold)) {
    // The sweep, a portal decision or a restart close-out ended it while the
    // question was open: this press changes nothing.
    PrintJobRecord closed;
    // The stored record tells how the job closed. The sweep's keep-charge ending stores COMPLETED
    // and starts no refund, which gives true; a record with any refundState, or no record at all,
    // gives false and the second text.
    const bool keptCharge = findJobRecord(token, &closed) && closed.refundState.isEmpty() && jobSucceeded(closed.status);
    TW_LOG(INFO, QStringLiteral("[Jam] job %1 closed while the refund question was open; nothing more to do")
                     .arg(ref)
                     .toStdString());
    // The window is turned into whole minutes: 600000 ms reads as 10.
    const QString text =
        keptCharge
            ? tr("%1 had already closed by itself while this question was open: nobody chose within %2 minutes, so "
                 "it was closed as printed and the charge was kept. This press did not refund it. If the customer "
                 "should have their money back, settle it with them directly.")
                  .arg(jobCalled(label, true))
                  .arg(windowMs / 60000)
            : tr("%1 had already closed by itself while this question was open. If it was paid online, its refund is "
                 "already on its way; there is nothing to hand back.")
                  .arg(jobCalled(label, true));
    showOwnerDialog(OwnerDialog::Information, tr("Already closed"), text);
    refreshJamBanner();
    return;
  }

  PrintJobRecord record = hold.record;
  // Cash never leaves the counter: only a job paid online may be the service's to settle.
  const bool settles = record.paidPaise > 0 && serverSettlesMoney();
  record.status = QStringLiteral("REFUNDED");
  // Set before the first save, so the closed status and the fact that the service owns the refund
  // are stored together. With paidPaise 0 this is skipped even when the service settles money.
  if (settles) {
    record.refundState = QStringLiteral("server");
    record.refundReason = reason;
  }
  TW_LOG(WARN, QStringLiteral("[Jam] job %1 REFUNDED by the shop (%2, %3)")
                   .arg(ref, reason,
                        hold.billed ? QStringLiteral("reversing a charge already reported")
                                    : QStringLiteral("nothing had been charged"))
                   .toStdString());
  // The closed state is stored before anyone is told of it, so a stop in between cannot leave a
  // reported refund with a job still awaiting a decision.
  saveJobToDatabase(record);
  updateJobRow(record);
  // The last argument is false because someone chose this ending; the sweep and the restart
  // close-out pass true when nobody did.
  reportHoldDecision(record, "refund", false);
  reportJamRemedy("jam_refunded", hold, nowMs());
  // When the node asks for the money itself, the job is reported once the
  // service has answered: a report now would claim a refund no one made.
  if (settles) reportResolvedJam(record, JamRemedy::refund, reason, false, true);
  broadcastJamState(record, QStringLiteral("REFUNDED"), hold.reason, QJsonObject());

  // No worker request follows in this branch: asking as well would put a second refund request
  // next to the service's own. The phone is told the refund is pending, with the amount the
  // customer paid online rather than the job's price.
  if (settles) {
    broadcastRefundState(record, QStringLiteral("REFUNDED"), QString(), QStringLiteral("pending"), record.paidPaise,
                         false, QString());
    if (!remote)
      showOwnerDialog(OwnerDialog::Information, tr("Refund on its way"),
                      tr("%1 is being refunded to their original payment method. Our server sends the refund; it "
                         "usually reaches them within a few working days.\n\n%2 is closed, earns nothing, and is "
                         "recorded as refunded once the refund goes through.\n\nNothing to hand over at the counter.")
                          .arg(rupees(record.paidPaise / 100.0), jobCalled(label, true)));
    refreshJamBanner();
    return;
  }
  // Without nodeApp there is nobody to ask for the money. The job stays closed as REFUNDED with no
  // pending refund on its record.
  if (!nodeApp) {
    refreshJamBanner();
    return;
  }
  // Saved a second time, before the request starts, so a stop before the answer leaves a record
  // that shows the refund as still open.
  record.refundState = QStringLiteral("pending");
  record.refundReason = reason;
  saveJobToDatabase(record);
  updateJobRow(record);
  // No page count goes with the owner's refund: the owner does not say.
  // Until its answer the start-up resume leaves the job alone.
  ownerRefundsInFlight.insert(token);
  // The callback outlives this call, so it holds copies of the token, amount and reason and gets
  // the window as an argument.
  const bool started = requestRefundOnWorker(
      token, reason, -1, [token, amount, reason](PrinterNodeMainWindow& w, const RefundAnswer& answer) {
        w.onJamRefundAnswer(token, amount, reason, answer);
      });
  // A request that could not start is finished by the same handler with a default answer. The call
  // is queued, so it runs after this function returns, and it also takes the token out of
  // ownerRefundsInFlight, where it would otherwise stay.
  if (!started)
    QMetaObject::invokeMethod(
        this, [this, token, amount, reason] { onJamRefundAnswer(token, amount, reason, RefundAnswer()); },
        Qt::QueuedConnection);
  refreshJamBanner();
}

// Sorts the answer into one of four endings, which leave refundState as "done", empty, "failed" or
// "pending". The job was already closed as REFUNDED when the request was made; only a final
// refusal of a job paid online changes that status. The first three report the job as resolved,
// while the last leaves that open because the money is still undecided.
void PrinterNodeMainWindow::onJamRefundAnswer(const QString& token, double amount, const QString& reason,
                                              const RefundAnswer& answer) {
  // Done first and for every answer, so no branch can leave the job marked as in flight.
  ownerRefundsInFlight.remove(token);
  const QString label = orderLabelForToken(token);
  PrintJobRecord record;
  const bool found = findJobRecord(token, &record);
  // With no stored record, a bare one carrying the token lets the reports and messages still name
  // the job.
  if (!found) record.token = token;
  // Captures by reference, so it saves the record as it stands when called: each branch sets its
  // fields first. A bare record is not saved, since that would write a row with little but a
  // token.
  auto store = [&] {
    if (!found) return;
    saveJobToDatabase(record);
    updateJobRow(record);
  };

  if (answer.ok) {
    record.refundState = QStringLiteral("done");
    store();
    reportResolvedJam(record, JamRemedy::refund, reason, false, false);
    // Only the token is filled in; the amount sent is the one the service says it returned. An
    // amountPaise of 12550 is shown to the owner as 125.50 rupees.
    PrintJobRecord told;
    told.token = token;
    broadcastRefundState(told, QStringLiteral("REFUNDED"), QString(), QStringLiteral("done"), answer.amountPaise, false,
                         QString());
    showOwnerDialog(OwnerDialog::Information, tr("Refunded to the customer"),
                    tr("%1 has been refunded to their original payment method. It usually reaches them within a few "
                       "working days.\n\n%2 is closed and recorded as refunded, so it will not appear as earnings on "
                       "your dashboard.\n\nNothing to hand over at the counter.")
                        .arg(rupees(answer.amountPaise / 100.0), jobCalled(label, true)));
  } else if (refundRefusalMeansCashJob(answer.refusal)) {
    // No electronic refund exists for this job, so the pending mark goes and REFUNDED stays. The
    // sum to hand over is the job's own amount, copied before the hold was taken.
    record.refundState.clear();
    store();
    reportResolvedJam(record, JamRemedy::refund, reason, false, false);
    showOwnerDialog(OwnerDialog::Information, tr("Refund recorded"),
                    tr("Hand %1 back to the customer.\n\nThis job was not paid online, so there is nothing to reverse "
                       "electronically.\n\n%2 is closed and recorded as refunded, so it will not appear as earnings "
                       "on your dashboard.")
                        .arg(rupees(amount), jobCalled(label, true)));
  } else if (refundRefusalIsFinal(answer.refusal)) {
    // No money moved: a job paid online is failed, and its customer is sent
    // to the outlet, as the refund chain's own final refusal does.
    const bool paidOnline = found && record.paidPaise > 0;
    // A job with paidPaise 0 keeps REFUNDED here, with its refundState as "failed"; only one paid
    // online turns to FAILED.
    record.refundState = QStringLiteral("failed");
    if (paidOnline) record.status = QStringLiteral("FAILED");
    noteRefundRefusal(token, QString::fromStdString(answer.refusal));
    store();
    TW_LOG(ERROR, QStringLiteral("[Jam] refund for job %1 refused by the server (%2)")
                      .arg(jobRef(token), QString::fromStdString(answer.refusal))
                      .toStdString());
    reportResolvedJam(record, JamRemedy::refund, reason, false, true);
    if (paidOnline)
      broadcastRefundState(record, QStringLiteral("FAILED"),
                           tr("This couldn't be printed. Please ask the outlet about a refund."), QString(), 0, true,
                           QString());
    showOwnerDialog(OwnerDialog::Warning, tr("Refund not sent"),
                    tr("The server did not refund %1 automatically.\n\nIf the customer paid cash, hand %2 back. If "
                       "they paid online, contact tarnwick support rather than paying them from the till.")
                        .arg(jobCalled(label, false), rupees(amount)));
  } else {
    // Reached when the service gave no final word, including when the request never started.
    record.refundState = QStringLiteral("pending");
    record.refundReason = reason;
    store();
    // The refund chain carries it on from here; one chain per job.
    if (!autoRefundAttempts.count(token)) {
      // The entry is made before the timer is armed, so reprintJammedJob sees a refund under way
      // during the wait and does not print the job.
      autoRefundAttempts[token] = 0;
      armRefundTimer(static_cast<int>(refundRetryDelayMs(1)), [this, token, reason] { runAutoRefundAttempt(token, reason); });
    }
    showOwnerDialog(OwnerDialog::Warning, tr("Refund not sent yet"),
                    tr("Could not reach the server \u2014 the refund will be retried.\n\nDo not hand cash back yet: if "
                       "the customer paid online, the money goes back the way they paid once the server "
                       "answers.\n\n%1 is closed and will not appear as earnings.")
                        .arg(jobCalled(label, true)));
  }
  refreshJamBanner();
}

// Checks everything while the hold is still in the book and takes it only once a reprint is
// certain, so a missing document leaves the owner the other choices. No question is asked, which
// means nothing can end the hold between the look-up and the take.
void PrinterNodeMainWindow::reprintJammedJob(const QString& token) {
  if (token.isEmpty()) return;
  GuiActivityScope activity("reprinting a jammed job");
  const QString ref = jobRef(token);
  const JamHold* held = findJamHold(jamHolds, token);
  if (!held) {
    TW_LOG(INFO, QStringLiteral("[Jam] reprint asked for job %1, which is no longer held. Nothing to do.")
                     .arg(ref)
                     .toStdString());
    refreshJamBanner();
    return;
  }
  // Printing now would give the customer both the pages and the money. The hold is dropped without
  // keeping a copy.
  if (autoRefundAttempts.count(token)) {
    // The node is already asking for the money back: the refund goes on.
    takeJamHold(jamHolds, token, nullptr);
    TW_LOG(ERROR, QStringLiteral("[Jam] job %1 is already being refunded; it will not be reprinted").arg(ref).toStdString());
    refreshJamBanner();
    return;
  }
  if (held->document.isEmpty()) {
    // The hold stays for a refund or keeping the charge.
    TW_LOG(ERROR, QStringLiteral("[Jam] job %1 cannot be reprinted: its document is gone").arg(ref).toStdString());
    // A portal decision gets no dialog, as nobody at the counter pressed anything.
    if (applyingRemoteDecisionId.isEmpty())
      showOwnerDialog(OwnerDialog::Warning, tr("Cannot reprint"),
                      tr("This job's document is no longer available, so it cannot be printed again. Refund the "
                         "customer and ask them to upload it once more."));
    refreshJamBanner();
    return;
  }
  JamHold hold;
  takeJamHold(jamHolds, token, &hold);
  reportHoldDecision(hold.record, "reprint", false);
  reportJamRemedy("jam_reprinted", hold, nowMs());
  // The same job put back, not staged: nothing is charged again.
  PendingPrint reprint = makeJamReprintJob(hold);
  // The saved row takes the status of the queued job, so the table and the queue agree.
  hold.record.status = reprint.record.status;
  // Worked out before the job is moved into the queue, since its page list cannot be relied on
  // afterwards. An empty list means the whole job; three entries read as "3 page(s)".
  const QString what = reprint.pages.empty()
                           ? QStringLiteral("the whole job")
                           : QStringLiteral("%1 page(s) the customer chose").arg(static_cast<int>(reprint.pages.size()));
  printQueue.jobs.push_front(std::move(reprint));
  TW_LOG(INFO, QStringLiteral("[Jam] job %1 going back to the FRONT of the queue after a jam (%2); not charged again")
                   .arg(ref, what)
                   .toStdString());
  saveJobToDatabase(hold.record);
  updateJobRow(hold.record);
  broadcastJamState(hold.record, QStringLiteral("QUEUED"), QString(), QJsonObject());
  refreshJamBanner();
  broadcastQueueUpdate();
  // Comes last, once the job is stored and announced as queued. Pumping earlier could start the
  // job and then have the save above put an older status over a newer one.
  pumpPrintQueue();
}

// Asks no question, and a press for a job no longer held only redraws the banner. The document
// goes with the local hold when the function returns.
void PrinterNodeMainWindow::keepJamChargeAnyway(const QString& token) {
  if (token.isEmpty()) return;
  GuiActivityScope activity("closing a jammed job as printed");
  JamHold hold;
  if (!takeJamHold(jamHolds, token, &hold)) {
    refreshJamBanner();
    return;
  }
  // A reference into the hold, so the new status is also what reportJamRemedy sees in it.
  PrintJobRecord& record = hold.record;
  record.status = QStringLiteral("COMPLETED");
  TW_LOG(INFO, QStringLiteral("[Jam] job %1 closed as printed by the shop owner, despite the jam")
                   .arg(jobRef(token))
                   .toStdString());
  saveJobToDatabase(record);
  updateJobRow(record);
  reportHoldDecision(record, "keep_charge", false);
  reportJamRemedy("jam_kept", hold, nowMs());
  // No remedy was carried out, hence undecided with an empty reason; the true says the charge
  // stands, as it does when the sweep keeps one.
  reportResolvedJam(record, JamRemedy::undecided, QString(), true, false);
  broadcastJamState(record, QStringLiteral("COMPLETED"), QString(), QJsonObject());
  refreshJamBanner();
}
