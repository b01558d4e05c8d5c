#pragma once
// Millisecond clocks: the monotonic clock (stops while the machine sleeps, like
// a performance counter) and the boot clock (keeps counting through sleep, like
// the Windows tick count).
#include <cstdint>

namespace platform {
int64_t monotonicMs();
int64_t bootTimeMs();
}  // namespace platform
