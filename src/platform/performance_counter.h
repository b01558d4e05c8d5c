#pragma once
// A high-resolution monotonic counter (what QueryPerformanceCounter gives the
// Windows build): nanoseconds of CLOCK_MONOTONIC.
#include <cstdint>

namespace platform {
std::uint64_t performanceCounter();
}  // namespace platform
