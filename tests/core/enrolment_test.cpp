#include <gtest/gtest.h>

#include <QByteArray>
#include <QSettings>

#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "identity/node_identity_key.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

NodeConfig enrolConfigFor(const std::string& api) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = api;
  return c;
}

// A string member of a compact JSON object, as written (no unescaping).
std::string member(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const std::size_t at = body.find(open);
  if (at == std::string::npos) return "<absent>";
  const std::size_t from = at + open.size();
  return body.substr(from, body.find('"', from) - from);
}

IdentityKey::Bytes pointOf(const std::string& pubB64) {
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(pubB64));
  return IdentityKey::Bytes(raw.begin(), raw.end());
}

bool proofHolds(const std::string& body, const std::string& outlet, const std::string& credential) {
  const IdentityKey::Bytes point = pointOf(member(body, "identity_pub"));
  return IdentityKey::verify(point, IdentityKey::registerProofBound(point, outlet, credential),
                             member(body, "identity_sig"));
}

constexpr const char kSignedIn[] =
    "{\"device_id\":\"dev-s\",\"refresh_token\":\"rt-s\",\"access_token\":\"at-s\",\"shopcode\":\"%1\","
    "\"identity\":\"registered\"}";

std::string signedInAs(const std::string& outlet) {
  return QString::fromLatin1(kSignedIn).arg(QString::fromStdString(outlet)).toStdString();
}

struct Enrolment : ::testing::Test {
  tw_test::StandIn svc;
  QString dir;
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    dir = QString::fromStdString(tw_test::makeTempDir("enrol"));
  }
  std::vector<tw_test::RecordedRequest> at(const std::string& path) {
    std::vector<tw_test::RecordedRequest> out;
    for (auto& r : svc.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// A node whose sign-in goes to a recording transport.
struct SignIn {
  explicit SignIn(const QString& dir) : node(enrolConfigFor("http://127.0.0.1:1"), dir) {
    node.setSignInTransport([this](const std::string& body) {
      bodies.push_back(body);
      return std::make_pair(200, signedInAs(answerOutlet));
    });
  }
  bool run(const std::string& takeover, QString* refusal = nullptr) {
    return node.claimWithPhone("owner@example.test", "123456", QString(), QString::fromStdString(takeover), refusal,
                               nullptr, nullptr, nullptr);
  }
  PrinterNodeApp node;
  std::vector<std::string> bodies;
  std::string answerOutlet = "outlet-r2";
};

}  // namespace

TEST_F(Enrolment, BodyIsCutBoundAndUnauthenticated) {
  svc.answer(tw_test::Answer::ok(
      "/api/node/enroll", "{\"device_id\":\"dev-e\",\"refresh_token\":\"rt-e\",\"access_token\":\"at-e\"}"));
  PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), dir);
  const std::string code = std::string(60, 'C') + "0123456789";  // 70 bytes, case kept
  std::string error;
  ASSERT_TRUE(node.enrolWithCode("  Outlet-E ", code, &error)) << error;
  const auto reqs = at("/api/node/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = reqs[0].body;
  const std::string pub = node.identityPublicKeyB64();
  const std::string want = "{\"shopcode\":\"outlet-e\",\"code\":\"" + code.substr(0, 64) + "\",\"identity_pub\":\"" +
                           pub + "\",\"identity_sig\":\"" + member(body, "identity_sig") + "\"}";
  EXPECT_EQ(body, want);
  EXPECT_EQ(member(body, "identity_sig").size(), 88u);
  EXPECT_TRUE(proofHolds(body, "outlet-e", code.substr(0, 64)));
  EXPECT_FALSE(proofHolds(body, "outlet-e", code));
  bool auth = true;
  reqs[0].header("Authorization", &auth);
  EXPECT_FALSE(auth);
  EXPECT_EQ(node.shopcode(), "outlet-e");
}

TEST_F(Enrolment, LifetimeOfTheEnrolledAccessToken) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {",\"expires_in\":\"3600\"", 3600000}, {"", 3600000}, {",\"expires_in\":\"abc\"", 3600000},
      {",\"expires_in\":120", 120000}};
  for (const auto& c : cases) {
    svc.reset();
    svc.answer(tw_test::Answer::ok("/api/node/enroll", "{\"device_id\":\"dev-e\",\"refresh_token\":\"rt-e\","
                                                       "\"access_token\":\"at-e\"" + c.first + "}"));
    PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), QString::fromStdString(tw_test::makeTempDir("life")));
    ASSERT_TRUE(node.enrolDevice("outlet-e", "code", nullptr, nullptr)) << c.first;
    EXPECT_EQ(NodeTestAccess::accessLifetimeMs(node), c.second) << c.first;
  }
  SignIn s(dir);
  ASSERT_TRUE(s.run(""));
  EXPECT_EQ(NodeTestAccess::accessLifetimeMs(s.node), 1800000);
}

TEST_F(Enrolment, RefusedOrIncompleteEnrolmentChangesNothing) {
  svc.answer(tw_test::Answer::withStatus("/api/node/enroll", 403, "{\"reason\":\"bad_code\"}"));
  PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), dir);
  tw_test::LogCapture log;
  std::string error;
  int status = 0;
  EXPECT_FALSE(node.enrolDevice("outlet-e", "code", &error, &status));
  EXPECT_EQ(status, 403);
  EXPECT_EQ(error, enrolRefusalHint(403, "bad_code"));
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[Device] enrolment refused: HTTP 403 ("), 1);
  svc.reset();
  svc.answer(tw_test::Answer::ok("/api/node/enroll", "{\"device_id\":\"dev-e\",\"access_token\":\"at-e\"}"));
  EXPECT_FALSE(node.enrolDevice("outlet-e", "code", &error, &status));
  EXPECT_EQ(error, "The server's reply was incomplete. Try again.");
  EXPECT_FALSE(node.isActive());
  EXPECT_FALSE(QSettings(dir + "/node.ini", QSettings::IniFormat).contains("deviceId"));
  EXPECT_EQ(node.enrolWithCode(" ", "code", &error), false);
  EXPECT_EQ(error, "Enter the outlet code and the enrolment code.");
}

TEST_F(Enrolment, OneTimeCodeBodyChoosesTheMemberAndCutsTheContact) {
  svc.answer(tw_test::Answer::ok("/api/node/auth/request-otp", "{}"));
  PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), dir);
  const std::string longMail = std::string(130, 'm') + "@x.test";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"owner@example.test", "{\"email\":\"owner@example.test\"}"},
      {"+91 98765 43210", "{\"phone\":\"+91 98765 43210\"}"},
      {longMail, "{\"email\":\"" + longMail.substr(0, 120) + "\"}"}};
  for (const auto& c : cases) EXPECT_TRUE(node.requestPhoneOtp(c.first, nullptr));
  const auto reqs = at("/api/node/auth/request-otp");
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].body, cases[i].second);
  svc.reset();
  svc.answer(tw_test::Answer::withStatus("/api/node/auth/request-otp", 429, "{\"error\":\"Slow down.\"}"));
  std::string error;
  EXPECT_FALSE(node.requestPhoneOtp("owner@example.test", &error));
  EXPECT_EQ(error, "Slow down.");
}

TEST_F(Enrolment, SignInAgainstTheStandInRecordsTheVerdict) {
  svc.answer(tw_test::Answer::ok("/api/node/auth/claim", signedInAs("outlet-s")));
  PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), dir);
  QString refusal;
  ASSERT_TRUE(node.claimWithPhone("owner@example.test", "654321", QString(), QString(), &refusal, nullptr, nullptr,
                                  nullptr))
      << refusal.toStdString();
  const auto reqs = at("/api/node/auth/claim");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.rfind("{\"email\":\"owner@example.test\",\"code\":\"654321\",\"identity_pub\":\"", 0), 0u);
  EXPECT_TRUE(proofHolds(reqs[0].body, "", "654321"));
  EXPECT_EQ(node.shopcode(), "outlet-s");
  EXPECT_TRUE(node.identityRegisteredFor("dev-s"));
}

TEST_F(Enrolment, TakeoverIsExplicitAndBoundAPlainSignInNamesNoOutlet) {
  SignIn s(dir);
  ASSERT_TRUE(s.run(" Outlet-R2 "));
  ASSERT_EQ(s.bodies.size(), 1u);
  const std::string& body = s.bodies[0];
  EXPECT_EQ(member(body, "shopcode"), "outlet-r2");
  EXPECT_NE(body.find("\"takeover\":true"), std::string::npos);
  EXPECT_TRUE(proofHolds(body, "outlet-r2", "123456"));
  EXPECT_FALSE(proofHolds(body, "", "123456"));
  const IdentityKey::Bytes point = pointOf(member(body, "identity_pub"));
  EXPECT_FALSE(IdentityKey::verify(point, IdentityKey::registerProof(point), member(body, "identity_sig")));

  // Signed out, the node remembers outlet-r2; a plain sign-in still names none.
  s.node.deactivate(InactiveReason::signed_out);
  ASSERT_EQ(s.node.priorShopcode(), "outlet-r2");
  ASSERT_TRUE(s.run(""));
  ASSERT_EQ(s.bodies.size(), 2u);
  EXPECT_EQ(s.bodies[1].find("shopcode"), std::string::npos);
  EXPECT_EQ(s.bodies[1].find("takeover"), std::string::npos);
}

TEST_F(Enrolment, MalformedTakeoverIsRefusedBeforeTheNetwork) {
  SignIn s(dir);
  QString refusal;
  EXPECT_FALSE(s.run("outlet code!", &refusal));
  EXPECT_TRUE(s.bodies.empty());
  EXPECT_TRUE(refusal.contains("not an outlet code"));
}

TEST(EnrolmentRules, NormalizeTakeoverShopcode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  K7M2-P9qa ", "k7m2-p9qa"}, {"ab", ""}, {std::string(65, 'a'), ""},
      {std::string(64, 'a'), std::string(64, 'a')}, {"\t\nabc\r\f\v", "abc"}, {"ab_c", ""}, {"\xc3\x89tal", ""}};
  for (const auto& c : cases) EXPECT_EQ(PrinterNodeApp::normalizeTakeoverShopcode(c.first), c.second) << c.first;
}

TEST_F(Enrolment, AnotherOutletsWaitingRecordsStopEnrolmentAndSignIn) {
  SignIn s(dir);
  s.node.activateForTest("outlet-t1");
  s.node.reportJobStarted("#TRK-WAIT");
  s.node.deactivate(InactiveReason::signed_out);
  ASSERT_EQ(s.node.pendingShopOtherThan("outlet-t2"), "outlet-t1");
  EXPECT_EQ(s.node.pendingShopOtherThan("outlet-t1"), "");

  std::string error;
  int status = 0;
  EXPECT_FALSE(s.node.enrolDevice("outlet-t2", "code-t2", &error, &status));
  EXPECT_EQ(status, 409);
  EXPECT_NE(error.find("outlet 'outlet-t1'"), std::string::npos);
  EXPECT_NE(error.find("support"), std::string::npos);

  // A takeover of another outlet: refused before the code is spent.
  tw_test::LogCapture log;
  QString refusal;
  EXPECT_FALSE(s.run("outlet-t2", &refusal));
  EXPECT_TRUE(s.bodies.empty());
  EXPECT_TRUE(refusal.contains("Sign in to outlet 'outlet-t1'"));
  EXPECT_EQ(log.count(Logger::WARN,
                      "[Setup] sign-in to shop 'outlet-t2' refused: job records for shop 'outlet-t1' are still "
                      "waiting for the server"),
            1);

  // A plain sign-in the service answers with another outlet is refused after it.
  s.answerOutlet = "outlet-t2";
  EXPECT_FALSE(s.run("", &refusal));
  EXPECT_EQ(s.bodies.size(), 1u);
  EXPECT_TRUE(refusal.contains("Sign in to outlet 'outlet-t1'"));
  EXPECT_FALSE(s.node.isActive());
  s.answerOutlet = "outlet-t1";
  EXPECT_TRUE(s.run(""));
  EXPECT_EQ(s.node.shopcode(), "outlet-t1");
}

TEST_F(Enrolment, PendingCodeIsPresentedAndRetriedAfterTheRightGap) {
  struct Case {
    const char* name;
    int status;  // the service's answer; 0: refused here for another outlet's records
    std::int64_t gap;
  };
  const Case cases[] = {{"4xx", 403, 900000}, {"5xx", 503, 60000}, {"local 409", 0, 900000}};
  for (const Case& c : cases) {
    svc.reset();
    if (c.status) svc.answer(tw_test::Answer::withStatus("/api/node/enroll", c.status, "{}"));
    const QString d = QString::fromStdString(tw_test::makeTempDir("park"));
    PrinterNodeApp node(enrolConfigFor(svc.baseUrl()), d);
    if (!c.status) {
      node.activateForTest("outlet-t1");
      node.reportJobStarted("#TRK-WAIT");
      node.deactivate(InactiveReason::signed_out);
    }
    {
      QSettings ini(d + "/node.ini", QSettings::IniFormat);
      ini.setValue("enrolCode", " code-p ");
      ini.setValue("enrolShopcode", "outlet-p");
    }
    if (c.status)
      NodeTestAccess::parkWhileInactive(node);  // never set up: the parked pass presents it
    else
      node.tryEnrolFromSettings();
    EXPECT_EQ(NodeTestAccess::enrolAttempts(node), 1) << c.name;
    EXPECT_EQ(NodeTestAccess::enrolRetryGapMs(node), c.gap) << c.name;
    node.tryEnrolFromSettings();  // inside the gap: no attempt
    EXPECT_EQ(NodeTestAccess::enrolAttempts(node), 1) << c.name;
    NodeTestAccess::setLastEnrolAttemptMs(node, PrinterNodeApp::steadyMs() - c.gap - 1);
    node.tryEnrolFromSettings();  // the gap has passed
    EXPECT_EQ(NodeTestAccess::enrolAttempts(node), 2) << c.name;
    const auto reqs = at("/api/node/enroll");
    ASSERT_EQ(reqs.size(), c.status ? 2u : 0u) << c.name;
    if (c.status) {
      EXPECT_EQ(member(reqs[0].body, "code"), "code-p");
    }
  }
}
