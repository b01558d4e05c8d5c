/*
 * Reads a kernel clock through one helper that folds seconds and nanoseconds into whole
 * milliseconds, dropping any remainder.
 */
#include "platform/tick_clock.h"

#include <time.h>

namespace platform {
namespace {
int64_t readMs(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t monotonicMs() { return readMs(CLOCK_MONOTONIC); }
int64_t bootTimeMs() { return readMs(CLOCK_BOOTTIME); }
}  // namespace platform
