#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <thread>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>
#include <string>

#include "core/printer_node_app.h"
#include "identity/claim_announce.h"
#include "identity/claim_announcer.h"
#include "identity/device_code.h"
#include "identity/node_identity_key.h"
#include "platform/tick_clock.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

using namespace ClaimAnnounce;

// The ok argument can only take success away: a status outside 200 to 299 gives ok = false
// whatever is passed. False with 200 models a fetch that failed despite a good status.
HttpFetch::Result res(int status, const std::string& body, bool ok = true) {
  HttpFetch::Result r;
  r.status = status;
  r.ok = ok && status >= 200 && status < 300;
  r.body = body;
  return r;
}

TEST(ClaimAnnounce, EscapingIsBytewise) {
  std::string out = "pre:";
  jsonEscapeInto(out, std::string("a\"b\\c\n\x01\x1f/\x7f\xc3\xa9\0z", 14));
  EXPECT_EQ(out, std::string("pre:a\\\"b\\\\c\\u000a\\u0001\\u001f/\x7f\xc3\xa9\\u0000z"));
  EXPECT_EQ(signBytes("tw-lower", -5), std::string(kClaimAnnounceContext) + "\ntw-lower\n-5\n");
  EXPECT_EQ(std::string(kClaimAnnounceContext).size(), 28u);
}

// A next_s is cut towards zero (45.9 gives 45, -3.7 gives -3) and is -1 when absent or not a
// number. The HTTP status is judged before the state word, so a 500 that says claimed is still
// Failed. The server time is read from refusals and failures too, but stays -1 for status 0, for a
// zero and for text.
TEST(ClaimAnnounce, ReplyTable) {
  struct Case {
    const char* name;
    HttpFetch::Result in;
    Status status;
    std::int64_t nextS, serverTime;
  } cases[] = {
      {"unassigned", res(200, R"({"state":"unassigned","next_s":45.9})"), Unassigned, 45, -1},
      {"negative next_s kept", res(200, R"({"state":"unassigned","next_s":-3.7})"), Unassigned, -3, -1},
      {"next_s as text", res(200, R"({"state":"unassigned","next_s":"45"})"), Unassigned, -1, -1},
      {"enrolled", res(200, R"({"state":"enrolled","server_time_ms":5})"), Enrolled, -1, 5},
      {"401 with time", res(401, R"({"server_time_ms":1767225900000})"), Refused, -1, 1767225900000},
      {"401 not json", res(401, "nope"), Refused, -1, -1},
      {"429 empty", res(429, ""), RateLimited, -1, -1},
      {"500 claimed", res(500, R"({"state":"claimed","server_time_ms":7})"), Failed, -1, 7},
      {"status 0 ignores time", res(0, R"({"server_time_ms":9})"), Failed, -1, -1},
      {"200 not ok (over limit)", res(200, R"({"state":"unassigned"})", false), Failed, -1, -1},
      {"200 array", res(200, "[1]"), Failed, -1, -1},
      {"200 not json", res(200, "<html>"), Failed, -1, -1},
      {"unknown state", res(200, R"({"state":"UNASSIGNED"})"), Failed, -1, -1},
      {"state not text", res(200, R"({"state":1})"), Failed, -1, -1},
      {"zero server time", res(200, R"({"state":"unassigned","server_time_ms":0})"), Unassigned, -1, -1},
      {"server time as text", res(200, R"({"state":"unassigned","server_time_ms":"9"})"), Unassigned, -1, -1},
  };
  for (const Case& c : cases) {
    const Reply r = parseReply(c.in);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.nextS, c.nextS) << c.name;
    EXPECT_EQ(r.serverTimeMs, c.serverTime) << c.name;
  }
}

// One repeated key spoils the whole body, even a key with no meaning here. Nothing is salvaged:
// next_s and server_time_ms read -1 although each appears once. The first line is the control
// without a repeat.
TEST(ClaimAnnounce, RepeatedKeyReplyIsAFailure) {
  EXPECT_EQ(parseReply(res(200, R"({"state":"unassigned","next_s":20})")).status, Unassigned);
  const Reply r = parseReply(res(200, R"({"state":"unassigned","a":[1],"a":2,"next_s":20,"server_time_ms":5})"));
  EXPECT_EQ(r.status, Failed);
  EXPECT_EQ(r.nextS, -1);
  EXPECT_EQ(r.serverTimeMs, -1);
  EXPECT_EQ(parseReply(res(401, R"({"server_time_ms":5,"enrol":{},"enrol":{}})")).serverTimeMs, -1);
  const std::string fixture = tw_test::readFile(tw_test::dataFile("hostile/json_duplicate_key.json"));
  // An unreadable fixture would arrive as an empty body, which is no JSON either, so the next
  // check could pass without testing a repeated key.
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(parseReply(res(200, fixture)).status, Failed);
}

TEST(ClaimAnnounce, ClaimedNeedsFourFields) {
  const std::string full =
      R"({"state":"claimed","identity":"match","enrol":{"shopcode":"S1","device_id":"d","access_token":"a","refresh_token":"r"}})";
  Reply r = parseReply(res(200, full));
  ASSERT_EQ(r.status, Claimed);
  EXPECT_EQ(r.enrolment.identity, "match");  // top-level word when the enrolment has none
  EXPECT_EQ(r.enrolment.shopName, "");
  // Renaming the key, rather than cutting it out, keeps the body valid JSON, so the missing field
  // alone decides the result.
  for (const char* missing : {"shopcode", "device_id", "access_token", "refresh_token"}) {
    std::string body = full;
    body.replace(body.find(missing), std::string(missing).size(), "other");
    r = parseReply(res(200, body));
    EXPECT_EQ(r.status, Failed) << missing;
    EXPECT_TRUE(r.enrolment.deviceId.empty() && r.enrolment.shopcode.empty()) << missing;
  }
  r = parseReply(res(200, R"({"state":"claimed","enrol":"S1"})"));
  EXPECT_EQ(r.status, Failed);
}

TEST(ClaimAnnounce, DelayAndOffsetTables) {
  Reply un;
  un.status = Unassigned;
  Reply bad;
  // A good reply waits next_s seconds, or 30 s without one, and ignores the failure count. A bad
  // one ignores next_s and doubles from 30 s: 2 failures give 60000, 4 give 240000, and 5 would
  // give 480000 but stop at 300000. Counts below 1 act like 1. Jitter is held to 10000 either way,
  // hence 30000 with -99999 gives 20000, and the sum is kept within 10000 to 300000.
  struct Case {
    Status status;
    std::int64_t nextS;
    int failures;
    std::int64_t jitter, want;
  } cases[] = {
      {Unassigned, -1, 0, 0, 30000},       {Unassigned, -1, 0, -10000, 20000}, {Unassigned, -1, 0, 10000, 40000},
      {Enrolled, 2, 0, -10000, 10000},     {Claimed, 3600, 0, 0, 300000},      {Unassigned, 120, 3, 0, 120000},
      {Unassigned, 10, 0, -50000, 10000},  {Failed, -1, 0, 0, 30000},          {Failed, -1, 1, 0, 30000},
      {Failed, -1, 2, 0, 60000},           {Failed, -1, 3, 0, 120000},         {Failed, -1, 4, 0, 240000},
      {Failed, -1, 5, 0, 300000},          {Failed, -1, 50, 10000, 300000},    {Refused, -1, 2, 0, 60000},
      {RateLimited, 300, 1, -99999, 20000}, {Failed, -1, -4, 0, 30000},
  };
  for (const Case& c : cases) {
    Reply r;
    r.status = c.status;
    r.nextS = c.nextS;
    EXPECT_EQ(delayMs(r, c.failures, c.jitter), c.want) << c.status << " " << c.nextS << " " << c.failures;
  }
  Reply t;
  t.serverTimeMs = 2000000;
  // The server time is matched to the midpoint of sending and receiving, rounded down: 1000 + 3 /
  // 2 = 1001. If the clock ran backwards meanwhile (999 after 1000), or the reply had no time, the
  // previous offset, here 5, is returned.
  EXPECT_EQ(clockOffsetFrom(t, 1000, 1003, 5), 2000000 - 1001);
  EXPECT_EQ(clockOffsetFrom(t, 1000, 1000, 5), 2000000 - 1000);
  EXPECT_EQ(clockOffsetFrom(t, 1000, 999, 5), 5);
  t.serverTimeMs = -1;
  EXPECT_EQ(clockOffsetFrom(t, 1000, 1003, 5), 5);
}

// A server time far outside any clock (1e19 ms, in any reply) never moves the
// offset, so every later announce is stamped and signed without overflow.
TEST(ClaimAnnouncer, AbsurdServerTimeKeepsTheClockSane) {
  std::vector<std::int64_t> signedTs;
  std::vector<HttpFetch::Result> replies = {
      res(401, "{\"server_time_ms\":1e19}"),
      res(429, "{\"server_time_ms\":1e19}"),
      res(200, "{\"state\":\"unassigned\",\"next_s\":30,\"server_time_ms\":1e19}"),
      res(200, "{\"state\":\"unassigned\",\"server_time_ms\":9223372036854775807}"),
      res(401, "{\"server_time_ms\":1767225600000}"),  // a real time: 600 s ahead
      res(200, "{\"state\":\"unassigned\",\"server_time_ms\":1e300}"),
      res(200, "{\"state\":\"unassigned\"}"),
  };
  std::size_t next = 0;
  std::int64_t now = 1767225000000;
  ClaimAnnouncerDeps d;
  d.shouldAnnounce = [] { return true; };
  d.apiBase = [] { return std::string("https://api.example"); };
  d.publicKey = [] { return std::string("BPUB"); };
  d.deviceCode = [] { return std::string("TW-AAAA-BBBB-CC"); };
  d.sign = [&](const std::string&, std::int64_t ts) {
    signedTs.push_back(ts);
    return std::string("sig");
  };
  d.adopt = [](const Enrolment&, std::string*) { return false; };
  d.post = [&](const std::string&, const std::string&) { return replies[std::min(next++, replies.size() - 1)]; };
  // The checks below rest on two readings per announce, one for the stamp and one after the reply.
  // The fifth announce thus reads 8 and 9 ms after the start, and its offset is 600000 - 8 =
  // 599992, within the accepted 599991 plus or minus 2.
  d.nowMs = [&] { return now++; };  // each reading one millisecond later
  d.jitter = [](std::int64_t, std::int64_t) { return std::int64_t{0}; };
  ClaimAnnouncer a(d);
  for (int i = 0; i < 4; ++i) {
    a.announceOnce();
    EXPECT_EQ(a.clockOffsetMs(), 0) << "after reply " << i;
  }
  a.announceOnce();  // the real server time
  const std::int64_t offset = a.clockOffsetMs();
  EXPECT_NEAR(static_cast<double>(offset), 600000.0 - 9.0, 2.0);
  a.announceOnce();  // 1e300 again leaves it
  EXPECT_EQ(a.clockOffsetMs(), offset);
  a.announceOnce();
  ASSERT_EQ(signedTs.size(), 7u);
  std::int64_t local = 1767225000000;
  for (std::size_t i = 0; i < signedTs.size(); ++i, local += 2) {
    // A correction applies from the announce after the reply that brought it: numbers 0 to 4 carry
    // plain local time, and number 5 is signed at start + 10 + offset.
    const std::int64_t want = local + (i <= 4 ? 0 : offset);
    EXPECT_EQ(signedTs[i], want) << "announce " << i;
  }
  // The sum itself saturates rather than wraps.
  EXPECT_EQ(correctedTime(INT64_MAX - 5, 10), INT64_MAX);
  EXPECT_EQ(correctedTime(INT64_MIN + 5, -10), INT64_MIN);
  // Plain subtraction would overflow in both calls: INT64_MAX minus a negative local time, and
  // INT64_MAX minus INT64_MIN for the round trip. The old offset of 7 is kept.
  Reply huge;
  huge.serverTimeMs = INT64_MAX;
  EXPECT_EQ(clockOffsetFrom(huge, -1000, -999, 7), 7);
  EXPECT_EQ(clockOffsetFrom(huge, INT64_MIN, INT64_MAX, 7), 7);
  huge.serverTimeMs = 1767225600000;
  EXPECT_EQ(clockOffsetFrom(huge, 0, 0, 7), 1767225600000);  // a clock reset to 1970 is believed
}

TEST(ClaimAnnouncer, SelfTestRules1To32) {
  tw_test::LogCapture log;
  // The adoption hook outlives a single test, so it is cleared before the run and again at the
  // end; a leftover hook would change which rules pass.
  setClaimAdoptSelfTest(nullptr);
  EXPECT_EQ(runClaimAnnouncerSelfTest(), 1);  // rule 33 needs the node core
  EXPECT_EQ(log.count("[ClaimAnnouncerSelfTest] PASS "), 32);
  EXPECT_TRUE(log.has(Logger::ERROR,
                      "[ClaimAnnouncerSelfTest] FAILED: a scratch node adopts a claim (the node core's adoption "
                      "self-test is not part of this build)"));
  EXPECT_EQ(log.count("[ClaimAnnouncerSelfTest] FAILED: "), 1);
  // An installed adoption self-test that fails still counts as one rule.
  setClaimAdoptSelfTest([] { return 2; });
  EXPECT_EQ(runClaimAnnouncerSelfTest(), 1);
  EXPECT_TRUE(log.has(Logger::ERROR, "[ClaimAnnouncerSelfTest] FAILED: a scratch node adopts a claim"));
  EXPECT_EQ(log.count("[ClaimAnnouncerSelfTest] PASS a scratch node"), 0);  // never reported passed
  setClaimAdoptSelfTest(nullptr);
}

TEST(ClaimAnnouncer, SelfTestHoldsWithTheNodeCoresAdoption) {
  tw_test::LogCapture log;
  PrinterNodeApp::installClaimAdoptSelfTest();
  EXPECT_EQ(runClaimAnnouncerSelfTest(), 0);
  EXPECT_EQ(log.count("[ClaimAnnouncerSelfTest] FAILED: "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[ClaimAnnouncerSelfTest] PASS a scratch node adopts a claim"));
  setClaimAdoptSelfTest(nullptr);
}

TEST(ClaimAnnouncer, AnnounceAgainstStandInVerifiesIndependently) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  std::string key;
  ASSERT_TRUE(IdentityKey::generate(key));
  IdentityKey::Bytes point;
  ASSERT_TRUE(IdentityKey::publicRaw(key, point));
  const std::string pub = IdentityKey::publicB64(key);
  const std::string code = deviceCodeFromPub(std::string(point.begin(), point.end()));
  ASSERT_FALSE(code.empty());

  ClaimAnnouncerDeps d;
  d.shouldAnnounce = [] { return true; };
  d.apiBase = [&] { return svc.baseUrl(); };
  d.publicKey = [&] { return pub; };
  d.deviceCode = [&] { return code; };
  d.sign = [&](const std::string& c, std::int64_t ts) { return IdentityKey::sign(key, signBytes(c, ts)); };
  d.adopt = [](const Enrolment&, std::string*) { return false; };
  d.jitter = [](std::int64_t, std::int64_t) { return std::int64_t{0}; };
  d.platform = "linux-x64";
  d.version = "0.33.1";
  ClaimAnnouncer a(d);  // default transport and clock
  tw_test::LogCapture log;
  // With zero jitter the delay is exact. A first failure would also give 30000, so the failure
  // count is checked as well.
  EXPECT_EQ(a.announceOnce(), 30000);
  EXPECT_EQ(a.failures(), 0);

  const QJsonObject got = svc.command(QJsonObject{{"cmd", "claim_announces"}});
  const QJsonArray list = got.value("announces").toArray();
  ASSERT_EQ(list.size(), 1) << QJsonDocument(got).toJson().toStdString();
  const QJsonObject e = list.at(0).toObject();
  EXPECT_EQ(e.value("keys").toArray(),
            (QJsonArray{"device_code", "identity_pub", "platform", "version", "ts", "sig"}));
  EXPECT_TRUE(e.value("sig_ok").toBool());
  EXPECT_TRUE(e.value("ts_is_int").toBool());
  EXPECT_TRUE(e.value("authorization").isNull());
  const std::string raw = e.value("raw").toString().toStdString();
  EXPECT_EQ(raw.find_first_of(" \t\r\n"), std::string::npos) << raw;

  // A refusal carrying the server's time corrects the next announce's stamp,
  // which still verifies.
  const std::int64_t ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() + 600000;
  // QJsonValue holds this number as a double, which is exact here because a time in milliseconds
  // of this size lies far below 2^53.
  svc.command(QJsonObject{{"cmd", "claim_reply"}, {"status", 401},
                          {"body", QJsonObject{{"server_time_ms", static_cast<double>(ahead)}}}});
  EXPECT_EQ(a.announceOnce(), 30000);
  EXPECT_NEAR(static_cast<double>(a.clockOffsetMs()), 600000.0, 5000.0);
  EXPECT_EQ(log.count("[Claim] announce refused (HTTP 401; is this device's clock right?); retrying with backoff"), 1);
  EXPECT_EQ(log.count("s off the server's; announces are signed on the server's time"), 1);
  svc.command(QJsonObject{{"cmd", "claim_reply"}, {"status", 200},
                          {"body", QJsonObject{{"state", "unassigned"}, {"next_s", 12}}}});
  EXPECT_EQ(a.announceOnce(), 12000);
  EXPECT_TRUE(log.has(Logger::INFO, "[Claim] the server sees this device again; waiting to be added"));
  const QJsonArray all = svc.command(QJsonObject{{"cmd", "claim_announces"}}).value("announces").toArray();
  ASSERT_EQ(all.size(), 3);
  // This announce carries the correction of about 600 s, so a valid signature shows that the time
  // sent is the time signed.
  EXPECT_TRUE(all.at(2).toObject().value("sig_ok").toBool());
}

TEST(ClaimAnnouncer, StopEndsTheWaitAtOnce) {
  std::atomic<int> asked{0};
  ClaimAnnouncerDeps d;
  d.shouldAnnounce = [&] {
    ++asked;
    return false;
  };
  ClaimAnnouncer a(d);
  a.start();
  a.start();  // a second start while running does nothing
  while (asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop has asked once by now, so stop() meets it waiting or about to wait. A total of one
  // question shows that the second start() added no second loop and that stop() did not cause
  // another pass.
  const std::int64_t t0 = platform::monotonicMs();
  a.stop();
  EXPECT_LT(platform::monotonicMs() - t0, 1000);
  EXPECT_EQ(asked.load(), 1);
  a.stop();  // nothing running: fine
  // No stop() follows this start, so the announcer's destructor has to end the thread before asked
  // goes out of scope.
  a.start();  // and it can start again
  while (asked.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ClaimAnnouncer, LoopWarnsOnceWithoutIdentity) {
  tw_test::LogCapture log;
  ClaimAnnouncerDeps d;
  d.shouldAnnounce = [] { return true; };
  d.apiBase = [] { return std::string("http://127.0.0.1:1"); };
  d.deviceCode = [] { return std::string(); };
  {
    // The inner scope ends the announcer before the log is counted, so a late second warning is
    // not missed. The wait gives up after 200 x 5 ms = 1 s.
    ClaimAnnouncer a(d);
    a.start();
    for (int i = 0; i < 200 && log.count("[Claim]") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(log.has(Logger::WARN,
                      "[Claim] this node has no identity key or no server configured, so it cannot be added by device "
                      "ID; sign in instead"));
  EXPECT_EQ(log.count("[Claim]"), 1);
}

}  // namespace

namespace {

// A stand-in for the node core's identity members.
struct FakeNode {
  int state = 0;
  std::vector<std::string> adopted;
  int activation() const { return state; }
  QString apiOrigin() const { return QStringLiteral("https://api.tarnwick.example"); }
  std::string identityPublicKeyB64() const { return "BPUB"; }
  std::string identityDeviceCode() const { return "TW-AAAA-BBBB-CC"; }
  // The fake signature shows the time it was made for, so a test can find it in the body: 1000
  // gives S1000.
  std::string signClaimAnnounce(const std::string& code, std::int64_t ts) const {
    return code == identityDeviceCode() ? "S" + std::to_string(ts) : std::string();
  }
  // Refresh comes before access here, while the reply lists access first. Both are strings, so a
  // swap would compile; the order recorded in adopted reveals it.
  bool adoptClaimedDevice(const std::string& shop, const std::string& device, const std::string& refresh,
                          const std::string& access, const std::string& identity, std::string* reason) {
    adopted = {shop, device, refresh, access, identity};
    if (reason) reason->clear();
    state = 1;
    return true;
  }
};

TEST(ClaimAnnouncer, DepsForBindsTheNode) {
  FakeNode node;
  // The callbacks work on this node and not on a copy, as node.adopted shows below, so node has to
  // outlive d and a.
  ClaimAnnouncerDeps d = ClaimAnnouncer::depsFor(node, "linux-arm64-headless");
  EXPECT_EQ(d.platform, "linux-arm64-headless");
  EXPECT_EQ(d.version, "0.33.1");
  // Transport, clock and jitter stay empty, for the caller to set or to leave to the announcer's
  // defaults.
  EXPECT_FALSE(d.post || d.nowMs || d.jitter);
  EXPECT_TRUE(d.shouldAnnounce());
  EXPECT_EQ(d.apiBase(), "https://api.tarnwick.example");
  EXPECT_EQ(d.sign("TW-AAAA-BBBB-CC", 5), "S5");
  EXPECT_EQ(d.sign("TW-0000-0000-00", 5), "");
  std::vector<std::string> bodies;
  d.post = [&](const std::string&, const std::string& body) {
    bodies.push_back(body);
    HttpFetch::Result r;
    r.ok = true;
    r.status = 200;
    r.body = R"({"state":"claimed","enrol":{"shopcode":"S1","device_id":"d1","access_token":"a","refresh_token":"r","identity":"match"}})";
    return r;
  };
  d.nowMs = [] { return std::int64_t{1000}; };
  d.jitter = [](std::int64_t, std::int64_t) { return std::int64_t{0}; };
  ClaimAnnouncer a(d);
  a.announceOnce();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("\"sig\":\"S1000\""), std::string::npos);
  EXPECT_EQ(node.adopted, (std::vector<std::string>{"S1", "d1", "r", "a", "match"}));
  EXPECT_FALSE(d.shouldAnnounce());  // the node is active now
}

}  // namespace
