/*
 * Crashes child processes in several ways and reads the report each one leaves behind. A child
 * calls Logger::init, which is enough to have crashes recorded, and then dies by a signal or an
 * uncaught exception. The parent then looks in the crash folder, where it expects exactly one
 * file, and checks its text. Other tests call the report writer directly in the test process, or
 * check the calendar, file name and code helpers it builds on.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/crash_report.h"
#include "foundation/logger.h"
#include "platform/crash_support.h"
#include "platform/shell_folders.h"
#include "support/test_support.h"

namespace {

// Gives the names in no particular order. A folder that cannot be opened gives an empty list,
// which onlyReport then reports as a wrong count.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

std::string crashFolder() { return platform::appDataDir() + "/tarnwick/crashes"; }

// The volatile pointer keeps the compiler from dropping an access whose result is unused, so the
// fault really happens.
__attribute__((noinline)) void touchAddress(std::uintptr_t addr, bool write) {
  volatile int* p = reinterpret_cast<volatile int*>(addr);
  if (write) {
    *p = 1;
  } else {
    int v = *p;
    (void)v;
  }
}

// Being volatile, it keeps the compiler from assuming that the recursion has no end. The depth
// counts up from 0 and does not meet -1 before the stack is used up.
volatile int g_never = -1;

// Each call uses at least 512 bytes, so a stack of 8 MiB is gone in fewer than 16384 calls.
// Reading pad after the inner call keeps the compiler from turning the recursion into a loop.
__attribute__((noinline)) int recurseForever(int depth) {
  if (depth == g_never) return 0;
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurseForever(depth + 1) + pad[0];
}

const std::regex kFileName(R"(^tarnwick_crash_\d{8}_\d{6}_\d+\.txt$)");
// Asks for a first frame with an address, a module and an offset in capital hex digits, since the
// actual values change from run to run.
const std::regex kFrame(R"(\n   \[00\] 0x[0-9A-F]+ in \S+ \(\+0x[0-9A-F]+\)\n)");
const std::regex kStamp(R"(\n Crashed At \(UTC\): \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");
const std::regex kUptime(R"(\n Uptime          : \d+ s\n)");

// Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. With no file
// or several it returns an empty text, so the caller's searches fail too.
std::string onlyReport() {
  auto files = listDir(crashFolder());
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return std::string();
  EXPECT_TRUE(std::regex_match(files[0], kFileName)) << files[0];
  return tw_test::readFile(crashFolder() + "/" + files[0]);
}

// Holds what the reports of a bad read and a bad write have in common; the caller passes the
// detail line that tells them apart.
void checkFaultReport(const char* detail) {
  std::string report = onlyReport();
  // rfind with position 0 matches at the very start and nowhere else. The header includes the
  // program version, so this text has to change whenever the version does.
  EXPECT_EQ(report.rfind("\n" + std::string(58, '=') + "\n CRASH REPORT (tarnwick node)\n Format          : 1\n"
                               " Version         : 0.33.1\n Kind            : unhandled fatal signal\n",
                         0),
            0u)
      << report;
  EXPECT_TRUE(std::regex_search(report, kStamp)) << report;
  EXPECT_TRUE(std::regex_search(report, kUptime)) << report;
  EXPECT_NE(report.find(" Thread ID       : "), std::string::npos);
  EXPECT_NE(report.find(" Exception Code  : 0xC0000005 (EXCEPTION_ACCESS_VIOLATION (Segmentation Fault / Invalid "
                        "Memory Access))\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(detail), std::string::npos) << report;
  EXPECT_NE(report.find(" Faulting Module : tarnwick_tests (Base: 0x"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, kFrame)) << report;
  EXPECT_NE(report.find("\n Call Stack Backtrace ("), std::string::npos);
  // The closing rule is 58 signs and a line break, 59 characters. Without this check a shorter
  // report would make the subtraction wrap around and substr throw.
  ASSERT_GT(report.size(), 59u);
  EXPECT_EQ(report.substr(report.size() - 59), std::string(58, '=') + "\n");
  // The child's log file is read as well, to show that the crash lines reached the disk before the
  // process died.
  std::string log = tw_test::readFile(tw_test::logFilePath());
  EXPECT_NE(log.find("[CRASH]"), std::string::npos);
  EXPECT_NE(log.find("Attempted to"), std::string::npos);
}

// (The child's standard error goes to the null device: it is a pipe there.)
TEST(CrashCapture, NullReadInAChildLeavesAReport) {
  // The block runs in a child process. KilledBySignal asks that it still die by the same signal,
  // so writing the report must not swallow the crash.
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        touchAddress(0x10, false);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  checkFaultReport(
      " Fault Detail    : Attempted to READ memory address 0x10 (NULL Pointer / Low Memory Access Dereference)\n");
}

// Address 0x10 was described as a null pointer access, while 0x10000 gets the wild pointer
// wording. The limit between the two lies somewhere in that range.
TEST(CrashCapture, WildWriteInAChildLeavesAReport) {
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        touchAddress(0x10000, true);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  checkFaultReport(
      " Fault Detail    : Attempted to WRITE memory address 0x10000 (Dangling Pointer / Invalid Heap Access "
      "Dereference)\n");
}

// A handler cannot run on a stack that is used up, so a report here shows that it runs on a stack
// of its own. The bad address says nothing useful in this case, and the detail line must be
// absent.
TEST(CrashCapture, StackOverflowInAChildLeavesAReport) {
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        recurseForever(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::string report = onlyReport();
  EXPECT_NE(report.find(" Exception Code  : 0xC00000FD (EXCEPTION_STACK_OVERFLOW (Stack overflow))\n"), std::string::npos)
      << report;
  EXPECT_EQ(report.find(" Fault Detail"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, kFrame)) << report;
  EXPECT_NE(report.find("\n Call Stack Backtrace ("), std::string::npos) << report;
}

// A signal sent by another process, and one a process raises itself, name no
// fault address: si_addr holds the sender's pid then.
TEST(CrashCapture, SignalSentByAProcessNamesTheSenderNotAnAddress) {
  // A fixed name: the death-test child runs this test body again.
  const std::string pidFile = platform::appDataDir() + "/sender.pid";
  // The child forks a sender, which waits on the pipe. The child writes the sender's pid to the
  // file, closes it, sends one byte and pauses until the signal kills it.
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        int go[2];
        if (pipe(go) != 0) _exit(3);
        pid_t sender = fork();
        if (sender == 0) {
          char b;
          // Waiting for the byte keeps the signal from arriving before the pid file is complete.
          if (read(go[0], &b, 1) == 1) kill(getppid(), SIGSEGV);
          // _exit leaves without running the exit handlers and flushing the buffers this process
          // copied from its parent.
          _exit(0);
        }
        FILE* f = fopen(pidFile.c_str(), "w");
        fprintf(f, "%d", static_cast<int>(sender));
        fclose(f);
        if (write(go[1], "x", 1) != 1) _exit(4);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  // The sender is a child of the child, so the file is how its pid gets back to this process.
  const std::string senderPid = tw_test::readFile(pidFile);
  ASSERT_FALSE(senderPid.empty());
  std::string report = onlyReport();
  EXPECT_NE(report.find(" Exception Code  : 0xC0000005 "), std::string::npos) << report;
  EXPECT_NE(report.find("\n Reason          : SIGSEGV sent by process " + senderPid + "\n"), std::string::npos) << report;
  EXPECT_EQ(report.find(" Fault Detail"), std::string::npos) << report;
  EXPECT_EQ(report.find("memory address"), std::string::npos) << report;
  EXPECT_EQ(report.find("STACK_OVERFLOW"), std::string::npos) << report;
  EXPECT_NE(report.find("\n Call Stack Backtrace ("), std::string::npos) << report;
}

TEST(CrashCapture, SignalRaisedByTheProcessItselfNamesNoAddress) {
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  std::string report = onlyReport();
  EXPECT_NE(report.find(" Exception Code  : 0xC0000006 "), std::string::npos) << report;
  // The pid belongs to the child and is not known here, so any number is accepted.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\n Reason          : SIGBUS raised by this process \(pid \d+\)\n)")))
      << report;
  EXPECT_EQ(report.find("memory address"), std::string::npos) << report;
}

__attribute__((noinline)) void thrower() { throw std::runtime_error("bad 'Payroll.xlsx'"); }
// An exception may not leave a noexcept function, so this one ends in std::terminate, which aborts
// the process with SIGABRT.
__attribute__((noinline)) void throwThrough() noexcept { thrower(); }

TEST(CrashCapture, UncaughtExceptionInAChildLeavesOneTerminateReport) {
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        throwThrough();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The abort after std::terminate raises a signal of its own. The count of one file in onlyReport
  // shows that it adds no second report.
  std::string report = onlyReport();
  EXPECT_NE(report.find(" Kind            : std::terminate\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" Exception What  : bad '<redacted>'\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Payroll"), std::string::npos);
}

TEST(CrashCapture, TerminateReportIsRedactedAndOnlyTheFirstIsWritten) {
  std::string dir = tw_test::makeTempDir("logs");
  CrashReport::install(dir);
  EXPECT_EQ(CrashReport::crashDir(), dir + "/crashes");
  // The message has its file name in double quotes, where the uncaught exception test has single
  // ones. Both must lose the quoted part and keep the quotes.
  const char* text = CrashReport::writeFromTerminate("St13runtime_error", "cannot open \"Payroll 2026.xlsx\"");
  std::string report = text;
  EXPECT_NE(report.find(" Kind            : std::terminate\n"), std::string::npos);
  EXPECT_NE(report.find(" Exception Type  : St13runtime_error\n"), std::string::npos);
  EXPECT_NE(report.find(" Exception What  : cannot open \"<redacted>\"\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Payroll"), std::string::npos);
  EXPECT_EQ(report.find(" Reason"), std::string::npos);
  EXPECT_EQ(report.find(" Thread ID"), std::string::npos);
  auto files = listDir(dir + "/crashes");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(tw_test::readFile(dir + "/crashes/" + files[0]), report);

  // A second crash in the same process writes nothing and returns the first text.
  EXPECT_EQ(CrashReport::writeFromException(nullptr), text);
  // Both sides are char pointers, so this compares addresses: the same buffer must come back, not
  // an equal text.
  EXPECT_EQ(CrashReport::writeFromTerminate("x", "y"), text);
  EXPECT_EQ(listDir(dir + "/crashes").size(), 1u);
}

// Needs a process that has written no report yet, because a later call returns the first text, as
// the test before this one shows.
TEST(CrashCapture, TerminateWithoutExceptionAndWithoutFolder) {
  // Unconfigured: the text is still built, no file anywhere.
  std::string report = CrashReport::writeFromTerminate("", "");
  EXPECT_NE(report.find(" Reason          : No active exception (direct std::terminate call)\n"), std::string::npos);
  EXPECT_NE(report.find(" Uptime          : 0 s\n"), std::string::npos);
  EXPECT_EQ(report.find(" Exception Type"), std::string::npos);
  EXPECT_EQ(report.find(" Exception What"), std::string::npos);
  EXPECT_TRUE(std::regex_search(report, kFrame)) << report;
}

TEST(CrashCapture, CalendarNamesAndCodes) {
  // The rows sit on the edges of the calendar: 2000 has a 29 February and 2100 has none. The value
  // -1 must round down to day -1 and second 86399, where plain integer division would give day 0.
  struct Case {
    long long secs;
    int y, mo, d, h, mi, s;
  } cases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {1788256800, 2026, 9, 1, 10, 0, 0},
      {1709251199, 2024, 2, 29, 23, 59, 59},
      {951825600, 2000, 2, 29, 12, 0, 0},
      {4107542400, 2100, 3, 1, 0, 0, 0},
      {-1, 1969, 12, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    platform::CivilTime t = platform::civilFromEpoch(c.secs);
    EXPECT_EQ(t.year, c.y) << c.secs;
    EXPECT_EQ(t.month, c.mo) << c.secs;
    EXPECT_EQ(t.day, c.d) << c.secs;
    EXPECT_EQ(t.hour, c.h) << c.secs;
    EXPECT_EQ(t.minute, c.mi) << c.secs;
    EXPECT_EQ(t.second, c.s) << c.secs;
  }
  // Month, day and time are padded to two digits, so 9 becomes "09", while the number 42 is left
  // unpadded.
  EXPECT_EQ(CrashReport::detail::leafName(2026, 9, 1, 10, 0, 0, 42, ".txt"), "tarnwick_crash_20260901_100000_42.txt");
  using CrashReport::detail::codeForSignal;
  using CrashReport::detail::codeName;
  // The signal alone does not decide the name: SIGFPE with one sub-code is an integer division by
  // zero, and with another it has no name of its own.
  EXPECT_STREQ(codeName(codeForSignal(SIGFPE, FPE_FLTUND)), "UNKNOWN_EXCEPTION_CODE");
  EXPECT_STREQ(codeName(codeForSignal(SIGFPE, FPE_INTDIV)), "EXCEPTION_INT_DIVIDE_BY_ZERO");
  EXPECT_STREQ(codeName(codeForSignal(SIGILL, ILL_ILLOPC)), "EXCEPTION_ILLEGAL_INSTRUCTION");
  EXPECT_STREQ(codeName(0xC00000FDu), "EXCEPTION_STACK_OVERFLOW (Stack overflow)");
}

}  // namespace
