#pragma once
// Helpers shared by the tests: the test's private folders, reading files,
// running the node's programs as child processes.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tw_test {

// The test's private root (set up by tests/programs/test_isolate.cpp), or /tmp.
std::string testRoot();
// A fresh empty folder under the test root.
std::string makeTempDir(const std::string& name);
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Copies a file's bytes in the kernel (a program's build is well over a
// hundred MiB, and reading it into memory costs seconds); to is made with mode.
bool copyFile(const std::string& from, const std::string& to, unsigned mode = 0644);
// True when both files can be read and hold the same bytes (read in pieces).
bool sameBytes(const std::string& a, const std::string& b);

struct RunResult {
  int exitCode = -1;   // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, 0 when none
  std::string out;     // standard output
  std::string err;     // standard error
};
// Runs a program with arguments (no shell); extraEnv entries are "K=V" and
// replace inherited variables of the same name.
RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {}, int timeoutMs = 60000);

// The log file the node writes in this test's folders.
std::string logFilePath();

// Runs the node's full self-test run ("--print-selftest") and returns what it
// added to the log; empty when the run did not end normally. Under scripts/test
// the run is made once and shared by the tests that ask for it.
std::string fullSelfTestRunLog();

// Polls cond every 20 ms until it holds or ms have passed; its last answer.
bool waitFor(const std::function<bool()>& cond, int ms);

// The node's single-instance lock file in this test's folders.
std::string lockPath();
// Starts the node program in the background with args; its standard output
// and error go to <test root>/node1.out. The caller waits for it.
pid_t startNode(const std::vector<std::string>& args);

// This process's resident set size in KiB (-1 when unknown).
long rssKb();
// A file under tests/data/ of the source tree.
std::string dataFile(const std::string& relativePath);

}  // namespace tw_test
