// The signalling WebSocket client against the stand-in service's scripted
// raw-frame endpoint (tests/service/routes/ws_script.py).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "net/native_websocket_client.h"
#include "support/stand_in.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/tls_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;


// Polls every 5 ms and returns as soon as the condition holds. The last call after the deadline
// catches a condition that became true during the final sleep. The predicate runs on the calling
// thread and may run many times, so it must be repeatable.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Builds one script step. A field named twice keeps its last value, because insert replaces an
// existing key.
QJsonObject step(std::initializer_list<std::pair<QString, QJsonValue>> fields) {
  QJsonObject o;
  for (const auto& f : fields) o.insert(f.first, f.second);
  return o;
}

// Messages handed to onMessage, in order.
struct Received {
  // Guards messages, which the client's thread fills while the test thread reads.
  std::mutex m;
  std::vector<std::pair<bool, std::string>> messages;  // binary, payload
  // Takes the lock itself, so it must not be called by code that already holds m: std::mutex is
  // not recursive.
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return messages.size();
  }
};

// Stores both kinds of message in one string type, picking the text or the bytes by the binary
// flag. It has to be called before connect, or an early message could arrive with no handler set.
void collectInto(NativeWebSocketClient& ws, Received& r) {
  ws.onMessage = [&r](const std::string& text, const std::vector<unsigned char>& bytes, bool binary) {
    std::lock_guard<std::mutex> lk(r.m);
    r.messages.emplace_back(binary, binary ? std::string(bytes.begin(), bytes.end()) : text);
  };
}

// Runs one service per test. A test loads the server's side with script(), connects a client in
// plain TCP, and then reads what the client sent through frames().
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc_.start()) << svc_.error(); }
  void script(const QJsonArray& steps) {
    QJsonObject r = svc_.command(QJsonObject{{"cmd", "ws_script"}, {"steps", steps}});
    ASSERT_TRUE(r.value("ok").toBool()) << r.value("error").toString().toStdString();
  }
  bool connect(NativeWebSocketClient& ws, const std::string& bearer = "") {
    return ws.connect("127.0.0.1", svc_.port(), "/stand-in/ws", false, bearer);
  }
  // Waits until at least count frames were recorded. The list is rebuilt on every poll, so nothing
  // is counted twice, and upgrade requests are left out by their kind. On a timeout it returns
  // what is there, so callers check the size themselves; it can also hold more than count.
  std::vector<tw_test::RecordedRequest> frames(size_t count, int timeoutMs = 10000) {
    std::vector<tw_test::RecordedRequest> out;
    waitUntil(
        [&] {
          out.clear();
          for (auto& r : svc_.requests())
            if (r.kind == "ws_frame") out.push_back(r);
          return out.size() >= count;
        },
        timeoutMs);
    return out;
  }
  int badFrames() { return svc_.command(QJsonObject{{"cmd", "ws_frame_count"}}).value("bad").toInt(); }
  tw_test::StandIn svc_;
};

// Payloads and masks travel as base64 inside the service's JSON, which keeps bytes that are not
// text intact.
std::string b64decode(const QJsonValue& v) {
  return QByteArray::fromBase64(v.toString().toLatin1()).toStdString();
}

}  // namespace

TEST(WsInbox, SelfTestPassesElevenRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(NativeWebSocketClient::runInboxSelfTest(), 0);
  // The number of passes is checked beside the failure count, so that a rule which silently stops
  // running is noticed.
  EXPECT_EQ(log.countPrefix("[WsInboxSelfTest] PASS "), 11);
  EXPECT_EQ(log.countPrefix("[WsInboxSelfTest] FAILED: "), 0);
}

TEST(WsClient, ReadEndDescriptionsAndKeys) {
  struct Case {
    int result, err;
    bool tls;
    long long alive;
    const char* text;
  };
  // The result picks the sentence: 0 is an orderly end, 1 a bad frame, and a negative value a TLS
  // error shown in hex, so -80 reads -0x0050. Without TLS, -1 gives way to the socket's error
  // number. The time is cut to whole seconds (61999 ms is 1m1s), a negative one reads as zero, and
  // hours run on past 24.
  const Case cases[] = {
      {0, 0, true, 3723000, "the server closed the TCP connection after 1h2m3s"},
      {-80, 0, true, 5000, "TLS error -0x0050 after 0h0m5s"},
      {-1, 104, false, 0, "socket error 104 after 0h0m0s"},
      {1, 0, false, 61999, "a malformed or oversized frame after 0h1m1s"},
      {-30592, 0, true, -5, "TLS error -0x7780 after 0h0m0s"},
      {0, 0, false, 90061000, "the server closed the TCP connection after 25h1m1s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NativeWebSocketClient::describeReadEnd(c.result, c.err, c.tls, c.alive), c.text);

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = NativeWebSocketClient::generateWebSocketKey();
    ASSERT_EQ(key.size(), 24u);
    // Sixteen bytes in base64 take 22 characters and two padding signs, 24 in all. The server
    // hashes this text for its answer, so the form matters.
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_TRUE(std::regex_match(key.substr(0, 22), std::regex("[A-Za-z0-9+/]{22}"))) << key;
    seen.insert(key);
  }
  // Fifty different keys show that the key is made anew on each call.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WsClient, UpgradeRequestHostPortAndBearer) {
  struct Case {
    int port;
    bool tls;
    const char* host;
  };
  // The port is left out only where it is the default of the scheme in use: 443 with TLS, 80
  // without. The last two rows swap them, and then the port must be written.
  const Case cases[] = {{443, true, "Host: h.test\r\n"},
                        {80, false, "Host: h.test\r\n"},
                        {8443, true, "Host: h.test:8443\r\n"},
                        {443, false, "Host: h.test:443\r\n"},
                        {80, true, "Host: h.test:80\r\n"}};
  for (const auto& c : cases) {
    // The whole request is compared, so the order of the headers and the blank line at the end are
    // fixed as well.
    std::string r = NativeWebSocketClient::upgradeRequest("h.test", c.port, "/api/ws?x=1", c.tls, "", "KEY");
    EXPECT_EQ(r, std::string("GET /api/ws?x=1 HTTP/1.1\r\n") + c.host +
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: KEY\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
  }
  tw_test::LogCapture log;
  const std::string warning =
      "[NativeWS] the printer secret contains characters that cannot be sent in a header; connecting without it";
  EXPECT_NE(NativeWebSocketClient::upgradeRequest("h", 80, "/", false, "s3cret", "K").find(
                "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer s3cret\r\n\r\n"),
            std::string::npos);
  // A line break in the secret could end the header early. The header is left out with a warning
  // and the request is still built, so the connection goes ahead without a secret. Tab and DEL are
  // refused too.
  for (const char* bad : {"a\nb", "a\rb", "tab\there", "del\x7f"}) {
    EXPECT_EQ(NativeWebSocketClient::upgradeRequest("h", 80, "/", false, bad, "K").find("Authorization"),
              std::string::npos);
  }
  // Four refused secrets give four warnings; the accepted one before them must add none.
  EXPECT_EQ(log.countPrefix(warning), 4);
}

TEST(WsClient, CloseOnANeverConnectedClientReportsItsStages) {
  std::vector<std::string> stages;
  NativeWebSocketClient ws;
  ws.onStage = [&](const char* s) { stages.emplace_back(s); };
  auto t0 = Clock::now();
  ws.close();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));
  // There is no stage for waiting on the reader here, since no reader was started. The order
  // matters to whoever reads these stages to see where a close got stuck.
  EXPECT_EQ(stages, (std::vector<std::string>{"close: retiring the TLS session", "close: shutting the socket down",
                                              "close: done", "close: waiting for any sender to leave the session",
                                              "close: session released"}));
  EXPECT_STREQ(ws.readerStage.load(), "not started");
}

TEST(WsClient, UnansweredNameServiceGivesUpAfterTenSeconds) {
  tw_test::LogCapture log;
  // Twelve seconds is longer than the ten that the client grants name lookup. A lookup that
  // answered sooner would not reach the limit.
  NativeWebSocketClient::setResolverDelayForTest(12000);
  NativeWebSocketClient ws;
  auto t0 = Clock::now();
  EXPECT_FALSE(ws.connect("localhost", 9, "/", false, ""));
  auto took = Clock::now() - t0;
  // The delay is set through a static method and not on this client, so it is reset before the
  // checks, where a failure could not skip it.
  NativeWebSocketClient::setResolverDelayForTest(0);
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  // Staying under 11.5 s shows that connect gave up on its own and did not wait for the delayed
  // lookup to finish at 12 s.
  EXPECT_LT(took, std::chrono::milliseconds(11500));
  auto lines = log.texts();
  std::vector<std::string> ws_lines;
  for (auto& l : lines)
    if (l.rfind("[NativeWS]", 0) == 0) ws_lines.push_back(l);
  // Exactly these two lines may appear: the first gives the cause, the second the result for the
  // caller.
  EXPECT_EQ(ws_lines, (std::vector<std::string>{
                          "[NativeWS] DNS for localhost did not answer within 10s - giving up on this attempt",
                          "[NativeWS] Could not resolve localhost"}));
}

TEST_F(WebSocketTest, UpgradeSendsTheHeadersInOrder) {
  script({});
  NativeWebSocketClient ws;
  ASSERT_TRUE(connect(ws, "tok-123"));
  EXPECT_EQ(ws.httpStatus, 101);
  EXPECT_TRUE(ws.connected.load());
  auto reqs = svc_.waitForRequests("/stand-in/ws", 1, 5000);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  // Six headers and no more: an extra one would shift the positions checked below.
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[0], std::make_pair(std::string("Host"), "127.0.0.1:" + std::to_string(svc_.port())));
  EXPECT_EQ(h[1].first + ": " + h[1].second, "Upgrade: websocket");
  EXPECT_EQ(h[2].first + ": " + h[2].second, "Connection: Upgrade");
  EXPECT_EQ(h[3].first, "Sec-WebSocket-Key");
  EXPECT_EQ(h[3].second.size(), 24u);
  EXPECT_EQ(h[4].first + ": " + h[4].second, "Sec-WebSocket-Version: 13");
  EXPECT_EQ(h[5].first + ": " + h[5].second, "Authorization: Bearer tok-123");

  // A second connect reuses the one dispatcher of the client.
  tw::thread_id dispatcher = ws.dispatcherThread.id();
  // An id of 0 stands for a thread that is not running, so two equal ids would prove nothing
  // without this check.
  ASSERT_NE(dispatcher, 0u);
  ASSERT_TRUE(connect(ws));
  EXPECT_EQ(ws.dispatcherThread.id(), dispatcher);
  // The second connect passes no bearer, and the first one's must not be carried over.
  EXPECT_FALSE(svc_.waitForRequests("/stand-in/ws", 2, 5000)[1].header("Authorization").size());
}

// Answers that are not a proper acceptance, each from a scripted raw answer.
TEST_F(WebSocketTest, OnlyAProperAcceptanceUpgrades) {
  // Exactly 101 bytes, so that the Content-Length of a refusal contains the text 101. The status
  // has to be taken from the status line and not from a search through the answer.
  const std::string body101(101, 'b');
  struct Case {
    const char* what;
    std::string raw;  // empty: drop without answering
    int status;
    // What the log names as the answer. It is the complete first line, or "no response" if that
    // line was cut off, even when the status in it could still be read: the half line gives status
    // 101.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"401 with a body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized", 401,
       "HTTP/1.1 401 Unauthorized"},
      {"401 whose length reads 101", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 101\r\n\r\n" + body101, 401,
       "HTTP/1.1 401 Unauthorized"},
      {"101 with a wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       101, "HTTP/1.1 101 Switching Protocols"},
      {"101 without an accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101,
       "HTTP/1.1 101 Switching Protocols"},
      {"200 naming 101", "HTTP/1.1 200 OK 101\r\nUpgrade: websocket\r\n\r\n", 200, "HTTP/1.1 200 OK 101"},
      {"cut before the blank line", "HTTP/1.1 503 Busy\r\nRetry", 503, "HTTP/1.1 503 Busy"},
      {"half a line", "HTTP/1.1 101 Swi", 101, "no response"},
      {"nothing", "", 0, "no response"},
  };
  for (const auto& c : cases) {
    tw_test::LogCapture log;
    tw_test::Answer a;
    a.path = "/stand-in/ws";
    if (c.raw.empty()) {
      a.action = tw_test::Answer::Close;
    } else {
      a.action = tw_test::Answer::Raw;
      a.raw = c.raw;
    }
    // One answer is scripted per connect, so each case meets its own.
    a.times = 1;
    ASSERT_TRUE(svc_.answer(a));
    NativeWebSocketClient ws;
    EXPECT_FALSE(connect(ws)) << c.what;
    EXPECT_EQ(ws.httpStatus, c.status) << c.what;
    EXPECT_FALSE(ws.connected.load());
    // The value with all bits set marks that there is no socket, so a refused upgrade must not
    // leave a descriptor behind.
    EXPECT_EQ(ws.sock.load(), ~std::uint64_t(0));
    EXPECT_EQ(log.countPrefix(std::string("[NativeWS] Upgrade refused by 127.0.0.1: ") + c.line), 1) << c.what;
    // A status of 101 alone is not enough either: the rows with a wrong or absent accept value
    // must end here without a dispatcher too.
    EXPECT_EQ(ws.dispatcherThread.id(), 0u) << "no dispatcher before a real upgrade";
  }

  // After a refusal with 401, a connect that fails before any answer reads 0.
  NativeWebSocketClient ws;
  tw_test::Answer a;
  a.path = "/stand-in/ws";
  a.action = tw_test::Answer::Raw;
  a.raw = "HTTP/1.1 401 Unauthorized\r\n\r\n";
  a.times = 1;
  ASSERT_TRUE(svc_.answer(a));
  EXPECT_FALSE(connect(ws));
  EXPECT_EQ(ws.httpStatus, 401);
  tw_test::LogCapture log;
  // Port 1 is expected to have no listener, so the attempt ends before HTTP. The old 401 must not
  // remain, or a caller would read a network fault as a refused secret.
  EXPECT_FALSE(ws.connect("127.0.0.1", 1, "/", false, ""));
  EXPECT_EQ(ws.httpStatus, 0);
  EXPECT_EQ(log.countPrefix("[NativeWS] Could not connect to 127.0.0.1:1"), 1);
}

TEST_F(WebSocketTest, FramesUseTheThreeLengthFormsWithFreshMasks) {
  script({});
  NativeWebSocketClient ws;
  // This text must not be queued for later: a seventh frame at the front would shift every
  // comparison below.
  ws.sendText("not connected: dropped");
  ASSERT_TRUE(connect(ws));
  // The sizes sit on both sides of the limits: 125 is the last length that fits the 7-bit form,
  // 126 the first for 16 bits, 65535 the last there, and 65536 the first for 64 bits.
  const size_t sizes[] = {0, 125, 126, 65535, 65536, 70001};
  const int forms[] = {7, 7, 16, 16, 64, 64};
  std::vector<std::string> sent;
  for (size_t i = 0; i < 6; ++i) {
    std::string p(sizes[i], '\0');
    // The pattern depends on the position and on the frame, so swapped, shifted or wrongly
    // unmasked bytes show up. For frame 1, byte 2 is 2 * 31 + 1 = 63.
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((j * 31 + i) & 0xFF);
    sent.push_back(p);
    // Odd entries go out as binary and even ones as text, which the opcodes 2 and 1 below have to
    // repeat.
    if (i % 2)
      ws.sendBinary(std::vector<unsigned char>(p.begin(), p.end()));
    else
      ws.sendText(p);
  }
  auto got = frames(6);
  ASSERT_EQ(got.size(), 6u);
  std::set<std::string> masks;
  for (size_t i = 0; i < 6; ++i) {
    const QJsonObject& f = got[i].json;
    EXPECT_EQ(f.value("opcode").toInt(), i % 2 ? 2 : 1);
    EXPECT_TRUE(f.value("fin").toBool());
    EXPECT_TRUE(f.value("masked").toBool());
    EXPECT_EQ(f.value("len_form").toInt(), forms[i]) << sizes[i];
    EXPECT_EQ(b64decode(f.value("payload_b64")), sent[i]) << sizes[i];
    masks.insert(f.value("mask_b64").toString().toStdString());
  }
  // Each client frame needs a new mask, so six frames must give six different ones.
  EXPECT_EQ(masks.size(), 6u);
  EXPECT_EQ(badFrames(), 0);
}

TEST_F(WebSocketTest, ReaderDeliversMessagesAnswersPingsAndStoresTheClose) {
  script({step({{"op", "send"}, {"opcode", 1}, {"text", "hello"}}),
          step({{"op", "send"}, {"opcode", 2}, {"b64", "AAEC/w=="}}),
          step({{"op", "ping"}, {"text", "are you there"}}),
          // a continuation with nothing in progress is ignored
          step({{"op", "send"}, {"opcode", 0}, {"text", "stray"}}),
          step({{"op", "send"}, {"opcode", 1}, {"text", "frag-"}, {"fin", false}}),
          step({{"op", "send"}, {"opcode", 0}, {"text", "ment"}, {"fin", false}}),
          step({{"op", "send"}, {"opcode", 0}, {"text", "ed"}}),
          // a new message drops the unfinished one
          step({{"op", "send"}, {"opcode", 2}, {"text", "lost"}, {"fin", false}}),
          step({{"op", "send"}, {"opcode", 1}, {"text", "after"}}),
          step({{"op", "send"}, {"opcode", 10}, {"text", "unasked pong"}}),
          step({{"op", "wait_frames"}, {"count", 1}}),
          step({{"op", "close"}, {"code", 1000}, {"reason", "bye"}})});
  tw_test::LogCapture log;
  NativeWebSocketClient ws;
  // Declared with its handler in place before connect, because the script sends its first message
  // right after the upgrade.
  Received r;
  collectInto(ws, r);
  std::atomic<int> activity{0};
  ws.onActivity = [&] { ++activity; };
  ASSERT_TRUE(connect(ws));
  ASSERT_TRUE(waitUntil([&] { return !ws.connected.load(); }));
  // The connection can be marked as ended while messages still wait for the handler, so their
  // arrival is awaited separately. The pause after it gives an unwanted fifth message time to
  // appear.
  ASSERT_TRUE(waitUntil([&] { return r.size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lk(r.m);
    EXPECT_EQ(r.messages, (std::vector<std::pair<bool, std::string>>{{false, "hello"},
                                                                     {true, std::string("\x00\x01\x02\xff", 4)},
                                                                     {false, "frag-mented"},
                                                                     {false, "after"}}));
  }
  // Activity counts frames and not messages. The script sends eleven: two whole messages, the
  // ping, the stray continuation, three fragments, the unfinished one, "after", the pong and the
  // close.
  EXPECT_EQ(activity.load(), 11);
  // The pong must repeat the ping's text. The script waits for this frame before it closes, so the
  // reply cannot be lost to the close.
  auto pong = frames(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].json.value("opcode").toInt(), 10);
  EXPECT_EQ(b64decode(pong[0].json.value("payload_b64")), "are you there");
  EXPECT_EQ(ws.closeCode.load(), 1000);
  {
    // The reason is a string and needs the client's mutex, while the code beside it is atomic and
    // can be read alone.
    std::lock_guard<std::mutex> lk(ws.closeReasonMutex);
    EXPECT_EQ(ws.closeReason, "bye");
  }
  EXPECT_EQ(log.countPrefix("[NativeWS] peer closed the connection (code 1000, \"bye\")"), 1);
  EXPECT_EQ(log.countPrefix("[NativeWS] connection ended without a close frame"), 0);
  EXPECT_STREQ(ws.readerStage.load(), "finished");
  // The service still has a single frame, the pong.
  EXPECT_EQ(frames(1).size(), 1u) << "no close frame is sent back";
}

TEST_F(WebSocketTest, ReadingEndsAreNamed) {
  struct Case {
    const char* what;
    QJsonArray steps;
    // The number of lines must match exactly, so an extra warning fails the case. Each entry is a
    // prefix because the seconds at the end depend on the run.
    std::vector<std::string> lines;  // expected [NativeWS] lines after the upgrade, as prefixes
    int delivered;
    int closeCode;
  };
  // The limits are inclusive: 1048576 bytes in one frame and 8 * 1048576 = 8388608 in one message
  // still arrive. The oversized frame just declares its length and sends no payload, so it must be
  // refused from its header, before memory is set aside for it.
  const std::vector<Case> cases = {
      {"a frame of exactly 1 MiB, then one byte more",
       {step({{"op", "send"}, {"opcode", 2}, {"size", 1048576}, {"form", 64}}),
        step({{"op", "send"}, {"opcode", 2}, {"declared", 1048577}, {"text", ""}})},
       {"[NativeWS] Frame of 1048577 bytes exceeds the limit; closing the connection",
        "[NativeWS] connection ended without a close frame: a malformed or oversized frame after 0h0m"},
       1,
       0},
      {"exactly 8 MiB reassembled, then one byte more",
       {step({{"op", "fragments"}, {"opcode", 2}, {"sizes", QJsonArray{1048576, 1048576, 1048576, 1048576, 1048576,
                                                                       1048576, 1048576, 1048576}}}),
        step({{"op", "fragments"},
              {"opcode", 1},
              {"sizes", QJsonArray{1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1}}})},
       {"[NativeWS] Reassembled message exceeds the limit; closing",
        "[NativeWS] connection ended without a close frame: a malformed or oversized frame after 0h0m"},
       1,
       0},
      {"the server drops the connection",
       {step({{"op", "send"}, {"opcode", 1}, {"text", "last words"}}), step({{"op", "drop"}})},
       {"[NativeWS] connection ended without a close frame: the server closed the TCP connection after 0h0m"},
       1,
       0},
      {"an empty close frame",
       {step({{"op", "close"}})},
       {"[NativeWS] peer closed the connection (code 0)"},
       0,
       0},
  };
  for (const auto& c : cases) {
    script(c.steps);
    NativeWebSocketClient ws;
    Received r;
    collectInto(ws, r);
    tw_test::LogCapture log;
    ASSERT_TRUE(connect(ws)) << c.what;
    ASSERT_TRUE(waitUntil([&] { return !ws.connected.load(); }, 20000)) << c.what;
    // close() waits for the reader to finish, so the reader's last lines are in the log before it
    // is read.
    ws.close();
    std::vector<std::string> got;
    for (auto& l : log.texts())
      if (l.rfind("[NativeWS]", 0) == 0) got.push_back(l);
    ASSERT_EQ(got.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << c.what << ": " << got[i];
    // Delivery runs apart from reading, so the expected messages are awaited before their number
    // is compared.
    ASSERT_TRUE(waitUntil([&] { return r.size() >= static_cast<size_t>(c.delivered); })) << c.what;
    std::lock_guard<std::mutex> lk(r.m);
    EXPECT_EQ(r.messages.size(), static_cast<size_t>(c.delivered)) << c.what;
    // The second, too long message was sent as text, so a binary one of the full size must be the
    // first. Nothing of the refused one may be delivered.
    if (c.delivered == 1 && std::string(c.what).find("8 MiB") != std::string::npos) {
      EXPECT_TRUE(r.messages[0].first);
      EXPECT_EQ(r.messages[0].second.size(), 8388608u);
    }
    EXPECT_EQ(ws.closeCode.load(), c.closeCode);
  }
}

TEST_F(WebSocketTest, FullInboxDropsWithOneWarningPerEpisode) {
  // Each burst starts only once the handler is held on the message before it.
  QJsonArray steps;
  // Sends 260 messages, four more than the inbox holds, so that each burst overflows it.
  auto burst = [&](const char* tag) {
    for (int i = 0; i < 260; ++i)
      steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", QString("%1-%2").arg(tag).arg(i)}}));
  };
  // Makes the server wait for the client's frames. The count is a running total over the
  // connection, which is why the calls below go 1, 2, 3.
  auto waitFrames = [&](int n) { steps.append(step({{"op", "wait_frames"}, {"count", n}, {"timeout_ms", 20000}})); };
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "first"}}));
  waitFrames(1);
  burst("a");
  waitFrames(2);
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "second"}}));
  waitFrames(3);
  burst("b");
  script(steps);

  tw_test::LogCapture log;
  NativeWebSocketClient ws;
  std::mutex holdMutex;
  std::condition_variable holdCv;
  bool held = true;
  std::atomic<int> entered{0};
  std::atomic<int> delivered{0};
  // The handler blocks until it is let go, which keeps later messages in the inbox. entered rises
  // before the wait and delivered after it, so the test can tell a message being held from one
  // that is done.
  ws.onMessage = [&](const std::string&, const std::vector<unsigned char>&, bool) {
    ++entered;
    std::unique_lock<std::mutex> lk(holdMutex);
    holdCv.wait(lk, [&] { return !held; });
    ++delivered;
  };
  auto hold = [&](bool on) {
    {
      std::lock_guard<std::mutex> lk(holdMutex);
      held = on;
    }
    holdCv.notify_all();
  };
  ASSERT_TRUE(connect(ws));
  // "first" must have left the inbox and be held by the handler before the burst starts; otherwise
  // it would take one of the 256 places and shift the counts.
  ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }));
  ws.sendText("go");
  // 256 of the burst fit in the inbox; the 257th and later drop, with one warning.
  ASSERT_TRUE(log.waitForPrefix("[NativeWS] inbox full ("));
  // The warning comes with the first drop. The pause lets the remaining drops happen too, which
  // must not add a second line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.countPrefix("[NativeWS] inbox full ("), 1);
  std::string line;
  for (auto& l : log.texts())
    if (l.rfind("[NativeWS] inbox full (", 0) == 0) line = l;
  // The bytes come from the texts a-0 to a-255: 10 of 3 bytes, 90 of 4 and 156 of 5 give 30 + 360
  // + 780 = 1170.
  EXPECT_EQ(line, "[NativeWS] inbox full (256 messages, 1170 bytes): a handler is behind; dropping messages");
  hold(false);
  // The held message and the 256 in the inbox make 257; the four dropped ones are gone for good.
  ASSERT_TRUE(waitUntil([&] { return delivered.load() == 257; }));

  // Emptied: the next overflow warns again.
  hold(true);
  // The handler is held again first, so that "second", which this frame releases, stays in it as
  // message 258 while the next burst fills the inbox.
  ws.sendText("drained");
  ASSERT_TRUE(waitUntil([&] { return entered.load() == 258; }));
  ws.sendText("go");
  ASSERT_TRUE(waitUntil([&] { return log.countPrefix("[NativeWS] inbox full (") == 2; }));
  hold(false);
  // 257 from the first round, "second", and 256 of the second burst make 514.
  EXPECT_TRUE(waitUntil([&] { return delivered.load() == 514; }));
  ws.close();
}

// One sender's flood never pushes another's message out of the full inbox:
// the sender holding the most gives way, its newest first; a flood alone is
// still cut at the inbox's size.
TEST_F(WebSocketTest, AFullInboxMakesRoomFromTheSenderHoldingTheMost) {
  QJsonArray steps;
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "first"}}));
  steps.append(step({{"op", "wait_frames"}, {"count", 1}, {"timeout_ms", 20000}}));
  // The first 256 fill the inbox and the other 44 are dropped. The sender of the flood holds the
  // most itself, so its own new messages cannot push anything out.
  for (int i = 0; i < 300; ++i) steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", QString("hog-%1").arg(i)}}));
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "honest-0"}}));
  for (int i = 300; i < 310; ++i) steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", QString("hog-%1").arg(i)}}));
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "honest-1"}}));
  steps.append(step({{"op", "send"}, {"opcode", 1}, {"text", "last"}}));
  script(steps);

  tw_test::LogCapture log;
  NativeWebSocketClient ws;
  // Names the sender by the text before the dash. A text without a dash is returned whole, since
  // find then gives npos, so "first" and "last" are senders of their own.
  ws.senderOf = [](const std::string& text, const std::vector<unsigned char>&, bool) {
    return text.substr(0, text.find('-'));
  };
  std::mutex holdMutex;
  std::condition_variable holdCv;
  bool held = true;
  std::atomic<int> entered{0};
  std::vector<std::string> got;
  ws.onMessage = [&](const std::string& text, const std::vector<unsigned char>&, bool) {
    ++entered;
    std::unique_lock<std::mutex> lk(holdMutex);
    holdCv.wait(lk, [&] { return !held; });
    // Runs with holdMutex still locked after the wait, so got is guarded by the same mutex that
    // the test thread takes to read it.
    got.push_back(text);
  };
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lk(holdMutex);
      held = false;
    }
    holdCv.notify_all();
  };
  // However the test ends, the handler lets go before the client goes.
  struct Release {
    std::function<void()> fn;
    // Runs on an early return from a failed ASSERT as well, and before ws is destroyed, since
    // local objects go in reverse order. A second release does no harm.
    ~Release() { fn(); }
  } releaseAtEnd{release};
  ASSERT_TRUE(connect(ws));
  ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }));
  ws.sendText("go");
  // Released once the last message is queued.
  ASSERT_TRUE(waitUntil([&] {
    // Looks into the client's own queue, which the reader is filling, so the client's mutex is
    // needed.
    std::lock_guard<std::mutex> lk(ws.inboxMutex);
    return !ws.inbox.empty() && ws.inbox.back().text == "last";
  }));
  // "honest-0", "honest-1" and "last" each found the inbox full and took one place from the flood:
  // hog-255, hog-254 and hog-253 went, in that order.
  EXPECT_EQ(log.countPrefix("[NativeWS] inbox full: a message of the sender holding the most gave way"), 3);
  release();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lk(holdMutex);
    return !got.empty() && got.back() == "last";
  }));
  std::lock_guard<std::mutex> lk(holdMutex);
  std::vector<std::string> want{"first"};
  // 253 messages of the flood and three others fill the 256 places. "first" comes on top, as the
  // handler already held it.
  for (int i = 0; i < 253; ++i) want.push_back("hog-" + std::to_string(i));
  want.insert(want.end(), {"honest-0", "honest-1", "last"});
  EXPECT_EQ(got, want) << "the hog's first 253 kept, in order, beside every other sender's";
  // The colon after "full" belongs to the giving way, the bracket to a drop. The flood's drops
  // before and after "honest-0" count as one episode, because the inbox was not emptied between
  // them.
  EXPECT_EQ(log.countPrefix("[NativeWS] inbox full ("), 1);
  ws.close();
}

TEST_F(WebSocketTest, CloseKeepsTheDescriptorUntilTheReaderAndSendersAreGone) {
  script({});
  NativeWebSocketClient ws;
  ASSERT_TRUE(connect(ws));
  // Kept as a number, since the client forgets its socket on close while the checks below still
  // ask about it.
  const int fd = static_cast<int>(ws.sock.load());
  // The reader must be waiting on the socket, so that close() has to wake it and not just join a
  // thread that had already ended.
  ASSERT_TRUE(waitUntil([&] { return std::string(ws.readerStage.load()) == "waiting for a frame"; }));
  std::vector<std::string> stages;
  std::vector<bool> openAt;
  ws.onStage = [&](const char* s) {
    stages.emplace_back(s);
    // Asks the system whether the descriptor is still open at this stage; fcntl gives -1 once it
    // is closed. The entries run parallel to stages.
    openAt.push_back(fcntl(fd, F_GETFD) != -1);
  };
  ws.close();
  EXPECT_EQ(stages, (std::vector<std::string>{"close: retiring the TLS session", "close: shutting the socket down",
                                              "close: waiting for the reader to finish", "close: done",
                                              "close: waiting for any sender to leave the session",
                                              "close: session released"}));
  // Still ours through the reader's join and the wait for senders.
  EXPECT_EQ(openAt, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_FALSE(ws.connected.load());
  EXPECT_STREQ(ws.readerStage.load(), "finished");
  // A second close finds nothing left to release.
  ws.close();
  // ws was declared first and outlives the vectors that the callback writes to, so the callback is
  // removed before they are destroyed.
  ws.onStage = nullptr;
}

TEST_F(WebSocketTest, ConcurrentSendersWhileThePeerClosesKeepFramesWhole) {
  // The close comes after 300 of up to 1600 frames, so it meets senders at work. The half second
  // before the drop leaves the connection open while the client reacts.
  script({step({{"op", "wait_frames"}, {"count", 300}, {"timeout_ms", 20000}}),
          step({{"op", "close"}, {"code", 1001}, {"reason", "going away"}}), step({{"op", "sleep"}, {"ms", 500}}),
          step({{"op", "drop"}})});
  NativeWebSocketClient ws;
  ASSERT_TRUE(connect(ws));
  std::vector<std::thread> senders;
  // Holds the threads back until all eight exist, so that their sends overlap.
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        // The sizes mix the three length forms: i = 0 sends 70000 bytes, i = 3 sends 300 and i = 1
        // sends 20. The large ones are likely to need several writes, where another frame could
        // slip in.
        size_t size = (i % 7 == 0) ? 70000 : (i % 3 == 0 ? 300 : 20);
        ws.sendText(std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  go = true;
  // Closes as soon as the peer's close is seen, while other threads may still be inside sendText.
  // Their remaining texts are then dropped, which is why no exact number of frames is expected.
  std::thread closer([&] {
    waitUntil([&] { return !ws.connected.load(); }, 20000);
    ws.close();
  });
  for (auto& s : senders) s.join();
  closer.join();
  ws.close();
  auto got = frames(300);
  EXPECT_GE(got.size(), 300u);
  for (const auto& f : got) {
    std::string p = b64decode(f.json.value("payload_b64"));
    ASSERT_FALSE(p.empty());
    // Each thread sends a single letter, so a payload with a second letter would contain bytes of
    // another thread's frame.
    EXPECT_EQ(p, std::string(p.size(), p[0])) << "frames never interleave";
  }
  EXPECT_EQ(badFrames(), 0);
  EXPECT_EQ(ws.closeCode.load(), 1001);
}

TEST(WsClientTls, SecureConnectionExchangesMessagesBothWays) {
  tw_test::TestPki pki(tw_test::makeTempDir("pki"));
  ASSERT_TRUE(pki.ok) << pki.error;
  // Set before connect, so that the client accepts the certificate chain made for this test.
  setenv("TW_SYSTEM_ROOT_STORE", pki.rootPem.c_str(), 1);
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start({"--cert", pki.trusted.chain, "--key", pki.trusted.key})) << svc.error();
  svc.command(QJsonObject{{"cmd", "ws_script"},
                          {"steps", QJsonArray{step({{"op", "send"}, {"opcode", 1}, {"text", "welcome"}}),
                                               step({{"op", "echo"}})}}});
  NativeWebSocketClient ws;
  Received r;
  collectInto(ws, r);
  ASSERT_TRUE(ws.connect("127.0.0.1", svc.port(), "/stand-in/ws", true, "tok"));
  ASSERT_NE(ws.tls.load(), nullptr);
  ws.sendText("over tls");
  // 70000 bytes use the longest length form and do not fit in one TLS record, so both directions
  // have to join several.
  ws.sendBinary(std::vector<unsigned char>(70000, 0xA5));
  // The greeting and the two echoes make three messages.
  ASSERT_TRUE(waitUntil([&] { return r.size() >= 3; }));
  {
    std::lock_guard<std::mutex> lk(r.m);
    EXPECT_EQ(r.messages[0], std::make_pair(false, std::string("welcome")));
    EXPECT_EQ(r.messages[1], std::make_pair(false, std::string("over tls")));
    EXPECT_EQ(r.messages[2], std::make_pair(true, std::string(70000, '\xA5')));
  }
  auto reqs = svc.waitForRequests("/stand-in/ws", 1, 5000);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(svc.port()));
  ws.close();
  // After close() the TLS session must be gone as well as the socket.
  EXPECT_EQ(ws.tls.load(), nullptr);

  // An untrusted server: the handshake's reason is logged and nothing is left open.
  setenv("TW_SYSTEM_ROOT_STORE", (pki.dir + "/proxy.pem.none").c_str(), 1);
  tw_test::LogCapture log;
  NativeWebSocketClient other;
  EXPECT_FALSE(other.connect("127.0.0.1", svc.port(), "/stand-in/ws", true, ""));
  // The text ends with a line break because the reason for the rejection follows on the next line.
  EXPECT_EQ(log.countPrefix("[NativeWS] TLS to 127.0.0.1 failed: the server certificate was rejected:\n"), 1);
  EXPECT_EQ(other.sock.load(), ~std::uint64_t(0));
  EXPECT_EQ(other.tls.load(), nullptr);
}
