// How held jobs are shown: the phone's progress of a hold and of its ending,
// the holds' entries of the queue message, and the jam banner at the counter.
// Nothing here keeps state: each call rebuilds from the hold book.
#include <QGroupBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QThread>

#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "window/jam_reports.h"
#include "window/main_window.h"
#include "window/ui_theme.h"
#include "window/progress_message.h"

namespace {

// Both senders below turn their message into text here, on a single line without indentation.
std::string compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

}  // namespace

// Extras are inserted last and replace fields of the same name, the reverse of
// sendJamAwaitingProgress. A status that counts as success sends progress 100, any other 0. The
// queue message follows because a hold that begins or ends changes its entries; without nodeApp
// neither is sent.
void PrinterNodeMainWindow::broadcastJamState(const PrintJobRecord& record, const QString& status, const QString& error,
                                              const QJsonObject& extras) {
  if (!nodeApp) return;
  QJsonObject o = progressMessage(record.token, status, jobSucceeded(status) ? 100 : 0, error);
  for (auto it = extras.begin(); it != extras.end(); ++it) o.insert(it.key(), it.value());
  nodeApp->sendWebSocketMessage(compact(o));
  broadcastQueueUpdate();
}

// Repeats the state of a hold already in the book, so unlike broadcastJamState it sends no queue
// message.
void PrinterNodeMainWindow::sendJamAwaitingProgress(const JamHold& hold) {
  if (!nodeApp) return;
  // The hold's own fields never replace the message's.
  QJsonObject o = progressMessage(hold.record.token, QStringLiteral("AWAITING_DECISION"), 0, hold.reason);
  const QJsonObject fields = jamProgressFields(hold, nowMs());
  // Only names not yet present are added: a "status" among the hold's fields would leave
  // AWAITING_DECISION in place.
  for (auto it = fields.begin(); it != fields.end(); ++it)
    if (!o.contains(it.key())) o.insert(it.key(), it.value());
  nodeApp->sendWebSocketMessage(compact(o));
}

void PrinterNodeMainWindow::rebroadcastJamStates() {
  // The hold book is read on the window's own thread. A call from another thread queues itself
  // there and returns before anything is sent.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { rebroadcastJamStates(); }, Qt::QueuedConnection);
    return;
  }
  for (const JamHold& hold : jamHolds.holds) sendJamAwaitingProgress(hold);
}

// Adds one entry per hold after whatever the array already contains, in the order of the book.
void PrinterNodeMainWindow::appendJamHoldsToQueue(QJsonArray& queue) const {
  for (const JamHold& hold : jamHolds.holds) {
    QJsonObject o;
    o.insert(QStringLiteral("token"), hold.record.token);
    o.insert(QStringLiteral("status"), QStringLiteral("AWAITING_DECISION"));
    o.insert(QStringLiteral("progress"), 0);
    o.insert(QStringLiteral("fileSize"), static_cast<qint64>(hold.record.fileSize));
    o.insert(QStringLiteral("error"), hold.reason);
    // Left out when unknown, so a reader does not take 0 for a real time.
    if (hold.record.receivedAtMs > 0) o.insert(QStringLiteral("receivedAtMs"), hold.record.receivedAtMs);
    queue.append(o);
  }
}

// Shows the first hold only and rebuilds every text from it, so it must run after each change to
// the book. The widgets are tested one by one, and a missing label or button does not stop the
// rest.
void PrinterNodeMainWindow::refreshJamBanner() {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { refreshJamBanner(); }, Qt::QueuedConnection);
    return;
  }
  if (!jamBanner) return;
  if (jamHolds.holds.empty()) {
    // Cleared before hiding, so the token of an ended job does not stay on the banner.
    jamBanner->setProperty("jamToken", QString());
    jamBanner->hide();
    return;
  }
  const JamHold& hold = jamHolds.holds.front();
  jamBanner->setProperty("jamToken", hold.record.token);
  const QString name = jobCalled(orderLabelFor(hold.record), true);
  // The hold on show is not counted: three holds give "and 2 more".
  const int others = static_cast<int>(jamHolds.holds.size()) - 1;
  if (jamTitleLabel)
    jamTitleLabel->setText(others > 0 ? tr("%1 - %2 (and %3 more waiting for your decision)")
                                            .arg(name, hold.reason)
                                            .arg(others)
                                      : tr("%1 - %2").arg(name, hold.reason));
  QStringList details;
  details << tr("Clear the jam, then choose. Nothing is charged or refunded until you do.");
  // Both 0 and the -1 of an unknown count add no sentence.
  if (hold.pagesOut > 0) details << tr("About %1 sheet(s) came out.").arg(hold.pagesOut);
  if (hold.billed) details << tr("The printer reported this job as finished, so it is already recorded as earnings.");
  // Whole minutes, rounded down: 90000 ms is shown as 1.
  const qint64 minutes = holdDecisionWindowMs(hold) / 60000;
  const bool paidOnline = hold.record.paidPaise >= 1;
  details << (paidOnline ? tr("This job was paid online: if nobody chooses within %1 minutes the customer is refunded "
                              "automatically and the document is discarded.")
                               .arg(minutes)
                         : tr("If nobody chooses within %1 minutes it closes by itself and the document is discarded.")
                               .arg(minutes));
  // Needs both the reprint request and a choice of pages; a request for the whole job adds
  // nothing.
  if (hold.remedy == JamRemedy::reprint && customerChoseReprintPages(hold))
    details << tr("Reprint prints the pages the customer chose.");
  if (jamHintLabel) jamHintLabel->setText(details.join(QLatin1Char(' ')));
  if (jamRequestPill) {
    const QString ask = jamRequestLabel(hold);
    jamRequestPill->setText(ask);
    // An empty label means there is no request to show, so the pill is hidden rather than left
    // over from the previous hold.
    if (ask.isEmpty()) {
      jamRequestPill->hide();
    } else {
      Ui::setVariant(jamRequestPill, "accent");
      jamRequestPill->show();
    }
  }
  // Offered only where there is a charge to keep. An unbilled job with paidPaise 0 has none, so
  // the button disappears.
  if (jamKeepChargeButton) jamKeepChargeButton->setVisible(hold.billed || paidOnline);
  jamBanner->show();
}
