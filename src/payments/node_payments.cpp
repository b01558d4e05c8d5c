/*
 * Asks the service whether a job is paid, fits a paid job to its ticket and requests refunds.
 * checkPaymentForPrint gathers the credentials and gives askPaymentCheck a fetch function; that
 * picks the nonce, sorts the reply into unanswered, paid or refused, and has attachTicketToVerdict
 * verify the ticket of a paid claim. applyPaidVerdict turns such a verdict into the settings of a
 * job record. The nonce book links one claim to the next: it is read before the request and
 * updated once the reply is sorted.
 */
#include "payments/node_payments.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

#include "core/printer_node_app.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "jobs/job_outbox.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"
#include "jobs/print_job_record.h"
#include "payments/claim_retry.h"
#include "refunds/auto_refund.h"

namespace {

constexpr const char kCheckPath[] = "/api/node/payment/check";
constexpr const char kRefundPath[] = "/api/node/payment/refund";
constexpr std::uint64_t kCheckReplyLimit = 16384;
constexpr int kCheckTimeoutMs = 10000;
constexpr std::uint64_t kRefundReplyLimit = 4096;
constexpr int kRefundTimeoutMs = 35000;

void logPay(Logger::Level level, const std::string& text) { Logger::log(level, text, __FILE__, __LINE__); }

// "amountPaise" of a paid reply: a whole number within the 32-bit signed range, else 0.
std::int64_t replyAmount(const QJsonValue& v) {
  int n = 0;
  return jsonWholeInt(v, &n) ? n : 0;
}

// A word missing from this list is read as "unpaid" by askPaymentCheck, so a new refusal has to be
// added here before it can have an effect of its own.
bool knownRefusal(const QString& word) {
  static const char* const kWords[] = {"unpaid",       "no_record", "digest_mismatch", "already_printed",
                                       "wrong_shop",   "disabled",  "spec_mismatch",   "ticket_unavailable"};
  for (const char* w : kWords)
    if (word == QLatin1String(w)) return true;
  return false;
}

// Reports the size of the body, never its text. A sign-in page of 46 bytes with status 200 and no
// error reads "HTTP 200 (46 bytes, not the server's reply)".
std::string transportDetail(const HttpFetch::Result& r, bool notTheReply) {
  if (!r.error.empty()) return r.error;
  return "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) + " bytes" +
         (notTheReply ? ", not the server's reply" : "") + ")";
}

}  // namespace

// Copies a verdict into the record. Every check that can refuse comes before the first print
// setting is written, so a refused job keeps its old settings, though its paid amount and order
// number may already have changed.
PaidVerdictFit applyPaidVerdict(PrintJobRecord& record, const PaymentVerdict& verdict) {
  // A cash job keeps the print settings it holds.
  if (!verdict.paid) {
    record.paidPaise = 0;
    return {PaidFitOutcome::NotPaid, TicketError::None};
  }
  // The amount and order number of the reply go in first, so a job whose ticket is refused still
  // carries them; a fitted ticket replaces them below.
  record.paidPaise = verdict.amountPaise;
  if (isOrderDay(verdict.orderDay) && verdict.orderSeq >= 1 && verdict.orderSeq <= 1000000) {
    record.orderDay = verdict.orderDay;
    record.orderSeq = verdict.orderSeq;
  }
  // A paid verdict alone is not enough to print. When no ticket error was recorded, as after a
  // look, it becomes Missing, so a refusal never carries None.
  if (!verdict.ticketVerified) {
    return {PaidFitOutcome::Refused,
            verdict.ticketError == TicketError::None ? TicketError::Missing : verdict.ticketError};
  }
  const PrintTicket& t = verdict.verifiedTicket;
  // A page count of 0 or less skips these checks. Otherwise the ticket must be for the same count
  // and name no page beyond it: for a document of 12 pages, a ticket with dp 12 that lists page 13
  // is refused.
  if (record.docPages > 0) {
    if (record.docPages != t.dp) return {PaidFitOutcome::Refused, TicketError::PageCountMismatch};
    for (int p : t.pages) {
      if (p > record.docPages) return {PaidFitOutcome::Refused, TicketError::PageOutOfRange};
    }
  }
  record.copies = t.cp;
  // Any value other than exactly "color" prints in black and white.
  record.colorMode = t.col == "color" ? QStringLiteral("Color") : QStringLiteral("Black & White");
  record.duplexMode = t.dup ? QStringLiteral("Double") : QStringLiteral("Single");
  record.selectedPages = QList<int>(t.pages.begin(), t.pages.end());
  // The list stays explicit even for every page, so that the re-verification
  // before printing compares page by page.
  if (record.docPages > 0 && record.docPages == t.dp &&
      t.sel == canonicalTicketSelection({}, true, record.docPages)) {
    record.selectedPagesStr = QStringLiteral("All");
    record.totalPages = t.dp;
  } else {
    // A partial selection, or a record without a page count, gets its pages written out, such as
    // "1, 3, 5".
    QStringList numbers;
    for (int p : t.pages) numbers << QString::number(p);
    record.selectedPagesStr = numbers.join(QStringLiteral(", "));
  }
  // From here the verified ticket's own amount and order number take the place of those in the
  // reply.
  record.paidPaise = t.amt;
  const QString oday = QString::fromStdString(t.oday);
  // When the ticket's day and sequence form no order number, the one taken from the reply above
  // stays.
  if (!formatOrderNumber(oday, t.oseq).isEmpty()) {
    record.orderDay = oday;
    record.orderSeq = t.oseq;
  }
  record.ticket = verdict.ticket;
  record.ticketCode = verdict.ticketCode;
  return {PaidFitOutcome::Fitted, TicketError::None};
}

// Takes the sequence as a number or as text of one to seven digits: "0000042" gives 42, while
// "12345678" is too long and leaves 0. The verdict is changed only when day and sequence are both
// valid, never by one of them alone.
void readOrderNumber(const QJsonObject& reply, PaymentVerdict& verdict) {
  static const QRegularExpression kSeqText(QStringLiteral("^\\d{1,7}$"));
  const QJsonValue seqValue = reply.value(QLatin1String("orderSeq"));
  // A whole number past the int range is no sequence either.
  std::int64_t seq = 0;
  int whole = 0;
  if (jsonWholeInt(seqValue, &whole)) {
    seq = whole;
  } else if (seqValue.isString() && kSeqText.match(seqValue.toString()).hasMatch()) {
    seq = seqValue.toString().toLongLong();
  }
  const QJsonValue dayValue = reply.value(QLatin1String("orderDay"));
  const QString day = dayValue.isString() ? dayValue.toString() : QString();
  // Seven digits can still pass the limit: 9999999 matches the pattern and is turned away here.
  if (isOrderDay(day) && seq >= 1 && seq <= 1000000) {
    verdict.orderDay = day;
    verdict.orderSeq = static_cast<int>(seq);
  }
}

// Starts from Missing and clears any earlier success, so each early return leaves an unverified
// verdict. The text and code of a refused ticket are kept, which lets the caller log which one it
// was.
void attachTicketToVerdict(PaymentVerdict& verdict, const QJsonValue& ticketValue, const TicketContext& context) {
  verdict.ticketVerified = false;
  verdict.ticketError = TicketError::Missing;
  if (!ticketValue.isString() || ticketValue.toString().isEmpty()) return;
  const std::string text = ticketValue.toString().toStdString();
  verdict.ticket = ticketValue.toString();
  verdict.ticketCode = QString::fromStdString(ticketCode(text));
  // Decoded into a local and moved over only after verification, so the contents of a refused
  // ticket never reach the verdict.
  PrintTicket decoded;
  verdict.ticketError = verifyTicketFirst(text, context, &decoded);
  if (verdict.ticketError == TicketError::None) {
    verdict.verifiedTicket = std::move(decoded);
    verdict.ticketVerified = true;
  }
}

// Runs one check or claim over the given transport and book. A reply counts as an answer only with
// a successful transfer and a JSON object whose "ok" is a boolean; all else keeps a claim's nonce
// for the next attempt. A look leaves the book alone.
PaymentVerdict askPaymentCheck(const PaymentCheckRequest& request, const PaymentCheckFetch& fetch,
                               ClaimNonceBook& book, const std::string& nonceCandidate) {
  PaymentVerdict verdict;
  const std::string ref = jobRef(request.token);
  std::string nonce = nonceCandidate;
  if (request.claim) {
    // Asking stores nothing; the nonce enters the book only if this claim fails too. If N1 was
    // sent without an answer and N2 is offered now, N1 goes out again.
    nonce = book.nonceFor(request.token, request.digest, nonceCandidate);
    if (nonce != nonceCandidate)
      logPay(Logger::INFO, "[Pay] job " + ref + ": repeating a claim that got no answer (same nonce)");
  }

  QJsonObject body;
  body.insert(QStringLiteral("shopcode"), QString::fromStdString(request.shopcode));
  body.insert(QStringLiteral("token"), QString::fromStdString(request.token));
  body.insert(QStringLiteral("digest"), QString::fromStdString(request.digest));
  body.insert(QStringLiteral("claim"), request.claim);
  body.insert(QStringLiteral("caps"), QJsonArray{QLatin1String(kTicketCap)});
  body.insert(QStringLiteral("nonce"), QString::fromStdString(nonce));
  // A negative page count is sent as 0.
  body.insert(QStringLiteral("docPages"), request.docPages < 0 ? 0 : request.docPages);
  // An unset fetch is a caller's mistake; it reads as a request that got no answer.
  HttpFetch::Result r;
  if (fetch)
    r = fetch(compactJson(body));
  else
    r.error = "no transport";

  QJsonObject reply;
  bool answered = false;
  // A failed transfer is not parsed even if its body is valid JSON, so an error status can never
  // settle a claim.
  if (r.ok) {
    QJsonParseError err{};
    const QJsonDocument doc = json_reader::parse(QByteArray::fromStdString(r.body), &err);
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
      reply = doc.object();
      answered = reply.value(QLatin1String("ok")).isBool();
    }
  }
  if (!answered) {
    logPay(Logger::WARN, "[Pay] payment check for job " + ref + " failed: " + transportDetail(r, r.ok));
    // Keeps the nonce that was sent, not the candidate, so a run of failures goes on repeating the
    // first one.
    if (request.claim) book.keepUnanswered(request.token, request.digest, nonce);
    // The word alone looks like a real "no_record" answer; the transient flag tells the two apart,
    // and claimUnanswered adds that a claim may have been taken.
    verdict.refusal = QStringLiteral("no_record");
    verdict.transient = true;
    verdict.claimUnanswered = request.claim;
    return verdict;
  }
  // Definite: whatever it says, the claim is no longer unanswered.
  if (request.claim) book.settle(request.token);

  if (reply.value(QLatin1String("ok")).toBool()) {
    verdict.paid = true;
    verdict.refusal.clear();
    verdict.amountPaise = replyAmount(reply.value(QLatin1String("amountPaise")));
    const QJsonValue order = reply.value(QLatin1String("orderId"));
    verdict.orderId = order.isString() ? order.toString() : QString();
    readOrderNumber(reply, verdict);
    if (!request.claim) return verdict;  // a look never reads the ticket
    TicketContext context;
    context.rootPublicKey = request.rootPublicKey;
    context.shopcode = request.shopcode;
    context.token = request.token;
    context.digest = request.digest;
    // Must be the nonce that went out. With the fresh candidate here, a ticket served again for a
    // repeated claim would fail as a wrong nonce.
    context.nonce = nonce;
    context.amountPaise = verdict.amountPaise;
    context.epochFloor = request.epochFloor;
    context.nowUnix = request.nowUnix;
    attachTicketToVerdict(verdict, reply.value(QLatin1String("ticket")), context);
    if (verdict.ticketVerified) {
      logPay(Logger::INFO, "[Pay] job " + ref + " cleared by ticket " + verdict.ticketCode.toStdString());
    } else {
      // The verdict stays paid with ticketVerified false, so callers have to look at both;
      // applyPaidVerdict answers such a verdict with Refused.
      std::string line = "[Pay] job " + ref + " ticket refused: " + ticketErrorName(verdict.ticketError);
      if (!verdict.ticketCode.isEmpty()) line += " (ticket " + verdict.ticketCode.toStdString() + ")";
      logPay(Logger::WARN, line);
    }
    return verdict;
  }

  const QJsonValue word = reply.value(QLatin1String("refusal"));
  // A missing or unknown word becomes "unpaid", which is not transient.
  verdict.refusal = word.isString() && knownRefusal(word.toString()) ? word.toString() : QStringLiteral("unpaid");
  if (verdict.refusal == QLatin1String("disabled")) {
    verdict.paymentsDisabled = true;
    return verdict;
  }
  // Nothing was claimed, so the nonce stays settled; only the ticket is late.
  if (verdict.refusal == QLatin1String("ticket_unavailable")) verdict.transient = true;
  if (request.claim) {
    const bool quiet = verdict.refusal == QLatin1String("unpaid") || verdict.refusal == QLatin1String("no_record");
    logPay(quiet ? Logger::DEBUG : Logger::WARN, "[Pay] job " + ref + " may NOT print: " + verdict.refusal.toStdString());
  }
  return verdict;
}

// Blocks on the network, with a timeout of 10000 ms. Without sign-in, address or token no request
// goes out: the verdict is a transient "no_record" with claimUnanswered left unset, and the nonce
// book is not touched.
PaymentVerdict PrinterNodeApp::checkPaymentForPrint(const std::string& token, const std::string& digest, bool claim,
                                                    int docPages) {
  PaymentVerdict verdict;
  if (token.empty()) return verdict;
  const std::string outlet = shopcode();
  if (activation() != 1 || outlet.empty()) {
    verdict.refusal = QStringLiteral("no_record");
    verdict.transient = true;
    return verdict;
  }
  const std::string origin = apiOrigin();
  const std::string bearer = origin.empty() ? std::string() : currentAccessToken();
  if (origin.empty() || bearer.empty()) {
    logPay(Logger::WARN, "[Pay] cannot check payment for job " + jobRef(token) + ": no device credentials");
    verdict.refusal = QStringLiteral("no_record");
    verdict.transient = true;
    return verdict;
  }

  PaymentCheckRequest request;
  request.shopcode = outlet;
  request.token = token;
  request.digest = digest;
  request.claim = claim;
  request.docPages = docPages;
  request.rootPublicKey = productionTicketRootKey();
  // A look returns before any ticket is read, so it needs no floor.
  request.epochFloor = claim ? ticketEpochFloor() : 0;
  request.nowUnix = static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch());

  const std::string url = origin + kCheckPath;
  // Holds url and bearer by reference, which works because askPaymentCheck calls it before
  // returning and does not keep it.
  const PaymentCheckFetch fetch = [this, &url, &bearer](const std::string& body) {
    HttpFetch::Result r = HttpFetch::post(url, body, "application/json", kCheckReplyLimit, kCheckTimeoutMs, bearer);
    // Drops the access token the service refused; the request is not repeated here.
    if (r.status == 401) invalidateAccessToken(std::string());
    return r;
  };
  verdict = askPaymentCheck(request, fetch, claimNonceBook(), newOutboxEventId());
  // The floor rises only on a ticket this claim verified.
  if (verdict.ticketVerified) adoptTicketEpochFloor(verdict.verifiedTicket.minEpoch);
  return verdict;
}

// Blocks for the request, with a timeout of 35000 ms. An answer with ok false and an empty refusal
// means the outcome gave no reason, which covers the early returns as well as a lost reply.
RefundAnswer PrinterNodeApp::requestItemRefund(const std::string& token, const std::string& reason,
                                               int pagesPrinted) {
  RefundAnswer answer;
  const std::string ref = jobRef(token);
  const std::string outlet = shopcode();
  if (activation() != 1 || outlet.empty()) {
    logPay(Logger::WARN, "[Pay] refund for job " + ref + " not attempted: this printer is not signed in");
    return answer;
  }
  const std::string origin = apiOrigin();
  if (origin.empty() || token.empty()) return answer;
  const std::string bearer = currentAccessToken();
  if (bearer.empty()) {
    logPay(Logger::WARN, "[Pay] refund for job " + ref + " not attempted: no device credentials");
    return answer;
  }

  QJsonObject body;
  body.insert(QStringLiteral("shopcode"), QString::fromStdString(outlet));
  body.insert(QStringLiteral("token"), QString::fromStdString(token));
  body.insert(QStringLiteral("reason"), QString::fromStdString(reason));
  // A negative count means the number of printed pages is not known, and the field is left out
  // rather than sent as 0.
  if (pagesPrinted >= 0) body.insert(QStringLiteral("pagesPrinted"), pagesPrinted);
  const HttpFetch::Result r = HttpFetch::post(origin + kRefundPath, compactJson(body), "application/json",
                                              kRefundReplyLimit, kRefundTimeoutMs, bearer);
  if (r.status == 401) invalidateAccessToken(std::string());

  // Read whatever the status: a refusal word counts from any reply.
  const QJsonObject reply = json_reader::parse(QByteArray::fromStdString(r.body)).object();
  // Needs both a successful status and a true boolean, so a word or number in "ok" never counts as
  // a refund.
  if (r.ok && reply.value(QLatin1String("ok")).toBool(false) && reply.value(QLatin1String("ok")).isBool()) {
    answer.ok = true;
    answer.alreadyRefunded = reply.value(QLatin1String("alreadyRefunded")).toBool(false);
    answer.amountPaise = jsonInt64(reply.value(QLatin1String("amountPaise")));
    logPay(Logger::INFO,
           "[Pay] job " + ref + (answer.alreadyRefunded ? " was already refunded" : " REFUNDED"));
    return answer;
  }
  const QJsonValue word = reply.value(QLatin1String("refusal"));
  if (word.isString()) answer.refusal = word.toString().toStdString();
  // An expected outcome for a job paid in cash, so it is logged as information and not as a
  // warning.
  if (answer.refusal == "no_record") {
    logPay(Logger::INFO, "[Pay] job " + ref + " had no online payment; refund is cash at the counter");
    return answer;
  }
  // The most telling detail wins: the refusal word, then the transport error, then the status and
  // size.
  std::string detail = answer.refusal;
  if (detail.empty()) detail = r.error;
  if (detail.empty()) detail = "HTTP " + std::to_string(r.status) + " (" + std::to_string(r.body.size()) + " bytes)";
  logPay(Logger::WARN, "[Pay] refund for job " + ref + " not made: " + detail);
  return answer;
}

// Sends the refund from a detached thread, so the caller does not wait and done runs on that
// thread. The app object must outlive the request. done gets true with the amount, false with 0
// for a cash job, or false with -1 for any other failure.
void PrinterNodeApp::refundPaymentForJob(const std::string& token, const std::string& reason,
                                         std::function<void(bool, std::int64_t)> done) {
  // Token and reason are captured by value, since the caller's strings may be gone before the
  // thread uses them.
  tw::thread worker([this, token, reason, done = std::move(done)] {
    const RefundAnswer answer = requestItemRefund(token, reason, -1);
    // The refund is requested even when nobody asked to be told the result.
    if (!done) return;
    if (answer.ok)
      done(true, answer.amountPaise);
    else
      done(false, refundRefusalMeansCashJob(answer.refusal) ? 0 : -1);
  });
  worker.detach();
}
