/*
 * Checks the startup timing warning and the background jobs that verify the sandbox and restore
 * spooling. The clock, the sleeps and the job results are passed in as callables, so the timing
 * cases run without waiting and the requested delays can be compared exactly. A sleep that returns
 * false ends its loop. The last test instead starts the workers on a thread group and checks that
 * stopping it releases what they held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/log_capture.h"
#include "window/window_startup.h"

namespace {

TEST(StartupPhase, WarnsOnlyAboveOneSecondAndNamesThePhase) {
  struct Case {
    qint64 tookMs;
    int warnings;
  };
  for (const Case& c : {Case{1000, 0}, Case{1001, 1}}) {
    tw_test::LogCapture log;
    // The phase measures from its construction to the end of the inner scope, with the clock moved
    // in between: 5000 to 6000 is 1000 ms and stays quiet, 5000 to 6001 warns.
    qint64 now = 5000;
    { StartupPhase phase(QStringLiteral("loadJobsFromDatabase"), [&now] { return now; }); now += c.tookMs; }
    EXPECT_EQ(log.count(Logger::WARN, "[Startup] 'loadJobsFromDatabase' took " + std::to_string(c.tookMs) +
                                          " ms on the GUI thread"),
              c.warnings)
        << c.tookMs;
    EXPECT_EQ(log.countPrefix("[Startup]"), c.warnings);
  }
}

// A sleep that records what it was asked and ends the worker on call `stopAt`.
struct Sleeps {
  std::vector<int> asked;
  // Far above the ten calls the restore loop makes, so by default no sleep ends it.
  std::size_t stopAt = 1000;
  WorkerSleep fn() {
    return [this](int ms) {
      asked.push_back(ms);
      // With stopAt 3 the first two sleeps return true and the third false, yet the third delay is
      // still recorded.
      return asked.size() < stopAt;
    };
  }
};

TEST(SandboxVerification, EachVerdictHasItsLineAndALeakIsCheckedAgainEveryMinute) {
  struct Case {
    std::vector<int> answers;
    int finalVerdict;
    int errors, infos, warns;
    std::vector<int> sleeps;
  };
  // In the first row the check runs after 8000 ms and again after 60000, logging an error each
  // time, and the third sleep ends the loop. Verdicts 0 and -1 end it after one line; 1 is checked
  // again like 2.
  const Case cases[] = {
      {{2, 2, 2}, 2, 2, 0, 0, {8000, 60000, 60000}},  // the third sleep ends the test's worker
      {{0}, 0, 0, 1, 0, {8000}},
      {{-1}, -1, 0, 0, 1, {8000}},
      {{1, 0}, 0, 1, 1, 0, {8000, 60000}},
  };
  for (const Case& c : cases) {
    tw_test::LogCapture log;
    auto verdict = std::make_shared<std::atomic<int>>(-1);
    Sleeps sleeps;
    sleeps.stopAt = 3;
    std::size_t next = 0;
    // Once the answers run out, the last one is repeated.
    runSandboxVerification(verdict, sleeps.fn(), [&] { return c.answers.at(std::min(next++, c.answers.size() - 1)); });
    EXPECT_EQ(verdict->load(), c.finalVerdict);
    EXPECT_EQ(log.countPrefix(Logger::ERROR, "[Security] RENDERER IS NOT CONFINED - "), c.errors);
    EXPECT_EQ(log.count(Logger::ERROR, "Linux render sandbox"), c.errors);
    EXPECT_EQ(log.count(Logger::ERROR, "Windows"), 0);
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[Security] Sandbox verified"), c.infos);
    EXPECT_EQ(log.countPrefix(Logger::WARN, "[Security] Could not verify the renderer sandbox"), c.warns);
    EXPECT_EQ(sleeps.asked, c.sleeps);
  }
}

TEST(SpoolingRestore, RetriesEveryTwentySecondsAtMostTenCalls) {
  struct Case {
    int succeedsOnCall;  // 0: never
    int calls;
  };
  for (const Case& c : {Case{0, 10}, Case{1, 1}, Case{3, 3}}) {
    Sleeps sleeps;
    int calls = 0;
    // The counter is at least 1 when compared, so 0 never matches and all ten calls are made.
    runSpoolingRestore(sleeps.fn(), [&] { return ++calls == c.succeedsOnCall; });
    EXPECT_EQ(calls, c.calls);
    std::vector<int> expected{5000};
    // One delay comes before each call: success on call 3 gives 5000, 20000, 20000.
    expected.insert(expected.end(), c.calls - 1, 20000);
    EXPECT_EQ(sleeps.asked, expected);
  }
}

// The workers hold what they were given until they end: once the group has
// been stopped and joined, nothing of theirs is left running.
TEST(DeferredWorkers, RunOnTheGroupAndEndWithItsStop) {
  tw::ThreadGroup group;
  auto verdict = std::make_shared<std::atomic<int>>(-1);
  auto held = std::make_shared<int>(0);
  DeferredStartupCalls calls;
  calls.logDriverSettings = [held] {};
  calls.verifySandbox = [held] { return 0; };
  calls.restoreSpooling = [held] { return true; };
  // Moved, not copied: callables left behind in calls would keep the count of held above 1.
  startDeferredWorkers(group, verdict, std::move(calls));
  group.stopAndJoin();
  EXPECT_EQ(group.live(), 0u);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(verdict.use_count(), 1);
}

}  // namespace
