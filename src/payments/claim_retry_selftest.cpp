// The claim-retry self-test, run by "--print-selftest": the nonce book on a
// hand-driven clock, the payment check's nonce handling over fake transports
// with the built-in ticket vectors, the pending-claim book and the endings.
// It builds its own books and never touches the process's.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "payments/claim_retry.h"
#include "payments/node_payments.h"
#include "payments/print_ticket_selftest.h"

namespace {

const char kTag[] = "[ClaimRetrySelfTest]";
int g_failures = 0;
// The hand-driven time of the nonce book tests, moved forward only by the rules themselves.
std::atomic<std::int64_t> g_testNowMs{1000000};

// The book takes its clock as a plain function pointer, which can carry no state, so the time has
// to live in a global.
std::int64_t testClock() { return g_testNowMs.load(); }

// The file and line passed on are those of this helper, not of the caller, so the sentence is what
// identifies a failed rule and should stay distinct.
void check(bool ok, const std::string& sentence) {
  logSelfTestRule(ok, kTag, "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

// The fixed candidates of claims after the first.
const char kCandidate2[] = "22222222222222222222222222222222";
const char kCandidate3[] = "33333333333333333333333333333333";
const char kCandidate4[] = "44444444444444444444444444444444";

// The steps share one book and build on each other: the settle of T has to come before N6 is kept,
// and the clock only moves forward.
void nonceBookRules() {
  g_testNowMs = 1000000;
  ClaimNonceBook book(&testClock);
  check(book.nonceFor("T", "D", "N1") == "N1", "a first claim sends the fresh candidate");
  book.keepUnanswered("T", "D", "N1");
  check(book.nonceFor("T", "D", "N2") == "N1", "the retry of a claim that got no answer sends the same nonce");
  check(book.nonceFor("T", "D2", "N3") == "N3", "the same token over other bytes is a new claim");
  check(book.nonceFor("U", "D", "N4") == "N4" && !book.holds("U"), "another token is untouched");
  book.settle("T");
  check(book.nonceFor("T", "D", "N5") == "N5" && !book.holds("T"), "after a definite answer the next claim is new");

  book.keepUnanswered("T", "D", "N6");
  // The age is now exactly 3600000, which the prune does not count as too old; the next
  // millisecond makes it 3600001.
  g_testNowMs += kClaimNonceKeepMs;
  const bool kept = book.nonceFor("T", "D", "N7") == "N6" && book.holds("T");
  g_testNowMs += 1;
  // The order of the two operands matters: nonceFor prunes the expired entry, while holds alone
  // would still report it.
  const bool forgotten = book.nonceFor("T", "D", "N8") == "N8" && !book.holds("T");
  check(kept && forgotten, "a kept nonce survives exactly the keep time and is forgotten one millisecond later");

  book.clearForTest();
  // The clock stands still here, so age removes nothing and only the size limit acts: 259 entries
  // less 256 leaves tok0 to tok2 dropped and tok3 as the oldest.
  for (int i = 0; i < 259; ++i) book.keepUnanswered("tok" + std::to_string(i), "D", "n" + std::to_string(i));
  check(!book.holds("tok0") && !book.holds("tok1") && !book.holds("tok2") && book.holds("tok3") &&
            book.holds("tok258"),
        "the book is bounded and the oldest unanswered nonce goes first (259 tokens at one instant)");
}

// A fake transport: records every body and answers with the canned result.
struct FakeTransport {
  std::vector<std::string> bodies;
  HttpFetch::Result next;
  // The returned function points back at this object, which must outlive it. It reads next at the
  // time of the call, so a test can change the answer between two claims.
  PaymentCheckFetch fetch() {
    return [this](const std::string& body) {
      bodies.push_back(body);
      return next;
    };
  }
  // Takes the nonce from the body actually sent, which shows what the check chose rather than what
  // it was offered. Empty when nothing was sent or the body holds no nonce text.
  std::string lastNonce() const {
    if (bodies.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(bodies.back()))
        .object()
        .value(QLatin1String("nonce"))
        .toString()
        .toStdString();
  }
};

// ok follows the status alone, so a web page sent with status 200 passes as a successful transfer
// and reaches the check's own test of the body.
HttpFetch::Result reply(int status, const std::string& body) {
  HttpFetch::Result r;
  r.status = status;
  r.body = body;
  r.ok = status >= 200 && status < 300;
  if (!r.ok) r.error = "HTTP " + std::to_string(status);
  return r;
}

// Sets only the error text and leaves the status and body as a new Result has them, like a request
// that ended before any reply.
HttpFetch::Result noReply() {
  HttpFetch::Result r;
  r.error = "timed out";
  return r;
}

// The ticket in the vectors belongs to ctx.nonce. A claim can therefore verify it only when that
// same nonce was sent, which turns the ticket check into a test of the nonce handling.
void paymentCheckRules() {
  QFile f(QStringLiteral(":/fixtures/print_ticket_vectors.json"));
  QJsonObject fx;
  if (f.open(QIODevice::ReadOnly)) fx = QJsonDocument::fromJson(f.readAll()).object();
  const std::string ticket = fx.value(QLatin1String("ticket")).toString().toStdString();
  check(!ticket.empty(), "(the ticket vectors load)");
  // Without the ticket the later rules would fail for the same cause, so one failure is counted
  // and the rest is skipped.
  if (ticket.empty()) return;
  const std::vector<unsigned char> root = hexBytes(fx.value(QLatin1String("rootPublicKeyHex")).toString());
  const TicketContext ctx = contextFrom(fx.value(QLatin1String("context")).toObject(), root.data());

  PaymentCheckRequest claim;
  claim.shopcode = ctx.shopcode;
  claim.token = ctx.token;
  claim.digest = ctx.digest;
  claim.claim = true;
  claim.docPages = 12;
  // Points into root, which has to live as long as the request. A key of any other length is
  // passed as null instead of being read past its end.
  claim.rootPublicKey = root.size() == 32 ? root.data() : nullptr;
  claim.epochFloor = ctx.epochFloor;
  claim.nowUnix = ctx.nowUnix;
  // The look shares the claim's job and differs in the claim flag and the zero epoch floor, just
  // as checkPaymentForPrint builds one.
  PaymentCheckRequest look = claim;
  look.claim = false;
  look.epochFloor = 0;

  QJsonObject paid;
  paid.insert(QStringLiteral("ok"), true);
  paid.insert(QStringLiteral("amountPaise"), static_cast<double>(ctx.amountPaise));
  paid.insert(QStringLiteral("orderId"), QStringLiteral("order_TestVector0001"));
  paid.insert(QStringLiteral("ticket"), QString::fromStdString(ticket));
  const HttpFetch::Result paidReply = reply(200, compactJson(paid));
  const HttpFetch::Result alreadyPrinted = reply(200, "{\"ok\":false,\"refusal\":\"already_printed\"}");
  const HttpFetch::Result ticketLate = reply(200, "{\"ok\":false,\"refusal\":\"ticket_unavailable\"}");
  const HttpFetch::Result badGateway = reply(502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
  const HttpFetch::Result portal = reply(200, "<html><body>Sign in to the Wi-Fi</body></html>");

  {
    // This book runs on the real steady clock; the keep time of an hour is far longer than the
    // steps between the calls.
    ClaimNonceBook book;
    FakeTransport t;
    t.next = noReply();
    PaymentVerdict v = askPaymentCheck(claim, t.fetch(), book, ctx.nonce);
    check(v.transient && v.claimUnanswered && v.refusal == QLatin1String("no_record") && book.holds(ctx.token) &&
              t.lastNonce() == ctx.nonce,
          "a claim with no reply is transient, reads no_record and its nonce stays in the book");
    t.next = paidReply;
    // kCandidate2 is offered but must not be sent, because the book still holds ctx.nonce from the
    // claim without a reply.
    v = askPaymentCheck(claim, t.fetch(), book, kCandidate2);
    check(t.lastNonce() == ctx.nonce && v.paid && v.ticketVerified && !book.holds(ctx.token),
          "the retry sends the same nonce, the re-served ticket verifies and the answer settles the nonce");
    askPaymentCheck(claim, t.fetch(), book, kCandidate3);
    check(t.lastNonce() == kCandidate3, "after a paid answer the next claim sends a fresh nonce");
  }
  {
    // The counterpart of the block above: with an empty book kCandidate2 goes out, while the same
    // ticket still carries ctx.nonce.
    ClaimNonceBook fresh;
    FakeTransport t;
    t.next = paidReply;
    const PaymentVerdict v = askPaymentCheck(claim, t.fetch(), fresh, kCandidate2);
    check(v.paid && !v.ticketVerified && v.ticketError == TicketError::WrongNonce,
          "on a book that lacks the kept nonce the same paid answer fails its ticket check as wrong_nonce");
  }
  {
    ClaimNonceBook book;
    FakeTransport t;
    bool repeated = true;
    // The two cases fail at different points: the 502 is not ok at all, and the portal page is ok
    // but is not a JSON object. Both must end as unanswered claims.
    for (const HttpFetch::Result* failure : {&badGateway, &portal}) {
      // Both passes use the same candidates, so without clearing, the nonce left by the first pass
      // could make the second one succeed.
      book.clearForTest();
      t.next = *failure;
      const PaymentVerdict v = askPaymentCheck(claim, t.fetch(), book, kCandidate2);
      t.next = noReply();
      askPaymentCheck(claim, t.fetch(), book, kCandidate3);
      repeated = repeated && v.claimUnanswered && t.lastNonce() == kCandidate2;
    }
    check(repeated, "an HTTP error or a non-reply keeps the nonce and the retry repeats it");

    // The last pass of the loop left kCandidate2 in the book, so the refusal has an entry to
    // clear.
    t.next = alreadyPrinted;
    const PaymentVerdict refused = askPaymentCheck(claim, t.fetch(), book, kCandidate4);
    const bool cleared = !book.holds(ctx.token) && refused.refusal == QLatin1String("already_printed");
    t.next = noReply();
    askPaymentCheck(claim, t.fetch(), book, kCandidate4);
    check(cleared && t.lastNonce() == kCandidate4,
          "a definite refusal clears the kept nonce and the claim after it sends a fresh nonce");

    // The claim just above got no reply and left kCandidate4 behind, which gives this answer
    // something to settle.
    t.next = ticketLate;
    const PaymentVerdict late = askPaymentCheck(claim, t.fetch(), book, kCandidate2);
    check(late.transient && !late.claimUnanswered && !book.holds(ctx.token),
          "ticket_unavailable is transient but definite, so the nonce is settled");

    // Puts a claim nonce in the book by hand; asking for it afterwards with the candidate "x"
    // returns kCandidate3 only if the look neither used nor settled it.
    book.keepUnanswered(ctx.token, ctx.digest, kCandidate3);
    t.next = paidReply;
    const PaymentVerdict looked = askPaymentCheck(look, t.fetch(), book, kCandidate4);
    check(t.lastNonce() == kCandidate4 && book.nonceFor(ctx.token, ctx.digest, "x") == kCandidate3 && looked.paid &&
              looked.ticket.isEmpty(),
          "a look sends its own fresh candidate and leaves the kept claim nonce in the book");
  }
}

// Only the token is filled, since it is the key the pending book works by.
PrintJobRecord testRecord(const char* token) {
  PrintJobRecord r;
  r.token = QString::fromLatin1(token);
  return r;
}

void pendingClaimRules() {
  const QByteArray doc(100, 'x');
  const QString digest(64, QLatin1Char('a'));
  // The pending book takes the time as an argument, so these rules need no clock and simply add to
  // t0.
  const std::int64_t t0 = 5000000;
  check(claimRetryDelayMs(1) == 2000 && claimRetryDelayMs(2) == 4000 && claimRetryDelayMs(3) == 8000 &&
            claimRetryDelayMs(4) == 16000 && claimRetryDelayMs(5) == 30000 && claimRetryDelayMs(6) == 30000,
        "claim retries back off 2, 4, 8, 16 s, then every 30 s");

  ClaimPendingBook book;
  std::int64_t delay = 0;
  const bool gaveUp = book.holdAfterTransient(testRecord("#TRK-HELD"), doc, digest, t0, &delay, nullptr);
  check(!gaveUp && book.holds(QStringLiteral("#TRK-HELD")) && delay == 2000 &&
            book.find(QStringLiteral("#TRK-HELD"))->attempts == 1,
        "a post-payment claim with no answer is held, not failed, and retried in 2 s");
  ClaimPending copy;
  const bool first = book.beginRetry(QStringLiteral("#TRK-HELD"), &copy);
  // The null copy is allowed, and the call is refused because the first retry has not ended yet.
  const bool second = book.beginRetry(QStringLiteral("#TRK-HELD"), nullptr);
  check(first && !second && copy.bytes == doc, "one retry in flight at a time");
  const bool joined = book.refreshBytes(QStringLiteral("#TRK-HELD"), doc, digest);
  check(joined && book.items.size() == 1, "a resend of a held document joins it and it stays one claim");
  // Second failure: attempts becomes 2, the delay 4000, and the retry mark is cleared, which lets
  // the following beginRetry succeed.
  book.holdAfterTransient(testRecord("#TRK-HELD"), doc, digest, t0 + 2000, &delay, nullptr);
  check(delay == 4000 && book.beginRetry(QStringLiteral("#TRK-HELD"), nullptr), "a second failure backs off to 4 s");
  ClaimPending gone;
  // The age is measured from the first hold at t0, not from the failure at t0 + 2000, so it is
  // exactly 600000 and the window has run out.
  const bool released = book.holdAfterTransient(testRecord("#TRK-HELD"), doc, digest, t0 + kClaimPendingWindowMs,
                                                &delay, &gone);
  check(released && !book.holds(QStringLiteral("#TRK-HELD")) && gone.attempts == 3 && gone.bytes == doc,
        "after the hold window (a failure at 5,600,000 ms) the claim is given up and released");

  // Uninitialised: the pages of the big copy are never touched.
  const QByteArray big(static_cast<int>(kClaimPendingByteCap - 10), Qt::Uninitialized);
  book.holdAfterTransient(testRecord("#TRK-BIG"), big, digest, t0, nullptr, nullptr);
  // The total would be 134217718 + 100 = 134217818, over the cap of 134217728. gone still holds
  // the 100 bytes of the earlier claim, so finding it empty also shows that it was reset.
  const bool overCap = book.holdAfterTransient(testRecord("#TRK-LATE"), doc, digest, t0, nullptr, &gone);
  check(overCap && !book.holds(QStringLiteral("#TRK-LATE")) && book.holds(QStringLiteral("#TRK-BIG")) &&
            gone.bytes.isEmpty(),
        "past the byte cap the newcomer is given up rather than held");
  book.settle(QStringLiteral("#TRK-BIG"));
  check(book.items.empty() && book.bytesHeld() == 0, "a definite answer releases the held copy");
}

// The match is exact in case, so a changed capital in a sentence counts as a missing phrase.
bool has(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Checks fragments rather than whole sentences, so the wording may change as long as the promises
// about refunds stay in and "pay again" stays out.
void endingRules() {
  check(!has(claimPendingSentence(), "pay again") && !has(claimGaveUpSentence(), "pay again"),
        "neither the pending nor the given-up sentence says pay again");
  const ClaimGiveUp unclaimed = claimGiveUpEnding(true, false);
  check(unclaimed.reportDropped && std::strcmp(unclaimed.reason, "printer_unavailable") == 0 &&
            has(unclaimed.sentence, "refunded"),
        "printer down with nothing claimed reports the job dropped, printer_unavailable, refunded");
  const ClaimGiveUp spent = claimGiveUpEnding(true, true);
  check(spent.reportDropped && spent.reason[0] == '\0' && has(spent.sentence, "refunded automatically") &&
            has(spent.sentence, "need not refund") && !has(spent.sentence, "not used") &&
            !has(spent.sentence, "pay again"),
        "printer down after an unanswered claim: refunded automatically, need not refund, no reason, dropped");
  // Passes claimMaybeSpent as true to show that it changes nothing while the printer is up.
  const ClaimGiveUp plain = claimGiveUpEnding(false, true);
  check(std::strcmp(plain.sentence, claimGaveUpSentence()) == 0 && plain.reason[0] == '\0' && !plain.reportDropped,
        "no answer while the printer was not the reason: the given-up sentence, no reason, no report");
}

}  // namespace

// Clears the count first, so the self-test can run more than once in a process and each result
// stands for its own run.
int runClaimRetrySelfTest() {
  g_failures = 0;
  nonceBookRules();
  paymentCheckRules();
  pendingClaimRules();
  endingRules();
  if (g_failures == 0)
    Logger::log(Logger::INFO, std::string(kTag) + " all claim-retry rules hold", __FILE__, __LINE__);
  else
    Logger::log(Logger::ERROR, std::string(kTag) + " " + std::to_string(g_failures) + " check(s) FAILED", __FILE__,
                __LINE__);
  return g_failures;
}
