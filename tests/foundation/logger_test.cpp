// The process entry, the log and the thread wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "platform/shell_folders.h"
#include "support/test_support.h"

using tw_test::fileExists;
using tw_test::logFilePath;
using tw_test::readFile;
using tw_test::runProgram;

namespace {

// A file that can't be opened gives an empty list, so callers assert on the size before they
// index. getline drops only the newline; a carriage return before it stays in the line.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

using tw_test::lockPath;
using tw_test::startNode;
using tw_test::waitFor;

// SIGKILL can't be caught, so the node ends without any shutdown of its own. The waitpid reaps it,
// so the process is really gone when this returns; pid must be a child of the test.
void stopNode(pid_t pid) {
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
}

}  // namespace

TEST(ProcessEntry, RenderWorkerModeSetsNothingUp) {
  // Any mode word after it still means the render worker; without its
  // handles it ends at once.
  for (auto args : {std::vector<std::string>{"--render-worker"},
                    std::vector<std::string>{"--print-selftest", "--render-worker", "--thread-probe"}}) {
    auto r = runProgram(TW_NODE_EXE, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "[render-worker] missing handles\n");
  }
  // Neither a log nor a lock file exists after both runs: the worker mode is chosen before either
  // would be made.
  EXPECT_FALSE(fileExists(logFilePath()));
  EXPECT_FALSE(fileExists(lockPath()));
  // The worker program itself: its usage text and exit 1 for anything else.
  auto r = runProgram(TW_RENDER_EXE, {"--bogus"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tarnwick_render: internal component, launched by the node.\nIt expects --render-worker and inherited "
            "handles.\n");
}

TEST(ProcessEntry, NormalRunLogsBannerAndSecondInstanceLeaves) {
  pid_t first = startNode({"--no-such-option", "--ui-port"});
  ASSERT_GT(first, 0);
  // The PID line is the last of the texts looked for below, so once it is in the log the others
  // can be read without a further wait.
  ASSERT_TRUE(waitFor([] { return readFile(logFilePath()).find("Process ID (PID): ") != std::string::npos; }, 20000))
      << readFile(tw_test::testRoot() + "/node1.out");

  std::string log = readFile(logFilePath());
  const std::string bar(58, '=');
  // rfind with position 0 can match only at the very start, so this is a "begins with" check.
  EXPECT_EQ(log.rfind("\n" + bar + "\n LOGGING SESSION STARTED AT ", 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find(" Application: tarnwick Node\n"), std::string::npos);
  EXPECT_NE(log.find(" Log File: " + logFilePath() + "\n" + bar + "\n"), std::string::npos);
  std::vector<std::string> want = {"=== Starting tarnwick Desktop Node Process ===", "Executable Path: ",
                                   "Current Working Directory: ", "OS Version: ", "CPU Architecture: ",
                                   "Process ID (PID): " + std::to_string(first)};
  std::size_t at = 0;
  for (const auto& w : want) {
    // Each search starts at the previous match, so the texts must appear in the listed order, each
    // behind an INFO tag that comes after the text before it.
    std::size_t p = log.find("[INFO ] [", at);
    ASSERT_NE(p, std::string::npos) << w;
    std::size_t m = log.find(w, p);
    ASSERT_NE(m, std::string::npos) << w;
    at = m;
  }

  // A second start: one line on stdout, exit 1 (it did not run), the log
  // untouched. The
  // first node has finished starting (it logs its signalling thread, the
  // parked loop's line and, after its first printer reading and list, well
  // after the change watch started, the printers it reports) before the log
  // is read.
  ASSERT_TRUE(waitFor(
      [] {
        const std::string l = readFile(logFilePath());
        return l.find("[NativeWS] signalling thread created, os tid ") != std::string::npos &&
               l.find("[NativeWS] not connecting: never_set_up") != std::string::npos &&
               l.find("[Printers] reporting ") != std::string::npos;
      },
      20000));
  auto before = readFile(logFilePath());
  auto second = runProgram(TW_NODE_EXE, {});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "[SingleInstance] Another tarnwick Node instance is already running (PID: " +
                            std::to_string(first) + "). Exiting...\n");
  // The first node may go on logging (printer readings) meanwhile: what
  // was there stays, and nothing after it comes from the second start.
  const std::string after = readFile(logFilePath());
  // An ASSERT, since the substr below needs a log at least as long as the earlier snapshot.
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  const std::string added = after.substr(before.size());
  for (const char* own : {"LOGGING SESSION STARTED", "=== Starting tarnwick Desktop Node Process ===", "[SingleInstance]"})
    EXPECT_EQ(added.find(own), std::string::npos) << own << "\n" << added;

  // The self-tests run while another node holds the lock; the exit code is
  // the logged total, clamped to what an exit status can carry.
  auto st = runProgram(TW_NODE_EXE, {"--print-selftest"}, {}, 240000);
  std::string all = readFile(logFilePath());
  // Searched from the end, so that the newest total is taken from a log the running node also
  // writes to.
  std::size_t p = all.rfind("[SelfTest] total failed rules: ");
  ASSERT_NE(p, std::string::npos);
  int total = std::atoi(all.c_str() + p + std::strlen("[SelfTest] total failed rules: "));
  // An exit status holds 8 bits: a total of 256 passed on as it is would arrive as 0 and look like
  // success, so it has to arrive as 255.
  EXPECT_EQ(st.exitCode, total > 255 ? 255 : total);
  // Its output is a pipe, so the log silenced both streams.
  EXPECT_EQ(st.out, "");
  EXPECT_EQ(st.err, "");

  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. This must
  // come before stopNode, which kills and reaps it.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first node must still run";
  stopNode(first);
}

TEST(Logger, NothingBeforeInitAndLineShape) {
  Logger::log(Logger::INFO, "[Test] before init", __FILE__, __LINE__);
  EXPECT_TRUE(Logger::getLogFilePathStd().empty());
  Logger::init("tarnwick");
  const std::string path = Logger::getLogFilePathStd();
  EXPECT_EQ(path, logFilePath());

  // The level is an int so that a value outside the named levels (7) can be cast and logged; it
  // gets the LOG tag. The expected tail starts at the bracket that closes the time stamp. A null
  // file leaves the place out, and a path is cut after its last slash of either kind.
  struct Case {
    int level;
    const char* file;
    int line;
    const char* msg;
    std::string expectTail;
  } cases[] = {
      {Logger::INFO, nullptr, 0, "x", "] [INFO ] x"},
      {Logger::DEBUG, "C:\\src\\net\\ws.cpp", 12, "[NativeWS] a", "] [DEBUG] [ws.cpp:12] [NativeWS] a"},
      {Logger::WARN, "src/a.cpp", 7, "[A] w", "] [WARN ] [a.cpp:7] [A] w"},
      {Logger::ERROR, "a.cpp", 1, "[A] e", "] [ERROR] [a.cpp:1] [A] e"},
      {Logger::FATAL, "/x/y/z.cpp", 99, "[A] f", "] [FATAL] [z.cpp:99] [A] f"},
      {7, nullptr, 0, "[A] odd", "] [LOG  ] [A] odd"},
  };
  for (const auto& c : cases) Logger::log(static_cast<Logger::Level>(c.level), c.msg, c.file, c.line);
  // A null message still makes a line, with stamp and level and nothing behind them. It is the
  // seventh line checked below.
  Logger::log(Logger::INFO, static_cast<const char*>(nullptr), nullptr, 0);

  auto lines = fileLines(path);
  ASSERT_GE(lines.size(), 7u);
  // Six cases and the null message make the last seven lines; what init wrote stands before them.
  // The size check above keeps end() - 7 inside the list.
  std::vector<std::string> tail(lines.end() - 7, lines.end());
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string& l = tail[i];
    // [YYYY-MM-DD HH:MM:SS.mmm]
    ASSERT_GE(l.size(), 25u);
    // The stamp is 23 characters between brackets: the opening one at 0, the date from 1, the time
    // from 12, the milliseconds from 21 and the closing one at 24.
    EXPECT_EQ(l[0], '[');
    EXPECT_EQ(l[5], '-');
    EXPECT_EQ(l[11], ' ');
    EXPECT_EQ(l[20], '.');
    EXPECT_EQ(l[24], ']');
    EXPECT_EQ(l.substr(24), cases[i].expectTail) << l;
  }
  EXPECT_EQ(tail[6].substr(24), "] [INFO ] ");
  EXPECT_EQ(readFile(path).find("before init"), std::string::npos);
}

TEST(Logger, SinkGetsBareMessagesAtItsLevel) {
  Logger::init("tarnwick");
  std::vector<std::string> got;
  // The sink holds a reference to the local list, so it must be taken out again before the test
  // returns. Its level starts at WARN, which keeps the INFO line from it.
  Logger::setLineSink([&](Logger::Level, const std::string& t) { got.push_back(t); }, Logger::WARN);
  TW_LOG(INFO, "[T] info");
  TW_LOG(WARN, "[T] warn");
  Logger::setLineSinkMinLevel(Logger::DEBUG);
  TW_LOG(DEBUG, "[T] debug");
  Logger::setLineSink(nullptr, Logger::INFO);
  TW_LOG(ERROR, "[T] after");
  EXPECT_EQ(got, (std::vector<std::string>{"[T] warn", "[T] debug"}));
}

TEST(Logger, ReentryIsWrittenBare) {
  Logger::init("tarnwick");
  Logger::setLineSink([](Logger::Level, const std::string& t) {
    // Only the outer text is answered, so the sink can't set off a chain of its own messages.
    if (t == "[T] outer") Logger::log(Logger::INFO, "[T] inner", __FILE__, __LINE__);
  }, Logger::INFO);
  TW_LOG(INFO, "[T] outer");
  Logger::setLineSink(nullptr, Logger::INFO);
  // The sink is still inside the line writer: the inner message goes in bare.
  std::string log = readFile(logFilePath());
  EXPECT_NE(log.find("] [INFO ] [logger_test.cpp:"), std::string::npos);
  EXPECT_NE(log.find("\n[T] inner\r\n"), std::string::npos) << log;
}

TEST(Logger, RotationAtInitByExactSize) {
  // 8388608 is 8 * 1024 * 1024. A file of exactly that size is carried on; one byte more moves it
  // to the .1 name.
  for (std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
    // Each size runs in its own child, so init works on a fresh copy of the logger's state and the
    // parent's stays as it was.
    pid_t pid = fork();
    if (pid == 0) {
      std::string dir = platform::appDataDir() + "/tarnwick";
      platform::makePath(dir);
      // A .1 file left by an earlier round would pass for a rotation made by this init.
      std::remove((dir + "/tarnwick_app.log.1").c_str());
      tw_test::writeFile(dir + "/tarnwick_app.log", std::string(size, 'a'));
      Logger::init("tarnwick");
      bool rotated = fileExists(dir + "/tarnwick_app.log.1");
      std::size_t cur = readFile(dir + "/tarnwick_app.log").size();
      // Not rotated, the file has grown by what init appends; rotated, the new file holds little
      // more than the banner.
      bool ok = size == 8388608 ? (!rotated && cur > size) : (rotated && cur < 1000);
      // _exit ends the child here; returning would let it run on through the rest of the test
      // program as a second copy.
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "size " << size;
  }
}

TEST(Logger, RotationAtRunTimeKeepsCrossingLineInOld) {
  std::string dir = platform::appDataDir() + "/tarnwick";
  platform::makePath(dir);
  // Leave room for the banner and one line; the second line crosses.
  tw_test::writeFile(dir + "/tarnwick_app.log", std::string(8388608 - 400, 'a'));
  Logger::init("tarnwick");
  TW_LOG(INFO, "[T] first");
  ASSERT_FALSE(fileExists(dir + "/tarnwick_app.log.1"));
  // The banner's two bars of 58 characters alone use 116 of the 400 bytes left, so fewer than 284
  // remain and 300 more must cross the limit.
  std::string big(300, 'b');
  TW_LOG(INFO, "[T] crossing " + big);
  ASSERT_TRUE(fileExists(dir + "/tarnwick_app.log.1"));
  auto old = fileLines(dir + "/tarnwick_app.log.1");
  ASSERT_FALSE(old.empty());
  // The crossing line is the last one in the old file: it is written whole before the files are
  // switched.
  EXPECT_NE(old.back().find("[T] crossing "), std::string::npos);
  TW_LOG(INFO, "[T] next");
  auto cur = fileLines(dir + "/tarnwick_app.log");
  // Exactly one line: a switch at run time puts no banner into the new file, unlike init.
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_NE(cur[0].find("[T] next"), std::string::npos);
}

TEST(Logger, ClearLogsStartsAfresh) {
  Logger::init("tarnwick");
  TW_LOG(INFO, "[T] one");
  Logger::clearLogs();
  TW_LOG(INFO, "[T] two");
  std::string log = readFile(logFilePath());
  EXPECT_EQ(log.rfind("=== LOG CLEARED AT ", 0), 0u);
  EXPECT_EQ(log.find("[T] one"), std::string::npos);
  EXPECT_NE(log.find("[T] two"), std::string::npos);
}

// The death test's statement runs in a child process, which sets up the logger and dies; the
// parent then reads the log file it left. The empty pattern accepts any error output.
TEST(LoggerDeathTest, ExceptionEscapingThreadWritesTerminateReport) {
  EXPECT_DEATH(
      {
        Logger::init("tarnwick");
        tw::thread t([] { throw std::runtime_error("boom in worker"); });
        t.join();
      },
      "");
  std::string log = readFile(logFilePath());
  EXPECT_NE(log.find(" \xF0\x9F\x92\xA5 CRASH DETECTED: std::terminate() Invoked!"), std::string::npos) << log;
  // The type is the raw typeid name, which GCC and Clang give in mangled form: St is std, 13 the
  // length of runtime_error.
  EXPECT_NE(log.find(" Exception Type  : St13runtime_error"), std::string::npos);
  EXPECT_NE(log.find(" Exception What  : boom in worker"), std::string::npos);
  EXPECT_NE(log.find("[FATAL] [logger.cpp:"), std::string::npos);
}

TEST(LoggerDeathTest, PlainTerminateSaysNoActiveException) {
  EXPECT_DEATH(
      {
        Logger::init("tarnwick");
        std::terminate();
      },
      "");
  std::string log = readFile(logFilePath());
  EXPECT_NE(log.find(" Reason          : No active exception (direct std::terminate call)"), std::string::npos);
  EXPECT_EQ(log.find(" Exception Type  :"), std::string::npos);
}

// A std::thread destroyed while joinable would call std::terminate; this wrapper lets the work go
// on by itself.
TEST(TwThread, DroppedObjectLetsWorkFinish) {
  std::atomic<bool> done{false};
  {
    tw::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = true;
    });
    EXPECT_TRUE(t.joinable());
    EXPECT_NE(t.id(), 0u);
    EXPECT_NE(t.id(), tw::this_thread_id());
  }
  // The thread writes to a local of this test, so the wait also keeps that local alive until the
  // write.
  EXPECT_TRUE(waitFor([&] { return done.load(); }, 5000));
}

TEST(TwThread, FailedStartDestroysCallableAtOnce) {
  auto token = std::make_shared<int>(1);
  // After the move below the callable is the sole owner of the token, so this weak pointer expires
  // exactly when the callable is destroyed.
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  tw::detail::setFailStartsForTest(true);
  tw::thread t([token = std::move(token), &ran] { ran = true; });
  tw::detail::setFailStartsForTest(false);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.id(), 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran.load());
  // Both calls must do nothing on an object without a thread; std::thread would throw
  // std::system_error here.
  t.join();
  t.detach();
}

TEST(TwThread, MoveAssignLetsOldThreadRunOnAndJoinWaits) {
  std::atomic<int> finished{0};
  tw::thread a([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished++;
  });
  // Assigning over a running std::thread would terminate the process. Here the first thread runs
  // on unowned, and the join below waits only for the second.
  a = tw::thread([&](int add) { finished += add; }, 10);
  a.join();
  EXPECT_FALSE(a.joinable());
  // 11 is 1 from the first thread and 10 from the second, so it is reached only when both have
  // run.
  EXPECT_TRUE(waitFor([&] { return finished.load() == 11; }, 5000));

  struct Counter {
    int n = 0;
    void bump(int by) { n += by; }
  } c;
  // The object is passed by pointer, so bump changes c itself and not a copy. The join comes
  // before the read, which lets n be a plain int.
  tw::thread m(&Counter::bump, &c, 5);
  m.join();
  EXPECT_EQ(c.n, 5);
}
