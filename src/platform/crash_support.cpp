/*
 * Gives a crash handler its time, stack, module and file primitives through direct system calls
 * and plain arithmetic, writing into buffers the caller supplies. prepareCrashSupport must run
 * beforehand, in normal context, because the first stack walk may load a library. A report then
 * goes through createReportFile, writeAllFd and closeFd, the latter two accepting the negative
 * descriptor of a failed open.
 */
#include "platform/crash_support.h"

#include <cerrno>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace platform {

void prepareCrashSupport() {
  // The first backtrace() loads the unwinder; doing it now keeps dlopen and
  // malloc out of the crash path.
  void* frames[4];
  backtrace(frames, 4);
}

CivilTime civilFromEpoch(std::int64_t secs) {
  // Days from civil, inverted (proleptic Gregorian calendar).
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime t;
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem % 3600 / 60);
  t.second = static_cast<int>(rem % 60);
  // Counts days from 0000-03-01 instead. With years starting in March, the leap day falls at the
  // end and needs no special case.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Year within the 400-year era, 0 to 399, with the leap days taken out before dividing. For
  // 2000-02-29, days is 11016, z 730484, era 4 and doe 146096, giving yoe 399 and y 1999.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, five months spanning 153 days. Continuing the example, doy 365 gives
  // mp 11, d 29 and m 2; January and February belong to the next civil year, hence 2000.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  return t;
}

CivilTime utcNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return civilFromEpoch(static_cast<std::int64_t>(ts.tv_sec));
}

std::int64_t crashClockMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t currentThreadId() { return static_cast<std::int64_t>(syscall(SYS_gettid)); }
int currentProcessId() { return static_cast<int>(getpid()); }

void sleepMs(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep stores the remaining time back in ts, so the loop finishes the sleep
  // instead of restarting it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int captureStack(void** frames, int max) { return max > 0 ? backtrace(frames, max) : 0; }

bool moduleOf(const void* addr, std::uintptr_t* base, char* leaf, std::size_t leafSize) {
  Dl_info info {};
  // leafSize is tested first because the terminator below needs at least one byte.
  if (leafSize == 0 || !dladdr(addr, &info) || !info.dli_fname || !info.dli_fname[0]) return false;
  const char* name = info.dli_fname;
  const char* last = name;
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  std::size_t n = 0;
  // Keeps a byte for the terminator: a leafSize of 8 holds 7 characters.
  for (const char* p = last; *p && n + 1 < leafSize; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    leaf[n++] = (c >= 0x21 && c <= 0x7E) ? static_cast<char>(c) : '?';
  }
  leaf[n] = '\0';
  // A path ending in a separator has no leaf; base is left unset.
  if (n == 0) return false;
  *base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return true;
}

std::uintptr_t faultInstruction(const void* uctx) {
#if defined(__x86_64__)
  if (!uctx) return 0;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  (void)uctx;
  return 0;
#endif
}

std::uintptr_t faultStackPointer(const void* uctx) {
#if defined(__x86_64__)
  if (!uctx) return 0;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#else
  (void)uctx;
  return 0;
#endif
}

int faultAccessKind(const void* uctx) {
#if defined(__x86_64__)
  if (!uctx) return 0;
  const auto* uc = static_cast<const ucontext_t*>(uctx);
  // Page-fault error code: bit 1 a write, bit 4 an instruction fetch.
  unsigned long err = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_ERR]);
  // The fetch bit is tested before the write bit: 0x15 gives 8, 0x7 gives 1 and 0x4 gives 0. A
  // null context also gives 0, the same as a read.
  if (err & 0x10) return 8;
  if (err & 0x2) return 1;
  return 0;
#else
  (void)uctx;
  return 0;
#endif
}

int createReportFile(const char* path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void writeAllFd(int fd, const char* data, std::size_t n) {
  if (fd < 0) return;
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // Gives up silently, leaving whatever was already written in the file.
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Creates one level only, so a missing parent gives false.
bool makeDir(const char* path) { return ::mkdir(path, 0700) == 0 || errno == EEXIST; }

}  // namespace platform
