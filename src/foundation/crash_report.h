#pragma once
// Crash text reports written at the moment of a crash into the "crashes"
// folder beside the log, and uploaded at the next start.
#include <csignal>
#include <string>

namespace CrashReport {

// What the fatal-signal handler knows of the fault.
struct FaultContext {
  int signal = 0;
  siginfo_t* info = nullptr;
  void* ucontext = nullptr;
};

// Remembers the crashes folder (<logFolder>/crashes) and prepares what the
// writers need so that they allocate nothing at crash time.
void install(const std::string& logFolder);
std::string crashDir();

// Writes the report of a fatal signal; returns its text (a static buffer,
// NUL-terminated). No heap, no locks, no stdio.
const char* writeFromException(const FaultContext& fault);
// Writes the report of a std::terminate.
void writeFromTerminate(const std::string& type, const std::string& what);

}  // namespace CrashReport
