// The node's relay sessions: the answers to E2EE_HELLO and the encrypted
// relay frames, through handleWebSocketMessage with a phone played by an
// independent program.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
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
#include "support/relay_phone.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char kId[] = "0a1b2c3d";

void clearTable() { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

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

class RelaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    clearTable();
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
  void TearDown() override { clearTable(); }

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
  void relay(unsigned char type, const Bytes& payload) {
    Bytes frame{type, 0x0a, 0x1b, 0x2c, 0x3d};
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

  EXPECT_EQ(hello(kId, pub, ",\"from\":\"peer7\""), std::vector<std::string>{failedTo("peer7")});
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hello(c.id, c.key, c.tail), c.answer) << c.id << " " << c.tail;
    EXPECT_EQ(E2EE::instance().keyCount(), 0u) << c.id;
  }
}

TEST_F(RelaySessions, AThirtyThirdTransferIsRefusedWhileAnOpenOneReKeys) {
  const std::string pub = freshPoint();
  for (int i = 0; i < 32; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08x", i);
    ASSERT_EQ(member(hello(id, pub, ",\"from\":\"peer9\"").at(0), "type"), "E2EE_READY") << id;
  }
  EXPECT_EQ(hello("000000ff", pub, ",\"from\":\"peer9\""), std::vector<std::string>{failedTo("peer9", "000000ff")});
  EXPECT_EQ(member(hello("00000005", pub, ",\"from\":\"peer9\"").at(0), "type"), "E2EE_READY");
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
  EXPECT_TRUE(sent.empty());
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

}  // namespace
