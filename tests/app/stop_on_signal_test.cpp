// The system's stop requests (SIGTERM, SIGINT, SIGHUP) run the node's
// shutdown instead of killing it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/test_support.h"

namespace {

using tw_test::readFile;

// The exit status of pid once it ended within ms, or -1.
int waitExit(pid_t pid, int ms, int* status) {
  int st = 0;
  pid_t got = 0;
  tw_test::waitFor([&] { return (got = waitpid(pid, &st, WNOHANG)) != 0; }, ms);
  if (got != pid) return -1;
  *status = st;
  return 0;
}

TEST(StopOnSignal, EachStopSignalRunsTheShutdownOrderAndReleasesTheLock) {
  const std::string logPath = tw_test::logFilePath();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    const std::size_t from = readFile(logPath).size();
    const pid_t pid = tw_test::startNode({"--api-url", "http://127.0.0.1:1", "--signaling-url", "ws://127.0.0.1:1/api/ws"});
    ASSERT_GT(pid, 0);
    const std::string started = "Process ID (PID): " + std::to_string(pid);
    ASSERT_TRUE(tw_test::waitFor([&] { return readFile(logPath).find(started, from) != std::string::npos; }, 30000))
        << readFile(tw_test::testRoot() + "/node1.out");
    ASSERT_TRUE(tw_test::fileExists(tw_test::lockPath()));

    ASSERT_EQ(kill(pid, sig), 0);
    const std::string received = "[Shutdown] " + name + " received: shutting down";
    ASSERT_TRUE(tw_test::waitFor([&] { return readFile(logPath).find(received, from) != std::string::npos; }, 20000))
        << name;
    kill(pid, sig);  // a second request during the shutdown changes nothing
    int status = 0;
    ASSERT_EQ(waitExit(pid, 20000, &status), 0) << name << " did not end the node";
    EXPECT_TRUE(WIFEXITED(status)) << name << " killed the node (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << name;

    const std::string log = readFile(logPath).substr(from);
    const char* order[] = {"[Shutdown] the event loop ended (code 0); stopping the node",
                           "[Shutdown] node stopped; closing the window", "[Shutdown] window closed; deleting the node",
                           "[Shutdown] done; exiting with code 0"};
    std::size_t at = log.find(received);
    ASSERT_NE(at, std::string::npos);
    for (const char* line : order) {
      const std::size_t next = log.find(line, at);
      ASSERT_NE(next, std::string::npos) << name << ": " << line << " missing or out of order\n" << log;
      at = next;
    }
    EXPECT_EQ(log.find(received, log.find(received) + 1), std::string::npos) << "one request is logged once";
    EXPECT_FALSE(tw_test::fileExists(tw_test::lockPath())) << name << " left the lock behind";
  }
}

}  // namespace
