#pragma once
// Upload frames as a phone sends them, and a serving node on a scratch state
// folder whose outgoing signalling messages are collected.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "jobs/order_number.h"
#include "support/node_test_access.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace tw_test {

using Frame = std::vector<unsigned char>;

inline Frame headerFrame(const std::string& json) {
  Frame f{0x01};
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

// Chunk `index` carrying `bytes` document bytes of `fill`.
inline Frame chunkFrame(std::uint32_t index, std::size_t bytes, unsigned char fill = 0x5A) {
  Frame f{0x02, static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
          static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  f.insert(f.end(), bytes, fill);
  return f;
}

inline Frame endFrame() { return Frame{0x03}; }

inline std::string logRef(const std::string& token) { return jobRef(token); }

// One member of a JSON message as text ("" when absent or not a string).
inline std::string member(const std::string& json, const char* name) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json))
      .object()
      .value(QString::fromLatin1(name))
      .toString()
      .toStdString();
}
inline bool hasMember(const std::string& json, const char* name) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().contains(QString::fromLatin1(name));
}

// The one message sent is a "corrupt" refusal of the job with this sentence.
inline void expectCorruptRefusal(const std::vector<std::string>& sent, const std::string& token,
                                 const std::string& reason) {
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(member(sent[0], "type"), "DELIVERY_FAILED");
  EXPECT_EQ(member(sent[0], "refusal"), "corrupt");
  EXPECT_EQ(member(sent[0], "reason"), reason);
  EXPECT_EQ(member(sent[0], "token"), token);
}

// The uploads' and relay sessions' clock, moved by the test: while one
// lives, E2EE::clockMs() reads it (the node's sweep in the signalling loop
// too).
class UploadClock {
 public:
  explicit UploadClock(std::int64_t startMs = 50000000) {
    now_.store(startMs);
    E2EE::setClockForTest(&read);
  }
  ~UploadClock() { E2EE::setClockForTest(nullptr); }
  UploadClock(const UploadClock&) = delete;
  UploadClock& operator=(const UploadClock&) = delete;
  std::int64_t now() const { return now_.load(); }
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  static std::int64_t read() { return now_.load(); }
  static inline std::atomic<std::int64_t> now_{0};
};

class UploadNode : public ::testing::Test {
 protected:
  void SetUp() override {
    E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
    node = std::make_unique<PrinterNodeApp>(nodeConfig(), QString::fromStdString(makeTempDir("upload")));
    NodeTestAccess::setSendHook(*node, [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(t);
      ++sentEver;
    });
    node->activateForTest("outlet-u");
    takeSent();
  }
  // The node's endpoints: nowhere unless a test serves them.
  virtual NodeConfig nodeConfig() const { return NodeTestAccess::nowhereConfig(); }
  void TearDown() override { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

  void frame(const std::string& key, const Frame& f) { node->handleIncomingFrame(key, f); }
  void header(const std::string& key, const std::string& json) { frame(key, headerFrame(json)); }
  // Chunks 0, 1, ... of `each` bytes until `total` bytes went.
  void chunks(const std::string& key, std::size_t total, std::size_t each) {
    std::uint32_t i = 0;
    for (std::size_t sentBytes = 0; sentBytes < total; sentBytes += each)
      frame(key, chunkFrame(i++, std::min(each, total - sentBytes)));
  }
  void end(const std::string& key) { frame(key, endFrame()); }

  // The messages sent since the last call.
  std::vector<std::string> takeSent() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
  // A copy: its buffer keeps the bytes, not the capacity (see transferBuffer).
  TransferState state(const std::string& key) {
    auto t = NodeTestAccess::transfer(*node, key);
    EXPECT_TRUE(t.has_value()) << "no upload under " << key;
    return t ? std::move(*t) : TransferState();
  }

  std::unique_ptr<PrinterNodeApp> node;
  std::mutex mu;
  std::vector<std::string> sent;
  // Every message sent since the start; takeSent leaves it.
  std::size_t sentEver = 0;
};

// The same node with its service API at the stand-in; stopped (its workers
// joined) at the end.
class ServedUploadNode : public UploadNode {
 protected:
  NodeConfig nodeConfig() const override {
    NodeConfig c = NodeTestAccess::nowhereConfig();
    c.apiUrl = svc.baseUrl();
    return c;
  }
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    UploadNode::SetUp();
  }
  void TearDown() override {
    if (node) node->stop();
    UploadNode::TearDown();
  }

  StandIn svc;
};

}  // namespace tw_test
