#pragma once
// Staged jobs: documents received before their payment is confirmed, held in
// memory (never on disk) by the window until a payment claim releases them or
// their payment window runs out. The book is a plain value with free
// functions over it: it never blocks, never touches the network, the disk or
// the printers, and takes the time from its callers (wall-clock ms), except
// for its memory of jobs lifted at the ceiling, which runs on its own
// monotonic clock so that a wall clock set forward does not forget a lift.
// GUI thread only; no lock.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

#include "jobs/print_job_record.h"
#include "payments/claim_retry.h"
#include "payments/node_payments.h"

// The sum of all staged documents may reach this, and no more.
constexpr std::int64_t kStagedByteCap = 73400320;
constexpr std::int64_t kStagedWindowMs = 600000;
constexpr std::int64_t kStagedGraceMs = 720000;
constexpr std::int64_t kStagedCeilingMs = 1200000;
constexpr std::int64_t kStagedFirstLookMs = 10000;
constexpr std::int64_t kStagedLookIntervalMs = 8000;

enum class StageRefusal : int {
  None = 0,
  OverCap = 1,
  AlreadyStaged = 2,
  NoToken = 3,
  PrinterNotReady = 4,
};

// "none", "over_cap", "already_staged", "no_token", "printer_not_ready";
// any other value "none".
const char* stageRefusalName(StageRefusal refusal);

struct StagedJob {
  PrintJobRecord record;  // its token is the job's key
  QByteArray bytes;       // the whole document
  std::int64_t stagedAtMs = 0;  // 0 until stageJob stamps it
  QString digest;         // SHA-256 text as verified at delivery; a claim is bound to it
  bool paid = false;      // set on the way out by releasePaidJob
  std::int64_t lastLookAtMs = 0;  // start of the newest look; 0 = none yet
  bool lookInFlight = false;
  bool claimInFlight = false;  // the claim gate is taken
  bool lookRequested = false;  // a look is wanted at once
  bool serverSaysPrint = false;
  bool deleteDeferred = false;  // the customer's delete waits for an answer
  bool finalLookDone = false;   // a look begun past the window has come back
  bool pollClaim = false;       // the claim in flight is the poll's own
  bool confirmDuringPollClaim = false;
  bool claimMaybeSpent = false;  // a claim went out and got no answer
  std::uint64_t maybeSpentAsk = 0;  // answers to asks up to this number are ignored
};

// Whole milliseconds of the steady clock.
std::int64_t stagedMonotonicMs();

struct StagedBook {
  std::vector<StagedJob> jobs;  // in staging order
  std::uint64_t asksSent = 0;
  // Jobs dropped at the ceiling while maybe spent, with the drop's time on clock.
  std::map<QString, std::int64_t> lifted;
  std::int64_t (*clock)() = &stagedMonotonicMs;

  std::int64_t bytesStaged() const;
};

enum class CustomerDeleteAnswer : int { NotStaged = 0, DeleteNow = 1, Deferred = 2, RefusedPaid = 3 };

// What a look's verdict means for a staged job.
enum class StagedPollAction : int { Wait = 0, Release = 1, Refuse = 2 };

// --- The book --------------------------------------------------------------------
// No token, a duplicate and the budget are reported before readiness.
StageRefusal canStage(const StagedBook& book, const QString& token, std::int64_t size);
StageRefusal canStageForShop(const StagedBook& book, const QString& token, std::int64_t size, bool printerReady);
// Sweeps first (jobs it drops go to expired), then stages unless refused.
bool stageJob(StagedBook& book, StagedJob job, std::int64_t now, std::vector<StagedJob>* expired = nullptr);
StagedJob* findStagedJob(StagedBook& book, const QString& token);
const StagedJob* findStagedJob(const StagedBook& book, const QString& token);
// 600,000 for an unstamped job; never negative.
std::int64_t stagedExpiresInMs(const StagedJob& job, std::int64_t now);
// Copies the settings that would print; never the token, owner, name or document.
bool restageSettings(StagedBook& book, const QString& token, const PrintJobRecord& edited);
CustomerDeleteAnswer requestCustomerDelete(StagedBook& book, const QString& token);
bool takeDeferredDelete(StagedBook& book, const QString& token);
void cancelDeferredDelete(StagedBook& book, const QString& token);
void markServerSaysPrint(StagedBook& book, const QString& token);
bool takeServerSaysPrint(StagedBook& book, const QString& token);
void expireStagedJobs(StagedBook& book, std::int64_t now, std::vector<StagedJob>* expired = nullptr);
// Refuses paid, claim-in-flight and maybe-spent jobs (a look in flight does not block).
bool unstageJob(StagedBook& book, const QString& token, StagedJob* out = nullptr);
bool releasePaidJob(StagedBook& book, const QString& token, StagedJob* out = nullptr);

// --- Looks and claims --------------------------------------------------------------
std::vector<QString> stagedPaymentChecksDue(const StagedBook& book, std::int64_t now);
bool beginStagedPaymentCheck(StagedBook& book, const QString& token, std::int64_t now);
void endStagedPaymentCheck(StagedBook& book, const QString& token, bool answered);
// Every staged job when the token is empty.
void requestStagedPaymentChecks(StagedBook& book, const QString& token);
// The number of the ask being sent; the first is 1.
std::uint64_t stagedAskSent(StagedBook& book);
bool beginStagedPaymentClaim(StagedBook& book, const QString& token);
void abandonStagedPaymentClaim(StagedBook& book, const QString& token);
bool stagedPollMayClaim(const StagedJob& job);
bool beginStagedPollClaim(StagedBook& book, const QString& token);
bool noteConfirmDuringPollClaim(StagedBook& book, const QString& token);
bool endStagedPollClaim(StagedBook& book, const QString& token);
void noteStagedPaymentAnswer(StagedBook& book, const QString& token, bool wasClaim, const PaymentVerdict& verdict,
                             std::uint64_t ask);
StagedPollAction stagedPollAction(const PaymentVerdict& verdict);
bool stagedClaimMayBeSpent(const StagedBook& book, const QString& token);
bool stagedLiftedMaybeSpent(const StagedBook& book, const QString& token);

// What a phone is told when its staged or held job is dropped: the sentence
// for the customer and a reason word (empty when none is sent).
struct DropNotice {
  const char* sentence = "";
  const char* reason = "";
};

// A job whose claim may have spent the payment is never told to upload again
// or that its payment was not used, and gets no reason word.
DropNotice stagedDropNotice(bool claimMaybeSpent, bool printerDown);

// Checks the staging rules; logs one line per rule and a closing line, and
// returns the number of failed rules.
int runStagedJobsSelfTest();
