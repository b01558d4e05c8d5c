#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>

#include "net/http_fetch.h"
#include "support/stand_in.h"

namespace {

using tw_test::Answer;

// Gives each test its own running service, so recorded requests and scripted answers start empty.
class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: a proxy from the environment must not take these.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("HTTPS_PROXY");
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that did not start.
    ASSERT_TRUE(svc.start()) << svc.error();
  }
  tw_test::StandIn svc;
  // Left empty on purpose: get has to work without a progress callback.
  const std::function<void(long long, long long)> noProgress;
};

TEST_F(HttpFetchTest, RefusesOtherSchemesAndControlBytesBeforeConnecting) {
  // This address has a live listener behind it, so a connection made before the scheme check would
  // have somewhere to go.
  std::string ftp = "ftp://127.0.0.1:" + std::to_string(svc.port()) + "/x";
  struct Case {
    // The rows with a control byte give the string's length explicitly; for "a\0b" this is needed,
    // because a plain literal would end at the NUL and lose the byte under test.
    std::string url, bearer, error;
  } cases[] = {
      {"ftp://x", "", "not an http(s) url: ftp://x"},
      {ftp, "", "not an http(s) url: " + ftp},
      {svc.url("/x"), "tok\nX-Evil: 1", "authorization value contains characters that cannot be sent in a header"},
      {svc.url("/x"), std::string("tok\x7f", 4), "authorization value contains characters that cannot be sent in a header"},
      {svc.url("/x"), std::string("a\0b", 3), "authorization value contains characters that cannot be sent in a header"},
  };
  // Both verbs share one table since the checks and their error texts are the same for them. A
  // line feed in the bearer would otherwise start a header of its own.
  for (const auto& c : cases) {
    HttpFetch::Result g = HttpFetch::get(c.url, 100, noProgress, 2000, c.bearer);
    HttpFetch::Result p = HttpFetch::post(c.url, "b", "text/plain", 100, 2000, c.bearer);
    for (const auto* r : {&g, &p}) {
      EXPECT_FALSE(r->ok) << c.url;
      EXPECT_EQ(r->status, 0);
      EXPECT_EQ(r->error, c.error);
      EXPECT_TRUE(r->body.empty());
    }
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpFetchTest, SendsPathQueryPortAndHeaders) {
  svc.answer(Answer::ok("/p*", "fine"));
  std::string hostPort = "127.0.0.1:" + std::to_string(svc.port());
  // Bytes above 0x7F are allowed in a bearer and must arrive unchanged, even where they are not
  // valid UTF-8, as with the final 0xFF.
  const std::string highBearer = "T\xC3\xA9\xFF";

  HttpFetch::Result p = HttpFetch::post("http://" + hostPort + "/p?q=1", "{\"a\":1}", "X", 100, 5000, "T");
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "fine");
  // The port is read leniently: digits up to the first other character.
  HttpFetch::Result g = HttpFetch::get("http://" + hostPort + "junk/p2", 100, noProgress, 5000, "");
  EXPECT_TRUE(g.ok) << g.error;
  HttpFetch::Result h = HttpFetch::get("http://" + hostPort + "/p3", 100, noProgress, 5000, highBearer);
  EXPECT_TRUE(h.ok) << h.error;
  HttpFetch::Result n = HttpFetch::post("http://" + hostPort + "/p4", "", "text/plain", 100, 5000, "");
  EXPECT_TRUE(n.ok) << n.error;

  svc.answer(Answer::ok("/", "root"));
  // A URL without a path must still ask for "/", which the recorded request confirms below.
  HttpFetch::Result root = HttpFetch::get("http://" + hostPort, 100, noProgress, 5000);
  EXPECT_TRUE(root.ok) << root.error;
  EXPECT_EQ(root.body, "root");

  // The requests are recorded in the order of the calls: 0 is the post to /p, 1 the lenient port,
  // 2 the high bytes, 3 the empty post and 4 the root.
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].rawPath, "/");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].rawPath, "/p?q=1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tarnwick-node");
  EXPECT_EQ(reqs[0].header("Content-Type"), "X");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(reqs[0].header("Host"), hostPort);
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");

  // Starts as true so that the checks below hold only if header() really reports the absence. An
  // empty bearer must send no Authorization header, not an empty one.
  bool found = true;
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].rawPath, "/p2");
  reqs[1].header("Authorization", &found);
  EXPECT_FALSE(found);
  reqs[1].header("Content-Type", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(reqs[1].header("User-Agent"), "tarnwick-node");

  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + highBearer);

  EXPECT_EQ(reqs[3].header("Content-Type"), "text/plain");
  reqs[3].header("Authorization", &found);
  EXPECT_FALSE(found);
}

TEST_F(HttpFetchTest, NonSuccessStatus) {
  svc.answer(Answer::withStatus("/missing", 404, "not here"));
  HttpFetch::Result g = HttpFetch::get(svc.url("/missing"), 100, noProgress, 5000);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.error, "server returned HTTP 404");
  // The verbs differ here: get drops the body of an error answer, while post hands it back to the
  // caller.
  EXPECT_EQ(g.body, "");
  HttpFetch::Result p = HttpFetch::post(svc.url("/missing"), "x", "text/plain", 100, 5000);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.error, "server returned HTTP 404");
  EXPECT_EQ(p.body, "not here");
}

TEST_F(HttpFetchTest, ByteLimit) {
  const std::uint64_t limit = 100000;  // several chunks of either size
  Answer exact = Answer::ok("/exact");
  // The limit is inclusive: 100000 bytes pass and 100001 fail. One byte either way catches a
  // comparison that is off by one.
  exact.bodySize = static_cast<long long>(limit);
  Answer over = Answer::ok("/over");
  over.bodySize = static_cast<long long>(limit) + 1;
  svc.answer({exact, over});

  HttpFetch::Result g = HttpFetch::get(svc.url("/exact"), limit, noProgress, 5000);
  EXPECT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.body.size(), limit);
  HttpFetch::Result p = HttpFetch::post(svc.url("/exact"), "", "text/plain", limit, 5000);
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.body.size(), limit);

  g = HttpFetch::get(svc.url("/over"), limit, noProgress, 5000);
  EXPECT_FALSE(g.ok);
  // The status line had already arrived when the limit was passed, so 200 stands beside ok being
  // false.
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.error, "response exceeded the 100000 byte limit and was abandoned");
  // The body may hold a part of the answer, but not more than the limit.
  EXPECT_LE(g.body.size(), limit);
  p = HttpFetch::post(svc.url("/over"), "", "text/plain", limit, 5000);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "response exceeded the 100000 byte limit");
  EXPECT_LE(p.body.size(), limit);
}

TEST_F(HttpFetchTest, ShortBodiesAndMissingLengths) {
  Answer cut = Answer::ok("/cut", "abc");
  // Three bytes are sent under a declared length of 10, which is what the error "got 3 of 10
  // bytes" reports.
  cut.action = Answer::Truncate;
  cut.declaredLength = 10;
  Answer noLength = Answer::ok("/nolen");
  noLength.action = Answer::Raw;
  // With no Content-Length, closing the connection marks the end of the body, so this answer
  // counts as complete.
  noLength.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(70000, 'z');
  Answer noStatus = Answer::ok("/nostatus");
  noStatus.action = Answer::Raw;
  noStatus.raw = "just bytes";
  Answer sized = Answer::ok("/sized");
  sized.bodySize = 70000;
  svc.answer({cut, noLength, noStatus, sized});

  HttpFetch::Result g = HttpFetch::get(svc.url("/cut"), 100, noProgress, 5000);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.error, "truncated: got 3 of 10 bytes");
  EXPECT_EQ(g.body, "abc");
  // A cut answer is no success for post either.
  HttpFetch::Result p = HttpFetch::post(svc.url("/cut"), "", "text/plain", 100, 5000);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "truncated: got 3 of 10 bytes");

  std::vector<std::pair<long long, long long>> calls;
  auto record = [&](long long got, long long total) { calls.emplace_back(got, total); };
  g = HttpFetch::get(svc.url("/nolen"), 100000, record, 5000);
  EXPECT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.body.size(), 70000u);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, 70000);
  // The total is 0 when the length is unknown, so a progress callback cannot divide by it
  // unchecked.
  for (const auto& c : calls) EXPECT_EQ(c.second, 0);

  calls.clear();
  g = HttpFetch::get(svc.url("/sized"), 100000, record, 5000);
  EXPECT_TRUE(g.ok) << g.error;
  ASSERT_GE(calls.size(), 3u);  // chunks of at most 32 KiB
  long long prev = 0;
  // The first argument is a running sum, so the difference to the previous call is the chunk size.
  // 70000 bytes in chunks of at most 32768 need at least three calls, and the last sum must be the
  // whole body.
  for (const auto& c : calls) {
    EXPECT_EQ(c.second, 70000);
    EXPECT_LE(c.first - prev, 32768);
    prev = c.first;
  }
  EXPECT_EQ(prev, 70000);

  // Status unreadable, body complete: get takes it, post does not.
  g = HttpFetch::get(svc.url("/nostatus"), 100, noProgress, 5000);
  EXPECT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.body, "just bytes");
  p = HttpFetch::post(svc.url("/nostatus"), "", "text/plain", 100, 5000);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "server returned HTTP 0");
}

TEST_F(HttpFetchTest, SilentServerEndsWithinTheTimeout) {
  Answer hang = Answer::ok("/hang");
  hang.action = Answer::Hang;
  Answer drop = Answer::ok("/drop");
  drop.action = Answer::Close;
  svc.answer({hang, drop});

  // Both verbs must respect the timeout. libcurl error 28 is its timeout code; the lower bound
  // shows that the call really waited, and the upper one leaves room for slow machines.
  for (bool isGet : {true, false}) {
    auto t0 = std::chrono::steady_clock::now();
    HttpFetch::Result r = isGet ? HttpFetch::get(svc.url("/hang"), 100, noProgress, 1000)
                                : HttpFetch::post(svc.url("/hang"), "x", "text/plain", 100, 1000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "HttpSendRequest failed (libcurl error 28)");
    EXPECT_GE(ms, 900);
    EXPECT_LE(ms, 2000 + 300);
  }

  HttpFetch::Result r = HttpFetch::get(svc.url("/drop"), 100, noProgress, 5000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // libcurl error 52 means that the server closed without sending a reply, so this one ends early
  // instead of at the timeout.
  EXPECT_EQ(r.error, "HttpSendRequest failed (libcurl error 52)");
}

TEST_F(HttpFetchTest, RedirectToAnotherHostLeavesTheBearerBehind) {
  Answer move = Answer::withStatus("/old", 302);
  move.headers = {{"Location", "http://localhost:" + std::to_string(svc.port()) + "/new"}};
  svc.answer({move, Answer::ok("/new", "moved")});
  HttpFetch::Result r = HttpFetch::get(svc.url("/old"), 100, noProgress, 5000, "secret");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "moved");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
  bool found = true;
  reqs[1].header("Authorization", &found);
  EXPECT_FALSE(found) << "the bearer went to another host";
}

}  // namespace

namespace {

// Starts its own service instead of using the fixture, because the certificate has to be chosen at
// start.
TEST(HttpFetchTls, UntrustedCertificateIsRefused) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start({"--self-signed"})) << svc.error();
  ASSERT_FALSE(svc.info("CERT").empty());
  svc.answer(tw_test::Answer::ok("/x", "secret"));
  std::string url = "https://127.0.0.1:" + std::to_string(svc.port()) + "/x";
  HttpFetch::Result r = HttpFetch::get(url, 100, {}, 5000, "tok");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // libcurl error 60 means that the peer's certificate failed verification, which happens before
  // an HTTP request is sent.
  EXPECT_EQ(r.error, "HttpSendRequest failed (libcurl error 60)");
  EXPECT_TRUE(r.body.empty());
  // Nothing reached the service: the bearer never left.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpFetchTest, StopCheckCutsAStalledRequestShort) {
  Answer hang;
  hang.path = "/stall";
  hang.action = Answer::Hang;
  ASSERT_TRUE(svc.answer(hang));

  // Both verbs, with the check turning true while the service holds the
  // request: the call returns at once instead of waiting out its 20 s.
  for (int verb = 0; verb < 2; ++verb) {
    std::atomic<bool> stop{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread flip([&] {
      // Recorded requests add up over both passes, so the second pass waits for the second one.
      // Waiting first makes sure the stop arrives during a request and not before it.
      svc.waitForRequests("/stall", static_cast<std::size_t>(verb + 1), 5000);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.store(true);
    });
    const HttpFetch::StopCheck check = [&] { return stop.load(); };
    HttpFetch::Result r = verb == 0 ? HttpFetch::get(svc.url("/stall"), 100, noProgress, 20000, "", check)
                                    : HttpFetch::post(svc.url("/stall"), "{}", "application/json", 100, 20000, "", check);
    // The thread uses stop by reference, so it is joined before the variable leaves the loop body.
    flip.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 3000) << verb;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_NE(r.error.find("cancelled"), std::string::npos) << r.error;
  }

  // A check that already holds sends nothing.
  svc.clearRequests();
  HttpFetch::Result r = HttpFetch::post(svc.url("/stall"), "{}", "application/json", 100, 20000, "", [] { return true; });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  // Gives a request sent by mistake the time to reach the service before the list is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(svc.requests().empty());

  // A check that never fires changes nothing.
  ASSERT_TRUE(svc.answer(Answer::ok("/fine", "ok")));
  r = HttpFetch::post(svc.url("/fine"), "{}", "application/json", 100, 5000, "", [] { return false; });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "ok");
}

}  // namespace
