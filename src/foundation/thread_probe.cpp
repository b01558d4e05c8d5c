/*
 * Measures whether new threads begin to run, first while the loader lock is held and then while
 * two churn threads keep loading and freeing libraries. Each started thread raises g_ran, and the
 * starter polls that counter to tell a prompt start from a stall. twRunThreadCreationProbe opens
 * the report, runs both parts in turn and closes it after the churn threads are joined. Those
 * threads do not write to the report, so g_out needs no lock.
 */
#include "foundation/thread_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/process_threads.h"
#include "platform/shell_folders.h"
#include "platform/tick_clock.h"

namespace {

// Only grows during a run. A waiter compares it with a value read before the start, so that
// reading must come first or a fast thread would be missed.
std::atomic<long> g_ran{0};
std::atomic<bool> g_stressRun{false};
std::FILE* g_out = nullptr;

constexpr int kTrials = 120;

void* probeThread(void*) {
  g_ran.fetch_add(1);
  return nullptr;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls every 5 ms, at most `polls` times, for g_ran to rise above `before`.
bool waitForRun(long before, int polls) {
  for (int i = 0; i < polls; ++i) {
    if (g_ran.load() > before) return true;
    sleepMs(5);
  }
  // One last look, for a thread that ran during the final sleep.
  return g_ran.load() > before;
}

// The loader lock of systems that export one (none on Linux: the probe then
// reports it as not resolved and goes on with the churn test).
using LoaderLockFn = long (*)(unsigned long flags, unsigned long* state, std::uintptr_t* cookie);
using LoaderUnlockFn = long (*)(unsigned long flags, std::uintptr_t cookie);

// Starts a thread while this one holds the loader lock, then releases the lock and looks again.
// Two waits tell a thread that was merely blocked from one that never runs.
void partA() {
  auto lock = reinterpret_cast<LoaderLockFn>(platform::lookupLoadedSymbol("LdrLockLoaderLock"));
  auto unlock = reinterpret_cast<LoaderUnlockFn>(platform::lookupLoadedSymbol("LdrUnlockLoaderLock"));
  if (!lock || !unlock) {
    thread_probe::say("A: NOT resolved");
    return;
  }
  thread_probe::say("A: LdrLockLoaderLock resolved");
  thread_probe::say("A: acquiring the loader lock...");
  const long before = g_ran.load();
  unsigned long state = 0;
  std::uintptr_t cookie = 0;
  const long status = lock(0, &state, &cookie);
  thread_probe::sayf("A: lock() status=0x%lX state=%lu", static_cast<unsigned long>(status), state);
  // The lock counts as held only with a non-negative status and state 1; otherwise there is
  // nothing to unlock and the test ends.
  if (status < 0 || state != 1) return;
  std::uintptr_t handle = 0;
  platform::startNativeThread(probeThread, nullptr, &handle);
  // 600 polls of 5 ms make the 3 s named in the result line.
  const bool ranWhileHeld = waitForRun(before, 600);
  // Released before anything is reported, so the second wait can show whether the lock was the
  // cause.
  unlock(0, cookie);
  const bool ranAfter = waitForRun(before, 600);
  thread_probe::sayf("A: RESULT lock held 3s -> new thread (tid %u) executed %s", 0u,
                     ranWhileHeld ? "its body (mechanism A is NOT real here)"
                                  : "NOTHING (mechanism A reproduces the signature)");
  thread_probe::sayf("A: RESULT after release -> thread %s", ranAfter ? "ran immediately" : "STILL did not run");
  platform::releaseNativeThread(handle);
}

enum class Method { Native, StdThread };

// Runs kTrials starts one after another. A start is a stall after about 1 s (200 polls) and
// recovered if it runs within a further 4 s (800 polls), so a thread that never runs costs its
// trial about 5 s.
void runTrials(Method method, const char* label) {
  int stalls = 0, recovered = 0, foundSuspended = 0;
  long long worst = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const long before = g_ran.load();
    const std::int64_t t0 = platform::monotonicMs();
    std::uintptr_t handle = 0;
    bool haveHandle = false;
    std::vector<std::uint32_t> earlier;
    bool haveList = false;
    if (method == Method::Native) {
      haveHandle = platform::startNativeThread(probeThread, nullptr, &handle);
    } else {
      // A std::thread started this way leaves no handle to query, so the ids listed beforehand are
      // kept to pick out the new thread after a stall. The listing falls after t0 and counts
      // towards the latency.
      earlier = platform::listProcessThreadIds();
      haveList = true;
      try {
        // Detached because a stalled thread could never be joined; it touches nothing but the
        // global counter.
        std::thread([] { g_ran.fetch_add(1); }).detach();
      } catch (...) {
        // The system refused the thread: the trial stalls.
      }
    }
    if (!waitForRun(before, 200)) {
      ++stalls;
      if (haveHandle) {
        const int count = platform::nativeThreadSuspendCount(handle);
        if (count >= 0) {
          thread_probe::sayf("B: %s STALL trial %d suspend count %d", label, trial, count);
          if (count != 0) ++foundSuspended;
        }
      } else {
        thread_probe::sayf("B: %s STALL trial %d", label, trial);
        for (std::uint32_t tid : platform::listProcessThreadIds()) {
          // Threads that existed before the start, such as the churn threads, are not suspects.
          if (haveList && std::find(earlier.begin(), earlier.end(), tid) != earlier.end()) continue;
          const int count = platform::threadStopCount(tid);
          if (count < 0) continue;
          thread_probe::sayf("%s   new tid %lu suspend count %d%s", "B:", static_cast<unsigned long>(tid), count,
                             count != 0 ? "  <-- SUSPENDED, never resumed" : "");
        }
      }
      if (waitForRun(before, 800)) ++recovered;
    }
    const long long elapsed = static_cast<long long>(platform::monotonicMs() - t0);
    if (haveHandle) platform::releaseNativeThread(handle);
    // Includes the polling step and, for a stall, the diagnosis and the second wait.
    worst = std::max(worst, elapsed);
  }
  thread_probe::sayf("B: RESULT %s -> %d stalls / %d trials (%d recovered, %d found suspended), worst start latency %lld ms",
                     label, stalls, kTrials, recovered, foundSuspended, worst);
}

}  // namespace

namespace thread_probe {

std::string reportPath() {
  const std::string appData = platform::appDataDir();
  std::string folder;
  if (!appData.empty() && appData.size() <= 259) folder = appData + "/tarnwick";
  else folder = platform::privateTempDir();  // where the log goes without an application-data folder
  if (folder.empty()) return {};
  return folder + "/thread_probe.txt";
}

void say(const char* text) {
  if (!g_out || !text) return;
  std::fputs(text, g_out);
  std::fputs("\r\n", g_out);
  // Flushed per line so that the lines written so far survive if the process hangs or dies during
  // a trial.
  std::fflush(g_out);
}

void sayf(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  say(line);
}

void loaderStress() {
  // Libraries the process does not otherwise need; each load and free takes
  // the dynamic loader's lock.
  static const char* const kLibraries[] = {"libcups.so.2", "libexpat.so.1", "libbz2.so.1.0", "liblzma.so.5"};
  while (g_stressRun.load()) {
    for (const char* name : kLibraries) {
      if (void* h = platform::loadLibrary(name)) platform::unloadLibrary(h);
    }
  }
}

}  // namespace thread_probe

void twRunThreadCreationProbe() {
  using namespace thread_probe;
  const std::string path = reportPath();
  // A failed open leaves g_out null and say then drops every line. The mode empties an earlier
  // report, keeps the CR LF as written and closes the file on exec.
  g_out = path.empty() ? nullptr : std::fopen(path.c_str(), "wbe");
  say("==== thread-creation bench ====");

  partA();

  say("B: starting loader churn");
  // Set before the threads start, as loaderStress would otherwise find it false and return at
  // once.
  g_stressRun.store(true);
  std::thread churn1(loaderStress);
  std::thread churn2(loaderStress);

  runTrials(Method::Native, "pthread_create (POSIX threads)");
  char stdLabel[160];
  std::snprintf(stdLabel, sizeof stdLabel, "std::thread (libstdc++ %d, %s)", static_cast<int>(__GLIBCXX__),
                platform::threadingLibraryVersion());
  runTrials(Method::StdThread, stdLabel);

  g_stressRun.store(false);
  churn1.join();
  churn2.join();
  say("==== bench done ====");
  if (g_out) {
    std::fclose(g_out);
    g_out = nullptr;
  }
}
