#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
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

// Once a block of several MiB was freed, the allocator on its own would keep
// every later block up to that size in the heap, resident after it is freed;
// with the rule set, one of 2 MiB is mapped on its own and goes back whole.
TEST(ProcessStats, BlocksFromAMiBUpStayOutOfTheHeapAfterALargerOneWasFreed) {
  platform::keepLargeBlocksOutOfHeap(std::size_t(1) << 20);
  volatile char* big = static_cast<volatile char*>(std::malloc(std::size_t(8) << 20));
  ASSERT_NE(big, nullptr);
  big[0] = 1;
  std::free(const_cast<char*>(big));
  const std::size_t mapped = mallinfo2().hblkhd;
  volatile char* block = static_cast<volatile char*>(std::malloc(std::size_t(2) << 20));
  ASSERT_NE(block, nullptr);
  block[0] = 1;
  EXPECT_GE(mallinfo2().hblkhd, mapped + (std::size_t(2) << 20));
  std::free(const_cast<char*>(block));
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}

}  // namespace
