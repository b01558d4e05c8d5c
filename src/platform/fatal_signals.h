#pragma once
// Fatal-signal capture (stands in for the unhandled-exception filter): the
// handler runs on an alternate stack so a stack overflow is caught too.
#include <csignal>

namespace platform {

using FatalSignalHandler = void (*)(int sig, siginfo_t* info, void* ucontext);

// Installs handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, with an
// alternate signal stack for the calling thread. After the handler returns the
// default action is restored and the signal raised again, so the process ends
// as it would have.
void installFatalSignalHandlers(FatalSignalHandler handler);
// Gives the calling thread an alternate signal stack (threads that may overflow).
void ensureAltStack();
// SIGABRT back to its default action (before a deliberate abort).
void resetAbortToDefault();

}  // namespace platform
