/*
 * Takes a thread group through spawning, interruptible sleeps, a stop that joins its threads, and
 * a restart. Spawned work uses the test's locals by reference, so the join has to come before
 * those locals go away. The time limits lie well below the sleeps they cut short, so a missed
 * wake-up fails the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/thread_group.h"
#include "platform/process_threads.h"
#include "support/waiting.h"

namespace {

using tw_test::Clock;
using tw_test::msSince;

TEST(ThreadGroup, StopWakesSleepersAndJoinsEveryThread) {
  tw::ThreadGroup group;
  std::atomic<int> ended{0};
  std::atomic<int> fullSleeps{0};
  std::vector<tw::thread_id> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(group.spawn([&] {
      while (!group.stopping()) {
        // sleepFor returns true only for a full sleep, so a count here means the stop did not cut
        // the 60 s short.
        if (group.sleepFor(60000)) fullSleeps.fetch_add(1);
      }
      ended.fetch_add(1);
    }, "tw-test-sleeper"));
    ASSERT_NE(ids.back(), 0u);
  }
  EXPECT_EQ(group.live(), 4u);
  EXPECT_EQ(platform::threadName(ids[0]), "tw-test-sleeper");

  const auto t0 = Clock::now();
  group.stopAndJoin();
  EXPECT_LT(msSince(t0), 1000);
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(fullSleeps.load(), 0);
  EXPECT_EQ(group.live(), 0u);
  for (tw::thread_id id : ids) EXPECT_TRUE(tw_test::threadGone(id)) << id;
}

TEST(ThreadGroup, RefusesThreadsWhileStoppingAndTakesThemAfterRestart) {
  tw::ThreadGroup group;
  group.stopAndJoin();
  std::atomic<bool> ran{false};
  // A refused spawn returns id 0, the value the other tests rule out for a started thread.
  EXPECT_EQ(group.spawn([&] { ran.store(true); }), 0u);
  EXPECT_FALSE(group.sleepFor(10000));  // returns at once while stopping
  group.restart();
  EXPECT_FALSE(group.stopping());
  EXPECT_NE(group.spawn([&] { ran.store(true); }), 0u);
  // Work already accepted has to run even when the stop comes right behind it, so ran is true
  // after the join.
  group.stopAndJoin();
  EXPECT_TRUE(ran.load());
}

TEST(ThreadGroup, NudgesAThreadTheFlagCannotReach) {
  // A thread blocked on something of its own (a socket read, here a
  // condition the group does not know) is unblocked by the nudge.
  tw::ThreadGroup group;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  group.spawn([&] {
    std::unique_lock<std::mutex> lk(mu);
    // This wait looks only at released and not at the group's stop flag, so without the nudge the
    // join would hang.
    cv.wait(lk, [&] { return released; });
  });
  int nudges = 0;
  const auto t0 = Clock::now();
  group.stopAndJoin([&] {
    ++nudges;
    // Nudges repeat while the thread lives. Two change nothing, the third frees it, and the exact
    // count of 3 means no fourth follows.
    if (nudges == 3) {
      std::lock_guard<std::mutex> lk(mu);
      // Set under the mutex, so the change cannot fall between the waiter's check and its sleep
      // and be missed.
      released = true;
      cv.notify_all();
    }
  });
  EXPECT_EQ(nudges, 3);
  EXPECT_LT(msSince(t0), 2000);
  EXPECT_EQ(group.live(), 0u);
}

TEST(ThreadGroup, FinishedWorkersAreJoinedAsNewOnesStart) {
  tw::ThreadGroup group;
  const std::size_t before = platform::listProcessThreadIds().size();
  for (int i = 0; i < 50; ++i) {
    tw::thread_id id = group.spawn([] {});
    ASSERT_NE(id, 0u);
    while (group.live() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  group.spawn([] {});
  group.stopAndJoin();
  EXPECT_EQ(tw_test::threadCountSettledAt(before), before);
}

TEST(ThreadGroup, WaitForEndsOnItsConditionOrTheStop) {
  tw::ThreadGroup group;
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag.store(true);
    // Makes waitFor test its condition again. The 5 s limit is half the timeout, so a wait that
    // simply ran out fails.
    group.wake();
  });
  auto t0 = Clock::now();
  EXPECT_TRUE(group.waitFor(10000, [&] { return flag.load(); }));
  EXPECT_LT(msSince(t0), 5000);
  setter.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    group.requestStop();
  });
  t0 = Clock::now();
  // A timeout would also return false; the elapsed time shows that the stop ended the wait.
  EXPECT_FALSE(group.waitFor(10000, [] { return false; }));
  EXPECT_LT(msSince(t0), 5000);
  stopper.join();
}

TEST(ThreadGroup, AThreadOfTheGroupMayStopIt) {
  auto group = std::make_unique<tw::ThreadGroup>();
  std::atomic<bool> returned{false};
  group->spawn([&] {
    group->stopAndJoin();  // does not wait for itself
    returned.store(true);
  });
  for (int i = 0; i < 500 && !returned.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(returned.load());
  group.reset();  // joins the thread that stopped it
}

}  // namespace
