#pragma once
// Waiting in tests: elapsed time, polling a condition, counting threads.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/process_threads.h"

namespace tw_test {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Polls pred every few ms until it holds or timeoutMs have passed.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto t0 = Clock::now();
  while (!pred()) {
    if (msSince(t0) > timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Threads of this process with that name.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  for (std::uint32_t tid : platform::listProcessThreadIds())
    if (platform::threadName(tid) == name) ++n;
  return n;
}

}  // namespace tw_test
