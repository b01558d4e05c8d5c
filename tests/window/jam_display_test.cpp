// Held jobs on the phones (through the real node at the stand-in) and on the
// counter's jam banner, built from the window's hold book.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include <thread>

#include "support/status_window.h"

namespace {

using tw_test::WindowHarness;
using A = WindowTestAccess;

// The tests here put holds into the window's book themselves, without a print, then call the
// window's broadcast or banner methods and read what the phone was sent or what the widgets say.
// Changing the book alone shows nothing: a broadcast or refreshJamBanner() has to follow.
class JamDisplay : public tw_test::StatusWindow {
 protected:
  // Parks a hold straight into the book at the window's clock.
  void hold(const char* token, const char* reason, bool billed = false, int pagesOut = -1, qint64 paise = 0,
            HoldCause cause = HoldCause::paper_jam) {
    // This local h hides the fixture's harness of the same name for the length of the method.
    JamHold h;
    h.record = row(token, "AWAITING_DECISION", 4);
    // A sum above zero makes it a hold paid online, which changes the banner's hint and what
    // happens when nobody answers.
    h.record.paidPaise = paise;
    h.record.fileSize = 2048;
    h.reason = S(reason);
    h.billed = billed;
    h.pagesOut = pagesOut;
    h.cause = cause;
    // This picks the time to decide for an unbilled hold: a paper jam counts as having reached the
    // printer and gets 30 minutes, an unconfirmed print gets 10.
    h.reachedPrinter = cause == HoldCause::paper_jam;
    parkJammedJob(A::jamHolds(*w), std::move(h), now, nullptr);
  }
  template <class T>
  T* widget(const char* name) {
    // The lookup is by Qt object name and gives null when the window has no such child of that
    // type.
    return w->findChild<T*>(S(name));
  }
  QGroupBox* banner() { return widget<QGroupBox>("jamBanner"); }
  QString title() { return widget<QLabel>("jamTitleLabel")->text(); }
  QString hint() { return widget<QLabel>("jamHintLabel")->text(); }
};

TEST_F(JamDisplay, AHoldsEndingCarriesItsPercentItsErrorOnlyWhenGivenAndAQueueUpdate) {
  const struct {
    const char* status;
    const char* error;
    int percent;
  } cases[] = {{"COMPLETED", "", 100}, {"FAILED", "The paper jam was not resolved in time.", 0},
               {"REFUNDED", "", 0},    {"QUEUED", "", 0},
               {"AWAITING_DECISION", "Paper jam", 0}};
  for (const auto& c : cases) {
    const PrintJobRecord r = row("#D1", "AWAITING_DECISION");
    // The messages pile up over the rows, so each row is measured against the count just before
    // its own call.
    const std::size_t queuesBefore = h.phoneMessages("QUEUE_UPDATE").size();
    // The extra "status" collides with the real one on purpose, to show which of the two wins.
    w->broadcastJamState(r, S(c.status), S(c.error), QJsonObject{{"jamDeadlineMs", 5}, {"status", "X"}});
    const QJsonObject o = told("PRINT_PROGRESS", "#D1").back();
    // The default of -1 tells a missing percent from a real 0, which four of the five rows expect.
    EXPECT_EQ(o.value("percent").toInt(-1), c.percent) << c.status;
    EXPECT_EQ(o.value("jobId").toString(), S("#D1"));
    // An empty error must leave the key out altogether; the next check alone could not tell, since
    // a missing key also reads as an empty string.
    EXPECT_EQ(o.contains("error"), *c.error != 0) << c.status;
    EXPECT_EQ(o.value("error").toString(), S(c.error));
    EXPECT_EQ(o.value("jamDeadlineMs").toInt(), 5);
    EXPECT_EQ(o.value("status").toString(), S("X")) << "the extra keys go in last";
    EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), queuesBefore + 1) << c.status;
  }
}

TEST_F(JamDisplay, HoldsAreQueueEntriesAndAreSentAgainInParkOrderWhenAPhoneAsks) {
  hold("#D2", "Paper jam");
  JamHold second;
  second.record = row("#D3", "AWAITING_DECISION");
  // A receipt time of 0 stands for none, so the queue entry below must leave the key out instead
  // of sending 0.
  second.record.receivedAtMs = 0;
  parkJammedJob(A::jamHolds(*w), std::move(second), now, nullptr);
  ASSERT_TRUE(requestJamRemedy(A::jamHolds(*w), S("#D2"), JamRemedy::reprint, S("2-3")));

  w->broadcastQueueUpdate();
  const QJsonArray q = lastQueue();
  std::vector<QJsonObject> entries;
  for (const QJsonValue& v : q)
    if (v.toObject().value("status").toString() == S("AWAITING_DECISION")) entries.push_back(v.toObject());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].value("token").toString(), S("#D2"));
  EXPECT_EQ(entries[0].value("fileSize").toInt(), 2048);
  EXPECT_EQ(entries[0].value("error").toString(), S("Paper jam"));
  EXPECT_EQ(entries[0].value("receivedAtMs").toDouble(), 1000.0);
  EXPECT_EQ(entries[0].value("progress").toInt(-1), 0);
  EXPECT_FALSE(entries[0].contains("etaSeconds"));
  // A queue entry carries "error" even when the hold has no reason, unlike the progress message
  // further down, which drops the key.
  EXPECT_TRUE(entries[1].contains("error"));
  EXPECT_EQ(entries[1].value("error").toString(), S(""));
  EXPECT_FALSE(entries[1].contains("receivedAtMs"));

  now += 60000;
  const std::size_t before = h.phoneMessages("PRINT_PROGRESS").size();
  // The call comes from another thread, and join() only shows that it returned. The messages are
  // counted after pumping the event loop.
  std::thread network([&] { w->rebroadcastJamStates(); });
  network.join();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return h.phoneMessages("PRINT_PROGRESS").size() >= before + 2; }, 3000));
  const std::vector<QJsonObject> all = h.phoneMessages("PRINT_PROGRESS");
  // The wait stops at two or more, so this exact count is what catches a hold sent twice.
  ASSERT_EQ(all.size(), before + 2);
  const QJsonObject a = all[before];
  const QJsonObject b = all[before + 1];
  EXPECT_EQ(a.value("token").toString(), S("#D2"));
  EXPECT_EQ(b.value("token").toString(), S("#D3"));
  EXPECT_EQ(a.value("status").toString(), S("AWAITING_DECISION"));
  EXPECT_EQ(a.value("error").toString(), S("Paper jam"));
  // The deadline is the time left, not a moment on the clock: 30 minutes less the one that passed
  // gives 29 * 60000 = 1740000 ms.
  EXPECT_EQ(a.value("jamDeadlineMs").toDouble(), 29.0 * 60000);
  EXPECT_EQ(a.value("jamRequest").toObject().value("pages").toString(), S("2-3"));
  EXPECT_FALSE(b.contains("error"));
  EXPECT_FALSE(b.contains("jamRequest"));
}

TEST_F(JamDisplay, TheBannerShowsTheOldestHoldAndHidesWithTheLast) {
  ASSERT_NE(banner(), nullptr);
  PrintJobRecord ordered = row("#D4", "AWAITING_DECISION", 4);
  ordered.orderDay = S("2026-01-30");
  ordered.orderSeq = 7;
  JamHold first;
  first.record = ordered;
  first.reason = S("Paper jam");
  first.billed = true;
  first.pagesOut = 4;
  parkJammedJob(A::jamHolds(*w), std::move(first), now, nullptr);
  std::thread other([&] { w->refreshJamBanner(); });
  other.join();
  // isHidden() reads the widget's own flag, so the check holds whether or not the window itself is
  // on the screen.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !banner()->isHidden(); }, 3000));
  EXPECT_EQ(banner()->property("jamToken").toString(), S("#D4"));
  EXPECT_EQ(title(), S("Order 3007 - Paper jam"));
  // The sheet sentence comes from pagesOut = 4 and the earnings sentence from billed.
  EXPECT_EQ(hint(), S("Clear the jam, then choose. Nothing is charged or refunded until you do. About 4 sheet(s) came "
                      "out. The printer reported this job as finished, so it is already recorded as earnings. If "
                      "nobody chooses within 30 minutes it closes by itself and the document is discarded."));
  EXPECT_FALSE(widget<QPushButton>("jamKeepChargeButton")->isHidden());
  EXPECT_TRUE(widget<QLabel>("jamRequestPill")->isHidden());

  hold("#D5", "The printer did not confirm this job printed", false, -1, 0, HoldCause::printer_unconfirmed);
  hold("#D6", "Paper jam", false, 0, 900);
  ASSERT_TRUE(requestJamRemedy(A::jamHolds(*w), S("#D4"), JamRemedy::reprint, S("2-3")));
  w->refreshJamBanner();
  // The count leaves out the hold being shown: three are in the book, so two more are waiting.
  EXPECT_EQ(title(), S("Order 3007 - Paper jam (and 2 more waiting for your decision)"));
  EXPECT_TRUE(hint().endsWith(S("Reprint prints the pages the customer chose."))) << hint().toStdString();
  EXPECT_FALSE(widget<QLabel>("jamRequestPill")->isHidden());
  EXPECT_EQ(widget<QLabel>("jamRequestPill")->text(), jamRequestLabel(A::jamHolds(*w).holds.front()));

  // The oldest goes: the cash hold that never printed is shown, without the keep button.
  ASSERT_TRUE(takeJamHold(A::jamHolds(*w), S("#D4"), nullptr));
  // takeJamHold() changes only the book; the banner moves on to the next oldest hold at this
  // refresh.
  w->refreshJamBanner();
  EXPECT_EQ(title(), S("Job #D5 - The printer did not confirm this job printed (and 1 more waiting for your decision)"));
  EXPECT_TRUE(hint().endsWith(S("If nobody chooses within 10 minutes it closes by itself and the document is "
                                "discarded.")));
  // A pagesOut of -1 means the count is not known, so the hint says nothing about sheets.
  EXPECT_FALSE(hint().contains(S("sheet(s)")));
  EXPECT_TRUE(widget<QPushButton>("jamKeepChargeButton")->isHidden());

  ASSERT_TRUE(takeJamHold(A::jamHolds(*w), S("#D5"), nullptr));
  w->refreshJamBanner();
  EXPECT_TRUE(hint().contains(S("This job was paid online: if nobody chooses within 30 minutes the customer is "
                                "refunded automatically")));
  // #D6 is unbilled with 0 sheets out, yet the keep button is back because the customer has
  // already paid 900 paise.
  EXPECT_FALSE(widget<QPushButton>("jamKeepChargeButton")->isHidden());

  ASSERT_TRUE(takeJamHold(A::jamHolds(*w), S("#D6"), nullptr));
  w->refreshJamBanner();
  EXPECT_TRUE(banner()->isHidden());
  // The token is cleared along with hiding, so the banner no longer names a job that has left the
  // book.
  EXPECT_EQ(banner()->property("jamToken").toString(), S(""));
}

}  // namespace
