#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "health/node_telemetry.h"
#include "support/node_test_access.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

NodeConfig configWith(const std::string& signalling, const std::string& api) {
  NodeConfig c;
  c.signalingUrl = signalling;
  c.apiUrl = api;
  return c;
}

QString scratch(const char* name) { return QString::fromStdString(tw_test::makeTempDir(name)); }

// The path must match exactly, so a post sent below a configured base path would not be counted.
std::vector<tw_test::RecordedRequest> telemetryPosts(tw_test::StandIn& svc) {
  std::vector<tw_test::RecordedRequest> out;
  for (const auto& r : svc.requests())
    if (r.kind == "http" && r.method == "POST" && r.path == "/api/telemetry") out.push_back(r);
  return out;
}

// A body that is not a JSON object parses to an empty one and so does not count.
int nodeStarts(tw_test::StandIn& svc) {
  int n = 0;
  for (const auto& r : telemetryPosts(svc))
    if (QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("event") == "node_start") ++n;
  return n;
}

// Each test runs in a process of its own: "node_start" is filed once per process.
struct TelemetryFixture : ::testing::Test {
  tw_test::StandIn svc;
  void SetUp() override { ASSERT_TRUE(svc.start()) << svc.error(); }
  // Runs once the test's local nodes are destroyed, while svc, a fixture member, still exists.
  void TearDown() override { NodeTelemetry::uninstall(); }
};

TEST_F(TelemetryFixture, FirstBodyIsNodeStartWithoutCredentials) {
  // The API URL carries a path on purpose: the post is still expected at /api/telemetry.
  PrinterNodeApp node(configWith("ws://127.0.0.1:1/api/ws", svc.url("/some/path")), scratch("tele_start"));
  node.activateForTest("outlet-t");
  node.installTelemetry();
  const auto posts = svc.waitForRequests("/api/telemetry", 1, 5000);
  ASSERT_EQ(posts.size(), 1u);
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(posts[0].body)).object();
  EXPECT_EQ(body.value("event").toString(), "node_start");
  EXPECT_EQ(body.value("shopcode").toString(), "outlet-t");
  EXPECT_EQ(body.value("choice").toString().toStdString(), NodeTelemetry::platformChoice());
  // Starts as true so that the check below passes only if header() itself reports the header as
  // absent.
  bool found = true;
  posts[0].header("Authorization", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  node.stop();
}

TEST_F(TelemetryFixture, TwoNodesFileOneNodeStart) {
  PrinterNodeApp a(configWith("ws://127.0.0.1:1/api/ws", svc.baseUrl()), scratch("tele_a"));
  PrinterNodeApp b(configWith("ws://127.0.0.1:1/api/ws", svc.baseUrl()), scratch("tele_b"));
  a.activateForTest("outlet-a");
  b.activateForTest("outlet-b");
  a.installTelemetry();
  b.installTelemetry();
  NodeTelemetry::Fields f;
  // Sent after both installs, so its shopcode shows which node's sender is in force.
  NodeTelemetry::report("update_check", f, false);
  const auto posts = svc.waitForRequests("/api/telemetry", 2, 5000);
  ASSERT_EQ(posts.size(), 2u);
  // The wait above ends at two posts; the pause gives a surplus node_start time to arrive before
  // nodeStarts reads the records afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(nodeStarts(svc), 1);
  // The later node's sender and outlet took over (posts race: find the event).
  int laterOnes = 0;
  for (const auto& p : posts) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(p.body)).object();
    if (body.value("event") == "update_check" && body.value("shopcode") == "outlet-b") ++laterOnes;
  }
  EXPECT_EQ(laterOnes, 1);
  b.stop();
  a.stop();
}

TEST_F(TelemetryFixture, UnusableUrlInstallsNothingAndSpendsNoNodeStart) {
  for (const std::string& bad : {std::string("127.0.0.1:") + std::to_string(svc.port()), std::string("http:///x")}) {
    PrinterNodeApp node(configWith("ws://127.0.0.1:1/api/ws", bad), scratch("tele_bad"));
    node.activateForTest("outlet-t");
    node.installTelemetry();
    node.stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(telemetryPosts(svc).empty());
  // The process's one node_start is still to be filed, by the first node that can.
  PrinterNodeApp good(configWith("ws://127.0.0.1:1/api/ws", svc.baseUrl()), scratch("tele_good"));
  good.activateForTest("outlet-t");
  good.installTelemetry();
  svc.waitForRequests("/api/telemetry", 1, 5000);
  // Reaches 1 only if neither refused node used up the process's single node_start.
  EXPECT_EQ(nodeStarts(svc), 1);
  good.stop();
}

TEST_F(TelemetryFixture, OriginFollowsTheSharedRule) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(svc.port());
  // Plain HTTP arrives at /api/telemetry whatever the configured path; the
  // signalling URL serves when no API URL is set.
  PrinterNodeApp byApi(configWith("ws://127.0.0.1:1/api/ws", "HTTP://" + hostPort + "/base/path"), scratch("tele_o1"));
  byApi.activateForTest("outlet-o");
  byApi.installTelemetry();
  // This first post is byApi's node_start; the counts in this test are cumulative, so the next
  // wait asks for 2.
  ASSERT_EQ(svc.waitForRequests("/api/telemetry", 1, 5000).size(), 1u);
  byApi.stop();
  PrinterNodeApp bySignal(configWith("ws://" + hostPort + "/api/ws", ""), scratch("tele_o2"));
  bySignal.activateForTest("outlet-o");
  bySignal.installTelemetry();
  // node_start is already spent, so bySignal's install files nothing by itself and an explicit
  // report has to provide the second post.
  NodeTelemetry::report("update_check", NodeTelemetry::Fields(), false);
  ASSERT_EQ(svc.waitForRequests("/api/telemetry", 2, 5000).size(), 2u);
  bySignal.stop();
  // An upper-case HTTPS scheme speaks TLS: nothing reaches the plain-text service.
  PrinterNodeApp tls(configWith("ws://127.0.0.1:1/api/ws", "HTTPS://" + hostPort), scratch("tele_o3"));
  tls.activateForTest("outlet-o");
  tls.installTelemetry();
  NodeTelemetry::report("update_check", NodeTelemetry::Fields(), false);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Still the two earlier posts: the report made through the tls node must not add a third.
  EXPECT_EQ(telemetryPosts(svc).size(), 2u);
  tls.stop();
}

TEST_F(TelemetryFixture, FilingNeverWaitsForTheService) {
  tw_test::Answer hang;
  hang.method = "POST";
  hang.path = "/api/telemetry";
  hang.action = tw_test::Answer::Hang;
  // Set before the node installs telemetry, so that its node_start is already the request left
  // hanging.
  ASSERT_TRUE(svc.answer(hang));
  PrinterNodeApp node(configWith("ws://127.0.0.1:1/api/ws", svc.baseUrl()), scratch("tele_hold"));
  node.activateForTest("outlet-t");
  node.installTelemetry();
  ASSERT_EQ(svc.waitForRequests("/api/telemetry", 1, 5000).size(), 1u);
  const auto t0 = tw_test::Clock::now();
  NodeTelemetry::report("update_check", NodeTelemetry::Fields(), false);
  // Bounds only the call to report; whether the second post is ever delivered is not checked.
  EXPECT_LT(tw_test::msSince(t0), 50);
  node.stop();
}

TEST(HealthCounters, TwelveInOrderOnlyTransferBytesAsBytes) {
  PrinterNodeApp node(configWith("ws://127.0.0.1:1/api/ws", "http://127.0.0.1:1"), scratch("health_counters"));
  TransferState t;
  // Space is reserved but nothing is written, so the expected 1000 + 24 = 1024 can only come from
  // capacities; summing sizes would give 0.
  t.buffer.reserve(1000);
  NodeTestAccess::putTransfer(node, "a", std::move(t));
  TransferState u;
  u.buffer.reserve(24);
  NodeTestAccess::putTransfer(node, "b", std::move(u));
  node.noteServerKnows("known-1");
  const std::vector<HealthCounter> c = node.healthCounters();
  // The order is part of the check, and the value checks below rely on it: index 6 is outbox and
  // index 7 is server_known.
  const std::vector<std::string> names = {"transfers", "transfer_bytes", "e2ee",     "e2ee_owners",
                                          "book",      "bindings",       "outbox",   "server_known",
                                          "received_sent", "received_pending", "ledger", "transport"};
  // Has to be fatal, because the loop and the checks after it index c without a bounds test.
  ASSERT_EQ(c.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(c[i].name, names[i]);
    EXPECT_EQ(c[i].bytes, names[i] == "transfer_bytes") << names[i];
  }
  EXPECT_EQ(c[0].value, 2);
  EXPECT_EQ(c[1].value, 1024);  // the capacities, not the sizes
  EXPECT_EQ(c[6].value, 0);  // no outbox was made
  EXPECT_EQ(c[7].value, 1);
}

}  // namespace
