// A phone's PDF through the whole window onto the private CUPS server's
// queues, with the phone at the stand-in service; and the queue clearing our
// errored spool jobs off a failing queue.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QSettings>

#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_port.h"
#include "spooler/spool_watch.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/waiting.h"

#include <unistd.h>

#include "jobs/order_number.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/private_cups.h"
#include "support/text_pdf.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::WindowHarness;

// A window on the private CUPS server's queues with a node at the stand-in.
struct CupsWindow {
  WindowHarness h;
  PrinterNodeMainWindow* w = nullptr;

  bool open(const std::string& queue) {
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
    w = &h.build();
    h.attachNode();
    // The outlet takes cash: the phone's document is cleared without a ticket.
    h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
    w->handleRefreshPrinters();
    const QString q = QString::fromStdString(queue);
    return WindowHarness::pumpUntil(
        [&] { return WindowTestAccess::registry(*w).snapshot().names.contains(q); }, 20000);
  }
  // A phone's one-page PDF for that queue.
  QString send(const std::string& queue, const char* tag) {
    const std::string pdf = tw_test::textPdf(1);
    const std::vector<unsigned char> bytes(pdf.begin(), pdf.end());
    const std::string token = std::string("#TRK-") + tag + std::to_string(::getpid());
    w->notifyFileReceived(token, "doc.pdf", bytes, 10.0, R"({"printerName":")" + queue + R"(","color":"bw"})",
                          "owner-1", "", false);
    return QString::fromStdString(token);
  }
  std::vector<QJsonObject> progressOf(const QString& token) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
      if (o.value("token").toString() == token) out.push_back(o);
    return out;
  }
  bool told(const QString& token, const char* status) {
    for (const QJsonObject& o : progressOf(token))
      if (o.value("status").toString() == QLatin1String(status)) return true;
    return false;
  }
};

TEST(JobFlowOnCups, APhonesPdfPrintsOnTheCaptureQueueAndThePhoneFollowsIt) {
  NEED_PRIVATE_CUPS();
  QSettings(QStringLiteral("tarnwick"), QStringLiteral("PrinterTimings")).remove(QStringLiteral("speed_capture"));
  CupsWindow c;
  ASSERT_TRUE(c.open("capture"));
  PrinterNodeMainWindow& w = *c.w;
  const QString qtoken = c.send("capture", "E2E");
  PrintJobRecord r;
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w.findJobRecord(qtoken, &r) && r.status == "PRINTING"; }, 20000));
  bool inWaiting = false;
  for (const PrintJobRecord& row : WindowTestAccess::waiting(w)->jobs())
    inWaiting |= row.token == qtoken && row.status == QStringLiteral("PRINTING");
  EXPECT_TRUE(inWaiting);

  const std::string name = (QStringLiteral("tarnwick - ") + jobRef(qtoken)).toStdString();
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !tw_test::cupsJobsNamed("capture", name).empty(); }, 60000))
      << name;
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return c.told(qtoken, "COMPLETED"); }, 90000));
  const std::vector<QJsonObject> msgs = c.progressOf(qtoken);
  // The card tells each percent once (not every tick); the tracker's own
  // changes may repeat the percent the card last told.
  int printing = 0;
  int repeats = 0;
  int last = -1;
  for (const QJsonObject& m : msgs) {
    if (m.value("status").toString() != QLatin1String("PRINTING")) continue;
    ++printing;
    const int p = m.value("percent").toInt();
    EXPECT_GE(p, last);
    repeats += p == last;
    last = p;
  }
  EXPECT_LE(repeats, 3);
  EXPECT_GT(printing, 0);
  EXPECT_EQ(msgs.back().value("status").toString(), QStringLiteral("COMPLETED"));
  EXPECT_EQ(msgs.back().value("percent").toInt(), 100);
  EXPECT_FALSE(c.h.phoneMessages("QUEUE_UPDATE").empty());
  EXPECT_TRUE(QSettings(QStringLiteral("tarnwick"), QStringLiteral("PrinterTimings"))
                  .contains(QStringLiteral("speed_capture")));
  EXPECT_TRUE(WindowTestAccess::card(w).token.isEmpty());
  WindowHarness::pump(500);
}

TEST(JobFlowOnCups, AJamStallsTheCardAndTheJobCompletesAfterTheClear) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnQueue jam("wjam", "simfault:/jam");
  ASSERT_TRUE(jam.ok());
  CupsWindow c;
  ASSERT_TRUE(c.open(jam.name()));
  const QString qtoken = c.send(jam.name(), "JAM");
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return c.told(qtoken, "PAPER_JAM"); }, 90000));
  for (const QJsonObject& o : c.progressOf(qtoken))
    if (o.value("status").toString() == QLatin1String("PAPER_JAM")) {
      EXPECT_EQ(o.value("error").toString(), QString::fromUtf8(spoolStallHint("PAPER_JAM")));
    }
  EXPECT_EQ(WindowTestAccess::card(*c.w).token, qtoken);
  EXPECT_GT(WindowTestAccess::card(*c.w).stallStartedAtMs, 0);
  jam.clearFault();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return c.told(qtoken, "COMPLETED"); }, 90000));
  EXPECT_TRUE(WindowTestAccess::card(*c.w).token.isEmpty());
  WindowHarness::pump(500);
}

// Two jobs to one printer: the second is handed over only once CUPS has
// finished the first, so one row at a time says "Printing" and the card names
// the job that is on the printer.
TEST(JobFlowOnCups, ThePrinterGetsOneJobAtATimeAndTheCardFollowsIt) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnQueue slow("wone", "simfault:/wait");  // each job waits for a clear
  ASSERT_TRUE(slow.ok());
  CupsWindow c;
  ASSERT_TRUE(c.open(slow.name()));
  PrinterNodeMainWindow& w = *c.w;
  tw_test::LogCapture log;
  const QString first = c.send(slow.name(), "ONE");
  const QString second = c.send(slow.name(), "TWO");
  const auto inCups = [&](const QString& token) {
    return !tw_test::cupsJobsNamed(slow.name(), (QStringLiteral("tarnwick - ") + jobRef(token)).toStdString()).empty();
  };
  const auto status = [&](const QString& token) {
    PrintJobRecord r;
    return w.findJobRecord(token, &r) ? r.status : QString();
  };
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return inCups(first); }, 60000));
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] { return log.count("[AutoPrint] Successfully printed job " + jobRef(first).toStdString()) == 1; }, 60000));
  // The pipeline is done with the first, but CUPS still holds it.
  EXPECT_FALSE(WindowHarness::pumpUntil([&] { return status(second) == QLatin1String("PRINTING"); }, 3000));
  EXPECT_FALSE(inCups(second));
  EXPECT_EQ(status(first), QStringLiteral("PRINTING"));
  EXPECT_EQ(status(second), QStringLiteral("QUEUED"));
  EXPECT_EQ(WindowTestAccess::card(w).token, first);

  slow.clearFault();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return status(first) == QLatin1String("COMPLETED"); }, 90000));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return inCups(second); }, 60000));
  EXPECT_EQ(status(second), QStringLiteral("PRINTING"));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return WindowTestAccess::card(w).token == second; }, 30000));
  slow.clearFault();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return status(second) == QLatin1String("COMPLETED"); }, 90000));
  WindowHarness::pump(500);
}

// The spool jobs CUPS parked in error on this queue, as the spooler port sees them.
int erroredOf(const std::string& queue) {
  spool::SpoolerPort& port = spool::spoolerPort();
  auto h = port.openPrinter(queue);
  std::vector<spool::JobInfo> jobs;
  if (!h || !port.enumJobs(h.get(), 0, 64, &jobs)) return 0;
  int n = 0;
  // Held for a retry, not ended.
  for (const spool::JobInfo& j : jobs)
    n += (j.status & spool::JOB_STATUS_ERROR) && !(j.status & spool::JOB_STATUS_DELETED);
  return n;
}

TEST(JobFlowOnCups, TheQueueClearsOurErroredJobsAndLooksAgainTwoSecondsLater) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnQueue q("pq-stuck", "simfault:/offline");
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(tw_test::submitRawJob(q.name(), "tarnwick - stray one") &&
              tw_test::submitRawJob(q.name(), "tarnwick - stray two"));

  tw_test::LogCapture log;
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  qint64 now = 1767225600000;
  WindowTestAccess::setWallClock(w, [&] { return now; });
  const QString name = QString::fromStdString(q.name());
  WindowTestAccess::registry(w).setPrinterList({name}, {QString()}, name);
  WindowTestAccess::setReadinessReader(w, [](const QString&) {
    PrinterReadiness r;
    r.ready = false;
    r.reason = QStringLiteral("Printer reports an error");
    return r;
  });
  int starts = 0;
  WindowTestAccess::setPipelineStarter(w, [&](const AutoPrintRequest&, const PrintPipelineDeps&) { ++starts; });
  h.attachNode();
  auto held = [&](const QString& token) {
    int n = 0;
    for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS")) n += o.value("token").toString() == token;
    return n;
  };
  auto admit = [&](const char* token) {
    PrintJobRecord r;
    r.token = QString::fromLatin1(token);
    r.fileName = QStringLiteral("a.pdf");
    r.printerName = name;
    r.status = QStringLiteral("QUEUED");
    w.updateJobRow(r);
    w.enqueuePaidPrint(r, QByteArray("%PDF-1.4"), QString());
  };
  const std::string cleared = "[PrintQueue] cleared our own stuck spooler job";
  // Looked at just before the job arrives: CUPS puts a job parked in Error
  // back in line after its retry interval.
  ASSERT_TRUE(tw_test::waitUntil([&] { return erroredOf(q.name()) == 2; }, 15000));

  // Two of ours deleted: the queue looks again 2 s later, and only then holds.
  admit("#PQ1");
  EXPECT_EQ(log.count(Logger::WARN, cleared), 2);
  EXPECT_EQ(erroredOf(q.name()), 0);
  EXPECT_EQ(held(QStringLiteral("#PQ1")), 0);
  EXPECT_FALSE(WindowHarness::pumpUntil([&] { return held(QStringLiteral("#PQ1")) > 0; }, 1700));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return held(QStringLiteral("#PQ1")) > 0; }, 1500));
  EXPECT_EQ(log.count(Logger::WARN, "[PrintQueue] holding 1 job(s): Printer reports an error"), 1);

  // Nothing to delete: the second decision is taken at once and holds,
  // without a second clear or a second line.
  WindowTestAccess::printQueue(w).jobs.clear();
  now += kPrintQueueClearIntervalMs + 1;
  admit("#PQ2");
  EXPECT_EQ(held(QStringLiteral("#PQ2")), 1);
  EXPECT_EQ(log.count(Logger::WARN, cleared), 2);
  EXPECT_EQ(log.count(Logger::WARN, "[PrintQueue] holding 1 job(s): Printer reports an error"), 1);
  EXPECT_EQ(starts, 0);
}

}  // namespace
