// Headless Chromium as a customer's phone: it offers, opens the data channel
// and sends a 20 MB document in upload frames; the node reassembles it,
// checks its digest, hands the same bytes to the window and acknowledges it
// with its proof to the page. Runs in a private network namespace with a
// default route that leads nowhere (browsers offer host candidates only then).
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/job_recovery.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/node_test_access.h"
#include "support/page_relay.h"
#include "support/recording_window.h"
#include "support/rtc_pair.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace tw_test {
namespace {

// Malformed text or JSON that isn't an object yields an empty object, so such a message has an
// empty type and matches none of the relay's cases.
QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// Keeps the digest of each document handed on, and its intake digest.
class DigestWindow : public RecordingWindow {
 public:
  // Hashes the bytes itself instead of relying on the digest argument, so the test can compare
  // what arrived with what the page sent. fromRawData wraps the vector without copying, which
  // holds because the array is used only within this call.
  void notifyFileReceived(const std::string& jobId, const std::string&, const std::vector<unsigned char>& bytes,
                          double, const std::string&, const std::string&, const std::string& digest,
                          bool) override {
    const std::string sha = documentSha256Hex(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    // Taken after the hashing, so a test thread polling taken() is held up only for the append and
    // not for 20 MB of SHA-256.
    std::lock_guard<std::mutex> lk(mu);
    got.push_back({jobId, sha, digest, bytes.size()});
  }
  // sha is computed from the bytes received; intake is the digest argument as the node passed it.
  struct Got {
    std::string token, sha, intake;
    std::size_t size;
  };
  // Returns a copy made under the lock, so the caller can index it while a further notification
  // may still grow the original.
  std::vector<Got> taken() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::vector<Got> got;
};

TEST(DeliveryBrowser, AChromiumPhonesDocumentIsTakenOnAndAcknowledgedWithItsProof) {
  useSharedGstRegistry();
  const std::string chromium = findProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "Chromium is not installed (scripts/test installs it)";
  NetnsOptions o;
  o.defaultRoute = true;
  // Comes before the node, relay and browser are created, because new threads and child processes
  // inherit the network namespace of the thread that starts them. The empty string means success.
  ASSERT_EQ(enterPrivateNetns(o), "");

  // 20 * 1,048,576 = 20,971,520 bytes; the same figure is written into the page and later expected
  // from the window.
  const std::size_t size = 20u << 20;
  const std::string token = "#TRK-PHONE", secret = "0123456789abcdef0123456789abcdef";
  std::string page = readFile(TW_SOURCE_DIR "/tests/data/delivery_phone.html");
  ASSERT_FALSE(page.empty());
  const std::pair<const char*, std::string> fills[] = {{"__SIZE__", std::to_string(size)},
                                                       {"__NONCE__", "00112233445566778899aabbccddeeff"},
                                                       {"__TOKEN__", token},
                                                       {"__SECRET__", secret}};
  // Replaces the first occurrence of each placeholder. If one is missing, find gives npos and
  // replace throws std::out_of_range, so the test can't run with a half-filled page.
  for (const auto& f : fills) page.replace(page.find(f.first), std::string(f.first).size(), f.second);

  LogCapture log;
  // Declared before the node, which is given its address, so it is destroyed after the node even
  // when an ASSERT returns early.
  DigestWindow window;
  auto node = std::make_unique<PrinterNodeApp>(NodeTestAccess::nowhereConfig(),
                                               QString::fromStdString(makeTempDir("browser-node")));
  node->setMainWindow(&window);
  node->activateForTest("outlet-b1");
  PageRelay relay;
  // The downward half of the signalling: what the node sends goes to the page, while onUpText
  // below carries the page's messages up to the node.
  NodeTestAccess::setSendHook(*node, [&relay](const std::string& text) { relay.down(parse(text)); });
  std::mutex m;
  std::string logs, pageSha;
  QJsonObject ack;
  double ackMs = 0;
  relay.onUpText = [&](const std::string& body) {
    const QJsonObject msg = parse(body);
    const QString type = msg.value("type").toString();
    // Signalling returns before m is locked, so the node's handling never runs under the mutex
    // that the waiting test thread polls.
    if (type == "offer" || type == "candidate") return node->handleWebSocketMessage(body, {}, false);
    std::lock_guard<std::mutex> lk(m);
    if (type == "log") logs += msg.value("text").toString().toStdString() + "\n";
    if (type == "sha") pageSha = msg.value("hex").toString().toStdString();
    // The page wraps the node's message in a report of its own, with the elapsed time beside it;
    // only the inner message is checked later.
    if (type == "ack") {
      ack = msg.value("message").toObject();
      ackMs = msg.value("ms").toDouble();
    }
  };
  // Started only once the hook and the handler are in place, so the first message from the page
  // already finds them.
  ASSERT_TRUE(relay.start(page));
  const std::string profile = makeTempDir("chromium-profile");
  ChildProcess browser;
  ASSERT_TRUE(startHeadlessChromium(browser, chromium, relay.port(), profile));
  // An empty object stands for "no acknowledgement yet"; the limit is 90 seconds.
  const bool acked = waitUntil(
      [&] {
        std::lock_guard<std::mutex> lk(m);
        return !ack.isEmpty();
      },
      90000);
  // Held while a failing ASSERT prints logs, which the relay's handler may still be extending. It
  // is a unique_lock so it can be released before the next wait, when the handler may need m
  // again.
  std::unique_lock<std::mutex> lk(m);
  std::string nodeLines;
  for (const auto& l : log.lines())
    if (l.second.find("[WEBRTC]") != std::string::npos || l.second.find("[TRANSFER]") != std::string::npos ||
        l.second.find("[Recovery]") != std::string::npos)
      nodeLines += l.second + "\n";
  ASSERT_TRUE(acked) << logs << nodeLines;
  lk.unlock();

  // The acknowledgement goes out before the hand-off to the window, and the
  // page may report it first.
  waitUntil([&] { return !window.taken().empty(); }, 10000);
  const auto got = window.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, token);
  EXPECT_EQ(got[0].size, size);
  EXPECT_EQ(got[0].sha, pageSha) << "the window holds the bytes the phone sent";
  // Recomputed from the secret and the page's own digest, so the window's intake digest and the
  // acknowledgement's proof are both measured against a value the node did not supply.
  const std::string proof = intakeDigest(secret, pageSha);
  EXPECT_EQ(got[0].intake, proof);
  EXPECT_EQ(ack.value("type").toString().toStdString(), "DOC_ACK");
  EXPECT_EQ(ack.value("token").toString().toStdString(), token);
  EXPECT_EQ(ack.value("proof").toString().toStdString(), proof);
  EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get(token), DeliveryHeld);
  // Printed for information only; no speed is required. For example, 20 MB in 2000 ms prints 10.0
  // MB/s, and a time of zero prints 0.0 instead of dividing by it.
  std::printf("[ delivery ] %zu bytes from Chromium to the DOC_ACK in %.0f ms: %.1f MB/s\n", size, ackMs,
              ackMs > 0 ? static_cast<double>(size) / (1024.0 * 1024.0) / (ackMs / 1000.0) : 0.0);

  // The page is told to hang up while the browser still runs, and the window is detached only
  // after the node has stopped.
  relay.down(QJsonObject{{"type", "hangup"}});
  browser.stop();
  node->stop();
  node->setMainWindow(nullptr);
}

}  // namespace
}  // namespace tw_test
