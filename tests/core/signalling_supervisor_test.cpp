// The signalling thread, its supervisor and the watchdog. Most tests shorten
// the periods; the pause test holds a child node stopped for 25 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/printer_node_app.h"
#include "core/signalling_supervisor.h"
#include "platform/process_threads.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::Clock;
using tw_test::msSince;
using tw_test::threadsNamed;
using tw_test::waitUntil;

std::string firstWithPrefix(const tw_test::LogCapture& log, const std::string& prefix) {
  for (const auto& l : log.lines())
    if (l.second.rfind(prefix, 0) == 0) return l.second;
  return std::string();
}

NodeConfig supervisorConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  return c;
}

std::unique_ptr<PrinterNodeApp> makeNode(const NodeConfig& c, const char* name) {
  return std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir(name)));
}

TEST(ThreadStall, DescribesAThreadFromWhatTheSystemShows) {
  struct Case {
    unsigned long tid;
    bool listed;
    char state;
    const char* want;
  } cases[] = {
      {0, true, 'S', "no thread id was recorded"},
      {42, false, 0, "os tid 42, thread NO LONGER EXISTS"},
      {42, false, 'S', "os tid 42, thread NO LONGER EXISTS"},
      {42, true, 'Z', "os tid 42, thread has EXITED (it ran and returned)"},
      {42, true, 'S', "os tid 42, thread still EXISTS, suspend count 0"},
      {42, true, 'R', "os tid 42, thread still EXISTS, suspend count 0"},
      {42, true, 'D', "os tid 42, thread still EXISTS, suspend count 0"},
      {42, true, 'T', "os tid 42, thread still EXISTS, suspend count 1 -- NEVER RESUMED"},
      {42, true, 't', "os tid 42, thread still EXISTS, suspend count 1 -- NEVER RESUMED"},
      {42, true, 0, "os tid 42, thread still EXISTS, suspend count unreadable"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describeThreadState(c.tid, c.listed, c.state).toStdString(), c.want) << c.tid << c.state;

  // The live readings: this thread, and one that ended.
  const unsigned long self = static_cast<unsigned long>(syscall(SYS_gettid));
  EXPECT_EQ(describeThreadStall(nullptr, self).toStdString(),
            "os tid " + std::to_string(self) + ", thread still EXISTS, suspend count 0");
  unsigned long ended = 0;
  std::thread([&] { ended = static_cast<unsigned long>(syscall(SYS_gettid)); }).join();
  ASSERT_TRUE(tw_test::threadGone(static_cast<std::uint32_t>(ended)));
  EXPECT_EQ(describeThreadStall(nullptr, ended).toStdString(),
            "os tid " + std::to_string(ended) + ", thread NO LONGER EXISTS");
  EXPECT_EQ(describeThreadStall(nullptr, 0).toStdString(), "no thread id was recorded");
  EXPECT_EQ(processThreadCount(), static_cast<int>(platform::listProcessThreadIds().size()));
}

TEST(Supervisor, ADeadSignallingThreadIsReplacedWithinOneRound) {
  auto node = makeNode(supervisorConfig(), "sup-dead");
  tw_test::RecordingWindow window;
  node->setMainWindow(&window);
  NodeTestAccess::timings(*node).supervisorPeriodMs = 300;
  // Someone holds the loop: the first signalling thread finds it taken and
  // ends, and so does every replacement until it is free.
  NodeTestAccess::loopEntered(*node).store(true);
  tw_test::LogCapture log;
  node->start();
  const std::string tid = std::to_string(NodeTestAccess::signallingThreadId(*node));
  const std::string restart = "[NativeWS] signalling supervisor: thread is not running - restarting it.";
  ASSERT_TRUE(log.waitForPrefix(restart, 2000));
  const std::string line = firstWithPrefix(log, restart);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex(R"(.* The node was not reachable\. \(spawned (\d+) ms ago, process has (\d+) threads\))")))
      << line;
  EXPECT_GE(std::stol(m[1]), 250);
  EXPECT_LT(std::stol(m[1]), 5000);
  EXPECT_GT(std::stoi(m[2]), 3);
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] signalling thread post-mortem: ", 1000));
  EXPECT_EQ(firstWithPrefix(log, "[NativeWS] signalling thread post-mortem: "),
            "[NativeWS] signalling thread post-mortem: os tid " + tid + ", thread NO LONGER EXISTS");

  // Free again: the next replacement runs the loop and stays.
  NodeTestAccess::loopEntered(*node).store(false);
  ASSERT_TRUE(waitUntil([&] { return window.count("notifyConnectionState") > 0; }, 2000));
  EXPECT_TRUE(NodeTestAccess::signallingAlive(*node));
  const int restarts = log.countPrefix(restart);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(log.countPrefix(restart), restarts) << "a live loop was restarted";
  EXPECT_EQ(threadsNamed("tw-signalling"), 1);
  // Later post-mortems still name the first thread.
  EXPECT_EQ(std::to_string(NodeTestAccess::signallingThreadId(*node)), tid);
  node->stop();
  EXPECT_TRUE(tw_test::noThreadNamed("tw-signalling"));
}

TEST(Supervisor, ASignallingThreadThatUnwindsRunsTheLoopAgain) {
  auto node = makeNode(supervisorConfig(), "sup-unwind");
  tw_test::RecordingWindow window;
  std::atomic<int> throws{1};
  window.onCall = [&](const std::string& name, const std::string&) {
    if (name == "notifyConnectionState" && throws.fetch_sub(1) > 0) throw std::runtime_error("the window fell over");
  };
  node->setMainWindow(&window);
  NodeTestAccess::timings(*node).restartPauseMs = 100;
  tw_test::LogCapture log;
  node->start();
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] signalling thread unwound: ", 3000));
  EXPECT_TRUE(log.has(Logger::ERROR, "[NativeWS] signalling thread unwound: the window fell over - restarting it in 2s"));
  const std::int64_t beat = NodeTestAccess::loopBeatMs(*node);
  EXPECT_TRUE(waitUntil([&] { return NodeTestAccess::loopEntered(*node).load(); }, 2000));
  EXPECT_TRUE(waitUntil([&] { return NodeTestAccess::loopBeatMs(*node) != beat; }, 3000));
  EXPECT_TRUE(NodeTestAccess::signallingAlive(*node));
  EXPECT_EQ(threadsNamed("tw-signalling"), 1);
  node->stop();
}

TEST(Supervisor, APassBlockedPastTheLimitHasItsSocketClosedAndNoSecondLoopStarts) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer hang;
  hang.path = "/api/ws";
  hang.action = tw_test::Answer::Hang;
  ASSERT_TRUE(svc.answer(hang));
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
  auto node = makeNode(c, "sup-stuck");
  NodeTestAccess::timings(*node).supervisorPeriodMs = 200;
  NodeTestAccess::timings(*node).supervisorLimitMs = 1500;
  node->activateForTest("outlet-s");
  tw_test::LogCapture log;
  node->start();
  ASSERT_EQ(svc.waitForRequests("/api/ws", 1, 5000).size(), 1u);
  const std::string stuck = "[NativeWS] signalling thread has not looped for ";
  ASSERT_TRUE(log.waitForPrefix(stuck, 6000));
  const std::string line = firstWithPrefix(log, stuck);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(.*for \d+s but is still alive - closing its socket to unblock it )"
                                                R"(rather than starting a second one\. Supervisor was at '[^']+', )"
                                                R"(reader at '[^']+'\.)")))
      << line;
  EXPECT_EQ(firstWithPrefix(log, "[NativeWS] stalled thread post-mortem: "),
            "[NativeWS] stalled thread post-mortem: os tid " +
                std::to_string(NodeTestAccess::signallingThreadId(*node)) + ", thread still EXISTS, suspend count 0");
  // The closed socket ended the blocked upgrade: the loop tries again.
  EXPECT_EQ(svc.waitForRequests("/api/ws", 2, 6000).size(), 2u);
  EXPECT_EQ(threadsNamed("tw-signalling"), 1);
  EXPECT_EQ(log.countPrefix("[NativeWS] signalling supervisor: thread is not running"), 0);
  EXPECT_EQ(log.countPrefix("[NativeWS] a second thread tried to enter the signalling loop"), 0);
  node->stop();
}

TEST(Watchdog, TheStuckReportRepeatsNoMoreOftenThanItsGap) {
  auto node = makeNode(supervisorConfig(), "wd-stuck");
  tw_test::RecordingWindow window;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  window.onCall = [&](const std::string& name, const std::string&) {
    if (name != "notifyConnectionState") return;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  node->setMainWindow(&window);
  auto& t = NodeTestAccess::timings(*node);
  t.watchdogPeriodMs = 50;
  t.watchdogLimitMs = 300;
  t.watchdogRepeatMs = 1000;
  node->activateForTest("outlet-w");
  tw_test::LogCapture log;
  node->start();
  const std::string prefix = "[Watchdog] The connection supervisor has been stuck at '";
  ASSERT_TRUE(log.waitForPrefix(prefix, 3000));
  const auto first = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  const int reports = log.countPrefix(Logger::ERROR, prefix);
  const long long span = msSince(first);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_GE(reports, 3);
  EXPECT_LE(reports, span / 1000 + 1);
  EXPECT_TRUE(std::regex_match(firstWithPrefix(log, prefix),
                               std::regex(R"(.*' for \d+s, while the reader is at 'not started'\. It is not reconnecting\.)")));
  EXPECT_EQ(log.countPrefix("[Watchdog] this process did not run for "), 0);
  node->stop();
}

// The pause test's child: a node whose process the parent stops for 25 s.
TEST(WatchdogChild, DISABLED_NodeUnderPause) {
  const std::string dir = std::getenv("TW_PAUSE_DIR") ? std::getenv("TW_PAUSE_DIR") : "";
  ASSERT_FALSE(dir.empty());
  tw_test::LogCapture log;
  PrinterNodeApp node(supervisorConfig(), QString::fromStdString(dir + "/state"));
  node.start();
  ASSERT_TRUE(tw_test::writeFile(dir + "/pid", std::to_string(getpid())));
  // At least one watchdog round before the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  ASSERT_TRUE(tw_test::writeFile(dir + "/ready", "1"));
  ASSERT_TRUE(waitUntil([&] { return tw_test::fileExists(dir + "/resumed"); }, 90000));
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  node.stop();
  for (const std::string& l : log.texts())
    if (l.rfind("[Watchdog]", 0) == 0 || l.rfind("[NativeWS] signalling thread has not looped", 0) == 0)
      std::printf("LINE %s\n", l.c_str());
  std::fflush(stdout);
}

TEST(Watchdog, APausedProcessIsReportedAsNotRunningNotAsStuck) {
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string dir = tw_test::makeTempDir("pause");
  tw_test::RunResult r;
  std::thread child([&] {
    r = tw_test::runProgram(self, {"--gtest_also_run_disabled_tests", "--gtest_filter=WatchdogChild.DISABLED_NodeUnderPause"},
                            {"TW_PAUSE_DIR=" + dir}, 120000);
  });
  ASSERT_TRUE(waitUntil([&] { return tw_test::fileExists(dir + "/ready"); }, 30000));
  const pid_t pid = static_cast<pid_t>(std::stol(tw_test::readFile(dir + "/pid")));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(25));
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(tw_test::writeFile(dir + "/resumed", "1"));
  child.join();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::smatch m;
  const std::regex paused(R"(LINE \[Watchdog\] this process did not run for (\d+)s \(the PC slept, or the VM was )"
                          R"(paused\); the connection loop is judged from now, not from before that)");
  ASSERT_TRUE(std::regex_search(r.out, m, paused)) << r.out;
  EXPECT_GE(std::stoi(m[1]), 25);
  EXPECT_EQ(r.out.find("LINE [Watchdog] The connection supervisor has been stuck"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("LINE [NativeWS] signalling thread has not looped"), std::string::npos) << r.out;
}

}  // namespace
