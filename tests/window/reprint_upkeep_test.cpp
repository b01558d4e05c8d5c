// Upkeep of the free-reprint flow in the window: the minute sweep (unanswered
// requests, old copies, reprints nothing is heard of), the rechecks of a
// collected job, the states re-sent to a phone, and the endings on sign-out,
// on giving up held jobs and before the machine sleeps (over a private bus
// with a stand-in logind).
#include <gtest/gtest.h>

#include <QTimer>

#include <memory>
#include <thread>

#include "jobs/order_number.h"
#include "platform/sleep_notice.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/reprint_window.h"

namespace {

using A = WindowTestAccess;
using tw_test::WindowHarness;
using Phase = ReprintHold::Phase;

// Puts reprint holds, queued free prints and kept copies straight into the window's own books,
// moves the fixture's clock `now`, sets off one upkeep path and checks what is left and who was
// told. The results are read from several sides: the books, the messages to phones, the reports to
// the service and the log. Set the clock before calling the helpers, because the entries carry the
// time they were made with. Calls from another thread, and news from the node or the bus, need the
// event loop pumped before their effect is checked.
class ReprintUpkeep : public tw_test::ReprintWindow {
 protected:
  // A request of a printed job held in the book as the request path holds it;
  // an approved one also waits first in the print queue.
  void hold(const char* token, Phase phase, qint64 atMs, qint64 heardMs = 0) {
    printed(token);
    ReprintHold hold;
    hold.record = saved(token);
    hold.record.reprintRequests += 1;
    hold.pages = {2, 3};
    hold.pagesText = S("2-3");
    hold.bytes = QByteArray(1024, 'b');
    hold.docCheck = S(kCheck);
    hold.atMs = atMs;
    hold.phase = phase;
    if (phase == Phase::Approved) {
      // The queue gets its own copy of the record, with nothing paid and the free mark set. An
      // ending of an approved request therefore has two places to clear: the book and this entry.
      PendingPrint free;
      free.record = hold.record;
      free.record.paidPaise = 0;
      free.document = QByteArray(1024, 'f');
      free.pages = hold.pages;
      free.freeReprint = true;
      A::printQueue(*w).jobs.push_front(free);
    }
    // A pending request has no last-heard entry. For the other phases a heardMs of 0 means the
    // reprint was last heard of at atMs.
    if (phase != Phase::Pending) A::reprintLastHeard(*w)[S(token)] = heardMs ? heardMs : atMs;
    // The hold is moved away here, so the queue entry above has to be built first. A refused add
    // marks the test failed but returns from this helper alone.
    ASSERT_EQ(A::reprintBook(*w).add(std::move(hold)), ReprintRefusal::None);
  }
  // Either kind of copy is stamped with the current `now`, so its age counts from this call. The
  // token goes into a separate set beside the copies, and both must be filled to match.
  void keepCopy(const char* token, bool parked = false) {
    printed(token);
    if (parked) {
      A::parkedCopies(*w).keep(S(token), QByteArray(256, 'p'), QString(), now);
      A::parkedCopyTokens(*w).insert(S(token));
      return;
    }
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    A::printedCopies(*w).keep(S(token), QByteArray(256, 'k'), S(kCheck), now);
    A::printedCopyTokens(*w).insert(S(token));
  }
  bool held(const char* token) { return A::reprintBook(*w).find(S(token)) != nullptr; }
  // Both the free mark and the token must match, so a paid print of the same job in the queue does
  // not count as its reprint.
  bool queuedFree(const char* token) {
    for (const PendingPrint& p : A::printQueue(*w).jobs)
      if (p.freeReprint && p.record.token == S(token)) return true;
    return false;
  }
  // Adds printed and parked copies, so an expected 0 covers both stores.
  std::size_t copiesHeld() {
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    return A::printedCopies(*w).copies().size() + A::parkedCopies(*w).copies().size();
  }
  // With no state sent this returns an empty string, which matches none of the expected states,
  // and back() is not called on an empty vector.
  QString lastState(const char* token) {
    const std::vector<QJsonObject> s = states(token);
    return s.empty() ? QString() : s.back().value("state").toString();
  }
  static std::string ref(const char* token) { return jobRef(QString::fromUtf8(token)).toStdString(); }
};

// Both limits are inclusive. Ten minutes is 600000 ms: the request is still held at 599999 and
// ends at 600000. The copy, made at the same t, is kept at 1799999 and wiped at 1800000.
TEST_F(ReprintUpkeep, AnUnansweredRequestExpiresAtTheFirstSweepTenMinutesOnAndOldCopiesAfterHalfAnHour) {
  const qint64 t = now;
  hold("#EX", Phase::Pending, t);
  keepCopy("#KC");
  // The hold went into the book directly, so the banner has to be refreshed by hand before the
  // sweep can be seen to hide it.
  w->refreshReprintBanner();
  ASSERT_FALSE(banner()->isHidden());
  tw_test::LogCapture log;

  now = t + 599999;
  w->sweepReprintHolds();
  EXPECT_TRUE(held("#EX"));
  EXPECT_TRUE(states("#EX").empty());

  now = t + 600000;
  w->sweepReprintHolds();
  EXPECT_FALSE(held("#EX"));
  const std::vector<QJsonObject> s = states("#EX");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].value("state").toString(), S("expired"));
  EXPECT_EQ(s[0].value("requestsLeft").toInt(), 7);
  EXPECT_EQ(s[0].value("pages").toString(), S("2-3"));
  EXPECT_EQ(reported("#EX"), std::vector<std::string>{"expired"});
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_EQ(decisions()[0].value("choice").toString(), S("reprint_timeout"));
  // The duration runs from the request to the sweep that ended it: t + 600000 less t.
  EXPECT_EQ(decisions()[0].value("durationMs").toInt(), 600000);
  EXPECT_TRUE(log.has(Logger::INFO, "[Reprint] job " + ref("#EX") + ": nobody answered in time; request expired"));
  // Nothing here refreshed the banner again, so the sweep itself must have done it.
  EXPECT_TRUE(banner()->isHidden());
  EXPECT_EQ(copiesHeld(), 1u);

  now = t + 1799999;
  w->sweepReprintHolds();
  EXPECT_EQ(copiesHeld(), 1u);
  now = t + 1800000;
  w->sweepReprintHolds();
  EXPECT_EQ(copiesHeld(), 0u);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Reprint] 1 printed cop(ies) past their keep time wiped"), 1);
  EXPECT_TRUE(A::printedCopyTokens(*w).empty());
  EXPECT_EQ(states("#EX").size(), 1u) << "an ended request is not ended twice";
}

// The limit of 28 minutes is 1680000 ms and counts from the last word heard, not from the start of
// the reprint.
TEST_F(ReprintUpkeep, TheBackstopEndsReprintsNothingIsHeardOfForTwentyEightMinutes) {
  const qint64 t = now;
  hold("#AQ", Phase::Approved, t);                      // approved, never started
  hold("#PS", Phase::Printing, t - 600000);             // printing, silent since t
  // hold() set the last word to the start, t - 600000, which would make almost 38 minutes of
  // silence at the first sweep. Moving it to t makes #PS due at the same millisecond as #AQ.
  A::reprintLastHeard(*w)[S("#PS")] = t;
  hold("#PL", Phase::Printing, t, t + 1680000 - 60000);  // a status a minute before the sweep
  tw_test::LogCapture log;

  now = t + 1679999;
  w->sweepReprintHolds();
  EXPECT_TRUE(held("#AQ") && held("#PS") && held("#PL"));

  now = t + 1680000;
  w->sweepReprintHolds();
  for (const char* token : {"#AQ", "#PS"}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(held(token));
    EXPECT_EQ(log.count(Logger::WARN, "[Reprint] job " + ref(token) +
                                          ": nothing heard of the reprint for 28 minutes; ended as failed"),
              1);
    EXPECT_EQ(lastState(token), S("failed"));
    EXPECT_EQ(A::reprintLastHeard(*w).count(S(token)), 0);
  }
  // The queued print has to go with the hold, or it could still print after the phone was told
  // that it failed.
  EXPECT_FALSE(queuedFree("#AQ"));
  EXPECT_EQ(log.count(Logger::WARN, "[Reprint] job " + ref("#PS") +
                                        ": the reprint did not print (no printer status within the backstop)"),
            1);
  EXPECT_EQ(log.count("the reprint did not print"), 1) << "the approved one never printed";
  // Last heard of at t + 1620000, this one has been silent for just 60000 ms, although it started
  // 28 minutes ago.
  EXPECT_TRUE(held("#PL"));
  EXPECT_TRUE(states("#PL").empty());
}

TEST_F(ReprintUpkeep, APhonesCollectEndsPendingAndApprovedRequestsButNotAPrintingOne) {
  hold("#CP", Phase::Pending, now);
  hold("#CA", Phase::Approved, now);
  hold("#CR", Phase::Printing, now);
  tw_test::LogCapture log;
  // Counted before the notices, so that a higher count afterwards shows the phones were told of
  // the changed queue.
  const std::size_t queueMessages = h.phoneMessages("QUEUE_UPDATE").size();
  for (const char* token : {"#CP", "#CA", "#CR"}) {
    // The notice comes from a thread other than the window's. join() shows that the call returned,
    // not that the requests have ended, so the event loop is pumped below.
    std::thread phone([&] { w->notifyJobCollected(S(token)); });
    phone.join();
  }
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !held("#CP") && !held("#CA"); }, 5000));
  // Some extra time for an unwanted ending of #CR to show up before the checks that it had none.
  WindowHarness::pump(50);
  for (const char* token : {"#CP", "#CA"}) {
    SCOPED_TRACE(token);
    const std::vector<QJsonObject> s = states(token);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].value("state").toString(), S("refused"));
    EXPECT_EQ(s[0].value("reason").toString(), S("collected"));
    EXPECT_FALSE(s[0].contains("pages"));
    EXPECT_EQ(reported(token), std::vector<std::string>{"failed"});  // the service knows no "refused"
  }
  EXPECT_EQ(log.count(Logger::INFO, "[Reprint] job " + ref("#CP") + ": pending request refused (collected)"), 1);
  EXPECT_EQ(log.count(Logger::INFO, "[Reprint] job " + ref("#CA") + ": approved request refused (collected)"), 1);
  EXPECT_FALSE(queuedFree("#CA"));
  EXPECT_GT(h.phoneMessages("QUEUE_UPDATE").size(), queueMessages);
  EXPECT_TRUE(held("#CR"));
  EXPECT_TRUE(states("#CR").empty());
}

TEST_F(ReprintUpkeep, SigningOutLetsGoOfHeldRequestsAndCopiesButAPrintingReprintGoesOn) {
  hold("#SP", Phase::Pending, now);
  hold("#SA", Phase::Approved, now);
  hold("#SR", Phase::Printing, now);
  keepCopy("#K1");
  keepCopy("#K2", true);
  w->refreshReprintBanner();
  tw_test::LogCapture log;
  h.node().deactivate(InactiveReason::signed_out);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return log.count("[Reprint] node inactive") > 0; }, 5000));
  WindowHarness::pump(50);
  // The two are #SP and #SA; the printing #SR is not counted.
  EXPECT_EQ(log.countExact(Logger::INFO, "[Reprint] node inactive; 2 free reprint request(s) let go"), 1);
  // One printed and one parked copy, summed in a single line.
  EXPECT_EQ(log.countExact(Logger::INFO, "[Reprint] 2 printed cop(ies) wiped"), 1);
  EXPECT_EQ(copiesHeld(), 0u);
  EXPECT_FALSE(held("#SP") || held("#SA"));
  EXPECT_FALSE(queuedFree("#SA"));
  // The service hears a different word for each phase: the pending request expired, while the
  // approved one failed.
  EXPECT_EQ(reported("#SP"), std::vector<std::string>{"expired"});
  EXPECT_EQ(reported("#SA"), std::vector<std::string>{"failed"});
  EXPECT_TRUE(held("#SR"));
  EXPECT_TRUE(reported("#SR").empty());
  EXPECT_TRUE(banner()->isHidden());
  // Further refreshes while not serving change nothing.
  w->applyActivationState();
  EXPECT_EQ(log.count("[Reprint] node inactive"), 1);
}

TEST_F(ReprintUpkeep, GivingUpHeldJobsEndsEveryQueuedFreeReprint) {
  hold("#G1", Phase::Approved, now);
  hold("#G2", Phase::Approved, now);
  tw_test::LogCapture log;
  // The counter may already be above zero, so the test compares it with a value taken after the
  // holds are made.
  const qint64 zeroed = reprintBytesZeroed();
  w->failHeldJobs(S("The printer is offline"), false);
  EXPECT_TRUE(A::printQueue(*w).jobs.empty());
  EXPECT_GT(reprintBytesZeroed(), zeroed);
  for (const char* token : {"#G1", "#G2"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(log.count(Logger::WARN, "[Reprint] job " + ref(token) + ": the printer never came back; reprint failed"),
              1);
    EXPECT_EQ(lastState(token), S("failed"));
    EXPECT_FALSE(held(token));
  }
}

TEST_F(ReprintUpkeep, APhoneThatAsksAgainHearsHeldStatesAndRecentEndings) {
  hold("#RB", Phase::Pending, now);
  hold("#RF", Phase::Approved, now);
  w->endHeldFreeReprints();  // #RF ends failed
  const std::size_t before = h.phoneMessages("REPRINT_STATE").size();
  std::thread net([&] { w->rebroadcastReprintStates(); });
  net.join();
  EXPECT_EQ(h.phoneMessages("REPRINT_STATE").size(), before) << "posted, not run on the caller's thread";
  // #RB was put in the book without a message, so its one state is the repeat. #RF has two, the
  // failure sent when it ended and the same ending sent again, which is why index 1 is read below.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return states("#RB").size() == 1 && states("#RF").size() == 2; }, 5000));
  EXPECT_EQ(states("#RB")[0].value("state").toString(), S("pending"));
  EXPECT_EQ(states("#RF")[1].value("state").toString(), S("failed"));
  // A failed free reprint does not undo the print before it: the last progress the phone hears for
  // the job is still COMPLETED.
  const std::vector<QJsonObject> progress = told("PRINT_PROGRESS", "#RF");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().value("status").toString(), S("COMPLETED"));
}

// The machine's sleep, announced over a private system bus.
class ReprintSuspend : public ReprintUpkeep {
 protected:
  void SetUp() override {
    bus = std::make_unique<tw_test::PrivateBus>();
    ASSERT_FALSE(bus->address().isEmpty()) << bus->error().toStdString();
    // The address must be in the environment, and the login service on the bus, before the base
    // SetUp builds the window that will look for them.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().toUtf8());
    logind = std::make_unique<tw_test::FakeLogind>(bus->address());
    ASSERT_TRUE(logind->owned());
    ReprintUpkeep::SetUp();
  }
  void TearDown() override {
    // The window goes first, while its bus is still up; the login service then leaves the bus
    // before the bus itself ends.
    ReprintUpkeep::TearDown();
    logind.reset();
    bus.reset();
  }
  std::unique_ptr<tw_test::PrivateBus> bus;
  std::unique_ptr<tw_test::FakeLogind> logind;
};

TEST_F(ReprintSuspend, SleepWipesPendingRequestsAndCopiesFirstAndTheResumeOnlyTakesTheInhibitorAgain) {
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return logind->held() == 1; }, 5000));
  w->startReprintSweep();  // a second start adds no second timer, connection or notice
  QTimer* timer = A::reprintSweepTimer(*w);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 60000);
  EXPECT_EQ(w->findChildren<platform::SleepNotice*>().size(), 1);

  hold("#UP", Phase::Pending, now);
  hold("#UA", Phase::Approved, now);
  keepCopy("#U1");
  keepCopy("#U2");
  keepCopy("#U3", true);
  tw_test::LogCapture log;
  logind->announce(true);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return log.count("[Reprint] machine suspending") == 1; }, 5000));
  // Three copies are the two printed ones and the parked one. The approved #UA is not in the
  // count, as it stays held and queued through the sleep.
  EXPECT_EQ(log.countExact(Logger::INFO,
                           "[Reprint] machine suspending; 3 kept cop(ies) and 1 pending reprint request(s) wiped"),
            1);
  EXPECT_EQ(log.count("printed cop(ies) wiped"), 0);
  EXPECT_FALSE(held("#UP"));
  EXPECT_EQ(lastState("#UP"), S("expired"));
  EXPECT_EQ(reported("#UP"), std::vector<std::string>{"expired"});
  EXPECT_TRUE(held("#UA"));
  EXPECT_TRUE(queuedFree("#UA"));
  EXPECT_EQ(copiesHeld(), 0u);
  // The inhibitor is what keeps the machine awake during the wipe, so it has to be let go once the
  // wipe is done.
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return logind->held() == 0; }, 5000)) << "the machine may sleep";

  const int linesBefore = log.count("[Reprint]");
  logind->announce(false);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return logind->held() == 1; }, 5000));
  // One call at the start and one after the resume; the second startReprintSweep() above made
  // none.
  EXPECT_EQ(logind->calls().size(), 2);
  WindowHarness::pump(100);
  EXPECT_EQ(log.count("[Reprint]"), linesBefore);
  EXPECT_TRUE(held("#UA") && queuedFree("#UA"));

  // With nothing retained the line still says so.
  logind->announce(true);
  ASSERT_TRUE(WindowHarness::pumpUntil(
      [&] {
        return log.countExact(Logger::INFO,
                              "[Reprint] machine suspending; 0 kept cop(ies) and 0 pending reprint request(s) wiped") ==
               1;
      },
      5000));
}

}  // namespace
