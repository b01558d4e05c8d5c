#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <cstdint>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app/crash_upload.h"
#include "foundation/logger.h"
#include "platform/shell_folders.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

using CrashReport::PendingFile;
using CrashReport::PendingPlan;
using Names = std::vector<std::string>;

std::string report(const char* stamp, const char* pid = "4242") {
  return std::string("tarnwick_crash_") + stamp + "_" + pid + ".txt";
}

TEST(CrashUpload, LabelIsExact) {
  EXPECT_STREQ(CrashReport::kLabel,
               "source=node-crash-file sent-by=0.33.1 (report written at the crash, uploaded at the next start)\n");
}

TEST(CrashUpload, PlanEdgeCases) {
  // Names that are ours only by the exact rule.
  const std::vector<PendingFile> names = {
      {"tarnwick_crash_.txt", 10},        {"tarnwick_crash_x.txt", 10}, {"tarnwick_crash_x.TXT", 10},
      {"tarnwick_crash_a\\b.txt", 10},    {"xtarnwick_crash_y.txt", 10}, {"tarnwick_crash_x.txt.bak", 10},
      {"tarnwick_crash_.dmp", 10},        {"tarnwick_crash_d.dmp", 10}};
  // Only tarnwick_crash_x.txt qualifies: the middle must not be empty or hold a backslash, the
  // suffix is case-sensitive, and prefix and suffix must sit at the very ends. Misfits are left
  // alone rather than pruned, and the proper dump is kept but not uploaded.
  PendingPlan p = CrashReport::planPending(names, true);
  EXPECT_EQ(p.upload, Names{"tarnwick_crash_x.txt"});
  EXPECT_TRUE(p.prune.empty());

  // Same second: the rest of the name decides bytewise ("_7" before "_42").
  p = CrashReport::planPending({{report("20260301-101500", "42"), 5}, {report("20260301-101500", "7"), 5}}, true);
  // Uploads go from the greatest name down, and '7' (0x37) sorts above '4' (0x34).
  EXPECT_EQ(p.upload, (Names{report("20260301-101500", "7"), report("20260301-101500", "42")}));

  // Empty reports do not count towards the ten kept; pruned texts come
  // before pruned dumps; an empty dump among the first three still takes its
  // position.
  std::vector<PendingFile> mixed;
  // Twelve reports, the one of the 20th empty. Eleven hold text; the newest ten are the 21st and
  // the 19th down to the 11th, so the 10th is pruned along with the empty one.
  for (int i = 10; i <= 21; ++i) mixed.push_back({report(("202603" + std::to_string(i) + "-000000").c_str()), i == 20 ? 0 : 100});
  mixed.push_back({"tarnwick_crash_20260305-000000_1.dmp", 10});
  mixed.push_back({"tarnwick_crash_20260304-000000_1.dmp", 0});
  mixed.push_back({"tarnwick_crash_20260303-000000_1.dmp", 10});
  mixed.push_back({"tarnwick_crash_20260302-000000_1.dmp", 10});
  p = CrashReport::planPending(mixed, true);
  EXPECT_EQ(p.upload.size(), 5u);
  EXPECT_EQ(p.upload.front(), report("20260321-000000"));
  // Among the dumps the 5th, 4th and 3rd fill the three places; the 4th goes because it is empty,
  // the 2nd because it comes fourth.
  EXPECT_EQ(p.prune, (Names{report("20260320-000000"), report("20260310-000000"),
                            "tarnwick_crash_20260304-000000_1.dmp", "tarnwick_crash_20260302-000000_1.dmp"}));
}

TEST(CrashUpload, PrepareCutsAndMarks) {
  const std::string label = CrashReport::kLabel;
  EXPECT_EQ(CrashReport::prepareForUpload("short"), label + "short");
  const std::string exact(32656, 'b');
  EXPECT_EQ(CrashReport::prepareForUpload(exact), label + exact);  // not cut: no marker
  // The label has 96 bytes and the marker 13, so the cut body is 96 + 32656 + 13 = 32765 bytes,
  // just under the limit of 32768.
  const std::string body = CrashReport::prepareForUpload(std::string(204800, 'a'));
  EXPECT_LE(body.size(), 32768u);
  EXPECT_EQ(body, label + std::string(32656, 'a') + "\n[truncated]\n");
}

TEST(CrashUpload, SelfTest) {
  tw_test::LogCapture log;
  EXPECT_EQ(CrashReport::runCrashReportSelfTest(), 0);
  // The exact number notices a check that was dropped, which the return value 0 alone would not
  // show.
  EXPECT_EQ(log.count(Logger::INFO, "[CrashReportSelfTest] PASS "), 12);
  EXPECT_EQ(log.count("[CrashReportSelfTest] FAILED"), 0);
  EXPECT_EQ(log.countExact(Logger::INFO, "[CrashReportSelfTest] crash report selection and upload rules hold"), 1);
  // A second run starts its count afresh.
  EXPECT_EQ(CrashReport::runCrashReportSelfTest(), 0);
}

class CrashUploadService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    dir = tw_test::makeTempDir("crashes");
    for (int i = 1; i <= 3; ++i) {
      const std::string name = report(("2026030" + std::to_string(i) + "-120000").c_str());
      names.push_back(name);
      ASSERT_TRUE(tw_test::writeFile(dir + "/" + name, "crash report " + std::to_string(i) + "\n   [00] 0x1 in x (+0x1)\n"));
    }
    ASSERT_TRUE(tw_test::writeFile(dir + "/tarnwick_app.log", "not a report"));
    ASSERT_TRUE(tw_test::writeFile(dir + "/tarnwick_crash_20260301-120000_4242.dmp", "MDMP"));
  }
  tw_test::StandIn svc;
  std::string dir;
  Names names;  // oldest first
};

TEST_F(CrashUploadService, EachReportArrivesAndIsDeleted) {
  // A link under a report's name is not a report: its target never leaves.
  const std::string outside = tw_test::makeTempDir("outside") + "/private.txt";
  ASSERT_TRUE(tw_test::writeFile(outside, "not for the service"));
  // Dated after the three real reports, so if the link were followed it would be the first upload.
  const std::string link = dir + "/" + report("20260309-120000");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  tw_test::LogCapture log;
  // The trailing slashes must not reach the request: the exact path is checked below.
  CrashReport::detail::processPending(dir, svc.baseUrl() + "///", true);
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].rawPath, "/api/crashReport");
    EXPECT_EQ(reqs[i].header("Content-Type"), "text/plain; charset=utf-8");
    // Starts as true so that the check passes only if header() reports the field absent.
    bool bearer = true;
    reqs[i].header("Authorization", &bearer);
    EXPECT_FALSE(bearer);
    // Newest first.
    EXPECT_EQ(reqs[i].body, std::string(CrashReport::kLabel) + "crash report " + std::to_string(3 - i) +
                                "\n   [00] 0x1 in x (+0x1)\n");
  }
  for (const std::string& n : names) EXPECT_FALSE(tw_test::fileExists(dir + "/" + n)) << n;
  EXPECT_TRUE(tw_test::fileExists(dir + "/tarnwick_app.log"));
  EXPECT_TRUE(tw_test::fileExists(dir + "/tarnwick_crash_20260301-120000_4242.dmp"));
  EXPECT_TRUE(tw_test::fileExists(link));
  for (const auto& r : reqs) EXPECT_EQ(r.body.find("not for the service"), std::string::npos);
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[CrashReport] earlier crash reports: 3 uploaded, 0 pruned by retention (minidumps stay local in "
                      "the crashes folder)"));
}

TEST_F(CrashUploadService, AFailedUploadStopsThePass) {
  tw_test::Answer first = tw_test::Answer::ok("/api/crashReport", "{\"ok\":true}");
  first.times = 1;
  tw_test::Answer fail = tw_test::Answer::withStatus("/api/crashReport", 500, "boom");
  ASSERT_TRUE(svc.answer({first, fail}));
  tw_test::LogCapture log;
  CrashReport::detail::processPending(dir, svc.baseUrl(), true);
  // One accepted and one refused; a third request would mean the pass went on after the failure.
  EXPECT_EQ(svc.requests().size(), 2u);
  EXPECT_FALSE(tw_test::fileExists(dir + "/" + names[2]));  // the newest went
  EXPECT_TRUE(tw_test::fileExists(dir + "/" + names[1]));   // refused: kept
  EXPECT_TRUE(tw_test::fileExists(dir + "/" + names[0]));   // never tried
  EXPECT_TRUE(log.has(Logger::WARN,
                      "[CrashReport] could not upload a crash report from an earlier run (HTTP 500); kept for the next "
                      "start"));
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[CrashReport] earlier crash reports: 1 uploaded, 0 pruned by retention (minidumps stay local in "
                      "the crashes folder)"));
}

TEST_F(CrashUploadService, NoUrlSendsNothingButPrunes) {
  // Empty, so it is pruned although nothing can be sent; the three reports with text stay.
  ASSERT_TRUE(tw_test::writeFile(dir + "/" + report("20260309-000000"), ""));
  tw_test::LogCapture log;
  CrashReport::detail::processPending(dir, "", false);
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(tw_test::fileExists(dir + "/" + report("20260309-000000")));
  for (const std::string& n : names) EXPECT_TRUE(tw_test::fileExists(dir + "/" + n));
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[CrashReport] earlier crash reports: 0 uploaded, 1 pruned by retention (minidumps stay local in "
                      "the crashes folder)"));
}

TEST_F(CrashUploadService, BackgroundPassAfterLoggerInit) {
  Logger::init("tarnwick");
  // The crashes folder is derived from the log path, so init comes first; the report must be in
  // place before the background pass starts.
  const std::string logPath = Logger::getLogFilePathStd();
  const std::string folder = logPath.substr(0, logPath.rfind('/')) + "/crashes";
  ASSERT_TRUE(platform::makePath(folder, 0700));
  ASSERT_TRUE(tw_test::writeFile(folder + "/" + names[0], "from the previous run\n")) << folder;
  CrashReport::uploadPendingInBackground(svc.baseUrl());
  const auto reqs = svc.waitForRequests("/api/crashReport", 1, 10000);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, std::string(CrashReport::kLabel) + "from the previous run\n");
}

}  // namespace

namespace {

// volatile keeps the compiler from assuming the address, so the read is really made. 0x10 lies in
// the lowest page, which Linux normally leaves unmapped, and is the value the report must name.
volatile std::uintptr_t g_lowAddress = 0x10;

__attribute__((noinline)) void readLowAddress() {
  volatile int* p = reinterpret_cast<volatile int*>(g_lowAddress);
  int v = *p;
  (void)v;
}

std::vector<std::string> reportsIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Takes names with something before .txt, so dumps lying beside the reports are not counted.
      // A folder that cannot be opened gives an empty list.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// The first line of the file holding every one of the texts, or "".
std::string lineWith(const std::string& path, const std::vector<std::string>& texts) {
  std::istringstream in(tw_test::readFile(path));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) return line;
  }
  return std::string();
}

// An earlier run dies of a fault through the crash writer; the next start of
// the node sends that report and removes it.
TEST(CrashUploadNode, TheNextStartUploadsTheReportOfACrashedRun) {
  // The statement runs in a child process: the fault kills that one, while the test process goes
  // on and finds the report on disk. The crash writer must let the signal end the process, or
  // KilledBySignal fails.
  EXPECT_EXIT(
      {
        Logger::init("tarnwick");
        readLowAddress();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string folder = platform::appDataDir() + "/tarnwick";
  const std::string crashes = folder + "/crashes";
  const std::vector<std::string> found = reportsIn(crashes);
  ASSERT_EQ(found.size(), 1u);
  const std::string name = found[0];
  // Read now, because the node deletes the file after uploading it and the body is compared with
  // this text later.
  const std::string report = tw_test::readFile(crashes + "/" + name);
  ASSERT_NE(report.find(" Fault Detail    : Attempted to READ memory address 0x10 "), std::string::npos) << report;

  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  const std::string url = svc.baseUrl();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Lets Qt start without a display; set in the child, so the test process keeps its own
    // environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    execl(TW_NODE_EXE, TW_NODE_EXE, "--api-url", url.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and buffers copied from the test
    // process.
    _exit(127);
  }
  const auto reqs = svc.waitForRequests("/api/crashReport", 1, 20000);
  // The file goes once the answer is in, then the summary is logged.
  const std::string summary =
      "[CrashReport] earlier crash reports: 1 uploaded, 0 pruned by retention (minidumps stay local in the crashes "
      "folder)";
  std::string summaryLine;
  // Up to 1000 rounds of 10 ms, about 10 s; killing the node as soon as the request arrives could
  // lose both the deletion and the log line.
  for (int i = 0; i < 1000 && summaryLine.empty(); ++i) {
    summaryLine = lineWith(folder + "/tarnwick_app.log", {summary});
    if (summaryLine.empty()) usleep(10000);
  }
  // Killed and reaped before the ASSERT below, which on failure would leave the test with the node
  // still running.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);

  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].rawPath, "/api/crashReport");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain; charset=utf-8");
  bool bearer = true;
  reqs[0].header("Authorization", &bearer);
  EXPECT_FALSE(bearer);
  const std::string& body = reqs[0].body;
  EXPECT_EQ(body.rfind(CrashReport::kLabel, 0), 0u) << body;
  // The report leaves redacted: the body is the label plus the file's text after redactForRemote,
  // with no truncation marker.
  EXPECT_EQ(body, std::string(CrashReport::kLabel) + Logger::redactForRemote(report));
  EXPECT_NE(body.find(" Fault Detail    : Attempted to READ memory address 0x10 "), std::string::npos) << body;
  EXPECT_NE(body.find("\n   [00] 0x"), std::string::npos) << body;
  EXPECT_FALSE(tw_test::fileExists(crashes + "/" + name));
  EXPECT_NE(summaryLine.find("] [INFO ] [crash_upload.cpp:"), std::string::npos) << summaryLine;
}

}  // namespace
