// The WebRTC manager against real phones: rtc adapter peers playing the
// phone, each test inside its own network namespace (veth, no route out), so
// the STUN server every connection names is never reached.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/webrtc_manager.h"
#include "core/webrtc_text.h"
#include "identity/node_identity_key.h"
#include "jobs/order_number.h"
#include "platform/process_threads.h"
#include "core/printer_node_app.h"
#include "foundation/base64.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/netns.h"
#include "support/page_relay.h"
#include "support/relay_phone.h"
#include "support/rtc_pair.h"
#include "support/waiting.h"
#include "support/webrtc_manager_access.h"

namespace {

using tw_test::waitUntil;
using webrtc_detail::jsonEscape;

QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}
std::string str(const QJsonObject& o, const char* key) { return o.value(key).toString().toStdString(); }

// A phone's data-channel offer as a browser writes it, without candidates
// (nothing to connect to): the answer needs no phone of its own.
const char kWrittenOffer[] =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Qx7d\r\na=ice-pwd:f0pB2bMzq4hHqN1Y7n3kS9aT\r\na=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "4A:1F:9C:22:7B:0E:D3:58:61:AA:3C:90:12:EF:45:B7:08:6D:C1:93:5E:27:F4:80:1B:66:D9:3A:C5:72:0F:BE\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

struct Phone;

// The manager with recording callbacks; messages reach it one at a time, as
// from the signalling dispatcher. onMessage puts an upload under the peer id,
// onClosed drops it, as the node does.
struct Harness {
  std::mutex m;
  std::vector<std::string> out;
  std::vector<std::string> closed;
  std::set<std::string> uploads;
  std::map<std::string, std::size_t> bytes, messages;
  std::map<std::string, std::unique_ptr<tw_test::Sha256>> sha;
  bool inOrder = true;
  std::map<std::string, Phone*> route;  // target -> phone that gets its candidates
  std::function<void(const std::string&)> onSignal;  // set before any traffic
  std::mutex dispatch;
  std::unique_ptr<WebRtcManager> mgr;

  Harness() {
    mgr = std::make_unique<WebRtcManager>(
        [this](const std::string& t) { signalled(t); },
        [this](const std::string& peer, const std::vector<unsigned char>& b) {
          std::lock_guard<std::mutex> lk(m);
          std::uint64_t seq = 0;
          if (b.size() >= 8) std::memcpy(&seq, b.data(), 8);
          if (seq != messages[peer]) inOrder = false;
          auto& s = sha[peer];
          if (!s) s = std::make_unique<tw_test::Sha256>();
          s->add(b.data(), b.size());
          bytes[peer] += b.size();
          messages[peer]++;
          uploads.insert(peer);
        },
        [this](const std::string& peer) {
          std::lock_guard<std::mutex> lk(m);
          closed.push_back(peer);
          uploads.erase(peer);
        });
  }
  ~Harness() { destroyManager(); }
  void destroyManager() {
    std::lock_guard<std::mutex> lk(dispatch);
    mgr.reset();
  }

  void feed(const std::string& text) {
    std::lock_guard<std::mutex> lk(dispatch);
    if (mgr) mgr->handleSignalingMessage(text);
  }
  void signalled(const std::string& text);
  std::vector<QJsonObject> sent(const std::string& type, const std::string& target) {
    std::lock_guard<std::mutex> lk(m);
    std::vector<QJsonObject> r;
    for (const auto& t : out) {
      QJsonObject o = parse(t);
      if (str(o, "type") == type && str(o, "target") == target) r.push_back(o);
    }
    return r;
  }
  std::vector<std::string> raw() {
    std::lock_guard<std::mutex> lk(m);
    return out;
  }
  int closedCount(const std::string& peer) {
    std::lock_guard<std::mutex> lk(m);
    int n = 0;
    for (const auto& c : closed) n += c == peer;
    return n;
  }
  std::size_t bytesOf(const std::string& peer) {
    std::lock_guard<std::mutex> lk(m);
    return bytes[peer];
  }
  bool hasUpload(const std::string& peer) {
    std::lock_guard<std::mutex> lk(m);
    return uploads.count(peer) != 0;
  }
};

// The phone: an adapter peer with the "tarnwick-data" channel, its offer and
// its candidates carried as the service relays them.
struct Phone {
  Harness& h;
  std::string id;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> dc;
  std::mutex m;
  bool open = false, closed = false, remoteSet = false, sending = false;
  std::vector<std::string> pendingOut;           // candidate messages for the node
  std::vector<std::pair<std::string, std::string>> pendingIn;  // node candidates (line, mid)

  Phone(Harness& harness, std::string peerId) : h(harness), id(std::move(peerId)) {
    pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration());
    pc->onLocalCandidate([this](rtc::Candidate c) {
      const std::string msg = "{\"type\":\"candidate\",\"from\":\"" + jsonEscape(id) +
                              "\",\"candidate\":{\"candidate\":\"" + jsonEscape(c.bareLine()) + "\",\"sdpMid\":\"" +
                              jsonEscape(c.mid()) + "\"}}";
      {
        std::lock_guard<std::mutex> lk(m);
        if (!sending) {
          pendingOut.push_back(msg);
          return;
        }
      }
      h.feed(msg);
    });
    dc = pc->createDataChannel("tarnwick-data");
    dc->onOpen([this] {
      std::lock_guard<std::mutex> lk(m);
      open = true;
    });
    dc->onClosed([this] {
      std::lock_guard<std::mutex> lk(m);
      closed = true;
    });
    pc->setLocalDescription();
  }
  ~Phone() {
    {
      std::lock_guard<std::mutex> lk(h.m);
      for (auto it = h.route.begin(); it != h.route.end();)
        it = it->second == this ? h.route.erase(it) : std::next(it);
    }
    dc->resetCallbacks();
    pc->resetCallbacks();
    pc->close();
  }
  std::string sdp() { return std::string(*pc->localDescription()); }
  // The offer without the candidates gathered so far: the node has no
  // address to try, so its connection stays unconnected however long the
  // test takes (with them, its checks fail after some seconds and the
  // connection closes of itself).
  std::string sdpWithoutCandidates() {
    std::string out;
    const std::string all = sdp();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      end = end == std::string::npos ? all.size() : end + 1;
      const std::string line = all.substr(at, end - at);
      if (line.rfind("a=candidate:", 0) != 0 && line.rfind("a=end-of-candidates", 0) != 0) out += line;
      at = end;
    }
    return out;
  }
  std::string offerMessage(const std::string& nonce, bool withCandidates = true) {
    std::string msg = "{\"type\":\"offer\",\"from\":\"" + jsonEscape(id) + "\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" +
                      jsonEscape(withCandidates ? sdp() : sdpWithoutCandidates()) + "\"}";
    if (!nonce.empty()) msg += ",\"idNonce\":\"" + nonce + "\"";
    return msg + "}";
  }
  // The node's candidate, once the answer is set.
  void nodeCandidate(const std::string& line, const std::string& mid) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (!remoteSet) {
        pendingIn.emplace_back(line, mid);
        return;
      }
    }
    try {
      pc->addRemoteCandidate(rtc::Candidate(line, mid));
    } catch (...) {
    }
  }
  // The answer arrived: applied, then the candidates flow both ways.
  void answered(const std::string& answerSdp) {
    pc->setRemoteDescription(rtc::Description(answerSdp, "answer"));
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> outMsgs;
    {
      std::lock_guard<std::mutex> lk(m);
      remoteSet = true, sending = true;
      in.swap(pendingIn), outMsgs.swap(pendingOut);
    }
    for (const auto& c : in) nodeCandidate(c.first, c.second);
    for (const auto& msg : outMsgs) h.feed(msg);
  }
  // The channel's close reaches the node before the connection goes.
  void hangUp() {
    dc->close();
    waitUntil([&] {
      std::lock_guard<std::mutex> lk(m);
      return closed;
    }, 5000);
    pc->close();
  }
  bool isOpen() {
    std::lock_guard<std::mutex> lk(m);
    return open;
  }
};

void Harness::signalled(const std::string& text) {
  Phone* phone = nullptr;
  QJsonObject o = parse(text);
  {
    std::lock_guard<std::mutex> lk(m);
    out.push_back(text);
    if (onSignal) onSignal(text);
    auto it = route.find(str(o, "target"));
    if (it != route.end()) phone = it->second;
  }
  if (phone && str(o, "type") == "candidate") {
    QJsonObject c = o.value("candidate").toObject();
    phone->nodeCandidate(str(c, "candidate"), str(c, "sdpMid"));
  }
}

// Offers, waits for the answer (the n-th one for that peer), gives it to the
// phone and waits until its channel is open.
QJsonObject connectPhone(Harness& h, Phone& p, const std::string& nonce, bool waitOpen = true) {
  const std::size_t before = h.sent("answer", p.id).size();
  {
    std::lock_guard<std::mutex> lk(h.m);
    h.route[p.id] = &p;
  }
  h.feed(p.offerMessage(nonce));
  if (!waitUntil([&] { return h.sent("answer", p.id).size() > before; }, 10000)) return QJsonObject();
  QJsonObject answer = h.sent("answer", p.id)[before];
  p.answered(str(answer.value("sdp").toObject(), "sdp"));
  if (waitOpen) {
    EXPECT_TRUE(waitUntil([&] { return p.isOpen(); }, 20000)) << "the phone's channel did not open";
  }
  return answer;
}

// Sends total bytes in messages of chunk bytes, each starting with its
// sequence number; returns the SHA-256 sent.
std::string sendBinary(Phone& p, std::size_t total, std::size_t chunk, std::uint64_t firstSeq = 0) {
  auto data = tw_test::patternBytes(total, 3);
  tw_test::Sha256 sha;
  std::uint64_t seq = firstSeq;
  for (std::size_t off = 0; off < total; off += chunk, ++seq) {
    const std::size_t n = std::min(chunk, total - off);
    std::memcpy(&data[off], &seq, 8);
    while (p.dc->bufferedAmount() > (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.dc->send(&data[off], n);
    sha.add(&data[off], n);
  }
  return sha.hex();
}

class WebRtcManagerPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test::useSharedGstRegistry();
    const std::string why = tw_test::enterPrivateNetns();
    ASSERT_EQ(why, "") << "the two-peer tests need a private network namespace";
  }
};

TEST(WebRtcManagerSelfTest, AllChecksPassWithOneLineEach) {
  tw_test::useSharedGstRegistry();
  tw_test::LogCapture log;
  EXPECT_EQ(runWebRtcManagerSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[WebRtcManagerSelfTest] PASS "), 32);
  for (const std::string& line : log.texts())
    EXPECT_EQ(line.rfind("[WebRtcManagerSelfTest] FAIL ", 0), std::string::npos) << line;
}

TEST(WebRtcManagerTurn, PortReadLikeStrtolWithTheDefaultAndLow16Bits) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {
      {nullptr, 3478},   {"", 3478},       {"abc", 3478},         {" 5349", 5349},       {"+5349x", 5349},
      {"-1", 65535},     {"70000", 4464},  {"2147483647", 65535}, {"2147483648", 3478},  {"-2147483649", 3478},
      {"0", 0},          {"\t443", 443},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webrtc_detail::turnPortSetting(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(WebRtcManagerTurn, ServersFromTheEnvironmentNeverLogTheCredential) {
  tw_test::LogCapture log;
  unsetenv("TARNWICK_TURN_HOST");
  bool turn = true;
  auto servers = webrtc_detail::iceServersFromEnvironment(&turn);
  EXPECT_FALSE(turn);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].type, rtc::IceServer::Type::Stun);
  EXPECT_EQ(servers[0].port, 19302);
  EXPECT_TRUE(log.has(Logger::INFO, "[ICE] No TURN configured (STUN only) \xE2\x80\x94 set "
                                    "TARNWICK_TURN_HOST/_USERNAME/_CREDENTIAL to enable relay candidates"));

  setenv("TARNWICK_TURN_HOST", "turn.test", 1);
  setenv("TARNWICK_TURN_USERNAME", "", 1);  // empty names are allowed
  setenv("TARNWICK_TURN_CREDENTIAL", "s3cret-value", 1);
  setenv("TARNWICK_TURN_PORT", "65541", 1);
  servers = webrtc_detail::iceServersFromEnvironment(&turn);
  EXPECT_TRUE(turn);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].type, rtc::IceServer::Type::Turn);
  EXPECT_EQ(servers[1].hostname, "turn.test");
  EXPECT_EQ(servers[1].port, 5);
  EXPECT_EQ(servers[1].password, "s3cret-value");
  EXPECT_EQ(servers[1].relayType, rtc::IceServer::RelayType::TurnUdp);
  EXPECT_TRUE(log.has(Logger::INFO, "[ICE] TURN relay configured (UDP only): turn.test:5"));
  EXPECT_EQ(log.count("s3cret"), 0);

  unsetenv("TARNWICK_TURN_CREDENTIAL");
  servers = webrtc_detail::iceServersFromEnvironment(&turn);
  EXPECT_FALSE(turn);
  EXPECT_EQ(servers.size(), 1u);
}

TEST_F(WebRtcManagerPeers, AnswersSignedTricklesAndCarriesBinaryInOrder) {
  tw_test::LogCapture log;
  Harness h;
  std::string key;
  ASSERT_TRUE(IdentityKey::generate(key));
  h.mgr->setAnswerSigner([key](const std::string& nonce, const std::string& sdp) {
    const std::string sig = IdentityKey::sign(key, IdentityKey::sdpAnswer("outlet-w1", nonce, sdp));
    return "\"idSig\":{\"kid\":\"kid1\",\"sig\":\"" + sig + "\"}";
  });
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  Phone phone(h, "peer1");
  const QJsonObject answer = connectPhone(h, phone, nonce);
  ASSERT_FALSE(answer.isEmpty());

  // The answer: its members in order, signed over what the phone checks.
  const std::string answerSdp = str(answer.value("sdp").toObject(), "sdp");
  std::string first;
  for (const auto& t : h.raw())
    if (first.empty() && t.find("\"type\":\"answer\"") != std::string::npos) first = t;
  EXPECT_EQ(first.rfind("{\"type\":\"answer\",\"target\":\"peer1\",\"sdp\":{\"type\":\"answer\",\"sdp\":\"", 0), 0u);
  EXPECT_NE(first.find("\\r\\n\"},\"idSig\":{\"kid\":\"kid1\",\"sig\":\""), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.size() - 3), "\"}}");
  const std::string sig = str(answer.value("idSig").toObject(), "sig");
  EXPECT_TRUE(tw_test::pythonVerifies(IdentityKey::publicB64(key), IdentityKey::sdpAnswer("outlet-w1", nonce, answerSdp),
                                      sig));

  // The node's candidates: after the answer, without "a=", under the answer's mid.
  EXPECT_EQ(parse(h.raw().at(0)).value("type").toString(), "answer");
  const std::vector<std::string> mids = rtc::Description(answerSdp, "answer").mids();
  ASSERT_FALSE(mids.empty());
  const auto cands = h.sent("candidate", "peer1");
  ASSERT_FALSE(cands.empty());
  for (const auto& c : cands) {
    const QJsonObject inner = c.value("candidate").toObject();
    EXPECT_EQ(str(inner, "candidate").rfind("candidate:", 0), 0u);
    EXPECT_EQ(str(inner, "sdpMid"), mids[0]);
  }
  // The phone's were read (past the type's own word "candidate") and added.
  EXPECT_GT(log.countPrefix(Logger::INFO, "[ICE] remote candidate from "), 0);
  EXPECT_EQ(log.count(": ? ? ?"), 0);
  EXPECT_EQ(log.count("[WEBRTC] Rejected candidate"), 0);

  // A text message reaches nobody; 1 MiB of binary arrives whole and in order.
  phone.dc->send(std::string("not a frame"));
  const std::size_t total = 1u << 20;
  const std::string sent = sendBinary(phone, total, 16384);
  ASSERT_TRUE(waitUntil([&] { return h.bytesOf("peer1") >= total; }, 20000));
  {
    std::lock_guard<std::mutex> lk(h.m);
    EXPECT_EQ(h.bytes["peer1"], total);
    EXPECT_EQ(h.messages["peer1"], total / 16384);
    EXPECT_TRUE(h.inOrder);
    EXPECT_EQ(h.sha["peer1"]->hex(), sent);
  }

  // The phone hangs up.
  phone.hangUp();
  EXPECT_TRUE(waitUntil([&] { return h.closedCount("peer1") > 0; }, 20000));
  EXPECT_FALSE(h.hasUpload("peer1"));

  // A 31-character nonce: answered, unsigned.
  Phone other(h, "peer2");
  const QJsonObject unsigned31 = connectPhone(h, other, std::string(31, 'a'), false);
  ASSERT_FALSE(unsigned31.isEmpty());
  EXPECT_FALSE(unsigned31.contains("idSig"));
}

// A phone that re-offers (a new ufrag) gets a new connection; its old
// connection and channel ending afterwards leave the new upload in place.
TEST_F(WebRtcManagerPeers, AnOldChannelClosingLateLeavesTheNewUpload) {
  Harness h;
  auto oldPhone = std::make_unique<Phone>(h, "peer1");
  ASSERT_FALSE(connectPhone(h, *oldPhone, "").isEmpty());
  ASSERT_TRUE(oldPhone->isOpen());
  // Held on, as a connection holds its own channels: their callbacks stay.
  auto oldConnection = WebRtcManagerAccess::peer(*h.mgr, "peer1");
  ASSERT_TRUE(waitUntil([&] { return WebRtcManagerAccess::channel(*h.mgr, "peer1") != nullptr; }, 5000));
  auto oldChannel = WebRtcManagerAccess::channel(*h.mgr, "peer1");

  Phone newPhone(h, "peer1");
  ASSERT_FALSE(connectPhone(h, newPhone, "").isEmpty());
  ASSERT_TRUE(newPhone.isOpen());
  EXPECT_NE(WebRtcManagerAccess::peer(*h.mgr, "peer1"), oldConnection);
  sendBinary(newPhone, 65536, 16384);
  ASSERT_TRUE(waitUntil([&] { return h.bytesOf("peer1") >= 65536; }, 10000));
  ASSERT_TRUE(h.hasUpload("peer1"));

  tw_test::LogCapture log;
  oldPhone->hangUp();
  // Long enough for the old channel's close and the old connection's end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(oldChannel->isClosed());
  EXPECT_EQ(h.closedCount("peer1"), 0);
  EXPECT_TRUE(h.hasUpload("peer1"));
  oldPhone.reset();
  oldChannel.reset();
  oldConnection.reset();

  // The current phone's own close still ends it.
  newPhone.hangUp();
  EXPECT_TRUE(waitUntil([&] { return h.closedCount("peer1") > 0; }, 20000));
  EXPECT_FALSE(h.hasUpload("peer1"));
}

TEST_F(WebRtcManagerPeers, RepeatedAndReplacingOffers) {
  tw_test::LogCapture log;
  Harness h;
  h.mgr->setAnswerSigner([](const std::string& nonce, const std::string&) {
    return "\"idSig\":{\"kid\":\"k\",\"sig\":\"" + nonce + "\"}";
  });
  Phone phone(h, "peer1");
  const std::string n1(32, 'a'), n2(32, 'b');
  ASSERT_FALSE(connectPhone(h, phone, n1, false).isEmpty());
  auto first = WebRtcManagerAccess::peer(*h.mgr, "peer1");
  ASSERT_TRUE(first);

  // The same offer again: one more answer, signed with the repeat's nonce.
  h.feed(phone.offerMessage(n2));
  const auto answers = h.sent("answer", "peer1");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(str(answers[1].value("idSig").toObject(), "sig"), n2);
  EXPECT_EQ(WebRtcManagerAccess::peer(*h.mgr, "peer1"), first);

  // A new ufrag replaces it; the old connection's late answer is dropped.
  Phone again(h, "peer1");
  h.feed(again.offerMessage(""));
  ASSERT_TRUE(waitUntil([&] { return h.sent("answer", "peer1").size() == 3; }, 10000));
  EXPECT_NE(WebRtcManagerAccess::peer(*h.mgr, "peer1"), first);
  WebRtcManagerAccess::sendLocalDescription(*h.mgr, "peer1", first.get(), n1, "v=0 late");
  EXPECT_EQ(h.sent("answer", "peer1").size(), 3u);
  EXPECT_TRUE(log.has(Logger::INFO, "[WEBRTC] Dropped a answer from a replaced connection for peer " +
                                        jobRef(QStringLiteral("peer1")).toStdString()));
}

TEST_F(WebRtcManagerPeers, TheCapRefusesANewPeerButNotAReOffer) {
  tw_test::LogCapture log;
  Harness h;
  Phone registered(h, "p00");
  ASSERT_FALSE(connectPhone(h, registered, "", false).isEmpty());
  // The other 31 places hold real (unanswered) connections.
  for (int i = 1; i < 32; ++i)
    WebRtcManagerAccess::putPeer(*h.mgr, "p" + std::to_string(100 + i),
                                 std::make_shared<rtc::PeerConnection>(tw_test::loopbackConfig()));
  ASSERT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 32u);

  // p00 connects; the others count as connected too (put in directly).
  ASSERT_TRUE(waitUntil([&] { return !WebRtcManagerAccess::unconnected(*h.mgr, "p00"); }, 20000));
  Phone newcomer(h, "p99");
  h.feed(newcomer.offerMessage(""));
  EXPECT_TRUE(log.has(Logger::WARN, "[WEBRTC] Refused an offer: 32 peer connections already open (limit 32)"));
  EXPECT_TRUE(h.sent("answer", "p99").empty());
  EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, "p99"));

  auto before = WebRtcManagerAccess::peer(*h.mgr, "p00");
  Phone reoffer(h, "p00");
  ASSERT_FALSE(connectPhone(h, reoffer, "", false).isEmpty());
  EXPECT_NE(WebRtcManagerAccess::peer(*h.mgr, "p00"), before);
  EXPECT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 32u);
}

// Phones whose connections never connect hold no place for good: each is
// closed 30 s after its offer, and with every place taken the oldest of them
// gives way to a new phone at once.
TEST_F(WebRtcManagerPeers, ConnectionsThatNeverConnectGiveWayAndAreClosedAtTheirDeadline) {
  tw_test::LogCapture log;
  Harness h;
  std::atomic<std::int64_t> now{1000000};
  WebRtcManagerAccess::setClock(*h.mgr, [&] { return now.load(); });
  // 32 phones offer, two a second, and never answer their answers (nor send
  // an address the node could try).
  std::vector<std::unique_ptr<Phone>> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(std::make_unique<Phone>(h, "silent" + std::to_string(i)));
    h.feed(silent.back()->offerMessage("", false));
    now += 500;
  }
  ASSERT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 32u);
  EXPECT_EQ(h.mgr->closeUnconnected(), 0u);

  // An honest phone is answered at once: the oldest silent one gives way.
  Phone honest(h, "honest");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(connectPhone(h, honest, "", false).isEmpty());
  std::printf("[measure] honest offer answered after %lld ms (real) with 32 unconnected peers holding every place\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, "silent0"));
  EXPECT_EQ(h.closedCount("silent0"), 1);
  EXPECT_TRUE(WebRtcManagerAccess::peer(*h.mgr, "silent1"));
  EXPECT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 32u);
  EXPECT_EQ(log.count(Logger::WARN, "gave way to a new offer"), 1);
  EXPECT_TRUE(waitUntil([&] { return !WebRtcManagerAccess::unconnected(*h.mgr, "honest"); }, 20000));

  // Its re-offer keeps its one place; the silent ones' offers at +30 s are
  // closed, the honest phone's connection stays.
  now += 30000;
  EXPECT_EQ(h.mgr->closeUnconnected(), 31u);
  EXPECT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 1u);
  EXPECT_TRUE(WebRtcManagerAccess::peer(*h.mgr, "honest"));
  EXPECT_EQ(h.closedCount("silent31"), 1);
  EXPECT_EQ(h.closedCount("honest"), 0);
  EXPECT_EQ(log.count(Logger::WARN, "[WEBRTC] Closed 31 peer connection(s) not connected 30 s after their offer"), 1);

  // With every place held by a connected phone, a new one is still refused.
  for (int i = 0; i < 31; ++i)
    WebRtcManagerAccess::putPeer(*h.mgr, "held" + std::to_string(i),
                                 std::make_shared<rtc::PeerConnection>(tw_test::loopbackConfig()));
  Phone late(h, "late");
  h.feed(late.offerMessage(""));
  EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, "late"));
  EXPECT_TRUE(log.has(Logger::WARN, "[WEBRTC] Refused an offer: 32 peer connections already open (limit 32)"));
}

// A phone is the relay's top-level "from" and nothing else: one nested in
// its SDP or candidate names nobody, one written beside the relay's makes
// the message unreadable, and however many offers one sender floods, it
// holds one place while an honest phone is answered.
TEST_F(WebRtcManagerPeers, OnlyTheSendersOwnFromCountsAndAFloodHoldsOnePlace) {
  tw_test::LogCapture log;
  Harness h;
  // The victim's connection, quiet: whatever names it below is forged.
  WebRtcManagerAccess::putPeer(*h.mgr, "victim", std::make_shared<rtc::PeerConnection>(tw_test::loopbackConfig()));
  const auto victimConnection = WebRtcManagerAccess::peer(*h.mgr, "victim");

  std::vector<std::unique_ptr<Phone>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<Phone>(h, "attacker"));
    const std::string sdp = jsonEscape(flood.back()->sdp());
    if (i % 2 == 0)
      EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + sdp +
                                                "\",\"from\":\"victim\"},\"from\":\"attacker\"}"));
    else
      EXPECT_FALSE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"from\":\"victim" + std::to_string(i) +
                                                 "\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + sdp +
                                                 "\"},\"from\":\"attacker\"}"));
  }
  EXPECT_TRUE(h.mgr->handleSignalingMessage(
      "{\"type\":\"candidate\",\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 10.99.0.2 9 typ host\","
      "\"sdpMid\":\"0\",\"from\":\"victim\"},\"from\":\"attacker\"}"));
  EXPECT_EQ(WebRtcManagerAccess::peer(*h.mgr, "victim"), victimConnection);
  EXPECT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 2u);
  const std::string victimRef = jobRef(QStringLiteral("victim")).toStdString();
  EXPECT_EQ(log.count(Logger::INFO, "[ICE] remote candidate from " + victimRef + ": host udp ipv4"), 0);
  EXPECT_EQ(log.count(Logger::INFO,
                      "[ICE] remote candidate from " + jobRef(QStringLiteral("attacker")).toStdString() + ": host udp ipv4"),
            1);

  Phone honest(h, "honest");
  ASSERT_FALSE(connectPhone(h, honest, "", false).isEmpty());
  EXPECT_TRUE(h.sent("answer", "victim").empty());
  EXPECT_TRUE(h.sent("candidate", "victim").empty());
  EXPECT_EQ(WebRtcManagerAccess::peerCount(*h.mgr), 3u);
}

TEST_F(WebRtcManagerPeers, MessagesItDoesNotTakeOrCannotUse) {
  tw_test::LogCapture log;
  Harness h;
  // Not its messages.
  EXPECT_FALSE(h.mgr->handleSignalingMessage("{\"type\":\"answer\",\"from\":\"p\"}"));
  EXPECT_FALSE(h.mgr->handleSignalingMessage("{\"type\":\"offers\",\"from\":\"p\"}"));
  EXPECT_FALSE(h.mgr->handleSignalingMessage("not json"));
  // A candidate before its offer: dropped without a word.
  const int before = log.size();
  EXPECT_TRUE(h.mgr->handleSignalingMessage(
      "{\"type\":\"candidate\",\"from\":\"early\",\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 10.99.0.2 9 typ "
      "host\",\"sdpMid\":\"0\"}}"));
  EXPECT_EQ(log.size(), before);
  // No sender, no SDP, an escape without digits.
  EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"sdp\":\"v=0\"}"));
  EXPECT_TRUE(log.has(Logger::WARN, "[WEBRTC] Ignoring offer with no sender id"));
  EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"candidate\",\"from\":\"\",\"candidate\":\"c\"}"));
  EXPECT_TRUE(log.has(Logger::WARN, "[WEBRTC] Ignoring candidate with no sender id"));
  EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"from\":\"p\",\"sdp\":{\"type\":\"offer\"},"
                                            "\"x\":{\"sdp\":\"v=0\"}}"));
  EXPECT_TRUE(log.has(Logger::ERROR, "[WEBRTC] Offer from " + jobRef(QStringLiteral("p")).toStdString() +
                                         " carried no SDP"));
  // Text the strict reader refuses is no offer: an escape without digits.
  EXPECT_FALSE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"from\":\"p\\uzzzz\"}"));
  // An offer the adapter refuses leaves nothing registered.
  EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"offer\",\"from\":\"bad\",\"sdp\":\"garbage\"}"));
  EXPECT_TRUE(log.countPrefix(Logger::ERROR, "[WEBRTC] Failed to apply offer from ") > 0);
  EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, "bad"));
  EXPECT_TRUE(h.raw().empty());
}

// The phone's candidate in each form the service relays; the type's own word
// "candidate" before the member is passed over.
TEST_F(WebRtcManagerPeers, CandidateMessagesInEveryForm) {
  Harness h;
  Phone phone(h, "peer1");
  ASSERT_FALSE(connectPhone(h, phone, "", false).isEmpty());
  const std::string line = "candidate:7 1 udp 2122260223 " + std::string(tw_test::netnsAddressB()) + " 40000 typ host";
  const std::string mid = rtc::Description(phone.sdp(), "offer").mids().at(0);
  const std::string cases[] = {
      "{\"type\":\"candidate\",\"from\":\"peer1\",\"candidate\":{\"candidate\":\"" + line + "\",\"sdpMid\":\"" +
          mid + "\"}}",
      "{\"candidate\":{\"sdpMid\":\"" + mid + "\",\"candidate\":\"" + line + "\"},\"from\":\"peer1\",\"type\":\"candidate\"}",
      "{\"type\" : \"candidate\", \"from\":\"peer1\", \"candidate\" : \"a=" + line + "\"}",
  };
  for (const std::string& text : cases) {
    tw_test::LogCapture log;
    EXPECT_TRUE(h.mgr->handleSignalingMessage(text));
    EXPECT_EQ(log.count(Logger::INFO, "[ICE] remote candidate from " + jobRef(QStringLiteral("peer1")).toStdString() +
                                          ": host udp ipv4"),
              1)
        << text;
    EXPECT_EQ(log.count("[WEBRTC] Rejected candidate"), 0) << text;
  }
  // One the connection cannot take is logged and the connection kept.
  tw_test::LogCapture log;
  auto before = WebRtcManagerAccess::peer(*h.mgr, "peer1");
  h.mgr->handleSignalingMessage("{\"type\":\"candidate\",\"from\":\"peer1\",\"candidate\":\"garbage\"}");
  EXPECT_TRUE(log.has(Logger::WARN, "[WEBRTC] Rejected candidate from " + jobRef(QStringLiteral("peer1")).toStdString() +
                                        " (? ? ?)"));
  EXPECT_EQ(WebRtcManagerAccess::peer(*h.mgr, "peer1"), before);
}

// An offer far larger than any phone's (a few KB, a handful of candidates)
// would hold the signalling thread while the adapter reads it: over 64 KiB
// or over 64 candidates it is refused with an answer, before the adapter
// sees it; up to the bounds a phone's offer is answered. A trickled
// candidate longer than any real one is dropped.
TEST_F(WebRtcManagerPeers, OffersLargerThanAnyRealOneAreRefusedWithAnAnswer) {
  Harness h;
  auto withCandidates = [](int n) {
    std::string sdp = kWrittenOffer;
    for (int i = 0; i < n; ++i)
      sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.99.0.9 " + std::to_string(40000 + i) +
             " typ host\r\n";
    return sdp;
  };
  auto offer = [](const std::string& from, const std::string& sdp) {
    return "{\"type\":\"offer\",\"from\":\"" + from + "\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + jsonEscape(sdp) +
           "\"}}";
  };
  std::string pad = kWrittenOffer;
  while (pad.size() <= WebRtcManager::MAX_OFFER_SDP_BYTES) pad += "a=x-pad:" + std::string(100, 'p') + "\r\n";
  struct Case {
    std::string peer;
    std::string sdp;
    bool answered;
  } cases[] = {
      {"atBound", withCandidates(64), true},
      {"many", withCandidates(65), false},
      {"padded", pad, false},
      {"fat", withCandidates(20000), false},
  };
  for (const Case& c : cases) {
    tw_test::LogCapture log;
    h.feed(offer(c.peer, c.sdp));
    if (c.answered) {
      EXPECT_TRUE(waitUntil([&] { return !h.sent("answer", c.peer).empty(); }, 20000)) << c.peer;
      EXPECT_TRUE(h.sent("OFFER_REFUSED", c.peer).empty());
    } else {
      EXPECT_EQ(h.raw().back(), "{\"type\":\"OFFER_REFUSED\",\"target\":\"" + c.peer + "\",\"reason\":\"too_large\"}");
      EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, c.peer)) << c.peer;
      EXPECT_EQ(log.countPrefix(Logger::WARN, "[WEBRTC] Refused an offer from peer " +
                                                  jobRef(QString::fromStdString(c.peer)).toStdString() +
                                                  ": its SDP of " + std::to_string(c.sdp.size()) + " bytes"),
                1);
    }
  }
  // A candidate line of 1025 bytes is dropped with its line; the
  // connection stays.
  tw_test::LogCapture log;
  auto before = WebRtcManagerAccess::peer(*h.mgr, "atBound");
  ASSERT_TRUE(before);
  const std::string longLine = "candidate:7 1 udp 2122260223 10.99.0.9 40000 typ host generation 0 x " +
                               std::string(1025 - 69, 'x');
  ASSERT_EQ(longLine.size(), 1025u);
  EXPECT_TRUE(h.mgr->handleSignalingMessage("{\"type\":\"candidate\",\"from\":\"atBound\",\"candidate\":\"" +
                                            longLine + "\"}"));
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[WEBRTC] Ignored a candidate from peer "), 1);
  EXPECT_EQ(log.count("[ICE] remote candidate from"), 0);
  EXPECT_EQ(WebRtcManagerAccess::peer(*h.mgr, "atBound"), before);
}

TEST_F(WebRtcManagerPeers, CloseAllAndTheDestructorCutEveryCallback) {
  tw_test::LogCapture log;
  {
    Harness h;
    h.mgr->closeAll();
    EXPECT_EQ(log.count("[WEBRTC] Closing"), 0);
    auto lone = std::make_shared<rtc::PeerConnection>(tw_test::loopbackConfig());
    WebRtcManagerAccess::putChannel(*h.mgr, "p", lone->createDataChannel("x"));
    h.mgr->closeAll();
    EXPECT_TRUE(log.has(Logger::INFO, "[WEBRTC] Closing 0 peer connection(s)"));
  }

  // Connected phones, then closeAll: nothing of them reaches the manager.
  Harness h;
  Phone phone(h, "peer1");
  ASSERT_FALSE(connectPhone(h, phone, "").isEmpty());
  h.mgr->closeAll();
  EXPECT_TRUE(log.has(Logger::INFO, "[WEBRTC] Closing 1 peer connection(s)"));
  const std::size_t sentBefore = h.raw().size();
  try {
    phone.dc->send(std::string("x"));
  } catch (...) {
  }
  phone.pc->close();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(h.closedCount("peer1"), 0);
  EXPECT_EQ(h.bytesOf("peer1"), 0u);
  EXPECT_EQ(h.raw().size(), sentBefore);
  // Offers are answered again afterwards.
  Phone later(h, "peer2");
  EXPECT_FALSE(connectPhone(h, later, "", false).isEmpty());

  // The destructor: a connected phone that sends and hangs up afterwards
  // reaches none of the manager's callbacks.
  Phone last(h, "peer3");
  ASSERT_FALSE(connectPhone(h, last, "").isEmpty());
  h.destroyManager();
  const std::size_t sentAtEnd = h.raw().size();
  try {
    last.dc->send(rtc::binary(64, std::byte{1}));
  } catch (...) {
  }
  last.hangUp();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(h.closedCount("peer3"), 0);
  EXPECT_EQ(h.bytesOf("peer3"), 0u);
  EXPECT_EQ(h.raw().size(), sentAtEnd);
}

TEST_F(WebRtcManagerPeers, TwentyRoundsLeaveNoThreads) {
  auto round = [](int i) {
    Harness h;
    Phone phone(h, "peer" + std::to_string(i));
    ASSERT_FALSE(connectPhone(h, phone, "", false).isEmpty());
    if (i % 2) h.mgr->closeAll();
  };
  round(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int threads = platform::countProcessThreads();
  for (int i = 1; i <= 20; ++i) round(i);
  EXPECT_TRUE(waitUntil([&] { return platform::countProcessThreads() <= threads + 2; }, 10000))
      << platform::countProcessThreads() << " threads, " << threads << " after the first round";
}

// A connection that never connects: the phone's candidates never come, and
// the one the node gets leads nowhere.
TEST_F(WebRtcManagerPeers, AFailureBeforeConnectingSaysWhetherTurnWasSet) {
  for (bool turn : {false, true}) {
    tw_test::LogCapture log;
    if (turn) {
      setenv("TARNWICK_TURN_HOST", tw_test::netnsAddressA(), 1);
      setenv("TARNWICK_TURN_USERNAME", "u", 1);
      setenv("TARNWICK_TURN_CREDENTIAL", "c", 1);
    } else {
      unsetenv("TARNWICK_TURN_HOST");
    }
    Harness h;
    Phone phone(h, "peerF");
    h.feed(phone.offerMessage(""));
    ASSERT_TRUE(waitUntil([&] { return !h.sent("answer", "peerF").empty(); }, 10000));
    h.feed("{\"type\":\"candidate\",\"from\":\"peerF\",\"candidate\":\"candidate:1 1 udp 2122260223 " +
           std::string(tw_test::netnsAddressB()) + " 9 typ host\"}");
    EXPECT_TRUE(waitUntil([&] { return log.count("FAILED before connecting") > 0; }, 60000));
    EXPECT_EQ(log.count(std::string("TURN configured: ") + (turn ? "yes" : "no")), 1);
    if (turn) {
      EXPECT_TRUE(log.has(Logger::INFO, std::string("[ICE] TURN relay configured (UDP only): ") +
                                            tw_test::netnsAddressA() + ":3478"));
    }
    EXPECT_TRUE(waitUntil([&] { return h.closedCount("peerF") > 0; }, 5000));
    EXPECT_FALSE(WebRtcManagerAccess::peer(*h.mgr, "peerF"));
  }
}

// Headless Chromium as the phone, speaking the service's messages through a
// relay; the namespace has a default route (browsers offer host candidates
// only then) that leads nowhere.
TEST(WebRtcManagerBrowser, ChromiumPhoneIsAnsweredAndSendsADocument) {
  tw_test::useSharedGstRegistry();
  const std::string chromium = tw_test::findProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (scripts/test installs it)";
  tw_test::NetnsOptions o;
  o.defaultRoute = true;
  ASSERT_EQ(tw_test::enterPrivateNetns(o), "");

  const std::size_t size = 1u << 20;
  const std::string nonce = "00112233445566778899aabbccddeeff";
  std::string page = tw_test::readFile(TW_SOURCE_DIR "/tests/data/webrtc_manager_phone.html");
  ASSERT_FALSE(page.empty());
  page.replace(page.find("__SIZE__"), 8, std::to_string(size));
  page.replace(page.find("__NONCE__"), 9, nonce);

  tw_test::LogCapture log;
  Harness h;
  std::string key;
  ASSERT_TRUE(IdentityKey::generate(key));
  h.mgr->setAnswerSigner([key](const std::string& n, const std::string& sdp) {
    return "\"idSig\":{\"kid\":\"k\",\"sig\":\"" + IdentityKey::sign(key, IdentityKey::sdpAnswer("outlet-w1", n, sdp)) +
           "\"}";
  });
  tw_test::PageRelay relay;
  std::mutex m;
  std::string logs;
  h.onSignal = [&](const std::string& text) { relay.down(parse(text)); };
  relay.onUpText = [&](const std::string& body) {
    const std::string type = str(parse(body), "type");
    if (type == "offer" || type == "candidate") return h.feed(body);
    std::lock_guard<std::mutex> lk(m);
    if (type == "log") logs += str(parse(body), "text") + "\n";
  };
  ASSERT_TRUE(relay.start(page));
  const std::string profile = tw_test::makeTempDir("chromium-profile");
  tw_test::ChildProcess browser;
  ASSERT_TRUE(tw_test::startHeadlessChromium(browser, chromium, relay.port(), profile));
  EXPECT_TRUE(waitUntil([&] { return h.bytesOf("peer1") >= size; }, 45000))
      << logs << tw_test::readFile(profile + "/../chromium.log").substr(0, 4000);
  {
    std::lock_guard<std::mutex> lk(h.m);
    EXPECT_EQ(h.bytes["peer1"], size);
    if (h.sha["peer1"]) { EXPECT_EQ(h.sha["peer1"]->hex(), tw_test::pageDigest(size)); }
  }
  const auto answers = h.sent("answer", "peer1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(tw_test::pythonVerifies(
      IdentityKey::publicB64(key), IdentityKey::sdpAnswer("outlet-w1", nonce, str(answers[0].value("sdp").toObject(), "sdp")),
      str(answers[0].value("idSig").toObject(), "sig")));
  EXPECT_GT(log.countPrefix(Logger::INFO, "[ICE] remote candidate from "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[WEBRTC] DataChannel \"tarnwick-data\" opened by peer " +
                                        jobRef(QStringLiteral("peer1")).toStdString()));

  relay.down(QJsonObject{{"type", "hangup"}});
  EXPECT_TRUE(waitUntil([&] { return h.closedCount("peer1") > 0; }, 20000)) << logs;
  browser.stop();
  h.onSignal = nullptr;
}

// The text frames the node sent on the stand-in's socket.
std::vector<std::string> nodeTexts(tw_test::StandIn& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests()) {
    if (r.kind != "ws_frame" || r.json.value("opcode").toInt() != 1) continue;
    out.push_back(QByteArray::fromBase64(r.json.value("payload_b64").toString().toLatin1()).toStdString());
  }
  return out;
}

bool push(tw_test::StandIn& svc, const std::string& text) {
  return svc
      .command(QJsonObject{{"cmd", "ws_push"},
                           {"steps", QJsonArray{QJsonObject{{"op", "send"}, {"text", QString::fromStdString(text)}}}}})
      .value("pushed")
      .toBool();
}

// A node serving "outlet-w1" on the stand-in's socket, connected and past
// its first message (a failure of the test when it did not get there).
std::unique_ptr<PrinterNodeApp> nodeOnTheSocket(tw_test::StandIn& svc, tw_test::RecordingWindow& window) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws";
  c.apiUrl = svc.baseUrl();
  auto node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("node")));
  node->setMainWindow(&window);
  node->activateForTest("outlet-w1");
  node->start();
  const bool up = svc.waitForRequests("/api/ws", 1, 10000).size() == 1u &&
                  waitUntil([&] { return !nodeTexts(svc).empty(); }, 5000);
  EXPECT_TRUE(up) << "the node did not connect to the stand-in's socket";
  return node;
}

// The node's own manager behind the stand-in's "/api/ws": an offer pushed on
// the socket is answered on it, signed with the node's identity key.
TEST_F(WebRtcManagerPeers, TheNodeAnswersOnTheSignallingSocket) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::LogCapture log;
  tw_test::RecordingWindow window;
  auto node = nodeOnTheSocket(svc, window);
  ASSERT_FALSE(HasFailure());

  // A message nothing can read is dropped with one line.
  ASSERT_TRUE(push(svc, "{\"type\":\"offer\",\"from\":\"p\\uzz\"}"));
  EXPECT_TRUE(log.waitForPrefix("[SECURITY] dropped a signalling message that is not one readable JSON object"));

  Harness unused;  // only for the phone's candidate route, never fed
  Phone phone(unused, "peer1");
  const std::string nonce = "fedcba9876543210fedcba9876543210";
  ASSERT_TRUE(push(svc, phone.offerMessage(nonce)));
  std::string answer;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& t : nodeTexts(svc))
          if (t.rfind("{\"type\":\"answer\",\"target\":\"peer1\"", 0) == 0) answer = t;
        return !answer.empty();
      },
      10000));
  const QJsonObject o = parse(answer);
  const std::string sdp = str(o.value("sdp").toObject(), "sdp");
  const std::string identity = IdentityKey::publicB64(NodeTestAccess::identityKey(*node));
  IdentityKey::Bytes point;
  ASSERT_TRUE(base64::decodeStrict(identity, point));
  EXPECT_EQ(str(o.value("idSig").toObject(), "kid"), IdentityKey::kid(point));
  EXPECT_TRUE(tw_test::pythonVerifies(identity, IdentityKey::sdpAnswer("outlet-w1", nonce, sdp),
                                      str(o.value("idSig").toObject(), "sig")));
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& t : nodeTexts(svc))
          if (t.rfind("{\"type\":\"candidate\",\"target\":\"peer1\"", 0) == 0) return true;
        return false;
      },
      10000));
  node->stop();
}

// Over the node's own socket: an offer of half a megabyte of candidate lines
// is refused with an answer at once, and the real-size offer behind it is
// answered.
TEST_F(WebRtcManagerPeers, TheNodeRefusesAnOversizedOfferOnTheSignallingSocket) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::RecordingWindow window;
  auto node = nodeOnTheSocket(svc, window);
  ASSERT_FALSE(HasFailure());

  auto offer = [](const std::string& from, const std::string& sdp) {
    return "{\"type\":\"offer\",\"from\":\"" + from + "\",\"sdp\":{\"type\":\"offer\",\"sdp\":\"" + jsonEscape(sdp) +
           "\"}}";
  };
  std::string sdp = kWrittenOffer;
  for (int i = 0; sdp.size() < (512u << 10); ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.99.0.9 " + std::to_string(1024 + i % 60000) +
           " typ host\r\n";
  ASSERT_TRUE(push(svc, offer("hostile", sdp)));
  ASSERT_TRUE(push(svc, offer("peer1", kWrittenOffer)));
  auto index = [&](const std::string& prefix) {
    const std::vector<std::string> texts = nodeTexts(svc);
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  ASSERT_TRUE(waitUntil([&] { return index("{\"type\":\"answer\",\"target\":\"peer1\"") >= 0; }, 20000));
  const int refused = index("{\"type\":\"OFFER_REFUSED\",\"target\":\"hostile\",\"reason\":\"too_large\"}");
  EXPECT_GE(refused, 0);
  EXPECT_LT(refused, index("{\"type\":\"answer\",\"target\":\"peer1\""));
  EXPECT_LT(index("{\"type\":\"answer\",\"target\":\"hostile\""), 0);
  node->stop();
}

}  // namespace
