#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/service_node.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

const char kId1[] = "0123456789abcdef0123456789abcdef";

NodeConfig configFor(const std::string& api) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";  // nothing listens there
  c.apiUrl = api;
  return c;
}

QJsonObject holdDecision(const char* id) {
  return QJsonObject{{"id", id},
                     {"subject", "hold"},
                     {"jobToken", "tok-1"},
                     {"choice", "refund"},
                     {"expiresInMs", 60000}};
}

struct DecisionsFixture : tw_test::ServiceNodeTest {
  const char* folderName() const override { return "decisions"; }

  // delayMs holds back the reply, which gives a test time to act while the fetch is still in
  // flight.
  void mode(const char* m, QJsonArray decisions = {}, int delayMs = 0) {
    const QJsonObject r = svc.command(QJsonObject{
        {"cmd", "decisions_mode"}, {"mode", m}, {"decisions", decisions}, {"delay_ms", delayMs}});
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(r.value("ok").toBool()) << m;
  }
  int gets() { return svc.command(QJsonObject{{"cmd", "decisions_gets"}}).value("count").toInt(); }
  std::vector<tw_test::RecordedRequest> getRequests() {
    std::vector<tw_test::RecordedRequest> out;
    for (const auto& r : svc.requests())
      if (r.path == "/api/node/decisions") out.push_back(r);
    return out;
  }
  // Waits until no fetch thread runs any more.
  bool idle(int timeoutMs) {
    return tw_test::waitUntil(
        [&] {
          // The running flag is shared with the fetch thread, so it is read under the node's own
          // mutex.
          std::lock_guard<std::mutex> lk(NodeTestAccess::decisionsMutex(*node));
          return !NodeTestAccess::decisionsRunning(*node);
        },
        timeoutMs);
  }
};

TEST_F(DecisionsFixture, NudgesDuringAFetchFoldIntoOneMoreAfterAPause) {
  node->activateForTest("outlet-d");
  mode("hold", {}, 400);
  node->requestDecisionsFetch("nudge");
  // Waits for the first request to arrive, so that the five nudges fall within its 400 ms delay
  // and find a fetch running.
  ASSERT_TRUE(tw_test::waitUntil([&] { return gets() == 1; }, 3000));
  for (int i = 0; i < 5; ++i) node->requestDecisionsFetch("nudge");
  ASSERT_TRUE(idle(8000));
  const std::vector<tw_test::RecordedRequest> reqs = getRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The pause is measured from the first answer, not the first request, so the 400 ms delay does
  // not count towards the 1000 ms.
  const QJsonArray answered = svc.command(QJsonObject{{"cmd", "decisions_gets"}}).value("answered_ms").toArray();
  ASSERT_GE(answered.size(), 1);
  EXPECT_GE(reqs[1].monoMs - answered[0].toInt(), 1000 - 20);  // the stand-in's clock is read in whole ms
}

TEST_F(DecisionsFixture, AFailedFetchDropsTheOwedOne) {
  node->activateForTest("outlet-d");
  tw_test::Answer fail = tw_test::Answer::withStatus("/api/node/decisions", 503, "busy");
  fail.delayMs = 400;
  ASSERT_TRUE(svc.answer(fail));
  node->requestDecisionsFetch("nudge");
  ASSERT_TRUE(tw_test::waitUntil([&] { return getRequests().size() == 1; }, 3000));
  for (int i = 0; i < 3; ++i) node->requestDecisionsFetch("nudge");
  ASSERT_TRUE(idle(5000));
  // Longer than the 1000 ms pause, so an owed fetch that was only waiting would show up as a
  // second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(getRequests().size(), 1u);
}

TEST_F(DecisionsFixture, RepliesAndWhatTheyLog) {
  node->activateForTest("outlet-d");
  // Has the same fields as the good decision, but upper-case letters in the id are enough to get
  // it skipped while the rest of the list is applied.
  QJsonObject malformed = holdDecision("ABCDEF0123456789abcdef0123456789");
  struct Case {
    const char* mode;
    QJsonArray list;
    bool ok;
    std::string warn;  // a WARN line that must be there ("" none)
    int applied;       // window calls
  } cases[] = {
      {"empty", {}, true, "", 0},
      {"big", {}, false, "[Decisions] could not fetch remote decisions: ", 0},
      {"nonobject", {}, false, "[Decisions] the decisions reply was not {decisions:[...]} (7 bytes); ignored", 0},
      {"list", QJsonArray{holdDecision(kId1), malformed}, true, "[Decisions] skipped 1 malformed decision(s)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    window.clear();
    mode(c.mode, c.list);
    tw_test::LogCapture log;
    EXPECT_EQ(node->fetchDecisionsOnce(), c.ok);
    if (!c.warn.empty()) { EXPECT_EQ(log.countPrefix(Logger::WARN, c.warn), 1); }
    // The big reply counts as a failed fetch, so it must not also be reported as wrongly shaped.
    if (std::string(c.mode) == "big") { EXPECT_EQ(log.count("was not {decisions"), 0); }
    EXPECT_EQ(window.count("applyRemoteDecisions"), c.applied);
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[Decisions]"), c.applied);
    if (c.applied) {
      EXPECT_EQ(window.argsOf("applyRemoteDecisions").front(), kId1);
      EXPECT_TRUE(log.has(Logger::INFO, "[Decisions] 1 remote decision(s) to apply"));
    }
  }
}

TEST_F(DecisionsFixture, RefusedTokenIsInvalidatedOnce) {
  node->activateForTest("outlet-d");
  mode("401");
  const int before = NodeTestAccess::tokenInvalidations(*node);
  tw_test::LogCapture log;
  EXPECT_FALSE(node->fetchDecisionsOnce());
  EXPECT_EQ(NodeTestAccess::tokenInvalidations(*node) - before, 1);
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[Decisions]"), 0);
}

TEST_F(DecisionsFixture, RequestSendsBearerAndEncodedOutlet) {
  node->activateForTest("a b&c");
  ASSERT_EQ(node->shopcode(), "a b&c");
  mode("empty");
  tw_test::LogCapture log;
  node->requestDecisionsFetch(nullptr);
  ASSERT_TRUE(idle(5000));
  EXPECT_TRUE(log.has(Logger::DEBUG, "[Decisions] fetching (asked)"));
  const auto reqs = getRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // An unescaped & would end the shopcode value after the b, and the request would name another
  // outlet.
  EXPECT_EQ(reqs[0].rawPath, "/api/node/decisions?shopcode=a%20b%26c");
  EXPECT_EQ(reqs[0].header("Authorization").rfind("Bearer ", 0), 0u);
}

TEST_F(DecisionsFixture, NotServingFetchesNothingAndLogsNothing) {
  mode("list", QJsonArray{holdDecision(kId1)});
  tw_test::LogCapture log;
  // Both ways to fetch are tried on a node that was never activated; the sleep below gives a
  // wrongly started thread time to reach the server.
  node->requestDecisionsFetch("nudge");
  EXPECT_FALSE(node->fetchDecisionsOnce());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gets(), 0);
  EXPECT_EQ(log.count("[Decisions]"), 0);
}

TEST_F(DecisionsFixture, ListArrivingAfterSignOutIsNotApplied) {
  node->activateForTest("outlet-d");
  mode("hold", QJsonArray{holdDecision(kId1)}, 500);
  tw_test::LogCapture log;
  node->requestDecisionsFetch("nudge");
  ASSERT_TRUE(tw_test::waitUntil([&] { return gets() == 1; }, 3000));
  // The request has been counted but its reply is held for 500 ms, so the sign-out falls between
  // the two and the list must be dropped on arrival.
  node->deactivate(InactiveReason::signed_out);
  ASSERT_TRUE(idle(5000));
  EXPECT_EQ(window.count("applyRemoteDecisions"), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[Decisions]"), 0);
}

TEST(Directives, ForwardedOnlyWhenTheyAskForSomething) {
  // Declared before node, so it outlives the node that is given its address.
  tw_test::RecordingWindow window;
  PrinterNodeApp node(configFor("http://127.0.0.1:1"), QString::fromStdString(tw_test::makeTempDir("directive")));
  node.setMainWindow(&window);
  // The third argument decides: "none" and an empty string ask for nothing, so the window is not
  // called.
  node.forwardDirective("tok-1", "printing", "none");
  node.forwardDirective("tok-1", "printing", "");
  EXPECT_EQ(window.count("onServerDirective"), 0);
  node.forwardDirective("tok-1", "printing", "drop");
  EXPECT_EQ(window.argsOf("onServerDirective"), std::vector<std::string>{"tok-1|printing|drop"});
}

TEST(ServerKnown, KeepsTheLast512InArrivalOrder) {
  PrinterNodeApp node(configFor("http://127.0.0.1:1"), QString::fromStdString(tw_test::makeTempDir("known")));
  // t0 to t512 are 513 tokens, one more than the list keeps, so t0 drops out.
  for (int i = 0; i < 513; ++i) node.noteServerKnows("t" + std::to_string(i));
  EXPECT_FALSE(node.serverKnows("t0"));
  for (int i = 1; i < 513; ++i) ASSERT_TRUE(node.serverKnows("t" + std::to_string(i))) << i;

  // Noting a known token again neither adds a copy nor makes it younger.
  node.noteServerKnows("t1");
  // t1 is still the oldest, so the new token pushes it out; if noting it again had renewed it, t2
  // would have gone instead.
  node.noteServerKnows("fresh");
  EXPECT_FALSE(node.serverKnows("t1"));
  EXPECT_TRUE(node.serverKnows("t2"));
  EXPECT_TRUE(node.serverKnows("fresh"));
  // A held token goes into the same list and so pushes out t2, by now the oldest.
  node.noteHeldForTest("held-1");
  EXPECT_TRUE(node.serverKnows("held-1"));
  EXPECT_FALSE(node.serverKnows("t2"));
}

}  // namespace
