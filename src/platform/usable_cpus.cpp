/*
 * Counts the CPUs in the affinity mask, falling back to the hardware count and finally to 1.
 */
#include "platform/usable_cpus.h"

#include <sched.h>

#include <thread>

namespace platform {

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? int(n) : 1;
}

}  // namespace platform
