/*
 * Serves one test page over HTTP on loopback and passes JSON messages between that page and the
 * test. A single thread accepts connections and answers them one after another. Messages from the
 * page go straight to the callbacks on that thread, while messages for the page wait in a queue,
 * guarded by a mutex, until the page asks. Set the callbacks before start(), because the thread
 * reads them without a lock. The remaining helpers launch the browser and compute the digest to
 * expect.
 */
#pragma once
// The browser phone's side of the tests: a tiny HTTP relay that serves a
// test page and carries its signalling, and the digest of what the pages send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/rtc_pair.h"
#include "support/test_support.h"

namespace tw_test {

// A tiny signalling relay on 127.0.0.1: serves the page, takes the page's
// messages (POST /up) and hands it the node's (GET /down).
class PageRelay {
 public:
  // Runs on the relay's thread before the page gets its reply, so a slow callback holds up the
  // other requests too. Bodies that are not a JSON object are not passed on here, though onUpText
  // still gets them.
  std::function<void(const QJsonObject&)> onUp;
  // The same message as the page wrote it.
  std::function<void(const std::string&)> onUpText;

  bool start(const std::string& page) {
    page_ = page;
    // Pages that speak the node's own signalling share its phone side.
    const std::string mark = "__NODE_PHONE__";
    const std::size_t at = page_.find(mark);
    // Replaces the first mark only; a page without one is served as it stands.
    if (at != std::string::npos) page_.replace(at, mark.size(), readFile(TW_SOURCE_DIR "/tests/data/node_phone.js"));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the kernel picks a free port and getsockname writes it back into a.
    // On failure no thread runs, and the destructor closes the socket.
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
  ~PageRelay() {
    stop_ = true;
    // Joined before the close, since run() still polls fd_ until it sees stop_.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice stop_ when no one connects.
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
      // A client silent for 2 s is dropped without a reply, so it can't block the single thread
      // for good.
      if (poll(&p, 1, 2000) <= 0) return;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, n);
      if (bodyAt == std::string::npos && (bodyAt = req.find("\r\n\r\n")) != std::string::npos) {
        bodyAt += 4;
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        // Both spellings of the header name are 16 characters long with colon and space. A match
        // beyond bodyAt is body text and doesn't count. With bodyAt 80 and a length of 12, reading
        // ends at 92 bytes; without the header, want stays 0.
        if (cl != std::string::npos && cl < bodyAt) want = std::stoul(req.substr(cl + 16));
      }
      if (bodyAt != std::string::npos && req.size() >= bodyAt + want) break;
    }
    std::string body = req.substr(bodyAt, want), type = "text/html", out;
    if (req.rfind("GET / ", 0) == 0) {
      out = page_;
    } else if (req.rfind("POST /up ", 0) == 0) {
      auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
      if (onUpText) onUpText(body);
      if (onUp && doc.isObject()) onUp(doc.object());
      type = "application/json", out = "{}";
    } else if (req.rfind("GET /down ", 0) == 0) {
      QJsonArray arr;
      // Holds the request for up to 10 rounds of 20 ms, about 200 ms, then answers with an empty
      // array, which saves the page from asking in a tight loop.
      for (int i = 0; i < 10 && arr.isEmpty(); i++) {
        {
          // Locked for the draining alone, so down() can add messages during the sleep. Each
          // message is handed out once, in order.
          std::lock_guard<std::mutex> l(m_);
          while (!queue_.empty()) arr.append(queue_.front()), queue_.pop_front();
        }
        if (arr.isEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    // write may take just part of a large page, so the loop goes on from off until everything is
    // sent.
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
inline std::string pageDigest(size_t n) {
  std::vector<unsigned char> v(n);
  // The seed and the shifts must match the page's script, or the digests differ. The first round
  // turns 0x12345678 into 0x87985AA5, so the first byte is 0xA5.
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v[i] = x & 0xff;
  }
  return tw_test::sha256Hex(v.data(), n);
}

// Headless Chromium on the relay's page, its output in profile/../chromium.log.
inline bool startHeadlessChromium(ChildProcess& browser, const std::string& chromium, int port,
                                  const std::string& profile) {
  // The profile folder must exist already, as the log's path runs through it and is opened before
  // the browser starts. A true result means the process was started, not that the page has loaded.
  return browser.start(chromium,
                       {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, "http://127.0.0.1:" + std::to_string(port) + "/"},
                       profile + "/../chromium.log");
}

}  // namespace tw_test
