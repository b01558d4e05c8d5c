#pragma once
// The pure rules of updating: whether an offered release is installed here
// (version order, staged rollout, minimum version, a version rolled back
// from, probation), whether the shop is idle enough to run an installer, and
// the probation of a new build at each start and while it runs. Plain records
// in, verdicts out: nothing here reads settings, clocks or files.
#include <QString>

#include <cstdint>

// What may hold an update back.
struct NodeWorkSnapshot {
  bool printing = false;   // a job is printing now
  int queued = 0;          // documents waiting in the print queue
  int heldForPayment = 0;  // documents held until they are paid for
  int jamDecisions = 0;    // paper jams waiting for the outlet's decision
  int refundsPending = 0;  // refunds not yet settled with the service
};

enum class UpdateGateAction : int { Install = 0, Wait = 1, GiveUp = 2 };

// One offer of the version manifest.
struct UpdateOffer {
  QString currentVersion;
  QString offeredVersion;
  QString minVersion;       // empty when the manifest names none
  int rolloutPercent = 100; // the percent to apply (effectiveRolloutPercent, or 100 for a manual check)
};

enum class UpdateVerdict : int { UpToDate = 0, Install = 1, NotInRollout = 2, KnownBad = 3, OnProbation = 4 };

// The persisted probation and rollback state (settings keys = member names).
struct UpdateHealthState {
  QString probVersion;        // the version on probation; empty when none
  QString probFrom;           // the version it replaced
  int probFailedStarts = 0;   // starts whose previous run ended without an orderly exit
  bool probRunOpen = false;   // a run of probVersion has not exited in order
  std::int64_t probSinceMs = 0;
  QString badVersion;         // the version last rolled back from
  int rollbackAttempts = 0;   // rollbacks tried away from badVersion
  bool rollbackSettled = true;  // no rollback under way
  QString lastRunVersion;     // the version of the previous start
};

enum class StartupAction : int {
  None = 0,
  BeginProbation = 1,
  ContinueProbation = 2,
  RollBack = 3,
  CannotRollBack = 4,
  RollbackLanded = 5,
};

enum class ProbationVerdict : int { KeepWaiting = 0, Healthy = 1, RollBack = 2 };

namespace UpdatePolicy {
constexpr int kIdleGateTries = 90;
constexpr std::int64_t kHealthyUpMs = 600000;
constexpr std::int64_t kRollbackEligibleMs = 1800000;
constexpr std::int64_t kMaxCreditStepMs = 120000;
constexpr int kFailedStartsBeforeRollback = 2;
constexpr int kRollbackAttemptsPerVersion = 2;
constexpr int kRolloutBuckets = 100;
constexpr const char kRolloutSalt[] = "tarnwick-rollout-v1:";
}  // namespace UpdatePolicy

// The reason word of the first thing that holds an install back, or null.
const char* updateBlockedBy(const NodeWorkSnapshot& work);
// tries: the looks already made at the shop for this installer.
UpdateGateAction updateGate(const NodeWorkSnapshot& work, int tries);
// 0..99, the same for the same install id.
int rolloutBucket(const QString& installId);
// 0..100: 100 for no value or NaN, clamped, rounded down.
int effectiveRolloutPercent(bool present, double value);
// The one version order: dot-separated numbers, missing or unreadable parts 0.
bool isNewerVersion(const QString& current, const QString& candidate);
UpdateVerdict decideUpdate(const UpdateOffer& offer, int bucket, const QString& badVersion, bool onProbation);
// Records a rollback away from version; false (nothing changed) when its
// attempts are spent. The caller saves the state before touching any file.
bool markRollingBack(UpdateHealthState& state, const QString& version);
// Changes the state; the caller saves it.
StartupAction decideStartup(UpdateHealthState& state, const QString& running, bool previousBuildPresent,
                            std::int64_t nowMs);
ProbationVerdict decideWhileRunning(std::int64_t upMs, bool signalled, std::int64_t eligibleMs);
// Why probation time is not running ("node inactive", "no network yet"), or null.
const char* probationPauseReason(bool active, bool networkUp);
std::int64_t probationCredit(bool previousLookEligible, bool thisLookEligible, std::int64_t stepMs);
const char* updateVerdictName(UpdateVerdict verdict);
const char* startupActionName(StartupAction action);

// Logs one line per rule and a summary; returns the number of failed rules.
int runUpdatePolicySelfTest();
