/*
 * Passes a fatal signal to one process-wide handler, then lets the default action end the process.
 * The handler is stored before the signals are hooked, so one that arrives in between still finds
 * it. Signal actions are shared by the process but an alternate stack belongs to one thread, so
 * each further thread that may overflow has to call ensureAltStack itself.
 */
#include "platform/fatal_signals.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<FatalSignalHandler> g_handler{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackBytes = 64 * 1024;
alignas(16) unsigned char g_mainAltStack[kAltStackBytes];
thread_local bool t_hasAltStack = false;

void onFatal(int sig, siginfo_t* info, void* uctx) {
  FatalSignalHandler h = g_handler.load();
  if (h) h(sig, info, uctx);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its own handler runs, so this one stays pending and takes the
  // default action once onFatal returns.
  raise(sig);
}

}  // namespace

void ensureAltStack() {
  if (t_hasAltStack) return;
  stack_t ss {};
  static std::atomic<bool> mainTaken{false};
  bool expected = false;
  // The exchange lets just one thread, the first to get here, take the static stack.
  if (mainTaken.compare_exchange_strong(expected, true)) {
    ss.ss_sp = g_mainAltStack;
  } else {
    // Other threads get their own stack; it lives as long as the process.
    ss.ss_sp = std::malloc(kAltStackBytes);
    if (!ss.ss_sp) return;
  }
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0) t_hasAltStack = true;
}

void installFatalSignalHandlers(FatalSignalHandler handler) {
  g_handler.store(handler);
  ensureAltStack();
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = onFatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

void resetAbortToDefault() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
}

}  // namespace platform
