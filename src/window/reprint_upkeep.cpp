// Upkeep of the free-reprint flow: the minute sweep that ends unanswered
// requests, old copies and reprints nothing is heard of; the rechecks when a
// job changes; the states re-sent to phones that ask again; and the endings
// when the outlet signs out, when held jobs are given up and before the
// machine sleeps. GUI thread, except the one entry that only posts.
#include <QDBusConnection>
#include <QMetaObject>
#include <QTimer>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "platform/sleep_notice.h"
#include "reprints/reprint_flow.h"
#include "window/main_window.h"
#include "window/reprint_requests.h"

namespace {

// Once a minute, so a request can outlive its time by up to about a minute before the sweep ends
// it.
constexpr int kReprintSweepMs = 60000;
// 1800000 ms is 30 minutes, the time an entry stays in reprintEndedAt before the sweep drops it.
constexpr qint64 kReprintEndedAtKeepMs = 1800000;

}  // namespace

void PrinterNodeMainWindow::startReprintSweep() {
  // The timer doubles as the "already started" mark: a second pass would connect
  // jobCollectedSignal again and recheck twice for each collect.
  if (reprintSweepTimer) return;
  // Posted once more from the queued call, so the recheck runs after
  // markJobCollected (also queued on this signal) has stored the collect.
  connect(
      this, &PrinterNodeMainWindow::jobCollectedSignal, this,
      [this](const QString& token) {
        QMetaObject::invokeMethod(this, [this, token] { recheckReprintHolds(token); }, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  reprintSweepTimer = new QTimer(this);
  connect(reprintSweepTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::sweepReprintHolds);
  reprintSweepTimer->start(kReprintSweepMs);
  watchMachineSleep();
}

void PrinterNodeMainWindow::watchMachineSleep() {
  // One notice per window, so one suspend does not run the clearing twice.
  if (sleepNotice) return;
  sleepNotice = new platform::SleepNotice(QDBusConnection::systemBus(), [this] { clearRetentionForSuspend(); }, this);
}

// Takes a pending hold out (bytes wiped) and tells the phone and the service
// that it expired. False when the token holds nothing.
bool PrinterNodeMainWindow::expireReprintHold(const QString& token) {
  ReprintHold hold;
  // The hold leaves the book before anything is sent, so a second call for the same token stops
  // here and the ending is not sent twice.
  if (!reprintBook.take(token, &hold)) return false;
  // Only the document bytes go; the record and the pages text are still needed for the messages
  // below.
  wipeReprintBytes(hold.bytes);
  reportReprintToServer(hold, ReprintState::Expired);
  sendReprintEnding(token, ReprintState::Expired, ReprintRefusal::None, reprintRequestsLeft(hold.record),
                    hold.pagesText);
  return true;
}

// Goes from the plain timeouts to the copies, then the rechecks, then the backstop, and prunes the
// side tables last, so that holds ended earlier in the same pass are already gone from the book
// when reprintLastHeard is compared with it.
void PrinterNodeMainWindow::sweepReprintHolds() {
  const qint64 now = nowMs();
  std::vector<ReprintHold> lapsed;
  // The lapsed holds are handed over in a list of their own, so the reporting below works on them
  // and not on the book.
  reprintBook.expire(now, &lapsed);
  for (ReprintHold& hold : lapsed) {
    const QString token = hold.record.token;
    wipeReprintBytes(hold.bytes);
    reportReprintDecision("reprint_timeout", hold.atMs, now);
    reportReprintToServer(hold, ReprintState::Expired);
    sendReprintEnding(token, ReprintState::Expired, ReprintRefusal::None, reprintRequestsLeft(hold.record),
                      hold.pagesText);
    TW_LOG(INFO,
           QStringLiteral("[Reprint] job %1: nobody answered in time; request expired").arg(jobRef(token)).toStdString());
  }

  int copies = 0;
  {
    // The lock covers printedCopies alone and is released before any logging; parkedCopies is
    // handled outside it.
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    copies = printedCopies.expire(now);
  }
  copies += parkedCopies.expire(now);
  if (copies > 0)
    TW_LOG(INFO, QStringLiteral("[Reprint] %1 printed cop(ies) past their keep time wiped").arg(copies).toStdString());

  // An empty token means every hold, not a job without a token.
  recheckReprintHolds(QString());

  for (const QString& token : reprintHoldsPastBackstop(reprintBook, reprintLastHeard, now)) {
    // Looked up afresh on each turn, because ending one hold can change the book; a token that has
    // gone meanwhile is skipped.
    const ReprintHold* hold = reprintBook.find(token);
    if (!hold) continue;
    TW_LOG(WARN, QStringLiteral("[Reprint] job %1: nothing heard of the reprint for %2 minutes; ended as failed")
                     .arg(jobRef(token))
                     .arg(kReprintBackstopMs / 60000)
                     .toStdString());
    if (hold->phase == ReprintHold::Phase::Approved) {
      // An approved reprint may still wait in the print queue. It is taken out before it is ended,
      // or the queue could print a job the phone was told had failed.
      takeQueuedFreeReprint(printQueue.jobs, token);
      finishFreeReprint(token, false);
    } else if (hold->phase == ReprintHold::Phase::Printing) {
      // freeReprintFailed gets the first say on a reprint already at the printer; when it returns
      // false, the reprint is ended here instead.
      if (!freeReprintFailed(token, QStringLiteral("no printer status within the backstop")))
        finishFreeReprint(token, false);
    }
  }

  // Drops the last-heard times of tokens no longer in the book. Each step takes its iterator from
  // next or from erase, so removing during the walk is sound.
  for (auto it = reprintLastHeard.begin(); it != reprintLastHeard.end();)
    it = reprintBook.find(it.key()) ? std::next(it) : reprintLastHeard.erase(it);
  // An entry exactly 30 minutes old already goes, since the test is "at least".
  for (auto it = reprintEndedAt.begin(); it != reprintEndedAt.end();)
    it = now - it.value() >= kReprintEndedAtKeepMs ? reprintEndedAt.erase(it) : std::next(it);
  reprintEndings.expire(now);
  // Only the timeouts need this refresh; the recheck above refreshes the banner for the holds it
  // ends.
  if (!lapsed.empty()) refreshReprintBanner();
}

// Checks one job, or all holds when the token is empty, against its saved row and refuses those
// that no longer qualify. Each way out also runs recheckPrintedCopies with the same token, so kept
// copies are checked even when no hold is.
void PrinterNodeMainWindow::recheckReprintHolds(const QString& token) {
  if (reprintBook.holds().empty()) {
    recheckPrintedCopies(token);
    return;
  }
  struct Ended {
    QString token;
    ReprintRefusal refusal;
    bool approved;
  };
  // Collected first and ended afterwards, because taking a hold out while the loop walks the book
  // would disturb the walk.
  std::vector<Ended> ended;
  for (const ReprintHold& hold : reprintBook) {
    if (!token.isEmpty() && hold.record.token != token) continue;
    // A printing reprint finishes at the printer.
    if (hold.phase == ReprintHold::Phase::Printing) continue;
    PrintJobRecord row;
    const bool found = findSavedJob(hold.record.token, &row);
    // A job with no saved row is passed as null, so the rule itself decides what a vanished row
    // means for the hold.
    const ReprintRefusal refusal = reprintHoldRecheck(hold, found ? &row : nullptr);
    if (refusal != ReprintRefusal::None)
      ended.push_back({hold.record.token, refusal, hold.phase == ReprintHold::Phase::Approved});
  }
  if (ended.empty()) {
    recheckPrintedCopies(token);
    return;
  }
  bool queueChanged = false;
  for (const Ended& e : ended) {
    // Only approved reprints are looked for in the queue. The flag gathers the changes, so several
    // refusals cause one queue broadcast after the loop.
    if (e.approved && takeQueuedFreeReprint(printQueue.jobs, e.token)) queueChanged = true;
    ReprintHold hold;
    if (!reprintBook.take(e.token, &hold)) continue;
    wipeReprintBytes(hold.bytes);
    reportReprintToServer(hold, ReprintState::Refused);
    reprintLastHeard.remove(e.token);
    sendReprintEnding(e.token, ReprintState::Refused, e.refusal, reprintRequestsLeft(hold.record), QString());
    TW_LOG(INFO, QStringLiteral("[Reprint] job %1: %2 request refused (%3)")
                     .arg(jobRef(e.token), e.approved ? QStringLiteral("approved") : QStringLiteral("pending"),
                          QString::fromLatin1(reprintRefusalWire(e.refusal)))
                     .toStdString());
  }
  if (queueChanged) broadcastQueueUpdate();
  refreshReprintBanner();
  recheckPrintedCopies(token);
}

void PrinterNodeMainWindow::rebroadcastReprintStates() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Read when the posted call runs, not when it was posted, so ages are judged at the moment
        // of sending.
        const qint64 now = nowMs();
        // Answers for a token from its saved job: false while a reprint of it is live or when no
        // row is saved, otherwise true with the status that row shows.
        const ReprintResync resync = [this](const QString& token, QString* status) {
          if (reprintJobLive(token)) return false;
          PrintJobRecord row;
          if (!findSavedJob(token, &row)) return false;
          *status = reprintViewOfSavedJob(row, false).status;
          return true;
        };
        for (const QString& message : reprintRebroadcast(reprintBook, reprintEndings, now, resync))
          sendReprintMessage(message);
      },
      Qt::QueuedConnection);
}

void PrinterNodeMainWindow::endReprintHoldsOnSignOut() {
  clearPrintedCopies(true);
  // The tokens are sorted into two lists up front, so ending them one by one does not change what
  // is being walked.
  const ReprintSignOut out = reprintSignOutEndings(reprintBook);
  for (const QString& token : out.fail) {
    takeQueuedFreeReprint(printQueue.jobs, token);
    finishFreeReprint(token, false);
  }
  for (const QString& token : out.expire) expireReprintHold(token);
  // The printed copies are already cleared by now; only the log line and the banner are skipped
  // when there was no request.
  if (out.fail.empty() && out.expire.empty()) return;
  TW_LOG(INFO, QStringLiteral("[Reprint] node inactive; %1 free reprint request(s) let go")
                   .arg(static_cast<qulonglong>(out.fail.size() + out.expire.size()))
                   .toStdString());
  refreshReprintBanner();
}

void PrinterNodeMainWindow::endHeldFreeReprints() {
  // Tokens are gathered while the queue is walked and finished afterwards, so nothing
  // finishFreeReprint does to the queue can upset the iterator.
  std::vector<QString> ended;
  for (auto it = printQueue.jobs.begin(); it != printQueue.jobs.end();) {
    if (!it->freeReprint) {
      ++it;
      continue;
    }
    ended.push_back(it->record.token);
    // Wiped before the erase, which would only free the memory and leave the document's contents
    // in it.
    wipeReprintBytes(it->document);
    it = printQueue.jobs.erase(it);
  }
  for (const QString& token : ended) {
    TW_LOG(WARN,
           QStringLiteral("[Reprint] job %1: the printer never came back; reprint failed").arg(jobRef(token)).toStdString());
    finishFreeReprint(token, false);
  }
}

void PrinterNodeMainWindow::clearRetentionForSuspend() {
  int requests = 0;
  // Counts only the holds really taken out, so the log does not include a token that had already
  // gone.
  for (const QString& token : reprintHoldsEndedOnSuspend(reprintBook))
    if (expireReprintHold(token)) ++requests;
  std::size_t copies = 0;
  {
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    // Counted before clearPrintedCopies, since the log line below reports how many there were.
    copies = printedCopies.copies().size();
  }
  copies += parkedCopies.copies().size();
  clearPrintedCopies(false);
  if (requests > 0) refreshReprintBanner();
  TW_LOG(INFO, QStringLiteral("[Reprint] machine suspending; %1 kept cop(ies) and %2 pending reprint request(s) wiped")
                   .arg(static_cast<qulonglong>(copies))
                   .arg(requests)
                   .toStdString());
}
