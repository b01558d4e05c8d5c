// The window carrying out the decisions the outlet's maintainer took in the
// partner portal: each is judged against the hold or request it names, run
// through the counter's own action, checked for its effect, logged, reported
// and, when applied, shown on the dashboard for a while.
#include <QLabel>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "window/gui_activity.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::applyRemoteDecisions(std::vector<RemoteDecision> decisions) {
  if (QThread::currentThread() != thread()) {
    // A list that arrives while another is applied waits its turn in the queue.
    QMetaObject::invokeMethod(
        this, [this, list = std::move(decisions)]() mutable { applyRemoteDecisions(std::move(list)); },
        Qt::QueuedConnection);
    return;
  }
  for (const RemoteDecision& d : decisions) {
    // Decisions for an outlet no longer served are dropped, unreported.
    if (!nodeApp || nodeApp->activation() != 1) return;
    applyRemoteDecision(d);
  }
}

void PrinterNodeMainWindow::applyRemoteDecision(const RemoteDecision& d) {
  GuiActivityScope activity("applying a remote decision");
  const qint64 now = nowMs();
  RemoteHoldView view;
  PrintJobRecord record;
  const bool holdSubject = d.subject == RemoteSubject::Hold;
  if (holdSubject) {
    if (const JamHold* hold = findJamHold(jamHolds, d.jobToken)) {
      view.exists = true;
      view.open = true;
      view.msLeft = holdMsLeft(*hold, now);
      view.needsPages = isPaperJamHold(*hold);
      view.customerChosePages = customerChoseReprintPages(*hold);
      view.customerPages = jamChosenPages(*hold);
      record = hold->record;
      view.refundSettlesRemotely = record.paidPaise > 0 && serverSettlesMoney();
      view.keepChargeOffered = hold->billed || record.paidPaise > 0;
    } else {
      view.endedHere = jamHoldEnded(jamHolds, d.jobToken);
    }
  } else {
    if (const ReprintHold* request = reprintBook.find(d.jobToken)) {
      view.exists = true;
      view.open = request->phase == ReprintHold::Phase::Pending;
      view.requestNo = request->record.reprintRequests;
      view.msLeft = kReprintApprovalMs - reprintAgeMs(now, request->atMs);
      record = request->record;
    }
    for (const ReprintLastEnding& e : reprintEndings.endings)
      if (e.token == d.jobToken) view.endedHere = true;
  }
  const bool printerReady = view.exists && jobPrinterFor(record).verdict == PrinterVerdict::Ok;
  const bool duplicate = remoteDecisionIds.contains(d.id);
  RemoteOutcome outcome = judgeRemoteDecision(d, duplicate, view, printerReady);
  if (outcome == RemoteOutcome::Duplicate) return;
  remoteDecisionIds.remember(d.id);

  bool carried = false;
  if (outcome == RemoteOutcome::Applied) {
    applyingRemoteDecisionId = d.id;
    remoteResultCarried = false;
    switch (d.choice) {
      case RemoteChoice::Approve: approveFreeReprint(d.jobToken); break;
      case RemoteChoice::Decline: declineFreeReprint(d.jobToken); break;
      case RemoteChoice::Reprint: reprintJammedJob(d.jobToken); break;
      case RemoteChoice::Refund: refundJammedJob(d.jobToken); break;
      case RemoteChoice::KeepCharge: keepJamChargeAnyway(d.jobToken); break;
    }
    carried = remoteResultCarried;
    applyingRemoteDecisionId.clear();
    remoteResultCarried = false;
    // An action that did not take effect is refused, never reported applied.
    bool tookEffect = false;
    if (d.choice == RemoteChoice::Approve) {
      const ReprintHold* request = reprintBook.find(d.jobToken);
      tookEffect = request && request->phase != ReprintHold::Phase::Pending;
    } else if (d.choice == RemoteChoice::Decline) {
      tookEffect = reprintBook.find(d.jobToken) == nullptr;
    } else {
      tookEffect = findJamHold(jamHolds, d.jobToken) == nullptr && (record.paidPaise <= 0 || carried);
    }
    if (!tookEffect) outcome = RemoteOutcome::Refused;
  }
  Logger::log(Logger::INFO,
              QStringLiteral("[Decisions] %1 %2 -> %3")
                  .arg(d.id, QLatin1String(remoteChoiceWire(d.choice)), QLatin1String(remoteOutcomeWire(outcome)))
                  .toStdString(),
              __FILE__, __LINE__);
  if (!carried && nodeApp)
    nodeApp->reportRemoteDecisionResult(d.jobToken.toUtf8().toStdString(), d.id.toStdString(), outcome);
  if (outcome == RemoteOutcome::Applied)
    showRemoteDecisionNotice(QStringLiteral("%1: %2").arg(orderLabelFor(record), remoteDecisionNotice(d)));
}

void PrinterNodeMainWindow::showRemoteDecisionNotice(const QString& text) {
  if (!remoteNoticeLabel) return;
  remoteNoticeLabel->setText(text);
  remoteNoticeLabel->show();
  const qint64 generation = ++remoteNoticeGeneration;
  // Only the latest text's timer hides the line, and never a deleted label.
  QPointer<QLabel> label(remoteNoticeLabel);
  QTimer::singleShot(remoteNoticeMs, this, [this, label, generation] {
    if (label && remoteNoticeGeneration == generation) label->hide();
  });
}
