// From staging to print: a phone's document held for payment, released by
// the service's word that it is paid, claimed once, cleared by a ticket this
// program trusts and printed on the private CUPS server's capture queue.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSettings>

#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "jobs/order_number.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/text_pdf.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::WindowHarness;

// Counts the payment check requests that carry this token and this claim flag, starting from a
// sequence number. A body that does not parse gives an empty object, whose empty token cannot
// match a real one.
int paymentChecks(tw_test::StandIn& svc, long long since, const QString& token, bool claim) {
  int n = 0;
  for (const tw_test::RecordedRequest& r : svc.requests(since)) {
    if (r.path != "/api/node/payment/check") continue;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    // The comparison adds 0 or 1. A body with no claim field reads as false, so it counts as a
    // check made without a claim.
    n += body.value("token").toString() == token && body.value("claim").toBool() == claim;
  }
  return n;
}

TEST(StagedToPrint, AStagedDocumentPaidAtTheServerPrintsWithTheTicketsSettings) {
  NEED_PRIVATE_CUPS();
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  h.attachNode();
  tw_test::StandIn& svc = h.service();
  // The service must answer "unpaid" before the document arrives, so that the later switch to
  // "paid" is what releases it.
  ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "unpaid"}}).contains("mode"));
  w.handleRefreshPrinters();
  // The phone's settings name the printer "capture", so the window has to know that queue before
  // the document is handed over.
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] { return WindowTestAccess::registry(w).snapshot().names.contains(QStringLiteral("capture")); }, 20000));

  const std::string pdf = tw_test::textPdf(2);
  const std::vector<unsigned char> bytes(pdf.begin(), pdf.end());
  const std::string digest =
      QCryptographicHash::hash(QByteArray::fromStdString(pdf), QCryptographicHash::Sha256).toHex().toStdString();
  // The process id keeps tokens of test processes running at the same time apart.
  const std::string tokenText = "#TRK-E2E" + std::to_string(::getpid());
  const QString token = QString::fromStdString(tokenText);
  const std::string ref = jobRef(token).toStdString();
  // Capturing starts before the document arrives, so the exact counts below cover the whole path
  // of the job.
  tw_test::LogCapture log;

  // The phone asked for two colour copies on both sides; the ticket decides.
  std::thread network([&] {
    w.notifyFileReceived(tokenText, "doc.pdf", bytes, 10.0,
                         R"({"printerName":"capture","color":"color","copies":2,"duplex":true})", "owner-1", digest,
                         true);
  });
  // This thread handles no window events while it waits here, so notifyFileReceived must return
  // without needing any of them.
  network.join();
  // Answers with the first acknowledgement for this token. A refusal looks the same as no answer
  // yet, so it shows up as a timeout of the wait below.
  auto acked = [&] {
    for (const QJsonObject& o : h.phoneMessages("STAGED_ACK"))
      if (o.value("token").toString() == token) return o.value("accepted").toBool();
    return false;
  };
  ASSERT_TRUE(WindowHarness::pumpUntil(acked, 20000));
  ASSERT_NE(findStagedJob(WindowTestAccess::staged(w), token), nullptr);

  // Paid at the server; the phone's confirmation never comes.
  const std::vector<tw_test::RecordedRequest> before = svc.requests();
  // The last request seen before the switch to "paid" marks where counting starts, which leaves
  // earlier checks out of the totals. With no request yet, counting starts from 0.
  const long long since = before.empty() ? 0 : before.back().seq;
  ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "paid"}}).contains("mode"));
  w.notifyStagedPaymentRecheck();
  const std::string queued = "[PrintQueue] job " + ref + " queued after payment (0 ahead of it, " +
                             std::to_string(pdf.size()) + " bytes in RAM)";
  // Once this line is logged the payment steps are over, so the checks that follow look at the log
  // and the requests without waiting.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return log.count(queued) == 1; }, 30000));
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] job " + ref +
                                        " is paid according to the server (the phone's confirmation did not "
                                        "arrive); releasing it"),
            1);
  EXPECT_EQ(log.count(Logger::INFO, "[Pay] job " + ref + " cleared by ticket "), 1);
  // One check without a claim learns that the job is paid, and one with a claim takes it. A second
  // claim would make the next count 2.
  EXPECT_EQ(paymentChecks(svc, since, token, false), 1);
  EXPECT_EQ(paymentChecks(svc, since, token, true), 1);
  EXPECT_EQ(findStagedJob(WindowTestAccess::staged(w), token), nullptr);

  const std::string name = "tarnwick - " + ref;
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !tw_test::cupsJobsNamed("capture", name).empty(); }, 60000));
  PrintJobRecord row;
  // The record is filled in again on each try, so after the wait it holds the finished job's
  // settings.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w.findJobRecord(token, &row) && row.status == "COMPLETED"; },
                                       120000))
      << row.status.toStdString();
  EXPECT_EQ(log.count("ticket refused"), 0);
  // The phone asked for two colour copies on both sides. One black and white, single-sided copy in
  // the record shows that the ticket's settings replaced them.
  EXPECT_EQ(row.copies, 1);
  EXPECT_EQ(row.colorMode, QStringLiteral("Black & White"));
  EXPECT_EQ(row.duplexMode, QStringLiteral("Single"));
  EXPECT_EQ(row.totalPages, 2);
  EXPECT_FALSE(row.ticketCode.isEmpty());
  const std::vector<tw_test::CupsJobFacts> jobs = tw_test::cupsJobsNamed("capture", name);
  ASSERT_EQ(jobs.size(), 1u);
  // A count below 1 passes too; what this rules out is the phone's two copies reaching CUPS.
  EXPECT_LE(jobs.front().copies, 1);
  EXPECT_NE(jobs.front().sides, "two-sided-long-edge");
  WindowHarness::pump(300);
}

}  // namespace
