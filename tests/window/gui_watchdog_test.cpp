/*
 * Exercises the GUI stall watchdog from its pure decision function up to a really frozen thread.
 * The verdict and round tests pass in invented millisecond times and heartbeats, so a sleep of
 * many hours costs no waiting, and they read the outcome from the captured log, a sample counter
 * and recorded telemetry. The built-in self-test is run alone and as part of the full run. For the
 * real freeze, this binary starts itself again as a child, which spins and prints its captured
 * log; the parent then checks the content and order of those lines.
 */
#include "window/gui_watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick_clock.h"
#include "support/log_capture.h"
#include "support/telemetry_recorder.h"
#include "support/test_support.h"

namespace {

// Far enough above zero that subtracting the largest age used here stays positive, which keeps 0
// free to mean no earlier round, no heartbeat or no grace.
constexpr qint64 kT = 100000000;
constexpr qint64 kLate = 52920000;  // 14.7 h

// Both self-test cases look these texts up behind "PASS ", so rewording a rule in the self-test
// needs the same change here.
const char* const kRules[] = {
    "a heartbeat 0.5 s old on an on-time round is fine",
    "no heartbeat for 7 s on an on-time round is a frozen window",
    "a round 14.7 h late is the PC asleep, not a hang (2026-10-10)",
    "the window gets its grace to catch up after a pause",
    "after the grace a real freeze is still reported",
    "the first round has no gap to judge and still catches a freeze",
};

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call returns -1 and gives an empty string.
std::string ownProgram() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

// Verdict 0 means nothing to report, 1 means the process itself did not run, 2 means the window is
// stalled. The limits belong to the good side: a round gap of 5000 ms is on time and 5001 is a
// sleep, a heartbeat 6000 ms old is fine and 6001 is a stall.
TEST(GuiWatchdogVerdict, EdgesOfSleepStallAndGrace) {
  struct Case {
    qint64 now, lastRound, beat, grace;
    int want;
  };
  // A late round is judged before the heartbeat, so the 14.7 h rows give 1 with a fresh or an old
  // beat. The grace value is an end time and is exclusive: at 14999 ms after waking the old beat
  // is still excused, at 15000 it gives 2.
  const Case cases[] = {
      {kT, kT - 5000, kT - 500, 0, 0},               // on time
      {kT, kT - 5001, kT - 500, 0, 1},               // slept
      {kT, kT - 2000, kT - 6000, 0, 0},              // gap at the limit
      {kT, kT - 2000, kT - 6001, 0, 2},              // stalled
      {kT + kLate, kT, kT - 1, 0, 1},                // 14.7 h late: slept, whatever the beat
      {kT + kLate, kT, kT - 100000, 0, 1},
      {kT + kLate + 2000, kT + kLate, kT, kT + kLate + 15000, 0},  // grace
      {kT + kLate + 14999, kT + kLate + 13000, kT, kT + kLate + 15000, 0},
      {kT + kLate + 15000, kT + kLate + 13000, kT, kT + kLate + 15000, 2},  // grace over
      {kT, 0, kT - 7000, 0, 2},                      // first round catches a freeze
      {kT + kLate, 0, kT, 0, 2},                     // and never counts as a sleep
      {kT, 0, kT - 500, 0, 0},
      {kT, kT - 2000, 0, 0, 0},                      // no heartbeat yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(watchdogVerdict(c.now, c.lastRound, c.beat, c.grace), c.want)
        << c.now - c.lastRound << " since the last round, beat " << c.now - c.beat << " ms old";
}

TEST(GuiWatchdogSelfTest, SixRulesHold) {
  tw_test::LogCapture log;
  EXPECT_EQ(runGuiWatchdogSelfTest(), 0);
  EXPECT_EQ(log.count("[GuiWatchdogSelfTest] FAILED:"), 0);
  // The count notices an added or lost rule, the loop below a changed wording.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[GuiWatchdogSelfTest] PASS "), 6);
  for (const char* rule : kRules)
    EXPECT_TRUE(log.has(Logger::INFO, std::string("[GuiWatchdogSelfTest] PASS ") + rule)) << rule;
}

TEST(GuiWatchdogSelfTest, WiredIntoTheFullRunAfterTheJobCards) {
  const std::string log = tw_test::fullSelfTestRunLog();
  // An empty log would satisfy the two "not found" checks that follow, so the test stops here.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runGuiWatchdogSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[GuiWatchdogSelfTest] FAILED"), std::string::npos);
  for (const char* rule : kRules)
    EXPECT_NE(log.find(std::string("[GuiWatchdogSelfTest] PASS ") + rule), std::string::npos) << rule;
  // The last job card line is compared with the first watchdog line, so the two sections may not
  // interleave.
  const std::size_t cards = log.rfind("[JobCardSelfTest]");
  ASSERT_NE(cards, std::string::npos);
  EXPECT_LT(cards, log.find("[GuiWatchdogSelfTest]"));
}

// Rounds every 2 s against a heartbeat that stops, then comes back.
TEST(GuiWatchdogRounds, OneStallIsReportedOnceFollowedAndClosed) {
  tw_test::LogCapture log;
  tw_test::TelemetryRecorder telemetry("shop1");
  GuiActivityScope activity("drawing the QR code");
  GuiWatchdogRounds rounds;
  int samples = 0;
  // The hook runs when a stall opens and not on the follow-up rounds; here it just counts.
  rounds.sample = [&] { ++samples; };
  const qint64 beat = kT;
  // The beat stays at kT while its age grows by 2000 ms a round: 2000, 4000 and 6000 pass, 8000
  // opens the stall, 10000 and 12000 give the two follow-up lines.
  for (qint64 now = kT + 2000; now <= kT + 12000; now += 2000) rounds.round(now, beat);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(log.count(Logger::ERROR,
                      "[Watchdog] GUI THREAD STALLED — no heartbeat for 8000 ms while: drawing the QR code. The "
                      "window is frozen; this is a hang, not a crash."),
            1);
  EXPECT_EQ(log.count("GUI THREAD STALLED"), 1);
  EXPECT_TRUE(log.has(Logger::ERROR, "[Watchdog] GUI thread still stalled (10000 ms) while: drawing the QR code"));
  EXPECT_TRUE(log.has(Logger::ERROR, "[Watchdog] GUI thread still stalled (12000 ms) while: drawing the QR code"));
  EXPECT_EQ(log.count("still stalled"), 2);
  // The beat is 500 ms old again, which closes the stall. Its length runs from the last beat
  // before the freeze to the round that noticed the recovery, kT to kT + 14000, not to the new
  // beat at 13500. The second healthy round shows that the recovery is not repeated.
  rounds.round(kT + 14000, kT + 13500);
  rounds.round(kT + 16000, kT + 15500);
  EXPECT_TRUE(log.has(Logger::WARN, "[Watchdog] GUI thread recovered after 14000 ms"));
  EXPECT_EQ(log.count("recovered"), 1);
  EXPECT_FALSE(rounds.stalled());
  // The event may arrive after the round has returned, hence the wait.
  ASSERT_TRUE(tw_test::waitFor([&] { return !telemetry.of("gui_stall").empty(); }, 5000));
  const auto events = telemetry.of("gui_stall");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("outcome").toString(), QStringLiteral("timeout"));
  EXPECT_EQ(events[0].value("durationMs").toVariant().toLongLong(), 14000);
}

// A sleep drops an open stall without a recovery and opens a grace; after the
// grace the same old heartbeat is a new stall.
TEST(GuiWatchdogRounds, ASleepDropsTheStallAndGivesAGrace) {
  tw_test::LogCapture log;
  tw_test::TelemetryRecorder telemetry("shop1");
  GuiWatchdogRounds rounds;
  int samples = 0;
  rounds.sample = [&] { ++samples; };
  rounds.round(kT + 8000, kT);  // the first round: a stall
  ASSERT_TRUE(rounds.stalled());
  // The gap since the last round is now kLate, far over the 5000 ms limit, so this round is a
  // sleep and the grace runs until woke + 15000.
  const qint64 woke = kT + 8000 + kLate;
  rounds.round(woke, kT);
  EXPECT_TRUE(log.has(Logger::INFO,
                      QStringLiteral("[Watchdog] the whole process did not run for %1 ms (the PC slept or the VM "
                                     "was paused); not a frozen window")
                          .arg(kLate)
                          .toStdString()));
  EXPECT_FALSE(rounds.stalled());
  // Seven rounds, from woke + 2000 to woke + 14000, with a heartbeat that is hours old throughout;
  // the grace alone keeps them quiet.
  for (qint64 now = woke + 2000; now < woke + 15000; now += 2000) rounds.round(now, kT);
  EXPECT_EQ(log.count("recovered"), 0);
  EXPECT_EQ(log.count("still stalled"), 0);
  EXPECT_EQ(samples, 1);
  rounds.round(woke + 15000, kT);
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(log.count("GUI THREAD STALLED"), 2);
  // The event belongs to a recovery: the first stall was dropped and the second is still open.
  EXPECT_TRUE(telemetry.of("gui_stall").empty());
  // The first round with no heartbeat yet only notes the time.
  GuiWatchdogRounds fresh;
  fresh.sample = [&] { ++samples; };
  fresh.round(kT, 0);
  EXPECT_FALSE(fresh.stalled());
}

// Run only as the child of RealStallIsLoggedWithWhereTheThreadIs: this
// process's main thread is the GUI thread and spins 8 s in a named activity.
TEST(GuiWatchdogChild, DISABLED_SpinEightSeconds) {
  tw_test::LogCapture log;
  std::atomic<bool> done{false};
  // Gives the process another thread, asleep inside libc, for the "other threads" line that the
  // parent checks.
  std::thread idle([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  startGuiStallWatchdog();
  startGuiStallWatchdog();  // a second start does nothing
  auto beatFor = [](qint64 ms) {
    const qint64 until = platform::bootTimeMs() + ms;
    while (platform::bootTimeMs() < until) {
      noteGuiHeartbeat();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // A stall needs a heartbeat that has grown old, since a beat of 0 is never judged, so some
  // healthy beats come first.
  beatFor(2500);
  {
    GuiActivityScope activity("spinning in the stall test");
    const qint64 until = platform::bootTimeMs() + 8000;
    // volatile keeps the compiler from removing the loop. Reading the clock once per million steps
    // keeps the thread mostly in this program's own code, where the parent expects to find it.
    volatile unsigned long n = 0;
    for (;;) {
      for (int i = 0; i < 1000000; ++i) n = n + 1;
      if (platform::bootTimeMs() >= until) break;
    }
  }
  // Leaves time for a watchdog round to see fresh beats and log the recovery before the process
  // ends.
  beatFor(4500);
  done = true;
  idle.join();
  for (const std::string& line : log.texts()) std::cout << "LOG " << line << "\n";
  std::cout.flush();
}

TEST(GuiWatchdogRealStall, IsLoggedWithWhereTheThreadIs) {
  const std::string exe = ownProgram();
  // The filter alone would not run a DISABLED_ test; the first flag is needed too.
  const auto run = tw_test::runProgram(
      exe, {"--gtest_also_run_disabled_tests", "--gtest_filter=GuiWatchdogChild.DISABLED_SpinEightSeconds"}, {},
      60000);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The search resumes at the end of the line, so a second "LOG " within one line does not start
  // another entry.
  while ((at = run.out.find("LOG ", at)) != std::string::npos) {
    const std::size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at + 4, end - at - 4));
    at = end;
  }
  int stalled = 0, where = -1, others = -1, recovered = -1, first = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const std::string& l = lines[i];
    if (l.find("[Watchdog] GUI THREAD STALLED") == 0) {
      ++stalled;
      first = i;
      EXPECT_NE(l.find("while: spinning in the stall test."), std::string::npos) << l;
    }
    if (l.find("[Watchdog] GUI thread is at: ") == 0) where = i;
    if (l.find("[Watchdog] other threads: ") == 0) others = i;
    if (l.find("[Watchdog] GUI thread recovered after ") == 0) recovered = i;
  }
  ASSERT_EQ(stalled, 1) << run.out;
  // A line that was not seen keeps index -1 and fails this chain, because first is at least 0 once
  // one stall was counted.
  ASSERT_GT(where, first);
  ASSERT_GT(others, where);
  ASSERT_GT(recovered, others);
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const std::string frames = lines[where].substr(std::string("[Watchdog] GUI thread is at: ").size());
  EXPECT_NE(frames.find(name + "+0x"), std::string::npos) << frames;
  std::string prev;
  std::size_t from = 0;
  // Splits the stack at " <- " and rejects a frame equal to its neighbour, so "a+0x10 <- a+0x10"
  // fails. With prev empty at the start, an empty first frame fails as well.
  for (;;) {
    const std::size_t sep = frames.find(" <- ", from);
    const std::string frame = frames.substr(from, sep == std::string::npos ? std::string::npos : sep - from);
    EXPECT_NE(frame, prev) << frames;
    prev = frame;
    if (sep == std::string::npos) break;
    from = sep + 4;
  }
  EXPECT_NE(lines[others].find(":libc.so.6+0x"), std::string::npos) << lines[others];
}
