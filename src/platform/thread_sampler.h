#pragma once
// Where another thread of this process is running, without stopping it for
// long: a real-time signal asks the thread itself to copy its instruction
// pointer, stack pointer and the top of its stack into a buffer made
// beforehand, and the sampler waits a bounded time for the answer. What
// SuspendThread and GetThreadContext give on Windows.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/crash_support.h"

namespace platform {

// One thread to sample: its kernel id and, when known, the bounds of its
// stack (0, 0: unknown, so no stack words are copied).
struct SampleTarget {
  std::uint32_t tid = 0;
  std::uintptr_t stackLow = 0;
  std::uintptr_t stackHigh = 0;
};

constexpr int kSampleStackWords = 256;

struct ThreadSample {
  std::uint64_t ip = 0;
  std::uint64_t sp = 0;
  int wordCount = 0;
  std::uint64_t words[kSampleStackWords] = {};
};

// The calling thread with its stack bounds (read once, here).
SampleTarget currentThreadTarget();

// Asks the thread for its registers and at most kSampleStackWords stack words
// from its stack pointer towards the stack top; waits at most timeoutMs.
// False when the signal could not be sent or the thread did not answer in
// time (a late answer is dropped). Calls are serialised; the signal handler
// neither allocates nor locks.
bool sampleThread(const SampleTarget& target, ThreadSample* out, int timeoutMs = 200);

// The executable address ranges of this process ([begin, end)), from
// /proc/self/maps; empty when it cannot be read.
std::vector<std::pair<std::uint64_t, std::uint64_t>> executableRanges();
bool inRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t address);

// "<file name>+0x<offset in its module>" for a code address in a loaded
// module, else "0x<address>" (lower-case hexadecimal, no padding).
std::string describeCodeAddress(std::uint64_t address);

}  // namespace platform
