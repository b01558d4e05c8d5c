/*
 * Checks the process health readings, the log line built from them and the heartbeat file, then
 * the module's own self-test and its place in the full run. The formatters get tables of edge
 * values. The readings come from the live process, so they are checked by bounds and by a change
 * the test makes itself. The heartbeat folder comes from TARNWICK_RUNDIR, which the whole process
 * shares, so the tests that set it clear it again.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <map>
#include <fcntl.h>
#include <unistd.h>

#include "health/node_health.h"
#include "printers/readiness_flap.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

TEST(HealthLine, UptimeTable) {
  // Uptime is cut down, not rounded, and shows at most two units. 277140000 ms is 76 h 59 min:
  // that makes 3d4h, and the minutes are dropped. A negative time counts as 0.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0m"},          {0, "0m"},          {59999, "0m"},         {60000, "1m"},
      {359999, "5m"},      {3599999, "59m"},   {3600000, "1h0m"},     {33120000, "9h12m"},
      {86399999, "23h59m"}, {86400000, "1d0h"}, {277140000, "3d4h"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHealthUptime(c.first), c.second) << c.first;
}

TEST(HealthLine, SizeTable) {
  // KB are cut down (1535 gives 1KB) while MB are rounded to one decimal: 1.05 MB is 1101004.8
  // bytes, so 1101004 gives 1.0MB and 1101005 gives 1.1MB. Nothing larger than MB is used, and a
  // negative size prints as "?".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, "?"},           {0, "0B"},           {1023, "1023B"},        {1024, "1KB"},
      {1535, "1KB"},       {12289, "12KB"},     {1048575, "1023KB"},    {1048576, "1.0MB"},
      {1101004, "1.0MB"},  {1101005, "1.1MB"},  {13737000, "13.1MB"},   {24012390, "22.9MB"},
      {10737418240LL, "10240.0MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatHealthBytes(c.first), c.second) << c.first;
}

TEST(HealthLine, BuildsTheLineAndDropsBadCounterNames) {
  ProcessHealth h;
  h.rssBytes = 13737000;
  h.peakRssBytes = 24012390;
  h.threads = 15;
  h.fds = 11;
  // The third value of a counter selects the size format, so 2097152 prints as 2.0MB. Counters at
  // zero stay in the line.
  EXPECT_EQ(formatHealthLine(33120000, h,
                             {{"book", 42, false}, {"bindings", 40, false}, {"e2ee", 0, false}, {"staged", 0, false},
                              {"staged_bytes", 2097152, true}}),
            "[Health] up 9h12m rss 13.1MB peak 22.9MB threads 15 fds 11 book 42 bindings 40 e2ee 0 staged 0 "
            "staged_bytes 2.0MB");
  // Readings that were not taken leave their words out. A name with a space, a capital, a leading
  // digit or no characters, and a null name, are dropped together with their values, so the line
  // cannot carry a document's name.
  EXPECT_EQ(formatHealthLine(0, ProcessHealth(),
                             {{"job 941ac5c4.pdf", 1, false}, {"Book", 2, false}, {"", 3, false}, {nullptr, 5, false},
                              {"9lives", 6, false}, {"ok_name", 4, false}}),
            "[Health] up 0m ok_name 4");
  // A plain counter may be negative, but a negative size means it could not be read.
  EXPECT_EQ(formatHealthLine(0, ProcessHealth(), {{"jams", -3, false}, {"log", -1, true}}), "[Health] up 0m jams -3 log ?");
  ProcessHealth heap;
  heap.heapArenaBytes = 3 * 1048576;
  heap.heapUsedBytes = 1048576;
  heap.heapFreeBytes = 2048;
  EXPECT_EQ(formatHealthLine(60000, heap, {}), "[Health] up 1m heap_used 1.0MB heap_free 2KB heap_arena 3.0MB");
}

TEST(HealthLine, Schedule) {
  // With -1 for no earlier line, the first is due at 5 minutes of uptime. Later ones are due an
  // hour after the last: 300000 + 3600000 = 3900000.
  EXPECT_FALSE(healthLineDue(299999, -1));
  EXPECT_TRUE(healthLineDue(300000, -1));
  EXPECT_FALSE(healthLineDue(3899999, 300000));
  EXPECT_TRUE(healthLineDue(3900000, 300000));
}

TEST(HealthReadings, LiveProcess) {
  const ProcessHealth h = readProcessHealth();
  EXPECT_GT(h.rssBytes, 0);
  EXPECT_GE(h.peakRssBytes, h.rssBytes / 2);
  EXPECT_GE(h.threads, 1);
  EXPECT_GE(h.fds, 3);
  EXPECT_GT(h.heapUsedBytes, 0);
  EXPECT_EQ(h.handles, -1);
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One more open descriptor must raise the count by exactly one; a reading that left its own
  // descriptor open would raise it by two.
  EXPECT_EQ(readProcessHealth().fds, h.fds + 1);
  ::close(fd);
  EXPECT_GT(readProcessRssBytes(), 0);
  EXPECT_GE(processUptimeMs(), 0);
}

TEST(HealthFiles, CountersAreTheJobsDatabaseThenTheLog) {
  const std::vector<HealthCounter> c = fileHealthCounters();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_STREQ(c[0].name, "jobs_db");
  EXPECT_STREQ(c[1].name, "log");
  EXPECT_TRUE(c[0].bytes && c[1].bytes);
  EXPECT_EQ(c[0].value, -1);  // a fresh test home has no jobs database
}

TEST(Heartbeat, PathFollowsTheRunFolder) {
  // The folder is joined as it stands, so a trailing slash is doubled; the system still resolves
  // that to the same file.
  setenv("TARNWICK_RUNDIR", "/run/x/", 1);
  EXPECT_EQ(heartbeatFilePath(), QStringLiteral("/run/x//alive"));
  // A variable that is set but empty counts as unset and gives the default folder.
  setenv("TARNWICK_RUNDIR", "", 1);
  EXPECT_EQ(heartbeatFilePath(), QStringLiteral("/tmp/tarnwick/alive"));
  unsetenv("TARNWICK_RUNDIR");
  EXPECT_EQ(heartbeatFilePath(), QStringLiteral("/tmp/tarnwick/alive"));
}

TEST(Heartbeat, TouchCreatesRefreshesAndNeverMakesFolders) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.path() + "/alive";
  ASSERT_TRUE(touchHeartbeatFile(path));
  EXPECT_EQ(QFileInfo(path).size(), 0);
  {
    // The inner block closes the file, so the four buffered bytes are written out before the next
    // touch and the size check.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("keep");
    f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-600), QFileDevice::FileModificationTime);
  }
  ASSERT_TRUE(touchHeartbeatFile(path));
  EXPECT_GT(QFileInfo(path).lastModified().toUTC(), QDateTime::currentDateTimeUtc().addSecs(-60));
  EXPECT_EQ(QFileInfo(path).size(), 4);  // content left alone
  EXPECT_FALSE(touchHeartbeatFile(dir.path() + "/missing/alive"));
  EXPECT_FALSE(QFileInfo::exists(dir.path() + "/missing"));
}

TEST(ReadinessFlap, SwitchedOffAndAnotherPrinterAreBelievedAtOnce) {
  ReadinessFlap flap;
  EXPECT_TRUE(flap.observe("HP", true).publishReady);
  // A change to not ready is published at once here because of the reason given; for "Canon" below
  // it is the change of printer that does it, with no reason needed.
  EXPECT_FALSE(flap.observe("HP", false, "switched_off").publishReady);
  EXPECT_TRUE(flap.observe("HP", true).publishReady);
  EXPECT_FALSE(flap.observe("Canon", false).publishReady);
}

// Every label once, as a pass, and the run folder variable as it was.
void expectSelfTestPasses() {
  tw_test::LogCapture log;
  EXPECT_EQ(runNodeHealthSelfTest(), 0);
  EXPECT_EQ(log.count("[HealthSelfTest] FAIL "), 0);
  std::map<std::string, int> seen;
  for (const auto& l : log.lines()) {
    const std::string tag = "[HealthSelfTest] PASS ";
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    if (l.second.rfind(tag, 0) == 0) ++seen[l.second];
  }
  EXPECT_GE(seen.size(), 80u);
  // A label used twice would make two rules look like one in the log.
  for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
  EXPECT_EQ(seen.count("[HealthSelfTest] PASS the health line: [Health] up 9h12m rss 13.1MB peak 22.9MB threads 15 "
                       "fds 11 book 42 bindings 40 e2ee 0 staged 0 staged_bytes 2.0MB"),
            1u);
}

TEST(HealthSelfTest, PassesAndPutsTheRunFolderBack) {
  setenv("TARNWICK_RUNDIR", "/srv/run", 1);
  expectSelfTestPasses();
  ASSERT_NE(std::getenv("TARNWICK_RUNDIR"), nullptr);
  EXPECT_STREQ(std::getenv("TARNWICK_RUNDIR"), "/srv/run");
  unsetenv("TARNWICK_RUNDIR");
  expectSelfTestPasses();
  // The variable must be absent again, not set to an empty string, so putting it back has to tell
  // the two apart.
  EXPECT_EQ(std::getenv("TARNWICK_RUNDIR"), nullptr);
}

TEST(HealthSelfTest, WiredIntoTheFullRunAfterTheDeliveryLoop) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runNodeHealthSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[HealthSelfTest] FAIL "), std::string::npos);
  // The last delivery line is compared with the first health line, which puts the whole delivery
  // block in front. That block may be missing from the run, and then only the order against
  // redaction is checked.
  const std::size_t delivery = log.rfind("[DeliveryLoopSelfTest] ");
  const std::size_t health = log.find("[HealthSelfTest] PASS ");
  const std::size_t redaction = log.find("[LogRedactionSelfTest]");
  ASSERT_NE(health, std::string::npos);
  if (delivery != std::string::npos) {
    EXPECT_LT(delivery, health);
  }
  ASSERT_NE(redaction, std::string::npos);
  EXPECT_LT(health, redaction);
}

}  // namespace
