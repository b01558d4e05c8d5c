// The pass plan shared by the print pipeline and the spool tracker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/tw_thread.h"
#include "spooler/spool_pass.h"

namespace {

using Clock = std::chrono::steady_clock;

// waitForPass answers 0 once the pass has started, 1 when the plan is finished and 2 when the
// time-out runs out. Passes count from 0, and pass 0 is started from the beginning.
TEST(SpoolPassPlan, PassesStartFinishAndEnd) {
  SpoolPassPlan plan(2);
  EXPECT_EQ(plan.waitForPass(0, 0), 0);
  EXPECT_EQ(plan.waitForPass(1, 0), 2);
  plan.startNextPass();
  EXPECT_EQ(plan.waitForPass(1, 0), 0);
  EXPECT_NE(plan.waitForPass(2, 0), 0);
  // Pass 1 is the last of two, so one more start must not bring a pass 2 into being.
  plan.startNextPass();
  EXPECT_NE(plan.waitForPass(2, 0), 0);
  EXPECT_FALSE(plan.passNotSpooled(1));
  plan.lastPassNotSpooled();
  EXPECT_TRUE(plan.passNotSpooled(1));
  EXPECT_FALSE(plan.passNotSpooled(0));
  EXPECT_FALSE(plan.trackingEnded());
  plan.noteTrackingEnded();
  EXPECT_TRUE(plan.trackingEnded());

  SpoolPassPlan finished(2);
  finished.finish();
  const auto before = Clock::now();
  EXPECT_EQ(finished.waitForPass(1, 5000), 1);  // at once, not after the time-out
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
  // Finishing is final: a start that comes later does not reopen the plan.
  finished.startNextPass();
  EXPECT_EQ(finished.waitForPass(1, 0), 1);

  // Marked before the backs were started, the pass started last is the fronts.
  SpoolPassPlan refused(2);
  refused.lastPassNotSpooled();
  EXPECT_TRUE(refused.passNotSpooled(0));

  // A count below 1 is raised to 1, so a plan has at least one pass.
  for (int passes : {0, -3, 1}) {
    SpoolPassPlan p(passes);
    EXPECT_EQ(p.passCount, 1) << passes;
  }
}

TEST(SpoolPassPlan, TimeOutWaitsOnlyItsLength) {
  SpoolPassPlan plan(2);
  const auto before = Clock::now();
  EXPECT_EQ(plan.waitForPass(1, 120), 2);
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(120));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST(SpoolPassPlan, WaiterWakesWhenTheBacksStart) {
  for (bool finishInstead : {false, true}) {
    // The thread holds its own share of the plan, but result and wokeAt are captured by reference,
    // so it must be joined before they go out of scope.
    auto plan = std::make_shared<SpoolPassPlan>(2);
    std::atomic<int> result{-1};
    std::atomic<Clock::rep> wokeAt{0};
    tw::thread waiter([plan, &result, &wokeAt] {
      result = plan->waitForPass(1, 5000);
      wokeAt = Clock::now().time_since_epoch().count();
    });
    ASSERT_TRUE(waiter.joinable());
    // Gives the waiter time to block first. The limit of 100 ms below then measures the wake-up
    // itself, and a wait that slept on towards its 5000 ms would fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto startedAt = Clock::now();
    if (finishInstead) {
      plan->finish();
    } else {
      plan->startNextPass();
    }
    waiter.join();
    EXPECT_EQ(result, finishInstead ? 1 : 0);
    const auto woke = Clock::time_point(Clock::duration(wokeAt.load()));
    EXPECT_LT(woke - startedAt, std::chrono::milliseconds(100));
  }
}

}  // namespace
