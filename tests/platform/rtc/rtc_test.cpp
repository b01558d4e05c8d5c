// The rtc adapter: two peers in one process on 127.0.0.1.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process_threads.h"
#include "platform/rtc/rtc.h"
#include "support/rtc_pair.h"
#include "support/test_support.h"
#include "support/waiting.h"

using namespace std::chrono_literals;
using tw_test::RtcPair;

namespace {

class RtcTest : public ::testing::Test {
 protected:
  void SetUp() override { tw_test::useSharedGstRegistry(); }
};

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Threads of this process whose name starts with prefix and ends with suffix.
int threadsNamedLike(const std::string& prefix, const std::string& suffix) {
  int n = 0;
  for (std::uint32_t tid : platform::listProcessThreadIds()) {
    const std::string name = platform::threadName(tid);
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      n++;
  }
  return n;
}

using tw_test::rssKb;

}  // namespace

TEST(RtcTexts, IceServersFromUrlsAndTurnFields) {
  struct Case {
    const char* url;
    const char* host;
    int port;  // -1: must throw
  } cases[] = {
      {"stun:stun.example.net:19302", "stun.example.net", 19302},
      {"stun:127.0.0.1", "127.0.0.1", 3478},
      {"stun://127.0.0.1:3479", "127.0.0.1", 3479},
      {"stun:[::1]:5000", "::1", 5000},
      {"stun:host:0", "", -1},
      {"stun:host:70000", "", -1},
      {"stun:host:12ab", "", -1},
      {"stun:", "", -1},
      {"turn:host:3478", "", -1},
      {"nonsense", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.port < 0) {
      EXPECT_THROW(rtc::IceServer{c.url}, std::invalid_argument);
      continue;
    }
    rtc::IceServer s(c.url);
    EXPECT_EQ(s.type, rtc::IceServer::Type::Stun);
    EXPECT_EQ(s.hostname, c.host);
    EXPECT_EQ(s.port, c.port);
  }
  rtc::IceServer t("turn.example.net", 3478, "user", "p+/=@w");
  EXPECT_EQ(t.type, rtc::IceServer::Type::Turn);
  EXPECT_EQ(t.relayType, rtc::IceServer::RelayType::TurnUdp);
  EXPECT_EQ(t.password, "p+/=@w");
}

TEST(RtcTexts, CandidatesAndDescriptions) {
  const std::string bare = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  struct Case {
    std::string in, mid;
    bool ok;
  } cases[] = {
      {bare, "0", true},
      {"a=" + bare, "", true},
      {"a=" + bare + "\r\n", "0", true},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40000", "", false},
      {"a=ice-ufrag:abcd", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (!c.ok) {
      EXPECT_THROW(rtc::Candidate(c.in, c.mid), std::invalid_argument);
      continue;
    }
    rtc::Candidate cand(c.in, c.mid);
    EXPECT_EQ(std::string(cand), "a=" + bare);
    EXPECT_EQ(cand.mid(), c.mid);
  }
  rtc::Description d("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n", "offer");
  EXPECT_EQ(d.type(), rtc::Description::Type::Offer);
  EXPECT_EQ(d.typeString(), "offer");
  EXPECT_EQ(d.mids(), std::vector<std::string>{"data"});
  EXPECT_EQ(rtc::Description("v=0\r\n", "answer").type(), rtc::Description::Type::Answer);
  EXPECT_EQ(rtc::Description("v=0\r\n", "bogus").typeString(), "unspec");
}

// The node's road: answer ready at once, trickled candidates with mids, the
// phone's channel announced, 8 MiB in order with the same digest, text as
// text, the 64 KiB limit and empty messages refused without harm, and the
// phone's close reaching the node.
TEST_F(RtcTest, TwoPeersTransferInOrderAndClose) {
  RtcPair p;
  p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
  EXPECT_EQ(p.answerTypeRightAfter, "answer");
  ASSERT_TRUE(p.waitOpen(20)) << "channel did not open";
  EXPECT_EQ(p.nodeLabel, "tarnwick-data");
  {
    std::lock_guard<std::mutex> l(p.m);
    EXPECT_EQ(p.phoneDescTypes, std::vector<std::string>{"offer"});
    EXPECT_EQ(p.nodeDescTypes, std::vector<std::string>{"answer"});
    ASSERT_FALSE(p.phoneCandLines.empty());
    ASSERT_FALSE(p.nodeCandLines.empty());
    for (size_t i = 0; i < p.phoneCandLines.size(); i++) {
      EXPECT_EQ(p.phoneCandLines[i].rfind("a=candidate:", 0), 0u) << p.phoneCandLines[i];
      EXPECT_EQ(p.phoneCandMids[i], p.phone->localDescription()->mids().at(0));
    }
    for (size_t i = 0; i < p.nodeCandLines.size(); i++) {
      EXPECT_EQ(p.nodeCandLines[i].rfind("a=candidate:", 0), 0u) << p.nodeCandLines[i];
      EXPECT_NE(p.nodeCandLines[i].find("127.0.0.1"), std::string::npos) << p.nodeCandLines[i];
      EXPECT_EQ(p.nodeCandMids[i], p.node->localDescription()->mids().at(0));
    }
    EXPECT_NE(std::find(p.nodeStates.begin(), p.nodeStates.end(), rtc::PeerConnection::State::Connected),
              p.nodeStates.end());
  }
  rtc::Candidate local("candidate:0 1 UDP 1 0.0.0.0 9 typ host"), remote = local;
  ASSERT_TRUE(p.node->getSelectedCandidatePair(&local, &remote));
  EXPECT_NE(std::string(local).find("127.0.0.1"), std::string::npos) << std::string(local);
  EXPECT_NE(std::string(remote).find("127.0.0.1"), std::string::npos) << std::string(remote);
  auto remoteDesc = p.node->remoteDescription();
  ASSERT_TRUE(remoteDesc);
  EXPECT_EQ(remoteDesc->type(), rtc::Description::Type::Offer);

  const size_t total = 8u << 20;
  std::string sent = p.sendBinary(total, 65536);
  ASSERT_TRUE(p.waitBytes(total, 60)) << "received " << p.recvBytes;
  {
    std::lock_guard<std::mutex> l(p.m);
    EXPECT_EQ(p.recvBytes, total);
    EXPECT_EQ(p.recvMsgs, total / 65536);
    EXPECT_TRUE(p.inOrder);
    EXPECT_EQ(p.recvSha.hex(), sent);
  }

  EXPECT_THROW(p.phoneDc->send(rtc::binary(65537, std::byte{1})), std::invalid_argument);
  EXPECT_THROW(p.phoneDc->send(rtc::binary()), std::invalid_argument);
  EXPECT_TRUE(p.phoneDc->send(std::string("END 8388608 ") + sent));
  EXPECT_THROW(p.phoneDc->send(std::string("")), std::invalid_argument);
  EXPECT_TRUE(p.phoneDc->send(std::string("after")));
  ASSERT_TRUE(p.waitFor(5000, [&] { return p.texts.size() >= 2; }));
  {
    std::lock_guard<std::mutex> l(p.m);
    EXPECT_EQ(p.texts[0], "END 8388608 " + sent);
    EXPECT_EQ(p.texts[1], "after");
    EXPECT_EQ(p.recvBytes, total) << "a text arrived as binary";
  }
  EXPECT_TRUE(p.phoneDc->isOpen()) << "a refused send harmed the channel";

  p.phoneDc->close();
  EXPECT_TRUE(p.waitFor(5000, [&] { return p.nodeClosed; })) << "the node did not see the phone's close";
  EXPECT_THROW(p.phoneDc->send(std::string("late")), std::runtime_error);
}

TEST_F(RtcTest, NodeCloseReachesThePhone) {
  RtcPair p;
  p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
  ASSERT_TRUE(p.waitOpen(20));
  p.nodeDc->close();
  EXPECT_TRUE(p.waitFor(5000, [&] { return p.phoneClosed; }));
  // closing the node's connection reports closed to its own callback
  p.node->close();
  EXPECT_TRUE(p.waitFor(5000, [&] {
    return !p.nodeStates.empty() && p.nodeStates.back() == rtc::PeerConnection::State::Closed;
  }));
}

// After resetCallbacks() has returned nothing is called any more, also while
// messages keep arriving and the connection goes down.
TEST_F(RtcTest, NoCallbackAfterResetCallbacks) {
  RtcPair p;
  p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
  ASSERT_TRUE(p.waitOpen(20));
  std::atomic<int> late{0};
  std::atomic<bool> reset{false};
  p.nodeDc->onMessage([&](rtc::message_variant) {
    if (reset) late++;
    std::this_thread::sleep_for(1ms);  // keep a callback running while we reset
  });
  p.node->onStateChange([&](rtc::PeerConnection::State) {
    if (reset) late++;
  });
  std::thread sender([&] {
    for (int i = 0; i < 400; i++) {
      try {
        p.phoneDc->send(rtc::binary(1000, std::byte{2}));
      } catch (...) {
        return;
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::this_thread::sleep_for(40ms);
  p.nodeDc->resetCallbacks();
  p.node->resetCallbacks();
  reset = true;
  sender.join();
  p.phone->close();  // the node's state changes now go unreported
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late.load(), 0);
}

// The last reference dropped inside onDataChannel, on the connection's own
// thread, and errors raised as exceptions with a text.
TEST_F(RtcTest, DroppedInsideCallbackAndErrors) {
  auto cfg = tw_test::loopbackConfig();
  {
    auto node = std::make_shared<rtc::PeerConnection>(cfg);
    EXPECT_THROW(node->addRemoteCandidate(rtc::Candidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0")),
                 std::logic_error);
    try {
      node->setRemoteDescription(rtc::Description("this is not sdp", "offer"));
      ADD_FAILURE() << "a broken offer was accepted";
    } catch (const std::exception& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
  auto phone = std::make_shared<rtc::PeerConnection>(cfg);
  auto node = std::make_shared<rtc::PeerConnection>(cfg);
  std::mutex m;
  std::condition_variable cv;
  bool dropped = false;
  std::shared_ptr<rtc::PeerConnection> holder = node;
  std::weak_ptr<rtc::PeerConnection> weakNode = node;
  // Candidates gathered before the far side has its remote description
  // would be refused there; they wait and go over once it has.
  std::mutex cm;
  bool nodeReady = false, phoneReady = false;
  std::vector<rtc::Candidate> toNode, toPhone;
  auto tryAdd = [](const std::shared_ptr<rtc::PeerConnection>& to, const rtc::Candidate& c) {
    try {
      if (to) to->addRemoteCandidate(c);
    } catch (...) {
    }
  };
  node->onDataChannel([&](std::shared_ptr<rtc::DataChannel> ch) {
    ch.reset();      // the channel ...
    holder.reset();  // ... and the connection: last references, on this thread
    std::lock_guard<std::mutex> l(m);
    dropped = true;
    cv.notify_all();
  });
  phone->onLocalCandidate([&, weakNode](rtc::Candidate c) {
    {
      std::lock_guard<std::mutex> l(cm);
      if (!nodeReady) return toNode.push_back(c);
    }
    tryAdd(weakNode.lock(), c);
  });
  node->onLocalCandidate([&, phone](rtc::Candidate c) {
    {
      std::lock_guard<std::mutex> l(cm);
      if (!phoneReady) return toPhone.push_back(c);
    }
    tryAdd(phone, c);
  });
  auto dc = phone->createDataChannel("tarnwick-data");
  phone->setLocalDescription();
  node->setRemoteDescription(*phone->localDescription());
  EXPECT_THROW(node->addRemoteCandidate(rtc::Candidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "nope")),
               std::invalid_argument);
  std::vector<rtc::Candidate> waiting;
  {
    std::lock_guard<std::mutex> l(cm);
    nodeReady = true;
    waiting.swap(toNode);
  }
  for (auto& c : waiting) tryAdd(node, c);
  phone->setRemoteDescription(*node->localDescription());
  {
    std::lock_guard<std::mutex> l(cm);
    phoneReady = true;
    waiting.swap(toPhone);
  }
  for (auto& c : waiting) tryAdd(phone, c);
  node.reset();
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return dropped; }));
  l.unlock();
  for (int i = 0; i < 100 && !weakNode.expired(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weakNode.expired());
  if (auto n = weakNode.lock()) n->resetCallbacks();  // only when the drop never came
  phone->resetCallbacks();
  phone->close();
}

// 20 connect/transfer/close rounds: no thread left behind, and memory in use
// (after returning free heap pages) stays within 5 MB.
TEST_F(RtcTest, TwentyRoundsLeaveNoThreadsOrMemory) {
  auto settleThreads = [](int want) {
    int n = threadCount();
    for (int i = 0; i < 100 && n > want; i++) std::this_thread::sleep_for(10ms), n = threadCount();
    return n;
  };
  int baseThreads = 0;
  long baseRss = 0;
  // glibc gives new threads fresh heap arenas and keeps them: with one arena
  // the figure shows what is really held
  mallopt(M_ARENA_MAX, 1);
  for (int round = 0; round < 21; round++) {
    {
      RtcPair p;
      p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
      ASSERT_TRUE(p.waitOpen(20)) << "round " << round;
      std::string sent = p.sendBinary(1u << 20, 65536, round);
      ASSERT_TRUE(p.waitBytes(1u << 20, 30)) << "round " << round;
      std::lock_guard<std::mutex> l(p.m);
      ASSERT_EQ(p.recvSha.hex(), sent) << "round " << round;
    }
    if (round == 0) {  // the first round pays for plugins and the certificate
      malloc_trim(0);
      baseThreads = settleThreads(0);
      baseRss = rssKb();
    }
  }
  int threads = settleThreads(baseThreads);
  malloc_trim(0);
  long rss = rssKb();
  std::printf("[rtc] 20 rounds: threads %d -> %d, RSS %ld kB -> %ld kB (%+ld kB)\n", baseThreads, threads, baseRss,
              rss, rss - baseRss);
  EXPECT_LE(threads, baseThreads);
  EXPECT_LT(rss - baseRss, 5 * 1024);
}

// A connection maps no ports on the router: libnice's UPnP would run a thread
// of its own beside each connection's (named after it, as it starts it), which
// outlived the connection by seconds. The connection itself still works, and
// its thread ends with it.
TEST_F(RtcTest, AConnectionRunsNoPortMappingBesideIt) {
  {
    RtcPair p;
    p.start(tw_test::loopbackConfig(), tw_test::loopbackConfig());
    ASSERT_TRUE(p.waitOpen(20)) << "channel did not open";
    p.sendBinary(1u << 16, 65536);
    ASSERT_TRUE(p.waitBytes(1u << 16, 30)) << "received " << p.recvBytes;
    // Candidates are gathered by now, which is when a port mapping starts.
    EXPECT_EQ(threadsNamedLike("webrtcbin", ":pc"), 2) << "one thread for each of the two connections";
  }
  EXPECT_TRUE(tw_test::waitUntil([] { return threadsNamedLike("webrtcbin", ":pc") == 0; }, 5000))
      << threadsNamedLike("webrtcbin", ":pc") << " connection threads left";
}
