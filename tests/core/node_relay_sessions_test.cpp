// The node's relay sessions: the answers to E2EE_HELLO and the encrypted
// relay frames, through handleWebSocketMessage with a phone played by an
// independent program.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "foundation/base64.h"
#include "identity/node_identity_key.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/relay_phone.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/upload_node.h"
#include "support/waiting.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kId[] = "0a1b2c3d";

void clearRelayTable() { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

std::string failedTo(const std::string& target, const std::string& id = kId) {
  return "{\"type\":\"E2EE_FAILED\",\"transferId\":\"" + id + "\",\"target\":\"" + target + "\"}";
}

// The text of "key":"…" in a message; "" when absent.
std::string member(const std::string& text, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + open.size();
  return text.substr(from, text.find('"', from) - from);
}

// An upload frame as the delivery side receives it: type, then the body.
Bytes uploadFrame(unsigned char type, const Bytes& body) {
  Bytes out{type};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class RelaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRelayTable();
    node = std::make_unique<PrinterNodeApp>(NodeTestAccess::nowhereConfig(),
                                            QString::fromStdString(tw_test::makeTempDir("relay-node")));
    NodeTestAccess::setSendHook(*node, [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(t);
    });
    NodeTestAccess::setRelayFrameHook(*node, [this](const std::string& peer, const Bytes& frame) {
      std::lock_guard<std::mutex> lk(mu);
      frames.emplace_back(peer, frame);
    });
    node->activateForTest("outlet-r1");
    taken();
  }
  void TearDown() override { clearRelayTable(); }

  // What was sent since the last call.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
  std::vector<std::string> hello(const std::string& id, const std::string& pub, const std::string& tail) {
    node->handleWebSocketMessage(
        "{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + id + "\",\"pub\":\"" + pub + "\"" + tail + "}", {}, false);
    return taken();
  }
  void relay(unsigned char type, const Bytes& payload, const Bytes& id = {0x0a, 0x1b, 0x2c, 0x3d}) {
    Bytes frame{type};
    frame.insert(frame.end(), id.begin(), id.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    node->handleWebSocketMessage(std::string(), frame, true);
  }
  std::string freshPoint() {
    std::string key;
    EXPECT_TRUE(IdentityKey::generate(key));
    return IdentityKey::publicB64(key);
  }

  std::unique_ptr<PrinterNodeApp> node;
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::pair<std::string, Bytes>> frames;
};

TEST(RelayHelloRule, Judgement) {
  struct Case {
    const char* owner;
    bool live;
    const char* from;
    int verdict;
  } cases[] = {
      {"", false, "peer9", 0},     {"peer7", false, "peer9", 0}, {"peer9", true, "peer9", 0},
      {"peer9", true, "peer7", 2}, {"", true, "peer7", 2},       {"peer9", true, "", 1},
      {"", false, "", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PrinterNodeApp::judgeE2eeHello(c.owner, c.live, c.from), c.verdict) << c.owner << c.live << c.from;
}

TEST(RelayReady, WithoutAnOutletOrASenderItCarriesNeitherIdSigNorTarget) {
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), QString::fromStdString(tw_test::makeTempDir("relay-ready")));
  ASSERT_TRUE(node.hasIdentityKey());
  EXPECT_EQ(node.e2eeReadyMessage(kId, "phone", "node", ""),
            "{\"type\":\"E2EE_READY\",\"transferId\":\"0a1b2c3d\",\"pub\":\"node\"}");
}

TEST_F(RelaySessions, ReadyIsSignedAndAddressedToTheSender) {
  tw_test::RelayPhone phone;
  const std::string phonePub = phone.hello();
  const std::vector<std::string> got = hello(kId, phonePub, ",\"from\":\"peer9\"");
  ASSERT_EQ(got.size(), 1u);
  const std::string nodePub = member(got[0], "pub");
  ASSERT_EQ(nodePub.size(), 88u);
  const std::string identity = IdentityKey::publicB64(NodeTestAccess::identityKey(*node));
  Bytes point;
  ASSERT_TRUE(base64::decodeStrict(identity, point));
  const std::string sig = member(got[0], "sig");
  EXPECT_EQ(got[0], "{\"type\":\"E2EE_READY\",\"transferId\":\"0a1b2c3d\",\"pub\":\"" + nodePub +
                        "\",\"target\":\"peer9\",\"idSig\":{\"kid\":\"" + IdentityKey::kid(point) + "\",\"sig\":\"" +
                        sig + "\"}}");
  EXPECT_TRUE(tw_test::pythonVerifies(identity, IdentityKey::e2eeReady("outlet-r1", kId, phonePub, nodePub), sig));
  EXPECT_FALSE(tw_test::pythonVerifies(identity, IdentityKey::e2eeReady("outlet-r2", kId, phonePub, nodePub), sig));
}

TEST_F(RelaySessions, OnlyTheHolderOfALiveTransferMayReKeyIt) {
  const std::string pub = freshPoint();
  std::vector<std::string> got = hello(kId, pub, ",\"from\":\"peer9\"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("E2EE_READY"), std::string::npos);

  tw_test::LogCapture log;
  EXPECT_EQ(hello(kId, pub, ",\"from\":\"peer7\""), std::vector<std::string>{failedTo("peer7")});
  EXPECT_EQ(log.countExact(Logger::WARN, "[SECURITY] refused an E2EE_HELLO for a transfer another phone already holds"),
            1);
  // A nested "from" is the phone's own text, not the relay's stamp.
  EXPECT_EQ(hello(kId, pub, ",\"x\":{\"from\":\"peer9\"},\"from\":\"peer7\""),
            std::vector<std::string>{failedTo("peer7")});
  EXPECT_TRUE(E2EE::instance().hasKey(kId));

  got = hello(kId, pub, ",\"from\":\"peer9\"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(member(got[0], "type"), "E2EE_READY");
  EXPECT_EQ(member(got[0], "target"), "peer9");

  E2EE::instance().forget(kId);
  got = hello(kId, pub, ",\"from\":\"peer7\"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(member(got[0], "type"), "E2EE_READY");
  EXPECT_EQ(member(got[0], "target"), "peer7");
}

TEST_F(RelaySessions, HellosThatAreIgnoredOrRefused) {
  const std::string pub = freshPoint();
  Bytes raw;
  ASSERT_TRUE(base64::decodeStrict(pub, raw));
  raw[64] ^= 0x01;
  const std::string offCurve = base64::encode(raw.data(), raw.size());
  const std::string shortKey = base64::encode(raw.data(), 64);
  struct Case {
    std::string id, key, tail;
    std::vector<std::string> answer;
  } cases[] = {
      {"0e0e0e0e", pub, "", {}},
      {"0e0e0e0e", "", ",\"from\":\"peer9\"", {}},
      {"0A1B2C3D", pub, ",\"from\":\"peer9\"", {failedTo("peer9", "0A1B2C3D")}},
      {"0a1b2c3", pub, ",\"from\":\"peer9\"", {failedTo("peer9", "0a1b2c3")}},
      {"../../x", pub, ",\"from\":\"peer9\"", {failedTo("peer9", "../../x")}},
      {"0A1B2C3D", pub, "", {}},
      {kId, shortKey, ",\"from\":\"peer9\"", {failedTo("peer9")}},
      {kId, offCurve, ",\"from\":\"peer9\"", {failedTo("peer9")}},
      // The refusal carries the id cut to 64 bytes; a sender longer than
      // 128 is refused before it gets here.
      {std::string(100, 'x'), pub, ",\"from\":\"" + std::string(128, 'p') + "\"",
       {failedTo(std::string(128, 'p'), std::string(64, 'x'))}},
  };
  tw_test::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(hello(c.id, c.key, c.tail), c.answer) << c.id << " " << c.tail;
    EXPECT_EQ(E2EE::instance().keyCount(), 0u) << c.id;
  }
  EXPECT_EQ(log.countExact(Logger::WARN, "[E2EE] E2EE_HELLO with no sender id — ignoring"), 1);
  EXPECT_EQ(log.countExact(Logger::WARN, "[E2EE] malformed E2EE_HELLO — ignoring"), 1);
  // The refused ids go through the limiter: its first line, the rest held back.
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[SECURITY] refused an E2EE_HELLO whose transferId is not 8 lowercase hex "
                                          "characters"),
            1);
}

std::string hexId(int i) {
  char b[9];
  std::snprintf(b, sizeof b, "%08x", i);
  return std::string(b);
}

// A sealed relay frame of the given type for one transfer, as the service's
// socket step sends it.
QJsonObject sealedStep(tw_test::RelayPhone& phone, const std::string& nodePub, unsigned char type, int id,
                       const Bytes& plain) {
  Bytes frame{type, static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
              static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  const Bytes payload = phone.seal(nodePub, plain);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return QJsonObject{{"op", "send"}, {"opcode", 2},
                     {"b64", QString::fromStdString(base64::encode(frame.data(), frame.size()))}};
}

// One phone may open as many sessions as the table has room for (five
// documents at once, retries inside the expiry). Only a full table is
// shared: a new phone takes the session idle longest of the phone holding
// the most, and that phone hears of it; one holding as many as any other is
// refused.
TEST_F(RelaySessions, PhonesShareTheTableOnlyWhenItIsFull) {
  tw_test::UploadClock clock;
  const std::string pub = freshPoint();
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(member(hello(hexId(i), pub, ",\"from\":\"busy\"").at(0), "type"), "E2EE_READY") << i;
  for (int i = 10; i < 32; ++i) {
    clock.advance(1000);
    ASSERT_EQ(member(hello(hexId(i), pub, ",\"from\":\"p" + std::to_string(i) + "\"").at(0), "type"), "E2EE_READY")
        << i;
  }
  ASSERT_EQ(E2EE::instance().keyCount(), 32u);
  // The busy phone's first session moves its upload; its second carries one
  // that has stalled.
  clock.advance(1000);
  E2EE::instance().noteProgress(hexId(0));
  TransferState stalled;
  stalled.token = "#TRK-STALLED";
  stalled.lastFrameMs = clock.now();
  NodeTestAccess::putTransfer(*node, "ws-" + hexId(1), std::move(stalled));

  // A HELLO whose key cannot be agreed takes nothing from anyone.
  EXPECT_EQ(hello("0000abcc", pub.substr(0, 40), ",\"from\":\"forger\""),
            std::vector<std::string>{failedTo("forger", "0000abcc")});
  EXPECT_TRUE(E2EE::instance().hasKey(hexId(1)));

  tw_test::LogCapture log;
  std::vector<std::string> got = hello("0000abcd", pub, ",\"from\":\"honest\"");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(member(got[0], "type"), "DELIVERY_FAILED");
  EXPECT_EQ(member(got[0], "token"), "#TRK-STALLED");
  EXPECT_EQ(member(got[0], "reason"), "The outlet is receiving other documents right now. Try again in a minute.");
  EXPECT_EQ(member(got[1], "type"), "E2EE_READY");
  EXPECT_EQ(member(got[1], "target"), "honest");
  EXPECT_FALSE(E2EE::instance().hasKey(hexId(1)));
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "ws-" + hexId(1)));
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[SECURITY] a relay session gave way to a new phone"), 1);

  // Without an upload its phone is told the session is gone.
  got = hello("0000abce", pub, ",\"from\":\"p10\"");
  EXPECT_EQ(got, (std::vector<std::string>{failedTo("busy", hexId(2)), got.back()}));
  EXPECT_EQ(member(got.back(), "type"), "E2EE_READY");
  EXPECT_TRUE(E2EE::instance().hasKey(hexId(0))) << "the session whose upload moves is not the idle one";

  // Holding the most, the busy phone is refused a new transfer, while its
  // own re-key of a live one passes.
  // (A second apart: sessions change hands at a bounded rate.)
  for (int i = 3; i < 8; ++i) {
    clock.advance(1000);
    ASSERT_EQ(member(hello(hexId(0x100 + i), pub, ",\"from\":\"n" + std::to_string(i) + "\"").back(), "type"),
              "E2EE_READY");
  }
  EXPECT_EQ(hello("0000abcf", pub, ",\"from\":\"busy\""), std::vector<std::string>{failedTo("busy", "0000abcf")});
  EXPECT_EQ(member(hello(hexId(0), pub, ",\"from\":\"busy\"").at(0), "type"), "E2EE_READY");
  EXPECT_EQ(E2EE::instance().keyCount(), 32u);
}

// A re-key is no use: eight phones re-keying their 32 sessions every 30 s
// without moving an upload lose them to the sweep 60 s after each first
// HELLO; one whose upload moves keeps its session until its lifetime.
TEST_F(RelaySessions, AReKeyKeepsTheSessionsAgeAndOnlyProgressKeepsItOpen) {
  tw_test::UploadClock clock;
  const std::string pub = freshPoint();
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(member(hello(hexId(i), pub, ",\"from\":\"peer" + std::to_string(i / 4) + "\"").at(0), "type"),
              "E2EE_READY");
  const std::int64_t first = clock.now();
  for (int round = 1; round <= 2; ++round) {
    clock.advance(30000);
    for (int i = 0; i < 32; ++i)
      ASSERT_EQ(member(hello(hexId(i), pub, ",\"from\":\"peer" + std::to_string(i / 4) + "\"").at(0), "type"),
                "E2EE_READY");
    E2EE::instance().noteProgress(hexId(5));  // one of them moves an upload
    node->sweepIdleTransfers(clock.now() + 1000);
  }
  EXPECT_EQ(E2EE::instance().keyCount(), 1u);
  EXPECT_TRUE(E2EE::instance().hasKey(hexId(5)));

  // Moving on, it lives at most its lifetime from its first HELLO.
  while (clock.now() - first <= E2EE::kLifetimeMs) {
    clock.advance(30000);
    E2EE::instance().noteProgress(hexId(5));
    node->sweepIdleTransfers(clock.now());
    if (clock.now() - first <= E2EE::kLifetimeMs) {
      ASSERT_TRUE(E2EE::instance().hasKey(hexId(5)));
    }
  }
  EXPECT_FALSE(E2EE::instance().hasKey(hexId(5)));
}

TEST_F(RelaySessions, EncryptedFramesReachTheUploadAndTheEndClosesTheSession) {
  tw_test::RelayPhone phone;
  const std::string phonePub = phone.hello();
  const std::string nodePub = member(hello(kId, phonePub, ",\"from\":\"peer9\"").at(0), "pub");
  ASSERT_FALSE(nodePub.empty());

  const std::string header = "{\"token\":\"#TRK-R1\",\"fileName\":\"a.pdf\",\"fileSize\":\"3\"}";
  const Bytes chunk{0, 0, 0, 0, 'a', 'b', 'c'};
  const Bytes end{'d', 'o', 'n', 'e'};
  const Bytes sealedChunk = phone.seal(nodePub, chunk);
  tw_test::LogCapture log;
  relay(0x21, phone.seal(nodePub, header));

  // A flipped tag byte: dropped with the warning, the session stays.
  Bytes bad = sealedChunk;
  bad.back() ^= 0x01;
  relay(0x22, bad);
  EXPECT_EQ(log.countExact(Logger::WARN,
                           "[E2EE] frame failed authentication for transfer 0a1b2c3d — discarded (wrong key, or the "
                           "frame was altered in transit)"),
            1);
  EXPECT_TRUE(E2EE::instance().hasKey(kId));

  relay(0x22, sealedChunk);
  relay(0x23, phone.seal(nodePub, end));
  Bytes h{0x01};
  h.insert(h.end(), header.begin(), header.end());
  Bytes c{0x02};
  c.insert(c.end(), chunk.begin(), chunk.end());
  Bytes e{0x03};
  e.insert(e.end(), end.begin(), end.end());
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(frames, (std::vector<std::pair<std::string, Bytes>>{
                        {"ws-0a1b2c3d", h}, {"ws-0a1b2c3d", c}, {"ws-0a1b2c3d", e}}));
  EXPECT_FALSE(E2EE::instance().hasKey(kId));
  ASSERT_EQ(sent.size(), 1u);
  for (const std::string& m : sent) EXPECT_NE(m.find("\"type\":\"DOC_ACK\""), std::string::npos) << m;  // taken on and acknowledged
}

TEST_F(RelaySessions, ADamagedEndFrameEndsTheUploadWithCorruptUnlessAlreadyRefused) {
  for (bool refusedBefore : {false, true}) {
    tw_test::RelayPhone phone;
    const std::string nodePub = member(hello(kId, phone.hello(), ",\"from\":\"peer9\"").at(0), "pub");
    ASSERT_FALSE(nodePub.empty());
    TransferState t;
    t.token = "#TRK-R2";
    t.oversized = refusedBefore;
    t.createdMs = E2EE::clockMs();
    NodeTestAccess::putTransfer(*node, "ws-0a1b2c3d", std::move(t));

    // Too short or without a session: nothing reaches the phone.
    relay(0x23, Bytes(27, 0x55));
    EXPECT_TRUE(taken().empty());

    Bytes bad = phone.seal(nodePub, std::string("end"));
    bad[bad.size() - 3] ^= 0x40;
    relay(0x23, bad);
    const std::vector<std::string> got = taken();
    if (refusedBefore) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(member(got[0], "type"), "DELIVERY_FAILED");
      EXPECT_EQ(member(got[0], "refusal"), "corrupt");
      EXPECT_EQ(member(got[0], "reason"), "The document arrived damaged. It will be sent again.");
      EXPECT_EQ(member(got[0], "token"), "#TRK-R2");
    }
    EXPECT_FALSE(E2EE::instance().hasKey(kId));
    EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "ws-0a1b2c3d"));
    relay(0x23, bad);
    EXPECT_TRUE(taken().empty()) << "without a session the frame is silent";
  }
}

TEST_F(RelaySessions, AReconnectDropsOnlyTheOldConnectionsRelayUploadAndKey) {
  tw_test::RelayPhone oldPhone, newPhone;
  const std::string oldPub = member(hello(kId, oldPhone.hello(), ",\"from\":\"peer9\"").at(0), "pub");
  const std::string newPub = member(hello("0b0b0b0b", newPhone.hello(), ",\"from\":\"peer8\"").at(0), "pub");
  ASSERT_FALSE(oldPub.empty());
  ASSERT_FALSE(newPub.empty());
  // The new connection's attempt began at t: the old phone's session and
  // upload are older, the new phone's were made as it began.
  const std::int64_t t = E2EE::clockMs();
  ASSERT_TRUE(E2EE::instance().setTimesForTest(kId, t - 1, t - 1));
  ASSERT_TRUE(E2EE::instance().setTimesForTest("0b0b0b0b", t, t));
  auto put = [&](const std::string& key, std::int64_t created) {
    TransferState u;
    u.token = "#TRK-" + key;
    u.createdMs = created;
    u.buffer.assign(64, 0x33);
    NodeTestAccess::putTransfer(*node, key, std::move(u));
  };
  put("ws-0a1b2c3d", t - 1);
  put("ws-0b0b0b0b", t);
  put("peer-1", t - 1);
  tw_test::LogCapture log;
  node->dropRelaySessionsBefore(t);
  EXPECT_EQ(log.countExact(Logger::INFO, "[TRANSFER] reconnected: dropped 1 half-received relay upload(s) and 1 relay "
                                         "key(s) from the old connection"),
            1);
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "ws-0a1b2c3d"));
  EXPECT_TRUE(NodeTestAccess::hasTransfer(*node, "ws-0b0b0b0b"));
  EXPECT_TRUE(NodeTestAccess::hasTransfer(*node, "peer-1"));
  EXPECT_FALSE(E2EE::instance().hasKey(kId));
  EXPECT_TRUE(E2EE::instance().hasKey("0b0b0b0b"));

  // The old phone's next chunk is silent; the new phone's reaches its upload.
  const Bytes chunk{0, 0, 0, 1, 'x', 'y'};
  relay(0x22, oldPhone.seal(oldPub, chunk));
  relay(0x22, newPhone.seal(newPub, chunk), {0x0b, 0x0b, 0x0b, 0x0b});
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(frames, (std::vector<std::pair<std::string, Bytes>>{{"ws-0b0b0b0b", uploadFrame(0x02, chunk)}}));
  }
  EXPECT_TRUE(taken().empty());
  // The old owner went with its key: another phone may open the id now.
  EXPECT_EQ(member(hello(kId, freshPoint(), ",\"from\":\"peer7\"").at(0), "type"), "E2EE_READY");
}

// The whole path over the stand-in service's socket: the phone's HELLO and
// its sealed frames arrive as the relay forwards them, the answer leaves on
// the socket, and the next connection clears what the old one left.
TEST(RelayOverTheServiceSocket, HelloReadyAndSealedFramesThenTheReconnectCleanUp) {
  clearRelayTable();
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
  c.apiUrl = svc.baseUrl();
  tw_test::RecordingWindow window;
  PrinterNodeApp node(c, QString::fromStdString(tw_test::makeTempDir("relay-socket")));
  std::mutex mu;
  std::vector<std::pair<std::string, Bytes>> frames;
  NodeTestAccess::setRelayFrameHook(node, [&](const std::string& peer, const Bytes& frame) {
    std::lock_guard<std::mutex> lk(mu);
    frames.emplace_back(peer, frame);
  });
  node.setMainWindow(&window);
  node.activateForTest("outlet-r1");
  node.start();
  ASSERT_TRUE(window.waitFor("notifyConnectionState", "true Connected to Outlet: outlet-r1", 10000));

  auto push = [&](const QJsonObject& step) {
    return svc.command(QJsonObject{{"cmd", "ws_push"}, {"steps", QJsonArray{step}}}).value("pushed").toBool();
  };
  auto pushText = [&](const std::string& text) {
    return push(QJsonObject{{"op", "send"}, {"text", QString::fromStdString(text)}});
  };
  auto pushBinary = [&](const Bytes& frame) {
    return push(QJsonObject{{"op", "send"}, {"opcode", 2},
                            {"b64", QString::fromStdString(base64::encode(frame.data(), frame.size()))}});
  };
  // The node's text messages that start with prefix, in order.
  auto sentStartingWith = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) {
      if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
      const std::string t =
          QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1()).toStdString();
      if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
  };

  tw_test::RelayPhone phone;
  const std::string phonePub = phone.hello();
  ASSERT_TRUE(pushText("{\"type\":\"E2EE_HELLO\",\"transferId\":\"0a1b2c3d\",\"pub\":\"" + phonePub +
                       "\",\"from\":\"peer9\"}"));
  const std::string readyPrefix = "{\"type\":\"E2EE_READY\"";
  ASSERT_TRUE(tw_test::waitUntil([&] { return !sentStartingWith(readyPrefix).empty(); }, 10000));
  const std::vector<std::string> ready = sentStartingWith(readyPrefix);
  ASSERT_EQ(ready.size(), 1u);
  const std::string nodePub = member(ready[0], "pub");
  const std::string identity = node.identityPublicKeyB64();
  Bytes point;
  ASSERT_TRUE(base64::decodeStrict(identity, point));
  const std::string sig = member(ready[0], "sig");
  EXPECT_EQ(ready[0], "{\"type\":\"E2EE_READY\",\"transferId\":\"0a1b2c3d\",\"pub\":\"" + nodePub +
                          "\",\"target\":\"peer9\",\"idSig\":{\"kid\":\"" + IdentityKey::kid(point) +
                          "\",\"sig\":\"" + sig + "\"}}");
  EXPECT_TRUE(tw_test::pythonVerifies(identity, IdentityKey::e2eeReady("outlet-r1", kId, phonePub, nodePub), sig));

  const std::string header = "{\"token\":\"#TRK-WS1\",\"fileName\":\"a.pdf\",\"fileSize\":\"3\"}";
  const Bytes chunk{0, 0, 0, 0, 'a', 'b', 'c'};
  const Bytes end = bytesOf("end");
  auto sealed = [&](unsigned char type, const Bytes& plain) {
    Bytes frame{type, 0x0a, 0x1b, 0x2c, 0x3d};
    const Bytes payload = phone.seal(nodePub, plain);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  ASSERT_TRUE(pushBinary(sealed(0x21, bytesOf(header))));
  ASSERT_TRUE(pushBinary(sealed(0x22, chunk)));
  ASSERT_TRUE(pushBinary(sealed(0x23, end)));
  ASSERT_TRUE(tw_test::waitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return frames.size() >= 3;
  }, 10000));
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(frames, (std::vector<std::pair<std::string, Bytes>>{{"ws-0a1b2c3d", uploadFrame(0x01, bytesOf(header))},
                                                                  {"ws-0a1b2c3d", uploadFrame(0x02, chunk)},
                                                                  {"ws-0a1b2c3d", uploadFrame(0x03, end)}}));
  }
  EXPECT_TRUE(tw_test::waitUntil([&] { return !E2EE::instance().hasKey(kId); }, 5000));

  // A second transfer half-received when the service drops the socket: the
  // next connection takes its upload and its key.
  ASSERT_TRUE(pushText("{\"type\":\"E2EE_HELLO\",\"transferId\":\"0b0b0b0b\",\"pub\":\"" + phone.hello() +
                       "\",\"from\":\"peer9\"}"));
  ASSERT_TRUE(tw_test::waitUntil([&] { return sentStartingWith(readyPrefix).size() == 2; }, 10000));
  TransferState half;
  half.token = "#TRK-WS2";
  half.createdMs = E2EE::clockMs();
  half.buffer.assign(100, 0x44);
  NodeTestAccess::putTransfer(node, "ws-0b0b0b0b", std::move(half));
  tw_test::LogCapture log;
  ASSERT_TRUE(push(QJsonObject{{"op", "drop"}}));
  const std::string line =
      "[TRANSFER] reconnected: dropped 1 half-received relay upload(s) and 1 relay key(s) from the old connection";
  EXPECT_TRUE(tw_test::waitUntil([&] { return log.has(Logger::INFO, line); }, 20000));
  EXPECT_EQ(svc.waitForRequests("/api/ws", 2, 1000).size(), 2u);
  EXPECT_FALSE(E2EE::instance().hasKey("0b0b0b0b"));
  EXPECT_FALSE(NodeTestAccess::hasTransfer(node, "ws-0b0b0b0b"));
  node.stop();
  clearRelayTable();
}

// Hostile phones over the service's own socket, as the relay forwards them,
// while an honest phone tries: eight phones holding all 32 relay sessions
// and re-keying them, then phones declaring 50 MiB each and trickling until
// the budget cannot hold the honest 10 MB (two of them, beside a budget
// lowered to match, to spare the phone program's runs).
// The honest phone's waits are printed for the record (virtual seconds for
// the budget, which waits on the sweep).
TEST(RelayOverTheServiceSocket, HostilePhonesLeaveRoomForAnHonestOne) {
  clearRelayTable();
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::UploadClock clock;
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
  c.apiUrl = svc.baseUrl();
  tw_test::RecordingWindow window;
  PrinterNodeApp node(c, QString::fromStdString(tw_test::makeTempDir("relay-hostile")));
  node.setMainWindow(&window);
  node.activateForTest("outlet-r1");
  node.start();
  ASSERT_TRUE(window.waitFor("notifyConnectionState", "true Connected to Outlet: outlet-r1", 10000));

  auto push = [&](const QJsonArray& steps) {
    return svc.command(QJsonObject{{"cmd", "ws_push"}, {"steps", steps}}).value("pushed").toBool();
  };
  auto textStep = [](const std::string& text) {
    return QJsonObject{{"op", "send"}, {"text", QString::fromStdString(text)}};
  };
  auto helloText = [](const std::string& id, const std::string& pub, const std::string& from) {
    return "{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + id + "\",\"pub\":\"" + pub + "\",\"from\":\"" + from +
           "\"}";
  };
  // The node's text messages whose member equals value.
  auto sentWith = [&](const std::string& key, const std::string& value) {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) {
      if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
      const std::string t = QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1()).toStdString();
      if (member(t, key) == value) out.push_back(t);
    }
    return out;
  };
  auto readyFor = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const std::string& t : sentWith("target", target))
      if (member(t, "type") == "E2EE_READY") out.push_back(t);
    return out;
  };

  // Eight phones take the 32 sessions and re-key them; the honest phone's
  // HELLO comes in the middle of a round.
  std::string key;
  ASSERT_TRUE(IdentityKey::generate(key));
  const std::string pub = IdentityKey::publicB64(key);
  QJsonArray round;
  for (int i = 0; i < 32; ++i) round.append(textStep(helloText(hexId(i), pub, "hostile" + std::to_string(i / 4))));
  ASSERT_TRUE(push(round));
  ASSERT_TRUE(tw_test::waitUntil([&] { return E2EE::instance().keyCount() == 32; }, 20000));
  QJsonArray contested = round;
  contested.insert(16, textStep(helloText("0000abcd", pub, "honest")));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(push(contested));
  ASSERT_TRUE(tw_test::waitUntil([&] { return !readyFor("honest").empty(); }, 20000));
  const long long helloMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[measure] honest E2EE_HELLO answered after %lld ms (real) with 32 sessions held and re-keyed\n",
              helloMs);
  clearRelayTable();
  node.pruneE2eeOwners();

  // Two phones declare 50 MiB each and trickle; the honest phone's 10 MB
  // is taken beside them.
  auto open = [&](tw_test::RelayPhone& phone, int id, const std::string& from) {
    const std::size_t before = readyFor(from).size();
    EXPECT_TRUE(push(QJsonArray{textStep(helloText(hexId(id), phone.hello(), from))}));
    EXPECT_TRUE(tw_test::waitUntil([&] { return readyFor(from).size() > before; }, 20000));
    return readyFor(from).empty() ? std::string() : member(readyFor(from).back(), "pub");
  };
  constexpr int kTricklers = 2;
  NodeTestAccess::setInFlightBudget(node, kTricklers * 52428800ull + 5242880);
  Bytes chunk{0, 0, 0, 0};
  chunk.insert(chunk.end(), 1000, 'z');
  Bytes secondChunk = chunk;
  secondChunk[3] = 1;
  tw_test::RelayPhone tricklers[kTricklers];
  QJsonArray trickle, later;
  for (int i = 0; i < kTricklers; ++i) {
    const std::string nodePub = open(tricklers[i], 0x100 + i, "trickler" + std::to_string(i));
    trickle.append(sealedStep(tricklers[i], nodePub, 0x21, 0x100 + i,
                          bytesOf("{\"token\":\"#TRK-T" + std::to_string(i) + "\",\"fileSize\":52428800}")));
    trickle.append(sealedStep(tricklers[i], nodePub, 0x22, 0x100 + i, chunk));
    later.append(sealedStep(tricklers[i], nodePub, 0x22, 0x100 + i, secondChunk));
  }
  ASSERT_TRUE(push(trickle));
  ASSERT_TRUE(tw_test::waitUntil([&] { return NodeTestAccess::transferCount(node) == kTricklers; }, 20000));
  tw_test::RelayPhone honest;
  const std::string honestPub = open(honest, 0x200, "honest2");
  const QJsonObject honestHeader =
      sealedStep(honest, honestPub, 0x21, 0x200, bytesOf("{\"token\":\"#TRK-HONEST\",\"fileSize\":10485760}"));
  ASSERT_TRUE(push(QJsonArray{honestHeader}));
  // Taken at its first try: the tricklers declared more than their shares
  // of the budget, and give that up to a phone asking within its own; as no
  // phone waits, neither is ended for its pace.
  ASSERT_TRUE(tw_test::waitUntil([&] { return NodeTestAccess::transfer(node, "ws-00000200").has_value(); }, 20000));
  EXPECT_FALSE(NodeTestAccess::transfer(node, "ws-00000200")->refusedForBudget);
  EXPECT_TRUE(sentWith("token", "#TRK-HONEST").empty());
  const std::int64_t served = 0;
  ASSERT_TRUE(push(later));
  ASSERT_TRUE(tw_test::waitUntil(
      [&] {
        for (int i = 0; i < kTricklers; ++i) {
          auto t = NodeTestAccess::transfer(node, "ws-" + hexId(0x100 + i));
          if (!t || t->nextChunk < 2) return false;
        }
        return true;
      },
      20000));
  for (int i = 0; i < kTricklers; ++i)
    EXPECT_TRUE(sentWith("token", "#TRK-T" + std::to_string(i)).empty()) << "trickler " << i;
  std::printf("[measure] honest 10 MB header taken %lld s (virtual) after its first try, beside the tricklers\n",
              static_cast<long long>(served / 1000));
  node.stop();
  clearRelayTable();
}

// A node on the stand-in service's socket, on the uploads' test clock, with
// the relay's pushes and the node's answers at hand.
class RelaySocketNode : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRelayTable();
    ASSERT_TRUE(svc.start()) << svc.error();
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
    c.apiUrl = svc.baseUrl();
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("relay-flood")));
    node->setMainWindow(&window);
    node->activateForTest("outlet-r1");
    node->start();
    ASSERT_TRUE(window.waitFor("notifyConnectionState", "true Connected to Outlet: outlet-r1", 10000));
    ASSERT_TRUE(IdentityKey::generate(floodKey));
    floodPub = IdentityKey::publicB64(floodKey);
  }
  void TearDown() override {
    if (node) node->stop();
    clearRelayTable();
  }

  bool push(const QJsonArray& steps) {
    return svc.command(QJsonObject{{"cmd", "ws_push"}, {"steps", steps}}).value("pushed").toBool();
  }
  static QJsonObject text(const std::string& t) { return QJsonObject{{"op", "send"}, {"text", QString::fromStdString(t)}}; }
  static QJsonObject helloStep(int id, const std::string& pub, const std::string& from) {
    return text("{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + hexId(id) + "\",\"pub\":\"" + pub + "\",\"from\":\"" +
                from + "\"}");
  }
  // The node's text messages, in order.
  std::vector<std::string> nodeTexts() {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) {
      if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
      out.push_back(QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1()).toStdString());
    }
    return out;
  }
  // How many of them have this type and a target starting with prefix.
  int countTo(const std::string& type, const std::string& prefix) {
    int n = 0;
    for (const std::string& t : nodeTexts()) n += member(t, "type") == type && member(t, "target").rfind(prefix, 0) == 0;
    return n;
  }
  // The node's public point of the session it opened for the phone.
  std::string open(tw_test::RelayPhone& phone, int id, const std::string& from) {
    const int before = countTo("E2EE_READY", from);
    EXPECT_TRUE(push(QJsonArray{helloStep(id, phone.hello(), from)}));
    EXPECT_TRUE(tw_test::waitUntil([&] { return countTo("E2EE_READY", from) > before; }, 20000));
    std::string pub;
    for (const std::string& t : nodeTexts())
      if (member(t, "type") == "E2EE_READY" && member(t, "target") == from) pub = member(t, "pub");
    return pub;
  }

  tw_test::StandIn svc;
  tw_test::UploadClock clock;
  tw_test::RecordingWindow window;
  std::unique_ptr<PrinterNodeApp> node;
  std::string floodKey, floodPub;
};

// New senders flooding a full table (HELLOs from fresh sender ids, as fast
// as the relay forwards them): the session moving an honest upload keeps
// it and the upload completes; the table changes hands at a bounded rate,
// and an honest newcomer is let in once the flood has passed.
TEST_F(RelaySocketNode, FreshSendersOnAFullTableLeaveAMovingUploadItsSession) {
  tw_test::RelayPhone honest;
  const std::string nodePub = open(honest, 0x300, "honest");
  ASSERT_FALSE(nodePub.empty());
  ASSERT_TRUE(push(QJsonArray{sealedStep(honest, nodePub, 0x21, 0x300,
                                         bytesOf("{\"token\":\"#TRK-MOVING\",\"fileName\":\"a.pdf\",\"fileSize\":\"6\"}")),
                              sealedStep(honest, nodePub, 0x22, 0x300, Bytes{0, 0, 0, 0, 'a', 'b', 'c'})}));
  ASSERT_TRUE(tw_test::waitUntil([&] { return NodeTestAccess::transferCount(*node) == 1; }, 20000));
  // 31 other phones fill the table after it, so its upload's session is the
  // one idle longest.
  clock.advance(1000);
  QJsonArray fill;
  for (int i = 0; i < 31; ++i) fill.append(helloStep(0x400 + i, floodPub, "idle" + std::to_string(i)));
  ASSERT_TRUE(push(fill));
  ASSERT_TRUE(tw_test::waitUntil([&] { return countTo("E2EE_READY", "idle") == 31; }, 20000));
  ASSERT_EQ(E2EE::instance().keyCount(), 32u);

  clock.advance(1000);
  QJsonArray flood;
  for (int i = 0; i < 300; ++i) flood.append(helloStep(0x1000 + i, floodPub, "fresh" + std::to_string(i)));
  // Handled after every HELLO of the flood the inbox kept (a flood from
  // hundreds of senders is cut to the inbox's size).
  flood.append(text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-FLOODED\",\"fileName\":\"f.pdf\",\"from\":\"after\"}"));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(push(flood));
  ASSERT_TRUE(tw_test::waitUntil([&] { return countTo("DOC_ACK", "after") == 1; }, 30000));
  const long long floodMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(E2EE::instance().hasKey(hexId(0x300)));
  EXPECT_LE(countTo("E2EE_READY", "fresh"), 4) << "sessions change hands at a bounded rate";

  ASSERT_TRUE(push(QJsonArray{sealedStep(honest, nodePub, 0x22, 0x300, Bytes{0, 0, 0, 1, 'd', 'e', 'f'}),
                              sealedStep(honest, nodePub, 0x23, 0x300, bytesOf("end"))}));
  ASSERT_TRUE(tw_test::waitUntil(
      [&] {
        for (const std::string& t : nodeTexts())
          if (member(t, "token") == "#TRK-MOVING") return true;
        return false;
      },
      20000));
  for (const std::string& t : nodeTexts()) {
    if (member(t, "token") == "#TRK-MOVING") {
      EXPECT_EQ(member(t, "type"), "DOC_ACK") << t;
    }
  }

  // A second later an honest newcomer takes an idle session.
  clock.advance(1000);
  tw_test::RelayPhone newcomer;
  EXPECT_FALSE(open(newcomer, 0x301, "newcomer").empty());
  std::printf("[measure] 300 HELLOs from fresh sender ids on a full table handled in %lld ms (real); the moving "
              "upload completed\n",
              floodMs);
}

// One phone re-keying its own session in a burst over the socket: its key
// agreements are limited (a burst of 16, then one a second), and another
// phone's job notice and HELLO queued behind the burst are answered.
TEST_F(RelaySocketNode, OnePhonesReKeysNeitherCostWithoutBoundNorCrowdOutAnother) {
  ASSERT_TRUE(push(QJsonArray{helloStep(0xaaaa, floodPub, "hog")}));
  ASSERT_TRUE(tw_test::waitUntil([&] { return countTo("E2EE_READY", "hog") == 1; }, 20000));
  QJsonArray burst;
  for (int i = 0; i < 300; ++i) burst.append(helloStep(0xaaaa, floodPub, "hog"));
  burst.append(text("{\"type\":\"NEW_JOB\",\"token\":\"#TRK-BEHIND\",\"fileName\":\"b.pdf\",\"from\":\"honest\"}"));
  burst.append(helloStep(0xbbbb, floodPub, "honest"));
  tw_test::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(push(burst));
  ASSERT_TRUE(tw_test::waitUntil(
      [&] { return countTo("DOC_ACK", "honest") == 1 && countTo("E2EE_READY", "honest") == 1; }, 30000));
  const long long waitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(countTo("E2EE_READY", "hog"), 16);
  EXPECT_EQ(log.countExact(Logger::WARN, "[SECURITY] refused an E2EE_HELLO: its phone asked for key agreements "
                                         "faster than one a second"),
            1);
  // A second on, the phone may re-key again.
  clock.advance(1000);
  ASSERT_TRUE(push(QJsonArray{helloStep(0xaaaa, floodPub, "hog")}));
  EXPECT_TRUE(tw_test::waitUntil([&] { return countTo("E2EE_READY", "hog") == 17; }, 20000));
  std::printf("[measure] the honest notice and HELLO behind 300 re-keys answered after %lld ms (real)\n", waitMs);
}

}  // namespace
