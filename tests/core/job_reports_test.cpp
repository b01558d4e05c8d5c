#include <gtest/gtest.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <memory>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/service_node.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

// Payload rules need no service: the events stay in the outbox file.
struct ReportPayloads : ::testing::Test {
  std::unique_ptr<PrinterNodeApp> node = std::make_unique<PrinterNodeApp>(
      NodeTestAccess::nowhereConfig(), QString::fromStdString(tw_test::makeTempDir("report-payloads")));
  void SetUp() override { node->activateForTest("o1"); }
};

TEST_F(ReportPayloads, EachReportQueuesItsKindWithTheCleanedPayload) {
  tw_test::LogCapture log;
  node->reportJobHeld("#H1", "jammed", -5);
  node->reportJobHeld("#H2", "jammed", 2);
  node->reportDecision("#D1", "maybe", true, "rid");
  node->reportDecision("#D2", "refund", true, "0123456789abcdef0123456789abcdef");
  node->reportDecision("#D3", "keep_charge", false, "0123456789abcdef0123456789abcdef");
  node->enqueueJobEvent("#T1", "teleported", QJsonObject());
  node->enqueueJobEvent("", "started", QJsonObject());
  node->reportJamRequest("#J1", QJsonObject());
  EXPECT_EQ(tw_test::outboxFileEvents(*node),
            (std::vector<std::string>{
                "failed #H1 {\"outcome\":\"jammed\",\"pagesOut\":-1}",
                "failed #H2 {\"outcome\":\"jammed\",\"pagesOut\":2}",
                "decision #D2 {\"choice\":\"refund\",\"unanswered\":true}",
                "decision #D3 {\"choice\":\"keep_charge\",\"remoteDecisionId\":\"0123456789abcdef0123456789abcdef\"}",
            }));
  EXPECT_EQ(log.count(Logger::WARN, "[Jobs] could not record the teleported event for job " +
                                        jobRef(QStringLiteral("#T1")).toStdString()),
            1);
}

TEST_F(ReportPayloads, EventsWaitBehindAPendingReceivedAtMostSixteen) {
  NodeTestAccess::holdReceived(*node, "#W1");
  for (int i = 0; i < 17; ++i) node->reportJobStarted("#W1");
  EXPECT_EQ(NodeTestAccess::waitingEvents(*node, "#W1"), 16u);
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty());
}

TEST_F(ReportPayloads, UnappliedVerdictsAreLoggedByKindAndNoteWhatTheServerHolds) {
  struct Case {
    const char* kind;
    const char* state;
    Logger::Level level;
    std::string line;
    bool known;
  } cases[] = {
      {"started", "printing", Logger::DEBUG, "[Jobs] server already has job R as printing", true},
      {"reprint", "done", Logger::DEBUG, "[Jobs] server did not apply reprint for job R", true},
      {"finished", "", Logger::INFO, "[Jobs] server did not apply finished for job R (no such job)", false},
      {"started", "refunded", Logger::INFO, "[Jobs] server did not apply started for job R (it is refunded)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string token = "#V" + std::to_string(n++);
    std::string want = c.line;
    want.replace(want.find(" R"), 2, " " + jobRef(token));
    tw_test::LogCapture log;
    OutboxVerdict v;
    v.token = token;
    v.kind = c.kind;
    v.state = c.state;
    node->onOutboxVerdict(v);
    EXPECT_EQ(log.countExact(c.level, want), 1) << want;
    EXPECT_EQ(log.count(Logger::INFO, "[Jobs]"), c.level == Logger::INFO ? 1 : 0) << want;
    EXPECT_EQ(node->serverKnows(token), c.known) << want;
  }
}

TEST(JobOutboxStamp, StamplessEventsOfAnEarlierRunTakeTheServedOutlet) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("outbox-stamp"));
  {
    JobOutbox earlier(
        dir + QStringLiteral("/job_outbox.jsonl"), [](const std::vector<OutboxEvent>&) { return OutboxSendResult{}; },
        [](const OutboxVerdict&) {});
    for (const char* t : {"#S1", "#S2", "#S3"}) ASSERT_FALSE(earlier.enqueue(t, "started", QJsonObject(), 0).empty());
  }
  tw_test::LogCapture log;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir);
  node.activateForTest("o1");
  ASSERT_EQ(node.jobOutbox()->pendingCount(), 3u);
  EXPECT_EQ(node.outboxStampNow(), "o1");
  EXPECT_EQ(tw_test::readFile((dir + QStringLiteral("/job_outbox.jsonl.shop")).toStdString()), "o1\n")
      << "the outlet is kept beside the events too";
  EXPECT_EQ(log.count(Logger::INFO, "[Jobs] 3 job event(s) from the last run are waiting for the server"), 1);
}

struct JobEvents : tw_test::ServiceNodeTest {
  const char* folderName() const override { return "job-events"; }
  void mode(const char* m, const char* directive = "none") {
    ASSERT_TRUE(
        svc.command(QJsonObject{{"cmd", "jobs_events_mode"}, {"mode", m}, {"directive", directive}}).contains("mode"));
  }
  std::vector<tw_test::RecordedRequest> posts(const std::string& path) {
    std::vector<tw_test::RecordedRequest> out;
    for (const auto& r : svc.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(JobEvents, ABatchGoesWithTheBearerAndItsDirectiveReachesTheWindow) {
  node->activateForTest("o1");
  mode("ack", "drop");
  node->reportJobStarted("#TRK-1");
  node->jobOutbox()->flushOnce();
  const auto sent = posts("/api/node/jobs/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer selftest-access-token");
  EXPECT_EQ(window.argsOf("onServerDirective"), (std::vector<std::string>{"#TRK-1|delivered|drop"}));
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty());
  EXPECT_TRUE(node->serverKnows("#TRK-1"));
}

TEST_F(JobEvents, A404KeepsTheEventsAndEachChangeOfSupportIsLoggedOnce) {
  tw_test::LogCapture log;
  node->activateForTest("o1");
  mode("404");
  node->reportJobStarted("#TRK-2");
  node->jobOutbox()->flushOnce();
  node->jobOutbox()->flushOnce();
  EXPECT_EQ(posts("/api/node/jobs/events").size(), 2u);
  EXPECT_EQ(log.count(Logger::INFO,
                      "[Jobs] the server does not take job events yet (404); they are kept and the ledger is "
                      "reported the old way"),
            1);
  EXPECT_EQ(log.count(Logger::WARN, "[Jobs]"), 0);
  EXPECT_EQ(node->outboxServerSupport(), static_cast<int>(OutboxServerSupport::NoEventsEndpoint));
  EXPECT_EQ(tw_test::outboxFileEvents(*node).size(), 1u);

  mode("ack");
  node->reportJobStarted("#TRK-3");
  node->jobOutbox()->flushOnce();
  node->reportJobStarted("#TRK-4");
  node->jobOutbox()->flushOnce();
  EXPECT_EQ(log.count(Logger::INFO, "[Jobs] the server tracks job lifecycles; reporting job events"), 1);
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty());

  mode("5xx");
  node->reportJobStarted("#TRK-5");
  node->jobOutbox()->flushOnce();
  EXPECT_EQ(log.count(Logger::WARN, "[Jobs] 1 job event(s) not accepted: "), 1);
}

TEST_F(JobEvents, NoRequestWhileInactiveOrForAnotherOutlet) {
  node->activateForTest("o2");
  node->reportJobStarted("#TRK-6");
  ASSERT_EQ(node->outboxStampNow(), "o2");
  node->deactivate(InactiveReason::signed_out);
  node->jobOutbox()->flushOnce();
  node->activateForTest("o1");
  node->reportJobStarted("#TRK-7");
  node->jobOutbox()->flushOnce();
  EXPECT_TRUE(posts("/api/node/jobs/events").empty());
  EXPECT_EQ(node->outboxStampNow(), "o2") << "the queue keeps the outlet it was filled under";
  EXPECT_EQ(tw_test::outboxFileEvents(*node).size(), 2u);
}

TEST_F(JobEvents, ASponsoredPageIsPostedOnceInItsOrderWithItsOwnId) {
  node->reportAdImpression("camp-0", "", false);  // not signed in
  node->activateForTest("o1");
  node->reportAdImpression("", "PROMO", false);
  node->reportAdImpression("camp-1", "PROMO-1", false);
  node->reportAdImpression("camp-2", "", true);
  const auto sent = svc.waitForRequests("/api/node/jobs", 2, 5000);
  node->stop();
  ASSERT_EQ(posts("/api/node/jobs").size(), 2u);
  const QRegularExpression shape(
      QStringLiteral("^\\{\"shopcode\":\"o1\",\"jobId\":\"(ad_[0-9]+_[0-9]+)\",\"type\":\"ad\",\"campaignId\":\"(camp-"
                     "[12])\",\"pages\":1,\"copies\":1,\"colorMode\":\"color\",\"duplex\":false,\"status\":\"("
                     "completed|failed)\"(,\"promoCode\":\"PROMO-1\")?\\}$"));
  std::vector<std::string> ids;
  for (const auto& r : posts("/api/node/jobs")) {
    const QString body = QString::fromStdString(r.body);
    const auto m = shape.match(body);
    ASSERT_TRUE(m.hasMatch()) << body.toStdString();
    EXPECT_EQ(m.captured(2) == QLatin1String("camp-1"), m.captured(3) == QLatin1String("completed"));
    EXPECT_EQ(m.captured(2) == QLatin1String("camp-1"), !m.captured(4).isEmpty());
    EXPECT_EQ(r.header("Authorization"), "Bearer selftest-access-token");
    ids.push_back(m.captured(1).toStdString());
  }
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
