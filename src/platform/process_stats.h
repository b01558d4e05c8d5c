#pragma once
// Readings of this process's own resources: what the process memory counters,
// the handle count and a thread snapshot give on Windows. Each reading is -1
// when the system does not give it.
#include <cstddef>
#include <cstdint>

namespace platform {

struct ProcessMemory {
  std::int64_t rssBytes = -1;   // resident now (VmRSS)
  std::int64_t peakBytes = -1;  // highest resident size so far (VmHWM)
};

// The resident and peak sizes of this process from /proc/self/status.
ProcessMemory readProcessMemory();
// Only the resident size; -1 when it cannot be read.
std::int64_t readProcessRss();

// Open file descriptors of this process, not counting the one used to list them.
int countOpenFds();

struct HeapUsage {
  std::int64_t usedBytes = -1;
  std::int64_t freeBytes = -1;
  std::int64_t arenaBytes = -1;
};

// The allocator's view of the heap (in use, free and the whole arena).
HeapUsage readHeapUsage();

// Hands freed heap memory back to the system.
void trimHeap();

// Blocks of at least bytes are mapped from the system on their own and go
// back to it when freed. Left to itself the allocator raises that threshold
// to the largest such block freed so far (up to 32 MiB), after which page
// images and upload buffers that size stay resident in the heap once freed.
void keepLargeBlocksOutOfHeap(std::size_t bytes);

}  // namespace platform
