#pragma once
// What the crash writer needs of the system, all usable inside a fatal-signal
// handler once prepareCrashSupport has run: no heap, no locks of our own, no
// stdio.
#include <cstddef>
#include <cstdint>

namespace platform {

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Loads what the stack walk needs (the unwinder library) ahead of any crash.
void prepareCrashSupport();

// UTC from seconds since 1970 (hand-written; gmtime is not safe in a handler).
CivilTime civilFromEpoch(std::int64_t secondsSinceEpoch);
CivilTime utcNow();
// Milliseconds of the boot clock (the uptime base).
std::int64_t crashClockMs();
std::int64_t currentThreadId();
int currentProcessId();
// Sleeps without signals or locks (nanosleep).
void sleepMs(int ms);

// Up to max return addresses of the calling thread, innermost first.
int captureStack(void** frames, int max);

// The module holding addr: its base and its file name's leaf with every byte
// outside 0x21..0x7E replaced by "?" (at most leafSize-1 bytes). False when
// no module holds it.
bool moduleOf(const void* addr, std::uintptr_t* base, char* leaf, std::size_t leafSize);

// From a fatal signal's context: the instruction address (0 when unknown) and
// how the faulting access touched memory: 0 read, 1 write, 8 execute.
std::uintptr_t faultInstruction(const void* ucontext);
std::uintptr_t faultStackPointer(const void* ucontext);
int faultAccessKind(const void* ucontext);

// Files by descriptor (create-always, owner-only).
int createReportFile(const char* path);
void writeAllFd(int fd, const char* data, std::size_t n);
void closeFd(int fd);
bool makeDir(const char* path);

}  // namespace platform
