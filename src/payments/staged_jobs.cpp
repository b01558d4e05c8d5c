/*
 * Keeps uploaded print jobs in a StagedBook until they are paid, deleted or expire. A job enters
 * through stageJob; stagedPaymentChecksDue then picks the tokens whose payment is to be asked
 * about, and the begin and end calls bracket each look or claim with in-flight flags that hold
 * back the other steps. noteStagedPaymentAnswer records what an answer proves about a claim, and
 * claimMaybeSpent then decides how long the job stays and whether it may be deleted. A job leaves
 * by releasePaidJob, unstageJob or the expiry sweep.
 */
#include "payments/staged_jobs.h"

#include <chrono>

#include "jobs/printer_name.h"

namespace {

// Both limits are strict, so a job aged exactly kStagedWindowMs stays. After the window a job
// waits for its final look or the end of the grace time, and for calls in flight. With a possibly
// spent claim only the ceiling counts, and even a call in flight does not hold the job past it.
bool expiresNow(const StagedJob& j, std::int64_t now) {
  if (j.paid || j.stagedAtMs <= 0) return false;
  const std::int64_t age = now - j.stagedAtMs;
  if (age <= kStagedWindowMs) return false;
  if (j.claimMaybeSpent) return age > kStagedCeilingMs;  // the ceiling is hard
  return (j.finalLookDone || age > kStagedGraceMs) && !j.lookInFlight && !j.claimInFlight;
}

// The sweep without pruning the lift memory.
void sweep(StagedBook& book, std::int64_t now, std::vector<StagedJob>* expired) {
  // Jobs are moved into a new vector, so pointers obtained from findStagedJob do not survive a
  // sweep.
  std::vector<StagedJob> kept;
  kept.reserve(book.jobs.size());
  for (StagedJob& j : book.jobs) {
    if (!expiresNow(j, now)) {
      kept.push_back(std::move(j));
      continue;
    }
    // Read the token before the move below empties the job. The stamp comes from book.clock(), not
    // now, because expireStagedJobs measures its age with that same clock.
    if (j.claimMaybeSpent) book.lifted[j.record.token] = book.clock();
    if (expired) expired->push_back(std::move(j));
  }
  book.jobs = std::move(kept);
}

}  // namespace

const char* stageRefusalName(StageRefusal refusal) {
  switch (refusal) {
    case StageRefusal::OverCap:
      return "over_cap";
    case StageRefusal::AlreadyStaged:
      return "already_staged";
    case StageRefusal::NoToken:
      return "no_token";
    case StageRefusal::PrinterNotReady:
      return "printer_not_ready";
    default:
      return "none";
  }
}

std::int64_t stagedMonotonicMs() {
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1. The steady clock never runs backwards,
  // so ages do not jump when the system time is changed, but the values are no calendar time.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}

std::int64_t StagedBook::bytesStaged() const {
  std::int64_t n = 0;
  for (const StagedJob& j : jobs) n += j.bytes.size();
  return n;
}

// A repeated token is reported as AlreadyStaged even when the book is full. A job that brings the
// total exactly to kStagedByteCap still fits.
StageRefusal canStage(const StagedBook& book, const QString& token, std::int64_t size) {
  if (token.isEmpty()) return StageRefusal::NoToken;
  if (findStagedJob(book, token)) return StageRefusal::AlreadyStaged;
  if (book.bytesStaged() + size > kStagedByteCap) return StageRefusal::OverCap;
  return StageRefusal::None;
}

// Printer readiness comes last, so a refusal by the book itself takes precedence over
// PrinterNotReady.
StageRefusal canStageForShop(const StagedBook& book, const QString& token, std::int64_t size, bool printerReady) {
  const StageRefusal r = canStage(book, token, size);
  if (r == StageRefusal::None && !printerReady) return StageRefusal::PrinterNotReady;
  return r;
}

bool stageJob(StagedBook& book, StagedJob job, std::int64_t now, std::vector<StagedJob>* expired) {
  // Sweeping first frees the bytes and tokens of expired jobs before the check. The expired list
  // can therefore gain jobs even when this call returns false.
  sweep(book, now, expired);
  if (canStage(book, job.record.token, job.bytes.size()) != StageRefusal::None) return false;
  job.stagedAtMs = now;
  job.paid = false;
  // The token is live again, so stagedLiftedMaybeSpent stops reporting its earlier removal.
  book.lifted.erase(job.record.token);
  book.jobs.push_back(std::move(job));
  return true;
}

// The pointer refers into book.jobs and holds only until a job is added or removed.
StagedJob* findStagedJob(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (j.record.token == token) return &j;
  return nullptr;
}

const StagedJob* findStagedJob(const StagedBook& book, const QString& token) {
  for (const StagedJob& j : book.jobs)
    if (j.record.token == token) return &j;
  return nullptr;
}

std::int64_t stagedExpiresInMs(const StagedJob& job, std::int64_t now) {
  // A job without a stage time has not started its window, so the full length is reported.
  if (job.stagedAtMs <= 0) return kStagedWindowMs;
  const std::int64_t left = job.stagedAtMs + kStagedWindowMs - now;
  // Zero means the window is over, not that the job is gone: the grace time or a possibly spent
  // claim can keep it longer.
  return left < 0 ? 0 : left;
}

bool restageSettings(StagedBook& book, const QString& token, const PrintJobRecord& edited) {
  StagedJob* j = findStagedJob(book, token);
  // A claim begun by the poll does not block edits; any other claim in flight does.
  if (!j || j->paid || (j->claimInFlight && !j->pollClaim)) return false;
  PrintJobRecord& r = j->record;
  r.amount = edited.amount;
  r.totalPages = edited.totalPages;
  r.copies = edited.copies;
  r.colorMode = edited.colorMode;
  r.duplexMode = edited.duplexMode;
  r.selectedPagesStr = edited.selectedPagesStr;
  r.selectedPages = edited.selectedPages;
  r.printerName = sanitizeRequestedPrinterName(edited.printerName);
  return true;
}

// DeleteNow removes nothing here; the caller still has to unstage the job. A deferred delete also
// asks for a look, so that the open payment question is settled sooner.
CustomerDeleteAnswer requestCustomerDelete(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  if (!j) return CustomerDeleteAnswer::NotStaged;
  if (j->paid) return CustomerDeleteAnswer::RefusedPaid;
  if (j->claimInFlight || j->lookInFlight || j->claimMaybeSpent) {
    j->deleteDeferred = true;
    j->lookRequested = true;
    return CustomerDeleteAnswer::Deferred;
  }
  return CustomerDeleteAnswer::DeleteNow;
}

bool takeDeferredDelete(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  // Succeeds once per deferral, and only when no call is running and no claim may be spent. The
  // job itself stays in the book.
  if (!j || !j->deleteDeferred || j->paid || j->lookInFlight || j->claimInFlight || j->claimMaybeSpent) return false;
  j->deleteDeferred = false;
  return true;
}

void cancelDeferredDelete(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (j.record.token == token) j.deleteDeferred = false;
}

void markServerSaysPrint(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (j.record.token == token) j.serverSaysPrint = true;
}

bool takeServerSaysPrint(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs) {
    if (j.record.token == token && j.serverSaysPrint) {
      j.serverSaysPrint = false;
      return true;
    }
  }
  return false;
}

void expireStagedJobs(StagedBook& book, std::int64_t now, std::vector<StagedJob>* expired) {
  // Old entries are pruned before the sweep, which may add new ones stamped with the current
  // clock.
  const std::int64_t t = book.clock();
  for (auto it = book.lifted.begin(); it != book.lifted.end();) {
    if (t - it->second > kClaimNonceKeepMs)
      it = book.lifted.erase(it);
    else
      ++it;
  }
  sweep(book, now, expired);
}

bool unstageJob(StagedBook& book, const QString& token, StagedJob* out) {
  for (auto it = book.jobs.begin(); it != book.jobs.end(); ++it) {
    if (it->record.token != token) continue;
    // Unlike releasePaidJob, this refuses while a claim is running or may have been spent, since
    // the payment could still turn out to be used.
    if (it->paid || it->claimInFlight || it->claimMaybeSpent) return false;
    if (out) *out = std::move(*it);
    book.jobs.erase(it);
    return true;
  }
  return false;
}

bool releasePaidJob(StagedBook& book, const QString& token, StagedJob* out) {
  for (auto it = book.jobs.begin(); it != book.jobs.end(); ++it) {
    if (it->record.token != token) continue;
    // Set before the move so the job handed out carries paid = true. Claim flags are not checked,
    // and a second call for the token finds nothing and returns false.
    it->paid = true;
    if (out) *out = std::move(*it);
    book.jobs.erase(it);
    return true;
  }
  return false;
}

// --- Looks and claims -----------------------------------------------------------------

std::vector<QString> stagedPaymentChecksDue(const StagedBook& book, std::int64_t now) {
  std::vector<QString> due;
  for (const StagedJob& j : book.jobs) {
    if (j.paid || j.claimInFlight || j.lookInFlight || j.stagedAtMs <= 0) continue;
    const std::int64_t age = now - j.stagedAtMs;
    // For whole milliseconds this means at least kStagedLookIntervalMs since the last look began.
    const bool sinceLast = now - j.lastLookAtMs > kStagedLookIntervalMs - 1;
    // True when no look has begun after the window. It makes one look due as soon as the window
    // closes, without waiting for the interval; later ones are spaced by it.
    const bool lastInside = j.lastLookAtMs == 0 || j.lastLookAtMs - j.stagedAtMs <= kStagedWindowMs;
    bool isDue = false;
    if (age <= kStagedWindowMs) {
      // A requested look skips the waiting times, but only inside the window.
      if (j.lookRequested)
        isDue = true;
      else if (j.lastLookAtMs == 0)
        isDue = age > kStagedFirstLookMs - 1;
      else
        isDue = sinceLast;
    } else if (j.claimMaybeSpent) {
      if (age > kStagedCeilingMs)
        isDue = false;
      else
        isDue = lastInside || sinceLast;
    } else if (!j.finalLookDone) {
      isDue = lastInside || sinceLast;
    }
    if (isDue) due.push_back(j.record.token);
  }
  return due;
}

bool beginStagedPaymentCheck(StagedBook& book, const QString& token, std::int64_t now) {
  StagedJob* j = findStagedJob(book, token);
  if (!j || j->paid || j->claimInFlight || j->lookInFlight) return false;
  j->lookInFlight = true;
  // Cleared at the start, not the end, so a request arriving during this look survives and makes
  // another one due.
  j->lookRequested = false;
  j->lastLookAtMs = now;
  return true;
}

void endStagedPaymentCheck(StagedBook& book, const QString& token, bool answered) {
  StagedJob* j = findStagedJob(book, token);
  if (!j) return;
  j->lookInFlight = false;
  // The start of the look counts, not its answer. With a window W, a look begun at age W is not
  // final even if answered later; one begun at W + 1 is. An unanswered look leaves the final one
  // still to do.
  if (answered && j->stagedAtMs > 0 && j->lastLookAtMs - j->stagedAtMs > kStagedWindowMs) j->finalLookDone = true;
}

void requestStagedPaymentChecks(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (token.isEmpty() || j.record.token == token) j.lookRequested = true;
}

// Numbers the asks in sending order, which lets noteStagedPaymentAnswer recognise answers that
// arrive late.
std::uint64_t stagedAskSent(StagedBook& book) { return ++book.asksSent; }

bool beginStagedPaymentClaim(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  if (!j || j->paid || j->claimInFlight) return false;
  j->claimInFlight = true;
  return true;
}

void abandonStagedPaymentClaim(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  if (!j) return;
  j->claimInFlight = false;
  j->pollClaim = false;
}

// The poll claims only for a job with content, a digest and a known page count, and not while a
// delete is waiting.
bool stagedPollMayClaim(const StagedJob& job) {
  return !job.paid && !job.claimInFlight && !job.deleteDeferred && !job.bytes.isEmpty() && !job.digest.isEmpty() &&
         job.record.docPages > 0;
}

bool beginStagedPollClaim(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  // A poll claim is made inside a running look, so beginStagedPaymentCheck must come first.
  if (!j || !j->lookInFlight || !stagedPollMayClaim(*j)) return false;
  if (!beginStagedPaymentClaim(book, token)) return false;
  j->pollClaim = true;
  // Drops a mark left by an earlier poll claim that was abandoned, which does not clear it.
  j->confirmDuringPollClaim = false;
  return true;
}

bool noteConfirmDuringPollClaim(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  if (!j || !j->claimInFlight || !j->pollClaim) return false;
  j->confirmDuringPollClaim = true;
  return true;
}

// Returns whether a confirm arrived during the poll claim, so the caller can follow it up. False
// also when no poll claim was running.
bool endStagedPollClaim(StagedBook& book, const QString& token) {
  StagedJob* j = findStagedJob(book, token);
  if (!j || !j->pollClaim) return false;
  const bool turnedAway = j->confirmDuringPollClaim;
  j->claimInFlight = false;
  j->pollClaim = false;
  j->confirmDuringPollClaim = false;
  return turnedAway;
}

void noteStagedPaymentAnswer(StagedBook& book, const QString& token, bool wasClaim, const PaymentVerdict& verdict,
                             std::uint64_t ask) {
  StagedJob* j = findStagedJob(book, token);
  if (!j) return;
  if (wasClaim && verdict.claimUnanswered) {
    j->claimMaybeSpent = true;
    // Keeps the highest number, so answers to earlier asks cannot clear the doubt. If look 7 and
    // claim 8 are sent and 8 goes unanswered, a late answer to 7 is ignored, while one to 9 may
    // settle it.
    if (ask > j->maybeSpentAsk) j->maybeSpentAsk = ask;
    return;
  }
  if (ask <= j->maybeSpentAsk) return;  // sent before the unanswered claim: it settles nothing
  if (wasClaim) {
    // A transient claim answer leaves the doubt standing, except ticket_unavailable, which clears
    // it.
    if (!verdict.transient || verdict.refusal == QLatin1String("ticket_unavailable")) j->claimMaybeSpent = false;
    return;
  }
  // A look clears the doubt only with a definite unpaid answer while payments are enabled; a paid
  // answer leaves it.
  if (!verdict.transient && !verdict.paid && !verdict.paymentsDisabled) j->claimMaybeSpent = false;
}

// Release needs a paid verdict with payments enabled. An empty refusal, unpaid or no_record may
// still change, so the job waits; any other lasting refusal ends it.
StagedPollAction stagedPollAction(const PaymentVerdict& verdict) {
  if (verdict.paid) return verdict.paymentsDisabled ? StagedPollAction::Wait : StagedPollAction::Release;
  if (verdict.transient || verdict.paymentsDisabled) return StagedPollAction::Wait;
  if (verdict.refusal.isEmpty() || verdict.refusal == QLatin1String("unpaid") ||
      verdict.refusal == QLatin1String("no_record"))
    return StagedPollAction::Wait;
  return StagedPollAction::Refuse;
}

bool stagedClaimMayBeSpent(const StagedBook& book, const QString& token) {
  const StagedJob* j = findStagedJob(book, token);
  return j && j->claimMaybeSpent;
}

// Answers for jobs the sweep has already removed, where stagedClaimMayBeSpent can only see those
// still staged.
bool stagedLiftedMaybeSpent(const StagedBook& book, const QString& token) { return book.lifted.count(token) > 0; }

// The second field stays empty when a claim may be spent, whatever the printer's state; only an
// unused payment gets a reason code.
DropNotice stagedDropNotice(bool claimMaybeSpent, bool printerDown) {
  if (claimMaybeSpent) {
    if (!printerDown) return DropNotice{claimGaveUpSentence(), ""};
    return DropNotice{
        "The printer was not available, so nothing was printed. Your online payment is refunded automatically, so "
        "the outlet need not refund it by hand. Please show this order to the outlet.",
        ""};
  }
  if (printerDown)
    return DropNotice{
        "The outlet's printer was not available, so nothing was printed and your payment was not used. It will be "
        "refunded.",
        "printer_unavailable"};
  return DropNotice{"Payment was not completed in time. Please upload it again.", "payment_timeout"};
}
