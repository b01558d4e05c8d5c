/*
 * Checks a gate that threads enter through a scoped pass: closing it turns new passes away and
 * waits for other threads' calls to leave, but not for passes the closing thread holds itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/call_gate.h"

namespace {

TEST(CallGate, CloseWaitsForTheCallsInsideAndRefusesNewOnes) {
  tw::CallGate gate;
  std::atomic<bool> inside{false};
  std::atomic<bool> leaving{false};
  std::atomic<bool> left{false};
  std::thread caller([&] {
    tw::CallGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside.store(true);
    while (!leaving.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Keeps the pass held while the main thread reaches close(). A close that did not wait would
    // return with left still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left.store(true);
  });
  while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before close(), which would otherwise wait forever for a caller that is still
  // looping.
  leaving.store(true);
  gate.close();
  // close returned only after the call had left.
  EXPECT_TRUE(left.load());
  caller.join();

  EXPECT_FALSE(gate.isOpen());
  {
    tw::CallGate::Pass pass(gate);
    EXPECT_FALSE(pass);
  }
  gate.open();
  tw::CallGate::Pass pass(gate);
  EXPECT_TRUE(pass);
}

TEST(CallGate, ACloseFromInsideACallDoesNotWaitForItself) {
  tw::CallGate outer;
  tw::CallGate gate;
  tw::CallGate::Pass a(gate);
  tw::CallGate::Pass other(outer);
  tw::CallGate::Pass b(gate);  // nested
  ASSERT_TRUE(a && b && other);
  gate.close();  // returns: both passes are this thread's
  EXPECT_FALSE(gate.isOpen());
  EXPECT_TRUE(outer.isOpen());
}

}  // namespace
