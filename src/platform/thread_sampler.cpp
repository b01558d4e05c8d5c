/*
 * Snapshots a thread's registers and the top words of its stack by interrupting it with a
 * real-time signal. sampleThread fills the one global slot, arms it with a request number and
 * signals the target; the handler, running on that thread, claims the slot, copies the data and
 * posts the semaphore the caller waits on. A mutex admits one sampling at a time because slot and
 * semaphore are shared. The helpers for code ranges and addresses do not touch the slot.
 */
#include "platform/thread_sampler.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// The one sampling under way. The handler may only claim it while armed holds
// the request's number; the waiter disarms it when it gives up, so a late
// answer never writes into a later request's buffer.
struct Slot {
  // 0 means no request; real numbers start at 1 because g_nextRequest is incremented before use.
  std::atomic<std::uint64_t> armed{0};
  std::atomic<std::uint32_t> tid{0};
  // Not atomic: it is written before armed is stored and read after armed is claimed, which orders
  // the two threads.
  std::uintptr_t stackHigh = 0;
  ThreadSample sample;
  sem_t done;
};

Slot g_slot;
// The handler touches only these atomics, so they must never take a lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the sampling slot must be lock-free");
std::mutex g_sampleMutex;
std::once_flag g_installOnce;
bool g_installed = false;
std::uint64_t g_nextRequest = 0;

// A function because SIGRTMIN is a run-time value in glibc, not a constant.
int sampleSignal() { return SIGRTMIN + 5; }

void onSampleSignal(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const std::uint64_t request = g_slot.armed.load();
  // A signal that comes after the request was given up, or on another thread, changes nothing.
  if (request == 0 || static_cast<std::uint32_t>(syscall(SYS_gettid)) != g_slot.tid.load()) {
    errno = savedErrno;
    return;
  }
  std::uint64_t expected = request;
  // Claim: from here the waiter sees 0 and waits for the post below.
  if (!g_slot.armed.compare_exchange_strong(expected, 0)) {
    errno = savedErrno;
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
  ThreadSample& s = g_slot.sample;
#if defined(__x86_64__)
  s.ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  s.sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  s.ip = uc->uc_mcontext.pc;
  s.sp = uc->uc_mcontext.sp;
#else
  (void)uc;
  s.ip = 0;
  s.sp = 0;
#endif
  s.wordCount = 0;
  const std::uintptr_t high = g_slot.stackHigh;
  // Without a known stack end only the registers are delivered, with wordCount 0.
  if (high != 0 && s.sp != 0 && s.sp < high) {
    const auto* word = reinterpret_cast<const std::uint64_t*>(static_cast<std::uintptr_t>(s.sp));
    const std::uintptr_t avail = (high - static_cast<std::uintptr_t>(s.sp)) / sizeof(std::uint64_t);
    // A stack pointer 80 bytes below stackHigh leaves 10 words; taking the smaller of that and
    // kSampleStackWords keeps the copy within both the stack's end and the words array.
    const int n = avail < static_cast<std::uintptr_t>(kSampleStackWords) ? static_cast<int>(avail) : kSampleStackWords;
    for (int i = 0; i < n; ++i) s.words[i] = word[i];
    s.wordCount = n;
  }
  // Posted last, as the waiter copies the sample as soon as it wakes.
  sem_post(&g_slot.done);
  errno = savedErrno;
}

bool install() {
  std::call_once(g_installOnce, [] {
    // The semaphore must exist before the handler that posts it. A failure here is final:
    // call_once does not try again, and g_installed stays false.
    if (sem_init(&g_slot.done, 0, 0) != 0) return;
    struct sigaction sa {};
    sa.sa_sigaction = onSampleSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    g_installed = sigaction(sampleSignal(), &sa, nullptr) == 0;
  });
  return g_installed;
}

// Waits on the semaphore until the deadline on the monotonic clock, so a
// change of the wall clock neither stretches nor cuts the wait; false on
// timeout.
bool waitDone(int timeoutMs) {
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeoutMs / 1000;
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // Nanoseconds must stay below one second: 1500 ms from 10.7 s gives 11 s and 1,200,000,000 ns,
  // carried over to 12 s and 200,000,000 ns.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(&g_slot.done, CLOCK_MONOTONIC, &until) == 0) return true;
    // The deadline is absolute, so waiting again after an interruption adds no time.
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Must run on the thread that is to be sampled, as it describes its caller. pthread reports the
// lowest stack address, so the high end is that plus the size.
SampleTarget currentThreadTarget() {
  SampleTarget t;
  t.tid = static_cast<std::uint32_t>(currentThreadId());
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      t.stackLow = reinterpret_cast<std::uintptr_t>(addr);
      t.stackHigh = t.stackLow + size;
    }
    pthread_attr_destroy(&attr);
  }
  return t;
}

bool sampleThread(const SampleTarget& target, ThreadSample* out, int timeoutMs) {
  if (target.tid == 0 || out == nullptr || !install()) return false;
  std::lock_guard<std::mutex> lock(g_sampleMutex);
  // Brings the count down to zero, so that only this request's answer can end the wait.
  while (sem_trywait(&g_slot.done) == 0) {
  }
  g_slot.tid.store(target.tid);
  g_slot.stackHigh = target.stackHigh;
  const std::uint64_t request = ++g_nextRequest;
  // Armed last: from here the handler may use tid and stackHigh.
  g_slot.armed.store(request);
  if (syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(target.tid), sampleSignal()) != 0) {
    // The signal was not sent, for example because the thread has ended, so no answer will come.
    g_slot.armed.store(0);
    return false;
  }
  if (!waitDone(timeoutMs)) {
    // Caller and handler compete to swap the number to 0. If the handler won, it may still be
    // writing the sample, so the slot cannot be left yet and the wait may run past timeoutMs.
    std::uint64_t expected = request;
    if (g_slot.armed.compare_exchange_strong(expected, 0)) return false;  // never answered
    // The handler claimed it just now: its post is on the way.
    while (sem_wait(&g_slot.done) != 0 && errno == EINTR) {
    }
  }
  *out = g_slot.sample;
  return true;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> executableRanges() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long begin = 0;
    unsigned long long end = 0;
    char perms[8] = {};
    // Permissions read like "r-xp", with the execute flag at index 2.
    if (std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) == 3 && std::strlen(perms) >= 3 && perms[2] == 'x')
      out.emplace_back(begin, end);
  }
  std::fclose(f);
  return out;
}

// The end is exclusive: for 0x1000-0x2000, 0x1fff is inside and 0x2000 is not.
bool inRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t address) {
  for (const auto& r : ranges)
    if (address >= r.first && address < r.second) return true;
  return false;
}

// Gives the offset from the module's load base, which stays comparable between runs that load it
// elsewhere: 0x7f0000001234 in a libx.so based at 0x7f0000000000 becomes "libx.so+0x1234". An
// address in no known module is printed as plain hex.
std::string describeCodeAddress(std::uint64_t address) {
  char hex[32];
  Dl_info info{};
  if (address != 0 && dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0' && info.dli_fbase != nullptr) {
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name != nullptr ? name + 1 : info.dli_fname;
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return std::string(name) + "+0x" + hex;
  }
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(address));
  return std::string("0x") + hex;
}

}  // namespace platform
