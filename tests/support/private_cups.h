#pragma once
// The private CUPS server that scripts/test starts (scripts/test.d/cups.sh).
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw_test {

// Its folder, only when CUPS_SERVER points into it: tests never talk to a
// system CUPS. Empty when it is not there.
std::string privateCupsDir();
// Whether the test set-up was to provide it (cups.sh says so when it can run
// one): then a test that needs it fails instead of skipping.
bool privateCupsExpected();

// A cupsd of the test's own in a fresh folder (tests/cups/cups-ci.sh), for a
// test that kills or restarts its server; this process and its children speak
// to it from then on. One queue, "own", on the simulated printer. Stopped
// when destroyed.
class OwnCupsServer {
 public:
  // extraEnv goes to tests/cups/cups-ci.sh (e.g. "CUPS_CI_HISTORY=No").
  explicit OwnCupsServer(const std::vector<std::string>& extraEnv = {});
  ~OwnCupsServer();
  OwnCupsServer(const OwnCupsServer&) = delete;
  OwnCupsServer& operator=(const OwnCupsServer&) = delete;

  // Empty when the server and its queue are up, else what went wrong.
  const std::string& error() const { return error_; }
  // The environment its command-line tools need.
  const std::vector<std::string>& env() const { return env_; }
  // Ends the server at once, as a crash would; false when it was not running.
  bool kill();
  // Stops it as the system stops a service (SIGTERM: it keeps its queues and
  // the jobs it held, and prints them once started again); false when that failed.
  bool stop();
  // Its folder (the simfault backend's files are under simfault/).
  const std::string& dir() const { return srv_; }
  // Starts it again and adds the queue anew (a killed cupsd may not have
  // saved it); empty when it is up, else what went wrong.
  std::string restart();

 private:
  std::string srv_;
  std::string script_;
  std::vector<std::string> env_;
  std::string error_;
};

}  // namespace tw_test

#define NEED_PRIVATE_CUPS()                                                                                  \
  do {                                                                                                       \
    if (::tw_test::privateCupsDir().empty()) {                                                               \
      if (::tw_test::privateCupsExpected())                                                                  \
        FAIL() << "the private CUPS server should be running (scripts/test.d/cups.sh start) but is not";     \
      GTEST_SKIP() << "no private CUPS server: scripts/test.d/cups.sh start sets CUPS_SERVER and TW_CUPS_DIR"; \
    }                                                                                                        \
  } while (0)
