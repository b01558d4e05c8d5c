#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/process_stats.h"

namespace {

TEST(ProcessStats, ReadsThisProcess) {
  const platform::ProcessMemory mem = platform::readProcessMemory();
  EXPECT_GT(mem.rssBytes, 0);
  EXPECT_GE(mem.peakBytes, mem.rssBytes / 2);
  EXPECT_EQ(mem.rssBytes % 1024, 0);  // the kernel gives kB
  const platform::HeapUsage heap = platform::readHeapUsage();
  EXPECT_GT(heap.usedBytes, 0);
  EXPECT_GE(heap.freeBytes, 0);
  EXPECT_GT(heap.arenaBytes, 0);
}

TEST(ProcessStats, CountsOpenDescriptorsWithoutTheListingOne) {
  const int before = platform::countOpenFds();
  ASSERT_GE(before, 3);
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::countOpenFds(), before + 1);
  ::close(fd);
  EXPECT_EQ(platform::countOpenFds(), before);
}

TEST(ProcessStats, HeapReadingFollowsAllocations) {
  const std::int64_t before = platform::readHeapUsage().usedBytes;
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(static_cast<char*>(std::malloc(64 * 1024)));
  EXPECT_GE(platform::readHeapUsage().usedBytes, before + 64 * 64 * 1024);
  for (char* b : blocks) std::free(b);
  platform::trimHeap();
  EXPECT_LT(platform::readHeapUsage().usedBytes, before + 64 * 64 * 1024);
}

}  // namespace
