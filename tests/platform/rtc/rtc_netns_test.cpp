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
  tw_test::ChildProcess turn;
  ASSERT_TRUE(turn.start(turnserver,
                         {"-n", "--listening-ip", tw_test::netnsAddressA(), "--relay-ip", tw_test::netnsAddressA(),
                          "--listening-port", "3478", "--min-port", "49200", "--max-port", "49300", "--lt-cred-mech",
                          "--realm", "tarnwick.test", "--user", user + ":" + pass, "--no-tls", "--no-dtls", "--no-cli",
                          "--fingerprint", "--pidfile", dir + "/turn.pid", "--log-file", "stdout", "--simple-log"},
                         dir + "/turn.log"));
  ASSERT_TRUE(tw_test::waitForListeningPort(3478, true, 5000)) << tw_test::readFile(dir + "/turn.log");

  rtc::Configuration cfg;
  cfg.iceServers.emplace_back(tw_test::netnsAddressA(), 3478, user, pass, rtc::IceServer::RelayType::TurnUdp);
  cfg.iceTransportPolicy = rtc::TransportPolicy::Relay;
  tw_test::RtcPair p;
  p.start(cfg, cfg);
  ASSERT_TRUE(p.waitOpen(20)) << tw_test::readFile(dir + "/turn.log");
  {
    std::lock_guard<std::mutex> l(p.m);
    for (const auto& c : p.nodeCandLines) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
  }
  rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 9 typ host"), remote = local;
  ASSERT_TRUE(p.node->getSelectedCandidatePair(&local, &remote));
  EXPECT_NE(std::string(local).find(" typ relay"), std::string::npos) << std::string(local);
  std::string sent = p.sendBinary(2u << 20, 65536);
  ASSERT_TRUE(p.waitBytes(2u << 20, 30));
  std::lock_guard<std::mutex> l(p.m);
  EXPECT_EQ(p.recvSha.hex(), sent);
}

// ---------------------------------------------------------------- browser

// A tiny signalling relay on 127.0.0.1: serves the page, takes the page's
// messages (POST /up) and hands it the node's (GET /down).
class Relay {
 public:
  std::function<void(const QJsonObject&)> onUp;

  bool start(const std::string& page) {
    page_ = page;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void down(const QJsonObject& o) {
    std::lock_guard<std::mutex> l(m_);
    queue_.push_back(o);
  }
  int port() const { return port_; }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    std::string req;
    char buf[65536];
    size_t bodyAt = std::string::npos, want = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, n);
      if (bodyAt == std::string::npos && (bodyAt = req.find("\r\n\r\n")) != std::string::npos) {
        bodyAt += 4;
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        if (cl != std::string::npos && cl < bodyAt) want = std::stoul(req.substr(cl + 16));
      }
      if (bodyAt != std::string::npos && req.size() >= bodyAt + want) break;
    }
    std::string body = req.substr(bodyAt, want), type = "text/html", out;
    if (req.rfind("GET / ", 0) == 0) {
      out = page_;
    } else if (req.rfind("POST /up ", 0) == 0) {
      auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
      if (onUp && doc.isObject()) onUp(doc.object());
      type = "application/json", out = "{}";
    } else if (req.rfind("GET /down ", 0) == 0) {
      QJsonArray arr;
      for (int i = 0; i < 10 && arr.isEmpty(); i++) {
        {
          std::lock_guard<std::mutex> l(m_);
          while (!queue_.empty()) arr.append(queue_.front()), queue_.pop_front();
        }
        if (arr.isEmpty()) std::this_thread::sleep_for(20ms);
      }
      type = "application/json", out = QJsonDocument(arr).toJson(QJsonDocument::Compact).toStdString();
    } else {
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, r.data(), r.size());
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(out.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::string all = head + out;
    for (size_t off = 0; off < all.size();) {
      ssize_t n = write(c, all.data() + off, all.size() - off);
      if (n <= 0) return;
      off += n;
    }
  }

  std::string page_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::deque<QJsonObject> queue_;
};

// What the page sends: xorshift32 bytes.
std::string pageDigest(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v[i] = x & 0xff;
  }
  return tw_test::sha256Hex(v.data(), n);
}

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
  page.replace(page.find("__SIZE__"), 8, std::to_string(size));

  std::mutex m;
  std::condition_variable cv;
  std::string pageResult, logs;
  size_t bytes = 0, messages = 0;
  tw_test::Sha256 sha;
  std::string label;
  std::shared_ptr<rtc::DataChannel> channel;

  auto node = std::make_shared<rtc::PeerConnection>(rtc::Configuration());
  Relay relay;
  node->onLocalCandidate([&](rtc::Candidate c) {
    relay.down(QJsonObject{{"type", "cand"},
                           {"candidate", QString::fromStdString(std::string(c).substr(2))},
                           {"mid", QString::fromStdString(c.mid())}});
  });
  node->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
    std::weak_ptr<rtc::DataChannel> weak = dc;
    dc->onMessage([&, weak](rtc::message_variant msg) {
      std::unique_lock<std::mutex> l(m);
      if (auto* b = std::get_if<rtc::binary>(&msg)) {
        sha.add(b->data(), b->size());
        bytes += b->size(), messages++;
        return;
      }
      std::string text = std::get<std::string>(msg);
      if (text.rfind("END ", 0) != 0) return;
      std::string mine = sha.hex();
      l.unlock();
      bool ok = text == "END " + std::to_string(bytes) + " " + mine;
      if (auto d = weak.lock()) d->send(std::string(ok ? "OK " : "FAIL ") + mine);
    });
    std::lock_guard<std::mutex> l(m);
    label = dc->label();
    channel = dc;
  });
  relay.onUp = [&](const QJsonObject& o) {
    std::string type = o.value("type").toString().toStdString();
    try {
      if (type == "offer") {
        node->setRemoteDescription(rtc::Description(o.value("sdp").toString().toStdString(), "offer"));
        auto answer = node->localDescription();
        relay.down(QJsonObject{{"type", "answer"}, {"sdp", QString::fromStdString(std::string(*answer))}});
      } else if (type == "cand") {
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
  ASSERT_TRUE(browser.start(chromium,
                            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile, "http://127.0.0.1:" + std::to_string(relay.port()) + "/"},
                            profile + "/../chromium.log"));
  std::unique_lock<std::mutex> l(m);
  bool done = cv.wait_for(l, 45s, [&] { return !pageResult.empty(); });
  std::string expected = pageDigest(size);
  EXPECT_TRUE(done) << logs << tw_test::readFile(profile + "/../chromium.log").substr(0, 4000);
  EXPECT_EQ(label, "tarnwick-data");
  EXPECT_EQ(bytes, size);
  EXPECT_EQ(pageResult, "OK " + expected) << logs;
  l.unlock();
  browser.stop();
  node->resetCallbacks();
  node->close();
  std::lock_guard<std::mutex> l2(m);
  channel.reset();
}

}  // namespace
