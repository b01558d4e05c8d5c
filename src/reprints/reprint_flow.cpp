/*
 * Turns the state the caller passes in (held reprint requests, the queue, the active document,
 * saved rows and the clock) into verdicts, token lists and JSON messages; sending them and ending
 * holds is left to the caller. A hold is pending, then approved, then printing, and the phase
 * decides most answers here: what counts as live, what a suspend or sign-out ends, and what
 * silence ends. An ended reprint goes into ReprintEndingBook through note, and reprintRebroadcast
 * later repeats holds and recent endings from there. Time arrives as an argument, so both sides of
 * a comparison must come from the same clock.
 */
#include "reprints/reprint_flow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "jobs/job_status.h"
#include "jobs/job_recovery.h"

namespace {

bool holdIsUnderway(const ReprintHold& h) {
  return h.phase == ReprintHold::Phase::Approved || h.phase == ReprintHold::Phase::Printing;
}

}  // namespace

ReprintLiveView reprintLiveView(const std::deque<PendingPrint>& queue, const PendingPrint& active,
                                const QString& cardToken, const ReprintBook& book) {
  ReprintLiveView view;
  for (const PendingPrint& p : queue)
    if (!p.freeReprint) view.queued.push_back(p.record.token);
  if (!active.freeReprint) view.active = active.record.token;
  if (!cardToken.isEmpty()) {
    // An approved or printing hold means the card is showing the reprint, not the job itself, so
    // the token is left out. A pending hold leaves it in.
    const ReprintHold* h = book.find(cardToken);
    if (!(h && holdIsUnderway(*h))) view.card = cardToken;
  }
  return view;
}

bool reprintJobLiveHere(const QString& token, const ReprintLiveView& view, bool heldElsewhere) {
  // The view uses empty strings for "nothing there", so without this an empty token would equal
  // them and count as live.
  if (token.isEmpty()) return false;
  if (heldElsewhere) return true;
  if (token == view.active || token == view.card) return true;
  return std::find(view.queued.begin(), view.queued.end(), token) != view.queued.end();
}

bool reprintArrivalIsDuplicate(const ReprintHold& hold, const QString& docCheck, const std::vector<int>& pages,
                               bool pagesValid) {
  // Page order matters: {3, 2} does not match {2, 3}. An empty check is ruled out first, since it
  // would equal a hold whose own check is empty.
  return pagesValid && !pages.empty() && !docCheck.isEmpty() &&
         docCheck.compare(hold.docCheck, Qt::CaseInsensitive) == 0 && pages == hold.pages;
}

ReprintState reprintHoldState(const ReprintHold& hold) {
  switch (hold.phase) {
    case ReprintHold::Phase::Approved: return ReprintState::Approved;
    case ReprintHold::Phase::Printing: return ReprintState::Printing;
    default: return ReprintState::Pending;
  }
}

ReprintRefusal judgeReprintApproval(const PrintJobRecord* record, const std::vector<int>& pages) {
  if (!record) return judgeReprintRequest(nullptr, pages, !pages.empty(), false);
  // Works on a copy, so the caller's row keeps its count. With the count at 0, a job at 8 of 8
  // passes the limit while its status is still judged.
  PrintJobRecord uncounted = *record;
  uncounted.reprintRequests = 0;
  return judgeReprintRequest(&uncounted, pages, !pages.empty(), false);
}

ReprintRefusal reprintHoldRecheck(const ReprintHold& hold, const PrintJobRecord* record) {
  // Must come before the null test: a reprint already printing goes on even when its row is gone.
  if (hold.phase == ReprintHold::Phase::Printing) return ReprintRefusal::None;
  if (!record) return ReprintRefusal::UnknownJob;
  const ReprintRefusal r = judgeReprintApproval(record, hold.pages);
  // Other refusals, such as InProgress, become None and leave the hold in place.
  return (r == ReprintRefusal::Collected || r == ReprintRefusal::Refunded) ? r : ReprintRefusal::None;
}

QString reprintResyncProgressJson(const QString& token, const QString& status) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("PRINT_PROGRESS"));
  o.insert(QStringLiteral("token"), token);
  o.insert(QStringLiteral("jobId"), token);
  o.insert(QStringLiteral("status"), status);
  // Running and failed statuses alike report 0.
  o.insert(QStringLiteral("percent"), jobPhase(status) == JobPhase::Succeeded ? 100 : 0);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

ReprintEndingPlan reprintEnding(const QString& token, bool printed, const PrintJobRecord* record,
                                const QString& pages) {
  ReprintEndingPlan plan;
  plan.state = printed ? ReprintState::Printed : ReprintState::Failed;
  // Without a row there is nothing to add the print to, so it stays uncounted.
  plan.counted = printed && record;
  plan.requestsLeft = record ? reprintRequestsLeft(*record) : -1;
  plan.messages.push_back(reprintStateJson(token, plan.state, ReprintRefusal::None, plan.requestsLeft, pages));
  // Reports the job, not the reprint: a failed reprint of a COMPLETED job still sends COMPLETED at
  // 100. Passing false treats the job as not live, so a row saved as PRINTING goes out as FAILED.
  if (record)
    plan.messages.push_back(reprintResyncProgressJson(token, reprintViewOfSavedJob(*record, false).status));
  return plan;
}

bool shouldKeepPrintedCopy(const PrintJobRecord* record, const QString& status, bool freeReprint,
                           const QString& docCheck) {
  if (!record || freeReprint) return false;
  if (!isHexOfLength(docCheck.toStdString(), 64)) return false;
  if (!jobIsFinished(status)) return false;
  // Judges the saved row, which may differ from the status passed in: a print that has just
  // completed keeps nothing if its row is already refunded.
  if (printedCopyReleaseFor(record) != PrintedCopyRelease::Kept) return false;
  if (jobSucceeded(status)) return true;
  if (jobPhase(status) == JobPhase::Failed) return record->printStarted;
  return false;
}

PrintedCopyRelease printedCopyReleaseFor(const PrintJobRecord* record) {
  if (!record) return PrintedCopyRelease::Deleted;
  // The order sets which reason wins: a collected job with a refund under way reports Collected.
  if (record->status.trimmed().compare(QLatin1String("COLLECTED"), Qt::CaseInsensitive) == 0)
    return PrintedCopyRelease::Collected;
  // A non-empty refundState is enough, so "pending" on a COMPLETED row already releases the copy.
  if (jobWasRefunded(record->status) || !record->refundState.isEmpty()) return PrintedCopyRelease::Refunded;
  if (record->reprintRequests >= 8) return PrintedCopyRelease::LimitReached;
  return PrintedCopyRelease::Kept;
}

const char* printedCopyReleaseWord(PrintedCopyRelease release) {
  switch (release) {
    case PrintedCopyRelease::Deleted: return "deleted";
    case PrintedCopyRelease::Collected: return "collected";
    case PrintedCopyRelease::Refunded: return "refunded";
    case PrintedCopyRelease::LimitReached: return "limit_reached";
    default: return "kept";
  }
}

bool activeDocumentAwaitsEnding(const PendingPrint& active, const QString& incomingToken) {
  if (active.freeReprint || active.record.token.isEmpty() || active.record.token == incomingToken) return false;
  return !active.document.isEmpty();
}

bool activeReprintWipedOnDisplace(const PendingPrint& active) {
  return active.freeReprint && !active.document.isEmpty();
}

bool suspendClearsRetention(RetainedKind kind) {
  return kind == RetainedKind::PrintedCopy || kind == RetainedKind::ParkedDocument ||
         kind == RetainedKind::PendingRequest;
}

std::vector<QString> reprintHoldsEndedOnSuspend(const ReprintBook& book) {
  std::vector<QString> out;
  for (const ReprintHold& h : book)
    if (h.phase == ReprintHold::Phase::Pending) out.push_back(h.record.token);
  return out;
}

std::vector<QString> reprintHoldsPastBackstop(const ReprintBook& book, const QMap<QString, qint64>& lastHeard,
                                              qint64 nowMs) {
  std::vector<QString> out;
  for (const ReprintHold& h : book) {
    if (!holdIsUnderway(h)) continue;
    const auto it = lastHeard.constFind(h.record.token);
    const qint64 base = it != lastHeard.constEnd() ? it.value() : h.atMs;
    // In whole milliseconds this means "at least": 1679999 is not yet due, 1680000 is. A token
    // never heard from is timed from the hold's own atMs.
    if (reprintAgeMs(nowMs, base) > kReprintBackstopMs - 1) out.push_back(h.record.token);
  }
  return out;
}

ReprintSignOut reprintSignOutEndings(const ReprintBook& book) {
  ReprintSignOut out;
  for (const ReprintHold& h : book) {
    // Printing holds go in neither list and are left to finish.
    if (h.phase == ReprintHold::Phase::Pending)
      out.expire.push_back(h.record.token);
    else if (h.phase == ReprintHold::Phase::Approved)
      out.fail.push_back(h.record.token);
  }
  return out;
}

bool takeQueuedFreeReprint(std::deque<PendingPrint>& queue, const QString& token) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->freeReprint && it->record.token == token) {
      // Wiped before the erase, which would release the buffer with its contents intact. Returning
      // at once matters too, as erase invalidates the loop's iterator.
      wipeReprintBytes(it->document);
      queue.erase(it);
      return true;
    }
  }
  return false;
}

// --- Endings ------------------------------------------------------------------

void ReprintEndingBook::note(const QString& token, ReprintState state, ReprintRefusal refusal, int requestsLeft,
                             const QString& pages, qint64 nowMs) {
  if (token.isEmpty()) return;
  if (state == ReprintState::Pending || state == ReprintState::Approved || state == ReprintState::Printing) return;
  // Returns before the erase below, so an earlier ending of the token survives.
  if (state == ReprintState::Refused && refusal == ReprintRefusal::NeedDocument) return;
  // Removing the old entry and appending the new one keeps one ending per token, newest at the
  // back. The trim below relies on that order to drop the oldest.
  endings.erase(std::remove_if(endings.begin(), endings.end(),
                               [&](const ReprintLastEnding& e) { return e.token == token; }),
                endings.end());
  ReprintLastEnding e;
  e.token = token;
  e.state = state;
  e.refusal = state == ReprintState::Refused ? refusal : ReprintRefusal::None;
  e.requestsLeft = requestsLeft;
  e.pages = pages;
  e.atMs = nowMs;
  endings.push_back(std::move(e));
  if (endings.size() > kMaxReprintEndings)
    endings.erase(endings.begin(), endings.begin() + static_cast<std::ptrdiff_t>(endings.size() - kMaxReprintEndings));
}

void ReprintEndingBook::expire(qint64 nowMs) {
  endings.erase(std::remove_if(endings.begin(), endings.end(),
                               [&](const ReprintLastEnding& e) {
                                 return reprintAgeMs(nowMs, e.atMs) > kReprintEndingKeepMs - 1;
                               }),
                endings.end());
}

std::vector<QString> reprintRebroadcast(const ReprintBook& book, const ReprintEndingBook& endings, qint64 nowMs,
                                        const ReprintResync& resync) {
  std::vector<QString> out;
  for (const ReprintHold& h : book)
    out.push_back(reprintStateJson(h.record.token, reprintHoldState(h), ReprintRefusal::None,
                                   reprintRequestsLeft(h.record), h.pagesText));
  for (const ReprintLastEnding& e : endings.endings) {
    // Same limit as expire, repeated because the book may not have been swept yet.
    if (reprintAgeMs(nowMs, e.atMs) > kReprintEndingKeepMs - 1) continue;
    // The hold's current state was already sent above; the old ending would contradict it.
    if (book.find(e.token)) continue;
    out.push_back(reprintStateJson(e.token, e.state, e.refusal, e.requestsLeft, e.pages));
    if ((e.state == ReprintState::Printed || e.state == ReprintState::Failed) && resync) {
      QString status;
      if (resync(e.token, &status) && !status.isEmpty()) out.push_back(reprintResyncProgressJson(e.token, status));
    }
  }
  return out;
}
