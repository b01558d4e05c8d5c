/*
 * Checks the timing rules behind the node's signalling loop and its credentials. Three tests run
 * built-in self-tests and compare the logged PASS lines with a fixed count, so adding or dropping
 * a rule means changing the count here. The others feed the timing functions tables of boundary
 * values, negative clocks and the ends of the 64-bit range, and swap a node's credential clock for
 * a fake one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "identity/node_identity.h"
#include "platform/tick_clock.h"
#include "support/log_capture.h"

namespace {

using App = PrinterNodeApp;

}  // namespace

TEST(CredentialTimers, LivenessSelfTestHoldsElevenRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(App::runSignallingLivenessSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[LivenessSelfTest] PASS "), 11);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[LivenessSelfTest] FAIL "), 0);
}

TEST(CredentialTimers, CredentialClockSelfTestHoldsEveryRuleOnAScratchNode) {
  tw_test::LogCapture log;
  EXPECT_EQ(App::runCredentialClockSelfTest(), 0);
  // Eight pure rules, then eleven driven through a node.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[CredClockSelfTest] PASS "), 19);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[CredClockSelfTest] FAIL "), 0);
}

TEST(CredentialTimers, TokenRotationSelfTestHoldsEveryRule) {
  tw_test::LogCapture log;
  EXPECT_EQ(App::runTokenRotationSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[TokenRotationSelfTest] PASS "), 32);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[TokenRotationSelfTest] FAIL "), 0);
}

TEST(CredentialTimers, LoopVerdictTable) {
  // Verdict 0 means nothing is wrong, 1 a late round and 2 a stalled beat, and late is decided
  // first. A lastRound, lastBeat or resumedAt of 0 means there is none, not a reading at time 0.
  // The row with negative readings depends on that: its beat is at -T - 50000, so taking 0 as a
  // later resume would hide 50000 ms of silence.
  struct Case {
    std::int64_t now, lastRound, period, lastBeat, resumedAt, limit;
    int verdict;
    const char* what;
  };
  const std::int64_t T = 1000000;
  const std::vector<Case> cases = {
      {T, T - 10000, 5000, T - 1000, 0, 45000, 0, "exactly period + 5000 is on time"},
      {T, T - 10001, 5000, T - 1000, 0, 45000, 1, "one more is late"},
      {T, T - 10001, 5000, T - 90000, 0, 45000, 1, "late wins over a stall"},
      {T, 0, 5000, T - 45000, 0, 45000, 0, "silence of exactly the limit"},
      {T, 0, 5000, T - 45001, 0, 45000, 2, "one more is a stall"},
      {T, T - 5000, 5000, 0, T - 999999, 45000, 0, "no beat is never a stall, however old the resume"},
      {T, T - 5000, 5000, T - 90000, T - 40000, 45000, 0, "measured from a later resume"},
      {T, T - 5000, 5000, T - 40000, T - 90000, 45000, 0, "an older resume does not matter"},
      {T, T - 5000, 5000, T - 46000, T - 90000, 45000, 2, "from the beat when it is later"},
      {-T, -T - 5000, 5000, -T - 50000, 0, 45000, 2, "negative readings"},
      {T, T + 50000, 5000, T - 1000, 0, 45000, 0, "a round start in the future is not late"},
      {LLONG_MAX, 1, 5000, 1, 0, 45000, 1, "no overflow at the top"},
      {LLONG_MIN + 1, 0, 5000, LLONG_MAX, 0, 45000, 0, "no overflow at the bottom"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(App::signallingLoopVerdict(c.now, c.lastRound, c.period, c.lastBeat, c.resumedAt, c.limit), c.verdict)
        << c.what;
}

TEST(CredentialTimers, GapsAndFreshness) {
  EXPECT_EQ(App::REFRESH_MIN_GAP_MS, 20000);
  // The gap is 20000 ms times the number passed in, held between 1 and 3, so 100 still waits 60000
  // ms.
  const std::vector<std::pair<int, std::int64_t>> retry = {{-1, 20000}, {0, 20000}, {1, 20000},
                                                           {2, 40000},  {3, 60000}, {100, 60000}};
  for (auto& r : retry) EXPECT_EQ(App::refreshRetryGapMs(r.first), r.second) << r.first;
  // Each further refusal doubles the wait from 60000 ms; the fifth would give 960000 and is cut to
  // 900000, where it stays.
  const std::vector<std::pair<int, std::int64_t>> refusal = {{-3, 0},     {0, 0},      {1, 60000},  {2, 120000},
                                                             {3, 240000}, {4, 480000}, {5, 900000}, {50, 900000}};
  for (auto& r : refusal) EXPECT_EQ(refusalBackoffMs(r.first), r.second) << r.first;

  struct Gap {
    std::int64_t now, last, gap;
    bool elapsed;
  };
  // A last value of 0 means never tried, and a clock that went back counts as elapsed, so it
  // cannot block a retry. Otherwise the gap is inclusive: 21000 - 1000 = 20000 passes and 19999
  // does not. The last two rows have differences that do not fit in 64 bits.
  const std::vector<Gap> gaps = {
      {5, 0, 20000, true},         {-50, 0, 20000, true},        {1000, 2000, 20000, true},
      {21000, 1000, 20000, true},  {20999, 1000, 20000, false},  {-1000, -21000, 20000, true},
      {-1001, -21000, 20000, false}, {LLONG_MAX, LLONG_MIN, 20000, true}, {LLONG_MIN, LLONG_MAX, 20000, true},
  };
  for (const Gap& g : gaps) EXPECT_EQ(App::credGapElapsed(g.now, g.last, g.gap), g.elapsed) << g.now << " " << g.last;

  struct Fresh {
    std::int64_t now, obtained, expires, margin;
    bool fresh;
  };
  // A token is fresh while now + margin is below expires and now is not before obtained: 99999 +
  // 300000 = 399999 is under 400000, but 100000 + 300000 is not. In the last row that plain sum
  // would overflow.
  const std::vector<Fresh> fresh = {
      {1000, 1000, 400000, 300000, true},    {99999, 1000, 400000, 300000, true},
      {100000, 1000, 400000, 300000, false}, {999, 1000, 400000, 300000, false},
      {-5, -10, 300000, 300000, true},       {LLONG_MAX, 0, LLONG_MAX, 300000, false},
  };
  for (const Fresh& f : fresh)
    EXPECT_EQ(App::accessTokenFresh(f.now, f.obtained, f.expires, f.margin), f.fresh) << f.now;
}

TEST(CredentialTimers, ClocksAndHook) {
  NodeConfig cfg;
  App node(cfg);
  // The liveness clock is the boot clock, which counts through sleep.
  std::int64_t before = platform::bootTimeMs();
  std::int64_t live = App::liveClockMs();
  EXPECT_GE(live, before);
  EXPECT_LE(live - before, 1000);
  EXPECT_GE(node.credClockMs(), live);

  std::atomic<std::int64_t> fake{100000000};
  node.setCredClockHook([&fake] { return fake.load(); });
  EXPECT_EQ(node.credClockMs(), 100000000);
  fake = -42;
  EXPECT_EQ(node.credClockMs(), -42);
  // Brings back the real clock and drops the hook's reference to fake, which is destroyed before
  // node.
  node.setCredClockHook(nullptr);
  EXPECT_GE(node.credClockMs(), live);
}
