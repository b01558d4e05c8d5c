#pragma once
// The node's side of payments: the verdict of one payment look or claim, and
// its fit onto the job record, so that a paid job prints exactly what its
// verified ticket says was paid for.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "net/http_fetch.h"
#include "payments/print_ticket.h"

struct PrintJobRecord;
class ClaimNonceBook;

// The answer to one payment look or claim; a plain value that owns its data.
struct PaymentVerdict {
  bool paid = false;              // the service answered that the job is paid
  bool paymentsDisabled = false;  // the outlet takes no online payments: a cash job
  bool transient = false;         // not settled; ask again later
  bool claimUnanswered = false;   // a claim went out and no definite reply came back
  QString refusal = QStringLiteral("unpaid");  // the service's refusal word; empty when paid
  std::int64_t amountPaise = 0;
  QString orderId;
  QString orderDay;               // "yyyy-MM-dd", set only together with orderSeq
  int orderSeq = 0;
  QString ticket;                 // the ticket text of a paid claim, exactly as received
  QString ticketCode;
  bool ticketVerified = false;    // the ticket passed verifyTicketFirst
  PrintTicket verifiedTicket;     // filled only when ticketVerified
  TicketError ticketError = TicketError::None;
};

enum class PaidFitOutcome : int {
  Fitted = 0,   // paid, and the verified ticket now rules the record
  NotPaid = 1,  // not paid: nothing fitted, no paid amount on the record
  Refused = 2,  // paid, but the ticket is missing, unverified or does not fit the document
};

struct PaidVerdictFit {
  PaidFitOutcome outcome = PaidFitOutcome::NotPaid;
  TicketError error = TicketError::None;  // why a fit was refused
};

// Writes the verdict onto the record: the paid amount and order number, and
// from the verified ticket the copies, colour, sides, pages, signed amount and
// order number, the ticket text and its code. A refusal for the document's
// page count leaves the print settings as they were; the paid amount stays
// known for the refund that follows any refusal. No I/O, no lock.
PaidVerdictFit applyPaidVerdict(PrintJobRecord& record, const PaymentVerdict& verdict);

// The answer to one refund request; a plain value.
struct RefundAnswer {
  bool ok = false;               // the service answered that the payment is refunded
  bool alreadyRefunded = false;  // with ok: it was refunded before this request
  std::int64_t amountPaise = 0;  // with ok: the refunded amount
  std::string refusal;           // without ok: the service's refusal word, unchanged
};

// The capability word sent in "caps": the node understands tickets of version 1.
constexpr const char kTicketCap[] = "ticket/1";

// One payment look or claim, built for the call only.
struct PaymentCheckRequest {
  std::string shopcode;
  std::string token;
  std::string digest;
  bool claim = false;
  int docPages = 0;
  const unsigned char* rootPublicKey = nullptr;  // 32 bytes, not owned
  std::uint64_t epochFloor = 0;                  // the stored floor on a claim; 0 on a look
  std::uint64_t nowUnix = 0;                     // wall clock, read before the request
};

// Sends one request body and returns what came back; must be set.
using PaymentCheckFetch = std::function<HttpFetch::Result(const std::string& body)>;

// Writes the request, sends it through fetch and reads the reply. On a claim
// the nonce comes from the book (a retry of an unanswered claim repeats it)
// and the book learns how the claim ended; a look sends the candidate and
// leaves the book alone. Holds no lock across the fetch.
PaymentVerdict askPaymentCheck(const PaymentCheckRequest& request, const PaymentCheckFetch& fetch,
                               ClaimNonceBook& book, const std::string& nonceCandidate);
// Copies the reply's order day and sequence onto the verdict when both are valid.
void readOrderNumber(const QJsonObject& reply, PaymentVerdict& verdict);
// Puts the reply's ticket on the verdict and verifies it against the claim.
void attachTicketToVerdict(PaymentVerdict& verdict, const QJsonValue& ticketValue, const TicketContext& context);
