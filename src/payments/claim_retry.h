#pragma once
// Claims that got no answer. A claim that went out and came back with nothing
// definite may still have been taken by the service, so its nonce is kept and
// the next claim of the same job and bytes repeats it: the service then serves
// the ticket it already issued instead of charging again. The nonce book is
// one per process and guards itself; the pending-claim book holds paid jobs
// whose claim is retried with a back-off and is the window's (GUI thread, no
// lock).
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/print_job_record.h"

// How long an unanswered nonce is remembered, on the book's clock.
constexpr std::int64_t kClaimNonceKeepMs = 3600000;
// A held claim whose next failure comes at or after this age is given up.
constexpr std::int64_t kClaimPendingWindowMs = 600000;

// The steady clock in whole milliseconds: changing the PC's date or time
// neither shortens nor lengthens how long a nonce is remembered.
std::int64_t claimNonceMonotonicMs();

class ClaimNonceBook {
 public:
  struct Entry {
    std::string token;
    std::string digest;
    std::string nonce;
    std::int64_t keptAtMs = 0;
  };
  using Clock = std::int64_t (*)();

  explicit ClaimNonceBook(Clock clock = &claimNonceMonotonicMs) : clock_(clock) {}
  ClaimNonceBook(const ClaimNonceBook&) = delete;
  ClaimNonceBook& operator=(const ClaimNonceBook&) = delete;

  // The kept nonce of an unanswered claim of this token and digest, else the
  // candidate. Adds nothing.
  std::string nonceFor(const std::string& token, const std::string& digest, const std::string& candidate);
  // A claim with this nonce got no definite answer; replaces any entry of the token.
  void keepUnanswered(const std::string& token, const std::string& digest, const std::string& nonce);
  // A claim of this token got a definite answer.
  void settle(const std::string& token);
  // Whether any entry of the token is kept (an expired one counts until pruned).
  bool holds(const std::string& token) const;

  // Self-tests run their own books on a clock they advance by hand. The clock
  // is read under the book's lock and must not call back into the book.
  void setClockForTest(Clock clock);
  void clearForTest();

 private:
  void pruneLocked();

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest at the front
  Clock clock_;
};

// The process's one book, on the monotonic clock.
ClaimNonceBook& claimNonceBook();

// One paid job whose claim ended without a final verdict.
struct ClaimPending {
  PrintJobRecord record;  // as it stood at the first hold; its token is the key
  QByteArray bytes;
  QString digest;
  std::int32_t attempts = 0;  // claims that ended without a final verdict
  std::int64_t heldAtMs = 0;  // the caller's clock at the first hold
  bool retrying = false;      // a retry is in flight
};

class ClaimPendingBook {
 public:
  // After every claim that ended without a final verdict. False: held, retry
  // after *nextDelayMs. True: given up (nothing held for the token any more;
  // *givenUp describes it, without bytes when it was never held).
  bool holdAfterTransient(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest,
                          std::int64_t nowMs, std::int64_t* nextDelayMs, ClaimPending* givenUp);
  ClaimPending* find(const QString& token);
  // Marks a retry in flight; false when nothing is held or one already is.
  bool beginRetry(const QString& token, ClaimPending* copy);
  void settle(const QString& token);
  bool holds(const QString& token) const;
  // A document arrived again for a held claim: true means it joins the held
  // claim (its bytes replace the held ones only under the held digest).
  bool refreshBytes(const QString& token, const QByteArray& bytes, const QString& digest);
  std::int64_t bytesHeld() const;
  std::vector<QString> tokens() const;

  std::vector<ClaimPending> items;  // in the order first held, one per token
};

// The held copies together may reach this many bytes, and no more.
constexpr std::int64_t kClaimPendingByteCap = 134217728;

// How a given-up claim ends: the phone's sentence and reason word (empty when
// none) and whether the job is reported to the service as dropped.
struct ClaimGiveUp {
  const char* sentence = "";
  const char* reason = "";
  bool reportDropped = false;
};

std::int64_t claimRetryDelayMs(int failures);
const char* claimPendingSentence();
const char* claimGaveUpSentence();
ClaimGiveUp claimGiveUpEnding(bool printerDown, bool claimMaybeSpent);

// The nonce book, the payment check's nonce handling, the pending-claim book
// and the endings; returns the number of failed rules.
int runClaimRetrySelfTest();
