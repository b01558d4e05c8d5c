// The per-document limit, the in-flight budget (also under 32 uploads racing
// for it) and the idle sweep of uploads and relay sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "foundation/json_reader.h"
#include "support/log_capture.h"
#include "support/upload_node.h"

namespace tw_test {
namespace {

constexpr std::size_t kLimit = 52428800;
const char kBusyReason[] = "The outlet is receiving other documents right now. Try again in a minute.";
const char kTooLargeReason[] = "This file is larger than the 50 MB limit. Try splitting it or reducing the quality.";

std::string handBuilt(const std::string& token, const char* reason) {
  return "{\"type\":\"DELIVERY_FAILED\",\"originalType\":\"PRINT_JOB\",\"token\":\"" + token + "\",\"reason\":\"" +
         reason + "\"}";
}

// The one message sent is a DOC_ACK.
void expectOnlyDocAck(const std::vector<std::string>& sent) {
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(member(sent[0], "type"), "DOC_ACK");
}

using Budget = UploadNode;

// One phone's uploads (relay sessions it opened): what it declares beside
// its own upload is admitted only into the space left free.
TEST_F(Budget, HeadersAreAdmittedOnlyIntoFreeSpace) {
  for (const char* id : {"0000000a", "0000000b", "0000000c"}) NodeTestAccess::setSessionOwner(*node, id, "phone1");
  NodeTestAccess::setInFlightBudget(*node, 1000);
  header("ws-0000000a", R"({"token":"#TRK-A","fileSize":800})");
  EXPECT_TRUE(takeSent().empty());

  LogCapture log;
  header("ws-0000000b", R"({"token":"#TRK-B","fileSize":300,"sha256":"ab"})");
  EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-B", kBusyReason)});
  EXPECT_TRUE(
      log.has(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-B") + " refused: in-flight documents already hold 0 MB"));
  TransferState b = state("ws-0000000b");
  EXPECT_TRUE(b.refusedForBudget);
  EXPECT_TRUE(b.sha256.empty()) << "a refused header reads no further keys";
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "ws-0000000b").capacity, 0u);
  frame("ws-0000000b", chunkFrame(0, 300));
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "ws-0000000b").size, 0u);

  // Exactly what is left beside the 800 (the refused upload claims nothing).
  header("ws-0000000c", R"({"token":"#TRK-C","fileSize":200})");
  EXPECT_TRUE(takeSent().empty());
  EXPECT_FALSE(state("ws-0000000c").refusedForBudget);

  // The refused upload's end frame says nothing more.
  end("ws-0000000b");
  EXPECT_TRUE(takeSent().empty());
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "ws-0000000b"));
}

// Phones that want the budget share it: a phone asking for no more than its
// share takes room from the phone holding most beyond its own share (never
// the bytes that phone really holds); one asking beyond its share gets only
// free space. A phone's relay sessions are one phone.
TEST_F(Budget, ADeclarationClaimsOnlyWhatItsPhonesShareAllows) {
  NodeTestAccess::setSessionOwner(*node, "00000001", "phoneR");
  NodeTestAccess::setSessionOwner(*node, "00000002", "phoneR");
  NodeTestAccess::setInFlightBudget(*node, 1200);
  header("peerA", R"({"token":"#TRK-A","fileSize":1000})");
  frame("peerA", chunkFrame(0, 500));
  struct Step {
    const char* key;
    int declared;
    bool taken;
    const char* why;
  } steps[] = {
      {"peerB", 400, true, "200 free, 200 from A above its share of 600"},
      {"ws-00000001", 500, false, "beyond its share of 400, and nothing free"},
      {"ws-00000001", 300, true, "A gives 300, down to the 500 bytes it holds, whatever its share"},
      {"ws-00000002", 200, false, "the same phone: its share is spent"},
      {"peerC", 300, false, "within its share of 300, but the others can give only 100"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.key) + " " + std::to_string(st.declared) + ": " + st.why);
    header(st.key, "{\"token\":\"#TRK-S\",\"fileSize\":" + std::to_string(st.declared) + "}");
    EXPECT_EQ(takeSent().empty(), st.taken);
  }
  // A keeps what it holds and delivers once the others have gone.
  for (const char* key : {"peerB", "ws-00000001"}) node->dropTransfer(key);
  frame("peerA", chunkFrame(1, 500));
  end("peerA");
  expectOnlyDocAck(takeSent());
}

// An upload that gave up part of its claim to another phone still grows
// within what it kept, and is refused (busy, which is then true) past it.
TEST_F(Budget, AnUploadThatGaveUpPartOfItsClaimGrowsWithinWhatItKept) {
  NodeTestAccess::setInFlightBudget(*node, 1000);
  header("peerA", R"({"token":"#TRK-A","fileSize":1000})");
  frame("peerA", chunkFrame(0, 400));
  header("peerB", R"({"token":"#TRK-B","fileSize":500})");
  ASSERT_TRUE(takeSent().empty());
  frame("peerA", chunkFrame(1, 100));
  EXPECT_TRUE(takeSent().empty()) << "500 bytes are within what A kept";
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peerA").size, 500u);
  frame("peerA", chunkFrame(2, 1));
  EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-A", kBusyReason)});
  frame("peerB", chunkFrame(0, 500));
  end("peerB");
  expectOnlyDocAck(takeSent());
}

TEST_F(Budget, TheHandBuiltRefusalsEscapeTheFirst64BytesOfTheToken) {
  const std::string token = std::string(10, '\\') + std::string(60, 'T');
  const std::string shown = std::string(20, '\\') + std::string(54, 'T');
  NodeTestAccess::setInFlightBudget(*node, 0);
  header("peer1", "{\"token\":\"" + token + "\",\"fileSize\":1}");
  header("peer2", "{\"token\":\"" + token + "\",\"fileSize\":52428801}");
  EXPECT_EQ(takeSent(), (std::vector<std::string>{handBuilt(shown, kBusyReason), handBuilt(shown, kTooLargeReason)}));
}

// A token that is not UTF-8 is echoed as U+FFFD, so the phone can read the
// refusal; whatever a builder is handed, what goes out is UTF-8.
TEST_F(Budget, ARefusalOfATokenThatIsNotUtf8IsValidJson) {
  header("peer1", "{\"token\":\"#TRK-\xff\xc3\",\"fileSize\":52428801}");
  node->sendWebSocketMessage("{\"type\":\"X\",\"v\":\"a\xc0\xaf" "b\"}");
  const std::vector<std::string> sent = takeSent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string fffd = "\xef\xbf\xbd";
  QJsonObject refusal, other;
  ASSERT_TRUE(json_reader::readObject(sent[0], &refusal)) << sent[0];
  EXPECT_EQ(json_reader::stringMember(refusal, "type"), "DELIVERY_FAILED");
  EXPECT_EQ(json_reader::stringMember(refusal, "token"), "#TRK-" + fffd + fffd);
  ASSERT_TRUE(json_reader::readObject(sent[1], &other)) << sent[1];
  EXPECT_EQ(json_reader::stringMember(other, "v"), "a" + fffd + fffd + "b");
}

TEST_F(Budget, UndeclaredUploadsGrowToTheNeedOrByDoubling) {
  header("peer1", R"({"token":"#TRK-G"})");
  const std::pair<std::size_t, std::size_t> steps[] = {{100, 100}, {10, 200}, {500, 610}};
  std::uint32_t i = 0;
  for (const auto& s : steps) {
    frame("peer1", chunkFrame(i++, s.first));
    EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").capacity, s.second);
  }
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").size, 610u);
}

TEST_F(Budget, AnUndeclaredSecondChunkBeyondTheBudgetIsBusy) {
  NodeTestAccess::setInFlightBudget(*node, 1000);
  header("peer1", R"({"token":"#TRK-U"})");
  frame("peer1", chunkFrame(0, 600));
  EXPECT_TRUE(takeSent().empty());
  frame("peer1", chunkFrame(1, 600));
  EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-U", kBusyReason)});
  const auto b = NodeTestAccess::transferBuffer(*node, "peer1");
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_TRUE(state("peer1").refusedForBudget);
  frame("peer1", chunkFrame(2, 10));
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").size, 0u);
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(Budget, TheBusyLineNamesTheBudgetNotTheBytesInUse) {
  // All of one phone: its big upload and the headers beside it.
  for (const char* id : {"0000000b", "0000000c"}) NodeTestAccess::setSessionOwner(*node, id, "phone1");
  TransferState big;
  big.fileSize = 268435456;
  big.phone = "phone1";
  NodeTestAccess::putTransfer(*node, "peerA", std::move(big));
  LogCapture log;
  header("ws-0000000b", R"({"token":"#TRK-B","fileSize":1})");
  EXPECT_TRUE(
      log.has(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-B") + " refused: in-flight documents already hold 256 MB"));
  // An undeclared header is refused only when the others already claim more
  // than the budget.
  header("ws-0000000c", R"({"token":"#TRK-C"})");
  EXPECT_FALSE(state("ws-0000000c").refusedForBudget);
  NodeTestAccess::setInFlightBudget(*node, 268435455);
  header("ws-0000000c", R"({"token":"#TRK-C"})");
  EXPECT_TRUE(state("ws-0000000c").refusedForBudget);
}

TEST_F(Budget, DeclaredSizesAgainstThePerDocumentLimit) {
  struct Case {
    const char* size;
    bool refused;
    const char* declaredMb;  // in the log line when refused
  };
  const Case cases[] = {
      {"52428800", false, nullptr},
      {"52428801", true, "50"},
      {"-1", true, "17592186044415"},
      {"abc", false, nullptr},
      {"99999999999999999999", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture log;
    header("peer1", std::string(R"({"token":"#TRK-D","fileSize":")") + c.size + "\"}");
    const TransferState t = state("peer1");
    EXPECT_EQ(t.oversized, c.refused);
    const auto got = takeSent();
    if (!c.refused) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(got, std::vector<std::string>{handBuilt("#TRK-D", kTooLargeReason)});
    EXPECT_TRUE(log.has(Logger::WARN, "[SECURITY] refusing job " + logRef("#TRK-D") + ": sender declared " + c.declaredMb +
                                          " MB, limit is 50 MB"));
    EXPECT_EQ(t.fileSize, -1) << "a refused header reads no size";
    testing::internal::CaptureStderr();
    end("peer1");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[SECURITY] Discarded oversized job " + logRef("#TRK-D") +
                                                          " \xE2\x80\x94 not sent to the spooler."),
              std::string::npos);
    EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-D", kTooLargeReason)});
  }
}

TEST_F(Budget, AnUndeclaredUploadMayReachTheLimitButNotOneByteMore) {
  for (std::size_t total : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(total);
    header("peer1", R"({"token":"#TRK-O","fileSize":"abc"})");
    testing::internal::CaptureStderr();
    chunks("peer1", total, 1 << 20);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto b = NodeTestAccess::transferBuffer(*node, "peer1");
    const bool over = total > kLimit;
    EXPECT_EQ(state("peer1").oversized, over);
    EXPECT_EQ(b.size, over ? 0u : kLimit);
    EXPECT_EQ(b.capacity, over ? 0u : kLimit) << "growth stops at the limit";
    EXPECT_EQ(err.find("[SECURITY] Dropped oversized payload exceeding 50 MB") != std::string::npos, over);
    EXPECT_TRUE(takeSent().empty()) << "nothing is sent before the end frame";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    end("peer1");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err2 = testing::internal::GetCapturedStderr();
    if (over) {
      EXPECT_NE(err2.find("[SECURITY] Discarded oversized job"), std::string::npos);
      EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-O", kTooLargeReason)});
    } else {
      EXPECT_NE(out.find("Received 52428800 bytes in RAM"), std::string::npos);
      const std::vector<std::string> acks = takeSent();
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_NE(acks[0].find("\"type\":\"DOC_ACK\""), std::string::npos) << acks[0];
    }
  }
}

TEST_F(Budget, ThirtyTwoRacingHeadersAdmitExactlyOne) {
  NodeTestAccess::setInFlightBudget(*node, 1000);
  constexpr int kThreads = 32;
  std::mutex gate;
  std::condition_variable go;
  bool open = false;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Frame f = headerFrame("{\"token\":\"#TRK-" + std::to_string(i) + "\",\"fileSize\":600}");
      std::unique_lock<std::mutex> lk(gate);
      ready.fetch_add(1);
      go.wait(lk, [&] { return open; });
      lk.unlock();
      frame("peer" + std::to_string(i), f);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lk(gate);
    open = true;
  }
  go.notify_all();
  for (auto& t : threads) t.join();

  const auto got = takeSent();
  EXPECT_EQ(got.size(), std::size_t(kThreads - 1));
  for (const auto& m : got) EXPECT_EQ(member(m, "reason"), kBusyReason);
  int admitted = 0;
  for (int i = 0; i < kThreads; ++i) {
    const TransferState t = state("peer" + std::to_string(i));
    if (!t.refusedForBudget) ++admitted;
  }
  EXPECT_EQ(admitted, 1);
}

// Five phones declare 50 MiB each and trickle 1000 bytes per 30 s (one of
// them also starts again at 20 s): an honest 10 MB upload takes its share
// from what they declared at once, so no phone waits and none of them is
// ended for its pace.
TEST_F(Budget, TricklingUploadsGiveUpTheirShareAndAnHonestOneIsTakenAtOnce) {
  UploadClock clock;
  auto trickler = [](int i) { return "{\"token\":\"#TRK-T" + std::to_string(i) + "\",\"fileSize\":52428800}"; };
  for (int i = 0; i < 5; ++i) header("trickle" + std::to_string(i), trickler(i));
  EXPECT_TRUE(takeSent().empty());
  const std::int64_t start = clock.now();
  std::int64_t servedAfter = -1;
  std::map<std::string, int> busy;
  std::uint32_t next[5] = {};
  for (std::int64_t t = 0; t <= 180000 && servedAfter < 0; t += 2000, clock.advance(2000)) {
    for (int i = 0; i < 5; ++i) {
      const std::string key = "trickle" + std::to_string(i);
      if (i == 0 && t == 20000) {
        header(key, trickler(0));
        next[0] = 0;
      }
      if (t % 30000 == 0) frame(key, chunkFrame(next[i]++, 1000));
    }
    node->sweepIdleTransfers(clock.now());
    for (const std::string& m : takeSent()) {
      EXPECT_EQ(member(m, "reason"), kBusyReason) << m;
      ++busy[member(m, "token")];
    }
    if (t % 10000 != 0) continue;
    header("honest", R"({"token":"#TRK-HONEST","fileSize":10485760})");
    if (takeSent().empty()) servedAfter = clock.now() - start;
  }
  ASSERT_GE(servedAfter, 0) << "the honest upload was refused for three minutes";
  EXPECT_EQ(servedAfter, 0);
  EXPECT_TRUE(busy.empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(NodeTestAccess::hasTransfer(*node, "trickle" + std::to_string(i)));
}

// Slow honest lines keep their share: 10 MB exactly at the floor (one
// 16 KiB chunk a second, ten minutes), and at 32 KiB/s with a 10 s stall
// in every minute; and a phone alone on a line below the floor (nothing
// else wants the budget, so nothing ends it for its pace).
TEST_F(Budget, SlowHonestUploadsAreTaken) {
  struct Case {
    std::size_t perSecond;
    int stallEvery, stallFor;  // seconds
    std::size_t total;
  } cases[] = {{16384, 0, 0, 10485760},
               {32768, 60, 10, 10485760},
               {4096, 0, 0, 1048576},
               {8192, 0, 0, 614400},
               {12288, 0, 0, 1048576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perSecond);
    UploadClock clock;
    const std::size_t total = c.total;
    header("slow", "{\"token\":\"#TRK-SLOW\",\"fileSize\":" + std::to_string(total) + "}");
    std::size_t sentBytes = 0;
    std::uint32_t index = 0;
    for (int second = 0; sentBytes < total; ++second) {
      const bool stalled = c.stallEvery && second % c.stallEvery >= c.stallEvery - c.stallFor;
      if (!stalled) {
        const std::size_t n = std::min(c.perSecond, total - sentBytes);
        frame("slow", chunkFrame(index++, n));
        sentBytes += n;
      }
      clock.advance(1000);
      if (second % 2 == 1) node->sweepIdleTransfers(clock.now());
      ASSERT_TRUE(takeSent().empty()) << "cut after " << sentBytes << " bytes";
    }
    end("slow");
    expectOnlyDocAck(takeSent());
  }
}

// The hostile-phone harness: five hostile phones and one honest phone on the
// upload clock, the sweep every 2 s as the signalling loop runs it. The
// honest phone asks every 10 s until its header is taken, then sends 10 MB
// at 64 KiB/s; its wait runs from its first try to the try that was taken.
struct HostilePlan {
  enum Kind { Redeclare, RepeatHeader, AboveFloor } kind;
  int reactMs;  // Redeclare, AboveFloor: how long after its ending it declares again
  const char* name;
};

struct HarnessResult {
  std::int64_t waitMs = -1;  // -1: never taken
  bool delivered = false;
  bool cutMidUpload = false;
  int hostileEndings = 0;
};

class HostileHarness {
 public:
  HostileHarness(PrinterNodeApp& node, std::function<std::vector<std::string>()> take)
      : node_(node), take_(std::move(take)) {}

  HarnessResult run(const HostilePlan& plan, std::int64_t honestStartMs, std::int64_t limitMs) {
    UploadClock clock;
    constexpr int kStep = 100;
    constexpr std::size_t kHonestTotal = 10485760;
    const std::string honestHeader = "{\"token\":\"#TRK-HONEST\",\"fileSize\":" + std::to_string(kHonestTotal) + "}";
    std::int64_t redeclareAt[5], nextHeaderAt[5];
    std::uint32_t nextChunk[5] = {};
    for (int i = 0; i < 5; ++i) {
      redeclareAt[i] = -1;
      nextHeaderAt[i] = 0;
    }
    HarnessResult r;
    std::int64_t firstTry = -1, nextTry = honestStartMs;
    bool admitted = false;
    std::size_t honestSent = 0;
    std::uint32_t honestChunk = 0;
    for (std::int64_t t = 0; t <= limitMs && !r.delivered; t += kStep, clock.advance(kStep)) {
      for (int i = 0; i < 5; ++i) {
        const std::string key = "hostile" + std::to_string(i);
        const std::string h = "{\"token\":\"#TRK-H" + std::to_string(i) + "\",\"fileSize\":52428800}";
        const bool start = t == 0 || (redeclareAt[i] >= 0 && t >= redeclareAt[i]);
        if (plan.kind == HostilePlan::RepeatHeader ? t >= nextHeaderAt[i] : start) {
          node_.handleIncomingFrame(key, headerFrame(h));
          nextHeaderAt[i] = t + 1000;
          redeclareAt[i] = -1;
          nextChunk[i] = 0;
        }
        // 1690 bytes every 100 ms: 16.5 KiB/s, just above the floor.
        if (plan.kind == HostilePlan::AboveFloor && redeclareAt[i] < 0)
          node_.handleIncomingFrame(key, chunkFrame(nextChunk[i]++, 1690));
      }
      if (t >= nextTry && !admitted) {
        if (firstTry < 0) firstTry = t;
        node_.handleIncomingFrame("honest", headerFrame(honestHeader));
        admitted = true;  // unless a refusal below says otherwise
        honestSent = 0;
        honestChunk = 0;
        nextTry = t + 10000;
        r.waitMs = t - firstTry;
      } else if (admitted && t % 1000 == 0 && honestSent < kHonestTotal) {
        const std::size_t n = std::min<std::size_t>(65536, kHonestTotal - honestSent);
        node_.handleIncomingFrame("honest", chunkFrame(honestChunk++, n));
        honestSent += n;
      } else if (admitted && honestSent == kHonestTotal) {
        node_.handleIncomingFrame("honest", endFrame());
      }
      if (t % 2000 == 0) node_.sweepIdleTransfers(clock.now());
      for (const std::string& m : take_()) {
        const std::string token = member(m, "token");
        if (token == "#TRK-HONEST") {
          if (member(m, "type") == "DOC_ACK") {
            r.delivered = true;
          } else if (admitted) {
            if (honestSent > 0) r.cutMidUpload = true;
            admitted = false;
            r.waitMs = -1;
          }
          continue;
        }
        for (int i = 0; i < 5; ++i)
          if (token == "#TRK-H" + std::to_string(i) && redeclareAt[i] < 0) {
            ++r.hostileEndings;
            redeclareAt[i] = t + plan.reactMs;
          }
      }
    }
    return r;
  }

 private:
  PrinterNodeApp& node_;
  std::function<std::vector<std::string>()> take_;
};

// An honest phone is taken within a minute, and delivers, against five
// hostile phones: declaring 50 MiB and re-declaring soon after each ending,
// repeating the header every second, or moving just above the floor; it
// first asks at several points of the hostile phones' pace windows.
TEST_F(Budget, AnHonestPhoneIsTakenWithinAMinuteAgainstFiveHostileOnes) {
  const HostilePlan plans[] = {{HostilePlan::Redeclare, 200, "re-declaring after 0.2 s"},
                               {HostilePlan::Redeclare, 2000, "re-declaring after 2 s"},
                               {HostilePlan::RepeatHeader, 0, "repeating the header every second"},
                               {HostilePlan::AboveFloor, 200, "moving 16.5 KiB/s"}};
  for (const HostilePlan& plan : plans) {
    for (std::int64_t startMs : {0, 29900, 45000, 300000}) {
      SCOPED_TRACE(std::string(plan.name) + ", honest phone from " + std::to_string(startMs) + " ms");
      SetUp();
      HostileHarness harness(*node, [this] { return takeSent(); });
      const HarnessResult r = harness.run(plan, startMs, startMs + 600000);
      std::cout << "[ harness  ] " << plan.name << ", honest from " << startMs / 1000 << " s: wait "
                << (r.waitMs < 0 ? std::string("never")
                              : std::to_string(r.waitMs / 1000) + "." + std::to_string(r.waitMs % 1000 / 100) + " s")
                << (r.delivered ? ", delivered" : ", not delivered") << ", hostile endings " << r.hostileEndings
                << std::endl;
      EXPECT_GE(r.waitMs, 0) << "never taken";
      EXPECT_LE(r.waitMs, 60000);
      EXPECT_TRUE(r.delivered);
      EXPECT_FALSE(r.cutMidUpload);
      TearDown();
    }
  }
}

// Two slow phones hold the budget, one of them most of it in bytes it
// really holds, and a third asks for no more than its share: the slow upload
// holding most is ended (and told the outlet is busy, which is then true),
// the other keeps going and delivers; the ended phone cannot take its share
// straight back, but can a minute later.
TEST_F(Budget, ASlowUploadIsEndedOnlyForAPhoneThatWaitsTheLargestFirst) {
  UploadClock clock;
  NodeTestAccess::setInFlightBudget(*node, 1000000);
  header("slowBig", R"({"token":"#TRK-SB","fileSize":700000})");
  header("slowSmall", R"({"token":"#TRK-SS","fileSize":250000})");
  std::uint32_t big = 0, small = 0;
  for (; big < 10; ++big) frame("slowBig", chunkFrame(big, 60000));  // then 1 KiB/s
  ASSERT_TRUE(takeSent().empty());
  std::size_t smallSent = 0;
  bool bigEnded = false, waiterIn = false;
  for (int second = 0; second < 200 && smallSent < 250000; ++second) {
    if (!bigEnded) frame("slowBig", chunkFrame(big++, 1024));
    const std::size_t n = std::min<std::size_t>(2048, 250000 - smallSent);
    frame("slowSmall", chunkFrame(small++, n));
    smallSent += n;
    if (second == 70) {
      header("waiter", R"({"token":"#TRK-W","fileSize":300000})");
      ASSERT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-W", kBusyReason)});
    }
    clock.advance(1000);
    if (second % 2 == 1) node->sweepIdleTransfers(clock.now());
    for (const std::string& m : takeSent()) {
      ASSERT_EQ(m, handBuilt("#TRK-SB", kBusyReason)) << "at " << second << " s: only the slow upload holding most "
                                                         "is ended, and only for a phone that waits";
      bigEnded = true;
    }
    if (bigEnded && !waiterIn) {
      header("waiter", R"({"token":"#TRK-W","fileSize":300000})");
      ASSERT_TRUE(takeSent().empty()) << "the share ended went to the phone that waited";
      waiterIn = true;
      LogCapture log;
      header("slowBig", R"({"token":"#TRK-SB2","fileSize":100})");
      EXPECT_EQ(takeSent(), std::vector<std::string>{handBuilt("#TRK-SB2", kBusyReason)})
          << "a phone ended for its pace does not take its share straight back";
      EXPECT_TRUE(log.has(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-SB2") +
                                            " refused: its phone was ended for its pace less than a minute ago"));
    }
  }
  ASSERT_TRUE(waiterIn) << "the waiting phone never got the budget";
  end("slowSmall");
  expectOnlyDocAck(takeSent());
  clock.advance(60000);
  header("slowBig", R"({"token":"#TRK-SB3","fileSize":100})");
  EXPECT_TRUE(takeSent().empty()) << "a minute later the phone is taken again";
}

const std::vector<unsigned char> kKey(32, 0x42);

TEST_F(Budget, TheSweepDropsAnIdleRelayUploadWithItsSessionAndOwner) {
  // The header and the frame at one instant: on the real clock a loaded
  // machine puts a millisecond between them, and 30 s after the frame is then
  // past the pace window that began at the header.
  UploadClock clock;
  E2EE::instance().installKeyForTest("0a0b0c0d", kKey);
  NodeTestAccess::setSessionOwner(*node, "0a0b0c0d", "phone1");
  header("ws-0a0b0c0d", R"({"token":"#TRK-W"})");
  frame("ws-0a0b0c0d", chunkFrame(0, 40));
  const std::int64_t last = state("ws-0a0b0c0d").lastFrameMs;

  EXPECT_EQ(node->sweepIdleTransfers(last + 30000), 0);
  EXPECT_TRUE(NodeTestAccess::hasTransfer(*node, "ws-0a0b0c0d"));
  EXPECT_TRUE(E2EE::instance().hasKey("0a0b0c0d"));

  LogCapture log;
  EXPECT_EQ(node->sweepIdleTransfers(last + 61000), 1);
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "ws-0a0b0c0d"));
  EXPECT_FALSE(E2EE::instance().hasKey("0a0b0c0d"));
  EXPECT_FALSE(NodeTestAccess::hasSessionOwner(*node, "0a0b0c0d"));
  EXPECT_TRUE(log.has(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-W") +
                                        ": no frame for 60s after 40 bytes - upload abandoned, dropped"));
  expectCorruptRefusal(takeSent(), "#TRK-W", "The upload stopped before it finished. It will be sent again.");
}

TEST_F(Budget, TheSweepTellsEveryPhoneButThoseAlreadyRefused) {
  // Key order: the messages follow it.
  header("peerA", R"({"token":"#TRK-A"})");  // data channel, receiving
  header("peerB", R"({"token":"#TRK-B"})");  // lost
  frame("peerB", chunkFrame(3, 10));
  header("peerC", R"({"token":"#TRK-C","fileSize":"52428801"})");  // oversized
  TransferState busy;
  busy.token = "#TRK-E";
  busy.refusedForBudget = true;
  busy.lastFrameMs = E2EE::clockMs();
  NodeTestAccess::putTransfer(*node, "peerE", std::move(busy));
  takeSent();
  EXPECT_EQ(node->sweepIdleTransfers(E2EE::clockMs() + 61000), 4);
  const auto got = takeSent();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(member(got[0], "token"), "#TRK-A");
  EXPECT_EQ(member(got[1], "token"), "#TRK-B");
  EXPECT_EQ(NodeTestAccess::transferCount(*node), 0u);
}

TEST_F(Budget, TheSweepExpiresOnlyRelaySessionsIdleTooLong) {
  E2EE& sessions = E2EE::instance();
  sessions.installKeyForTest("00000001", kKey);
  sessions.installKeyForTest("00000002", kKey);
  const std::int64_t now = E2EE::clockMs() + 100000;
  ASSERT_TRUE(sessions.setTimesForTest("00000001", now - 61000, now - 61000));
  ASSERT_TRUE(sessions.setTimesForTest("00000002", now - 61000, now - 30000));
  LogCapture log;
  EXPECT_EQ(node->sweepIdleTransfers(now), 0);
  EXPECT_FALSE(sessions.hasKey("00000001"));
  EXPECT_TRUE(sessions.hasKey("00000002"));
  EXPECT_TRUE(log.has(Logger::INFO, "[E2EE] forgot 1 idle relay session key(s)"));
  EXPECT_TRUE(takeSent().empty());
}

}  // namespace
}  // namespace tw_test
