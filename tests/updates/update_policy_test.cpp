/*
 * Checks the update rules by calling the policy functions with hand-made versions, counters and
 * times and comparing verdicts and state. Start decisions are the stateful part: one
 * UpdateHealthState goes through decideStartup again and again, so what one start writes the next
 * one reads. Offers, the idle gate and the running probation are tested as calls on plain
 * arguments, with values on both sides of a limit. Two further tests run the built-in self test,
 * once in this process and once through the node program, and read its log lines.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "updates/update_policy.h"

// The counts fit together: 60 PASS lines and the closing line make 61 entries, so the run may log
// nothing else. A rule added to the self test needs both numbers raised by one.
TEST(UpdatePolicy, SelfTestHoldsEveryRule) {
  tw_test::LogCapture log;
  EXPECT_EQ(runUpdatePolicySelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[UpdatePolicySelfTest] PASS "), 60);
  EXPECT_EQ(log.count("FAILED"), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[UpdatePolicySelfTest] all update rules hold"));
  EXPECT_EQ(log.texts().back(), "[UpdatePolicySelfTest] all update rules hold");
  EXPECT_EQ(log.size(), 61);
}

TEST(UpdatePolicy, TheNodesSelfTestRunHoldsBothUpdateSelfTestsInTheirPlace) {
  // Standard output on a character device: the node keeps its standard error
  // only then (a pipe would send both to the null device).
  const std::string errFile = tw_test::makeTempDir("selftest") + "/stderr.txt";
  // The word sh fills $0, so the program and the error file arrive as $1 and $2 and their paths
  // are not parsed as script text. With exec the node takes the shell's place and keeps the
  // redirections.
  tw_test::runProgram("/bin/sh", {"-c", "exec \"$1\" --print-selftest >/dev/null 2>\"$2\"", "sh", TW_NODE_EXE, errFile},
                      {}, 240000);
  const std::string err = tw_test::readFile(errFile);
  const std::string log = tw_test::readFile(tw_test::logFilePath());
  const std::size_t tickets = log.find("[PrintTicketSelfTest] every print-ticket vector and rule holds");
  const std::size_t policy = log.find("[UpdatePolicySelfTest] all update rules hold");
  const std::size_t total = log.find("[SelfTest] total failed rules: ");
  ASSERT_NE(policy, std::string::npos) << log;
  EXPECT_TRUE(tickets != std::string::npos && tickets < policy);
  // A missing text gives npos, the largest size_t, so without its own test a missing total line
  // would satisfy policy < total.
  EXPECT_TRUE(total != std::string::npos && policy < total);
  EXPECT_EQ(log.find("[UpdatePolicySelfTest] FAILED"), std::string::npos);
  EXPECT_EQ(log.find("runUpdatePolicySelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("runUpdateStatementSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("UpdateStatementSelfTest"), std::string::npos);  // it writes to standard error only
  EXPECT_NE(err.find("[UpdateStatementSelfTest] 36 passed, 0 failed\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[UpdateStatementSelfTest] FAIL "), std::string::npos);
}

// Starts of the node, one after another on one stored state. "crashed" means
// the run before this start ended without an orderly exit.
TEST(UpdatePolicy, StartSequencesGiveTheirActionsAndState) {
  // One start and what must hold after it: running, previousBuild and crashed are the input, the
  // rest is compared with what decideStartup returns and leaves in the state.
  struct Start {
    const char* running;
    bool previousBuild;
    bool crashed;
    StartupAction action;
    const char* probVersion;
    int failedStarts;
    const char* badVersion;
    int attempts;
    bool settled;
  };
  struct Sequence {
    const char* name;
    std::vector<Start> starts;
  };
  using A = StartupAction;
  // Rows of one sequence build on each other. In the first, start 3 finds 0.24.0 after 0.23.0 and
  // opens probation, the crash before start 4 makes one failed start, and the crash before start 5
  // is the second, which orders the rollback: probation is emptied, 0.24.0 is marked bad and
  // attempts becomes 1. Start 6 runs 0.23.0 again and settles it, while the bad mark stays.
  const std::vector<Sequence> sequences = {
      {"an upgrade that crashes twice is rolled back, and the old build sees it land",
       {{"0.23.0", true, false, A::None, "", 0, "", 0, true},
        {"0.23.0", true, false, A::None, "", 0, "", 0, true},
        {"0.24.0", true, false, A::BeginProbation, "0.24.0", 0, "", 0, true},
        {"0.24.0", true, true, A::ContinueProbation, "0.24.0", 1, "", 0, true},
        {"0.24.0", true, true, A::RollBack, "", 0, "0.24.0", 1, false},
        {"0.23.0", true, false, A::RollbackLanded, "", 0, "0.24.0", 1, true},
        {"0.23.0", false, false, A::None, "", 0, "0.24.0", 1, true}}},
      {"a bad build that keeps starting is rolled back twice, then left alone",
       {{"0.23.0", true, false, A::None, "", 0, "", 0, true},
        {"0.24.0", true, false, A::BeginProbation, "0.24.0", 0, "", 0, true},
        {"0.24.0", true, true, A::ContinueProbation, "0.24.0", 1, "", 0, true},
        {"0.24.0", true, true, A::RollBack, "", 0, "0.24.0", 1, false},
        {"0.24.0", true, false, A::RollBack, "", 0, "0.24.0", 2, false},
        {"0.24.0", true, false, A::CannotRollBack, "", 0, "0.24.0", 2, true},
        {"0.24.0", true, false, A::None, "", 0, "0.24.0", 2, true},
        {"0.24.0", true, false, A::None, "", 0, "0.24.0", 2, true}}},
      {"without a previous build nothing is marked bad",
       {{"0.23.0", false, false, A::None, "", 0, "", 0, true},
        {"0.24.0", false, false, A::BeginProbation, "0.24.0", 0, "", 0, true},
        {"0.24.0", false, true, A::ContinueProbation, "0.24.0", 1, "", 0, true},
        {"0.24.0", false, true, A::CannotRollBack, "", 0, "", 0, true},
        {"0.24.0", false, true, A::None, "", 0, "", 0, true}}},
      {"an orderly exit costs nothing; a newer install starts afresh",
       {{"0.23.0", true, false, A::None, "", 0, "", 0, true},
        {"0.24.0", true, false, A::BeginProbation, "0.24.0", 0, "", 0, true},
        {"0.24.0", true, false, A::ContinueProbation, "0.24.0", 0, "", 0, true},
        {"0.24.0", true, true, A::ContinueProbation, "0.24.0", 1, "", 0, true},
        {"0.25.0", true, true, A::BeginProbation, "0.25.0", 0, "", 0, true}}},
      {"a downgrade never starts probation",
       {{"0.24.0", true, false, A::None, "", 0, "", 0, true},
        {"0.23.0", true, false, A::None, "", 0, "", 0, true},
        {"0.23.0", true, false, A::None, "", 0, "", 0, true}}},
  };
  for (const Sequence& seq : sequences) {
    UpdateHealthState s;
    std::int64_t now = 1000;
    for (std::size_t i = 0; i < seq.starts.size(); ++i) {
      const Start& st = seq.starts[i];
      // After a crash the flag stays as decideStartup left it, and the next call counts an open
      // run as a failed start. In the fourth sequence start 3 follows an orderly exit and keeps 0
      // failures, start 4 follows a crash and has 1.
      if (!st.crashed) s.probRunOpen = false;  // the orderly exit of the run before
      const StartupAction got = decideStartup(s, QString::fromLatin1(st.running), st.previousBuild, now);
      const std::string where = std::string(seq.name) + ", start " + std::to_string(i + 1);
      EXPECT_STREQ(startupActionName(got), startupActionName(st.action)) << where;
      EXPECT_EQ(s.probVersion.toStdString(), st.probVersion) << where;
      EXPECT_EQ(s.probFailedStarts, st.failedStarts) << where;
      EXPECT_EQ(s.badVersion.toStdString(), st.badVersion) << where;
      EXPECT_EQ(s.rollbackAttempts, st.attempts) << where;
      EXPECT_EQ(s.rollbackSettled, st.settled) << where;
      EXPECT_EQ(s.lastRunVersion.toStdString(), st.running) << where;
      if (got == A::BeginProbation) {
        EXPECT_EQ(s.probSinceMs, now) << where;
        EXPECT_TRUE(s.probRunOpen) << where;
        EXPECT_FALSE(s.probFrom.isEmpty()) << where;
      }
      if (got == A::RollBack) {
        EXPECT_TRUE(s.probFrom.isEmpty() && !s.probRunOpen && s.probSinceMs == 0) << where;
      }
      // The clock differs from start to start, so a probSinceMs equal to now must have been set by
      // this very start.
      now += 1000;
    }
  }
}

// Attempts belong to the version in badVersion: the same version counts 1, then 2, and another
// version starts at 1 again. With two attempts counted and the rollback settled, a further call
// for the same version returns false and leaves the settled mark alone.
TEST(UpdatePolicy, MarkRollingBackCountsAttemptsPerVersion) {
  UpdateHealthState s;
  s.probVersion = "0.24.0";
  s.probRunOpen = true;
  EXPECT_TRUE(markRollingBack(s, "0.24.0"));
  EXPECT_EQ(s.rollbackAttempts, 1);
  EXPECT_FALSE(s.rollbackSettled);
  EXPECT_TRUE(s.probVersion.isEmpty());
  EXPECT_TRUE(markRollingBack(s, "0.24.0"));
  EXPECT_EQ(s.rollbackAttempts, 2);
  s.rollbackSettled = true;
  EXPECT_FALSE(markRollingBack(s, "0.24.0"));
  EXPECT_TRUE(s.rollbackSettled);  // nothing changed
  EXPECT_TRUE(markRollingBack(s, "0.25.0"));
  EXPECT_EQ(s.badVersion, "0.25.0");
  EXPECT_EQ(s.rollbackAttempts, 1);
}

TEST(UpdatePolicy, VersionOrder) {
  struct Row {
    const char* current;
    const char* candidate;
    bool newer;
  };
  // Parts compare as numbers, so 0.10.0 is newer than 0.9.0, and a missing part counts as 0. The
  // results also show a part that is no number, or too large for one, counting as 0: 3-beta equals
  // 0, 0.33.x lies below 0.33.1, and the long row of nines falls below the 1 of 0.1.
  for (const Row& r : std::vector<Row>{{"0.24", "0.24.0", false},
                                       {"0.24.0", "0.24", false},
                                       {"0.24.0", "0.24.1", true},
                                       {"0.24.1", "0.24.0", false},
                                       {"0.9.0", "0.10.0", true},
                                       {"0.10.0", "0.9.0", false},
                                       {"3-beta", "0", false},
                                       {"0", "3-beta", false},
                                       {"3-beta", "0.0.1", true},
                                       {"0.33.1", "0.33.x", false},
                                       {"0..5", "0.5", true},  // the empty part is kept: 0.0.5
                                       {"0.5", "0..5", false},
                                       {"1.", "1", false},
                                       {"", "0.0.1", true},
                                       {"0.0.1", "", false},
                                       {"", "", false},
                                       {"0.99999999999999999999", "0.1", true}}) {
    EXPECT_EQ(isNewerVersion(QString::fromLatin1(r.current), QString::fromLatin1(r.candidate)), r.newer)
        << r.current << " -> " << r.candidate;
  }
}

// The percent is cut down, not rounded, and held to 0 to 100: 20.9 gives 20, 99.99 gives 99, 150
// gives 100, -5 gives 0. With the flag false the number is ignored and 5 still gives 100.
TEST(UpdatePolicy, RolloutPercentAndBuckets) {
  EXPECT_EQ(effectiveRolloutPercent(true, 20.9), 20);
  // Converting NaN or an infinity to an integer is undefined in C++, so these results need the
  // special values settled before a cast.
  EXPECT_EQ(effectiveRolloutPercent(true, std::nan("")), 100);
  EXPECT_EQ(effectiveRolloutPercent(false, 5), 100);
  EXPECT_EQ(effectiveRolloutPercent(true, 150), 100);
  EXPECT_EQ(effectiveRolloutPercent(true, -5), 0);
  EXPECT_EQ(effectiveRolloutPercent(true, 0.5), 0);
  EXPECT_EQ(effectiveRolloutPercent(true, 99.99), 99);
  EXPECT_EQ(effectiveRolloutPercent(true, std::numeric_limits<double>::infinity()), 100);
  EXPECT_EQ(effectiveRolloutPercent(true, -std::numeric_limits<double>::infinity()), 0);

  // The buckets the generator computed with hashlib.
  QFile f(QStringLiteral(TW_SOURCE_DIR "/tests/data/update_vectors.json"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QJsonObject buckets = QJsonDocument::fromJson(f.readAll()).object()["rolloutBuckets"].toObject();
  // Without the section Qt returns an empty object, and the loop below would pass without
  // comparing anything.
  ASSERT_TRUE(buckets.contains("install-a"));
  for (auto it = buckets.begin(); it != buckets.end(); ++it)
    EXPECT_EQ(rolloutBucket(it.key()), it.value().toInt()) << it.key().toStdString();
}

TEST(UpdatePolicy, OfferDecisions) {
  auto offer = [](const char* cur, const char* off, int pct, const char* min = "") {
    UpdateOffer o;
    o.currentVersion = cur;
    o.offeredVersion = off;
    o.minVersion = min;
    o.rolloutPercent = pct;
    return o;
  };
  EXPECT_EQ(decideUpdate(offer("0.23.0", "", 100), 0, "", false), UpdateVerdict::UpToDate);
  // Percentages outside 0 to 100 behave like the nearest end: bucket 99 is taken in at 150 and
  // bucket 0 is left out at -3.
  EXPECT_EQ(decideUpdate(offer("0.23.0", "0.24.0", 150), 99, "", false), UpdateVerdict::Install);
  EXPECT_EQ(decideUpdate(offer("0.23.0", "0.24.0", -3), 0, "", false), UpdateVerdict::NotInRollout);
  // A minimum the node already meets forces nothing.
  EXPECT_EQ(decideUpdate(offer("0.24.0", "0.25.0", 0, "0.24.0"), 0, "", false), UpdateVerdict::NotInRollout);
  // The bad version outranks probation, and probation outranks the minimum.
  EXPECT_EQ(decideUpdate(offer("0.23.0", "0.24.0", 100, "0.24.0"), 0, "0.24.0", true), UpdateVerdict::KnownBad);
  // The same offer without the bad mark stops at probation, although 0.23.0 is below the minimum
  // 0.24.0.
  EXPECT_EQ(decideUpdate(offer("0.23.0", "0.24.0", 100, "0.24.0"), 0, "", true), UpdateVerdict::OnProbation);
  EXPECT_STREQ(updateVerdictName(UpdateVerdict::NotInRollout), "not_in_rollout");
  EXPECT_STREQ(updateVerdictName(static_cast<UpdateVerdict>(5)), "?");
  EXPECT_STREQ(startupActionName(StartupAction::RollbackLanded), "rollback_landed");
  EXPECT_STREQ(startupActionName(static_cast<StartupAction>(-1)), "?");
}

TEST(UpdatePolicy, IdleGateAndWhatHoldsAnInstallBack) {
  NodeWorkSnapshot all;
  all.printing = true;
  all.queued = all.heldForPayment = all.jamDecisions = all.refundsPending = 1;
  std::vector<std::string> order;
  NodeWorkSnapshot w = all;
  // Clears the reason just named and asks again until null comes back, which gives the reasons in
  // their rank. A reason without its own line below would be named forever, so a new one must be
  // added here too.
  for (;;) {
    const char* r = updateBlockedBy(w);
    if (!r) break;
    order.push_back(r);
    const std::string word = r;
    if (word == "printing") w.printing = false;
    if (word == "jam_decision") w.jamDecisions = 0;
    if (word == "held_for_payment") w.heldForPayment = 0;
    if (word == "queued") w.queued = 0;
    if (word == "refund_pending") w.refundsPending = 0;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"printing", "jam_decision", "held_for_payment", "queued",
                                             "refund_pending"}));
  // At 89 both kinds of work make the update wait. From 90 on a pending refund no longer holds the
  // install back, while a job held for payment makes the gate give up. An empty snapshot still
  // installs at 1000.
  NodeWorkSnapshot refund;
  refund.refundsPending = 3;
  EXPECT_EQ(updateGate(refund, 89), UpdateGateAction::Wait);
  EXPECT_EQ(updateGate(refund, 90), UpdateGateAction::Install);
  NodeWorkSnapshot held;
  held.heldForPayment = 1;
  EXPECT_EQ(updateGate(held, 89), UpdateGateAction::Wait);
  EXPECT_EQ(updateGate(held, 90), UpdateGateAction::GiveUp);
  EXPECT_EQ(updateGate(held, 1000), UpdateGateAction::GiveUp);
  EXPECT_EQ(updateGate(NodeWorkSnapshot(), 1000), UpdateGateAction::Install);
}

TEST(UpdatePolicy, ProbationWhileRunning) {
  // Healthy needs both the first value at 600000 or more and the flag true. Rolling back comes
  // with the flag false once the third value reaches 1800000; at the same 1800000 a true flag
  // still waits.
  EXPECT_EQ(decideWhileRunning(599999, true, 0), ProbationVerdict::KeepWaiting);
  EXPECT_EQ(decideWhileRunning(600000, true, 0), ProbationVerdict::Healthy);
  EXPECT_EQ(decideWhileRunning(600000, false, 1799999), ProbationVerdict::KeepWaiting);
  EXPECT_EQ(decideWhileRunning(0, false, 1800000), ProbationVerdict::RollBack);
  EXPECT_EQ(decideWhileRunning(0, true, 1800000), ProbationVerdict::KeepWaiting);
  // A step from 1 to 120000 is credited in full. A longer one is dropped to 0 rather than cut to
  // 120000, and zero, negative steps and steps with either flag false earn nothing.
  EXPECT_EQ(probationCredit(true, true, 120000), 120000);
  EXPECT_EQ(probationCredit(true, true, 1), 1);
  EXPECT_EQ(probationCredit(true, true, 120001), 0);
  EXPECT_EQ(probationCredit(true, true, 0), 0);
  EXPECT_EQ(probationCredit(true, true, -1), 0);
  EXPECT_EQ(probationCredit(false, true, 60000), 0);
  EXPECT_EQ(probationCredit(true, false, 60000), 0);
  // With both flags false the first one decides the text, and null means nothing pauses the
  // probation.
  EXPECT_STREQ(probationPauseReason(false, false), "node inactive");
  EXPECT_STREQ(probationPauseReason(true, false), "no network yet");
  EXPECT_EQ(probationPauseReason(true, true), nullptr);
}
