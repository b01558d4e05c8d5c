/*
 * Connects two peers inside one test process, sends numbered binary messages from one to the other
 * and records what arrives, so that a test can compare order, size and hash. start() hangs up the
 * callbacks, then exchanges offer and answer in one synchronous run, while candidates found
 * meanwhile are queued until the receiving side has its remote description. The callbacks write
 * their records under m, and the wait methods sleep on cv until those records satisfy them.
 * sendBinary() returns the hash of what it sent, to be held against recvSha once waitBytes() has
 * succeeded. closeAll() must detach the callbacks before the object goes, because they hold a bare
 * pointer to it.
 */
#pragma once
// Two rtc peers in one process, as the phone ("phone": makes the channel and
// the offer) and the node ("node": answers), with in-memory signalling that
// carries only texts: SDP, type words, candidate lines and mids.
#include <mbedtls/sha256.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtc/rtc.h"

namespace tw_test {

// Hashes a whole buffer in one call; the final 0 selects SHA-256 rather than SHA-224. Each byte
// gives two lower-case digits, high half first: 0xAF becomes hx[10], hx[15], "af".
inline std::string sha256Hex(const void* data, size_t n) {
  unsigned char d[32];
  mbedtls_sha256(static_cast<const unsigned char*>(data), n, d, 0);
  static const char* hx = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) s += hx[c >> 4], s += hx[c & 15];
  return s;
}

// The same hash built up piece by piece, for data that arrives in messages. hex() finishes the
// context and nothing restarts it, so call it once, after the last add().
class Sha256 {
 public:
  Sha256() { mbedtls_sha256_init(&c_), mbedtls_sha256_starts(&c_, 0); }
  ~Sha256() { mbedtls_sha256_free(&c_); }
  void add(const void* p, size_t n) { mbedtls_sha256_update(&c_, static_cast<const unsigned char*>(p), n); }
  std::string hex() {
    unsigned char d[32];
    mbedtls_sha256_finish(&c_, d);
    static const char* hx = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) s += hx[c >> 4], s += hx[c & 15];
    return s;
  }

 private:
  mbedtls_sha256_context c_;
};

// Deterministic test bytes.
inline std::vector<std::byte> patternBytes(size_t n, uint64_t seed) {
  std::vector<std::byte> v(n);
  // The + 1 lets seed 0 start from state 1; a xorshift generator that starts at 0 never leaves it.
  // The same seed gives the same bytes, and a shorter run is the beginning of a longer one.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v[i] = static_cast<std::byte>(x >> 24);
  }
  return v;
}

struct RtcPair {
  using clock = std::chrono::steady_clock;
  std::shared_ptr<rtc::PeerConnection> phone, node;
  std::shared_ptr<rtc::DataChannel> phoneDc, nodeDc;

  // Guards the records below, which the library's own threads write. Hold it when reading them
  // while the peers are alive.
  std::mutex m;
  std::condition_variable cv;
  bool phoneOpen = false, phoneClosed = false, nodeClosed = false, low = false;
  bool phoneReady = false, nodeReady = false;  // remote description set
  std::vector<rtc::Candidate> toPhone, toNode; // candidates waiting for it
  std::vector<std::string> phoneCandLines, phoneCandMids, nodeCandLines, nodeCandMids;
  std::vector<std::string> phoneDescTypes, nodeDescTypes;
  std::vector<rtc::PeerConnection::State> nodeStates;
  std::vector<rtc::PeerConnection::GatheringState> nodeGathering;
  std::string nodeLabel;
  std::string answerTypeRightAfter;  // node->localDescription() type right after setRemoteDescription
  std::vector<std::string> texts;
  // Binary messages only; text messages go to texts and leave these counters and the hash alone.
  size_t recvBytes = 0, recvMsgs = 0;
  // Once false it stays false: one message out of turn marks the whole run.
  bool inOrder = true;
  Sha256 recvSha;
  clock::time_point tStart, tOpen, tLastRecv;

  // node-side message hook (true: handled, do not count)
  void start(const rtc::Configuration& phoneCfg, const rtc::Configuration& nodeCfg) {
    phone = std::make_shared<rtc::PeerConnection>(phoneCfg);
    node = std::make_shared<rtc::PeerConnection>(nodeCfg);
    tStart = clock::now();
    // The lock that lk() returns is a temporary living to the end of the full expression, so the
    // push_back after the comma still runs under m.
    phone->onLocalDescription([this](rtc::Description d) { lk(), phoneDescTypes.push_back(d.typeString()); });
    node->onLocalDescription([this](rtc::Description d) { lk(), nodeDescTypes.push_back(d.typeString()); });
    phone->onLocalCandidate([this](rtc::Candidate c) {
      // The candidate crosses as text and is parsed again for the other side, so no library object
      // is shared between the peers.
      std::string line = c;
      std::lock_guard<std::mutex> l(m);
      phoneCandLines.push_back(line);
      phoneCandMids.push_back(c.mid());
      deliver(node, nodeReady, toNode, rtc::Candidate(line, c.mid()));
    });
    node->onLocalCandidate([this](rtc::Candidate c) {
      std::string line = c;
      std::lock_guard<std::mutex> l(m);
      nodeCandLines.push_back(line);
      nodeCandMids.push_back(c.mid());
      // the phone gets it the way some phones send it: no a=, no mid
      deliver(phone, phoneReady, toPhone, rtc::Candidate(line.substr(2)));
    });
    node->onStateChange([this](rtc::PeerConnection::State s) {
      std::lock_guard<std::mutex> l(m);
      nodeStates.push_back(s);
      cv.notify_all();
    });
    node->onGatheringStateChange([this](rtc::PeerConnection::GatheringState g) { lk(), nodeGathering.push_back(g); });
    node->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
      std::string label = dc->label();
      dc->onMessage([this](rtc::message_variant msg) {
        std::lock_guard<std::mutex> l(m);
        if (auto* b = std::get_if<rtc::binary>(&msg)) {
          uint64_t seq = 0;
          // Sender and receiver share one process, so the number is copied in the machine's own
          // byte order.
          if (b->size() >= 8) std::memcpy(&seq, b->data(), 8);
          // Compared before recvMsgs is raised: the first message must carry 0, the second 1. A
          // message under 8 bytes reads as 0 and so fits only as the first.
          if (seq != recvMsgs) inOrder = false;
          recvSha.add(b->data(), b->size());
          recvBytes += b->size();
          recvMsgs++;
          tLastRecv = clock::now();
        } else {
          texts.push_back(std::get<std::string>(msg));
        }
        cv.notify_all();
      });
      dc->onClosed([this] { std::lock_guard<std::mutex> l(m); nodeClosed = true; cv.notify_all(); });
      std::lock_guard<std::mutex> l(m);
      nodeLabel = label;
      // Published after the message handler is set, so whoever sees nodeDc in waitOpen() can send
      // without losing the first message.
      nodeDc = dc;
      cv.notify_all();
    });
    phoneDc = phone->createDataChannel("tarnwick-data");
    phoneDc->onOpen([this] { std::lock_guard<std::mutex> l(m); phoneOpen = true; tOpen = clock::now(); cv.notify_all(); });
    phoneDc->onClosed([this] { std::lock_guard<std::mutex> l(m); phoneClosed = true; cv.notify_all(); });
    phoneDc->onBufferedAmountLow([this] { std::lock_guard<std::mutex> l(m); low = true; cv.notify_all(); });

    // offer -> answer, carried as texts
    phone->setLocalDescription();
    auto offer = phone->localDescription();
    node->setRemoteDescription(rtc::Description(std::string(*offer), offer->typeString()));
    // Read at once, without waiting: the node is expected to answer inside setRemoteDescription().
    // If it has not, answerTypeRightAfter is left "".
    auto answer = node->localDescription();
    answerTypeRightAfter = answer ? answer->typeString() : "";
    // Must follow the node's setRemoteDescription(), since the library refuses candidates before
    // it has a remote description.
    flush(node, nodeReady, toNode);
    if (answer) phone->setRemoteDescription(rtc::Description(std::string(*answer), answer->typeString()));
    flush(phone, phoneReady, toPhone);
  }

  // True when the phone's channel is open and the node has been handed its end; false after the
  // time limit. An opening that came before the call counts too.
  bool waitOpen(int seconds) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return phoneOpen && nodeDc; });
  }

  // Sends `total` bytes of pattern data in messages of `chunk` bytes, each
  // starting with its 8-byte sequence number; returns the SHA-256 sent.
  std::string sendBinary(size_t total, size_t chunk, uint64_t seed = 7) {
    // chunk must not be 0, or the loop never advances. For total 100000 and chunk 65536 it sends
    // 65536 bytes numbered 0, then 34464 numbered 1. Numbers restart at 0 on each call while
    // recvMsgs runs on, so inOrder suits one call per pair.
    auto data = patternBytes(total, seed);
    Sha256 sha;
    phoneDc->setBufferedAmountLowThreshold(1 << 20);
    uint64_t seq = 0;
    for (size_t off = 0; off < total; off += chunk, seq++) {
      size_t n = std::min(chunk, total - off);
      if (n >= 8) std::memcpy(&data[off], &seq, 8);
      // Sending pauses above 4 MiB of queued data and the low mark is 1 MiB. The signal may come
      // just before low is cleared, so the wait lasts at most 50 ms and the amount is then read
      // again.
      while (phoneDc->bufferedAmount() > (4u << 20)) {
        std::unique_lock<std::mutex> l(m);
        low = false;
        cv.wait_for(l, std::chrono::milliseconds(50), [&] { return low; });
      }
      phoneDc->send(&data[off], n);
      // Hashed after the number was written into the data, so the result covers exactly the bytes
      // sent.
      sha.add(&data[off], n);
    }
    return sha.hex();
  }

  // Counts from the start of the pair, so after a second send total must be the sum of both.
  bool waitBytes(size_t total, int seconds) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return recvBytes >= total; });
  }

  // pred runs with m held and must not lock it. Description types, candidates and gathering states
  // are recorded without a notify, so a pred on those may be noticed only at the next other event
  // or at the time limit.
  template <class P>
  bool waitFor(int ms, P pred) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
  }

  // May be called more than once, as the destructor calls it again; the pointers are null by then.
  void closeAll() {
    for (auto* dc : {&phoneDc, &nodeDc})
      if (*dc) (*dc)->resetCallbacks();
    if (phone) phone->resetCallbacks(), phone->close();
    if (node) node->resetCallbacks(), node->close();
    std::shared_ptr<rtc::DataChannel> a, b;
    {
      std::lock_guard<std::mutex> l(m);
      // The channels are taken out under m but released after it, so their teardown cannot block
      // on a callback waiting for the same lock.
      a.swap(phoneDc), b.swap(nodeDc);
    }
    a.reset(), b.reset();
    phone.reset(), node.reset();
  }
  ~RtcPair() { closeAll(); }

 private:
  std::unique_lock<std::mutex> lk() { return std::unique_lock<std::mutex>(m); }
  // under m
  static void deliver(const std::shared_ptr<rtc::PeerConnection>& to, bool ready, std::vector<rtc::Candidate>& q,
                      rtc::Candidate c) {
    // Checked under the lock flush() takes, so a candidate is either queued before the flush or
    // passed on directly after it, and none is stranded in between.
    if (!ready || !to)
      q.push_back(std::move(c));
    else
      to->addRemoteCandidate(c);
  }
  void flush(const std::shared_ptr<rtc::PeerConnection>& to, bool& ready, std::vector<rtc::Candidate>& q) {
    std::lock_guard<std::mutex> l(m);
    ready = true;
    for (auto& c : q) to->addRemoteCandidate(c);
    q.clear();
  }
};

// Binds to loopback, so a pair needs no other network interface.
inline rtc::Configuration loopbackConfig() {
  rtc::Configuration c;
  c.bindAddress = "127.0.0.1";
  return c;
}

// One gst registry for all test processes instead of a fresh scan per
// private HOME.
inline void useSharedGstRegistry() {
#ifdef TW_BINARY_DIR
  // The final 0 keeps a GST_REGISTRY that is already set. Call this before GStreamer is
  // initialised, as the registry is read then.
  setenv("GST_REGISTRY", TW_BINARY_DIR "/gst-registry.bin", 0);
#endif
}

}  // namespace tw_test
