// The system's stop requests (SIGTERM, SIGINT, SIGHUP) run the node's
// shutdown instead of killing it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <csignal>
#include <string>
#include <vector>

#include "jobs/jobs_db.h"
#include "support/test_support.h"

namespace {

using tw_test::readFile;

// Starts a node with no service in reach and waits up to ms for the line its
// log gets after from (the node's "Process ID (PID): <pid>" line when line is
// empty); its pid, or -1 (with a failure) when it did not start or log it.
pid_t startNodeAndWaitFor(std::size_t from, const std::string& line, int ms) {
  const pid_t pid = tw_test::startNode({"--api-url", "http://127.0.0.1:1", "--signaling-url", "ws://127.0.0.1:1/api/ws"});
  if (pid <= 0) {
    ADD_FAILURE() << "the node did not start";
    return -1;
  }
  const std::string want = line.empty() ? "Process ID (PID): " + std::to_string(pid) : line;
  const std::string logPath = tw_test::logFilePath();
  if (!tw_test::waitFor([&] { return readFile(logPath).find(want, from) != std::string::npos; }, ms)) {
    ADD_FAILURE() << "no \"" << want << "\" in the log\n" << readFile(tw_test::testRoot() + "/node1.out");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The exit status of pid once it ended within ms, or -1.
int waitExit(pid_t pid, int ms, int* status) {
  int st = 0;
  pid_t got = 0;
  tw_test::waitFor([&] { return (got = waitpid(pid, &st, WNOHANG)) != 0; }, ms);
  if (got != pid) return -1;
  *status = st;
  return 0;
}

// 160,000 rows, 40% of them still waiting (about 40 MB): the cap keeps every
// waiting row, so the whole start works through them.
std::string bigJobsFile() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  std::string bytes = "[";
  for (int i = 0; i < 160000; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-%1").arg(1000000000 + i);
    r.status = i % 10 < 4 ? QStringLiteral("QUEUED") : QStringLiteral("COMPLETED");
    r.format = QStringLiteral("PDF");
    r.fileSize = 123456;
    r.receivedAtMs = now - (160000 - i) * 1000LL;
    r.controlHash = QString(64, QLatin1Char('c'));
    if (i) bytes += ',';
    bytes += QJsonDocument(jobToJson(r)).toJson(QJsonDocument::Compact).toStdString();
  }
  return bytes + "]";
}

TEST(StopOnSignal, EachStopSignalRunsTheShutdownOrderAndReleasesTheLock) {
  const std::string logPath = tw_test::logFilePath();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
    const std::size_t from = readFile(logPath).size();
    const pid_t pid = startNodeAndWaitFor(from, "", 30000);
    ASSERT_GT(pid, 0);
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
    // The request may come while the node still starts (then it is never
    // started) or once its event loop runs.
    const bool looped = log.find("[Shutdown] the event loop ended") != std::string::npos;
    std::vector<const char*> order = {"[Shutdown] window closed; deleting the node",
                                      "[Shutdown] done; exiting with code 0"};
    if (looped)
      order.insert(order.begin(), {"[Shutdown] the event loop ended (code 0); stopping the node",
                                   "[Shutdown] node stopped; closing the window"});
    else
      order.insert(order.begin(), "[Shutdown] asked to stop during the start; the node is not started");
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

// A request that comes while the start still loads a big jobs file is
// answered then, not once the window is built; the file is left as it was.
TEST(StopOnSignal, ARequestDuringALongStartIsAnsweredBeforeTheLoadEnds) {
  const std::string bytes = bigJobsFile();
  ASSERT_TRUE(QDir().mkpath(nodeDataDir()));
  const std::string path = jobsDbPath().toStdString();
  ASSERT_TRUE(tw_test::writeFile(path, bytes));

  const std::string logPath = tw_test::logFilePath();
  const std::size_t from = readFile(logPath).size();
  // The PID line is logged just before the node and the window load the jobs.
  const pid_t pid = startNodeAndWaitFor(from, "", 30000);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitExit(pid, 60000, &status), 0) << "SIGTERM did not end the node";
  EXPECT_TRUE(WIFEXITED(status)) << "SIGTERM killed the node (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string log = readFile(logPath).substr(from);
  EXPECT_NE(log.find("[Shutdown] SIGTERM received: shutting down"), std::string::npos) << log;
  // The window's construction ends with this line: it was never reached.
  EXPECT_EQ(log.find("[AutoUpdater] automatic checks ON"), std::string::npos)
      << "the request waited for the whole start\n" << log;
  EXPECT_TRUE(readFile(path) == bytes) << "the jobs file changed";
  EXPECT_FALSE(tw_test::fileExists(tw_test::lockPath())) << "the lock was left behind";
}

// The same file at a start left to run: the jobs are read off the GUI thread,
// so the GUI thread keeps beating through the start and the stall watchdog
// has nothing to report.
TEST(StopOnSignal, AStartWithABigJobsFileKeepsTheGuiThreadAnswering) {
  ASSERT_TRUE(QDir().mkpath(nodeDataDir()));
  ASSERT_TRUE(tw_test::writeFile(jobsDbPath().toStdString(), bigJobsFile()));
  const std::string logPath = tw_test::logFilePath();
  const std::size_t from = readFile(logPath).size();
  // The last line of the window's construction; after it the event loop runs.
  const pid_t pid = startNodeAndWaitFor(from, "[AutoUpdater] automatic checks ON", 120000);
  ASSERT_GT(pid, 0);
  // A few of the watchdog's rounds (every 2 s): one would have seen a GUI
  // thread that had not beaten for 6 s.
  usleep(5 * 1000 * 1000);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitExit(pid, 60000, &status), 0) << "SIGTERM did not end the node";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(logPath).substr(from);
  EXPECT_NE(log.find("[JobsDb] the jobs database holds 160000 rows"), std::string::npos) << log;
  EXPECT_NE(log.find("[Shutdown] the event loop ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Watchdog] GUI THREAD STALLED"), std::string::npos) << log;
  EXPECT_EQ(log.find("[Watchdog] GUI thread is at"), std::string::npos) << log;
}

}  // namespace
