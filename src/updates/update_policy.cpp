/*
 * Decides whether and when to install an offered version, and whether a new build stays, is rolled
 * back or is kept for want of a way back. It reads no files, settings or clock; callers pass those
 * facts in. decideStartup and markRollingBack change the state they are given, and the caller has
 * to store it, because the next start decides from it. While the node runs, probationCredit
 * gathers eligible time and decideWhileRunning judges it. A rollback leaves its version in
 * badVersion, which makes decideUpdate refuse it later. The self-test at the end drives these
 * functions with made-up states.
 */
#include "updates/update_policy.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"

using namespace UpdatePolicy;

namespace {

// Leaves badVersion and the rollback fields alone, so ending probation does not lift the refusal
// of a bad version.
void clearProbation(UpdateHealthState& s) {
  s.probVersion.clear();
  s.probFrom.clear();
  s.probFailedStarts = 0;
  s.probRunOpen = false;
  s.probSinceMs = 0;
}

// A part of a version: its base-10 number, 0 when it is missing or unreadable.
qlonglong versionPart(const QStringList& parts, int i) {
  if (i >= parts.size()) return 0;
  bool ok = false;
  const qlonglong n = parts[i].toLongLong(&ok, 10);
  return ok ? n : 0;
}

}  // namespace

// Tests the hard holds of updateGate first and the refund last: with one job queued and one refund
// pending the answer is "queued", the blocker that outlasts the deferral window. Null means
// nothing is in the way.
const char* updateBlockedBy(const NodeWorkSnapshot& w) {
  if (w.printing) return "printing";
  if (w.jamDecisions > 0) return "jam_decision";
  if (w.heldForPayment > 0) return "held_for_payment";
  if (w.queued > 0) return "queued";
  if (w.refundsPending > 0) return "refund_pending";
  return nullptr;
}

// tries is the number of looks already spent waiting, from 0. Once it reaches kIdleGateTries, a
// queued job gives GiveUp while a lone refund gives Install.
UpdateGateAction updateGate(const NodeWorkSnapshot& w, int tries) {
  // Work that lives only in memory is never overridden; a refund is stored
  // and resumes after a restart, so it holds only for the deferral window.
  const bool hardHold = w.printing || w.jamDecisions > 0 || w.heldForPayment > 0 || w.queued > 0;
  if (hardHold) return tries < kIdleGateTries ? UpdateGateAction::Wait : UpdateGateAction::GiveUp;
  if (w.refundsPending > 0) return tries < kIdleGateTries ? UpdateGateAction::Wait : UpdateGateAction::Install;
  return UpdateGateAction::Install;
}

// Hashes salt plus id, so the same install lands in the same bucket at each check. Changing the
// salt deals the installs out afresh.
int rolloutBucket(const QString& installId) {
  const QByteArray d = QCryptographicHash::hash((QString::fromLatin1(kRolloutSalt) + installId).toUtf8(),
                                                QCryptographicHash::Sha256);
  // Reads the first four bytes with the highest first: 00 00 01 05 is 261, and 261 % 100 is bucket
  // 61. The unsigned char casts matter where char is signed, since a byte of 0x80 or more would
  // otherwise spread ones over the higher bits.
  const quint32 v = static_cast<quint32>(static_cast<unsigned char>(d[0])) << 24 |
                    static_cast<quint32>(static_cast<unsigned char>(d[1])) << 16 |
                    static_cast<quint32>(static_cast<unsigned char>(d[2])) << 8 |
                    static_cast<quint32>(static_cast<unsigned char>(d[3]));
  return static_cast<int>(v % kRolloutBuckets);
}

int effectiveRolloutPercent(bool present, double value) {
  // NaN has to be caught here: it fails both comparisons below and would reach the cast to int,
  // which is undefined for it.
  if (!present || std::isnan(value)) return 100;
  if (value <= 0) return 0;
  if (value >= 100) return 100;
  // The checks above leave a value between 0 and 100, so the cast fits. Rounding down keeps 99.9
  // at 99, short of everyone.
  return static_cast<int>(std::floor(value));
}

// Compares part by part as numbers, so 0.10.0 is newer than 0.9.0, which a text comparison would
// get wrong. Missing parts count as 0, making 1.2 and 1.2.0 equal, and equal is not newer. A part
// with trailing text also counts as 0: 1.0.1-rc compares like 1.0.0.
bool isNewerVersion(const QString& current, const QString& candidate) {
  const QStringList a = current.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  const QStringList b = candidate.split(QLatin1Char('.'), Qt::KeepEmptyParts);
  const int n = std::max(a.size(), b.size());
  for (int i = 0; i < n; ++i) {
    const qlonglong x = versionPart(a, i), y = versionPart(b, i);
    if (x != y) return y > x;
  }
  return false;
}

// The order of the checks is the rule. A bad version and a running probation are tested before
// minVersion, so a forced update cannot bring back a build that was rolled back or replace one
// still unproven. minVersion comes before the rollout, so a node below it installs even at 0
// percent.
UpdateVerdict decideUpdate(const UpdateOffer& offer, int bucket, const QString& badVersion, bool onProbation) {
  if (offer.offeredVersion.isEmpty() || !isNewerVersion(offer.currentVersion, offer.offeredVersion))
    return UpdateVerdict::UpToDate;
  if (!badVersion.isEmpty() && badVersion == offer.offeredVersion) return UpdateVerdict::KnownBad;
  if (onProbation) return UpdateVerdict::OnProbation;
  if (!offer.minVersion.isEmpty() && isNewerVersion(offer.currentVersion, offer.minVersion))
    return UpdateVerdict::Install;
  const int percent = std::clamp(offer.rolloutPercent, 0, 100);
  // Buckets run from 0 to 99, so percent 20 takes buckets 0 to 19, 0 takes none and 100 takes them
  // all. Raising the percentage only adds buckets.
  return bucket < percent ? UpdateVerdict::Install : UpdateVerdict::NotInRollout;
}

// Books one rollback attempt, to be saved before files are moved. A version not yet marked starts
// at 1 and replaces the one remembered before; the same version again adds 1 until the budget is
// spent. False leaves s untouched, so callers may go on using it.
bool markRollingBack(UpdateHealthState& s, const QString& version) {
  if (s.badVersion == version) {
    if (s.rollbackAttempts >= kRollbackAttemptsPerVersion) return false;
    ++s.rollbackAttempts;
  } else {
    s.badVersion = version;
    s.rollbackAttempts = 1;
  }
  s.rollbackSettled = false;
  clearProbation(s);
  return true;
}

// Called once per start, before the run is known to be good. From 0.23.0 to 0.24.0 with two bad
// starts allowed: the first start begins probation, the second finds the run still open and counts
// 1, the third counts 2 and rolls back.
StartupAction decideStartup(UpdateHealthState& s, const QString& running, bool previousBuildPresent,
                            std::int64_t nowMs) {
  // Copied before it is overwritten, because the upgrade test at the end compares the previous
  // version with this one.
  const QString previous = s.lastRunVersion;
  s.lastRunVersion = running;

  if (!s.badVersion.isEmpty() && !s.rollbackSettled) {  // a rollback is under way
    clearProbation(s);
    // A version other than the bad one counts as landed. It returns before the upgrade test, so
    // the restored build does not enter probation.
    if (running != s.badVersion) {
      s.rollbackSettled = true;
      return StartupAction::RollbackLanded;
    }
    if (previousBuildPresent && markRollingBack(s, running)) return StartupAction::RollBack;  // it did not take
    // Settled although the bad build stays, or later starts would come back into this branch.
    // badVersion is kept, so the updater still refuses that version.
    s.rollbackSettled = true;
    return StartupAction::CannotRollBack;
  }
  // Another build was installed during probation, so the old count must not be held against it. If
  // it is newer, the upgrade test below gives it a probation of its own.
  if (!s.probVersion.isEmpty() && s.probVersion != running) clearProbation(s);

  if (!running.isEmpty() && running == s.probVersion) {
    // noteCleanExit clears this flag, so finding it set means the last run crashed, was killed or
    // ended without that call. It is counted before the flag is set again for the run now
    // starting.
    if (s.probRunOpen) ++s.probFailedStarts;  // the last run did not exit in order
    if (s.probFailedStarts < kFailedStartsBeforeRollback) {
      s.probRunOpen = true;
      return StartupAction::ContinueProbation;
    }
    // markRollingBack runs only when there is a build to go back to; otherwise the version would
    // be marked bad with no rollback behind it.
    if (previousBuildPresent && markRollingBack(s, running)) return StartupAction::RollBack;
    clearProbation(s);
    return StartupAction::CannotRollBack;
  }
  // A first start has no previous version, and a downgrade is not newer, so neither begins
  // probation. That keeps the restored older build from rolling back in its turn.
  if (!previous.isEmpty() && isNewerVersion(previous, running)) {  // an upgrade
    s.probVersion = running;
    s.probFrom = previous;
    s.probFailedStarts = 0;
    // Open from the first moment, so a crash in this very first run counts at the next start.
    s.probRunOpen = true;
    s.probSinceMs = nowMs;
    return StartupAction::BeginProbation;
  }
  return StartupAction::None;
}

// Healthy needs both uptime and signalling. Signalling also rules a rollback out, whatever the
// eligible time, so a build that is connected but young keeps waiting.
ProbationVerdict decideWhileRunning(std::int64_t upMs, bool signalled, std::int64_t eligibleMs) {
  if (upMs >= kHealthyUpMs && signalled) return ProbationVerdict::Healthy;
  if (!signalled && eligibleMs >= kRollbackEligibleMs) return ProbationVerdict::RollBack;
  return ProbationVerdict::KeepWaiting;
}

// Null means the look is eligible. Inactivity is tested first, so an inactive node without a
// network reports "node inactive".
const char* probationPauseReason(bool active, bool networkUp) {
  if (!active) return "node inactive";
  if (!networkUp) return "no network yet";
  return nullptr;
}

// The step is credited only if both of its ends were eligible, as nothing is known of the time
// between. A step over kMaxCreditStepMs is dropped whole, not shortened: after a sleep the gap
// says nothing about how long the build was trying.
std::int64_t probationCredit(bool previousLookEligible, bool thisLookEligible, std::int64_t stepMs) {
  return previousLookEligible && thisLookEligible && stepMs > 0 && stepMs <= kMaxCreditStepMs ? stepMs : 0;
}

const char* updateVerdictName(UpdateVerdict v) {
  switch (v) {
    case UpdateVerdict::UpToDate:
      return "up_to_date";
    case UpdateVerdict::Install:
      return "install";
    case UpdateVerdict::NotInRollout:
      return "not_in_rollout";
    case UpdateVerdict::KnownBad:
      return "known_bad";
    case UpdateVerdict::OnProbation:
      return "on_probation";
  }
  // Reached only by a value outside the enum, as each case returns.
  return "?";
}

const char* startupActionName(StartupAction a) {
  switch (a) {
    case StartupAction::None:
      return "none";
    case StartupAction::BeginProbation:
      return "begin_probation";
    case StartupAction::ContinueProbation:
      return "continue_probation";
    case StartupAction::RollBack:
      return "roll_back";
    case StartupAction::CannotRollBack:
      return "cannot_roll_back";
    case StartupAction::RollbackLanded:
      return "rollback_landed";
  }
  return "?";
}

// --- Self-test ---------------------------------------------------------------

namespace {

int g_policyFailures = 0;

void rule(bool ok, const char* sentence, int line) {
  logSelfTestRule(ok, "[UpdatePolicySelfTest]", "FAILED:", sentence, g_policyFailures, __FILE__, line);
}
#define RULE(ok, sentence) rule((ok), (sentence), __LINE__)

// The four counts are plain ints told apart by position alone: queued, held, jams, refunds.
NodeWorkSnapshot work(bool printing, int queued, int held, int jams, int refunds) {
  NodeWorkSnapshot w;
  w.printing = printing;
  w.queued = queued;
  w.heldForPayment = held;
  w.jamDecisions = jams;
  w.refundsPending = refunds;
  return w;
}

// An empty minVersion leaves the forced path of decideUpdate out of play.
UpdateOffer offer(const char* current, const char* offered, int percent, const char* minVersion = "") {
  UpdateOffer o;
  o.currentVersion = QString::fromLatin1(current);
  o.offeredVersion = QString::fromLatin1(offered);
  o.minVersion = QString::fromLatin1(minVersion);
  o.rolloutPercent = percent;
  return o;
}

// One probation look after another, stepMs apart; the credit gathered.
struct Looks {
  bool previousEligible = false;
  std::int64_t eligibleMs = 0;
  bool rolledBack = false;
  void look(bool active, bool networkUp, std::int64_t stepMs) {
    const bool eligible = probationPauseReason(active, networkUp) == nullptr;
    // Credit is worked out before previousEligible is overwritten, since it needs both ends of the
    // step. The first look of a fresh Looks therefore earns nothing.
    eligibleMs += probationCredit(previousEligible, eligible, stepMs);
    previousEligible = eligible;
    // Uptime 0 and no signalling leave eligible time as the only thing that can decide. rolledBack
    // stays true once set, so a rule can test it after a whole series.
    if (decideWhileRunning(0, false, eligibleMs) == ProbationVerdict::RollBack) rolledBack = true;
  }
  void repeat(int n, bool active, bool networkUp) {
    for (int i = 0; i < n; ++i) look(active, networkUp, 60000);
  }
};

void gateRules() {
  const NodeWorkSnapshot idle;
  RULE(updateGate(idle, 0) == UpdateGateAction::Install, "an idle node installs");
  RULE(updateGate(work(true, 0, 0, 0, 0), 0) == UpdateGateAction::Wait, "a job printing holds the update");
  RULE(updateGate(work(false, 1, 0, 0, 0), 0) == UpdateGateAction::Wait, "a queued document holds the update");
  RULE(updateGate(work(false, 0, 1, 0, 0), 0) == UpdateGateAction::Wait,
       "a document held for payment holds the update");
  RULE(updateGate(work(false, 0, 0, 1, 0), 0) == UpdateGateAction::Wait, "a jam awaiting a decision holds the update");
  RULE(updateGate(work(false, 0, 0, 0, 1), 0) == UpdateGateAction::Wait, "a pending refund holds the update");
  bool hardHeld = true;
  for (const NodeWorkSnapshot& w : {work(true, 0, 0, 0, 0), work(false, 1, 0, 0, 0), work(false, 0, 1, 0, 0),
                                    work(false, 0, 0, 1, 0)})
    hardHeld = hardHeld && updateGate(w, kIdleGateTries) == UpdateGateAction::GiveUp;
  RULE(hardHeld, "work in RAM is never overridden, even after the whole deferral window");
  RULE(updateGate(work(false, 0, 0, 0, 1), kIdleGateTries - 1) == UpdateGateAction::Wait &&
           updateGate(work(false, 0, 0, 0, 1), kIdleGateTries) == UpdateGateAction::Install,
       "a refund (persisted, resumed after restart) stops holding after the window");
  // Runs past the end of the window, where a refund alone would install, to show that the queued
  // job still wins.
  bool neverInstalls = true;
  for (int tries = 0; tries <= kIdleGateTries + 10; ++tries)
    neverInstalls = neverInstalls && updateGate(work(false, 1, 0, 0, 1), tries) != UpdateGateAction::Install;
  RULE(neverInstalls, "a refund plus a queued job is still a hard hold");
  const char* reason = updateBlockedBy(work(false, 1, 0, 0, 1));
  RULE(reason && QLatin1String(reason) == QLatin1String("queued"),
       "the logged reason names the hard blocker, not the soft one");
}

void rolloutRules() {
  RULE(rolloutBucket(QStringLiteral("install-a")) == rolloutBucket(QStringLiteral("install-a")),
       "an install's bucket is stable across checks");
  int tenths[10] = {};
  bool inRange = true;
  // 2000 ids over ten groups make 200 per group on average, and the rule accepts 120 to 280. Ids
  // and hash are fixed, so the result does not vary between runs.
  for (int i = 0; i < 2000; ++i) {
    const int b = rolloutBucket(QStringLiteral("id-%1").arg(i));
    inRange = inRange && b >= 0 && b < kRolloutBuckets;
    // Guards the array index: a bucket out of range has to fail the rule, not write outside
    // tenths.
    if (b >= 0 && b < kRolloutBuckets) ++tenths[b / 10];
  }
  RULE(inRange, "buckets are 0..99");
  bool even = true;
  for (int t : tenths) even = even && t >= 120 && t <= 280;
  RULE(even, "buckets spread evenly enough that 20% means about a fifth of outlets");
  RULE(effectiveRolloutPercent(false, 0) == 100, "no rollout field (an older service) means everyone");
  RULE(effectiveRolloutPercent(true, 20) == 20, "20 means 20");
  RULE(effectiveRolloutPercent(true, 150) == 100 && effectiveRolloutPercent(true, -5) == 0,
       "out-of-range values are clamped");
  RULE(effectiveRolloutPercent(true, std::nan("")) == 100, "an unreadable value means everyone");
}

void offerRules() {
  const QString none;
  RULE(decideUpdate(offer("0.23.0", "0.24.0", 20), 19, none, false) == UpdateVerdict::Install,
       "bucket 19 is in a 20% rollout");
  RULE(decideUpdate(offer("0.23.0", "0.24.0", 20), 20, none, false) == UpdateVerdict::NotInRollout, "bucket 20 is not");
  // For each bucket, in remembers that a lower percentage already let it install; a later refusal
  // at a higher one breaks the rule.
  bool monotonic = true;
  for (int bucket = 0; bucket < kRolloutBuckets; ++bucket) {
    bool in = false;
    for (int percent = 0; percent <= 100; percent += 5) {
      const bool now = decideUpdate(offer("0.23.0", "0.24.0", percent), bucket, none, false) == UpdateVerdict::Install;
      monotonic = monotonic && (!in || now);
      in = in || now;
    }
  }
  RULE(monotonic, "raising rollout_percent never removes an install from the cohort");
  RULE(decideUpdate(offer("0.23.0", "0.24.0", 0), 0, none, false) == UpdateVerdict::NotInRollout,
       "rollout 0 pauses the release");
  // Rollout 0 and bucket 99 would both refuse, so an Install here can come only from minVersion.
  const UpdateOffer forced = offer("0.23.0", "0.24.0", 0, "0.24.0");
  RULE(decideUpdate(forced, 99, none, false) == UpdateVerdict::Install,
       "a node below min_version is forced, whatever the rollout");
  RULE(decideUpdate(forced, 99, QStringLiteral("0.24.0"), false) == UpdateVerdict::KnownBad,
       "but never back onto the version it rolled back from");
  RULE(decideUpdate(forced, 99, none, true) == UpdateVerdict::OnProbation, "and not while the running build is unproven");
  RULE(decideUpdate(offer("0.23.0", "0.24.1", 100), 99, QStringLiteral("0.24.0"), false) == UpdateVerdict::Install,
       "a NEWER version than the bad one is offered normally");
  RULE(decideUpdate(offer("0.23.0", "0.23.0", 100), 0, none, false) == UpdateVerdict::UpToDate,
       "same version: up to date");
  RULE(decideUpdate(offer("0.23.0", "0.22.9", 100), 0, none, false) == UpdateVerdict::UpToDate, "never downgrades");
}

// Each block is one machine's history: the same state passes from call to call as it would through
// the store, and a call stands for one start.
void startupRules() {
  const QString v23 = QStringLiteral("0.23.0"), v24 = QStringLiteral("0.24.0"), v25 = QStringLiteral("0.25.0");
  {
    UpdateHealthState s;
    RULE(decideStartup(s, v23, true, 1000) == StartupAction::None, "a first ever start is not on probation");
    RULE(decideStartup(s, v23, true, 2000) == StartupAction::None, "nor is a restart of the same version");
    RULE(decideStartup(s, v24, true, 3000) == StartupAction::BeginProbation && s.probVersion == v24 &&
             s.probFrom == v23,
         "the first start after an upgrade begins probation");
    RULE(decideStartup(s, v24, true, 4000) == StartupAction::ContinueProbation && s.probFailedStarts == 1,
         "a start after a crash counts one failure and carries on");
    RULE(decideStartup(s, v24, true, 5000) == StartupAction::RollBack, "the start after the second unhealthy run rolls back");
    RULE(s.badVersion == v24 && s.probVersion.isEmpty() && s.rollbackAttempts == 1,
         "the rollback is recorded before any file is touched");
    RULE(decideStartup(s, v23, true, 6000) == StartupAction::RollbackLanded && s.rollbackSettled,
         "the restored build sees the rollback landed");
    RULE(decideStartup(s, v23, false, 7000) == StartupAction::None,
         "the restored (older) build is never on probation, so it cannot roll back itself");
    RULE(decideUpdate(offer("0.23.0", "0.24.0", 100), 0, s.badVersion, !s.probVersion.isEmpty()) ==
             UpdateVerdict::KnownBad,
         "and the updater will not reinstall the bad version");
  }
  {
    UpdateHealthState s;
    s.lastRunVersion = v24;
    RULE(decideStartup(s, v23, true, 1000) == StartupAction::None && s.probVersion.isEmpty(),
         "probation only ever starts on an upgrade");
  }
  {
    UpdateHealthState s;
    s.lastRunVersion = v23;
    decideStartup(s, v24, true, 1000);
    // Does by hand what noteCleanExit does to the stored state.
    s.probRunOpen = false;  // an orderly exit
    RULE(decideStartup(s, v24, true, 2000) == StartupAction::ContinueProbation && s.probFailedStarts == 0,
         "a clean exit during probation does not count against the build");
  }
  {
    UpdateHealthState s;
    s.lastRunVersion = v23;
    decideStartup(s, v24, true, 1000);
    decideStartup(s, v24, true, 2000);
    // Failed start number two gives attempt 1. The next start still runs 0.24.0 with the rollback
    // unsettled, which gives attempt 2, and the one after finds the budget of two spent.
    RULE(decideStartup(s, v24, true, 3000) == StartupAction::RollBack, "rollback #1");
    RULE(decideStartup(s, v24, true, 4000) == StartupAction::RollBack && s.rollbackAttempts == 2,
         "a rollback that did not take is retried");
    RULE(decideStartup(s, v24, true, 5000) == StartupAction::CannotRollBack,
         "then abandoned: the attempt budget bounds it");
    bool never = true;
    // The state is settled by now and the version no longer changes, so these starts find neither
    // a rollback under way nor an upgrade.
    for (int i = 0; i < 20; ++i) never = never && decideStartup(s, v24, true, 6000 + i) != StartupAction::RollBack;
    RULE(never, "and no later start ever tries again");
  }
  {
    UpdateHealthState s;
    s.lastRunVersion = v23;
    decideStartup(s, v24, false, 1000);
    decideStartup(s, v24, false, 2000);
    RULE(decideStartup(s, v24, false, 3000) == StartupAction::CannotRollBack && s.badVersion.isEmpty(),
         "without a previous build there is no rollback, and nothing is marked bad");
  }
  {
    UpdateHealthState s;
    s.lastRunVersion = v23;
    decideStartup(s, v24, true, 1000);
    // The 0.24.0 probation is dropped first, then 0.24.0 to 0.25.0 counts as an upgrade with no
    // failures carried over.
    RULE(decideStartup(s, v25, true, 2000) == StartupAction::BeginProbation && s.probVersion == v25 &&
             s.probFrom == v24 && s.probFailedStarts == 0,
         "a newer install restarts probation from scratch");
  }
}

void runningRules() {
  RULE(decideWhileRunning(kHealthyUpMs, true, 0) == ProbationVerdict::Healthy, "connected plus ten minutes up is healthy");
  RULE(decideWhileRunning(kHealthyUpMs - 1, true, 0) == ProbationVerdict::KeepWaiting,
       "connected but not up long enough yet is not");
  RULE(decideWhileRunning(0, false, kRollbackEligibleMs) == ProbationVerdict::RollBack,
       "a build that never reaches signalling in the window is rolled back");
  RULE(decideWhileRunning(0, false, kRollbackEligibleMs - 1) == ProbationVerdict::KeepWaiting,
       "but not before the window ends");
  {
    Looks l;
    l.repeat(120, false, true);
    RULE(!l.rolledBack && l.eligibleMs == 0,
         "inactive for two hours (owner not signed in, credentials unreadable, suspended) is never rolled back");
  }
  {
    Looks l;
    l.repeat(120, true, false);
    RULE(!l.rolledBack && l.eligibleMs == 0, "the network never up (API never answered) is never rolled back");
  }
  {
    Looks l;
    // Looks alternate between up and down, so no step has two eligible ends.
    for (int i = 0; i < 120; ++i) l.look(true, i % 2 == 0, 60000);
    RULE(!l.rolledBack && l.eligibleMs == 0, "a network that is never up for two looks in a row earns no time");
  }
  {
    Looks l;
    l.repeat(31, true, true);  // the first look earns nothing
    RULE(l.rolledBack && l.eligibleMs == 30 * 60000, "active, network up, 30 minutes without signalling rolls back");
  }
  {
    Looks l;
    l.repeat(30, true, true);
    RULE(!l.rolledBack && l.eligibleMs == 29 * 60000, "but not a minute sooner");
  }
  {
    Looks l;
    l.repeat(240, true, false);
    // This look is eligible but the one before was not, so it only opens the window. The 29 that
    // follow earn 29 minutes and the next one reaches 30.
    l.look(true, true, 60000);
    RULE(!l.rolledBack && l.eligibleMs == 0,
         "hours without internet count for nothing; the window starts when it returns");
    l.repeat(29, true, true);
    const bool notYet = !l.rolledBack;
    l.look(true, true, 60000);
    RULE(notYet && l.rolledBack, "and a build that still cannot connect after it does is rolled back");
  }
  RULE(decideWhileRunning(kHealthyUpMs, true, kRollbackEligibleMs * 4) == ProbationVerdict::Healthy,
       "a build that connects is healthy after ten minutes up");
  RULE(decideWhileRunning(kHealthyUpMs - 1, true, kRollbackEligibleMs * 4) != ProbationVerdict::Healthy &&
           decideWhileRunning(kHealthyUpMs * 10, false, kRollbackEligibleMs * 4) != ProbationVerdict::Healthy,
       "healthy needs signalling and uptime, not eligible time");
  const char* inactive = probationPauseReason(false, true);
  const char* offline = probationPauseReason(true, false);
  RULE(inactive && offline && QLatin1String(inactive) == QLatin1String("node inactive") &&
           QLatin1String(offline) == QLatin1String("no network yet") && probationPauseReason(true, true) == nullptr,
       "the pause is logged with its closed reason");
  RULE(probationCredit(true, true, kMaxCreditStepMs) == kMaxCreditStepMs &&
           probationCredit(true, true, kMaxCreditStepMs + 1) == 0 && probationCredit(true, true, 0) == 0 &&
           probationCredit(true, true, -1000) == 0,
       "a sleep or stall between looks, or a look it could not try at, earns nothing");
  {
    // decideStartup is told nothing about activity or the network, so the pauses that stop
    // eligible time do not shield a build that crashes at each start.
    UpdateHealthState s;
    s.lastRunVersion = QStringLiteral("0.23.0");
    const QString v24 = QStringLiteral("0.24.0");
    decideStartup(s, v24, true, 1000);
    decideStartup(s, v24, true, 2000);
    RULE(decideStartup(s, v24, true, 3000) == StartupAction::RollBack && s.badVersion == v24,
         "an inactive or offline node that crash-loops is still rolled back");
  }
}

}  // namespace

int runUpdatePolicySelfTest() {
  // Reset so that a repeated run counts from 0; the return value is the number of broken rules.
  g_policyFailures = 0;
  gateRules();
  rolloutRules();
  offerRules();
  startupRules();
  runningRules();
  if (g_policyFailures == 0) {
    Logger::log(Logger::INFO, "[UpdatePolicySelfTest] all update rules hold", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, QStringLiteral("[UpdatePolicySelfTest] %1 rule(s) FAILED").arg(g_policyFailures),
                __FILE__, __LINE__);
  }
  return g_policyFailures;
}

// The library is compiled in units of several sources: the macro ends here.
#undef RULE
