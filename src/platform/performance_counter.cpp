/*
 * Folds the clock's seconds and nanoseconds into one 64-bit count: 2 s and 5 ns give 2000000005.
 */
#include "platform/performance_counter.h"

#include <time.h>

namespace platform {
std::uint64_t performanceCounter() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
}  // namespace platform
