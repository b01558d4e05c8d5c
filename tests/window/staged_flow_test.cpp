/*
 * Tests how the window treats a document that arrives before it is paid for: when it is held or
 * refused, what is saved, what the phone and the telemetry hear, and when an unpaid one is given
 * up. deliver() pushes a document through handleFileReceived(), and the tests read the outcome
 * back from the phone messages, the log, the saved jobs and the staged book. listPrinters() has to
 * come before a delivery that should be accepted, because an automatic job is refused while no
 * printer is listed. Time is the fixture field now, so a job ages when a test moves that field and
 * runs the sweep by hand.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

#include <mutex>
#include <string>
#include <vector>

#include "health/node_telemetry.h"
#include "jobs/job_recovery.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/qt_text.h"
#include "support/telemetry_recorder.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using A = WindowTestAccess;
using tw_test::S;
// Log lines name a job by jobRef(), not by its plain token, so expected lines are built with the
// same function.
std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }

// A PNG head padded to size: an image job of one page, no render worker.
QByteArray pngOf(int size) {
  // The signature is eight bytes and counts towards size, so size must be at least 8: pngOf(5000)
  // is the signature and 4992 zero bytes.
  QByteArray b("\x89PNG\r\n\x1a\n", 8);
  b.append(QByteArray(size - 8, '\0'));
  return b;
}

// laser (the default) is ready, "down" is listed but offline; the node serves
// an outlet and records what the phones and the telemetry sender got.
class StagedFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    h.build();
    node = &h.attachNode();
    telemetry.install();
    // The clock is read through this at each call, so a later change of now reaches the window
    // without setting the clock again.
    A::setWallClock(w(), [this] { return now; });
    A::setReadinessReader(w(), [](const QString& name) {
      PrinterReadiness r;
      r.ready = name == S("laser");
      if (!r.ready) r.reason = S("Printer is offline");
      return r;
    });
  }
  void TearDown() override {
    // The window goes first, while now and telemetry still exist. Left to the destructors, both
    // would end before h, because they are declared after it, and the window's clock would point
    // at a dead fixture.
    h.destroy();
  }
  PrinterNodeMainWindow& w() { return h.window(); }
  void listPrinters() {
    // The second list gives each printer's problem in the same order as the names; an empty one
    // means no problem. The last argument is the default printer, which a job without a printer
    // name falls to.
    A::registry(w()).setPrinterList({S("laser"), S("down")}, {QString(), S("Printer is offline")}, S("laser"));
  }
  // The job flow's way in: a delivered document marked staged.
  void deliver(const char* token, int size, const char* printer = "") {
    // The name is pasted into the JSON unescaped, so it must not hold quotes or backslashes. An
    // empty name makes the job automatic. The digest passed below is a fixed text of 64 letters,
    // not a hash of the bytes, which lets a test compare it exactly.
    const QString settings = QStringLiteral("{\"printerName\":\"%1\",\"color\":\"bw\"}").arg(S(printer));
    w().handleFileReceived(S("doc.png"), pngOf(size), S(token), 10.0, settings, S("dev_abc"),
                           QString(64, QLatin1Char('a')), true);
  }
  QJsonObject lastOf(const char* type) {
    const std::vector<QJsonObject> all = h.phoneMessages(type);
    // With no message of this type the result is an empty object: value checks then fail without a
    // crash, but a check that a key is absent would pass. Such checks need a positive one beside
    // them.
    return all.empty() ? QJsonObject() : all.back();
  }
  QString savedStatus(const char* token) {
    for (const PrintJobRecord& r : loadJobsQuietly())
      if (r.token == S(token)) return r.status;
    // A missing row gets a word of its own, so it can't be mistaken for a row with an empty
    // status.
    return S("<none>");
  }
  bool waiting(const char* token) {
    for (const PrintJobRecord& r : A::waiting(w())->jobs())
      if (r.token == S(token)) return true;
    return false;
  }

  tw_test::WindowHarness h;
  PrinterNodeApp* node = nullptr;
  // It stands still unless a test moves it, which is what makes the checks on times exact to the
  // millisecond.
  qint64 now = 1789000000000LL;
  tw_test::TelemetryRecorder telemetry{"outlet-w"};
};

TEST_F(StagedFlow, AnAcceptedJobIsHeldSavedAndToldWithItsWindow) {
  listPrinters();
  tw_test::LogCapture log;
  deliver("#TRK-ACC1", 5000);
  const QJsonObject ack = lastOf("STAGED_ACK");
  EXPECT_EQ(ack.value("token").toString(), S("#TRK-ACC1"));
  EXPECT_TRUE(ack.value("accepted").toBool());
  // 73400320 bytes are 70 * 1024 * 1024, the same budget the log line below gives as 71680 KB.
  EXPECT_EQ(ack.value("capBytes").toDouble(), 73400320.0);
  EXPECT_EQ(ack.value("bytesStaged").toDouble(), 5000.0);
  EXPECT_EQ(ack.value("expiresInMs").toDouble(), 600000.0);
  // The fallback of -1 makes a missing key fail instead of reading as zero pages.
  EXPECT_EQ(ack.value("docPages").toInt(-1), 1);
  EXPECT_FALSE(ack.contains("refusal"));
  EXPECT_TRUE(ack.value("shopReady").toBool());
  EXPECT_TRUE(ack.value("printerReady").toBool());
  EXPECT_FALSE(ack.contains("reason"));
  // Sizes in the log are whole kilobytes rounded down: 5000 / 1024 is 4.88 and shows as 4.
  EXPECT_EQ(log.count(Logger::INFO, "[Staged] job " + ref("#TRK-ACC1") +
                                        " held for payment (4 KB; 4 of 71680 KB budget in use)"),
            1);
  EXPECT_EQ(savedStatus("#TRK-ACC1"), S("AWAITING_PAYMENT"));
  EXPECT_TRUE(waiting("#TRK-ACC1"));
  const QJsonObject progress = lastOf("PRINT_PROGRESS");
  EXPECT_EQ(progress.value("status").toString(), S("AWAITING_PAYMENT"));
  EXPECT_EQ(progress.value("at").toDouble(), double(now));
  EXPECT_EQ(progress.value("receivedAtMs").toDouble(), double(now));
  EXPECT_FALSE(progress.contains("error"));
  EXPECT_FALSE(progress.contains("reason"));
  const StagedJob* held = findStagedJob(A::staged(w()), S("#TRK-ACC1"));
  ASSERT_NE(held, nullptr);
  // The held job carries the time of the window's clock, from which the sweep and the queue's
  // remaining time are reckoned.
  EXPECT_EQ(held->stagedAtMs, now);
  EXPECT_EQ(held->digest, QString(64, QLatin1Char('a')));
}

TEST_F(StagedFlow, RefusalsCarryTheirWordAndTheReason) {
  struct Case {
    const char* name;
    bool listed;        // the printers are listed
    const char* printer;
    bool fill;          // the book is full first
    const char* refusal;
    const char* reason;  // "" = no "reason" key
    const char* logPart;
  } cases[] = {
      {"over the budget", true, "", true, "over_cap", "",
       "NOT staged (over_cap); 71679 KB of 71680 KB budget in use. The phone will send it after payment."},
      {"its printer down", true, "down", false, "printer_not_ready", "Printer is offline",
       "NOT staged: its printer 'down' is "},
      {"automatic before any reading", false, "", false, "printer_not_ready", "Checking the printer...",
       "NOT staged: Auto, printer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new window, so no held bytes or printer list carry over. The clock and the
    // readiness reader belong to the window and have to be set again.
    h.build();
    node = &h.attachNode();
    telemetry.install();
    A::setWallClock(w(), [this] { return now; });
    // This reader gives no reason of its own, so the "Printer is offline" expected for "down"
    // comes from the printer list.
    A::setReadinessReader(w(), [](const QString&) { return PrinterReadiness(); });
    if (c.listed) listPrinters();
    if (c.fill) {
      StagedJob big;
      big.record.token = S("#TRK-BIG");
      // Leaves 1000 bytes free, too few for the 5000 delivered next. The book then holds 73399320
      // bytes, which rounds down to the 71679 KB in the expected log line.
      big.bytes = QByteArray(int(kStagedByteCap - 1000), 'x');
      ASSERT_TRUE(stageJob(A::staged(w()), std::move(big), now));
    }
    const std::string token = "#TRK-REF" + std::to_string(++n);
    tw_test::LogCapture log;
    deliver(token.c_str(), 5000, c.printer);
    const QJsonObject ack = lastOf("STAGED_ACK");
    EXPECT_EQ(ack.value("token").toString(), QString::fromStdString(token));
    // The fallback is true, so an answer without the key fails the check instead of passing as a
    // refusal.
    EXPECT_FALSE(ack.value("accepted").toBool(true));
    EXPECT_EQ(ack.value("capBytes").toDouble(), 73400320.0);
    EXPECT_EQ(ack.value("refusal").toString(), S(c.refusal));
    EXPECT_FALSE(ack.contains("expiresInMs"));
    EXPECT_FALSE(ack.contains("docPages"));
    EXPECT_EQ(ack.value("printerName").toString(), S(c.printer));
    // A full budget is told by the refusal word alone; the printer refusals also carry a sentence
    // the phone can show.
    if (*c.reason)
      EXPECT_EQ(ack.value("reason").toString(), S(c.reason));
    else
      EXPECT_FALSE(ack.contains("reason"));
    EXPECT_EQ(log.count(Logger::INFO, "[Staged] job " + ref(token.c_str()) + " " + c.logPart), 1);
    EXPECT_EQ(findStagedJob(A::staged(w()), QString::fromStdString(token)), nullptr);
  }
}

// A refused document ends its intake row, is listed nowhere, and the node
// forgets the hold, so the phone's send after payment is a new delivery.
TEST_F(StagedFlow, ARefusedJobEndsItsRowAndItsLaterSendIsANewDelivery) {
  listPrinters();
  DeliveryBook& deliveries = NodeTestAccess::deliveryBook(*node);
  // deliver() calls the window directly, so the test enters the hold in the node's book itself.
  // Without it the check for DeliveryUnknown below would prove nothing.
  deliveries.set("#TRK-FIX1", DeliveryHeld);
  StagedJob big;
  big.record.token = S("#TRK-BIG");
  // A job of exactly the cap still fits an empty book, and after it there is no room for even one
  // byte.
  big.bytes = QByteArray(int(kStagedByteCap), 'x');
  ASSERT_TRUE(stageJob(A::staged(w()), std::move(big), now));

  deliver("#TRK-FIX1", 5000);
  EXPECT_EQ(lastOf("STAGED_ACK").value("refusal").toString(), S("over_cap"));
  EXPECT_EQ(savedStatus("#TRK-FIX1"), S("FAILED"));
  PrintJobRecord shown;
  // The record can still be looked up by its token after the refusal; it is the waiting list and
  // the phone's queue that must not show it.
  ASSERT_TRUE(w().findJobRecord(S("#TRK-FIX1"), &shown));
  EXPECT_EQ(shown.status, S("FAILED"));
  EXPECT_FALSE(waiting("#TRK-FIX1"));
  QJsonArray queue;
  w().appendStagedToQueue(queue);
  for (const QJsonValue& e : queue) EXPECT_NE(e.toObject().value("token").toString(), S("#TRK-FIX1"));
  EXPECT_EQ(deliveries.get("#TRK-FIX1"), DeliveryUnknown);
  EXPECT_EQ(classifyArrival(deliveries.get("#TRK-FIX1"), false, true, true), ArrivalClass::Accept);
}

// Unlike other refusals, this one must not fail the row or clear the hold: both share the token
// with the job that is still held, and its customer may be about to pay.
TEST_F(StagedFlow, ADuplicateLeavesTheStagedRowAwaitingPayment) {
  listPrinters();
  deliver("#TRK-DUP1", 3000);
  NodeTestAccess::deliveryBook(*node).set("#TRK-DUP1", DeliveryHeld);
  deliver("#TRK-DUP1", 3000);
  EXPECT_EQ(lastOf("STAGED_ACK").value("refusal").toString(), S("already_staged"));
  EXPECT_EQ(savedStatus("#TRK-DUP1"), S("AWAITING_PAYMENT"));
  EXPECT_TRUE(waiting("#TRK-DUP1"));
  // The second copy neither joins the first nor takes its place, so its bytes are not counted
  // twice.
  EXPECT_EQ(A::staged(w()).jobs.size(), 1u);
  EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get("#TRK-DUP1"), DeliveryHeld);
}

TEST_F(StagedFlow, TheSweepDropsLateJobsAndTellsEachHowItEnded) {
  struct Case {
    const char* token;
    bool maybeSpent;
    bool printerBlocked;
    // The first age in milliseconds at which the job is dropped. The phone is promised 600000, but
    // the sweep waits until more than 720000 have passed, or more than 1200000 when a claim may
    // have used the payment.
    qint64 age;
    const char* logPart;
    const char* error;        // "" = not checked (the given-up claim's sentence)
    const char* phoneReason;  // "" = no "reason" key
    const char* telemetryReason;
  } cases[] = {
      {"#TRK-SW1", false, false, 720001, "after 10 minutes with no payment; releasing 4 KB",
       "Payment was not completed in time. Please upload it again.", "payment_timeout", ""},
      {"#TRK-SW2", false, true, 720001, "after 10 minutes with no payment; releasing 4 KB",
       "The outlet's printer was not available, so nothing was printed and your payment was not used. It will be "
       "refunded.",
       "printer_unavailable", "printer_offline"},
      {"#TRK-SW3", true, false, 1200001,
       "after 20 minutes: its payment claim never got an answer, so the payment may have been used; releasing 4 KB",
       "", "", ""},
  };
  listPrinters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const qint64 start = now;
    deliver(c.token, 5000);
    StagedJob* job = findStagedJob(A::staged(w()), S(c.token));
    ASSERT_NE(job, nullptr);
    // job points into the book itself, so the sweep sees this change. The pointer is not used
    // after a sweep, which may remove the job; the checks look it up again.
    job->claimMaybeSpent = c.maybeSpent;
    if (c.printerBlocked) A::printerBlocked(w()).insert(S(c.token));
    tw_test::LogCapture log;
    // One millisecond short, for example 720000 for the first case: the limit itself still keeps
    // the job, and only going past it drops it.
    now = start + c.age - 1;
    w().sweepStagedJobs();
    ASSERT_NE(findStagedJob(A::staged(w()), S(c.token)), nullptr) << "kept one millisecond earlier";
    now = start + c.age;
    w().sweepStagedJobs();
    EXPECT_EQ(findStagedJob(A::staged(w()), S(c.token)), nullptr);
    EXPECT_EQ(log.count(Logger::WARN, "[Staged] giving up on job " + ref(c.token) + " " + c.logPart), 1);
    EXPECT_EQ(savedStatus(c.token), S("FAILED"));
    EXPECT_FALSE(waiting(c.token));
    // The mark has to go with the job, or a later job with the same token would start out as
    // blocked.
    EXPECT_EQ(A::printerBlocked(w()).count(S(c.token)), 0u);

    const QJsonObject p = lastOf("PRINT_PROGRESS");
    EXPECT_EQ(p.value("token").toString(), S(c.token));
    EXPECT_EQ(p.value("status").toString(), S("FAILED"));
    EXPECT_EQ(p.value("at").toDouble(), double(now));
    if (*c.error) {
      EXPECT_EQ(p.value("error").toString(), S(c.error));
    }
    // Covers the case whose sentence is not compared: the phone must get some explanation there
    // too.
    EXPECT_FALSE(p.value("error").toString().isEmpty());
    if (*c.phoneReason)
      EXPECT_EQ(p.value("reason").toString(), S(c.phoneReason));
    else
      EXPECT_FALSE(p.contains("reason"));

    const std::vector<QJsonObject> tel = telemetry.of("staged_expired");
    ASSERT_FALSE(tel.empty());
    EXPECT_EQ(tel.back().value("outcome").toString(), S("timeout"));
    EXPECT_EQ(tel.back().value("reason").toString(), S(c.telemetryReason));
    EXPECT_EQ(tel.back().value("durationMs").toDouble(), double(c.age));

    // The event waits in the outbox file until the sender hands it to the service.
    const auto dropped = [&] {
      // The sender runs on its own time, so the event may still be in the file or already be
      // posted. Both places are searched on every turn of the wait, and either one counts.
      const std::vector<std::string> events = tw_test::outboxFileEvents(*node);
      if (std::find(events.begin(), events.end(), std::string("dropped ") + c.token + " {}") != events.end())
        return true;
      for (const tw_test::RecordedRequest& r : h.service().requests(0))
        if (r.method == "POST" && r.body.find("\"dropped\"") != std::string::npos &&
            r.body.find(std::string("\"") + c.token + "\"") != std::string::npos)
          return true;
      return false;
    };
    EXPECT_TRUE(tw_test::WindowHarness::pumpUntil(dropped, 10000));
    // Puts the next case well past this one's times, the longest of which is 1200001.
    now = start + 5000000;
  }
}

TEST_F(StagedFlow, QueueEntriesAndReceivedTimes) {
  listPrinters();
  deliver("#TRK-Q1", 2048);
  // Put straight into the book without handleFileReceived(), so its record has no received time.
  StagedJob bare;
  bare.record.token = S("#TRK-Q2");
  bare.record.fileSize = 77;
  bare.bytes = QByteArray(77, 'x');
  ASSERT_TRUE(stageJob(A::staged(w()), std::move(bare), now - 1000));
  now += 250000;
  QJsonArray queue;
  w().appendStagedToQueue(queue);
  ASSERT_EQ(queue.size(), 2);
  const QJsonObject first = queue[0].toObject();
  EXPECT_EQ(first.value("token").toString(), S("#TRK-Q1"));
  EXPECT_EQ(first.value("status").toString(), S("AWAITING_PAYMENT"));
  EXPECT_EQ(first.value("progress").toInt(-1), 0);
  EXPECT_EQ(first.value("fileSize").toDouble(), 2048.0);
  // 600000 less the 250000 that have passed. The second job was staged 1000 earlier and has 349000
  // left, yet it stays second: the queue is not sorted by staging time.
  EXPECT_EQ(first.value("expiresInMs").toDouble(), 350000.0);
  EXPECT_EQ(first.value("receivedAtMs").toDouble(), double(now - 250000));
  const QJsonObject second = queue[1].toObject();
  EXPECT_EQ(second.value("expiresInMs").toDouble(), 349000.0);
  // An unknown time is left out rather than sent as 0, which a phone would read as a real date.
  EXPECT_FALSE(second.contains("receivedAtMs"));

  // With no time on the staged record, the job tables answer.
  PrintJobRecord row;
  row.token = S("#TRK-Q2");
  row.status = S("AWAITING_PAYMENT");
  row.receivedAtMs = 1234;
  w().updateJobRow(row);
  EXPECT_EQ(w().receivedAtMsForToken(S("#TRK-Q2")), 1234);
  // An empty token and an unknown one both give 0, so callers can take 0 as no known time.
  EXPECT_EQ(w().receivedAtMsForToken(QString()), 0);
  EXPECT_EQ(w().receivedAtMsForToken(S("#TRK-NOWHERE")), 0);
}

TEST_F(StagedFlow, TheTimersStartOnceAndAProgressWithoutNodeSendsNothing) {
  QTimer* sweep = A::stagedSweepTimer(w());
  QTimer* poll = A::paymentPollTimer(w());
  ASSERT_NE(sweep, nullptr);
  ASSERT_NE(poll, nullptr);
  EXPECT_EQ(sweep->interval(), 60000);
  EXPECT_EQ(poll->interval(), 5000);
  EXPECT_TRUE(sweep->isActive());
  // Counting the window's timers catches a second start that makes an extra timer while the stored
  // pointer stays the same.
  const int timers = w().findChildren<QTimer*>().size();
  w().startStagedSweep();
  EXPECT_EQ(A::stagedSweepTimer(w()), sweep);
  EXPECT_EQ(w().findChildren<QTimer*>().size(), timers);

  // Empty texts leave their keys out of the message, and a token that is in no table gets no
  // received time.
  w().broadcastStagedState(S("#TRK-P1"), S("FAILED"), QString(), QString());
  const QJsonObject p = lastOf("PRINT_PROGRESS");
  EXPECT_FALSE(p.contains("error"));
  EXPECT_FALSE(p.contains("reason"));
  EXPECT_FALSE(p.contains("receivedAtMs"));
  h.build();  // a window without its node
  w().broadcastStagedState(S("#TRK-P1"), S("FAILED"), S("x"), S("y"));
  // This also relies on build() clearing the recorded messages, since the window before it sent
  // one.
  EXPECT_TRUE(h.phoneMessages("PRINT_PROGRESS").empty());
}

}  // namespace
