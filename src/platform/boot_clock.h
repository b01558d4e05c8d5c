#pragma once
// Which boot of the machine this is and how long it has run: the kernel's
// boot id changes at every start of the machine, and the boot-time clock
// counts real time since it (sleep included) whatever the wall clock does.
// Together they tell whether real time passed between two moments of one
// boot, which the wall clock alone cannot.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct BootReading {
  std::string bootId;   // empty when the kernel does not say
  int64_t bootMs = -1;  // milliseconds since the machine started; -1 when unknown
};

BootReading readBootClock();

// Replaces the reading (tests); an empty function restores the machine's.
void setBootClockForTest(std::function<BootReading()> reading);

}  // namespace platform
