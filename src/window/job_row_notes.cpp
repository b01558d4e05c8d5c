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
#include "printers/printer_reason.h"
#include "window/main_window.h"

JobRowNote PrinterNodeMainWindow::jobRowNote(const PrintJobRecord& r) const {
  JobRowNote n;
  const QString& token = r.token;
  if (token.isEmpty()) return n;
  const JobPhase phase = jobPhase(r.status);

  if (r.refundState == QLatin1String("failed")) {
    const QString owed = jobAmountText(jobMoney(r));
    const QString word = refundRefusals.value(token);
    n.status = QStringLiteral("Settle ") + owed;
    n.detail = QStringLiteral("This paid job could NOT be refunded automatically%1. The shop must settle it with the "
                              "customer: %2. Right-click the row and choose \"Mark settled\" once it is done.")
                   .arg(word.isEmpty() ? QString() : QStringLiteral(" (") + word + QLatin1Char(')'), owed);
    return n;
  }
  if (r.refundState == QLatin1String("settled")) {
    n.detail = QStringLiteral("The shop has settled this job with the customer.");
    return n;
  }
  if (phase == JobPhase::Failed) {
    n.detail = failureNotes.value(token);
    if (n.detail.isEmpty() && r.refundState == QLatin1String("server"))
      n.detail = QStringLiteral("The service closed this job and settles its payment with the customer.");
    return n;
  }
  // A job at or past the printer that went to another one than the one that
  // takes the jobs says where, and why; what a job still waits for goes first.
  const auto elsewhere = [&] {
    const auto e = elsewhereNotes.constFind(token);
    if (e == elsewhereNotes.constEnd()) return n;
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
  if (findStagedJob(stagedBook, token)) {
    n.detail = QStringLiteral("Waits for the customer's payment. It prints by itself once the payment is confirmed; "
                              "if no payment comes within %1 minutes the job is dropped and nothing is charged.")
                   .arg(kStagedWindowMs / 60000);
    n.brief = QStringLiteral("waits for the customer's payment and prints once it is paid.");
    if (printerBlockedTokens.count(token))
      n.detail += QStringLiteral(" Its printer is not ready either.");
    return n;
  }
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
    if (!printQueue.holdReason.isEmpty()) {
      n.status = QStringLiteral("Held");
      n.detail = reasonAsSentence(printQueue.holdReason) +
                 QStringLiteral(" The job waits in the queue and prints by itself once the printer is ready.");
      n.brief = QStringLiteral("is held: ") + reasonAsSentence(printQueue.holdReason);
    }
    return n;
  }
  if (findJamHold(jamHolds, token)) return n;
  if (jobsFromLastRun.contains(token)) {
    n.status = QStringLiteral("Awaiting resend");
    n.detail = QStringLiteral("This job arrived before the node restarted, and its document was not kept. The "
                              "customer's phone is asked to send it again: it prints when the phone does, and it "
                              "closes when the service settles or drops it.");
    n.brief = QStringLiteral("came before the restart and waits for the phone to send it again.");
  }
  return n;
}

void PrinterNodeMainWindow::refreshJobNotes() {
  for (PrintJobModel* m : {waitingModel, completedModel, historyModel})
    if (m) m->refreshNotes();
  refreshIdleCard();
}

void PrinterNodeMainWindow::noteJobFailure(const QString& token, const QString& text) {
  // The first reason is the cause; later sentences to the phone follow from it.
  if (token.isEmpty() || text.trimmed().isEmpty() || failureNotes.contains(token)) return;
  // Kept for the rows the window still shows: a long run does not pile them up.
  if (failureNotes.size() >= 2000) {
    for (auto it = failureNotes.begin(); it != failureNotes.end();)
      it = findJobRecord(it.key(), nullptr) ? std::next(it) : failureNotes.erase(it);
  }
  failureNotes.insert(token, text.trimmed());
  refreshJobNotes();
}

void PrinterNodeMainWindow::noteRefundRefusal(const QString& token, const QString& refusal) {
  if (token.isEmpty() || refusal.isEmpty()) return;
  refundRefusals.insert(token, refusal);
  refreshJobNotes();
}

bool PrinterNodeMainWindow::markRefundSettled(const QString& token) {
  PrintJobRecord record;
  if (!findJobRecord(token, &record) || record.refundState != QLatin1String("failed")) return false;
  record.refundState = QStringLiteral("settled");
  saveJobToDatabase(record);
  updateJobRow(record);
  refundRefusals.remove(token);
  TW_LOG(INFO, QStringLiteral("[Refund] job %1 marked settled with the customer by the shop").arg(jobRef(token))
                   .toStdString());
  return true;
}

QString PrinterNodeMainWindow::moneyHoldText() const {
  QStringList held;
  auto count = [](int n, const char* one, const char* many) {
    return n == 1 ? QString::fromUtf8(one) : QString::fromUtf8(many).arg(n);
  };
  const NodeWorkSnapshot w = updateWorkSnapshot();
  if (w.printing) held << QStringLiteral("a job is printing now");
  int queued = 0;
  for (const PendingPrint& p : printQueue.jobs)
    if (!(printQueue.busy && p.record.token == queueStartedToken)) ++queued;
  if (queued > 0) held << count(queued, "1 job waits in the print queue", "%1 jobs wait in the print queue");
  if (w.jamDecisions > 0)
    held << count(w.jamDecisions, "1 jammed job waits for your reprint-or-refund decision",
                  "%1 jammed jobs wait for your reprint-or-refund decision");
  const int staged = static_cast<int>(stagedBook.jobs.size());
  if (staged > 0)
    held << count(staged, "1 unpaid job is held for its payment", "%1 unpaid jobs are held for their payment");
  const int claims = static_cast<int>(claimPendingBook.items.size());
  if (claims > 0)
    held << count(claims, "1 job's payment is still being confirmed", "%1 jobs' payments are still being confirmed");
  int refunds = w.refundsPending;
  for (const PrintJobRecord& r : jobsModel.jobs())
    if (r.refundState == QLatin1String("pending") && !autoRefundAttempts.count(r.token)) ++refunds;
  if (refunds > 0)
    held << count(refunds, "1 refund is not settled with the service yet",
                  "%1 refunds are not settled with the service yet");
  int resends = 0;
  if (waitingModel)
    for (const PrintJobRecord& r : waitingModel->jobs())
      if (jobRowNote(r).status == QLatin1String("Awaiting resend")) ++resends;
  if (resends > 0)
    held << count(resends, "1 job from before the restart waits for its phone to send it again",
                  "%1 jobs from before the restart wait for their phones to send them again");
  if (held.isEmpty()) return QString();
  QString text = held.join(QStringLiteral("; "));
  text[0] = text[0].toUpper();
  return text + QStringLiteral(". Finish or refund them first.");
}

void PrinterNodeMainWindow::showSettleMenu(QTableView* table, const QPoint& pos) {
  if (!table) return;
  QModelIndex index = table->indexAt(pos);
  if (!index.isValid()) return;
  if (auto* proxy = qobject_cast<const QSortFilterProxyModel*>(index.model())) index = proxy->mapToSource(index);
  const auto* model = qobject_cast<const PrintJobModel*>(index.model());
  const PrintJobRecord* row = model ? model->jobAt(index.row()) : nullptr;
  if (!row || row->refundState != QLatin1String("failed")) return;
  const QString token = row->token;
  QMenu menu(this);
  QAction* settle = menu.addAction(QStringLiteral("Mark settled (%1 handed back)").arg(jobAmountText(jobMoney(*row))));
  connect(settle, &QAction::triggered, this, [this, token] { markRefundSettled(token); });
  menu.exec(table->viewport()->mapToGlobal(pos));
}
