// What the job rows and the idle card say of a job beyond its status word:
// why a waiting job waits and what ends the wait, why a job failed, and what
// the shop still has to settle with a customer. Read from the books the
// window holds at the moment a row is drawn, so a note never outlives its
// cause. GUI thread only.
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTableView>

#include <iterator>

#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "printers/printer_reason.h"
#include "refunds/auto_refund.h"
#include "window/main_window.h"

namespace {

// What the reason word a paid job's refund carries says happened, in the
// owner's words; empty for a word the window does not know.
QString failureCause(const QString& reason) {
  struct Cause {
    const char* word;
    const char* text;
  };
  // Searched from the top for an exact, case-sensitive match. A new reason word needs a row here,
  // or failedRowNote falls through to its more general causes.
  static const Cause kCauses[] = {
      {"spooler_discarded", "CUPS gave up on this job and took it off the printer's queue, so nothing was printed."},
      {"queue_purged", "The printer's queue was cleared before this job printed, so nothing was printed."},
      {"render_failed", "The document could not be made ready for the printer, so nothing was printed."},
      {"printer_unavailable", "The printer could not take this job, so nothing was printed."},
      {"lost_after_payment", "The document was lost after the customer paid, so nothing was printed."},
      {"ticket_refused",
       "The printer could not print this job with the settings the customer paid for (colour, sides or pages), so "
       "nothing was printed."},
      {"paper_jam", "The printer jammed on this job and the shop chose to refund it."},
      {"shop_decision", "The printer did not confirm this job printed, and the shop chose to refund it."},
      {"no_shop_decision", "The printer did not confirm this job printed, and nobody at the outlet decided in time."},
  };
  for (const Cause& c : kCauses)
    if (reason == QLatin1String(c.word)) return QString::fromLatin1(c.text);
  return QString();
}

// The service's word for a refund it did not make, in plain words.
QString refundRefusalText(const QString& word) {
  // The cash case is asked first because one helper covers its words; the rest are matched one by
  // one, and an unknown word gets the general sentence at the end.
  if (refundRefusalMeansCashJob(word.toStdString()))
    return QStringLiteral("the service has no online payment for it, so any refund is cash from the counter");
  if (word == QLatin1String("not_claimed")) return QStringLiteral("the payment was never taken for this job");
  if (word == QLatin1String("exceeds_paid")) return QStringLiteral("the refund would be more than was paid");
  if (word == QLatin1String("pages_printed") || word == QLatin1String("already_printed"))
    return QStringLiteral("the service counts the pages as printed");
  return QStringLiteral("the service refused it");
}

}  // namespace

// Goes through the word the phone is given and not the error itself, so errors that share a word
// share a sentence. A word not matched here, including a new one, gets the sentence about
// unconfirmed settings.
QString PrinterNodeMainWindow::ticketRefusalOwnerNote(TicketError error) {
  const QString word = QString::fromLatin1(ticketPhoneReason(error));
  if (word == QLatin1String("colour_unsupported"))
    return QStringLiteral("The customer paid for colour, and this printer prints only in black and white, so nothing "
                          "was printed.");
  if (word == QLatin1String("duplex_unsupported"))
    return QStringLiteral("The customer paid for double-sided, and this printer prints on one side only, so nothing "
                          "was printed.");
  if (word == QLatin1String("spec_mismatch"))
    return QStringLiteral("The document this PC holds has a different page count from the one the customer paid "
                          "for, so nothing was printed.");
  return QStringLiteral("The printer could not confirm the print settings the customer paid for, so nothing was "
                        "printed.");
}

// Joins two sentences chosen separately: why the job failed and what happens to the money. Both
// chains end in a fallback, so neither half is empty. A job with the reason "paper_jam" and the
// refund state "pending" reads as a jam the shop refunded, followed by the refund under way.
QString PrinterNodeMainWindow::failedRowNote(const PrintJobRecord& r) const {
  const QString token = r.token;
  // Causes are tried from the most specific to the least: the owner's own note, the refund reason,
  // the two doubtful endings, then what the phone was told. An earlier hit hides the later ones,
  // so a new cause must be placed by how much it knows.
  QString cause = ownerFailureNotes.value(token);
  if (cause.isEmpty()) cause = failureCause(r.refundReason);
  // The two doubtful endings come before the sentences that say the job did not print, since for
  // these jobs that could be untrue and could lead to a second copy.
  if (cause.isEmpty() && r.outcomeUnknown)
    cause = QStringLiteral("CUPS cannot say how this job ended, so it may or may not have printed: check the "
                           "printer's output before printing it again.");
  if (cause.isEmpty() && r.mayStillPrint)
    cause = QStringLiteral("The node gave this job up, but CUPS refused to cancel it, so it may still print: check "
                           "the printer.");
  if (cause.isEmpty()) {
    // The phone's text is quoted as the customer read it, so the owner can answer questions about
    // it. It ranks below the owner's sentences because it was written for someone else.
    const QString told = failureNotes.value(token);
    if (!told.isEmpty())
      cause = QStringLiteral("This job did not print. The customer's phone was told: \u201C%1\u201D").arg(told);
    else if (rowsFromLastRun.contains(token))
      cause = QStringLiteral("This job ended without printing before the node last restarted; why was not kept.");
    else if (r.status.trimmed().toUpper() == QLatin1String("FAILED"))
      cause = QStringLiteral("CUPS gave up on this job (the printer did not finish it), so it did not print.");
    else
      cause = QStringLiteral("This job was cancelled in CUPS, so it did not print.");
  }
  const QString owed = jobAmountText(jobMoney(r));
  QString remedy;
  // The refund state decides before the amounts do. A paid job without one of these three states
  // falls to the online payment sentence, and an unpaid one with a price to the counter sentence.
  if (r.refundState == QLatin1String("server"))
    remedy = QStringLiteral("The service refunds the customer's online payment; the shop has nothing to do.");
  else if (r.refundState == QLatin1String("pending"))
    remedy = QStringLiteral("A refund of %1 to the customer's original payment method is under way by itself; the "
                            "shop has nothing to do unless this row turns to \"Settle\".")
                 .arg(owed);
  else if (r.refundState == QLatin1String("done"))
    remedy = QStringLiteral("The customer's %1 went back to their original payment method; the shop has nothing to do.")
                 .arg(owed);
  else if (r.paidPaise > 0)
    remedy = QStringLiteral("It was paid online: the service settles the customer's %1.").arg(owed);
  else if (jobMoney(r) > 0)
    remedy = QStringLiteral("It was not paid online: if the customer paid %1 at the counter, hand it back, or print "
                            "it again if they still want it.")
                 .arg(owed);
  else
    remedy = QStringLiteral("Nothing was charged for it.");
  return cause + QLatin1Char(' ') + remedy;
}

// Chooses the note by the first rule that fits, so the order of the checks is the priority: money
// to settle, failure, printing, then the reasons for waiting. An empty status leaves the row its
// usual word, and a wholly empty note means there is nothing to add.
JobRowNote PrinterNodeMainWindow::jobRowNote(const PrintJobRecord& r) const {
  JobRowNote n;
  const QString& token = r.token;
  if (token.isEmpty()) return n;
  const JobPhase phase = jobPhase(r.status);

  // Checked before the failed phase, because a refund that did not go through needs the shop to
  // act, and the ordinary failure text would say the service handles the money.
  if (r.refundState == QLatin1String("failed")) {
    const QString owed = jobAmountText(jobMoney(r));
    const QString word = refundRefusals.value(token);
    n.status = QStringLiteral("Settle ") + owed;
    n.detail = QStringLiteral("This paid job could NOT be refunded automatically%1. The shop must settle it with the "
                              "customer: %2. Right-click the row and choose \"Mark settled\" once it is done.")
                   .arg(word.isEmpty() ? QString() : QStringLiteral(": ") + refundRefusalText(word), owed);
    return n;
  }
  // No status is set here, so the row goes back to its own word once the shop has settled, and
  // only the detail tells of it.
  if (r.refundState == QLatin1String("settled")) {
    n.detail = QStringLiteral("The shop has settled this job with the customer.");
    return n;
  }
  if (phase == JobPhase::Failed) {
    n.detail = failedRowNote(r);
    return n;
  }
  // A job at or past the printer that went to another one than the one that
  // takes the jobs says where, and why; what a job still waits for goes first.
  const auto elsewhere = [&] {
    // Without an entry the result is the still empty note, so jobs on the usual printer get
    // nothing extra.
    const auto e = elsewhereNotes.constFind(token);
    if (e == elsewhereNotes.constEnd()) return n;
    // The ticket code is cleared on a copy, so the status word is built without it and the row's
    // record keeps it.
    PrintJobRecord bare = r;
    bare.ticketCode.clear();
    JobRowNote out;
    out.status = jobStatusText(bare) + QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" on ") + e->printer;
    out.detail = e->sentence;
    return out;
  };
  if (phase != JobPhase::Waiting && phase != JobPhase::AwaitingPayment) return elsewhere();

  // The job on the printer now waits for nothing.
  if (token == activeDocumentToken || token == progressJobToken || (printQueue.busy && token == queueStartedToken))
    return elsewhere();
  // Staged jobs are looked up before the claims and the queue, so a job found here is described by
  // its missing payment even when its printer is also down; the printer then adds only a sentence.
  if (findStagedJob(stagedBook, token)) {
    n.detail = QStringLiteral("Waits for the customer's payment. It prints by itself once the payment is confirmed; "
                              "if no payment comes within %1 minutes the job is dropped and nothing is charged.")
                   .arg(kStagedWindowMs / 60000);
    n.brief = QStringLiteral("waits for the customer's payment and prints once it is paid.");
    if (printerBlockedTokens.count(token))
      n.detail += QStringLiteral(" Its printer is not ready either.");
    return n;
  }
  // The recorded cause picks the wording. "unpaid" is tested before the blocked printers, so an
  // unpaid job whose printer is also down says "Awaiting payment"; a job with no known cause and
  // no blocked printer says "Checking payment".
  if (claimPendingBook.holds(token)) {
    const QString cause = claimHoldCauses.value(token);
    if (cause == QLatin1String("unpaid")) {
      n.status = QStringLiteral("Awaiting payment");
      n.detail = QStringLiteral("Waits for the customer's payment: the service has not confirmed it yet. It prints by "
                                "itself once the payment is confirmed; the node asks again by itself and gives up "
                                "if the payment never comes.");
      n.brief = QStringLiteral("waits for the customer's payment and prints once it is paid.");
    } else if (cause == QLatin1String("printer not ready") || printerBlockedTokens.count(token)) {
      n.status = QStringLiteral("Held");
      // The published reason can be blank while a job is still marked as blocked, so a general
      // sentence stands in for it.
      n.detail = reasonAsSentence(publishedReason.isEmpty() ? QStringLiteral("The printer is not ready") : publishedReason) +
                 QStringLiteral(" Nothing is charged until the printer is ready; the job then prints by itself.");
      n.brief = QStringLiteral("waits for its printer and prints once it is ready.");
    } else {
      n.status = QStringLiteral("Checking payment");
      n.detail = QStringLiteral("The service has not answered the payment check yet. The node asks again by itself "
                                "and prints the job once the payment is confirmed.");
      n.brief = QStringLiteral("waits for the service to confirm its payment.");
    }
    return n;
  }
  for (const PendingPrint& p : printQueue.jobs) {
    if (p.record.token != token) continue;
    PrintJobRecord ahead;
    // A hold on the whole queue outranks the job ahead, since it stops every waiting job. If
    // neither applies, the entry returns an empty note: it is simply waiting its turn.
    if (!printQueue.holdReason.isEmpty()) {
      n.status = QStringLiteral("Held");
      n.detail = reasonAsSentence(printQueue.holdReason) +
                 QStringLiteral(" The job waits in the queue and prints by itself once the printer is ready.");
      n.brief = QStringLiteral("is held: ") + reasonAsSentence(printQueue.holdReason);
    } else if (printQueue.busy && !queueStartedToken.isEmpty() && findJobRecord(queueStartedToken, &ahead) &&
               jobIsStalled(ahead.status)) {
      // The queue prints one job at a time: this one waits for the job that
      // stopped at its printer, whichever printer that is.
      const bool jam = ahead.status.trimmed().toUpper() == QLatin1String("PAPER_JAM");
      // The printer the active job is really on is preferred over the one in its record, which can
      // be empty or different for an automatic choice. With neither known the text says "its
      // printer".
      QString printer = activeJob.token == ahead.token ? activeJob.printerName : QString();
      if (printer.isEmpty()) printer = ahead.printerName;
      if (printer.isEmpty()) printer = QStringLiteral("its printer");
      n.status = jam ? QStringLiteral("Behind a jam") : QStringLiteral("Behind a stop");
      n.detail = QStringLiteral("Waits for %1 ahead of it, stopped at %2: %3. This job prints by itself once that one "
                                "goes on or is closed.")
                     .arg(orderLabelFor(ahead), printer, statusPhrase(ahead.status));
      n.brief = QStringLiteral("waits for the job ahead of it, stopped at %1.").arg(printer);
    }
    return n;
  }
  // A job parked by a jam hold gets no note here, and returning now keeps it from being described
  // as one waiting for a resend.
  if (findJamHold(jamHolds, token)) return n;
  // Reached only by jobs that none of the books above hold. A job the phone has sent again is
  // found in one of them first and shows that note, even while its token is still listed here.
  if (jobsFromLastRun.contains(token)) {
    n.status = QStringLiteral("Awaiting resend");
    n.detail = QStringLiteral("This job arrived before the node restarted, and its document was not kept. The "
                              "customer's phone is asked to send it again: it prints when the phone does, and it "
                              "closes when the service settles or drops it.");
    n.brief = QStringLiteral("came before the restart and waits for the phone to send it again.");
  }
  return n;
}

// Has each model ask for its notes again and then updates the idle card. Whatever changes a book
// that jobRowNote reads must end here, or the rows keep the old text until something else redraws
// them. Models not yet created are skipped.
void PrinterNodeMainWindow::refreshJobNotes() {
  for (PrintJobModel* m : {waitingModel, completedModel, historyModel})
    if (m) m->refreshNotes();
  refreshIdleCard();
}

// Shared by the phone's and the owner's notes, with the map telling them apart. Blank text is
// ignored, so it cannot take the place of a real reason that comes later.
void PrinterNodeMainWindow::keepFailureNote(QHash<QString, QString>& notes, const QString& token,
                                            const QString& text) {
  // The first reason is the cause; later sentences follow from it.
  if (token.isEmpty() || text.trimmed().isEmpty() || notes.contains(token)) return;
  // Kept for the rows the window still shows: a long run does not pile them up.
  if (notes.size() >= 2000) {
    // The sweep removes tokens that no longer have a record and runs before the insert. If all
    // still have one, the map grows past 2000.
    for (auto it = notes.begin(); it != notes.end();)
      it = findJobRecord(it.key(), nullptr) ? std::next(it) : notes.erase(it);
  }
  notes.insert(token, text.trimmed());
  refreshJobNotes();
}

void PrinterNodeMainWindow::noteJobFailure(const QString& token, const QString& text) {
  keepFailureNote(failureNotes, token, text);
}

void PrinterNodeMainWindow::noteOwnerFailure(const QString& token, const QString& text) {
  keepFailureNote(ownerFailureNotes, token, text);
}

// Unlike the failure notes, a newer refusal replaces the older one, since the row should show the
// service's last answer.
void PrinterNodeMainWindow::noteRefundRefusal(const QString& token, const QString& refusal) {
  if (token.isEmpty() || refusal.isEmpty()) return;
  refundRefusals.insert(token, refusal);
  refreshJobNotes();
}

// Closes a failed refund by hand. The record is looked up again and must still be "failed", so a
// second click, or a state that changed while the menu was open, returns false and writes nothing.
bool PrinterNodeMainWindow::markRefundSettled(const QString& token) {
  PrintJobRecord record;
  if (!findJobRecord(token, &record) || record.refundState != QLatin1String("failed")) return false;
  record.refundState = QStringLiteral("settled");
  // Stored before the row is redrawn, so what the shop sees as settled has already been handed to
  // the database.
  saveJobToDatabase(record);
  updateJobRow(record);
  refundRefusals.remove(token);
  TW_LOG(INFO, QStringLiteral("[Refund] job %1 marked settled with the customer by the shop").arg(jobRef(token))
                   .toStdString());
  return true;
}

// Lists the jobs that are still open, grouped by where they wait, or returns an empty text when
// there are none. A job can be in several books, and the first group that names it keeps it: one
// at the printer with a refund attempt running is shown only under "At the printer".
QString PrinterNodeMainWindow::moneyHoldText() const {
  // Each job by its order and the word its row shows, so the owner finds it.
  bool paid = false;
  QStringList seen;
  // Naming a job also marks it as seen and notes whether it was paid online, so it must run once
  // per job, after the check in group. A token without a record still gets a label but says
  // nothing about payment.
  auto named = [&](const QString& token) {
    seen << token;
    PrintJobRecord r;
    if (!findJobRecord(token, &r)) return orderLabelForToken(token);
    if (r.paidPaise > 0) paid = true;
    QString word = jobRowNote(r).status;
    if (word.isEmpty()) word = jobStatusText(r);
    return QStringLiteral("%1 (%2)").arg(orderLabelFor(r), word);
  };
  QStringList held;
  auto group = [&](const char* where, const QStringList& tokens) {
    QStringList names;
    for (const QString& t : tokens)
      if (!t.isEmpty() && !seen.contains(t)) names << named(t);
    if (!names.isEmpty()) held << QString::fromUtf8(where) + names.join(QStringLiteral(", "));
  };
  const NodeWorkSnapshot w = updateWorkSnapshot();
  QStringList printing;
  // The queue's token is preferred and the active job's is the fallback. If both are empty, group
  // drops the entry and no heading appears.
  if (w.printing) printing << (queueStartedToken.isEmpty() ? activeJob.token : queueStartedToken);
  group("At the printer: ", printing);
  QStringList queued;
  for (const PendingPrint& p : printQueue.jobs) queued << p.record.token;
  group("In the print queue: ", queued);
  QStringList jams;
  for (const JamHold& h : jamHolds.holds) jams << h.record.token;
  group("Waiting for your reprint-or-refund decision: ", jams);
  QStringList payment;
  for (const StagedJob& j : stagedBook.jobs) payment << j.record.token;
  for (const ClaimPending& c : claimPendingBook.items) payment << c.record.token;
  group("Held for their payment: ", payment);
  QStringList refunds;
  for (const auto& a : autoRefundAttempts) refunds << a.first;
  // Pending refunds from the job table are added only when no attempt is running for them, which
  // picks up those that wait without one.
  for (const PrintJobRecord& r : jobsModel.jobs())
    if (r.refundState == QLatin1String("pending") && !autoRefundAttempts.count(r.token)) refunds << r.token;
  // Set even if these jobs were already named in an earlier group, so the closing advice still
  // speaks of refunds and not of deleting.
  if (!refunds.isEmpty()) paid = true;
  group("Refund not settled with the service yet: ", refunds);
  QStringList resends;
  if (waitingModel)
    for (const PrintJobRecord& r : waitingModel->jobs())
      if (jobRowNote(r).status == QLatin1String("Awaiting resend")) resends << r.token;
  group("From before the restart, waiting for the phone to send it again: ", resends);
  if (held.isEmpty()) return QString();
  // The advice depends on money: one paid job among many is enough to ask for refunds, as deleting
  // it would leave the customer's payment open.
  return QStringLiteral("These jobs are still open here. ") + held.join(QStringLiteral(". ")) +
         (paid ? QStringLiteral(". Let them finish, or refund the paid ones, first.")
               : QStringLiteral(". Let them finish, or delete them, first."));
}

// Offers "Mark settled" on a row whose refund failed, and nothing on others, so a right-click
// elsewhere opens no menu.
void PrinterNodeMainWindow::showSettleMenu(QTableView* table, const QPoint& pos) {
  if (!table) return;
  QModelIndex index = table->indexAt(pos);
  if (!index.isValid()) return;
  // The history table can show its rows through the search proxy, whose row numbers differ from
  // the model's. Without the mapping, row 2 of a filtered list could settle the wrong customer's
  // job.
  if (auto* proxy = qobject_cast<const QSortFilterProxyModel*>(index.model())) index = proxy->mapToSource(index);
  const auto* model = qobject_cast<const PrintJobModel*>(index.model());
  const PrintJobRecord* row = model ? model->jobAt(index.row()) : nullptr;
  if (!row || row->refundState != QLatin1String("failed")) return;
  // Copied because the menu runs its own event loop, in which the model can change and leave the
  // row pointer dangling. The action therefore carries the token and not the row.
  const QString token = row->token;
  QMenu menu(this);
  QAction* settle = menu.addAction(QStringLiteral("Mark settled (%1 handed back)").arg(jobAmountText(jobMoney(*row))));
  connect(settle, &QAction::triggered, this, [this, token] { markRefundSettled(token); });
  // The position is relative to the viewport, as indexAt also expects, so it is mapped from there
  // and not from the table, whose headers would shift the menu. The call returns after the menu
  // closes, so the menu on the stack outlives the choice.
  menu.exec(table->viewport()->mapToGlobal(pos));
}
