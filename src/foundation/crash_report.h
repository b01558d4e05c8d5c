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

// Remembers the crashes folder (<logFolder>/crashes), creates it, and
// prepares what the writers need so that they allocate nothing at crash time.
// Does nothing for an empty folder.
void install(const std::string& logFolder);
std::string crashDir();

// Writes the report of a fatal signal (fault may be null); returns its text (a
// static buffer, NUL-terminated, valid for the life of the process). No heap,
// no locks, no stdio. After the first report of the process, any writer only
// returns that text and writes nothing.
const char* writeFromException(const FaultContext* fault);
inline const char* writeFromException(const FaultContext& fault) { return writeFromException(&fault); }
// Writes the report of a std::terminate (type and message may be empty).
const char* writeFromTerminate(const std::string& type, const std::string& what);

namespace detail {
// "tarnwick_crash_YYYYMMDD_HHMMSS_<pid>" + suffix.
std::string leafName(int year, int month, int day, int hour, int minute, int second, int pid, const char* suffix);
// The Windows-style exception code a fatal signal stands for, and its name.
unsigned int codeForSignal(int sig, int siCode);
const char* codeName(unsigned int code);
// A signal's si_code says it was sent by a process (SI_USER, SI_TKILL, SI_QUEUE ...).
bool sentByProcess(int siCode);
const char* signalName(int sig);
}  // namespace detail

}  // namespace CrashReport
