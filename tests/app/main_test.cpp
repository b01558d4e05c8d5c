// The node's start: one node per home whatever the environment says, a lock
// left by a dead or foreign holder does not stop a start, and a lock that
// cannot be written is a failed start, not another instance.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/shell_folders.h"
#include "support/full_disk.h"
#include "support/test_support.h"

namespace {

// The settings folder, where one of the locks lives, is full.
TEST(MainChild, DISABLED_FullSettingsFolder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(config && *config == '/');
  const std::string folder = config;
  ASSERT_EQ(tw_test::mountSmallTmpfs(folder), "");
  ASSERT_TRUE(platform::makePath(folder + "/tarnwick", 0700));
  ASSERT_TRUE(tw_test::fillUp(folder + "/filler"));
  const tw_test::RunResult r = tw_test::runProgram(TW_NODE_EXE, {}, {}, 60000);
  const std::string line = "[SingleInstance] cannot take the single-instance lock " + folder +
                           "/tarnwick/tarnwick_node_single_instance.lock: No space left on device (errno 28); this "
                           "node does not start";
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.err, line + "\n");
  EXPECT_EQ(r.out.find("Another tarnwick Node instance"), std::string::npos) << r.out;
  const std::string log = tw_test::readFile(tw_test::logFilePath());
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // The lock the failed start did take is given back.
  EXPECT_FALSE(tw_test::fileExists(tw_test::lockPath()));
}

TEST(Main, ALockThatCannotBeWrittenFailsTheStart) { tw_test::expectChildPasses("MainChild.DISABLED_FullSettingsFolder"); }

int waitExit(pid_t pid, int ms) {
  int st = 0;
  pid_t got = 0;
  tw_test::waitFor([&] { return (got = waitpid(pid, &st, WNOHANG)) != 0; }, ms);
  if (got != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Locks a power cut, another machine or a killed node left behind do not stop
// a start; a second start on the same home, one started without the runtime
// folder the first one had, does not run and says so with a failing code.
TEST(Main, OneNodePerHomeAndNoStaleLock) {
  const std::string dataLock = tw_test::lockPath();
  const std::string configLock = platform::configDir() + "/tarnwick/tarnwick_node_single_instance.lock";
  ASSERT_TRUE(platform::makePath(platform::appDataDir() + "/tarnwick", 0700));
  ASSERT_TRUE(platform::makePath(platform::configDir() + "/tarnwick", 0700));
  ASSERT_TRUE(tw_test::writeFile(dataLock, ""));  // cut between its creation and its first write
  ASSERT_TRUE(tw_test::writeFile(configLock, "2147483000\ntarnwick_node\nsome-other-machine\n"));

  const std::string logPath = tw_test::logFilePath();
  const pid_t first =
      tw_test::startNode({"--api-url", "http://127.0.0.1:1", "--signaling-url", "ws://127.0.0.1:1/api/ws"});
  ASSERT_GT(first, 0);
  const std::string started = "Process ID (PID): " + std::to_string(first);
  ASSERT_TRUE(tw_test::waitFor([&] { return tw_test::readFile(logPath).find(started) != std::string::npos; }, 30000))
      << tw_test::readFile(tw_test::testRoot() + "/node1.out");
  EXPECT_EQ(tw_test::readFile(dataLock).rfind(std::to_string(first) + "\n", 0), 0u) << tw_test::readFile(dataLock);

  const std::string want =
      "[SingleInstance] Another tarnwick Node instance is already running (PID: " + std::to_string(first) +
      "). Exiting...\n";
  for (const std::string& runtime : {std::string("XDG_RUNTIME_DIR="), std::string("XDG_RUNTIME_DIR=") +
                                                                            tw_test::makeTempDir("other-runtime")}) {
    const tw_test::RunResult second = tw_test::runProgram(TW_NODE_EXE, {}, {runtime}, 60000);
    EXPECT_EQ(second.exitCode, 1) << runtime << "\n" << second.out << second.err;
    EXPECT_EQ(second.out, want) << runtime;
  }
  const std::string log = tw_test::readFile(logPath);
  EXPECT_EQ(log.find("=== Starting tarnwick Desktop Node Process ==="),
            log.rfind("=== Starting tarnwick Desktop Node Process ==="))
      << "only the first start ran";

  // A node killed outright leaves its lock files behind, naming it: the next
  // start runs all the same.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_EQ(waitExit(first, 30000), -1);
  ASSERT_TRUE(tw_test::fileExists(dataLock));
  const pid_t next =
      tw_test::startNode({"--api-url", "http://127.0.0.1:1", "--signaling-url", "ws://127.0.0.1:1/api/ws"});
  ASSERT_GT(next, 0);
  const std::string nextStarted = "Process ID (PID): " + std::to_string(next);
  ASSERT_TRUE(
      tw_test::waitFor([&] { return tw_test::readFile(logPath).find(nextStarted) != std::string::npos; }, 30000))
      << tw_test::readFile(tw_test::testRoot() + "/node1.out");
  ASSERT_EQ(kill(next, SIGTERM), 0);
  EXPECT_EQ(waitExit(next, 30000), 0);
  EXPECT_FALSE(tw_test::fileExists(dataLock));
  EXPECT_FALSE(tw_test::fileExists(configLock));
}

}  // namespace
