#pragma once
// How many CPUs this process may run on: what GetProcessAffinityMask counts
// on Windows.

namespace platform {

// The CPUs in this process's affinity mask (at least 1).
int usableCpus();

}  // namespace platform
