// The active-job card on the window's clock, and the queue message the
// phones get (read at the stand-in service).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QJsonDocument>
#include <QProgressBar>
#include <QSettings>

#include <atomic>
#include <thread>

#include "spooler/spool_watch.h"
#include "support/fake_spooler_port.h"
#include "support/qt_text.h"
#include "support/status_window.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/ui_tables.h"

namespace {

using tw_test::WindowHarness;

// The tests put a job on the card with startCard, move the clock by adding to now, and read the
// outcome from the card, its widgets, the messages sent to the phones or the stored settings. No
// test here has to wait for real time to pass in order to age a job.
class ActiveCard : public tw_test::StatusWindow {
 protected:
  // Gives the first entry with this token, or an empty object if there is none. Callers read
  // numbers with toInt(-1), so that a missing entry or field shows as -1 and cannot pass for 0.
  QJsonObject entry(const QJsonArray& q, const char* token) {
    for (const QJsonValue& v : q)
      if (v.toObject().value("token").toString() == S(token)) return v.toObject();
    return QJsonObject();
  }
  QProgressBar* bar() { return w->findChild<QProgressBar*>(S("activeJobProgress")); }
  // The key ends in the card's printer name in lower case. While no speed has been stored the
  // result is an invalid QVariant, which the tests use to tell "nothing learned" from a value.
  QVariant storedSpeed() { return QSettings(S("tarnwick"), S("PrinterTimings")).value(S("speed_card printer")); }
};

TEST_F(ActiveCard, SheetsPerCopy) {
  // Duplex puts two pages on a sheet and rounds up, so 5 pages need 3 sheets; simplex needs one
  // for each page. A job with 0 pages still counts as one sheet.
  struct Case {
    int pages;
    bool duplex;
    int sheets;
  } cases[] = {{1, true, 1}, {2, true, 1}, {3, true, 2}, {5, true, 3}, {0, false, 1}, {4, false, 4}};
  for (const Case& c : cases) {
    startCard("#S", c.pages, 1, c.duplex);
    EXPECT_EQ(card().sheets, c.sheets) << c.pages << (c.duplex ? " duplex" : " simplex");
  }
}

TEST_F(ActiveCard, TheEstimateAndTheActiveEntrysWaitingTime) {
  startCard("#E", 4, 2, false);
  // 4 pages times 2 copies at 2500 ms a page, the speed used while none has been learned. After
  // 5000 ms there are 15000 left, the 15 seconds expected below.
  EXPECT_EQ(card().estimateMs, 20000);
  now += 5000;
  w->broadcastQueueUpdate();
  const QJsonObject e = entry(lastQueue(), "#E");
  EXPECT_EQ(e.value("status").toString(), S("PRINTING"));
  EXPECT_EQ(e.value("etaSeconds").toInt(-1), 15);
}

TEST_F(ActiveCard, AStallDoesNotCountAndHidesTheWaitingTime) {
  row("#R", "QUEUED", 2);
  startCard("#E", 4, 2, false);
  now += 2000;
  // The clock stands at 2000 ms of printing when the stall begins. The 10000 ms until it is lifted
  // must not count as progress.
  w->setActiveJobStalled(true);
  now += 5000;
  w->broadcastQueueUpdate();
  const QJsonArray q = lastQueue();
  EXPECT_EQ(entry(q, "#E").value("status").toString(), S("PAUSED"));
  // The field is left out altogether, not sent as 0, which a phone would read as "ready now".
  EXPECT_FALSE(entry(q, "#E").contains("etaSeconds"));
  // The stalled job has no known time left, so the waiting row counts only its own 2 pages: 2
  // times 2500 ms is 5 seconds.
  EXPECT_EQ(entry(q, "#R").value("etaSeconds").toInt(-1), 5);  // 2 pages from 0
  now += 5000;
  w->setActiveJobStalled(false);
  now += 3000;
  // 2000 ms before the stall and 3000 after it make 5000, although the clock has moved by 15000.
  EXPECT_EQ(card().effectiveElapsedMs(now), 5000);
}

TEST_F(ActiveCard, WaitingRowsAddTheirPagesTimesCopiesOnePerJob) {
  row("#E", "PRINTING");
  row("#R1", "QUEUED", 3, 1);
  // A job not yet paid for is neither listed nor waited for: its 5 pages would add 12.5 seconds to
  // the row behind it.
  row("#STAGED", "AWAITING_PAYMENT", 5, 1);
  row("#R2", "QUEUED", 1, 2);
  startCard("#E", 2, 1, false);  // 5000 ms
  now += 1000;                   // 4000 ms left
  w->broadcastQueueUpdate();
  const QJsonArray q = lastQueue();
  // The card's job also has a row but is listed once, so the three entries are #E, #R1 and #R2.
  ASSERT_EQ(q.size(), 3) << QJsonDocument(q).toJson().toStdString();
  EXPECT_EQ(q[0].toObject().value("token").toString(), S("#E"));
  // 4000 ms left on the card plus 3 pages at 2500 make 11500, sent as 11 because the fraction is
  // dropped.
  EXPECT_EQ(q[1].toObject().value("etaSeconds").toInt(), 11);
  // The wait adds up along the queue: 11500 plus 1 page times 2 copies at 2500 is 16500, sent as
  // 16.
  EXPECT_EQ(q[2].toObject().value("etaSeconds").toInt(), 16);
  EXPECT_EQ(q[2].toObject().value("receivedAtMs").toInt(), 1000);
}

TEST_F(ActiveCard, APhoneHearsOnlyOfAChange) {
  startCard("#E", 4, 1, false);  // the start tells 0
  now += 2500;
  // 2500 of the estimated 10000 ms is 25 percent. The second call finds the same percent and
  // status and must send nothing, which leaves two messages with the one from the start.
  w->refreshActiveJobProgress();
  w->refreshActiveJobProgress();
  const auto msgs = told("PRINT_PROGRESS", "#E");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].value("percent").toInt(), 0);
  EXPECT_EQ(msgs[1].value("percent").toInt(), 25);
  EXPECT_EQ(msgs[1].value("status").toString(), S("PRINTING"));
  EXPECT_EQ(bar()->value(), 25);
}

TEST_F(ActiveCard, OnlyACleanJobLongerThan200MsTeachesTheSpeed) {
  startCard("#Q", 1, 1, false);
  // The job ends well, but 150 ms is too short to say anything about the printer's speed.
  now += 150;
  w->stopJobProgressTimer(true);
  EXPECT_FALSE(storedSpeed().isValid());

  startCard("#F", 4, 1, false);
  now += 5000;
  w->refreshActiveJobProgress();
  // The argument false marks an end that was not clean. The bar stays at the 50 percent it had
  // reached, 5000 of 10000 ms, and no speed is stored.
  w->stopJobProgressTimer(false);
  EXPECT_EQ(bar()->value(), 50);
  EXPECT_FALSE(storedSpeed().isValid());

  startCard("#OK", 1, 1, false);
  now += 5000;
  w->stopJobProgressTimer(true);
  EXPECT_EQ(bar()->value(), 100);
  // One page in 5000 ms is blended in at 30 percent with 70 percent of the old speed: 1750 + 1500
  // = 3250. The old speed is still 2500, so neither job above has changed it.
  EXPECT_DOUBLE_EQ(storedSpeed().toDouble(), 2500 * 0.7 + 5000 * 0.3);
}

TEST_F(ActiveCard, TheJobAfterADuplexJobStartsAtZero) {
  startCard("#D", 4, 1, true);
  // The planned passes, the pass that has left the spooler and the time of the last data are all
  // state of this one job. Each must be cleared when the next job starts, or that job would begin
  // part way along.
  w->planActiveJobPasses(S("#D"), {2, 2});
  w->noteActiveJobPassLeftSpooler(S("#D"), 1);
  card().lastDataSent(now + 1000);
  w->stopJobProgressTimer(true);
  startCard("#N", 4, 1, false);
  EXPECT_EQ(card().percentAt(now), 0);
  EXPECT_TRUE(card().passPages.empty());
  EXPECT_EQ(card().lastByteElapsedMs, 0);
}

TEST_F(ActiveCard, AQueueRequestFromAnotherThreadIsSentByTheEventLoop) {
  // Messages may have gone out while the window was built, so the test counts from here and not
  // from zero.
  const std::size_t before = h.phoneMessages("QUEUE_UPDATE").size();
  std::thread node([&] { w->requestQueueBroadcast(); });
  // The request has been made in full once the thread is joined, yet nothing is sent until this
  // thread runs its event loop. That keeps the window's data in the hands of one thread.
  node.join();
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), before);
  WindowHarness::pump(30);
  EXPECT_EQ(h.phoneMessages("QUEUE_UPDATE").size(), before + 1);
}

// --- The idle card: what stops a job from printing, and what to do ---------

using tw_test::S;

TEST(IdleCard, TheFirstBlockerAndItsActionElseReady) {
  PrinterAvailabilityState paused;
  paused.known = true;
  paused.reason = S("Printer is paused - resume it in CUPS");
  paused.reasonCode = S("work_offline");
  // A copy that keeps the reason code work_offline, so the case below shows that the jam flag
  // outranks the code when the pill is chosen.
  PrinterAvailabilityState jammed = paused;
  jammed.jammed = true;
  jammed.reason = S("Paper jam.");
  // Starts from facts with nothing in the way and lets each case change just what it is about, so
  // the words can be traced to that change.
  const auto facts = [](auto change) {
    IdleCardFacts f;
    f.nodeKnown = true;
    f.printers = 1;
    change(f);
    return f;
  };
  // Two cases carry two blockers to fix their order: not signed in comes before offline, and a
  // silent print service before a printer count of 0. Facts with no node set still read as ready.
  const struct {
    const char* name;
    IdleCardFacts f;
    const char* pill;
    const char* variant;
    const char* hint;  // a part of the hint
  } cases[] = {
      {"ready", facts([](IdleCardFacts&) {}), "Ready", "success", "as soon as a customer sends one"},
      {"no node yet", IdleCardFacts(), "Ready", "success", "as soon as a customer sends one"},
      {"not signed in", facts([](IdleCardFacts& f) { f.activation = 0; f.connected = false; }), "Not signed in",
       "danger", "press Sign in under Account"},
      {"suspended", facts([](IdleCardFacts& f) { f.activation = 2; }), "Account suspended", "danger",
       "Contact support"},
      {"offline", facts([](IdleCardFacts& f) { f.connected = false; }), "Offline", "danger", "reconnecting"},
      {"cups down", facts([](IdleCardFacts& f) { f.printServiceAnswered = false; f.printers = 0; }),
       "No print service", "danger", "sudo systemctl start cups"},
      {"no printer", facts([](IdleCardFacts& f) { f.printers = 0; }), "No printer", "warning", "then press Refresh"},
      {"paused", facts([&](IdleCardFacts& f) { f.availability = paused; }), "Printer not ready", "danger",
       "Printer is paused - resume it in CUPS. Jobs wait in the queue"},
      {"jammed", facts([&](IdleCardFacts& f) { f.availability = jammed; }), "Paper jam", "danger",
       "Paper jam. Jobs wait"},
      {"auto-print off", facts([](IdleCardFacts& f) { f.autoPrint = false; }), "Not taking jobs", "warning",
       "new jobs are turned away"},
  };
  for (const auto& c : cases) {
    const IdleCardWords words = idleCardWords(c.f);
    EXPECT_EQ(words.pill, S(c.pill)) << c.name;
    // The variant is a plain C string, so its characters are compared; EXPECT_EQ would compare the
    // two pointers.
    EXPECT_STREQ(words.variant, c.variant) << c.name;
    EXPECT_TRUE(words.hint.contains(S(c.hint))) << c.name << ": " << words.hint.toStdString();
  }
}

// Finds the label by its object name, which must exist in the window, since the result is used at
// once.
QString cardText(PrinterNodeMainWindow& w, const char* name) {
  return w.findChild<QLabel*>(S(name))->text();
}

TEST(IdleCard, TheWindowFollowsTheConnectionThePrinterAndTheAutoPrintBox) {
  WindowTestAccess::holdPrinterStarts(true);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  h.attachNode();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return cardText(w, "activeJobStatePill") == S("Ready"); }, 5000))
      << cardText(w, "activeJobStatePill").toStdString();

  // News of the connection reaches the card through the event loop, so the test pumps until the
  // pill changes, for at most 5 seconds.
  w.notifyConnectionState(false, "down");
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return cardText(w, "activeJobStatePill") == S("Offline"); }, 5000));
  EXPECT_TRUE(w.findChild<QLabel*>(S("outletCodePill"))->toolTip().contains(S("reconnecting")));
  w.notifyConnectionState(true, "up");
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return cardText(w, "activeJobStatePill") == S("Ready"); }, 5000));

  // Called on the window's own thread, this changes the card before it returns, so no pumping is
  // needed. The same holds for the auto-print box below.
  w.applyPrinterAvailability(false, S("Printer is paused - resume it in CUPS"), S("laser"), false, S("work_offline"));
  EXPECT_EQ(cardText(w, "activeJobStatePill"), S("Printer not ready"));
  EXPECT_TRUE(cardText(w, "activeJobHintLabel").startsWith(S("Printer is paused - resume it in CUPS.")));
  // A ready printer with an empty reason and code takes back the blocker set above; were any of it
  // kept, the pill could not return to Ready.
  w.applyPrinterAvailability(true, QString(), S("laser"), false, QString());
  EXPECT_EQ(cardText(w, "activeJobStatePill"), S("Ready"));

  QCheckBox* autoPrint = WindowTestAccess::autoPrint(w);
  autoPrint->setChecked(false);
  EXPECT_EQ(cardText(w, "activeJobStatePill"), S("Not taking jobs"));
  autoPrint->setChecked(true);
  EXPECT_EQ(cardText(w, "activeJobStatePill"), S("Ready"));

  h.node().deactivate(InactiveReason::signed_out);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return cardText(w, "activeJobStatePill") == S("Not signed in"); }, 5000));
  h.destroy();
}

TEST(IdleCard, APrintServiceThatDoesNotAnswerIsNotCalledNoPrinters) {
  tw_test::FakeSpoolerPort spooler;
  // Listing the printers now fails with an error instead of giving an empty list, which is the
  // difference this test is about. It is set before the window is built, so its first refresh
  // meets it too.
  spooler.refuse(tw_test::FakeSpoolerPort::Op::EnumPrinters, 1001);
  WindowTestAccess::holdPrinterStarts(true);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  // Lets the refresh that may run from the start end first, so that the one asked for next does
  // not meet it half way.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 10000));
  w.handleRefreshPrinters();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return cardText(w, "activeJobStatePill") == S("No print service"); },
                                       10000))
      << cardText(w, "activeJobStatePill").toStdString();
  auto* list = w.findChild<QListWidget*>(S("printerList"));
  ASSERT_NE(list, nullptr);
  // The only item is the message itself, so the list does not look empty and names no printer.
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), S("The CUPS print service is not running"));
  EXPECT_EQ(cardText(w, "printerCountLabel"), S("Print service not running"));
  h.destroy();
}

TEST(IdleCard, AJamOnTheCardsJobPaintsItsPrinterJammedAndItsEndPaintsItBack) {
  tw_test::FakeSpoolerPort spooler;
  spooler.addPrinter("laser");
  spooler.setDefaultPrinter("laser");
  WindowTestAccess::holdPrinterStarts(true);
  WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  // Atomic because the refresh may call the reader on a thread other than the one that sets the
  // flag.
  std::atomic<bool> jam{false};
  WindowTestAccess::setRefreshReader(w, [&](const QString&) {
    PrinterReadiness r;
    r.ready = !jam.load();
    if (jam.load()) {
      r.reason = S("Paper jam");
      r.jammed = true;
    }
    return r;
  });
  auto* list = w.findChild<QListWidget*>(S("printerList"));
  ASSERT_NE(list, nullptr);
  // The count is checked first, so there is no item(0) on an empty list, and rowReady(false) means
  // a printer that is listed and not ready, not a missing one.
  const auto rowReady = [&](bool ready) {
    return list->count() == 1 && list->item(0)->data(PrinterRowDelegate::ReadyRole).toBool() == ready;
  };
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 10000));
  w.handleRefreshPrinters();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return rowReady(true); }, 10000));

  const QString token = S("#TRK-0000000077");
  // The card has to hold this job and know its printer before the status comes, as the status
  // itself names no printer.
  w.startJobProgressTimer(token, S("j.pdf"), S("laser"), 1, 1, false);
  // Set before the status is handed in, so the refresh it leads to already reads the jam. The test
  // asks for no refresh itself: the row must change because of the status alone.
  jam = true;
  w.handleJobStatus(QString(), token, S("j.pdf"), 0, S("PAPER_JAM"), 0, 1);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return rowReady(false); }, 10000));
  EXPECT_TRUE(list->item(0)->toolTip().contains(S("Paper jam"))) << list->item(0)->toolTip().toStdString();

  jam = false;
  // A refresh still under way is left to finish, so the one that follows the next status starts
  // with the jam already gone.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !WindowTestAccess::refreshRunning(w); }, 10000));
  w.handleJobStatus(QString(), token, S("j.pdf"), 0, S("PRINTING"), 0, 1);
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return rowReady(true); }, 10000));
  // The reader holds a reference to jam, which is declared after h and would be destroyed before
  // it. Ending the window here keeps the reader from outliving the flag.
  h.destroy();
}

}  // namespace

// Past its expected time with nothing moving, the card says so instead of
// standing at its cap without a word; a change of the job ends it.
TEST_F(ActiveCard, TheCardSaysHowLongThePrinterHasNotMoved) {
  startCard("#Q", 1);
  // Shortened by hand so that the job is soon past its expected time; the silence after that is
  // what the test measures.
  card().estimateMs = 3000;
  status("#Q", "PRINTING");
  auto hint = [&] { return w->findChild<QLabel*>(S("activeJobHintLabel"))->text(); };
  const QString printing = hint();
  now += 14000;
  w->refreshActiveJobProgress();
  EXPECT_EQ(hint(), printing);  // not long enough yet
  // 14000 + 46000 ms make the 60 seconds named in the hint.
  now += 46000;
  // The smallest window leaves the label the least room, and it has to be shown for its layout to
  // be worked out.
  w->resize(w->minimumSize());
  w->show();
  w->refreshActiveJobProgress();
  EXPECT_EQ(hint(), S("Card Printer has not moved for 60 s.")) << "it names the printer";
  // One line beside the bar, not a thin column.
  auto* label = w->findChild<QLabel*>(S("activeJobHintLabel"));
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return label->isVisible(); }, 2000));
  WindowHarness::pump(50);
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(hint())) << label->width() << " px wide";
  status("#Q", "PAPER_OUT");
  EXPECT_FALSE(hint().contains(S("has not moved")));
  // Another minute without movement, this time under a known stall: the tick must not put the
  // general words over those for the paper.
  now += 60000;
  w->refreshActiveJobProgress();
  EXPECT_FALSE(hint().contains(S("has not moved"))) << "a stall has its own words";
}

// Once CUPS has sent the whole job the card says "Finishing", as its row does,
// not "Printing".
TEST_F(ActiveCard, AJobWhoseLastSheetsAreComingOutReadsFinishingOnTheCardAndTheRow) {
  startCard("#S", 4);
  status("#S", "PRINTING");
  auto* pill = w->findChild<QLabel*>(S("activeJobStatePill"));
  auto* hint = w->findChild<QLabel*>(S("activeJobHintLabel"));
  EXPECT_EQ(pill->text(), S("Printing"));
  PrintJob job;
  job.token = "#S";
  job.fileName = "S.pdf";
  job.status = "PRINTING";
  job.pages = 4;
  // The status stays PRINTING, so only this flag can turn the word into "Finishing".
  job.settling = true;
  // The job is reported from another thread, as a tracker would do it, and shows only after the
  // event loop has run.
  std::thread tracker([&] { w->notifyJobStatus(job); });
  tracker.join();
  WindowHarness::pump(30);
  PrintJobModel* waiting = WindowTestAccess::waiting(*w);
  ASSERT_EQ(waiting->rowCount(), 1);
  EXPECT_EQ(waiting->data(waiting->index(0, PrintJobModel::StatusColumn)).toString(), S("Finishing"));
  EXPECT_EQ(pill->text(), S("Finishing"));
  EXPECT_TRUE(hint->text().startsWith(S("Finishing"))) << hint->text().toStdString();
}

TEST_F(ActiveCard, AStallToldAgainCarriesTheHintItWasToldWith) {
  startCard("#J", 4, 1, false);
  now += 1000;
  w->setActiveJobStalled(true);
  card().lastPhoneStatus = S("PAPER_JAM");
  // No real percentage is -1, so the next tick sees a change and sends the message again, with the
  // stall status set above.
  card().lastPhonePercent = -1;  // so that the tick tells the phone again
  w->refreshActiveJobProgress();
  const auto msgs = told("PRINT_PROGRESS", "#J");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().value("status").toString(), S("PAPER_JAM"));
  // The expected text is looked up by the same status code, so the repeated message must not lose
  // its hint or carry that of another stall.
  EXPECT_EQ(msgs.back().value("error").toString(), QString::fromUtf8(spoolStallHint("PAPER_JAM")));
}
