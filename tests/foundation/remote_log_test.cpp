#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/selftest_runner.h"
#include "foundation/logger.h"
#include "support/stand_in.h"

namespace {

TEST(LogRedaction, SelfTestHoldsAllRules) {
  std::mutex m;
  std::vector<std::string> lines;
  Logger::setLineSink(
      [&](Logger::Level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(text);
      },
      Logger::DEBUG);
  EXPECT_EQ(Logger::runLogRedactionSelfTest(), 0);
  Logger::setLineSink(nullptr, Logger::DEBUG);
  int pass = 0;
  for (const auto& l : lines) {
    if (l.rfind("[LogRedactionSelfTest] PASS ", 0) == 0) ++pass;
    EXPECT_EQ(l.find("FAILED"), std::string::npos) << l;
  }
  EXPECT_EQ(pass, 19);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[LogRedactionSelfTest] all redaction rules hold");
}

TEST(LogRedaction, Rules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"doc \"a b.pdf\" done", "doc \"<redacted>\" done"},
      {"two \"\" quotes", "two \"\" quotes"},
      {"open \"unterminated", "open \"<redacted>"},
      {"end quote\"", "end quote\""},
      {"break \"\nnext", "break \"\nnext"},
      {"job #TRK-9x8y7z ok", "job #TRK-<redacted> ok"},
      {"token=abc from: peer9", "token=<redacted> from: <redacted>"},
      {"Owner_Id: 12", "Owner_Id: <redacted>"},
      {"token =abc", "token =abc"},
      {"token=  abc", "token=  abc"},
      {"token=(abc)", "token=(abc)"},
      {"refresh_token=r8Xk2QzPq access_token:aZ9 Authorization: Bearer", "refresh_token=<redacted> access_token:<redacted> Authorization: <redacted>"},
      {"mail a.b+c@d.org.", "mail <email>."},
      {"usr_123456 usr_12345", "usr_<redacted> usr_12345"},
      {"GUEST_abcdef", "GUEST_<redacted>"},
      {"call +1234567 or +12345678", "call +1234567 or <phone>"},
      {"12345678 deadbeef 1234abcd", "12345678 deadbeef <id>"},
      {"a.pdf b.docx c.cpp d.exe e.com f.de", "<file> <file> c.cpp d.exe e.com <file>"},
      {"v 0.7.2 and 12.345", "v 0.7.2 and 12.345"},
      {"C:\\x\\y z \\\\srv\\share /home/u/a'b /Users/x", "<path> z <path> <path>'b <path>"},
      {"dir/home/x", "dir/home/x"},
      {"it's 'ok' and 'x\ny'", "it's '<redacted>' and 'x\ny'"},
      {"printed report.pdf.", "printed <file>."},
      {"   [00] 0x55D0C3A1B2C3 in tarnwick_tests (+0x1B2C3)", "   [00] 0x55D0C3A1B2C3 in tarnwick_tests (+0x1B2C3)"},
      {"--- +-. ...", "--- +-. ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::redactForRemote(c.in), c.out) << "input: " << c.in;
}

// A bearer or basic credential never survives, whatever key, separator,
// quoting or letter case stands around it.
TEST(LogRedaction, CredentialAfterSchemeWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // header forms
      {"Authorization: Bearer abc.def", "Authorization: <redacted> <redacted>"},
      {"authorization:bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x", "authorization:<redacted> <redacted>"},
      {"AUTHORIZATION=BEARER abc123", "AUTHORIZATION=<redacted> <redacted>"},
      {"Authorization Bearer abc123", "Authorization Bearer <redacted>"},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: <redacted> <redacted>"},
      {"X-Auth: Basic dXNlcjpwYXNz", "X-Auth: Basic <redacted>"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: <redacted> <redacted>"},
      {"[Http] sent bearer q9Zt7 (401)", "[Http] sent bearer <redacted> (401)"},
      {"bearer=abc, next", "bearer=<redacted>, next"},
      {"Bearer:\tabc.", "Bearer:\t<redacted>."},
      // quoted values
      {"Authorization: 'Bearer abc'", "Authorization: '<redacted>'"},
      {"Authorization: Bearer \"abc\"", "Authorization: <redacted> \"<redacted>\""},
      // JSON
      {"{\"Authorization\":\"Bearer abc\"}", "{\"<redacted>\":\"<redacted>\"}"},
      {"{Authorization: Bearer abc}", "{Authorization: <redacted> <redacted>}"},
      // query and URL forms
      {"GET /api/x?access_token=abc&y=1", "GET /api/x?access_token=<redacted>&y=1"},
      {"https://h.example.com/cb?auth=Bearer%20abc&z=2", "https://h.example.com/cb?auth=Bearer%20<redacted>&z=2"},
      {"https://h.example.com/cb?auth=Bearer+abc&z=2", "https://h.example.com/cb?auth=Bearer+<redacted>&z=2"},
      {"https://h.example.com/cb?authorization=Bearer+abc", "https://h.example.com/cb?authorization=<redacted>+<redacted>"},
      {"https://h.example.com/cb?authorization=Basic%20dXNlcjpwYXNz", "https://h.example.com/cb?authorization=<redacted>%20<redacted>"},
      // prose that merely uses the words stays
      {"Basic settings loaded", "Basic settings loaded"},
      {"Authorization: Bearer", "Authorization: <redacted>"},
      {"bearer", "bearer"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::redactForRemote(c.in), c.out) << "input: " << c.in;
}

TEST(RemoteLog, DestinationFromTheSignallingUrl) {
  struct Case {
    const char* signalling;
    const char* dest;
  } cases[] = {
      {"wss://relay.example.com/api/ws?x=1", "https://relay.example.com/api/debug/log"},
      {"https://h:8443/a/b", "https://h:8443/api/debug/log"},
      {"WSS://h/api/ws", "https://h/api/debug/log"},
      {"ws://h:81/api/ws", "http://h:81/api/debug/log"},
      {"http://h", "http://h/api/debug/log"},
      {"ftp://h/x", "http://h/api/debug/log"},
      {"h/api/ws", ""},
      {"wss:///api/ws", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Logger::setSignalingUrl(c.signalling);
    EXPECT_EQ(Logger::detail::getDebugServerUrl(), c.dest) << c.signalling;
  }
  EXPECT_EQ(Logger::detail::urlEncode("a Z-._~&\xC3\xA9/"), "a%20Z-._~%26%C3%A9%2F");
}

TEST(RemoteLog, SendsQualifyingLinesRedacted) {
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  Logger::init("tarnwick");
  Logger::setSignalingUrl("http://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws");
  Logger::setRemoteContext("0.33.1", "");

  Logger::log(Logger::WARN, "[Early] before the switch", __FILE__, __LINE__);
  Logger::setRemoteLoggingEnabled(true);
  Logger::log(Logger::INFO, "[Other] plain info line", __FILE__, __LINE__);
  Logger::log(Logger::INFO, "[Other] tag only in the file name", "src/[NativeWS]/x.cpp", 7);
  Logger::log(Logger::INFO, "[NativeWS] connected; printing \"secret doc.pdf\"", __FILE__, __LINE__);
  Logger::log(Logger::WARN, "[Jobs] token=abc123 failed", __FILE__, __LINE__);
  Logger::setRemoteContext("1.0 beta", "SHOP&1");
  Logger::log(Logger::ERROR, "[Jobs] last line", __FILE__, __LINE__);

  auto reqs = svc.waitForRequests("/api/debug/log", 3, 10000);
  ASSERT_EQ(reqs.size(), 3u);
  // Give a wrongly queued line time to show up before counting.
  reqs = svc.waitForRequests("/api/debug/log", 4, 300);
  ASSERT_EQ(reqs.size(), 3u);

  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tarnwickLogger");
  const std::string tail0 = "[NativeWS] connected; printing \"<redacted>\"";
  ASSERT_GE(reqs[0].body.size(), tail0.size());
  EXPECT_EQ(reqs[0].body.substr(reqs[0].body.size() - tail0.size()), tail0);
  EXPECT_EQ(reqs[0].body.find("[INFO ] [remote_log_test.cpp:"), 26u) << reqs[0].body;
  EXPECT_EQ(reqs[0].body[0], '[');

  const std::string tail1 = "[Jobs] token=<redacted> failed";
  EXPECT_EQ(reqs[1].body.substr(reqs[1].body.size() - tail1.size()), tail1);
  EXPECT_EQ(reqs[1].body.find("abc123"), std::string::npos);

  // The context is read when a line is sent, so the first two may carry
  // either context; the last one carries the new one.
  EXPECT_EQ(reqs[2].rawPath, "/api/debug/log?source=node&version=1.0%20beta&nodeId=SHOP%261");
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.rawPath == "/api/debug/log?source=node&version=0.33.1&nodeId=" ||
                r.rawPath == "/api/debug/log?source=node&version=1.0%20beta&nodeId=SHOP%261")
        << r.rawPath;
    EXPECT_EQ(r.body.find("plain info"), std::string::npos);
    EXPECT_EQ(r.body.find("file name"), std::string::npos);
    EXPECT_EQ(r.body.find("Early"), std::string::npos);
    EXPECT_NE(r.body.back(), '\n');
  }
}

}  // namespace

namespace {

TEST(RemoteLog, FullQueueDropsNewLinesAndKeepsOrder) {
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer hang = tw_test::Answer::ok("/api/debug/log");
  hang.action = tw_test::Answer::Hang;
  hang.times = 1;
  svc.answer(hang);
  Logger::init("tarnwick");
  Logger::setSignalingUrl("ws://127.0.0.1:" + std::to_string(svc.port()) + "/api/ws");
  Logger::setRemoteLoggingEnabled(true);
  Logger::log(Logger::WARN, "[Flood] line 0", __FILE__, __LINE__);
  // The worker now waits on the silent service with an empty queue.
  ASSERT_EQ(svc.waitForRequests("/api/debug/log", 1, 5000).size(), 1u);
  for (int i = 1; i < 300; ++i) Logger::log(Logger::WARN, "[Flood] line " + std::to_string(i), __FILE__, __LINE__);
  auto reqs = svc.waitForRequests("/api/debug/log", 257, 20000);
  reqs = svc.waitForRequests("/api/debug/log", 258, 300);
  ASSERT_EQ(reqs.size(), 257u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const std::string tail = "[Flood] line " + std::to_string(i);
    ASSERT_GE(reqs[i].body.size(), tail.size());
    EXPECT_EQ(reqs[i].body.substr(reqs[i].body.size() - tail.size()), tail);
  }
}

}  // namespace
