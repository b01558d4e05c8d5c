// Uploads reassembled from header, chunk and end frames on a serving node,
// with the messages to phones, the log lines and the console lines checked.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/json_text.h"
#include "support/log_capture.h"
#include "support/upload_node.h"

namespace tw_test {
namespace {

using Uploads = UploadNode;

TEST_F(Uploads, HeaderValuesAndTheirDefaults) {
  struct Case {
    const char* header;
    const char* token;
    const char* fileName;
    double amount;
    bool resend;
    bool staged;
    std::int64_t fileSize;
  };
  const Case cases[] = {
      {R"({"sha256":"ab"})", "#TRK-P2P", "print_document.pdf", 10.0, false, false, -1},
      {R"({"token":"#TRK-1","fileName":"a.pdf","amount":"abc"})", "#TRK-1", "a.pdf", 10.0, false, false, -1},
      {R"({"token":"#TRK-2","amount":12.5,"resend":"True","staged":"1"})", "#TRK-2", "print_document.pdf", 12.5, false,
       false, -1},
      {R"({"token":"#TRK-3","resend":true,"staged":"true","fileSize":"abc"})", "#TRK-3", "print_document.pdf", 10.0,
       true, true, -1},
      {R"({"token":"#TRK-4","fileSize":"1000"})", "#TRK-4", "print_document.pdf", 10.0, false, false, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    header("peer1", c.header);
    const TransferState t = state("peer1");
    EXPECT_EQ(t.token, c.token);
    EXPECT_EQ(t.fileName, c.fileName);
    EXPECT_DOUBLE_EQ(t.amount, c.amount);
    EXPECT_EQ(t.resend, c.resend);
    EXPECT_EQ(t.staged, c.staged);
    EXPECT_EQ(t.fileSize, c.fileSize);
    EXPECT_FALSE(t.oversized || t.refusedForBudget || t.lost);
    EXPECT_GT(t.createdMs, 0);
    EXPECT_EQ(t.lastFrameMs, t.createdMs);
  }
  EXPECT_TRUE(takeSent().empty());
}

TEST_F(Uploads, PrintSettingsIsTheWholeObjectThatFollowsTheKey) {
  struct Case {
    const char* header;
    const char* settings;
  };
  const Case cases[] = {
      {R"({"printSettings":{"copies":2}})", R"({"copies":2})"},
      {R"({"printSettings": {"a":{"b":1},"c":2},"token":"x"})", R"({"a":{"b":1},"c":2})"},
      {R"({"printSettings":{"printer":"Hall }{ 2","copies":1}})", R"({"printer":"Hall }{ 2","copies":1})"},
      {R"({"printSettings":{"printer":"A\"}B","copies":1}})", R"({"printer":"A\"}B","copies":1})"},
      {R"({"printSettings":"none","other":{"copies":9}})", ""},
      {R"({"printSettings":5,"other":{"copies":9}})", ""},
      {R"({"printSettings":{"copies":2)", ""},
      {R"({"copies":2})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    header("peer1", c.header);
    EXPECT_EQ(state("peer1").printSettings, c.settings);
  }
}

// A header is read only up to its limit, so no phone makes the node hold
// long texts: a longer one is dropped unread, with the key's upload.
// A header over 8 KiB starts nothing, but its phone hears the refusal of a
// damaged upload, with the token cut to what a refusal echoes.
TEST_F(Uploads, AHeaderLongerThanTheLimitIsRefusedAndKeepsNothing) {
  const std::string head = R"({"token":"#TRK-H","fileName":")", tail = R"("})";
  auto sized = [&](std::size_t total) { return head + std::string(total - head.size() - tail.size(), 'n') + tail; };
  header("peer1", sized(8192));
  EXPECT_EQ(state("peer1").token, "#TRK-H");
  EXPECT_EQ(state("peer1").fileName.size(), 8192 - head.size() - tail.size());
  frame("peer1", chunkFrame(0, 10));
  EXPECT_TRUE(takeSent().empty());

  LogCapture log;
  header("peer1", sized(8193));
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer1"));
  EXPECT_EQ(log.countExact(Logger::WARN, "[SECURITY] refused an upload header of 8193 bytes (the limit is 8192)"), 1);
  expectCorruptRefusal(takeSent(), "#TRK-H", "The document arrived damaged. It will be sent again.");
  frame("peer1", chunkFrame(0, 10));
  end("peer1");
  EXPECT_TRUE(takeSent().empty());

  // A 9,000-byte file name, and a token longer than any job's: each phone
  // hears once, the echoed token cut to 64 bytes.
  const std::string longToken(300, 'k');
  header("peer2", R"({"token":")" + longToken + R"(","fileName":")" + std::string(9000, 'n') + R"("})");
  expectCorruptRefusal(takeSent(), longToken.substr(0, 64), "The document arrived damaged. It will be sent again.");
  for (int i = 0; i < 200; ++i) header("peer" + std::to_string(i), sized(60000));
  EXPECT_EQ(NodeTestAccess::transferCount(*node), 0u);
  EXPECT_EQ(takeSent().size(), 200u);
}

// The token is 1 to 128 bytes: a longer one in a header that fits keeps
// nothing either, and is refused.
TEST_F(Uploads, AnUploadWhoseTokenIsLongerThan128BytesIsRefused) {
  header("peer1", "{\"token\":\"" + std::string(128, 'a') + "\",\"fileSize\":3}");
  EXPECT_EQ(state("peer1").token, std::string(128, 'a'));
  EXPECT_TRUE(takeSent().empty());
  header("peer2", "{\"token\":\"" + std::string(129, 'b') + "\",\"fileSize\":3}");
  EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer2"));
  expectCorruptRefusal(takeSent(), std::string(64, 'b'), "The document arrived damaged. It will be sent again.");
}

// What a header costs does not depend on the size it declares: a hundred
// headers declaring 50 MiB touch and map no more memory than a hundred small
// ones (counted by this thread's page faults and the heap's mapped blocks).
TEST_F(Uploads, AHeaderCostsNoMoreForTheSizeItDeclares) {
  struct Cost {
    long faults;
    std::size_t mapped;
  };
  auto repeat = [&](const char* size) {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    for (int i = 0; i < 100; ++i) header("peer1", std::string(R"({"token":"#TRK-R","fileSize":)") + size + "}");
    getrusage(RUSAGE_THREAD, &after);
    const Cost c{after.ru_minflt - before.ru_minflt, mallinfo2().hblkhd};
    EXPECT_FALSE(state("peer1").refusedForBudget);
    node->dropTransfer("peer1");
    return c;
  };
  repeat("1000");  // the first header of the process pays for what it sets up once
  const Cost small = repeat("1000");
  const Cost large = repeat("52428800");
  EXPECT_LE(large.faults, small.faults + 64) << "pages touched";
  EXPECT_LE(large.mapped, small.mapped + (8u << 20)) << "bytes mapped";
}

// The declared size is claimed at the header, but the buffer grows with the
// bytes (to the need, or by doubling), never past the declared size.
TEST_F(Uploads, ADeclaredUploadGrowsWithItsBytesUpToTheDeclaredSize) {
  header("peer1", R"({"token":"#TRK-R","fileSize":"1000"})");
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").capacity, 0u);
  const std::pair<std::size_t, std::size_t> steps[] = {{100, 100}, {50, 200}, {550, 700}, {300, 1000}};
  std::uint32_t i = 0;
  for (const auto& s : steps) {
    frame("peer1", chunkFrame(i++, s.first));
    EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").capacity, s.second);
  }
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").size, 1000u);
}

TEST_F(Uploads, OutOfOrderChunksLoseTheUploadAndTheEndFrameSaysIncomplete) {
  const std::vector<std::vector<std::uint32_t>> orders = {{0, 1, 3, 4}, {0, 0, 1}, {1}};
  for (const auto& order : orders) {
    header("peer1", R"({"token":"#TRK-L"})");
    LogCapture log;
    for (std::uint32_t i : order) frame("peer1", chunkFrame(i, 10));
    TransferState t = state("peer1");
    EXPECT_TRUE(t.lost);
    EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").capacity, 0u);
    EXPECT_EQ(log.countPrefix(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-L") + ": chunk "), 1)
        << "chunks after the loss are ignored";
    end("peer1");
    expectCorruptRefusal(takeSent(), "#TRK-L", "The document arrived incomplete. It will be sent again.");
    EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer1"));
  }
}

TEST_F(Uploads, MoreBytesThanDeclaredLoseTheUpload) {
  LogCapture log;
  header("peer1", R"({"token":"#TRK-M","fileSize":5})");
  frame("peer1", chunkFrame(0, 10));
  const auto b = NodeTestAccess::transferBuffer(*node, "peer1");
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_TRUE(state("peer1").lost);
  EXPECT_TRUE(log.has(Logger::WARN,
                      "[TRANSFER] job " + logRef("#TRK-M") + ": more bytes than the 5 declared - not buffering the rest"));
}

TEST_F(Uploads, FewerBytesThanDeclaredAreRefusedAtTheEnd) {
  LogCapture log;
  header("peer1", R"({"token":"#TRK-F","fileSize":100})");
  frame("peer1", chunkFrame(0, 60));
  end("peer1");
  EXPECT_TRUE(log.has(Logger::WARN, "[TRANSFER] job " + logRef("#TRK-F") + " incomplete: 60 of 100 bytes - not printed"));
  EXPECT_TRUE(log.has(Logger::WARN, "[Recovery] refused document for job " + logRef("#TRK-F") + ": corrupt"));
  const auto got = takeSent();
  ASSERT_EQ(got.size(), 1u);
  // Written by the JSON library: compact, members in key order.
  EXPECT_EQ(got[0],
            "{\"originalType\":\"PRINT_JOB\",\"reason\":\"The document arrived incomplete. It will be sent again.\","
            "\"refusal\":\"corrupt\",\"token\":\"#TRK-F\",\"type\":\"DELIVERY_FAILED\"}");
}

TEST_F(Uploads, AChunkWithoutDocumentBytesChangesNothing) {
  header("peer1", R"({"token":"#TRK-E"})");
  const std::int64_t before = state("peer1").lastFrameMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  frame("peer1", chunkFrame(0, 0));
  TransferState t = state("peer1");
  EXPECT_EQ(t.nextChunk, 0u);
  EXPECT_EQ(t.lastFrameMs, before);
  frame("peer1", chunkFrame(0, 1));
  t = state("peer1");
  EXPECT_EQ(t.nextChunk, 1u);
  EXPECT_GT(t.lastFrameMs, before);
}

TEST_F(Uploads, FramesWithoutAHeaderAndUnknownFramesDoNothing) {
  LogCapture log;
  end("peer1");
  frame("peer1", chunkFrame(0, 10));
  frame("peer1", Frame{0x07, 1, 2});
  frame("peer1", Frame{});
  EXPECT_EQ(NodeTestAccess::transferCount(*node), 0u);
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(log.countPrefix("[TRANSFER]"), 0);
}

TEST_F(Uploads, ASecondHeaderRestartsFromNothing) {
  header("peer1", R"({"token":"#TRK-S"})");
  frame("peer1", chunkFrame(0, 300));
  frame("peer1", chunkFrame(5, 10));
  ASSERT_TRUE(state("peer1").lost);
  header("peer1", R"({"token":"#TRK-S2"})");
  TransferState t = state("peer1");
  EXPECT_EQ(t.token, "#TRK-S2");
  EXPECT_FALSE(t.lost);
  EXPECT_EQ(t.nextChunk, 0u);
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").size, 0u);
  frame("peer1", chunkFrame(0, 7));
  EXPECT_EQ(NodeTestAccess::transferBuffer(*node, "peer1").size, 7u);
}

TEST_F(Uploads, AnEmptyUploadIsHandedOnWhenNoSizeOrZeroWasDeclared) {
  for (const char* h : {R"({"token":"#TRK-Z"})", R"({"token":"#TRK-Z","fileSize":"0"})"}) {
    SCOPED_TRACE(h);
    LogCapture log;
    header("peer1", h);
    testing::internal::CaptureStdout();
    end("peer1");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Transfer Complete. Received 0 bytes in RAM"), std::string::npos) << out;
    EXPECT_TRUE(
        log.has(Logger::INFO, "[TRANSFER] via P2P DataChannel: complete job " + logRef("#TRK-Z") + " 0 bytes -> intake"));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"{\"token\":\"#TRK-Z\",\"type\":\"DOC_ACK\"}"});
    EXPECT_FALSE(NodeTestAccess::hasTransfer(*node, "peer1"));
  }
}

TEST_F(Uploads, ACompleteUploadNamesItsTransportAndNotesIt) {
  struct Case {
    const char* key;
    const char* header;
    const char* via;
    std::optional<bool> note;
  };
  const Case cases[] = {
      {"ws-0a0b0c0d", R"({"token":"#TRK-W","fileSize":3})", "WebSocket relay (binary)", true},
      {"peer7", R"({"token":"#TRK-P","fileSize":3})", "P2P DataChannel", false},
      {"peer8", R"({"token":"#TRK-F","fileSize":3,"freeReprint":true})", "P2P DataChannel", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture log;
    header(c.key, c.header);
    frame(c.key, chunkFrame(0, 3));
    testing::internal::CaptureStdout();
    end(c.key);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\x1b[1;32m[MEMORY STREAM]\x1b[0m Transfer Complete. Received 3 bytes in RAM\n");
    const std::string token = getJsonValue(c.header, "token");
    EXPECT_TRUE(log.has(
        Logger::INFO, std::string("[TRANSFER] via ") + c.via + ": complete job " + logRef(token) + " 3 bytes -> intake"));
    EXPECT_EQ(NodeTestAccess::transportNote(*node, token), c.note);
  }
  for (const std::string& m : takeSent()) EXPECT_NE(m.find("\"type\":\"DOC_ACK\""), std::string::npos) << m;  // taken on and acknowledged
}

TEST_F(Uploads, TransportNotesKeep512AndTheSmallestTokenGoesFirst) {
  for (int i = 100; i < 612; ++i) node->noteTransport("k" + std::to_string(i), false);
  ASSERT_EQ(NodeTestAccess::transportNoteCount(*node), 512u);
  node->noteTransport("k999", true);
  EXPECT_EQ(NodeTestAccess::transportNoteCount(*node), 512u);
  EXPECT_FALSE(NodeTestAccess::transportNote(*node, "k100").has_value());
  EXPECT_EQ(NodeTestAccess::transportNote(*node, "k999"), true);
  // Also when the token is present already: by value, not by age.
  node->noteTransport("k500", true);
  EXPECT_EQ(NodeTestAccess::transportNoteCount(*node), 511u);
  EXPECT_FALSE(NodeTestAccess::transportNote(*node, "k101").has_value());
  EXPECT_EQ(NodeTestAccess::transportNote(*node, "k500"), true);
  node->noteTransport("", true);
  EXPECT_EQ(NodeTestAccess::transportNoteCount(*node), 511u);
}

TEST_F(Uploads, DocumentAckTargetsTheClientBehindTheRelayPrefix) {
  struct Case {
    const char* peer;
    const char* target;  // null: no "target", all clients
  };
  const Case cases[] = {{"ws-unknown", nullptr}, {"ws-binary", nullptr}, {"ws-peer7", "peer7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    LogCapture log;
    node->sendDocumentAck(c.peer, "#TRK-\"A", "a.pdf");
    const auto got = takeSent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(member(got[0], "type"), "DOC_ACK");
    EXPECT_EQ(member(got[0], "token"), "#TRK-\"A");
    EXPECT_EQ(hasMember(got[0], "target"), c.target != nullptr);
    EXPECT_EQ(member(got[0], "target"), c.target ? c.target : "");
    EXPECT_TRUE(log.has(Logger::INFO, "[TRANSFER] acknowledged job " + logRef("#TRK-\"A") + " to " +
                                          (c.target ? "one client" : "all clients")));
  }
}

TEST(UploadsWhileNotServing, AFrameDropsTheKeysUploadAndNothingIsSent) {
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), QString::fromStdString(makeTempDir("upload-idle")));
  std::vector<std::string> sent;
  NodeTestAccess::setSendHook(node, [&](const std::string& t) { sent.push_back(t); });
  TransferState t;
  t.token = "#TRK-N";
  t.buffer.assign(100, 0x11);
  NodeTestAccess::putTransfer(node, "peer1", std::move(t));
  NodeTestAccess::putTransfer(node, "peer2", TransferState());
  node.handleIncomingFrame("peer1", chunkFrame(0, 10));
  node.handleIncomingFrame("peer3", headerFrame(R"({"token":"#TRK-N3"})"));
  EXPECT_FALSE(NodeTestAccess::hasTransfer(node, "peer1"));
  EXPECT_FALSE(NodeTestAccess::hasTransfer(node, "peer3"));
  EXPECT_TRUE(NodeTestAccess::hasTransfer(node, "peer2"));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace tw_test
