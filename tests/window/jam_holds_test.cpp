// Jobs parked for the outlet's reprint-or-refund decision, through the real
// node at the stand-in: the jam fork at a job's end, the queue given up behind
// a jam, the phone's ask, the minute's sweep and the close-out after a restart.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QGroupBox>

#include <functional>
#include <thread>

#include <unistd.h>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "render/sandboxed_document.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/text_pdf.h"
#include "support/outbox_file.h"
#include "support/status_window.h"
#include "support/telemetry_recorder.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

const char kRefundPath[] = "/api/node/payment/refund";
constexpr PrintOutcome kNoVerdict = static_cast<PrintOutcome>(9);

// These tests drive the window's own entry points (a job's end, the queue's give-up, a phone's
// ask, the sweep, the restart close-out) and then compare the places a hold leaves its mark: the
// book, the jobs database, the phone's messages, the job lines and events, the telemetry and the
// log.
class JamHolds : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    // The base comes first because it makes the window and the harness that the lines below use.
    StatusWindow::SetUp();
    telemetry.install();  // after the node put its own sender in place
    keepJobEventsAtTheNode();
    // The callback is dropped, so a refund answered with 503 is not asked for again by this timer
    // while a test is still counting.
    A::setRefundTimer(*w, [](int, std::function<void()>) {});  // no retries
    // This comes last, so that requests made while the window and node started are not taken for a
    // test's own.
    h.service().clearRequests();
  }
  // Puts the job both in the window's rows and in the database, as stored() reads only the latter.
  // A paise of 0 is a cash job, anything above it a job paid online.
  PrintJobRecord job(const char* token, qint64 paise = 0, int pages = 4) {
    PrintJobRecord r = row(token, "QUEUED", pages);
    r.paidPaise = paise;
    r.amount = 10.0;
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();  // older rows age out of the jobs database
    w->updateJobRow(r);
    saveJob(r);
    return r;
  }
  // The fork parks a job only when it is the active document, so a test must call this before it
  // sends the job's end. The bytes given here are what the hold later keeps.
  void makeActive(const PrintJobRecord& r, int bytes) {
    PendingPrint& a = A::activeDocument(*w);
    a.record = r;
    a.document = QByteArray(bytes, 'x');
    a.documentDigest = S("ab");
    // The token is kept apart from the record and both must name the same job.
    A::activeDocumentToken(*w) = r.token;
  }
  // A hold as the queue's give-up parks it: unbilled, never at the printer.
  void parkQueued(const PrintJobRecord& r) {
    // Unbilled, 0 pages out and not at the printer together give the short window of 600000 ms.
    // Whether the hold is cash or paid comes from the record.
    w->parkJamForDecision(r, QByteArray(3000, 'd'), S("Paper jam"), false, 0, HoldCause::paper_jam, false, kNoVerdict,
                          -1, S("ab"), {});
  }
  // Null means the token has no hold, which is how the tests see that a job was not parked.
  const JamHold* hold(const char* token) { return findJamHold(A::jamHolds(*w), S(token)); }
  PrintJobRecord stored(const char* token) {
    PrintJobRecord r;
    // The result is not looked at: a token that is not saved gives back a default record, and the
    // caller's check on its status then fails.
    findSavedJob(S(token), &r);
    return r;
  }
  std::vector<std::string> events(const char* token) {
    std::vector<std::string> out;
    // The blanks on both sides keep a short token from matching a longer one, such as #X1 inside
    // #X10.
    const std::string tag = std::string(" ") + token + " ";
    for (const std::string& e : tw_test::outboxFileEvents(h.node()))
      if (e.find(tag) != std::string::npos) out.push_back(e);
    return out;
  }
  // The log names a job by its jobRef() and not by its token, so the expected lines have to be
  // built with it.
  std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }
  int jamLines(tw_test::LogCapture& log) {
    int n = 0;
    // Counts over three levels, so a [Jam] line logged at an unexpected level still shows up in
    // the total.
    for (Logger::Level l : {Logger::INFO, Logger::WARN, Logger::ERROR}) n += log.count(l, "[Jam]");
    return n;
  }
  QGroupBox* banner() { return w->findChild<QGroupBox*>(S("jamBanner")); }

  tw_test::TelemetryRecorder telemetry{"outlet-w"};
};

TEST_F(JamHolds, AJobEndingUnderAJamIsParkedOnlyWhenItIsTheActiveDocumentAndFinal) {
  // Each row lacks one thing the fork needs. #F1 ends without a jam, #F2 is jammed but PRINTING is
  // not an ending, and #F3 ends under a jam while another job is the active document. None is
  // taken; the next test has the case that is.
  const struct {
    const char* token;
    bool jammed;
    const char* status;
    bool activeIsThis;
    bool taken;
    bool warned;
  } cases[] = {
      {"#F1", false, "COMPLETED", true, false, false},
      {"#F2", true, "PRINTING", true, false, false},
      {"#F3", true, "FAILED", false, false, true},
  };
  for (const auto& c : cases) {
    tw_test::LogCapture log;
    const PrintJobRecord r = job(c.token);
    // For #F3 the 500 bytes belong to #OTHER and must not be held under the wrong job, which is
    // why the warning speaks of a document of 0 bytes.
    makeActive(c.activeIsThis ? r : job("#OTHER"), 500);
    A::setJamReading(*w, c.jammed, S("Paper jam"));
    EXPECT_EQ(w->jamForkTaken(r, r.token, S(c.status), true), c.taken) << c.token;
    EXPECT_EQ(hold(c.token), nullptr) << c.token;
    // Only the jammed ending that could not be parked is worth a line; the two ordinary refusals
    // stay silent.
    EXPECT_EQ(jamLines(log), c.warned ? 1 : 0) << c.token;
    if (c.warned) {
      EXPECT_EQ(log.count(Logger::WARN, "[Jam] job " + ref(c.token) +
                                            " ended while the printer reported a jam, but it cannot be offered for "
                                            "reprint or refund (record found, document 0 bytes). Falling through to "
                                            "the ordinary ending."),
                1);
    }
  }
}

TEST_F(JamHolds, AJobCompletingUnderAJamIsParkedBilledWithTheCardsPages) {
  const PrintJobRecord r = job("#J1", 0, 4);
  makeActive(r, 4096);
  startCard("#J1", 4);
  // Three of the four pages are handed over, so the hold's pagesOut shows its source: 3 from the
  // card, not 4 from the record or the status.
  card().pagesHandedOver = 3;
  // The reading must be in place before the status below arrives, because the fork decides on it
  // at that moment.
  A::setJamReading(*w, true, S("Paper jam"));
  tw_test::LogCapture log;
  status("#J1", "COMPLETED", "", 4);

  const JamHold* held = hold("#J1");
  ASSERT_NE(held, nullptr);
  // The printer said COMPLETED, so the job already counts as earned; that also gives it the 30
  // minute window checked below.
  EXPECT_TRUE(held->billed);
  EXPECT_EQ(held->pagesOut, 3);
  EXPECT_EQ(held->reason, S("Paper jam"));
  EXPECT_EQ(held->document.size(), 4096);
  EXPECT_EQ(holdDecisionWindowMs(*held), 1800000);
  // The card and the active document are both let go once the hold has the bytes, so the parked
  // job no longer occupies either.
  EXPECT_TRUE(card().token.isEmpty());
  EXPECT_TRUE(A::activeDocument(*w).document.isEmpty());
  EXPECT_EQ(stored("#J1").status, S("AWAITING_DECISION"));
  // The 4096 bytes given to makeActive() appear here as 4 KB.
  EXPECT_EQ(log.count(Logger::WARN, "[Jam] job " + ref("#J1") +
                                        " parked for a reprint-or-refund decision (Paper jam, 4 KB held, was "
                                        "already billed)"),
            1);
  const auto failed = telemetry.of("job_failed");
  // The job is counted as failed by paper jam exactly once, although its final status was
  // COMPLETED.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("outcome").toString(), S("fail"));
  EXPECT_EQ(failed[0].value("reason").toString(), S("paper_jam"));

  // The phone hears of the hold, then of the queue with the hold in it; the
  // job gets no other ending.
  const auto progress = told("PRINT_PROGRESS", "#J1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().value("status").toString(), S("AWAITING_DECISION"));
  // The clock has not moved since the parking, so the whole window is left: 30 * 60000 = 1800000
  // ms.
  EXPECT_EQ(progress.back().value("jamDeadlineMs").toDouble(), 1800000.0);
  // All the messages are looked at, since a COMPLETED sent before the hold would be hidden by the
  // last one.
  for (const QJsonObject& o : progress) EXPECT_NE(o.value("status").toString(), S("COMPLETED"));
  bool listed = false;
  for (const QJsonValue& v : lastQueue()) listed |= v.toObject().value("token").toString() == S("#J1");
  EXPECT_TRUE(listed);
  EXPECT_TRUE(events("#J1").empty()) << "a cash job's hold is not reported";
  EXPECT_FALSE(banner()->isHidden());
  EXPECT_EQ(banner()->property("jamToken").toString(), S("#J1"));
}

TEST_F(JamHolds, ThreeJobsBehindAJamAtTheGiveUpAreParkedUnbilledInQueueOrder) {
  for (const char* t : {"#Q1", "#Q2", "#Q3"}) {
    PendingPrint p;
    p.record = job(t);
    p.document = QByteArray("doc");
    // The jobs go straight into the queue, so nothing starts printing and all three are still
    // there at the give-up.
    A::printQueue(*w).jobs.push_back(p);
  }
  const std::size_t progressBefore = h.phoneMessages("PRINT_PROGRESS").size();
  const std::size_t queuesBefore = h.phoneMessages("QUEUE_UPDATE").size();
  tw_test::LogCapture log;
  w->failHeldJobs(S("Paper jam"), true);

  EXPECT_TRUE(A::printQueue(*w).jobs.empty());
  EXPECT_EQ(log.count(Logger::WARN, "[PrintQueue] 3 job(s) held 10 minutes by a paper jam; holding their documents "
                                    "for a reprint-or-refund decision"),
            1);
  // Parking replaces the ordinary give-up, so its error line must not appear as well.
  EXPECT_EQ(log.count(Logger::ERROR, "[PrintQueue] giving up"), 0);
  const auto& holds = A::jamHolds(*w).holds;
  ASSERT_EQ(holds.size(), 3u);
  const char* order[] = {"#Q1", "#Q2", "#Q3"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(holds[i].record.token, S(order[i]));
    EXPECT_FALSE(holds[i].billed);
    EXPECT_EQ(holds[i].pagesOut, 0);
    EXPECT_FALSE(holds[i].reachedPrinter);
    // These jobs never reached the printer, so each gets 10 minutes and not the 30 of a billed
    // hold.
    EXPECT_EQ(holdDecisionWindowMs(holds[i]), 600000);
  }
  EXPECT_EQ(h.phoneMessages("PRINT_PROGRESS").size(), progressBefore + 3);
  // Each hold sends one queue update with its progress message, and the give-up sends one more: 3
  // + 1 = 4.
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), queuesBefore + 4);
}

TEST_F(JamHolds, UnansweredHoldsCloseByTheirEndingAtTheFirstSweepPastTheirWindow) {
  ASSERT_NE(A::jamSweepTimer(*w), nullptr);
  // The sweep runs once a minute, so a hold can stay open for up to about a minute after its
  // window has passed.
  EXPECT_EQ(A::jamSweepTimer(*w)->interval(), 60000);
  w->startJamSweep();
  EXPECT_EQ(w->findChildren<QTimer*>().count(A::jamSweepTimer(*w)), 1);
  // The refund is refused with a 503, so the test sees the request go out without any refund being
  // granted.
  ASSERT_TRUE(h.service().answer(tw_test::Answer::withStatus(kRefundPath, 503)));

  const qint64 parkedAt = now;
  parkQueued(job("#X1"));  // cash, never printed: 10 minutes
  const PrintJobRecord billed = job("#X2");
  // Billed and already at the printer, this hold outlives the other two and shows that one sweep
  // treats each hold by its own window.
  w->parkJamForDecision(billed, QByteArray(10, 'd'), S("Paper jam"), true, 2, HoldCause::paper_jam, true, kNoVerdict,
                        -1, S("ab"), {});  // 30 minutes
  parkQueued(job("#X3", 900));             // paid online: 10 minutes
  ASSERT_EQ(A::jamHolds(*w).holds.size(), 3u);

  // The limit itself still belongs to the window: at exactly 600000 ms the hold stays, and at
  // 600001 it ends.
  now = parkedAt + 600000;  // the window's last moment: nothing ends
  w->sweepJamHolds();
  EXPECT_EQ(A::jamHolds(*w).holds.size(), 3u);

  tw_test::LogCapture log;
  now = parkedAt + 600001;
  // Parking #X3 has already told the phone of the hold, so only messages from this index on come
  // from the sweep or the refund.
  const std::size_t x3Before = told("PRINT_PROGRESS", "#X3").size();
  w->sweepJamHolds();
  // #X1 and #X3 are past their 10 minutes; #X2 has 30 and stays.
  EXPECT_EQ(A::jamHolds(*w).holds.size(), 1u);
  // A cash job that was never billed has nothing to give back, so it simply ends as failed.
  EXPECT_EQ(stored("#X1").status, S("FAILED"));
  const QJsonObject x1 = told("PRINT_PROGRESS", "#X1").back();
  EXPECT_EQ(x1.value("status").toString(), S("FAILED"));
  EXPECT_EQ(x1.value("percent").toInt(-1), 0);
  EXPECT_EQ(x1.value("error").toString(), S("The paper jam was not resolved in time."));
  EXPECT_EQ(log.count(Logger::WARN, "[Jam] nobody decided on job " + ref("#X1") +
                                        " within 10 minutes; closing it as failed and unbilled and releasing its "
                                        "document"),
            1);

  // The paid hold goes to the refund chain and is filed as an unanswered refund.
  EXPECT_EQ(log.count(Logger::WARN, "[Jam] nobody decided on paid job " + ref("#X3") +
                                        " in time (10 minute window); refunding the customer (no_shop_decision) "
                                        "and releasing its document"),
            1);
  // The request leaves on its own time after the sweep, so the test waits for it before reading
  // the bodies.
  ASSERT_FALSE(h.service().waitForRequests(kRefundPath, 1, 5000).empty());
  bool asked = false;
  for (const auto& r : h.service().requests())
    if (r.path == kRefundPath)
      asked |= QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("reason").toString() ==
               S("no_shop_decision");
  EXPECT_TRUE(asked);
  EXPECT_EQ(events("#X3").back(), "decision #X3 {\"choice\":\"refund\",\"unanswered\":true}");
  // The checks below are for messages that must not come, so late ones are given time to arrive
  // first.
  WindowHarness::pump(300);
  const auto x3 = told("PRINT_PROGRESS", "#X3");
  // The refund chain may still report on the job with a refundState; what must not come is another
  // plain message about the hold.
  for (std::size_t i = x3Before; i < x3.size(); ++i)
    EXPECT_TRUE(x3[i].contains("refundState") || x3[i].value("status").toString() != S("AWAITING_DECISION"))
        << "the sweep itself tells the phone nothing";
  for (std::size_t i = x3Before; i < x3.size(); ++i)
    EXPECT_NE(x3[i].value("error").toString(), S("The paper jam was not resolved in time."));

  now = parkedAt + 1800001;
  w->sweepJamHolds();
  EXPECT_TRUE(A::jamHolds(*w).holds.empty());
  // The job was billed before it was held, so silence keeps the charge and it closes as completed,
  // without an error.
  EXPECT_EQ(stored("#X2").status, S("COMPLETED"));
  const QJsonObject x2 = told("PRINT_PROGRESS", "#X2").back();
  EXPECT_EQ(x2.value("status").toString(), S("COMPLETED"));
  EXPECT_EQ(x2.value("percent").toInt(), 100);
  EXPECT_FALSE(x2.contains("error"));
  // One event for each hold, and the choice is jam_expired for all three, even though they ended
  // as failed, refunded and completed.
  EXPECT_EQ(telemetry.of("jam_remedy").size(), 3u);
  for (const QJsonObject& e : telemetry.of("jam_remedy")) EXPECT_EQ(e.value("choice").toString(), S("jam_expired"));
  EXPECT_TRUE(banner()->isHidden());
  const auto reports = jobLines("#X2");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("status").toString(), S("completed"));
  const auto failedReport = jobLines("#X1");
  ASSERT_EQ(failedReport.size(), 1u);
  EXPECT_EQ(failedReport[0].value("status").toString(), S("failed"));
}

TEST_F(JamHolds, APhonesAskIsRecordedOnlyForAHeldJobAndPagesOfIt) {
  // The job has four pages, so the pages that may be asked for are 1 to 4.
  w->parkJamForDecision(job("#A1", 700, 4), QByteArray(3000, 'd'), S("Paper jam"), false, -1, HoldCause::paper_jam,
                        true, kNoVerdict, -1, S("ab"), {});
  // The refused rows come first because an accepted ask stays on the hold. A refund may not name
  // pages, page 5 is outside a four-page job, and the capital in "Reprint" does no harm.
  const struct {
    const char* token;
    const char* remedy;
    const char* pages;
    bool accepted;
    Logger::Level level;
    const char* line;
  } cases[] = {
      {"#A1", "cancel", "", false, Logger::WARN, "[Jam] a phone asked for an unknown remedy; ignoring"},
      {"#A9", "reprint", "", false, Logger::INFO, "[Jam] a phone asked for a reprint on job {9}, which is not held. Ignored."},
      {"#A1", "refund", "1", false, Logger::WARN,
       "[Jam] a phone's jam remedy request for job {1} named pages that are not part of it; refused as malformed"},
      {"#A1", "reprint", "5", false, Logger::WARN,
       "[Jam] a phone's jam remedy request for job {1} named pages that are not part of it; refused as malformed"},
      {"#A1", "Reprint", "2-3", true, Logger::INFO,
       "[Jam] the customer asked for a reprint of chosen pages on job {1}; waiting for the shop owner"},
  };
  for (const auto& c : cases) {
    tw_test::LogCapture log;
    const std::size_t progressBefore = told("PRINT_PROGRESS", "#A1").size();
    const std::size_t queuesBefore = h.phoneMessages("QUEUE_UPDATE").size();
    // The ask comes from another thread, as the name says, and its effects are looked for after
    // the pump below.
    std::thread network([&] { w->notifyJamRemedyRequested(S(c.token), S(c.remedy), S(c.pages)); });
    network.join();
    WindowHarness::pump(100);
    std::string line = c.line;
    const auto at = line.find('{');
    // {1} and {9} are three characters each and stand for the log names of #A1 and #A9; the digit
    // chooses which. They are filled in here because ref() is not known when the table is built.
    if (at != std::string::npos) line.replace(at, 3, ref(line[at + 1] == '9' ? "#A9" : "#A1"));
    EXPECT_EQ(log.count(c.level, line), 1) << c.remedy << " " << c.pages;
    EXPECT_EQ(told("PRINT_PROGRESS", "#A1").size(), progressBefore + (c.accepted ? 1 : 0)) << c.remedy;
    // The ask changes the hold but not the queue, so even the accepted row sends no queue update.
    EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), queuesBefore);
    // Still undecided after the four refusals: a refused ask must leave nothing behind on the
    // hold.
    EXPECT_EQ(hold("#A1")->remedy, c.accepted ? JamRemedy::reprint : JamRemedy::undecided) << c.remedy;
  }
  const QJsonObject ask = told("PRINT_PROGRESS", "#A1").back().value("jamRequest").toObject();
  EXPECT_EQ(ask.value("remedy").toString(), S("reprint"));
  EXPECT_EQ(ask.value("pages").toString(), S("2-3"));
  // The range 2-3 is counted as two pages.
  EXPECT_EQ(events("#A1").back(), "jam_request #A1 {\"pages\":\"2-3\",\"pagesCount\":2,\"remedy\":\"reprint\"}");
  EXPECT_FALSE(w->findChild<QWidget*>(S("jamRequestPill"))->isHidden());
}

TEST_F(JamHolds, HoldsLostToARestartAreRefundedOrClosedAtNothingOnceTheNodeIsThere) {
  ASSERT_TRUE(h.service().answer(tw_test::Answer::withStatus(kRefundPath, 503)));
  PrintJobRecord fresh = job("#R1", 500);
  PrintJobRecord pending = job("#R2", 500);
  // This refund was already begun before the restart, which sets #R2 apart from #R1 although both
  // are paid.
  pending.refundState = S("pending");
  pending.refundReason = S("no_shop_decision");
  PrintJobRecord cash = job("#R3");
  for (PrintJobRecord* r : {&fresh, &pending, &cash}) {
    r->status = S("AWAITING_DECISION");
    // Only the database gets the waiting status, as it would after the node stopped with holds
    // open; the book is not filled.
    saveJob(*r);
  }
  w->loadJobsFromDatabase();
  // Loading lists only jobs it finds saved, so a token without a record has to be added by hand.
  // That makes three loaded and one added.
  A::jamsClosedAtRestart(*w).push_back(S("#R4"));  // a token whose record is gone
  ASSERT_EQ(A::jamsClosedAtRestart(*w).size(), 4u);
  tw_test::LogCapture log;
  const std::size_t progressBefore = h.phoneMessages("PRINT_PROGRESS").size();
  w->closeOutJamsLostToRestart();
  // The list is emptied at once, including the job whose refund is still on its way.
  EXPECT_TRUE(A::jamsClosedAtRestart(*w).empty());

  EXPECT_EQ(log.count(Logger::WARN, "[Jam] paid job " + ref("#R1") +
                                        " was still waiting on a reprint-or-refund decision when the node last "
                                        "stopped; refunding the customer"),
            1);
  // #R2 is paid too, but with its refund already pending it is closed like the cash job and not
  // sent for a second refund.
  for (const char* t : {"#R2", "#R3"})
    EXPECT_EQ(log.count(Logger::WARN, "[Jam] closing job " + ref(t) +
                                          " at Rs0: it was still waiting on a reprint-or-refund decision when the "
                                          "node last stopped"),
              1)
        << t;
  EXPECT_EQ(log.count(Logger::WARN, "[Jam] job " + ref("#R4") +
                                        " was waiting on a decision before the restart but its record is gone; not "
                                        "reported rather than guessed at"),
            1);
  ASSERT_FALSE(h.service().waitForRequests(kRefundPath, 1, 5000).empty());
  EXPECT_EQ(events("#R1").front(), "decision #R1 {\"choice\":\"refund\",\"unanswered\":true}");
  for (const char* t : {"#R2", "#R3"}) {
    const auto lines = jobLines(t);
    ASSERT_EQ(lines.size(), 1u) << t;
    EXPECT_EQ(lines[0].value("status").toString(), S("failed"));
    EXPECT_EQ(lines[0].value("reason").toString(), S("paper_jam"));
    // These two are closed on the books only; the phone gets no progress message for them.
    EXPECT_TRUE(told("PRINT_PROGRESS", t).empty()) << t;
  }
  EXPECT_TRUE(jobLines("#R4").empty());
  for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
    EXPECT_NE(o.value("token").toString(), S("#R2"));
  EXPECT_GE(h.phoneMessages("PRINT_PROGRESS").size(), progressBefore);
  EXPECT_EQ(stored("#R3").status, S("FAILED"));
  // Closed for good: the next start finds nothing left to close.
  WindowHarness::pump(300);
  // Loads again as the next start would. The list stays empty only if #R1, #R2 and #R3 have all
  // left AWAITING_DECISION in the database.
  w->loadJobsFromDatabase();
  EXPECT_TRUE(A::jamsClosedAtRestart(*w).empty());
}

// The reading comes from the private CUPS server: a job stuck on the jam
// queue makes the printer read jammed, and its end arriving meanwhile parks it.
TEST(JamHoldsOnCups, AJobEndingWhileTheQueueReadsJammedIsParkedForTheOwner) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnQueue jam("hjam", "simfault:/jam");
  ASSERT_TRUE(jam.ok());
  WindowHarness h;
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  PrinterNodeMainWindow* w = &h.build();
  h.attachNode();
  tw_test::TelemetryRecorder telemetry("outlet-w");
  // With payment turned off the document goes to print without waiting for a payment.
  h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
  w->handleRefreshPrinters();
  const QString queue = QString::fromStdString(jam.name());
  // The printer list is filled in after the refresh returns, and the file sent below names this
  // queue, so it must be known first.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return A::registry(*w).snapshot().names.contains(queue); }, 20000));
  const std::string pdf = tw_test::textPdf(1);
  // The process id keeps the token apart from those of other runs.
  const std::string token = "#HJ-" + std::to_string(::getpid());
  const QString qtoken = QString::fromStdString(token);
  w->notifyFileReceived(token, "doc.pdf", std::vector<unsigned char>(pdf.begin(), pdf.end()), 10.0,
                        R"({"printerName":")" + jam.name() + R"(","color":"bw"})", "owner-1", "", false);
  // The queue's own reading, handed to the window as the printer watch does.
  PrinterReadiness reading;
  // Both conditions are needed: the jam alone could be read before the job is the active document,
  // and only the active document can be parked. The last reading stays in the variable for the
  // lines below.
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] {
        reading = A::readPrinter(*w, queue);
        return reading.jammed && A::activeDocument(*w).record.token == qtoken;
      },
      90000))
      << "jammed " << reading.jammed << ", active " << A::activeDocument(*w).record.token.toStdString();
  w->applyPrinterAvailability(reading.ready, reading.reason, queue, reading.jammed, reading.reasonCode);
  ASSERT_TRUE(w->currentAvailability().jammed);

  // The hold keeps the card's count at the job's end. The one page was handed
  // over before the spool job could reach the jammed queue, but its report
  // comes to the GUI thread queued: the end is sent once it has arrived.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return A::card(*w).pagesHandedOver == 1; }, 5000))
      << "pages handed over " << A::card(*w).pagesHandedOver;

  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The clock is stopped before the end is sent, so the deadline read later is exactly 1800000 ms
  // and not some milliseconds less.
  A::setWallClock(*w, [now] { return now; });
  PrintJob done;
  done.token = token;
  done.fileName = "doc.pdf";
  done.status = "COMPLETED";
  // The real job is still stuck in the queue; this made-up ending, sent from another thread,
  // stands for one arriving during the jam.
  std::thread tracker([&] { w->notifyJobStatus(done); });
  tracker.join();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return findJamHold(A::jamHolds(*w), qtoken) != nullptr; }, 5000));
  const JamHold* held = findJamHold(A::jamHolds(*w), qtoken);
  EXPECT_TRUE(held->billed);
  EXPECT_EQ(held->pagesOut, 1);
  EXPECT_FALSE(held->document.isEmpty());
  EXPECT_FALSE(held->reason.isEmpty());
  PrintJobRecord r;
  ASSERT_TRUE(w->findJobRecord(qtoken, &r));
  EXPECT_EQ(r.status, QStringLiteral("AWAITING_DECISION"));
  EXPECT_EQ(telemetry.of("job_failed").size(), 1u);
  QJsonObject parked;
  // Each match overwrites the one before, so what is left is the last message the phone got about
  // this job.
  for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
    if (o.value("token").toString() == qtoken) parked = o;
  EXPECT_EQ(parked.value("status").toString(), QStringLiteral("AWAITING_DECISION"));
  EXPECT_EQ(parked.value("jamDeadlineMs").toDouble(), 1800000.0);
  bool listed = false;
  for (const QJsonObject& q : h.phoneMessages("QUEUE_UPDATE"))
    for (const QJsonValue& v : q.value("queue").toArray())
      listed |= v.toObject().value("token").toString() == qtoken &&
                v.toObject().value("status").toString() == QStringLiteral("AWAITING_DECISION");
  EXPECT_TRUE(listed);
  // Locals go in reverse order, so the recorder would be destroyed before the window; this takes
  // the window down while the recorder is still there.
  h.destroy();
}

}  // namespace
