/*
 * Tracks claims that ended without a final verdict, in a locked list of nonces and an unlocked
 * list of paid documents. In the nonce book keepUnanswered adds at the back, settle removes by
 * token and pruning works from the front, so the deque must stay in order of age. In the pending
 * book a job goes from holdAfterTransient to beginRetry and back until settle, the window or the
 * byte cap ends it. The free functions supply the retry delay and the wording of the endings.
 */
#include "payments/claim_retry.h"

#include <algorithm>

#include "payments/staged_jobs.h"
#include "platform/tick_clock.h"

namespace {

// The book's bound on kept nonces (exactly this many survive an overflow).
constexpr std::size_t kClaimNonceMaxEntries = 256;

// The survivors keep their order, which pruneLocked relies on to find the oldest entry at the
// front.
template <typename Pred>
void eraseWhere(std::deque<ClaimNonceBook::Entry>& entries, Pred pred) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), pred), entries.end());
}

}  // namespace

std::int64_t claimNonceMonotonicMs() { return platform::monotonicMs(); }

std::string ClaimNonceBook::nonceFor(const std::string& token, const std::string& digest,
                                     const std::string& candidate) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Pruning comes before the search, so an expired nonce is never handed out again.
  pruneLocked();
  for (const Entry& e : entries_)
    if (e.token == token && e.digest == digest) return e.nonce;
  return candidate;
}

void ClaimNonceBook::keepUnanswered(const std::string& token, const std::string& digest, const std::string& nonce) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Removing the old entry first keeps one per token and moves a renewed one to the back with a
  // new time, so a repeated failure restarts the keep time.
  eraseWhere(entries_, [&](const Entry& e) { return e.token == token; });
  entries_.push_back(Entry{token, digest, nonce, clock_()});
  pruneLocked();
}

void ClaimNonceBook::settle(const std::string& token) {
  std::lock_guard<std::mutex> lk(mutex_);
  eraseWhere(entries_, [&](const Entry& e) { return e.token == token; });
}

bool ClaimNonceBook::holds(const std::string& token) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
}

void ClaimNonceBook::setClockForTest(Clock clock) {
  std::lock_guard<std::mutex> lk(mutex_);
  clock_ = clock;
}

void ClaimNonceBook::clearForTest() {
  std::lock_guard<std::mutex> lk(mutex_);
  entries_.clear();
}

void ClaimNonceBook::pruneLocked() {
  const std::int64_t now = clock_();
  // Stops at the first entry that is young enough, since those behind it were kept later. With the
  // limit at 3600000, an entry kept at 1000000 stays at 4600000 and goes at 4600001.
  while (!entries_.empty()) {
    // Signed: an entry from the clock's future counts as young.
    if (now - entries_.front().keptAtMs > kClaimNonceKeepMs || entries_.size() > kClaimNonceMaxEntries)
      entries_.pop_front();
    else
      break;
  }
}

ClaimNonceBook& claimNonceBook() {
  static ClaimNonceBook book(&claimNonceMonotonicMs);
  return book;
}

// --- Pending claims -------------------------------------------------------------

bool ClaimPendingBook::holdAfterTransient(const PrintJobRecord& record, const QByteArray& bytes,
                                          const QString& digest, std::int64_t nowMs, std::int64_t* nextDelayMs,
                                          ClaimPending* givenUp) {
  auto it = std::find_if(items.begin(), items.end(),
                         [&](const ClaimPending& p) { return p.record.token == record.token; });
  if (it == items.end()) {
    // The newcomer counts towards the cap before it is stored; a total exactly at the cap is still
    // held.
    std::int64_t total = static_cast<std::int64_t>(bytes.size());
    for (const ClaimPending& p : items) total += p.bytes.size();
    if (total > kClaimPendingByteCap) {
      // Nothing held is evicted to make room; the caller still has the document.
      if (givenUp) {
        *givenUp = ClaimPending();
        givenUp->record = record;
        givenUp->digest = digest;
        givenUp->attempts = 1;
        givenUp->heldAtMs = nowMs;
      }
      return true;
    }
    ClaimPending p;
    p.record = record;
    p.bytes = bytes;
    p.digest = digest;
    p.heldAtMs = nowMs;
    items.push_back(std::move(p));
    it = items.end() - 1;
  }
  // A repeat never replaces what was first held.
  it->attempts += 1;
  // The failure ends the retry in flight, so beginRetry can succeed again.
  it->retrying = false;
  // Whole milliseconds make this the same as reaching the window: held at 5000000 and failing at
  // 5600000 gives 600000 > 599999, so the claim is given up.
  if (nowMs - it->heldAtMs > kClaimPendingWindowMs - 1) {
    // The copy must precede the erase, which invalidates the iterator.
    if (givenUp) *givenUp = *it;
    items.erase(it);
    return true;
  }
  if (nextDelayMs) *nextDelayMs = claimRetryDelayMs(it->attempts);
  return false;
}

// The pointer aims into the vector and is good only until items is next added to or erased from.
ClaimPending* ClaimPendingBook::find(const QString& token) {
  for (ClaimPending& p : items)
    if (p.record.token == token) return &p;
  return nullptr;
}

bool ClaimPendingBook::beginRetry(const QString& token, ClaimPending* copy) {
  ClaimPending* p = find(token);
  if (!p || p->retrying) return false;
  p->retrying = true;
  if (copy) *copy = *p;
  return true;
}

void ClaimPendingBook::settle(const QString& token) {
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const ClaimPending& p) { return p.record.token == token; }),
              items.end());
}

bool ClaimPendingBook::holds(const QString& token) const {
  return std::any_of(items.begin(), items.end(), [&](const ClaimPending& p) { return p.record.token == token; });
}

bool ClaimPendingBook::refreshBytes(const QString& token, const QByteArray& bytes, const QString& digest) {
  ClaimPending* p = find(token);
  if (!p) return false;
  // Under another digest, or none, the held bytes stay, so bytes and digest keep matching; the
  // caller still hears that the token is held.
  if (!digest.isEmpty() && digest == p->digest) p->bytes = bytes;
  return true;
}

std::int64_t ClaimPendingBook::bytesHeld() const {
  std::int64_t n = 0;
  for (const ClaimPending& p : items) n += p.bytes.size();
  return n;
}

std::vector<QString> ClaimPendingBook::tokens() const {
  std::vector<QString> out;
  out.reserve(items.size());
  for (const ClaimPending& p : items) out.push_back(p.record.token);
  return out;
}

std::int64_t claimRetryDelayMs(int failures) {
  if (failures <= 0) return 2000;
  // Doubles per failure: 1000 << 1 is 2000 and 1000 << 4 is 16000. The test also bounds the shift.
  if (failures <= 4) return std::int64_t(1000) << failures;
  return 30000;
}

const char* claimPendingSentence() {
  return "The outlet couldn't start your print just now. It will try again in a moment.";
}

const char* claimGaveUpSentence() {
  return "The outlet couldn't confirm your payment just now, so nothing was printed. Please show this to the outlet.";
}

ClaimGiveUp claimGiveUpEnding(bool printerDown, bool claimMaybeSpent) {
  // With the printer up, claimMaybeSpent has no effect on the ending.
  if (!printerDown) return ClaimGiveUp{claimGaveUpSentence(), "", false};
  // The service refunds a paid job the node held and did not print, claimed or not.
  const DropNotice notice = stagedDropNotice(claimMaybeSpent, true);
  return ClaimGiveUp{notice.sentence, notice.reason, true};
}
