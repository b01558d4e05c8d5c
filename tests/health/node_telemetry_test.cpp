/*
 * Checks the reporter that turns events into JSON bodies and passes them to an installed sender.
 * Ordinary reports go out only once a shopcode is set; until then deferrable events wait and the
 * others are dropped. Sender, shopcode and waiting events are shared by the whole process, so a
 * test that installs a sender has to uninstall it before the locals it captured go away. The
 * limiter, the readiness debounce and the choice of words are tested on their own, without a
 * sender.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "health/node_telemetry.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using NodeTelemetry::Fields;

// Records each body in place of sending it. The sender captures this, so TearDown uninstalls it
// while the members still exist, and the mutex allows reports from other threads.
class NodeTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeTelemetry::install(
        [this](const std::string& body) {
          std::lock_guard<std::mutex> lk(mu);
          sent.push_back(body);
        },
        "0.33.1");
  }
  void TearDown() override { NodeTelemetry::uninstall(); }
  // Hands out a copy made under the lock, so a check never reads the vector while a report is
  // adding to it.
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST(NodeTelemetryBody, WritesOnlyClosedWordsInTheirOrder) {
  Fields f;
  f.outcome = "fail";
  f.choice = "setup_bad_code";
  EXPECT_EQ(NodeTelemetry::toJson("setup_step", "outlet-1", "0.31.0", f),
            "{\"event\":\"setup_step\",\"shopcode\":\"outlet-1\",\"version\":\"0.31.0\",\"outcome\":\"fail\","
            "\"choice\":\"setup_bad_code\"}");

  Fields all;
  all.outcome = "ok";
  all.reason = "paper_jam";
  all.choice = "node_linux";
  all.target = "pages_1";
  // Zero is a real duration and is written; an unset or negative one leaves its key out.
  all.durationMs = 0;
  all.count = 3;
  EXPECT_EQ(NodeTelemetry::toJson("job_failed", "_node", "", all),
            "{\"event\":\"job_failed\",\"shopcode\":\"_node\",\"version\":\"\",\"outcome\":\"ok\",\"reason\":"
            "\"paper_jam\",\"choice\":\"node_linux\",\"target\":\"pages_1\",\"durationMs\":0,\"count\":3}");

  Fields free;
  // Words outside the closed lists are dropped, not escaped, so free text such as a printer name
  // or a path never gets into a body. The event itself still goes out with its three fixed keys.
  free.choice = "HP LaserJet in the back room";
  free.reason = "C:\\Windows\\spool";
  free.outcome = "ok\"}";
  free.durationMs = -5;
  const std::string body = NodeTelemetry::toJson("gui_stall", "s", "v", free);
  EXPECT_EQ(body, "{\"event\":\"gui_stall\",\"shopcode\":\"s\",\"version\":\"v\"}");

  // An unknown event or an empty shopcode gives an empty body, which means there is nothing to
  // send.
  EXPECT_EQ(NodeTelemetry::toJson("filename_seen", "s", "v", Fields()), "");
  EXPECT_EQ(NodeTelemetry::toJson("node_start", "", "v", Fields()), "");
  EXPECT_EQ(NodeTelemetry::toJson("node_start", "a\"b\\c\n", "v", Fields()),
            "{\"event\":\"node_start\",\"shopcode\":\"a\\\"b\\\\c\\u000a\",\"version\":\"v\"}");
}

TEST(NodeTelemetryBody, WordsForPlatformAndRefusedSetups) {
  EXPECT_STREQ(NodeTelemetry::platformChoice(), "node_linux");
  // A code, when present, decides before the status: 200 with "bad_code" is still setup_bad_code,
  // and an unknown code gives setup_other even with 401. With no code, 400, 401 and 403 mean a bad
  // code and the other statuses here give setup_other.
  struct Case {
    int status;
    const char* code;
    const char* choice;
  } cases[] = {
      {401, "", "setup_bad_code"},       {400, "", "setup_bad_code"},         {403, "", "setup_bad_code"},
      {500, "", "setup_other"},          {0, "", "setup_other"},              {401, "something_new", "setup_other"},
      {409, "open_jobs", "setup_open_jobs"}, {200, "bad_code", "setup_bad_code"}, {0, "no_account", "setup_no_account"},
      {0, "account_pending_kyc", "setup_pending_kyc"}, {0, "shop_online", "setup_shop_online"},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeTelemetry::setupRefusalChoice(c.status, c.code), c.choice) << c.code;
}

TEST_F(NodeTelemetryTest, HeldEventsGoFirstOnceAnOutletExists) {
  Fields start;
  start.choice = "node_linux";
  // The last argument lets the event wait for an outlet.
  NodeTelemetry::report("node_start", start, true);
  NodeTelemetry::report("job_collected", Fields(), false);  // not deferrable: dropped
  EXPECT_TRUE(bodies().empty());
  NodeTelemetry::setShopcode("outlet-77");
  // This report first sends the waiting event. That one carries "outlet-77" although it was
  // reported before the outlet was known, so its body takes the shopcode at sending time.
  NodeTelemetry::report("printers_enumerated", Fields(), false);
  std::vector<std::string> b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "{\"event\":\"node_start\",\"shopcode\":\"outlet-77\",\"version\":\"0.33.1\",\"choice\":\"node_linux\"}");
  EXPECT_EQ(b[1], "{\"event\":\"printers_enumerated\",\"shopcode\":\"outlet-77\",\"version\":\"0.33.1\"}");

  // An unknown event and an empty shopcode send nothing. Only the "_node" report arrives, under
  // its own shopcode and not the current one, so the count goes from 2 to 3.
  NodeTelemetry::report("not_an_event", Fields(), false);
  NodeTelemetry::reportFor("_node", "setup_step", Fields());
  NodeTelemetry::reportFor("", "setup_step", Fields());
  b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[2], "{\"event\":\"setup_step\",\"shopcode\":\"_node\",\"version\":\"0.33.1\"}");

  NodeTelemetry::setShopcode("");
  NodeTelemetry::report("job_collected", Fields(), false);
  EXPECT_EQ(bodies().size(), 3u);
}

TEST_F(NodeTelemetryTest, AtMostEightEventsWaitAndFlushSendsThem) {
  // Nine events numbered 0 to 8 meet room for eight. The last one kept has count 7, so a full
  // queue refuses the newcomer and does not push out the oldest.
  for (int i = 0; i < 9; ++i) {
    Fields f;
    f.count = i;
    NodeTelemetry::report("duplex_turn", f, true);
  }
  // Without an outlet a flush must leave the events waiting; the eight sent later show that none
  // were lost here.
  NodeTelemetry::flushDeferred();  // no outlet yet
  EXPECT_TRUE(bodies().empty());
  NodeTelemetry::setShopcode("o");
  NodeTelemetry::flushDeferred();
  std::vector<std::string> b = bodies();
  ASSERT_EQ(b.size(), 8u);
  EXPECT_NE(b[7].find("\"count\":7"), std::string::npos);
  // Sent events have left the queue, so a second flush repeats nothing.
  NodeTelemetry::flushDeferred();
  EXPECT_EQ(bodies().size(), 8u);
}

// Uninstall has to block until a running send returns, because the sender may use objects its
// owner destroys right afterwards. One thread is held inside the sender while another uninstalls.
TEST(NodeTelemetryUninstall, WaitsForASendUnderWayAndStopsTheOldSender) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  NodeTelemetry::install(
      [&](const std::string&) {
        calls.fetch_add(1);
        inside.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      "v");
  NodeTelemetry::setShopcode("o");
  std::thread reporter([] { NodeTelemetry::report("job_collected", Fields(), false); });
  while (!inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> uninstalled{false};
  std::thread remover([&] {
    NodeTelemetry::uninstall();
    uninstalled.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(uninstalled.load()) << "uninstall returned while the sender ran";
  // Must come before the joins: the reporter waits for this flag and the remover waits for the
  // reporter, so joining first would hang.
  release.store(true);
  remover.join();
  reporter.join();
  EXPECT_TRUE(uninstalled.load());

  // After uninstall the three ways to send are silent, even reportFor, which brings its own
  // shopcode.
  NodeTelemetry::report("job_collected", Fields(), false);
  NodeTelemetry::reportFor("o", "job_collected", Fields());
  NodeTelemetry::flushDeferred();
  EXPECT_EQ(calls.load(), 1);

  // A sender installed later sends nothing until an outlet is pushed again.
  std::atomic<int> later{0};
  NodeTelemetry::install([&](const std::string&) { later.fetch_add(1); }, "v");
  NodeTelemetry::report("job_collected", Fields(), false);
  EXPECT_EQ(later.load(), 0);
  NodeTelemetry::setShopcode("o");
  NodeTelemetry::report("job_collected", Fields(), false);
  // One and not two: the report made without an outlet was not deferrable, so it was not kept.
  EXPECT_EQ(later.load(), 1);
  NodeTelemetry::uninstall();
}

}  // namespace

namespace {

TEST(NodeTelemetryLimiter, SweepsExpiredNamesOnlyWhenFullAndTreatsAClockGoingBackAsANewHour) {
  NodeTelemetry::Limiter l;
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(l.allow("n" + std::to_string(i), 1000));
  ASSERT_TRUE(l.allow("late", 2000000));
  // Full: the 63 names from 1000 have expired at 3 601 000, "late" has not.
  EXPECT_TRUE(l.allow("newcomer", 3601000));
  // "late" has used 1 of its 50, and 49 more bring it to the limit. Had the sweep for the newcomer
  // removed it, its count would have begun again and the next call would be allowed.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(l.allow("late", 2000001 + i));
  EXPECT_FALSE(l.allow("late", 2100000));  // its 50 are spent within its hour
  EXPECT_TRUE(l.allow("late", 1500000));   // a start in the future counts as expired
}

TEST(NodeTelemetryWords, NotReadySentencesInAnyCase) {
  // Case does not matter, and a sentence that matches nothing becomes na_other. That holds for
  // accented text too, and running out of toner is not taken for running out of paper.
  const std::pair<const char*, const char*> cases[] = {
      {"PAPER JAM", "na_error"},          {"PRINTER IS OUT OF PAPER", "na_paper"},
      {"Out of toner", "na_other"},       {"The printer is not at this shop", "na_missing"},
      {"PRINTER DID NOT RECEIVE", "na_offline"}, {"Printer Reports An Error", "na_error"},
      {"Imprimante \xc3\xa9teinte", "na_other"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeTelemetry::printerNotReadyChoice(c.first), c.second) << c.first;
}

TEST(NodeTelemetryDebounce, AnotherNotReadyWordDoesNotReplaceTheFirstAndNullOutSettlesToo) {
  NodeTelemetry::ReadinessDebounce d;
  d.observe(true, "", 0);
  // The first state is only a starting point, so it settles without a change to report.
  EXPECT_FALSE(d.settle(10000, nullptr));
  d.observe(false, "na_paper", 20000);
  // A second reason neither replaces na_paper nor restarts the 10 s: the change settles at 20000 +
  // 10000 = 30000.
  d.observe(false, "na_offline", 25000);
  NodeTelemetry::ReadinessDebounce::Change c;
  EXPECT_FALSE(d.settle(29999, &c));
  ASSERT_TRUE(d.settle(30000, &c));
  EXPECT_EQ(c.choice, "na_paper");
  d.observe(true, "", 40000);
  // A null result pointer only skips the details. The state still moves to ready, so the next
  // not-ready counts as a change.
  EXPECT_TRUE(d.settle(50000, nullptr));
  d.observe(false, "na_error", 60000);
  ASSERT_TRUE(d.settle(70000, &c));
  d.observe(true, "", 90000);
  ASSERT_TRUE(d.settle(100000, &c));
  // Not ready from 60000 to 90000 is 30 s; settling at 100000 does not stretch it to 40 s.
  EXPECT_EQ(c.durationMs, 30000);
}

TEST(NodeTelemetrySelfTest, AllRulesHoldInItsPlaceInTheFullRun) {
  {
    tw_test::LogCapture log;
    EXPECT_EQ(NodeTelemetry::runNodeTelemetrySelfTest(), 0);
    // An exact count, so a rule added to or removed from the self-test has to be matched here.
    EXPECT_EQ(log.count("[NodeTelemetrySelfTest] PASS "), 49);
    EXPECT_EQ(log.count("[NodeTelemetrySelfTest] FAILED"), 0);
    EXPECT_EQ(log.count("[NodeTelemetrySelfTest] all node-telemetry rules hold"), 1);
  }
  const std::string run = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(run.empty());
  const std::size_t staged = run.find("runStagedJobsSelfTest");
  const std::size_t summary = run.find("[NodeTelemetrySelfTest] all node-telemetry rules hold");
  const std::size_t choice = run.find("[PrinterRegistrySelfTest]");
  ASSERT_NE(summary, std::string::npos);
  // The neighbouring blocks may be missing from the run; their order is checked only when their
  // lines are found.
  if (staged != std::string::npos) {
    EXPECT_LT(staged, summary);
  }
  EXPECT_EQ(run.find("runNodeTelemetrySelfTest is not part of this build"), std::string::npos);
  if (choice != std::string::npos) {
    EXPECT_LT(summary, choice);
  }
}

}  // namespace
