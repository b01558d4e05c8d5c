#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "core/report_journal.h"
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

// An outbox with one "started" event for each token, as a build that kept no
// binding beside it left it.
bool outboxOfAnEarlierBuild(const QString& dir, std::initializer_list<const char*> tokens) {
  JobOutbox earlier(
      dir + QStringLiteral("/job_outbox.jsonl"), [](const std::vector<OutboxEvent>&) { return OutboxSendResult{}; },
      [](const OutboxVerdict&) {});
  for (const char* t : tokens)
    if (earlier.enqueue(t, "started", QJsonObject(), 0).empty()) return false;
  return true;
}

// Events an earlier build left with no stamp belong to the outlet its
// settings name (here the prior one: a code with no credentials).
TEST(JobOutboxStamp, StamplessEventsOfAnEarlierRunTakeTheStoredOutlet) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("outbox-stamp"));
  ASSERT_TRUE(outboxOfAnEarlierBuild(dir, {"#S1", "#S2", "#S3"}));
  ASSERT_TRUE(tw_test::writeFile((dir + QStringLiteral("/node.ini")).toStdString(), "[General]\nshopcode=o1\n"));
  tw_test::LogCapture log;
  NodeConfig c = NodeTestAccess::nowhereConfig();
  c.shopcode = "o1";
  PrinterNodeApp node(c, dir);
  node.activateForTest("o1");
  ASSERT_EQ(node.jobOutbox()->pendingCount(), 3u);
  EXPECT_EQ(node.outboxStampNow(), "o1");
  EXPECT_EQ(tw_test::readFile((dir + QStringLiteral("/job_outbox.jsonl.shop")).toStdString()), "o1\n")
      << "the outlet is kept beside the events too";
  EXPECT_EQ(log.count(Logger::INFO, "[Jobs] 3 job event(s) from the last run are waiting for the server"), 1);
}

// Waiting records of SHOP1 (10 journal lines, 30 events), then a restart of
// the node over what a case left of its files.
struct ShopBinding : tw_test::ServiceNodeTest {
  QString folder;
  const char* folderName() const override { return "shop-binding"; }
  void SetUp() override {
    tw_test::ServiceNodeTest::SetUp();
    folder = node->stateDir();
  }
  QString outbox() const { return folder + QStringLiteral("/job_outbox.jsonl"); }
  QString journal() const { return jobJournalPath(folder); }
  void recordsOfShop1() {
    node->activateForTest("SHOP1");
    for (int n = 0; n < 10; ++n)
      ASSERT_TRUE(node->journalJob("{\"jobId\":\"#S1J-" + std::to_string(n) + "\"}"));
    for (int n = 0; n < 30; ++n) node->reportJobStarted("#S1-" + std::to_string(n));
    ASSERT_EQ(node->jobOutbox()->pendingCount(), 30u);
    node->stop();
    node.reset();
  }
  void restart() {
    if (node) {
      node->stop();
      node.reset();
    }
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = svc.baseUrl();
    node = std::make_unique<PrinterNodeApp>(c, folder);
    node->setMainWindow(&window);
  }
  std::vector<std::string> bodiesTo(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : svc.requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }
  // The files beside data named data + "." + kind + "-…".
  QStringList aside(const QString& data, const char* kind) const {
    return QDir(folder).entryList({QFileInfo(data).fileName() + QLatin1Char('.') + QLatin1String(kind) +
                                   QStringLiteral("-*")},
                                  QDir::Files);
  }
  std::size_t linesOf(const QString& file) const {
    const std::string text = tw_test::readFile((folder + QLatin1Char('/') + file).toStdString());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// Records whose shop nothing shows for certain (the bindings damaged or gone
// and the settings set aside; an earlier build's files with no settings) are
// kept apart, unsent and undeleted, whatever shop signs in next; that shop's
// own records go as its own.
TEST_F(ShopBinding, RecordsOfNoShopKnownForCertainAreKeptApartAndNeverSent) {
  struct Case {
    const char* name;
    const char* binding;  // written over both bindings; nullptr removes them
    bool damagedBinding;
  } cases[] = {
      {"both bindings damaged", "\x01\x02\xffSH\x00P1", true},
      {"both bindings deleted", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder = QString::fromStdString(tw_test::makeTempDir("shop-binding-apart"));
    restart();
    recordsOfShop1();
    for (const QString& data : {outbox(), journal()}) {
      const std::string side = (data + QStringLiteral(".shop")).toStdString();
      if (c.binding)
        ASSERT_TRUE(tw_test::writeFile(side, std::string(c.binding, 9)));
      else
        ASSERT_EQ(::unlink(side.c_str()), 0);
    }
    ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/node.ini"), folder + QStringLiteral("/node.ini.damaged-1")));
    ASSERT_TRUE(svc.clearRequests());

    tw_test::LogCapture log;
    restart();
    EXPECT_EQ(log.count(Logger::ERROR, "belong to a shop that is not known for certain"), 2);
    EXPECT_EQ(log.count(Logger::ERROR, "unsent and undeleted; no sign-in sends them"), 2);
    EXPECT_EQ(log.count(Logger::ERROR, "that names the shop of"), c.damagedBinding ? 2 : 0);
    ASSERT_EQ(aside(outbox(), "unbound").size(), 1);
    ASSERT_EQ(aside(journal(), "unbound").size(), 1);
    EXPECT_EQ(linesOf(aside(outbox(), "unbound")[0]), 30u);
    EXPECT_EQ(linesOf(aside(journal(), "unbound")[0]), 10u);
    EXPECT_EQ(aside(outbox() + QStringLiteral(".shop"), "damaged").size(), c.damagedBinding ? 1 : 0);

    node->activateForTest("SHOP2");
    node->flushJobJournal(true);
    node->jobOutbox()->flushOnce();
    EXPECT_TRUE(bodiesTo("/api/node/jobs/batch").empty());
    EXPECT_TRUE(bodiesTo("/api/node/jobs/events").empty());

    // SHOP2's own records go, as SHOP2's, and nothing of SHOP1 with them.
    ASSERT_TRUE(node->journalJob("{\"jobId\":\"#S2J-1\"}"));
    node->flushJobJournal(true);
    node->reportJobStarted("#S2-1");
    EXPECT_EQ(node->jobOutbox()->flushOnce(), 1);
    const auto batches = bodiesTo("/api/node/jobs/batch");
    const auto events = bodiesTo("/api/node/jobs/events");
    ASSERT_FALSE(batches.empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(batches.back(), "{\"shopcode\":\"SHOP2\",\"jobs\":[{\"jobId\":\"#S2J-1\"}]}");
    EXPECT_NE(events.back().find("\"shopcode\":\"SHOP2\""), std::string::npos);
    EXPECT_NE(events.back().find("#S2-1"), std::string::npos);
    EXPECT_EQ(events.back().find("#S1-"), std::string::npos) << events.back();
  }
}

// The same with an outbox an earlier build wrote (no binding beside it) and
// no settings at this build's first start.
TEST(JobOutboxStamp, AnEarlierBuildsOutboxWithNoSettingsIsKeptApart) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("outbox-earlier-no-settings"));
  ASSERT_TRUE(outboxOfAnEarlierBuild(dir, {"#S1-1", "#S1-2", "#S1-3"}));
  tw_test::LogCapture log;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir);
  node.activateForTest("SHOP2");
  EXPECT_EQ(node.jobOutbox()->pendingCount(), 0u);
  EXPECT_EQ(log.count(Logger::ERROR, "[Jobs] the job outbox's records at " + dir.toStdString() +
                                         "/job_outbox.jsonl belong to a shop that is not known for certain (neither "
                                         "the settings nor a file beside them name it): they were moved to "),
            1);
  node.reportJobStarted("#S2-1");
  EXPECT_EQ(node.outboxStampNow(), "SHOP2") << "the empty queue follows the shop served";
}

// A binding file that cannot be read is set aside with one ERROR; the
// settings still name the shop, so the records stay bound to it and go under
// it. From the next start on, the file and the settings agree: nothing more
// is logged or written.
TEST_F(ShopBinding, ADamagedBindingIsSetAsideAndTheSettingsKeepTheShop) {
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {std::string("\x01\x02\xffSH\x00P1", 9), "it is not one line of text"},
      {"SH\xC3OP\n", "it is not UTF-8 text"},
      {" \n", "it is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    folder = QString::fromStdString(tw_test::makeTempDir("shop-binding-damaged"));
    restart();
    recordsOfShop1();
    for (const QString& data : {outbox(), journal()})
      ASSERT_TRUE(tw_test::writeFile((data + QStringLiteral(".shop")).toStdString(), c.bytes));
    {
      tw_test::LogCapture log;
      restart();
      EXPECT_EQ(log.count(Logger::ERROR, std::string("could not be read (") + c.why + "); it was moved to "), 2);
      EXPECT_EQ(log.count(Logger::ERROR, ": the settings name shop 'SHOP1', and the records stay bound to it"), 2);
      EXPECT_EQ(log.count(Logger::ERROR, "not known for certain"), 0);
    }
    for (const QString& data : {outbox(), journal()}) {
      EXPECT_EQ(tw_test::readFile((data + QStringLiteral(".shop")).toStdString()), "SHOP1\n");
      const QStringList kept = aside(data + QStringLiteral(".shop"), "damaged");
      ASSERT_EQ(kept.size(), 1);
      EXPECT_EQ(tw_test::readFile((folder + QLatin1Char('/') + kept[0]).toStdString()), c.bytes);
    }
    const std::string settings = tw_test::readFile((folder + QStringLiteral("/node.ini")).toStdString());
    {
      tw_test::LogCapture log;
      restart();
      EXPECT_EQ(log.count(Logger::WARN, "records belong to shop"), 0);
      EXPECT_EQ(log.count(Logger::ERROR, "shop"), 0);
    }
    EXPECT_EQ(tw_test::readFile((folder + QStringLiteral("/node.ini")).toStdString()), settings);

    node->activateForTest("SHOP1");
    node->flushJobJournal(true);
    EXPECT_EQ(node->jobOutbox()->flushOnce(), 30);
    const auto batches = bodiesTo("/api/node/jobs/batch");
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches.back().rfind("{\"shopcode\":\"SHOP1\",\"jobs\":[{\"jobId\":\"#S1J-0\"}", 0), 0u);
    const auto events = bodiesTo("/api/node/jobs/events");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find("\"shopcode\":\"SHOP1\""), std::string::npos);
  }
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
