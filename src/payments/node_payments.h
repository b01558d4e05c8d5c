#pragma once
// The node's side of payments: the verdict of one payment look or claim, and
// its fit onto the job record, so that a paid job prints exactly what its
// verified ticket says was paid for.
#include <QString>

#include <cstdint>
#include <string>

#include "payments/print_ticket.h"

struct PrintJobRecord;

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
