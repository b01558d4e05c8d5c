// The rtc adapter against a TURN server and a browser, each inside a network
// namespace the test makes for itself (root only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <deque>
#include <thread>

#include "platform/rtc/rtc.h"
#include "support/netns.h"
#include "support/page_relay.h"
#include "support/rtc_pair.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

// TURN-only: both ends may use relay candidates only, through coturn on the
// namespace's veth address, with a password that needs escaping in a URL.
TEST(RtcNetns, TurnOnlyConnectsAndTransfers) {
  tw_test::useSharedGstRegistry();
  std::string turnserver = tw_test::findProgram("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  std::string why = tw_test::enterPrivateNetns();
  if (!why.empty()) GTEST_SKIP() << why;

  const std::string user = "tarnwick", pass = "pa+/=@ss";
  const std::string dir = tw_test::makeTempDir("turn");
  // Declared before the pair, so it is destroyed after it.
  tw_test::ChildProcess turn;
  ASSERT_TRUE(turn.start(turnserver,
                         {"-n", "--listening-ip", tw_test::netnsAddressA(), "--relay-ip", tw_test::netnsAddressA(),
                          "--listening-port", "3478", "--min-port", "49200", "--max-port", "49300", "--lt-cred-mech",
                          "--realm", "tarnwick.test", "--user", user + ":" + pass, "--no-tls", "--no-dtls", "--no-cli",
                          "--fingerprint", "--pidfile", dir + "/turn.pid", "--log-file", "stdout", "--simple-log"},
                         dir + "/turn.log"));
  // A started process has not necessarily bound its port yet, so the peers wait until 3478 is
  // listening.
  ASSERT_TRUE(tw_test::waitForListeningPort(3478, true, 5000)) << tw_test::readFile(dir + "/turn.log");

  rtc::Configuration cfg;
  cfg.iceServers.emplace_back(tw_test::netnsAddressA(), 3478, user, pass, rtc::IceServer::RelayType::TurnUdp);
  // Both peers share one namespace and could reach each other directly; without this policy the
  // transfer could succeed with the TURN server never used.
  cfg.iceTransportPolicy = rtc::TransportPolicy::Relay;
  tw_test::RtcPair p;
  p.start(cfg, cfg);
  ASSERT_TRUE(p.waitOpen(20)) << tw_test::readFile(dir + "/turn.log");
  {
    std::lock_guard<std::mutex> l(p.m);
    for (const auto& c : p.nodeCandLines) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  // Candidate's constructor throws on text it cannot parse, so the placeholders have to be well
  // formed. They say typ host, so the relay check below cannot pass on a placeholder left
  // unchanged.
  rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 9 typ host"), remote = local;
  ASSERT_TRUE(p.node->getSelectedCandidatePair(&local, &remote));
  EXPECT_NE(std::string(local).find(" typ relay"), std::string::npos) << std::string(local);
  // 2 MiB in messages of 65536 bytes, the largest the channel accepts, makes 32 messages. The
  // returned digest covers what was sent and is compared with the receiver's.
  std::string sent = p.sendBinary(2u << 20, 65536);
  ASSERT_TRUE(p.waitBytes(2u << 20, 30));
  std::lock_guard<std::mutex> l(p.m);
  EXPECT_EQ(p.recvSha.hex(), sent);
}

// ---------------------------------------------------------------- browser

// Headless Chromium as the phone: the page opens the channel and sends 4 MiB;
// the node side answers through the adapter and checks the digest.
TEST(RtcNetns, ChromiumPhoneSendsADocument) {
  tw_test::useSharedGstRegistry();
  std::string chromium = tw_test::findProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
  tw_test::NetnsOptions o;
  o.defaultRoute = true;
  std::string why = tw_test::enterPrivateNetns(o);
  if (!why.empty()) GTEST_SKIP() << why;

  const size_t size = 4u << 20;
  std::string page = tw_test::readFile(TW_SOURCE_DIR "/tests/data/rtc_phone.html");
  ASSERT_FALSE(page.empty());
  // The 8 characters of the marker become 4194304. A page without the marker makes replace throw
  // std::out_of_range.
  page.replace(page.find("__SIZE__"), 8, std::to_string(size));

  // Guards the results below, which callbacks fill in while the test body waits on cv.
  std::mutex m;
  std::condition_variable cv;
  std::string pageResult, logs;
  size_t bytes = 0, messages = 0;
  tw_test::Sha256 sha;
  std::string label;
  std::shared_ptr<rtc::DataChannel> channel;

  auto node = std::make_shared<rtc::PeerConnection>(rtc::Configuration());
  tw_test::PageRelay relay;
  node->onLocalCandidate([&](rtc::Candidate c) {
    // The adapter's text starts with "a=", as in "a=candidate:1 ..."; substr(2) hands the page the
    // bare "candidate:1 ..." form.
    relay.down(QJsonObject{{"type", "cand"},
                           {"candidate", QString::fromStdString(std::string(c).substr(2))},
                           {"mid", QString::fromStdString(c.mid())}});
  });
  node->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    // The handler is stored in the channel itself, so a shared_ptr captured there would keep the
    // channel alive for good.
    std::weak_ptr<rtc::DataChannel> weak = dc;
    dc->onMessage([&, weak](rtc::message_variant msg) {
      std::unique_lock<std::mutex> l(m);
      if (auto* b = std::get_if<rtc::binary>(&msg)) {
        sha.add(b->data(), b->size());
        bytes += b->size(), messages++;
        return;
      }
      std::string text = std::get<std::string>(msg);
      // The phone's closing text is "END 4194304 " and its digest. The node answers "OK " or "FAIL
      // " followed by its own digest, so the page's report shows what really arrived.
      if (text.rfind("END ", 0) != 0) return;
      std::string mine = sha.hex();
      // Released so that m is not held while calling into the channel.
      l.unlock();
      bool ok = text == "END " + std::to_string(bytes) + " " + mine;
      if (auto d = weak.lock()) d->send(std::string(ok ? "OK " : "FAIL ") + mine);
    });
    std::lock_guard<std::mutex> l(m);
    label = dc->label();
    // Keeps the channel alive after this callback returns, as the message handler holds only a
    // weak reference.
    channel = dc;
  });
  relay.onUp = [&](const QJsonObject& o) {
    std::string type = o.value("type").toString().toStdString();
    try {
      if (type == "offer") {
        node->setRemoteDescription(rtc::Description(o.value("sdp").toString().toStdString(), "offer"));
        // The answer is ready as soon as the offer has been set, so it can be read and sent at
        // once.
        auto answer = node->localDescription();
        relay.down(QJsonObject{{"type", "answer"}, {"sdp", QString::fromStdString(std::string(*answer))}});
      } else if (type == "cand") {
        // Throws if no offer has been set yet; the catch below turns that into a log line shown
        // when the test fails.
        node->addRemoteCandidate(
            rtc::Candidate(o.value("candidate").toString().toStdString(), o.value("mid").toString().toStdString()));
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> l(m);
      logs += std::string("node: ") + e.what() + "\n";
    }
    std::lock_guard<std::mutex> l(m);
    if (type == "log") logs += "page: " + o.value("text").toString().toStdString() + "\n";
    if (type == "result") pageResult = o.value("nodeSays").toString().toStdString();
    cv.notify_all();
  };
  ASSERT_TRUE(relay.start(page));

  const std::string profile = tw_test::makeTempDir("chromium-profile");
  tw_test::ChildProcess browser;
  ASSERT_TRUE(tw_test::startHeadlessChromium(browser, chromium, relay.port(), profile));
  std::unique_lock<std::mutex> l(m);
  // Waiting releases m so the callbacks can run, and the predicate also catches a result that came
  // before the wait began.
  bool done = cv.wait_for(l, 45s, [&] { return !pageResult.empty(); });
  std::string expected = tw_test::pageDigest(size);
  // An expectation rather than an assertion, so the shutdown below runs after a timeout too.
  EXPECT_TRUE(done) << logs << tw_test::readFile(profile + "/../chromium.log").substr(0, 4000);
  EXPECT_EQ(label, "tarnwick-data");
  EXPECT_EQ(bytes, size);
  EXPECT_EQ(pageResult, "OK " + expected) << logs;
  // resetCallbacks() has to outlast a callback already running, and that callback may be waiting
  // for m.
  l.unlock();
  browser.stop();
  // The callbacks refer to locals of this test, and relay is destroyed before node. Resetting
  // first also keeps close() from reporting into them.
  node->resetCallbacks();
  node->close();
  std::lock_guard<std::mutex> l2(m);
  // Drops this reference before node goes; left to the end of the scope it would outlive node,
  // being declared earlier.
  channel.reset();
}

}  // namespace
