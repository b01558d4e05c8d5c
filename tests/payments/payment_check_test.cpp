#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"
#include "payments/claim_retry.h"
#include "payments/node_payments.h"
#include "payments/print_ticket_selftest.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::Answer;

constexpr const char kCheck[] = "/api/node/payment/check";
constexpr const char kRefund[] = "/api/node/payment/refund";

QJsonObject jsonOf(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}


Answer once(const char* path, int status, const std::string& body) {
  Answer a = Answer::withStatus(path, status, body);
  a.times = 1;
  return a;
}

// Claims and looks of the vector job through real HTTP to the stand-in,
// checked under the vectors' test root.
class PaymentCheckOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    QFile f(QStringLiteral(":/fixtures/print_ticket_vectors.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject fx = QJsonDocument::fromJson(f.readAll()).object();
    root = hexBytes(fx.value("rootPublicKeyHex").toString());
    ASSERT_EQ(root.size(), 32u);
    const TicketContext ctx = contextFrom(fx.value("context").toObject(), root.data());
    claim.shopcode = ctx.shopcode;
    claim.token = ctx.token;
    claim.digest = ctx.digest;
    claim.claim = true;
    claim.docPages = 12;
    claim.rootPublicKey = root.data();
    claim.nowUnix = static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch());
    look = claim;
    look.claim = false;
  }

  void mode(const char* m, int amount = 2400, int ticketAmount = -1) {
    QJsonObject cmd{{"cmd", "payment_mode"}, {"mode", m}, {"amount", amount}};
    if (ticketAmount >= 0) cmd.insert("ticket_amount", ticketAmount);
    ASSERT_TRUE(svc.command(cmd).value("ok").toBool());
  }

  PaymentVerdict ask(const PaymentCheckRequest& request, ClaimNonceBook& book, const std::string& candidate) {
    const std::string url = svc.url(kCheck);
    return askPaymentCheck(
        request,
        [url](const std::string& body) {
          return HttpFetch::post(url, body, "application/json", 16384, 10000, "bearer-1");
        },
        book, candidate);
  }

  // The last body the stand-in recorded on the check route.
  QJsonObject lastBody() {
    QJsonObject last;
    for (const tw_test::RecordedRequest& r : svc.requests())
      if (r.path == kCheck) last = jsonOf(r.body);
    return last;
  }
  std::string lastNonce() { return lastBody().value("nonce").toString().toStdString(); }
  std::string issued(const std::string& token) {
    return svc.command(QJsonObject{{"cmd", "payment_issued"}})
        .value("tickets")
        .toObject()
        .value(QString::fromStdString(token))
        .toString()
        .toStdString();
  }

  tw_test::StandIn svc;
  std::vector<unsigned char> root;
  PaymentCheckRequest claim;
  PaymentCheckRequest look;
};

const std::string N1 = "11111111111111111111111111111111";
const std::string N2 = "22222222222222222222222222222222";
const std::string N3 = "33333333333333333333333333333333";
const std::string N4 = "44444444444444444444444444444444";

TEST_F(PaymentCheckOverHttp, AClaimThatLostItsAnswerIsRepeatedWithTheSameNonce) {
  tw_test::LogCapture log;
  ClaimNonceBook book;
  mode("lose");
  PaymentVerdict v = ask(claim, book, N1);
  EXPECT_FALSE(v.paid);
  EXPECT_EQ(v.refusal, QStringLiteral("no_record"));
  EXPECT_TRUE(v.transient);
  EXPECT_TRUE(v.claimUnanswered);
  EXPECT_TRUE(book.holds(claim.token));
  EXPECT_EQ(lastNonce(), N1);
  const std::string ticket = issued(claim.token);
  ASSERT_FALSE(ticket.empty()) << "the stand-in took the claim";

  mode("paid");
  v = ask(claim, book, N2);
  EXPECT_EQ(lastNonce(), N1);
  const std::string ref = jobRef(claim.token);
  EXPECT_TRUE(log.has(Logger::INFO, "[Pay] job " + ref + ": repeating a claim that got no answer (same nonce)"));
  EXPECT_TRUE(v.paid);
  EXPECT_EQ(v.ticket.toStdString(), ticket);
  EXPECT_TRUE(v.ticketVerified) << ticketErrorName(v.ticketError);
  EXPECT_EQ(v.verifiedTicket.nc, N1);
  EXPECT_TRUE(log.has(Logger::INFO, "[Pay] job " + ref + " cleared by ticket " + ticketCode(ticket)));
  EXPECT_FALSE(book.holds(claim.token));

  ask(claim, book, N3);
  EXPECT_EQ(lastNonce(), N3);

  ClaimNonceBook fresh;
  v = ask(claim, fresh, N2);
  EXPECT_TRUE(v.paid);
  EXPECT_FALSE(v.ticketVerified);
  EXPECT_EQ(v.ticketError, TicketError::WrongNonce);

  // Looks draw their own nonce and leave the kept one.
  fresh.keepUnanswered(claim.token, claim.digest, N1);
  ask(look, fresh, N3);
  EXPECT_EQ(lastNonce(), N3);
  ask(look, fresh, N4);
  EXPECT_EQ(lastNonce(), N4);
  EXPECT_EQ(fresh.nonceFor(claim.token, claim.digest, "c"), N1);
}

TEST_F(PaymentCheckOverHttp, TheBodyHasExactlySevenMembers) {
  ClaimNonceBook book;
  mode("unpaid");
  PaymentCheckRequest r = claim;
  r.docPages = -3;
  const PaymentVerdict v = ask(r, book, N1);
  EXPECT_EQ(v.refusal, QStringLiteral("unpaid"));  // the stand-in took the body
  const QJsonObject body = lastBody();
  QStringList keys = body.keys();
  keys.sort();
  EXPECT_EQ(keys, (QStringList{"caps", "claim", "digest", "docPages", "nonce", "shopcode", "token"}));
  EXPECT_EQ(body.value("caps").toArray(), (QJsonArray{"ticket/1"}));
  EXPECT_TRUE(body.value("docPages").isDouble());
  EXPECT_EQ(body.value("docPages").toInt(-1), 0);
  EXPECT_EQ(body.value("claim").toBool(false), true);
  EXPECT_EQ(body.value("shopcode").toString().toStdString(), claim.shopcode);
  EXPECT_EQ(body.value("digest").toString().toStdString(), claim.digest);
}

TEST_F(PaymentCheckOverHttp, RepliesThatAreNotAnAnswerKeepTheNonce) {
  const std::string okPadded = "{\"ok\":true}";
  struct Case {
    const char* name;
    Answer answer;
  };
  Answer html = once(kCheck, 200, "<html><body>Sign in</body></html>");
  html.headers = {{"Content-Type", "text/html"}};
  Answer big = once(kCheck, 200, okPadded);
  big.bodySize = 16385;
  big.fill = ' ';
  const Case cases[] = {
      {"502 HTML", once(kCheck, 502, "<html><body>Bad Gateway</body></html>")},
      {"200 HTML", html},
      {"ok as a string", once(kCheck, 200, "{\"ok\":\"true\"}")},
      {"over 16384 bytes", big},
      {"409 with a refusal word", once(kCheck, 409, "{\"ok\":false,\"refusal\":\"already_printed\"}")},
  };
  for (const Case& c : cases) {
    tw_test::LogCapture log;
    ClaimNonceBook book;
    ASSERT_TRUE(svc.answer(c.answer));
    const PaymentVerdict v = ask(claim, book, N1);
    EXPECT_FALSE(v.paid) << c.name;
    EXPECT_EQ(v.refusal, QStringLiteral("no_record")) << c.name;
    EXPECT_TRUE(v.transient && v.claimUnanswered) << c.name;
    EXPECT_EQ(book.nonceFor(claim.token, claim.digest, "c"), N1) << c.name;
    EXPECT_EQ(log.countPrefix(Logger::WARN, "[Pay] payment check for job " + jobRef(claim.token) + " failed: "), 1)
        << c.name;
  }
  tw_test::LogCapture log;
  ClaimNonceBook book;
  ASSERT_TRUE(svc.answer(once(kCheck, 200, "<html>portal</html>")));
  ask(claim, book, N1);
  EXPECT_TRUE(log.has(Logger::WARN, "[Pay] payment check for job " + jobRef(claim.token) +
                                        " failed: HTTP 200 (19 bytes, not the server's reply)"));
}

TEST_F(PaymentCheckOverHttp, RefusalWords) {
  {
    ClaimNonceBook book;
    mode("ticket_unavailable");
    const PaymentVerdict v = ask(claim, book, N1);
    EXPECT_TRUE(v.transient);
    EXPECT_FALSE(v.claimUnanswered);
    EXPECT_EQ(v.refusal, QStringLiteral("ticket_unavailable"));
    ask(claim, book, N2);
    EXPECT_EQ(lastNonce(), N2);
  }
  {
    tw_test::LogCapture log;
    ClaimNonceBook book;
    mode("disabled");
    const PaymentVerdict v = ask(claim, book, N1);
    EXPECT_TRUE(v.paymentsDisabled);
    EXPECT_FALSE(v.transient);
    EXPECT_EQ(v.refusal, QStringLiteral("disabled"));
    EXPECT_EQ(log.count("[Pay]"), 0);
  }
  {
    tw_test::LogCapture log;
    ClaimNonceBook book;
    mode("something_new");
    const PaymentVerdict v = ask(claim, book, N1);
    EXPECT_EQ(v.refusal, QStringLiteral("unpaid"));
    EXPECT_FALSE(v.transient);
    EXPECT_TRUE(log.has(Logger::DEBUG, "[Pay] job " + jobRef(claim.token) + " may NOT print: unpaid"));
    mode("wrong_shop");
    EXPECT_EQ(ask(claim, book, N1).refusal, QStringLiteral("wrong_shop"));
    EXPECT_TRUE(log.has(Logger::WARN, "[Pay] job " + jobRef(claim.token) + " may NOT print: wrong_shop"));
  }
}

TEST_F(PaymentCheckOverHttp, PaidRepliesAmountsAndOrderNumbers) {
  struct Case {
    const char* members;
    std::int64_t amount;
    int seq;
    const char* day;
  };
  const Case cases[] = {
      {"\"amountPaise\":12.5", 0, 0, ""},
      {"\"amountPaise\":3000000000", 0, 0, ""},
      {"\"amountPaise\":-7", -7, 0, ""},
      {"\"orderSeq\":\"0000012\",\"orderDay\":\"2026-01-30\"", 0, 12, "2026-01-30"},
      {"\"orderSeq\":12,\"orderDay\":\"2026-01-30\"", 0, 12, "2026-01-30"},
      {"\"orderSeq\":1000001,\"orderDay\":\"2026-01-30\"", 0, 0, ""},
      {"\"orderSeq\":0,\"orderDay\":\"2026-01-30\"", 0, 0, ""},
      {"\"orderSeq\":7.5,\"orderDay\":\"2026-01-30\"", 0, 0, ""},
      {"\"orderSeq\":\"00000012\",\"orderDay\":\"2026-01-30\"", 0, 0, ""},
      {"\"orderSeq\":12,\"orderDay\":\"2026-02-30\"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    ClaimNonceBook book;
    ASSERT_TRUE(svc.answer(once(kCheck, 200, std::string("{\"ok\":true,") + c.members + "}")));
    const PaymentVerdict v = ask(look, book, N1);
    EXPECT_TRUE(v.paid) << c.members;
    EXPECT_TRUE(v.refusal.isEmpty()) << c.members;
    EXPECT_EQ(v.amountPaise, c.amount) << c.members;
    EXPECT_EQ(v.orderSeq, c.seq) << c.members;
    EXPECT_EQ(v.orderDay, QString::fromLatin1(c.day)) << c.members;
  }

  // A look never reads a ticket, even one that would verify.
  ClaimNonceBook book;
  mode("lose");
  ask(claim, book, N1);
  const std::string ticket = issued(claim.token);
  ASSERT_FALSE(ticket.empty());
  ASSERT_TRUE(svc.answer(once(kCheck, 200, "{\"ok\":true,\"amountPaise\":2400,\"ticket\":\"" + ticket + "\"}")));
  const PaymentVerdict looked = ask(look, book, N1);
  EXPECT_TRUE(looked.paid);
  EXPECT_TRUE(looked.ticket.isEmpty());
  EXPECT_FALSE(looked.ticketVerified);
  EXPECT_EQ(looked.ticketError, TicketError::None);
  EXPECT_TRUE(book.holds(claim.token));

  // A paid claim without a ticket stays paid, with the ticket missing.
  tw_test::LogCapture log;
  ASSERT_TRUE(svc.answer(once(kCheck, 200, "{\"ok\":true,\"amountPaise\":2400,\"orderId\":\"o1\"}")));
  const PaymentVerdict bare = ask(claim, book, N2);
  EXPECT_TRUE(bare.paid);
  EXPECT_EQ(bare.orderId, QStringLiteral("o1"));
  EXPECT_EQ(bare.ticketError, TicketError::Missing);
  EXPECT_TRUE(log.has(Logger::WARN, "[Pay] job " + jobRef(claim.token) + " ticket refused: missing"));
  EXPECT_FALSE(book.holds(claim.token));
}

TEST_F(PaymentCheckOverHttp, ATicketNamingAnotherAmountIsRefused) {
  tw_test::LogCapture log;
  ClaimNonceBook book;
  mode("paid", 2400, 2500);
  const std::uint64_t floor = ticketEpochFloor();
  const PaymentVerdict v = ask(claim, book, N1);
  EXPECT_TRUE(v.paid);
  EXPECT_EQ(v.amountPaise, 2400);
  EXPECT_EQ(v.ticketError, TicketError::WrongAmount);
  EXPECT_FALSE(v.ticketVerified);
  EXPECT_FALSE(v.ticketCode.isEmpty());
  EXPECT_TRUE(log.has(Logger::WARN, "[Pay] job " + jobRef(claim.token) + " ticket refused: wrong_amount (ticket " +
                                        v.ticketCode.toStdString() + ")"));
  EXPECT_EQ(ticketEpochFloor(), floor);
}

// The node's own entry points against the stand-in.
class NodePayments : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = svc.baseUrl();
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("payments")));
  }
  void TearDown() override {
    if (node) node->stop();
  }
  std::vector<tw_test::RecordedRequest> on(const char* path) {
    std::vector<tw_test::RecordedRequest> out;
    for (const tw_test::RecordedRequest& r : svc.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  tw_test::StandIn svc;
  std::unique_ptr<PrinterNodeApp> node;
  const std::string token = "#TRK-NODEPAY01";
  const std::string digest = std::string(64, 'b');
};

TEST_F(NodePayments, TheCheckAsksOnlyWhenServingAndRefreshesARefusedToken) {
  PaymentVerdict v = node->checkPaymentForPrint(token, digest, true, 3);
  EXPECT_EQ(v.refusal, QStringLiteral("no_record"));
  EXPECT_TRUE(v.transient);
  EXPECT_FALSE(v.claimUnanswered);
  EXPECT_TRUE(on(kCheck).empty());

  node->activateForTest("outlet-r");
  const std::uint64_t floor = ticketEpochFloor();
  v = node->checkPaymentForPrint(token, digest, true, 3);
  EXPECT_TRUE(v.paid);
  EXPECT_FALSE(v.ticket.isEmpty());
  EXPECT_EQ(v.ticketError, TicketError::BadCert) << "a test-root ticket under the build's root";
  EXPECT_EQ(ticketEpochFloor(), floor);
  ASSERT_EQ(on(kCheck).size(), 1u);
  EXPECT_EQ(on(kCheck)[0].header("Authorization"), "Bearer selftest-access-token");
  EXPECT_EQ(jsonOf(on(kCheck)[0].body).value("nonce").toString().size(), 32);

  const int invalidated = NodeTestAccess::tokenInvalidations(*node);
  ASSERT_TRUE(svc.answer(once(kCheck, 401, "{\"ok\":false}")));
  v = node->checkPaymentForPrint(token, digest, false, 3);
  EXPECT_TRUE(v.transient);
  EXPECT_EQ(v.refusal, QStringLiteral("no_record"));
  EXPECT_EQ(NodeTestAccess::tokenInvalidations(*node), invalidated + 1);
  const long long afterRefused = svc.requests().back().seq;
  node->checkPaymentForPrint(token, digest, false, 3);
  long long refreshSeq = -1, checkSeq = -1;
  for (const tw_test::RecordedRequest& r : svc.requests(afterRefused)) {
    if (r.path == "/api/node/token" && refreshSeq < 0) refreshSeq = r.seq;
    if (r.path == kCheck && checkSeq < 0) checkSeq = r.seq;
  }
  EXPECT_GT(refreshSeq, 0);
  EXPECT_GT(checkSeq, refreshSeq);
}

TEST_F(NodePayments, RefundRequestsAndTheirReplies) {
  const std::string ref = jobRef(token);
  {
    tw_test::LogCapture log;
    const RefundAnswer a = node->requestItemRefund(token, "paper_jam", 0);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.refusal.empty());
    EXPECT_TRUE(on(kRefund).empty());
    EXPECT_TRUE(log.has(Logger::WARN, "[Pay] refund for job " + ref + " not attempted: this printer is not signed in"));
  }
  node->activateForTest("outlet-r");

  node->requestItemRefund(token, "paper_jam", 0);
  node->requestItemRefund(token, "render_failed", -1);
  ASSERT_EQ(on(kRefund).size(), 2u);
  const QJsonObject withPages = jsonOf(on(kRefund)[0].body);
  EXPECT_EQ(withPages, (QJsonObject{{"shopcode", "outlet-r"},
                                    {"token", QString::fromStdString(token)},
                                    {"reason", "paper_jam"},
                                    {"pagesPrinted", 0}}));
  EXPECT_FALSE(jsonOf(on(kRefund)[1].body).contains("pagesPrinted"));

  // What the transport says of an empty 502.
  Answer empty502 = once(kRefund, 502, "");
  ASSERT_TRUE(svc.answer(empty502));
  const HttpFetch::Result raw = HttpFetch::post(svc.url(kRefund), "{}", "application/json", 4096, 35000);
  ASSERT_FALSE(raw.error.empty());

  Answer big = once(kRefund, 200, "{\"ok\":true,\"amountPaise\":5}");
  big.bodySize = 4097;
  big.fill = ' ';
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    bool already;
    std::int64_t amount;
    std::string refusal;
    Logger::Level level;
    std::string line;
  };
  const Case cases[] = {
      {"already refunded", once(kRefund, 200, "{\"ok\":true,\"alreadyRefunded\":true,\"amountPaise\":1500.9}"), true,
       true, 1500, "", Logger::INFO, "[Pay] job " + ref + " was already refunded"},
      {"refunded", once(kRefund, 200, "{\"ok\":true,\"amountPaise\":900}"), true, false, 900, "", Logger::INFO,
       "[Pay] job " + ref + " REFUNDED"},
      {"409 already printed", once(kRefund, 409, "{\"ok\":false,\"refusal\":\"already_printed\"}"), false, false, 0,
       "already_printed", Logger::WARN, "[Pay] refund for job " + ref + " not made: already_printed"},
      {"500 with ok true", once(kRefund, 500, "{\"ok\":true}"), false, false, 0, "", Logger::WARN, ""},
      // A repeated member makes the reply unreadable, whichever value Qt kept.
      {"ok written twice", once(kRefund, 200, "{\"ok\":false,\"ok\":true,\"amountPaise\":900}"), false, false, 0, "",
       Logger::WARN, ""},
      {"over 4096 bytes", big, false, false, 0, "", Logger::WARN, ""},
      {"empty 502", empty502, false, false, 0, "", Logger::WARN,
       "[Pay] refund for job " + ref + " not made: " + raw.error},
      {"no record", Answer(), false, false, 0, "no_record", Logger::INFO,
       "[Pay] job " + ref + " had no online payment; refund is cash at the counter"},
  };
  for (const Case& c : cases) {
    if (!c.answer.path.empty()) {
      ASSERT_TRUE(svc.answer(c.answer));
    }
    tw_test::LogCapture log;
    const RefundAnswer a = node->requestItemRefund(token, "paper_jam", 2);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.alreadyRefunded, c.already) << c.name;
    EXPECT_EQ(a.amountPaise, c.amount) << c.name;
    EXPECT_EQ(a.refusal, c.refusal) << c.name;
    if (c.line.empty()) {
      EXPECT_EQ(log.countPrefix(Logger::WARN, "[Pay] refund for job " + ref + " not made: "), 1) << c.name;
    } else {
      EXPECT_TRUE(log.has(c.level, c.line)) << c.name;
    }
  }

  const int invalidated = NodeTestAccess::tokenInvalidations(*node);
  ASSERT_TRUE(svc.answer(once(kRefund, 401, "{\"ok\":false,\"refusal\":\"unauthorised\"}")));
  EXPECT_EQ(node->requestItemRefund(token, "paper_jam", 2).refusal, "unauthorised");
  EXPECT_EQ(NodeTestAccess::tokenInvalidations(*node), invalidated + 1);
}

TEST_F(NodePayments, TheRefundThreadReportsOnceOnItsOwnThread) {
  node->activateForTest("outlet-r");
  struct Case {
    std::string body;
    bool refunded;
    std::int64_t amount;
  };
  const Case cases[] = {
      {"{\"ok\":true,\"amountPaise\":1200}", true, 1200},
      {"{\"ok\":false,\"refusal\":\"unpaid\"}", false, 0},
      {"{\"ok\":false,\"refusal\":\"no_record\"}", false, 0},
      {"{\"ok\":false,\"refusal\":\"already_printed\"}", false, -1},
      {"{\"ok\":false}", false, -1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(svc.answer(once(kRefund, 200, c.body)));
    std::mutex mu;
    int calls = 0;
    bool refunded = !c.refunded;
    std::int64_t amount = 99;
    std::thread::id thread;
    node->refundPaymentForJob(token, "render_failed", [&](bool r, std::int64_t a) {
      std::lock_guard<std::mutex> lk(mu);
      ++calls;
      refunded = r;
      amount = a;
      thread = std::this_thread::get_id();
    });
    ASSERT_TRUE(tw_test::waitFor(
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          return calls > 0;
        },
        15000))
        << c.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(calls, 1) << c.body;
    EXPECT_EQ(refunded, c.refunded) << c.body;
    EXPECT_EQ(amount, c.amount) << c.body;
    EXPECT_NE(thread, std::this_thread::get_id()) << c.body;
  }
  const std::vector<tw_test::RecordedRequest> sent = on(kRefund);
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(jsonOf(sent.back().body).contains("pagesPrinted"));
}

}  // namespace
