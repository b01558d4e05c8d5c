#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/print_job_record.h"
#include "jobs/order_number.h"
#include "payments/node_payments.h"
#include "payments/print_ticket_selftest.h"

namespace {

struct Vectors {
  QJsonObject fx;
  std::vector<unsigned char> root;
  TicketContext context;
  TicketTestKeys keys;
  PrintTicket fields;
  Vectors() {
    const QString path = QStringLiteral(":/fixtures/print_ticket_vectors.json");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    fx = QJsonDocument::fromJson(f.readAll()).object();
    root = hexBytes(fx.value("rootPublicKeyHex").toString());
    context = contextFrom(fx.value("context").toObject(), root.data());
    keys = loadTicketTestKeys(path);
    fields = fieldsFrom(fx.value("fields").toObject());
  }
};

const Vectors& v() {
  static const Vectors vectors;
  return vectors;
}

// A verified paid verdict for the vector fields after the edit.
template <typename Edit>
PaymentVerdict paidWith(Edit edit) {
  PrintTicket f = v().fields;
  edit(f);
  const PaymentVerdict verdict = verdictFor(mintTestTicket(f, v().keys), v().context);
  EXPECT_TRUE(verdict.ticketVerified) << ticketErrorName(verdict.ticketError);
  return verdict;
}

QString token() { return QString::fromStdString(v().context.token); }

void expectPhoneSettings(const PrintJobRecord& r) {
  EXPECT_EQ(r.copies, 5);
  EXPECT_EQ(r.colorMode, QStringLiteral("Color"));
  EXPECT_EQ(r.duplexMode, QStringLiteral("Single"));
  EXPECT_EQ(r.selectedPagesStr, QStringLiteral("All"));
  EXPECT_TRUE(r.selectedPages.isEmpty());
  EXPECT_TRUE(r.ticket.isEmpty());
}

}  // namespace

TEST(PaidVerdict, AFreshVerdictIsUnpaid) {
  const PaymentVerdict fresh;
  EXPECT_FALSE(fresh.paid);
  EXPECT_EQ(fresh.refusal, QStringLiteral("unpaid"));
  EXPECT_EQ(fresh.ticketError, TicketError::None);
  EXPECT_FALSE(fresh.ticketVerified);
}

TEST(PaidVerdict, PageCountRefusalsLeaveThePrintSettings) {
  PrintJobRecord r = phoneRecord(token(), 40);
  PaidVerdictFit fit = applyPaidVerdict(r, paidWith([](PrintTicket& f) { f.dp = 39; }));
  EXPECT_EQ(fit.outcome, PaidFitOutcome::Refused);
  EXPECT_EQ(fit.error, TicketError::PageCountMismatch);
  expectPhoneSettings(r);
  EXPECT_EQ(r.paidPaise, 2400);  // still known for the refund

  PaymentVerdict past = paidWith([](PrintTicket& f) { f.dp = 40; });
  past.verifiedTicket.pages.push_back(41);
  r = phoneRecord(token(), 40);
  fit = applyPaidVerdict(r, past);
  EXPECT_EQ(fit.outcome, PaidFitOutcome::Refused);
  EXPECT_EQ(fit.error, TicketError::PageOutOfRange);
  expectPhoneSettings(r);
}

TEST(PaidVerdict, TheTicketRulesWhatPrintsAndIsBilled) {
  // The node could not count: the ticket's 12 pages are billed, not the label's 40.
  const PaymentVerdict twelve = paidWith([](PrintTicket& f) {
    f.sel = "1-12";
    f.pg = 12;
  });
  PrintJobRecord r = phoneRecord(token(), 0);
  r.totalPages = 40;
  ASSERT_EQ(applyPaidVerdict(r, twelve).outcome, PaidFitOutcome::Fitted);
  EXPECT_EQ(r.selectedPages.size(), 12);
  EXPECT_EQ(r.selectedPagesStr, QStringLiteral("1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12"));
  EXPECT_EQ(r.totalPages, 40);
  EXPECT_EQ(billablePages(r), 12);

  // Every counted page: "All", and the list stays explicit.
  r = phoneRecord(token(), 12);
  ASSERT_EQ(applyPaidVerdict(r, twelve).outcome, PaidFitOutcome::Fitted);
  EXPECT_EQ(r.selectedPagesStr, QStringLiteral("All"));
  EXPECT_EQ(r.selectedPages, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(r.totalPages, 12);
  EXPECT_EQ(reverifyStoredTicket(r, QString::fromStdString(v().context.digest), v().context.shopcode, v().root.data()),
            TicketError::None);

  // Pages 1, 3 and 5 of 10.
  r = phoneRecord(token(), 10);
  r.totalPages = 10;
  ASSERT_EQ(applyPaidVerdict(r, paidWith([](PrintTicket& f) {
              f.dp = 10;
              f.sel = "1,3,5";
              f.pg = 3;
            })).outcome,
            PaidFitOutcome::Fitted);
  EXPECT_EQ(r.selectedPagesStr, QStringLiteral("1, 3, 5"));
  EXPECT_EQ(r.totalPages, 10);
  EXPECT_EQ(billablePages(r), 3);
}

TEST(PaidVerdict, ColourSidesCopiesAndOrderNumberComeFromTheTicket) {
  PrintJobRecord r = phoneRecord(token(), 12);
  PaymentVerdict verdict = paidWith([](PrintTicket& f) {
    f.col = "color";
    f.dup = false;
    f.cp = 3;
    f.amt = 2400;
  });
  verdict.orderDay = QStringLiteral("2026-01-30");
  verdict.orderSeq = 4;
  ASSERT_EQ(applyPaidVerdict(r, verdict).outcome, PaidFitOutcome::Fitted);
  EXPECT_EQ(r.colorMode, QStringLiteral("Color"));
  EXPECT_EQ(r.duplexMode, QStringLiteral("Single"));
  EXPECT_EQ(r.copies, 3);
  EXPECT_EQ(formatOrderNumber(r.orderDay, r.orderSeq), QStringLiteral("2807"));  // the signed one
  EXPECT_EQ(r.ticket, verdict.ticket);
  EXPECT_EQ(r.ticketCode, verdict.ticketCode);

  // Without oday and oseq in the ticket the reply's order number stays.
  r = phoneRecord(token(), 12);
  verdict = paidWith([](PrintTicket& f) {
    f.oday.clear();
    f.oseq = 0;
  });
  verdict.orderDay = QStringLiteral("2026-01-30");
  verdict.orderSeq = 4;
  ASSERT_EQ(applyPaidVerdict(r, verdict).outcome, PaidFitOutcome::Fitted);
  EXPECT_EQ(formatOrderNumber(r.orderDay, r.orderSeq), QStringLiteral("3004"));
  EXPECT_EQ(r.colorMode, QStringLiteral("Black & White"));
}

TEST(PaidVerdict, PaidWithoutAVerifiedTicketIsRefusedAndKeepsTheAmount) {
  PaymentVerdict verdict;
  verdict.paid = true;
  verdict.refusal.clear();
  verdict.amountPaise = 300;
  verdict.orderDay = QStringLiteral("2026-01-30");
  verdict.orderSeq = 7;
  verdict.ticketError = TicketError::None;  // nobody verified it
  PrintJobRecord r = phoneRecord(token(), 3);
  PaidVerdictFit fit = applyPaidVerdict(r, verdict);
  EXPECT_EQ(fit.outcome, PaidFitOutcome::Refused);
  EXPECT_EQ(fit.error, TicketError::Missing);
  EXPECT_EQ(r.paidPaise, 300);
  EXPECT_EQ(formatOrderNumber(r.orderDay, r.orderSeq), QStringLiteral("3007"));
  expectPhoneSettings(r);

  verdict.ticketError = TicketError::WrongAmount;
  fit = applyPaidVerdict(r, verdict);
  EXPECT_EQ(fit.error, TicketError::WrongAmount);

  PaymentVerdict cash;
  r.paidPaise = 500;
  EXPECT_EQ(applyPaidVerdict(r, cash).outcome, PaidFitOutcome::NotPaid);
  EXPECT_EQ(r.paidPaise, 0);
}

TEST(PaidVerdict, TheNodesPageCountIsNeverStored) {
  PrintJobRecord r = phoneRecord(token(), 12);
  EXPECT_FALSE(jobToJson(r).contains(QStringLiteral("docPages")));
  EXPECT_EQ(jobFromJson(jobToJson(r)).docPages, 0);
}
