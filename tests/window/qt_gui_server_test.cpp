/*
 * Checks how the main window carries out directives that the server sends about a job, with a
 * PrinterNodeApp built beside it in the same process. A test puts a job straight into one of the
 * window's stores, or into the node's delivery book, hands the window a directive, and then
 * compares what the stores, saved jobs, outbox file, log and outgoing messages show. Outgoing
 * messages reach the test through a send hook that appends to a shared list under a mutex. The
 * node is built and activated before the window is attached to it, and the window is destroyed
 * first.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/test_support.h"
#include "support/waiting.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using A = WindowTestAccess;

// Fills in just the fields these tests depend on. The paid amount decides whether money has to go
// back: #Q2 with 500 must end with refund state "server", while #J2 with 0 must end with an empty
// one.
PrintJobRecord serverJob(const char* token, const char* status, qint64 paidPaise = 0) {
  PrintJobRecord r;
  r.token = QString::fromUtf8(token);
  r.status = QString::fromUtf8(status);
  r.paidPaise = paidPaise;
  return r;
}

// Log lines name a job by the result of jobRef, not by its raw token, so expected lines are built
// through the same function to match exactly.
std::string serverRef(const char* token) { return jobRef(QString::fromUtf8(token)).toStdString(); }

// Fixture holding one node and one window. SetUp can be called repeatedly on the same object,
// which the table test uses to give its cases a fresh pair.
class ServerDirectives : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object per process, so an existing one is reused and this fixture
    // owns it only if it made it.
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    // A case run again on the fixture: the old window goes before its node.
    window.reset();
    node.reset();
    NodeConfig c;
    // A loopback address with port 1 keeps the node from reaching a real service. What it would
    // send is seen through the hook instead.
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = "http://127.0.0.1:1";
    // The table test compares the whole outbox list in each case, so events written by the
    // previous case's node must not turn up in this one.
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("directives")));
    node->activateForTest("outlet-w1");
    // The hook captures the fixture and may run on a thread other than the test's, hence the lock
    // around the list.
    NodeTestAccess::setSendHook(*node, [this](const std::string& text) {
      std::lock_guard<std::mutex> lk(mu);
      sent.push_back(text);
    });
    // No printer start-ups: their deferred workers would outlive the case.
    WindowTestAccess::holdPrinterStarts(true);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    // The window keeps using this raw pointer while the fixture retains ownership, which is why
    // the node has to outlive the window.
    window->setNodeApp(node.get());
    std::lock_guard<std::mutex> lk(mu);
    // Messages sent while the window was being attached are thrown away, so phone() reports just
    // what the directive caused.
    sent.clear();
  }
  // The window goes before the node it points to. The printer-start hold is set without an object
  // and so outlasts the window; it is lifted here for later tests.
  void TearDown() override {
    window.reset();
    node.reset();
    WindowTestAccess::holdPrinterStarts(false);
  }
  // What the phones were told of the job (the queue message aside).
  std::vector<std::string> phone() {
    // The list is copied under the lock, so callers can inspect the result while the hook goes on
    // adding. The filter matches compact JSON text, with no space after the colon.
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const std::string& t : sent)
      if (t.find("\"type\":\"QUEUE_UPDATE\"") == std::string::npos) out.push_back(t);
    return out;
  }
  QString statusOf(const char* token) {
    PrintJobRecord r;
    return window->findJobRecord(QString::fromUtf8(token), &r) ? r.status : QStringLiteral("<none>");
  }
  // Reads the saved jobs instead of the window's memory, which proves that a status change was
  // persisted. A token with no saved row gives a default record.
  PrintJobRecord savedRow(const char* token) {
    for (const PrintJobRecord& r : loadJobsQuietly())
      if (r.token == QString::fromUtf8(token)) return r;
    return PrintJobRecord();
  }

  // QApplication keeps references to argc and argv, so these are members declared ahead of app and
  // are destroyed after it.
  int argc = 1;
  char name[16] = "directives_test";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
  std::mutex mu;
  std::vector<std::string> sent;
};

}  // namespace

// One table covers drop, settled, await_resend and an unknown word against the places a job can
// be. The outcome depends on where the copy is: a copy still waiting may be released, while one at
// the printer, or one whose payment claim is out, is kept.
TEST_F(ServerDirectives, EachDirectiveWhereTheJobIsHeld) {
  struct Case {
    const char* name;
    // May be null, for a job this node has never seen.
    std::function<void(PrinterNodeMainWindow&)> setup;
    const char* token;
    const char* state;
    const char* directive;
    const char* status;                 // the job tables' status afterwards
    const char* refundState;            // of the saved row, when status changed
    std::vector<std::string> events;    // in the outbox file
    std::vector<std::string> phoneHas;  // texts the phone's message carries; empty: no message
    // Compared only when line is not empty; otherwise the level in the row has no effect.
    Logger::Level level;
    std::string line;        // a log line expected exactly; empty: none checked
    // A job at the printer is in none of these three stores, so the #P1 and #P2 rows expect 0
    // although the directive was refused.
    std::size_t copiesLeft;  // staged, queued and jam-held copies still held
  };
  // Returns a setup function that runs later, once the case has its own window. Capturing by value
  // copies the token pointer, which stays valid because the callers pass string literals.
  auto staged = [](const char* token, bool claimInFlight) {
    return [=](PrinterNodeMainWindow& w) {
      StagedJob s;
      s.record = serverJob(token, "AWAITING_PAYMENT");
      s.claimInFlight = claimInFlight;
      A::staged(w).jobs.push_back(s);
    };
  };
  auto queued = [](const char* token, qint64 paid) {
    return [=](PrinterNodeMainWindow& w) {
      PendingPrint p;
      p.record = serverJob(token, "QUEUED", paid);
      A::printQueue(w).jobs.push_back(p);
    };
  };
  auto jam = [](const char* token, bool reachedPrinter) {
    return [=](PrinterNodeMainWindow& w) {
      JamHold h;
      h.record = serverJob(token, "AWAITING_DECISION");
      // This flag separates #J1 from #J2: a hold whose job had reached the printer is kept for the
      // shop to decide, while one that had not can be dropped.
      h.reachedPrinter = reachedPrinter;
      A::jamHolds(w).holds.push_back(h);
    };
  };
  const std::vector<Case> cases = {
      {"drop of a staged job",
       staged("#S1", false),
       "#S1",
       "staged",
       "drop",
       "FAILED",
       "",
       {"dropped #S1 {}"},
       {"\"error\":\"Payment was not completed in time. Please upload it again.\"", "\"status\":\"FAILED\""},
       Logger::WARN,
       "[Jobs] job " + serverRef("#S1") + ": copy released on the server's word (server: staged)",
       0},
      {"drop of a staged job whose payment claim is out",
       staged("#S2", true),
       "#S2",
       "staged",
       "drop",
       "<none>",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server says drop job " + serverRef("#S2") +
           ", but its payment is being released or may already be spent; kept",
       1},
      {"drop of a queued job the service saw printed",
       queued("#Q1", 500),
       "#Q1",
       "printed",
       "drop",
       "COMPLETED",
       "",
       {"dropped #Q1 {}"},
       {"\"status\":\"COMPLETED\""},
       Logger::WARN,
       "",
       0},
      {"drop of a queued paid job",
       queued("#Q2", 500),
       "#Q2",
       "delivered",
       "drop",
       "FAILED",
       "server",
       {"dropped #Q2 {}"},
       {"\"refundState\":\"pending\"", "A refund to your original payment method is being arranged."},
       Logger::WARN,
       "",
       0},
      {"drop of the copy at the printer",
       [](PrinterNodeMainWindow& w) {
         // The active token is what shields this job from the drop. The table row is added so that
         // the test can see its status stay PRINTING.
         A::activeDocumentToken(w) = QStringLiteral("#P1");
         A::jobs(w).addOrUpdateJob(serverJob("#P1", "PRINTING"));
       },
       "#P1",
       "delivered",
       "drop",
       "PRINTING",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server says drop job " + serverRef("#P1") + ", but it is at the printer; kept",
       0},
      {"drop of a job on the progress card",
       [](PrinterNodeMainWindow& w) { A::progressJobToken(w) = QStringLiteral("#P2"); },
       "#P2",
       "delivered",
       "drop",
       "<none>",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server says drop job " + serverRef("#P2") + ", but it is at the printer; kept",
       0},
      {"settled for a collected job",
       [](PrinterNodeMainWindow& w) { A::jobs(w).addOrUpdateJob(serverJob("#C1", " collected ")); },
       "#C1",
       "",
       "settled",
       " collected ",
       "",
       {},
       {},
       Logger::INFO,
       "",
       0},
      {"settled for a job held nowhere",
       [](PrinterNodeMainWindow& w) { A::jobs(w).addOrUpdateJob(serverJob("#C2", "QUEUED")); },
       "#C2",
       "",
       "settled",
       "FAILED",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] job " + serverRef("#C2") + " closed here: the server has settled it and this node holds no copy",
       0},
      {"settled for a queued job", queued("#Q3", 0), "#Q3", "", "settled", "<none>", "", {}, {}, Logger::INFO, "", 1},
      {"drop of a jam hold that reached the printer",
       jam("#J1", true),
       "#J1",
       "delivered",
       "drop",
       "<none>",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server says drop job " + serverRef("#J1") +
           ", but it reached the printer before the hold; the shop's decision ends it",
       1},
      {"drop of a job held behind a jam",
       jam("#J2", false),
       "#J2",
       "delivered",
       "drop",
       "FAILED",
       "",
       {"dropped #J2 {}"},
       {"This job was closed before it printed. Please ask the outlet."},
       Logger::WARN,
       "[Jobs] job " + serverRef("#J2") + ": copy released on the server's word (server: delivered)",
       0},
      {"await_resend of a queued job",
       queued("#Q5", 0),
       "#Q5",
       "awaiting_resend",
       "await_resend",
       "<none>",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server expects a resend of job " + serverRef("#Q5") +
           ", but this node holds it; its arrival is being re-reported",
       1},
      {"await_resend of a job held nowhere",
       nullptr,
       "#N1",
       "awaiting_resend",
       "await_resend",
       "<none>",
       "",
       {},
       {},
       Logger::INFO,
       "[Jobs] server expects the phone to resend job " + serverRef("#N1") +
           "; a resend will be checked against the recorded digest",
       0},
      {"a directive word in another case",
       queued("#Q4", 0),
       "#Q4",
       "staged",
       "Drop",
       "<none>",
       "",
       {},
       {},
       Logger::WARN,
       "[Jobs] server sent an unknown directive for job " + serverRef("#Q4") + "; ignored",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp once, so the first pass rebuilds an unused pair and later passes
    // replace the one torn down at the loop's end.
    SetUp();
    if (c.setup) c.setup(*window);
    tw_test::LogCapture log;
    // Called on the thread that owns the window, so the results can be read straight afterwards
    // without running the event loop.
    window->applyServerDirective(QString::fromUtf8(c.token), QString::fromUtf8(c.state),
                                 QString::fromUtf8(c.directive));
    EXPECT_EQ(statusOf(c.token), QString::fromUtf8(c.status));
    // Of the table's rows, these two statuses are the ones a directive writes; the other rows
    // expect the job as it was.
    if (std::string(c.status) == "FAILED" || std::string(c.status) == "COMPLETED") {
      const PrintJobRecord saved = savedRow(c.token);
      EXPECT_EQ(saved.status, QString::fromUtf8(c.status)) << "the record is saved";
      EXPECT_EQ(saved.refundState, QString::fromUtf8(c.refundState));
    }
    // The whole list is compared, so an extra event fails the case just as a missing one does.
    EXPECT_EQ(tw_test::outboxFileEvents(*node), c.events);
    const std::vector<std::string> texts = phone();
    if (c.phoneHas.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      // A fatal check, because texts[0] is read next. On failure the remaining cases are not run.
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_NE(texts[0].find("\"type\":\"PRINT_PROGRESS\""), std::string::npos) << texts[0];
      for (const std::string& part : c.phoneHas) EXPECT_NE(texts[0].find(part), std::string::npos) << texts[0];
      // #Q1 was paid, but the service saw it printed, so the phone must not be told of a refund.
      if (std::string(c.status) == "COMPLETED") {
        EXPECT_EQ(texts[0].find("refund"), std::string::npos) << texts[0];
      }
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.level, c.line)) << c.line;
    }
    // Adding the three stores shows both that a released copy is gone and that a kept one was
    // neither lost nor duplicated.
    EXPECT_EQ(A::printQueue(*window).jobs.size() + A::staged(*window).jobs.size() + A::jamHolds(*window).holds.size(),
              c.copiesLeft);
    TearDown();
  }
}

// A print directive does not queue a staged job by itself. It sets two flags on the staged entry,
// and for a job already in the queue it changes nothing.
TEST_F(ServerDirectives, PrintForAStagedJobAsksForAPaymentLookAndOtherwiseDoesNothing) {
  StagedJob s;
  s.record = serverJob("#S9", "AWAITING_PAYMENT");
  A::staged(*window).jobs.push_back(s);
  PendingPrint p;
  p.record = serverJob("#Q9", "QUEUED");
  A::printQueue(*window).jobs.push_back(p);

  window->applyServerDirective(QStringLiteral("#S9"), QStringLiteral("staged"), QStringLiteral("print"));
  window->applyServerDirective(QStringLiteral("#Q9"), QStringLiteral("delivered"), QStringLiteral("print"));
  // Looked up after both directives, since the local s was copied into the list and would not show
  // the flags.
  const StagedJob* after = findStagedJob(A::staged(*window), QStringLiteral("#S9"));
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->serverSaysPrint);
  EXPECT_TRUE(after->lookRequested);
  // Still one entry: the staged job was not moved into the queue and the queued one was not added
  // twice.
  EXPECT_EQ(A::printQueue(*window).jobs.size(), 1u);
  EXPECT_TRUE(phone().empty());
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty());
}

TEST_F(ServerDirectives, ADirectiveFromAnotherThreadIsAppliedOnTheWindowsThread) {
  // A table row without a copy is the state in which "settled" closes the job as FAILED, so the
  // change of status shows when the directive ran.
  A::jobs(*window).addOrUpdateJob(serverJob("#T1", "QUEUED"));
  std::thread other([this] { window->onServerDirective(QStringLiteral("#T1"), QString(), QStringLiteral("settled")); });
  // No events are processed before the join, so a status changed by now could only have been
  // changed on the calling thread.
  other.join();
  EXPECT_EQ(statusOf("#T1"), QStringLiteral("QUEUED")) << "nothing runs on the calling thread";
  EXPECT_TRUE(tw_test::waitUntil(
      [this] {
        // Running the event loop here delivers the queued call on the window's own thread.
        QCoreApplication::processEvents();
        return statusOf("#T1") == QLatin1String("FAILED");
      },
      3000));
}

TEST_F(ServerDirectives, ReportsThatDependOnTheServiceAndTheWindowsEvidence) {
  PrinterNodeApp::JobReport report;
  report.pages = 3;
  // Zero copies counts as one on a successful report, so 3 pages give pagesOut 3 rather than 0.
  report.copies = 0;
  window->fillReportEvidence(report, QStringLiteral("#E1"), true);
  EXPECT_EQ(report.pagesOut, 3);

  // A failure recorded as printed, with a negative page count, is no usable evidence. The report
  // must then say "unknown" and -1 instead of passing either value on.
  A::setPaidFailure(*window, QStringLiteral("#E2"), PrintOutcome::printed, -7);
  PrinterNodeApp::JobReport failed;
  window->fillReportEvidence(failed, QStringLiteral("#E2"), false);
  EXPECT_EQ(failed.outcome, "unknown");
  EXPECT_EQ(failed.pagesOut, -1);
  // A second record for the same token replaces the first, and refilling the same report
  // overwrites both of its fields.
  A::setPaidFailure(*window, QStringLiteral("#E2"), PrintOutcome::jammed, 2);
  window->fillReportEvidence(failed, QStringLiteral("#E2"), false);
  EXPECT_EQ(failed.outcome, "jammed");
  EXPECT_EQ(failed.pagesOut, 2);

  // A cash job's decision is never filed, even while a remote decision runs.
  A::applyingRemoteDecisionId(*window) = QStringLiteral("0123456789abcdef0123456789abcdef");
  window->reportHoldDecision(serverJob("#D1", "AWAITING_DECISION", 0), "refund", false);
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty());
  EXPECT_FALSE(A::remoteResultCarried(*window));
  // Differs from the call above in having been paid: 900 instead of 0. That is enough for the
  // decision to be filed with the remote id and for the result to count as carried.
  window->reportHoldDecision(serverJob("#D2", "AWAITING_DECISION", 900), "refund", false);
  EXPECT_EQ(tw_test::outboxFileEvents(*node),
            std::vector<std::string>{
                "decision #D2 {\"choice\":\"refund\",\"remoteDecisionId\":\"0123456789abcdef0123456789abcdef\"}"});
  EXPECT_TRUE(A::remoteResultCarried(*window));

  // Only 1 means that the server settles money; both 0 and 2 leave it with the window.
  for (int support : {0, 1, 2}) {
    NodeTestAccess::setEventsSupport(*node, support);
    EXPECT_EQ(window->serverSettlesMoney(), support == 1) << support;
  }
}

TEST_F(ServerDirectives, ADropForAJobHeldNowhereMayReleaseTheNodesBookEntry) {
  DeliveryBook& book = NodeTestAccess::deliveryBook(*node);
  // The entries exist in the node's book alone and the window holds no copy, so the state word
  // sent with the drop decides what happens to them.
  book.set("#N2", DeliveryHeld);
  book.set("#N3", DeliveryHeld);
  tw_test::LogCapture log;
  window->applyServerDirective(QStringLiteral("#N2"), QStringLiteral("delivered"), QStringLiteral("drop"));
  EXPECT_EQ(book.get("#N2"), DeliveryHeld) << "the service may still refund on that state";
  // The refused release is silent as well, so the debug line checked further down can only come
  // from #N3.
  EXPECT_EQ(log.size(), 0);
  window->applyServerDirective(QStringLiteral("#N3"), QStringLiteral("expired"), QStringLiteral("drop"));
  EXPECT_EQ(book.get("#N3"), DeliveryFailed);
  EXPECT_TRUE(log.has(Logger::DEBUG, "[Jobs] server says drop job " + serverRef("#N3") + "; no copy is held here"));
  EXPECT_TRUE(tw_test::outboxFileEvents(*node).empty()) << "nothing was dropped here, so nothing is reported";
  EXPECT_TRUE(phone().empty());
}
