#pragma once
// Waiting in tests: elapsed time, polling a condition, counting threads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/process_threads.h"
#include "support/test_support.h"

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

// The kernel may list a thread for a moment after it was joined, while it
// finishes exiting; these give the list a few seconds to catch up.
inline bool threadGone(std::uint32_t tid) {
  return waitUntil([tid] {
    const auto ids = platform::listProcessThreadIds();
    return std::find(ids.begin(), ids.end(), tid) == ids.end();
  }, 5000);
}

inline bool noThreadNamed(const std::string& name) {
  return waitUntil([&name] { return threadsNamed(name) == 0; }, 5000);
}

// The number of this process's threads once it is no more than expected,
// or as it stands when the wait gave up.
inline std::size_t threadCountSettledAt(std::size_t expected) {
  waitUntil([expected] { return platform::listProcessThreadIds().size() <= expected; }, 5000);
  return platform::listProcessThreadIds().size();
}

// Whether another process's first thread sleeps (state S in its stat: a
// wait in a read, a poll or a lock), as the kernel has it now.
inline bool processSleeps(long pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');  // the name may hold anything
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace tw_test
