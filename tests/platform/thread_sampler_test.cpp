/*
 * Samples threads of known state and checks where they were stopped, how much of their stack was
 * copied and how long an unanswered request lasts. Spinner starts a thread that publishes its own
 * target and then loops until g_stop is set; the tests hand that target to sampleThread from
 * outside. The flag is shared, so spinners must live one after another: a new one clears it and a
 * destructor sets it before joining.
 */
#include "platform/thread_sampler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};

// Kept out of line so that it has an address of its own in the test program, which the naming test
// looks up.
__attribute__((noinline)) void spinUntilStopped() {
  volatile unsigned long n = 0;
  while (!g_stop.load(std::memory_order_relaxed)) n = n + 1;
}

// A thread that spins, with its own stack bounds handed back.
struct Spinner {
  // Set after target is written and awaited by the constructor, so the creating thread reads a
  // complete target.
  std::atomic<bool> ready{false};
  platform::SampleTarget target;
  std::thread thread;
  explicit Spinner(bool blockSignals) {
    g_stop = false;
    thread = std::thread([this, blockSignals] {
      if (blockSignals) {
        // Blocked from inside the thread, so the sampler's signal stays undelivered and the thread
        // cannot answer.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      target = platform::currentThreadTarget();
      ready = true;
      spinUntilStopped();
    });
    while (!ready) std::this_thread::yield();
  }
  ~Spinner() {
    g_stop = true;
    thread.join();
  }
};

std::string ownProgramName() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminator, so its count gives the length; a failure gives an empty name.
  const std::string p(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return p.substr(p.rfind('/') + 1);
}

}  // namespace

TEST(ThreadSampler, ASpinningThreadGivesItsPlaceAndTheTopOfItsStack) {
  Spinner spinner(false);
  ASSERT_NE(spinner.target.stackHigh, 0u);
  platform::ThreadSample s;
  ASSERT_TRUE(platform::sampleThread(spinner.target, &s));
  const auto exec = platform::executableRanges();
  EXPECT_TRUE(platform::inRanges(exec, s.ip));
  EXPECT_GE(s.sp, spinner.target.stackLow);
  ASSERT_LT(s.sp, spinner.target.stackHigh);
  // Words of 8 bytes from the stack pointer to the top, at most 256: 1000 bytes left give 125
  // words, 4096 bytes give 256 rather than 512.
  const std::uint64_t room = (spinner.target.stackHigh - s.sp) / 8;
  EXPECT_EQ(static_cast<std::uint64_t>(s.wordCount), room < 256 ? room : 256u);
  EXPECT_EQ(platform::describeCodeAddress(s.ip).rfind(ownProgramName() + "+0x", 0), 0u)
      << platform::describeCodeAddress(s.ip);
}

TEST(ThreadSampler, AThreadThatDoesNotAnswerIsGivenUpAfterTheWait) {
  platform::SampleTarget gone;
  {
    Spinner deaf(true);
    platform::ThreadSample s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::sampleThread(deaf.target, &s, 200));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Slightly under the 200 ms asked for, to leave room for timer rounding.
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 2000);
    // Copied while the spinner lives; its destructor then joins the thread, leaving a target whose
    // thread has ended.
    gone = deaf.target;
  }
  // A thread that has ended cannot be signalled; the next live one answers.
  platform::ThreadSample s;
  EXPECT_FALSE(platform::sampleThread(gone, &s, 200));
  Spinner live(false);
  EXPECT_TRUE(platform::sampleThread(live.target, &s));
  EXPECT_NE(s.ip, 0u);
}

TEST(ThreadSampler, AddressesAreNamedByTheirModule) {
  const auto own = reinterpret_cast<std::uint64_t>(&spinUntilStopped);
  const auto libc = reinterpret_cast<std::uint64_t>(&::getpid);
  EXPECT_EQ(platform::describeCodeAddress(own).rfind(ownProgramName() + "+0x", 0), 0u);
  EXPECT_EQ(platform::describeCodeAddress(libc).rfind("libc.so.6+0x", 0), 0u) << platform::describeCodeAddress(libc);
  // An address that lies in no module comes back as plain hex.
  EXPECT_EQ(platform::describeCodeAddress(0x10), "0x10");
  EXPECT_EQ(platform::describeCodeAddress(0), "0x0");
  int onStack = 0;
  const auto exec = platform::executableRanges();
  EXPECT_TRUE(platform::inRanges(exec, own));
  EXPECT_FALSE(platform::inRanges(exec, reinterpret_cast<std::uint64_t>(&onStack)));
}
