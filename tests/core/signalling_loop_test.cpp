// The signalling loop against the stand-in service's "/api/ws", with a
// recording window and the in-memory activation. The silence, displacement
// and keep-alive tests run at the program's own timings.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "core/signalling_loop.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::Clock;
using tw_test::msSince;
using tw_test::waitUntil;

struct TextFrame {
  int conn = 0;
  long long monoMs = 0;
  std::string text;
};

// The text frames the node sent, in order.
std::vector<TextFrame> textFrames(tw_test::StandIn& svc) {
  std::vector<TextFrame> out;
  for (const auto& r : svc.requests()) {
    if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
    out.push_back({r.json.value("conn").toInt(), r.monoMs,
                   QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1()).toStdString()});
  }
  return out;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()) << svc.error(); }
  void TearDown() override {
    if (node) node->stop();
  }
  NodeConfig config(const std::string& path = "/ignored/path?x=1") {
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + path;
    c.apiUrl = svc.baseUrl();
    return c;
  }
  void script(const QJsonArray& connections) {
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "ws_script"}, {"connections", connections}}).value("ok").toBool());
  }
  // A node serving outlet-x, started.
  void startNode(const NodeConfig& c) {
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("loop")));
    node->setMainWindow(&window);
    node->activateForTest("outlet-x");
    node->start();
  }
  std::vector<tw_test::RecordedRequest> upgrades(std::size_t n, int timeoutMs) {
    return svc.waitForRequests("/api/ws", n, timeoutMs);
  }

  tw_test::StandIn svc;
  tw_test::RecordingWindow window;
  std::unique_ptr<PrinterNodeApp> node;
};

TEST(SignallingEndpoint, TheUrlGivesHostPortAndTls) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
    bool valid;
  } cases[] = {
      {"wss://h/some/path", "h", 443, true, true},
      {"https://svc.example:8443/api", "svc.example", 8443, true, true},
      {"ws://svc.example", "svc.example", 80, false, true},
      {"http://svc.example:8080", "svc.example", 8080, false, true},
      {"h:9000", "h", 9000, false, true},
      {"h", "h", 80, false, true},
      {"WSS://h", "h", 443, true, true},
      {"HttpS://h:444/x", "h", 444, true, true},
      {"ftp://h", "h", 80, false, true},
      {"ws://h:12ab/x", "h", 12, false, true},
      {"ws:///api/ws", "", 80, false, false},
      {"ws://:9000", "", 9000, false, false},
      {"ws://h:0", "h", 0, false, false},
      {"ws://h:65535", "h", 65535, false, true},
      {"ws://h:65536", "h", 65536, false, false},
      {"ws://h:429496729700", "h", 65536, false, false},
      {"ws://h:-80", "h", 0, false, false},
      {"ws://h:", "h", 0, false, false},
      {"", "", 80, false, false},
  };
  for (const Case& c : cases) {
    const SignallingEndpoint ep = SignallingEndpoint::fromUrl(c.url);
    EXPECT_EQ(ep.host, c.host) << c.url;
    EXPECT_EQ(ep.port, c.port) << c.url;
    EXPECT_EQ(ep.useTls, c.tls) << c.url;
    EXPECT_EQ(ep.valid(), c.valid) << c.url;
  }
}

TEST_F(Loop, ConnectsAsThePrinterOfTheOutletAndSendsThePrinterListFirst) {
  tw_test::LogCapture log;
  bool infoBeforeWindow = false;
  window.onCall = [&](const std::string& name, const std::string& args) {
    if (name == "notifyConnectionState" && args == "true Connected to Outlet: outlet-x")
      infoBeforeWindow = log.has(Logger::INFO, "[NativeWS] Connected to signaling for shop 'outlet-x'");
  };
  startNode(config());
  auto ups = upgrades(1, 10000);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].rawPath,
            "/api/ws?shopcode=outlet-x&role=printer" + node->identityProofQuery("outlet-x", "selftest-access-token"));
  EXPECT_EQ(ups[0].header("Authorization"), "Bearer selftest-access-token");
  ASSERT_TRUE(waitUntil([&] { return !textFrames(svc).empty(); }, 5000));
  EXPECT_EQ(textFrames(svc)[0].text, window.printerList);
  EXPECT_TRUE(infoBeforeWindow);
  EXPECT_TRUE(log.has(Logger::INFO, "[NativeWS] Connecting to ws://127.0.0.1:" + std::to_string(svc.port()) +
                                        "/api/ws (shop outlet-x)"));

  std::vector<std::string> seen;
  for (const auto& c : window.calls()) seen.push_back(c.name + " " + c.args);
  const std::vector<std::string> want = {
      "notifyConnectionState false Connecting to Cloud Signaling...",
      "notifyConnectionState true Connected to Outlet: outlet-x",
      "notifyStagedPaymentRecheck ",
      "getAvailablePrintersJsonString ",
      "broadcastPrinterAvailability ",
  };
  auto from = std::find(seen.begin(), seen.end(), want[0]);
  ASSERT_NE(from, seen.end());
  EXPECT_EQ(std::vector<std::string>(from, std::min(seen.end(), from + want.size())), want);
  EXPECT_EQ(NodeTestAccess::connectAttempts(*node), 1);

  // A phone's visit arrives over the socket and is answered on it.
  ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "ws_push"},
                                      {"steps", QJsonArray{QJsonObject{{"op", "send"},
                                                                       {"text", "{\"type\":\"USER_VISITED\"}"}}}}})
                  .value("pushed")
                  .toBool());
  ASSERT_TRUE(waitUntil([&] { return textFrames(svc).size() >= 3; }, 5000));
  EXPECT_EQ(textFrames(svc)[2].text.rfind("{\"type\":\"NODE_CAPS\"", 0), 0u);

  // Another sign-in: the old connection goes, the new one names the new
  // outlet, percent-encoded.
  node->activateForTest("o&x=1 #");
  ups = upgrades(2, 10000);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].rawPath,
            "/api/ws?shopcode=o%26x%3D1%20%23&role=printer" + node->identityProofQuery("o&x=1 #", "selftest-access-token"));
  // The switch itself closes the old outlet's connection.
  EXPECT_TRUE(log.has(Logger::WARN,
                      "[Identity] switching shops while serving one; closing the old shop's connections first"));
}

TEST_F(Loop, PingsTenSecondsAfterConnectAndAnAnsweringServerKeepsTheConnection) {
  script(QJsonArray{QJsonArray{QJsonObject{{"op", "pong"}}}});
  tw_test::LogCapture log;
  startNode(config());
  ASSERT_EQ(upgrades(1, 10000).size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(46));
  const auto ups = upgrades(1, 0);
  EXPECT_EQ(ups.size(), 1u) << "the connection was replaced";
  std::vector<long long> pings;
  for (const TextFrame& f : textFrames(svc))
    if (f.text == "ping") pings.push_back(f.monoMs - ups[0].monoMs);
  ASSERT_GE(pings.size(), 3u);
  EXPECT_GE(pings[0], 10000);
  EXPECT_LE(pings[0], 12500);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 9500);
    EXPECT_LE(pings[i] - pings[i - 1], 12500);
  }
  EXPECT_EQ(NodeTestAccess::pongsSeen(*node), static_cast<std::int64_t>(pings.size()));
  EXPECT_EQ(log.countPrefix("[NativeWS] Nothing received for "), 0);
}

TEST_F(Loop, ASilentServerIsDroppedOnceAndReconnected) {
  tw_test::LogCapture log;
  startNode(config());
  ASSERT_EQ(upgrades(1, 10000).size(), 1u);
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] Nothing received for ", 40000));
  const auto ups = upgrades(2, 8000);
  ASSERT_EQ(ups.size(), 2u);
  node->stop();
  EXPECT_GE(ups[1].monoMs - ups[0].monoMs, 30000);
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[NativeWS] Nothing received for "), 1);
  std::string line;
  for (const auto& l : log.lines())
    if (l.second.rfind("[NativeWS] Nothing received for ", 0) == 0) line = l.second;
  EXPECT_NE(line.find("s - treating the signaling connection as dead and reconnecting (pings sent=3, pongs seen=0, "
                      "frames seen=0)"),
            std::string::npos)
      << line;
  EXPECT_TRUE(log.has(Logger::INFO, "[NativeWS] Dead connection released"));
}

const char kDisplacedLine[] =
    "[NativeWS] ANOTHER NODE HAS CLAIMED SHOPCODE 'outlet-x' (taken). Two nodes cannot serve one shopcode: each "
    "evicts the other and neither prints reliably. Give this workstation its own shopcode, or stop the other node. "
    "Waiting 30s before trying again.";

TEST_F(Loop, ADisplacedNodeWaitsThirtySecondsBeforeTheNextAttempt) {
  script(QJsonArray{QJsonArray{QJsonObject{{"op", "close"}, {"code", 1012}, {"reason", "taken"}}}, QJsonArray{}});
  tw_test::LogCapture log;
  startNode(config());
  ASSERT_TRUE(log.waitForPrefix(kDisplacedLine, 10000));
  const auto ups = upgrades(2, 40000);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_GE(ups[1].monoMs - ups[0].monoMs, 30000);
  // Connected twice: before the displacement and after the wait.
  EXPECT_TRUE(waitUntil([&] { return window.count("notifyStagedPaymentRecheck") == 2; }, 5000));
  EXPECT_EQ(log.countExact(Logger::ERROR, kDisplacedLine), 1) << "a success clears the close code";
}

TEST_F(Loop, StopEndsTheDisplacementWaitAtOnce) {
  script(QJsonArray{QJsonArray{QJsonObject{{"op", "close"}, {"code", 1012}, {"reason", "taken"}}}});
  tw_test::LogCapture log;
  startNode(config());
  ASSERT_TRUE(log.waitForPrefix(kDisplacedLine, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_STREQ(NodeTestAccess::stage(*node), "displaced by another node");
  const auto t0 = Clock::now();
  node->stop();
  EXPECT_LT(msSince(t0), 500);
  EXPECT_FALSE(NodeTestAccess::loopEntered(*node).load());
  EXPECT_EQ(upgrades(2, 0).size(), 1u);
}

TEST_F(Loop, ARefusedSignInIsShownAndInvalidatesTheTokenOncePerAttempt) {
  tw_test::Answer refuse = tw_test::Answer::withStatus("/api/ws", 401, "no");
  refuse.times = 2;
  ASSERT_TRUE(svc.answer(refuse));
  startNode(config());
  const auto ups = upgrades(3, 15000);
  ASSERT_EQ(ups.size(), 3u);
  ASSERT_TRUE(window.waitFor("notifyConnectionState", "true Connected to Outlet: outlet-x", 5000));
  // A failed attempt pauses 800 ms, then the pass sleeps 2 s.
  EXPECT_GE(ups[1].monoMs - ups[0].monoMs, 2700);
  EXPECT_GE(ups[2].monoMs - ups[1].monoMs, 2700);
  EXPECT_EQ(NodeTestAccess::tokenInvalidations(*node), 2);
  EXPECT_EQ(NodeTestAccess::connectAttempts(*node), 3);
  EXPECT_FALSE(NodeTestAccess::signInRefused(*node));
  EXPECT_EQ(window.count("notifyConnectionState"), 4);
  EXPECT_EQ(window.argsOf("notifyConnectionState"),
            (std::vector<std::string>{"false Connecting to Cloud Signaling...",
                                      "false Sign-in was refused - open Set Up Printer to sign in again",
                                      "false Sign-in was refused - open Set Up Printer to sign in again",
                                      "true Connected to Outlet: outlet-x"}));
}

TEST_F(Loop, AnUnusableUrlIsNeverConnectedButTheLoopBeats) {
  // A port past 65535 that would reach the stand-in if it wrapped.
  const std::string url = "ws://127.0.0.1:" + std::to_string(svc.port() + 65536) + "/api/ws";
  NodeConfig c = config();
  c.signalingUrl = url;
  tw_test::LogCapture log;
  startNode(c);
  ASSERT_TRUE(waitUntil([&] { return NodeTestAccess::loopBeatMs(*node) != 0; }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t firstBeat = NodeTestAccess::loopBeatMs(*node);
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_GE(NodeTestAccess::loopBeatMs(*node) - firstBeat, 4500);
  EXPECT_LE(PrinterNodeApp::liveClockMs() - NodeTestAccess::loopBeatMs(*node), 5500);
  EXPECT_STREQ(NodeTestAccess::stage(*node), "no valid signalling URL");
  EXPECT_TRUE(upgrades(1, 0).empty());
  EXPECT_EQ(NodeTestAccess::connectAttempts(*node), 0);
  EXPECT_TRUE(log.has(Logger::ERROR, "[NativeWS] the signalling URL '" + url +
                                         "' has no usable host/port - not connecting. Fix --signaling-url."));
  EXPECT_EQ(window.argsOf("notifyConnectionState"), (std::vector<std::string>{"false Signalling URL is invalid"}));
  node->stop();
  node.reset();

  for (const std::string& bad : {std::string("ws://:") + std::to_string(svc.port()) + "/api/ws",
                                std::string("ws://127.0.0.1:0/api/ws")}) {
    tw_test::LogCapture l;
    c.signalingUrl = bad;
    startNode(c);
    EXPECT_TRUE(l.waitForPrefix("[NativeWS] the signalling URL '" + bad + "' has no usable host/port", 3000)) << bad;
    node->stop();
    node.reset();
  }
  EXPECT_TRUE(upgrades(1, 0).empty());
}

TEST_F(Loop, AnInactiveNodeParksAnnouncesEachStateOnceAndConnectsOnActivation) {
  tw_test::LogCapture log;
  node = std::make_unique<PrinterNodeApp>(config(), QString::fromStdString(tw_test::makeTempDir("loop-park")));
  node->setMainWindow(&window);
  node->start();
  // Nothing stored: parked, no token, no attempt.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(upgrades(1, 0).empty());
  EXPECT_EQ(node->currentAccessToken(), "");

  node->activateForTest("outlet-x");
  const auto t0 = Clock::now();
  ASSERT_EQ(upgrades(1, 5000).size(), 1u);
  EXPECT_LT(msSince(t0), 5000);

  // Suspended by the token exchange, then back, then signed out: each park
  // names its state once however many rounds it waits.
  svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", "suspended"}});
  EXPECT_FALSE(node->refreshAccess());
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] not connecting: account_suspended", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(upgrades(2, 0).size(), 1u);
  svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", "ok"}});
  EXPECT_TRUE(node->refreshAccess());
  ASSERT_EQ(upgrades(2, 5000).size(), 2u);
  std::string refusal;
  ASSERT_TRUE(node->signOut(&refusal)) << refusal;
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] not connecting: signed_out", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(upgrades(3, 0).size(), 2u);
  for (const char* word : {"never_set_up", "account_suspended", "signed_out"})
    EXPECT_EQ(log.countExact(Logger::INFO, std::string("[NativeWS] not connecting: ") + word), 1) << word;
}

TEST(SignallingLoop, ASecondCallerIsRefusedAndTheFirstLoopRunsOn) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  PrinterNodeApp node(c, QString::fromStdString(tw_test::makeTempDir("loop-twice")));
  node.start();
  ASSERT_TRUE(waitUntil([&] { return NodeTestAccess::loopEntered(node).load(); }, 3000));
  tw_test::LogCapture log;
  const auto t0 = Clock::now();
  NodeTestAccess::connectSignaling(node);
  EXPECT_LT(msSince(t0), 200);
  EXPECT_EQ(log.countPrefix(Logger::ERROR,
                            "[NativeWS] a second thread tried to enter the signalling loop while one is already in it "
                            "- refusing."),
            1);
  EXPECT_TRUE(NodeTestAccess::loopEntered(node).load()) << "the refused caller cleared the first loop's flag";
  const std::int64_t beat = NodeTestAccess::loopBeatMs(node);
  EXPECT_TRUE(waitUntil([&] { return NodeTestAccess::loopBeatMs(node) != beat; }, 3000));
  node.stop();
  EXPECT_FALSE(NodeTestAccess::loopEntered(node).load());
}

TEST_F(Loop, DroppingTheShopsConnectionsLeavesNothingOfTheOutletAndReconnects) {
  startNode(config());
  ASSERT_TRUE(window.waitFor("notifyConnectionState", "true Connected to Outlet: outlet-x", 10000));
  TransferState relay;
  relay.token = "#TRK-R";
  relay.buffer.assign(4096, 0x5A);
  NodeTestAccess::putTransfer(*node, "ws-0a1b2c3d", std::move(relay));
  NodeTestAccess::putTransfer(*node, "peer-1", TransferState());
  node->dropShopConnections();
  EXPECT_EQ(NodeTestAccess::transferCount(*node), 0u);
  EXPECT_EQ(NodeTestAccess::shopDrops(*node), 1);
  EXPECT_FALSE(NodeTestAccess::webSocket(*node).connected.load());
  EXPECT_EQ(upgrades(2, 10000).size(), 2u) << "the loop opens a new connection";
}

TEST(SignallingLoop, AReconnectDropsOnlyRelayUploadsOfTheOldConnection) {
  NodeConfig c;
  PrinterNodeApp node(c, QString::fromStdString(tw_test::makeTempDir("loop-relay")));
  auto put = [&](const std::string& key, std::int64_t created) {
    TransferState t;
    t.createdMs = created;
    t.buffer.assign(100, 1);
    NodeTestAccess::putTransfer(node, key, std::move(t));
  };
  put("ws-00000001", 500);
  put("ws-00000002", 2000);
  put("peer-old", 500);
  tw_test::LogCapture log;
  node.dropRelaySessionsBefore(1000);
  EXPECT_FALSE(NodeTestAccess::hasTransfer(node, "ws-00000001"));
  EXPECT_TRUE(NodeTestAccess::hasTransfer(node, "ws-00000002"));
  EXPECT_TRUE(NodeTestAccess::hasTransfer(node, "peer-old"));
  EXPECT_TRUE(log.has(Logger::INFO, "[TRANSFER] reconnected: dropped 1 half-received relay upload(s) and 0 relay "
                                    "key(s) from the old connection"));
  node.dropRelaySessionsBefore(1000);  // nothing left to drop: no line
  EXPECT_EQ(log.size(), 1);
}

}  // namespace
