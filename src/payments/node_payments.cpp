#include "payments/node_payments.h"

#include <QStringList>

#include "core/printer_node_app.h"
#include "jobs/print_job_record.h"
#include "jobs/order_number.h"

PaidVerdictFit applyPaidVerdict(PrintJobRecord& record, const PaymentVerdict& verdict) {
  // A cash job keeps the print settings it holds.
  if (!verdict.paid) {
    record.paidPaise = 0;
    return {PaidFitOutcome::NotPaid, TicketError::None};
  }
  record.paidPaise = verdict.amountPaise;
  if (isOrderDay(verdict.orderDay) && verdict.orderSeq >= 1 && verdict.orderSeq <= 1000000) {
    record.orderDay = verdict.orderDay;
    record.orderSeq = verdict.orderSeq;
  }
  if (!verdict.ticketVerified) {
    return {PaidFitOutcome::Refused,
            verdict.ticketError == TicketError::None ? TicketError::Missing : verdict.ticketError};
  }
  const PrintTicket& t = verdict.verifiedTicket;
  if (record.docPages > 0) {
    if (record.docPages != t.dp) return {PaidFitOutcome::Refused, TicketError::PageCountMismatch};
    for (int p : t.pages) {
      if (p > record.docPages) return {PaidFitOutcome::Refused, TicketError::PageOutOfRange};
    }
  }
  record.copies = t.cp;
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
    QStringList numbers;
    for (int p : t.pages) numbers << QString::number(p);
    record.selectedPagesStr = numbers.join(QStringLiteral(", "));
  }
  record.paidPaise = t.amt;
  const QString oday = QString::fromStdString(t.oday);
  if (!formatOrderNumber(oday, t.oseq).isEmpty()) {
    record.orderDay = oday;
    record.orderSeq = t.oseq;
  }
  record.ticket = verdict.ticket;
  record.ticketCode = verdict.ticketCode;
  return {PaidFitOutcome::Fitted, TicketError::None};
}

// Until the payment client exists no request goes out: a check cannot tell
// (held, neither printed nor dropped) and no refund is ever reported made.
PaymentVerdict PrinterNodeApp::checkPaymentForPrint(const std::string& token, const std::string&, bool, int) {
  PaymentVerdict verdict;
  if (token.empty()) return verdict;
  verdict.refusal = QStringLiteral("no_record");
  verdict.transient = true;
  return verdict;
}

RefundAnswer PrinterNodeApp::requestItemRefund(const std::string&, const std::string&, int) { return RefundAnswer(); }
