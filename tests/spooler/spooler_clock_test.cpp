// The spooler's clock: the monotonic clock by default, a scripted one in tests.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/tick_clock.h"
#include "spooler/spooler_clock.h"

namespace {

TEST(SpoolerClock, MonotonicByDefaultAndSleepsForReal) {
  const int64_t t0 = platform::monotonicMs();
  const int64_t a = spooler_clock::nowMs();
  EXPECT_LE(t0, a);
  EXPECT_LE(a, platform::monotonicMs());
  const auto before = std::chrono::steady_clock::now();
  spooler_clock::sleepMs(30);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  EXPECT_GE(spooler_clock::nowMs(), a + 30);
}

TEST(SpoolerClock, ScriptedClockSleepsAdvanceIt) {
  std::vector<int64_t> seen;
  {
    spooler_clock::ScriptedClock clock(1000000);
    clock.onSleep([&](int64_t now) { seen.push_back(now); });
    EXPECT_EQ(spooler_clock::nowMs(), 1000000);
    for (int i = 0; i < 1500; ++i) spooler_clock::sleepMs(400);  // ten minutes of polls, without waiting
    EXPECT_EQ(spooler_clock::nowMs(), 1000000 + 600000);
    clock.advance(5);
    clock.advance(-100);  // time never runs back
    EXPECT_EQ(clock.now(), 1600005);
    clock.set(42);
    EXPECT_EQ(spooler_clock::nowMs(), 42);
  }
  ASSERT_EQ(seen.size(), 1500u);
  EXPECT_EQ(seen.front(), 1000400);
  EXPECT_EQ(seen.back(), 1600000);
  // Gone again: the real clock.
  const int64_t t1 = platform::monotonicMs();
  EXPECT_GE(spooler_clock::nowMs(), t1);
}

}  // namespace
