#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "platform/instance_lock.h"
#include "platform/shell_folders.h"
#include "support/cups_jobs.h"
#include "support/private_cups.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

// getline adds no empty entry for a closing newline, so two ended lines give two entries and the
// tests can compare exact line counts.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The playbook the stand-in hands out: like the built-in one.
QJsonObject playbook() {
  // cmp-std is the only standard campaign here; the online tests look for it in the artwork
  // request and in the reported impression.
  return QJsonObject{
      {"ttl", 900},
      {"standard", QJsonArray{QJsonObject{{"campaignId", "cmp-std"}, {"sha256", "d1"}}}},
      {"promo", QJsonArray{QJsonObject{{"campaignId", "cmp-a"}, {"code", "A"}},
                           QJsonObject{{"campaignId", "cmp-b"}, {"code", "B"}}}}};
}

struct AdSelfTest : ::testing::Test {
  tw_test::StandIn svc;
  std::vector<std::string> args;

  // The refusals need no service.
  virtual bool needsService() const { return true; }
  void SetUp() override {
    args = {"--ad-selftest", "--signaling-url", "ws://127.0.0.1:1/api/ws"};
    // Called from SetUp, after construction, so the override in AdSelfTestRefusal is the one that
    // answers; without the service the child gets no --api-url.
    if (!needsService()) return;
    ASSERT_TRUE(svc.start()) << svc.error();
    args.push_back("--api-url");
    args.push_back(svc.baseUrl());
  }
  // Signs this test's node in as the normal run keeps it (the child reads it).
  void signIn() {
    NodeConfig c;
    c.apiUrl = svc.baseUrl();
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    // The node object lives only inside this method, so it is gone before run() starts the child
    // on the same stored state.
    PrinterNodeApp node(c);
    node.activate("shop-ad", "device-ad", "refresh-ad", "access-ad", 1800000);
    ASSERT_EQ(node.activation(), 1);
  }
  // Standard output goes to a file: the log sends a piped one to the null
  // device once it starts.
  tw_test::RunResult run(std::vector<std::string> extra, std::vector<std::string> env = {}) {
    const std::string outFile = tw_test::makeTempDir("ad-selftest-out") + "/out.txt";
    // The script keeps the first argument as the output path, shifts it away and runs the rest.
    // exec replaces the shell with the node, so the exit code is the node's own.
    std::vector<std::string> a = {"-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", outFile, TW_NODE_EXE};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), extra.begin(), extra.end());
    tw_test::RunResult r = tw_test::runProgram("/bin/sh", a, env, 120000);
    // r.out is taken from the file, since the redirect leaves nothing on the pipe; r.err still
    // comes from runProgram.
    r.out = tw_test::readFile(outFile);
    return r;
  }
  static std::string report() { return tw_test::readFile(platform::privateTempDir() + "/tarnwick_ad_selftest.txt"); }
};

struct AdSelfTestRefusal : AdSelfTest {
  bool needsService() const override { return false; }
};

TEST_F(AdSelfTestRefusal, NotSignedInItRefuses) {
  const auto r = run({"--offline"});
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("[ad-selftest] REFUSING TO RUN: this printer is not signed in (never_set_up). Sign in first "
                       "(Set Up Printer, or --setup-email/--setup-code, or --enrol-code with --shopcode)."),
            std::string::npos)
      << r.out;
}

TEST_F(AdSelfTestRefusal, OnlineItRefusesBesideARunningNode) {
  platform::makePath(platform::appDataDir() + "/tarnwick", 0700);
  // The test process plays the running node: it holds the lock while the child tries to start.
  platform::InstanceLock lock(tw_test::lockPath(), "tarnwick_tests");
  ASSERT_EQ(lock.tryLock(0).outcome, platform::InstanceLock::Outcome::Taken);
  const auto r = run({});
  EXPECT_EQ(r.exitCode, 2);
  const auto out = linesOf(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0].rfind("[ad-selftest] REFUSING TO RUN: a node is already running (PID ", 0), 0u);
  EXPECT_EQ(out[5], "[ad-selftest] --ad-selftest --offline, which needs no credentials.");
}

TEST_F(AdSelfTest, OfflineChecksTheRulesAndWritesTheReport) {
  signIn();
  const auto r = run({"--offline"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto rep = linesOf(report());
  // Three opening lines, eight cases, their summary, three URL checks and two closing lines: 3 + 8
  // + 1 + 3 + 2 = 17. A new case shifts the indices below.
  ASSERT_EQ(rep.size(), 17u) << report();
  EXPECT_EQ(rep[0].rfind("[ad-selftest] shop=", 0), 0u);
  EXPECT_NE(rep[0].find(" api=" + svc.baseUrl() + " mode=dry run"), std::string::npos) << rep[0];
  EXPECT_EQ(rep[1].rfind("[ad-selftest] [Ads] playbook: 1 standard, 2 promo, every 3 jobs", 0), 0u) << rep[1];
  EXPECT_EQ(rep[2], "[ad-selftest] ads: 1 standard + 2 promo, 0 printed (0 promo), playbook 0s old");
  EXPECT_EQ(rep[3], "[ad-selftest] a job that FAILED                expected none       got none       OK");
  for (int i = 3; i < 11; ++i) EXPECT_EQ(rep[i].substr(rep[i].size() - 3), " OK") << rep[i];
  EXPECT_EQ(rep[10], "[ad-selftest] separator AND promo              expected promo      got promo      OK");
  EXPECT_EQ(rep[11], "[ad-selftest] decision logic: all 8 cases correct");
  for (int i = 12; i < 15; ++i) EXPECT_EQ(rep[i].rfind("[ad-selftest] url: ", 0), 0u) << rep[i];
  for (int i = 12; i < 15; ++i) EXPECT_EQ(rep[i].substr(rep[i].size() - 3), " OK") << rep[i];
  EXPECT_EQ(rep[14], "[ad-selftest] url: no token -> plain artwork      OK");
  EXPECT_EQ(rep[15], "[ad-selftest] offline mode: the network path was not exercised");
  EXPECT_EQ(rep[16], "[ad-selftest] PASS");
  EXPECT_TRUE(svc.requests().empty()) << "offline means no request";
}

TEST_F(AdSelfTest, OnlineItRetriesThePlaybookAndAPdfReachesThePrintCallback) {
  signIn();
  // The first three playbook requests fail, so the last of the four attempts succeeds and only
  // failures 1 to 3 are reported.
  svc.command(QJsonObject{{"cmd", "adplan_set"}, {"playbook", playbook()}, {"fail_times", 3}});
  const auto r = run({});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string rep = report();
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(rep.find("[ad-selftest] playbook attempt " + std::to_string(i) + "/4 failed: "), std::string::npos)
        << rep;
  EXPECT_EQ(rep.find("attempt 4/4"), std::string::npos);
  EXPECT_NE(rep.find("decision logic: all 8 cases correct"), std::string::npos) << rep;
  EXPECT_NE(rep.find("[ad-selftest]   WOULD PRINT tarnwick - sponsored ("), std::string::npos) << rep;
  EXPECT_NE(rep.find("[ad-selftest] artwork fetch: OK - a real PDF reached the print callback"), std::string::npos);
  EXPECT_NE(rep.find("\n[ad-selftest] PASS\n"), std::string::npos);
  bool artwork = false;
  for (const auto& q : svc.requests()) {
    // %23 is an encoded '#'. Sent plain, it would begin a URL fragment and cut the token off the
    // request.
    if (q.rawPath == "/api/node/ad/cmp-std?token=%23TRK-SELFTEST") artwork = true;
    EXPECT_NE(q.path, "/api/node/jobs") << "a dry run reports no impression";
  }
  EXPECT_TRUE(artwork);
}

TEST_F(AdSelfTest, WithPrintOneSheetReachesThePrinterAndIsReported) {
  NEED_PRIVATE_CUPS();
  signIn();
  {
    // The inner scope destroys the QSettings before the child starts, which writes the value out
    // for it to read.
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    s.setValue(QStringLiteral("adsEnabled"), true);
  }
  svc.command(QJsonObject{{"cmd", "adplan_set"}, {"playbook", playbook()}});
  // Counted beforehand because the queue may already hold jobs of this title; the later check asks
  // for one more, not for one in total.
  const std::string before = std::to_string(tw_test::cupsJobsNamed("capture", "tarnwick - sponsored").size());
  const auto r = run({"--print"}, {"PRINTER=capture"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string rep = report();
  EXPECT_NE(rep.find("mode=REAL PRINT (1 sheet, 1 impression)"), std::string::npos) << rep;
  EXPECT_NE(rep.find("[ad-selftest]   printer ACCEPTED it"), std::string::npos) << rep;
  EXPECT_NE(rep.find("[ad-selftest]   reporting impression: campaign=cmp-std code=(none) printed"),
            std::string::npos);
  EXPECT_EQ(std::to_string(tw_test::cupsJobsNamed("capture", "tarnwick - sponsored").size()),
            std::to_string(std::stoi(before) + 1));
  int impressions = 0;
  for (const auto& q : svc.requests()) {
    // Playbook and artwork requests are skipped; only a POST to the jobs path counts as an
    // impression.
    if (q.method != "POST" || q.path != "/api/node/jobs") continue;
    ++impressions;
    EXPECT_NE(q.body.find("\"type\":\"ad\""), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("\"status\":\"completed\""), std::string::npos) << q.body;
  }
  EXPECT_EQ(impressions, 1);
}

}  // namespace
