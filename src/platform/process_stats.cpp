/*
 * Reads this process's memory and descriptor counts from /proc/self and its heap figures from the
 * allocator, and tunes how freed memory goes back to the system. Nothing is kept between the
 * readings.
 */
#include "platform/process_stats.h"

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// "VmRSS:     1234 kB" -> bytes, or -1 when the line is not of that form.
std::int64_t kbLineBytes(const char* line, const char* key) {
  const std::size_t n = std::strlen(key);
  if (std::strncmp(line, key, n) != 0) return -1;
  long long kb = -1;
  // The kernel gives kB, so 1234 becomes 1263616 bytes.
  if (std::sscanf(line + n, " %lld", &kb) != 1 || kb < 0) return -1;
  return static_cast<std::int64_t>(kb) * 1024;
}

}  // namespace

ProcessMemory readProcessMemory() {
  ProcessMemory m;
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return m;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::int64_t v = kbLineBytes(line, "VmRSS:");
    // Lines with another key give -1 and leave an earlier value alone.
    if (v >= 0) m.rssBytes = v;
    v = kbLineBytes(line, "VmHWM:");
    if (v >= 0) m.peakBytes = v;
  }
  std::fclose(f);
  return m;
}

std::int64_t readProcessRss() { return readProcessMemory().rssBytes; }

int countOpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
  }
  closedir(d);
  // With 0, 1 and 2 open the listing shows four entries, and 3 is returned.
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

HeapUsage readHeapUsage() {
  HeapUsage h;
  const struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own are not part of uordblks or arena, so usedBytes can exceed
  // arenaBytes.
  h.usedBytes = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  h.freeBytes = static_cast<std::int64_t>(mi.fordblks);
  h.arenaBytes = static_cast<std::int64_t>(mi.arena);
  return h;
}

// The 0 asks for no spare room to be kept at the top of the heap.
void trimHeap() { malloc_trim(0); }

void keepLargeBlocksOutOfHeap(std::size_t bytes) {
  // Setting it at all also stops the allocator's own adjustment.
  mallopt(M_MMAP_THRESHOLD, int(std::min<std::size_t>(bytes, std::size_t(32) << 20)));
}

}  // namespace platform
