// A paid job that could not print: the refund requests the node makes at the
// stand-in service, their retries on the window's timers, the job reports and
// what the phone is told.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/status_window.h"
#include "window/print_job_model.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

// Plays a refund from a job's failure, an unanswered hold or the node being set again through to
// what the service answers, with scripted replies and captured timers. An attempt ends in one of
// two ways: a retry timer is armed, or the job's entry leaves refundAttempts. The tests wait for
// either with settle, then run the next attempt by hand with fireLast, so the order is settle
// first and fire second. What came of it is read back from the stored row, the phone messages, the
// job reports and the requests the service recorded.
const char kRefundPath[] = "/api/node/payment/refund";
// The phone's closing sentence while a refund is pending. When there is a lead sentence, it goes
// in front with one space between them.
const char kPending[] = "This couldn't be printed. A refund to your original payment method is being arranged.";

class RefundChain : public tw_test::StatusWindow {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it already work on the window w.
    StatusWindow::SetUp();
    keepJobEventsAtTheNode();
    // The window hands its delay and callback to this list instead of a real clock. Nothing runs
    // until fireLast, so a 15 s retry costs the test no waiting, and the chosen delay can be
    // checked as a number.
    A::setRefundTimer(*w, [this](int ms, std::function<void()> fire) { timers.emplace_back(ms, std::move(fire)); });
  }
  // The service's next refund answers, in order.
  void answers(const std::vector<std::pair<int, std::string>>& list) {
    std::vector<tw_test::Answer> out;
    for (const auto& a : list) {
      tw_test::Answer x = tw_test::Answer::withStatus(kRefundPath, a.first, a.second);
      // One entry serves one request, so the list is used up in order: the second attempt gets the
      // second answer.
      x.times = 1;
      out.push_back(x);
    }
    // A fatal assertion leaves just this helper, not the test that called it.
    ASSERT_TRUE(h.service().answer(out));
  }
  // Returns copies filtered by path, so job reports and other traffic at the same service do not
  // disturb the counts. It covers what was recorded since the last clearRequests.
  std::vector<tw_test::RecordedRequest> refunds() {
    std::vector<tw_test::RecordedRequest> out;
    for (const auto& r : h.service().requests())
      if (r.path == kRefundPath) out.push_back(r);
    return out;
  }
  // Waits for the attempt under way to be answered (a timer armed or the entry gone).
  bool settle(std::size_t timersBefore, const char* token) {
    // Pass the number of timers armed before the attempt. A retry makes the list longer and a
    // final answer removes the entry; false means neither happened in time. The entry must exist
    // before the call, because a chain that has not registered yet looks the same as a finished
    // one.
    return WindowHarness::pumpUntil(
        [&] { return timers.size() > timersBefore || !A::refundAttempts(*w).count(S(token)); }, 10000);
  }
  void fireLast() {
    // The callback is copied out before it runs. It may arm the next timer, and growing the vector
    // could move or destroy the function while it is still executing.
    auto fire = timers.back().second;
    fire();
  }
  // Writes the paid job both to the window's row and to the store, so the chain finds the same sum
  // wherever it looks. The sum is in paise: 900 is ₹ 9.00.
  PrintJobRecord paidRow(const char* token, qint64 paise) {
    PrintJobRecord r = row(token, "QUEUED", 2);
    r.paidPaise = paise;
    w->updateJobRow(r);
    saveJob(r);
    return r;
  }
  PrintJobRecord stored(const char* token) {
    PrintJobRecord r;
    w->findJobRecord(S(token), &r);
    return r;
  }
  // Delay in milliseconds and callback, in the order armed. Entries stay after firing, so the size
  // counts the timers armed so far and back() is the newest.
  std::vector<std::pair<int, std::function<void()>>> timers;
};

// One chain over three attempts: no usable answer, a refusal that is worth retrying, then success.
// The row and the phone say pending from the first attempt, while the job report waits for the
// last.
TEST_F(RefundChain, APaidRenderFailureIsRefundedAfterRetriesAndReportedOnlyOnTheAnswer) {
  tw_test::LogCapture log;
  h.service().clearRequests();
  answers({{503, ""}, {200, "{\"ok\":false,\"refusal\":\"in_progress\"}"}, {200, "{\"ok\":true,\"amountPaise\":900}"}});
  const PrintJobRecord r = paidRow("#R1", 900);
  w->enqueuePaidPrint(r, QByteArray("%PDF-1.4"), QString());
  ASSERT_EQ(started.size(), 1u);
  // The failure comes in from another thread, so join proves just that the call returned. The pump
  // after it waits until the attempt is registered, which settle needs.
  std::thread pipeline([&] { started[0].deps.failRendered(r.fileName, S("The document is damaged."), r); });
  pipeline.join();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return A::refundAttempts(*w).count(S("#R1")) > 0; }, 5000));
  ASSERT_TRUE(settle(0, "#R1"));

  EXPECT_EQ(stored("#R1").status, S("FAILED"));
  EXPECT_EQ(stored("#R1").refundState, S("pending"));
  const auto first = told("PRINT_PROGRESS", "#R1");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().value("status").toString(), S("FAILED"));
  EXPECT_EQ(first.back().value("refundState").toString(), S("pending"));
  EXPECT_EQ(first.back().value("refundPaise").toInt(), 900);
  EXPECT_TRUE(first.back().value("refundAuto").toBool());
  EXPECT_EQ(first.back().value("error").toString(), S("The document is damaged. ") + S(kPending));
  auto reqs = refunds();
  ASSERT_EQ(reqs.size(), 1u);
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[0].body)).object();
  EXPECT_EQ(body.value("reason").toString(), S("render_failed"));
  // The default of -1 tells a missing field from a real zero: this passes only if the request
  // states that no page was printed.
  EXPECT_EQ(body.value("pagesPrinted").toInt(-1), 0);
  EXPECT_TRUE(jobLines("#R1").empty()) << "nothing is reported before the final answer";

  const std::string ref = jobRef(S("#R1")).toStdString();
  ASSERT_EQ(timers.size(), 1u);
  // The 503 with its empty body counts as no answer, so attempt 2 is due after 5000 ms, which the
  // log words as 5 s.
  EXPECT_EQ(timers[0].first, 5000);
  EXPECT_EQ(log.count(Logger::WARN, "[Refund] refund for job " + ref +
                                        " not confirmed yet (no answer); trying again in 5 s (attempt 2)"),
            1);
  fireLast();
  // One timer existed before this attempt, so settle waits for a second. The in_progress refusal
  // is not final: it arms that timer at 15000 ms and the entry stays.
  ASSERT_TRUE(settle(1, "#R1"));
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[1].first, 15000);
  EXPECT_EQ(log.count(Logger::WARN, "[Refund] refund for job " + ref +
                                        " not confirmed yet (in_progress); trying again in 15 s (attempt 3)"),
            1);
  EXPECT_EQ(A::workSnapshot(*w).refundsPending, 1);
  // A second chain for the job while one runs starts no second series.
  w->startAutoRefund(stored("#R1"), PrintOutcome::render_failed, QString(), QString());
  WindowHarness::pump(200);
  EXPECT_EQ(refunds().size(), 2u);

  fireLast();
  // The third answer is ok, so no third timer is armed and settle returns because the entry is
  // gone.
  ASSERT_TRUE(settle(2, "#R1"));
  EXPECT_EQ(stored("#R1").status, S("REFUNDED"));
  EXPECT_EQ(stored("#R1").refundState, S("done"));
  EXPECT_EQ(A::refundAttempts(*w).count(S("#R1")), 0u);
  EXPECT_EQ(A::workSnapshot(*w).refundsPending, 0);
  const auto last = told("PRINT_PROGRESS", "#R1").back();
  EXPECT_EQ(last.value("status").toString(), S("REFUNDED"));
  EXPECT_EQ(last.value("refundPaise").toInt(), 900);
  const auto reports = jobLines("#R1");
  // Three attempts, one report: the two retries left no line behind.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("status").toString(), S("refunded"));
}

// A printer's reason ends without a full stop; leading the phone's sentence
// it gets one, and a lead that has its own keeps it.
TEST_F(RefundChain, TheLeadSentenceEndsWithItsFullStopBeforeTheRefundSentence) {
  // One answer for each case in the table below, so both refunds end on their first attempt.
  answers({{200, "{\"ok\":true,\"amountPaise\":500}"}, {200, "{\"ok\":true,\"amountPaise\":500}"}});
  const struct {
    const char* token;
    const char* lead;
    const char* shown;
  } cases[] = {
      {"#L1", "No printer here can print this job right now", "No printer here can print this job right now. "},
      {"#L2", "The document is damaged.", "The document is damaged. "},
  };
  for (const auto& c : cases) {
    w->startAutoRefund(paidRow(c.token, 500), PrintOutcome::printer_unavailable, S(c.lead), QString());
    // Waits for the first message instead of the end of the chain. The pending sentence is in
    // front(), and a later message about the finished refund may already follow it.
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !told("PRINT_PROGRESS", c.token).empty(); }, 5000)) << c.token;
    EXPECT_EQ(told("PRINT_PROGRESS", c.token).front().value("error").toString(), S(c.shown) + S(kPending)) << c.token;
  }
}

// A final refusal ends the chain at once: no timer, one failed report, one failed event, and a
// sentence that sends the customer to the outlet.
TEST_F(RefundChain, AFinalRefusalFilesOneFailedReportAndEventAndAsksForTheOutlet) {
  answers({{200, "{\"ok\":false,\"refusal\":\"already_printed\"}"}});
  const PrintJobRecord r = paidRow("#R2", 500);
  w->startAutoRefund(r, PrintOutcome::render_failed, QString(), QString());
  ASSERT_TRUE(settle(0, "#R2"));
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(stored("#R2").refundState, S("failed"));
  EXPECT_EQ(stored("#R2").status, S("FAILED"));
  const QJsonObject last = told("PRINT_PROGRESS", "#R2").back();
  EXPECT_EQ(last.value("error").toString(), S("This couldn't be printed. Please ask the outlet about a refund."));
  // The keys must be absent, not false or zero, so the phone has no pending refund left to show.
  for (const char* key : {"refundState", "refundPaise", "refundAuto"}) EXPECT_FALSE(last.contains(key)) << key;
  const auto reports = jobLines("#R2");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("status").toString(), S("failed"));
  int failedEvents = 0;
  for (const std::string& e : tw_test::outboxFileEvents(h.node()))
    if (e.rfind("failed #R2 ", 0) == 0) {
      ++failedEvents;
      EXPECT_EQ(e, "failed #R2 {\"outcome\":\"render_failed\",\"pagesOut\":0}");
    }
  EXPECT_EQ(failedEvents, 1);
}

// The owner sees what the log says and the sum the service took, on the row,
// until the owner marks it settled.
TEST_F(RefundChain, ARefundTheServiceRefusesLeavesTheSumToSettleOnTheRowUntilMarkedSettled) {
  answers({{200, "{\"ok\":false,\"refusal\":\"no_record\"}"}});
  const PrintJobRecord r = paidRow("#R7", 2400);  // its record's amount is the default 10
  w->startAutoRefund(r, PrintOutcome::render_failed, QString(), QString());
  ASSERT_TRUE(settle(0, "#R7"));
  ASSERT_EQ(stored("#R7").refundState, S("failed"));
  PrintJobModel* done = A::completed(*w);
  ASSERT_EQ(done->rowCount(), 1);
  // Reads the model afresh on each call, so the same lambda serves after the reload and after
  // settling. Row 0 is valid because the model holds exactly one row, which is checked before use.
  const auto cell = [&](int column, int role) { return done->data(done->index(0, column), role).toString(); };
  // 2400 paise divided by 100 gives ₹ 24.00. The sum comes from paidPaise, not from the record's
  // own amount.
  EXPECT_EQ(cell(PrintJobModel::StatusColumn, Qt::DisplayRole), S("Settle ₹ 24.00"));
  EXPECT_EQ(cell(PrintJobModel::AmountColumn, Qt::DisplayRole), S("₹ 24.00"));
  // The service's refusal in plain words, never its wire word.
  EXPECT_TRUE(cell(PrintJobModel::StatusColumn, Qt::ToolTipRole)
                  .contains(S("could NOT be refunded automatically: the service has no online payment for it, so "
                              "any refund is cash from the counter. The shop must settle it with the customer: "
                              "₹ 24.00")))
      << cell(PrintJobModel::StatusColumn, Qt::ToolTipRole).toStdString();
  EXPECT_FALSE(cell(PrintJobModel::StatusColumn, Qt::ToolTipRole).contains(S("no_record")));
  // Still owed after a restart, and settled only by the owner's word.
  w->loadJobsFromDatabase();
  ASSERT_EQ(done->rowCount(), 1);
  EXPECT_EQ(cell(PrintJobModel::StatusColumn, Qt::DisplayRole), S("Settle ₹ 24.00"));
  // The first call moves the refund from failed to settled, and the cell falls back to the plain
  // job status. The second finds nothing left to settle and returns false.
  EXPECT_TRUE(w->markRefundSettled(S("#R7")));
  EXPECT_EQ(stored("#R7").refundState, S("settled"));
  EXPECT_EQ(cell(PrintJobModel::StatusColumn, Qt::DisplayRole), S("Failed"));
  EXPECT_FALSE(w->markRefundSettled(S("#R7")));
}

TEST_F(RefundChain, WhenTheServiceSettlesTheNodeAsksNothing) {
  tw_test::LogCapture log;
  // With this set, the chain leaves the refund to the server: the row gets the state "server", no
  // attempt is registered and no request goes out.
  NodeTestAccess::setEventsSupport(h.node(), 1);
  h.service().clearRequests();
  const PrintJobRecord r = paidRow("#R3", 700);
  w->startAutoRefund(r, PrintOutcome::render_failed, QString(), QString());
  WindowHarness::pump(300);
  EXPECT_EQ(stored("#R3").refundState, S("server"));
  EXPECT_TRUE(refunds().empty());
  EXPECT_TRUE(A::refundAttempts(*w).empty());
  // The phone is told "pending" although the row says "server"; who carries out the refund stays
  // between node and service.
  EXPECT_EQ(told("PRINT_PROGRESS", "#R3").back().value("refundState").toString(), S("pending"));
  EXPECT_EQ(log.count(Logger::INFO, "[Refund] job " + jobRef(S("#R3")).toStdString() +
                                        ": refund (render_failed) left to the server, which tracks this job"),
            1);
}

TEST_F(RefundChain, AnUnansweredHoldAsksOnlyForAPaidJob) {
  h.service().clearRequests();
  PrintJobRecord unpaid = row("#R4", "AWAITING_DECISION");
  // Nothing was paid for this job, so the call sends no request and tells the phone nothing. The
  // single request checked below must therefore belong to #R5.
  w->refundUnansweredHold(unpaid);
  PrintJobRecord paid = paidRow("#R5", 400);
  w->refundUnansweredHold(paid);
  ASSERT_TRUE(settle(0, "#R5"));
  auto reqs = refunds();
  ASSERT_EQ(reqs.size(), 1u);
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[0].body)).object();
  EXPECT_EQ(body.value("token").toString(), S("#R5"));
  EXPECT_EQ(body.value("reason").toString(), S("no_shop_decision"));
  // Unlike a render failure, which sends pagesPrinted as 0, this reason leaves the field out.
  EXPECT_FALSE(body.contains("pagesPrinted"));
  const auto phone = told("PRINT_PROGRESS", "#R5");
  ASSERT_FALSE(phone.empty());
  // The default of true makes a missing key fail, so the message must carry refundAuto as false.
  EXPECT_FALSE(phone.front().value("refundAuto").toBool(true));
  EXPECT_TRUE(told("PRINT_PROGRESS", "#R4").empty());
}

TEST_F(RefundChain, TheNodeSetAgainAsksForEveryPendingRefundOnce) {
  for (const char* t : {"#P1", "#P2", "#S1"}) {
    PrintJobRecord r = paidRow(t, 300);
    r.status = S("FAILED");
    r.refundReason = S("render_failed");
    // Character 1 follows the hash, so #S1 is left to the server while #P1 and #P2 are pending and
    // should be asked for.
    r.refundState = t[1] == 'S' ? S("server") : S("pending");
    w->updateJobRow(r);
  }
  h.service().clearRequests();
  // Setting the same node again does not ask at once. It arms a timer of 10000 ms, and firing that
  // one timer brings the requests for both pending jobs.
  w->setNodeApp(&h.node());
  ASSERT_FALSE(timers.empty());
  EXPECT_EQ(timers.back().first, 10000);
  EXPECT_TRUE(refunds().empty());
  fireLast();
  h.service().waitForRequests(kRefundPath, 2, 10000);
  // Two requests have arrived; the extra pump leaves room for a third, which would mean a repeat
  // or a request for #S1.
  WindowHarness::pump(300);
  const auto reqs = refunds();
  ASSERT_EQ(reqs.size(), 2u);
  // Different bodies show that the two requests are not the same job asked for twice.
  EXPECT_NE(reqs[0].body, reqs[1].body);
  for (const auto& q : reqs) EXPECT_EQ(q.body.find("#S1"), std::string::npos);
}

}  // namespace
