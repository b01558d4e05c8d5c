// A job's road through the window: arrival, the tables, the print queue.
// Printers are read through the window's seam and the pipeline start is
// recorded, so no page is printed here.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QItemSelectionModel>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>

#include <map>
#include <thread>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "refunds/auto_refund.h"
#include "spooler/spool_pass.h"
#include "spooler/spooler_clock.h"
#include "platform/print_spooler_cups.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/shop_window.h"
#include "support/text_pdf.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"
#include "window/gui_activity.h"

namespace {

using tw_test::WindowHarness;

using tw_test::S;

// 2026-03-10 12:00 local time.
const qint64 kNoon = QDateTime(QDate(2026, 3, 10), QTime(12, 0)).toMSecsSinceEpoch();

// The file name is the token without its first character plus ".pdf", so "#A" gives "A.pdf";
// tokens here therefore start with a one-character prefix. The default arrival time is also the
// fixture's starting clock, so such a row counts as today's.
PrintJobRecord record(const char* token, const char* status, qint64 receivedAtMs = kNoon) {
  PrintJobRecord r;
  r.token = S(token);
  r.fileName = S(token).mid(1) + S(".pdf");
  r.status = S(status);
  r.receivedAtMs = receivedAtMs;
  return r;
}

// A one-page PDF on disk, as a manually printed file.
bool writePdf(const QString& path) {
  // The QFile closes when the function returns, so the bytes are on disk before the caller hands
  // the path to the window. A failed open or an empty write gives false, which the tests assert on
  // before going further.
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(QByteArray::fromStdString(tw_test::textPdf(1))) > 0;
}

// Tokens come out in the model's row order, so a comparison against a list checks the order of the
// rows as well as their presence.
QStringList tokensOf(const PrintJobModel* m) {
  QStringList out;
  for (const PrintJobRecord& r : m->jobs()) out << r.token;
  return out;
}

// The fixture replaces the window's clock, readiness reader and pipeline start with callbacks that
// use its own members. A test steers the window by changing now and ready, and plays the
// pipeline's part by calling the deps kept in started.
class JobFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake printer is described before the window is built, so a question asked during the
    // build already finds "laser" as the default.
    spooler.addPrinter("laser");
    spooler.setDefaultPrinter("laser");
    spooler.setCapabilities("laser", 1, 1);
    w = &h.build();
    // The callback reads the member at every call, so assigning now moves the window's time at
    // once.
    WindowTestAccess::setWallClock(*w, [this] { return now; });
    WindowTestAccess::registry(*w).setPrinterList({S("laser")}, {QString()}, S("laser"));
    PrinterFacts colour;
    colour.colour = true;
    WindowTestAccess::registry(*w).recordFacts({{S("laser"), colour}}, S("laser"));
    // Counting by name lets a test prove that no printer was asked. The reason text given when
    // ready is false is the one the held-queue test looks for in the log.
    WindowTestAccess::setReadinessReader(*w, [this](const QString& name) {
      ++reads[name];
      PrinterReadiness r;
      r.ready = ready;
      if (!ready) r.reason = S("Printer is offline");
      return r;
    });
    // Recording the request ends the matter here: nothing prints and nothing gives the printer
    // back until a test calls releasePrinter from the recorded deps.
    WindowTestAccess::setPipelineStarter(*w, [this](const AutoPrintRequest& req, const PrintPipelineDeps& deps) {
      started.push_back({req, deps});
    });
    h.attachNode();
    // The outlet takes cash: an admitted document is cleared without a ticket.
    h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
  }
  void TearDown() override {
    // The window must go while now, ready, reads and started still exist. They are declared after
    // h, so they would be destroyed before it, and the callbacks installed in SetUp refer to them.
    h.destroy();
    // This switch takes no window, so destroying the window does not reset it; it is put back here
    // for the next test.
    WindowTestAccess::holdPrinterStarts(false);
  }

  // A job admitted to the queue as its arrival would.
  void queueJob(const char* token) {
    // The row is put in the table first and the job is queued second. Queuing also pumps the
    // queue: with a free, ready printer the start is recorded before this returns, otherwise the
    // job stays in the queue. A bare PDF header is enough content because no pipeline reads it.
    PrintJobRecord r = record(token, "QUEUED");
    r.printerName = S("laser");
    w->updateJobRow(r);
    w->enqueuePaidPrint(r, QByteArray("%PDF-1.4"), QString());
  }
  // The whole record of phone messages is searched again at each call, so counts grow over a test
  // and are told apart by token.
  std::vector<QJsonObject> failuresFor(const QString& token) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
      if (o.value("token").toString() == token && o.value("status").toString() == S("FAILED")) out.push_back(o);
    return out;
  }
  PrintJobModel* waiting() { return WindowTestAccess::waiting(*w); }
  PrintJobModel* completed() { return WindowTestAccess::completed(*w); }
  QString label(const char* name) { return w->findChild<QLabel*>(S(name))->text(); }
  // Sets the current row and the selection together through the selection model, as a click on the
  // row would. The row number is the table's own, counted from 0 at the top.
  void selectWaitingRow(int row) {
    QTableView* t = WindowTestAccess::waitingTable(*w);
    t->selectionModel()->setCurrentIndex(t->model()->index(row, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }

  // What a refresh of the printer list finds: the same one printer.
  tw_test::FakeSpoolerPort spooler;
  // Declared after spooler, so it is destroyed first and the fake printer outlives whatever the
  // harness still holds.
  WindowHarness h;
  // Borrowed from the harness, which built it; it must not be used after h.destroy().
  PrinterNodeMainWindow* w = nullptr;
  qint64 now = kNoon;
  bool ready = true;
  std::map<QString, int> reads;
  // One recorded pipeline start. The deps are kept as well as the request because their callbacks
  // are how a test ends a print or begins its tracking.
  struct Start {
    AutoPrintRequest request;
    PrintPipelineDeps deps;
  };
  std::vector<Start> started;
};

// --- The tables -------------------------------------------------------------

TEST_F(JobFlow, TheFinishedTableKeepsTheTenNewest) {
  // All eleven share one arrival time, so the expected order follows the order of the updates. The
  // eleventh pushes #J1 out, leaving #J11 at the top and #J2 at the bottom, while the history
  // keeps all eleven.
  for (int i = 1; i <= 11; ++i) w->updateJobRow(record(QStringLiteral("#J%1").arg(i).toUtf8().constData(), "COMPLETED"));
  ASSERT_EQ(completed()->rowCount(), 10);
  // The newest on top, where the owner looks for the job that just finished.
  EXPECT_EQ(completed()->jobs().front().token, S("#J11"));
  EXPECT_EQ(completed()->jobs().back().token, S("#J2"));
  EXPECT_EQ(WindowTestAccess::history(*w)->rowCount(), 11);
}

// The search box filters what the history table shows, never what the
// window's lookups read; a blank text shows every row again.
TEST_F(JobFlow, TheHistorySearchFiltersTheTableOnly) {
  for (int i = 1; i <= 11; ++i) w->updateJobRow(record(QStringLiteral("#J%1").arg(i).toUtf8().constData(), "COMPLETED"));
  auto* search = w->findChild<QLineEdit*>(S("historySearchEdit"));
  auto* table = w->findChild<QTableView*>(S("historyTable"));
  ASSERT_TRUE(search && table);
  // The blanks around the text are ignored and the rest matches anywhere in the token, so "#J1"
  // also finds #J10 and #J11.
  search->setText(S("  #J1 "));
  EXPECT_EQ(table->model()->rowCount(), 3);  // #J1, #J10, #J11
  EXPECT_EQ(WindowTestAccess::history(*w)->rowCount(), 11);
  PrintJobRecord found;
  // #J5 is hidden by the filter at this moment, yet the lookup must still find it.
  EXPECT_TRUE(w->findJobRecord(S("#J5"), &found));
  // Lower case on purpose: the match ignores case. The history runs oldest first, so #J10 is its
  // row 9, and the single row shown must carry the same first cell.
  search->setText(S("#j10"));
  ASSERT_EQ(table->model()->rowCount(), 1);
  EXPECT_EQ(table->model()->index(0, 0).data().toString(), WindowTestAccess::history(*w)->index(9, 0).data().toString());
  search->setText(S(" "));
  EXPECT_EQ(table->model()->rowCount(), WindowTestAccess::history(*w)->rowCount());
}

TEST_F(JobFlow, UnfinishedPhasesStayInTheWaitingTable) {
  const struct {
    const char* status;
    bool waits;
  } cases[] = {{"QUEUED", true},          {"PRINTING", true},  {"PAPER_JAM", true}, {"AWAITING_PAYMENT", true},
               {"AWAITING_DECISION", true}, {"COMPLETED", false}, {"FAILED", false},  {"COLLECTED", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The row starts out waiting in each case, so a finished status has to move it out of one
    // table and into the other, not merely add it to the right one.
    w->updateJobRow(record("#R", "QUEUED"));
    w->updateJobRow(record("#R", c.status));
    EXPECT_EQ(tokensOf(waiting()).contains(S("#R")), c.waits);
    EXPECT_EQ(tokensOf(completed()).contains(S("#R")), !c.waits);
    // Every case uses the token #R, so a row left behind would decide the next case's result.
    waiting()->clearJobs();
    completed()->clearJobs();
  }
}

TEST_F(JobFlow, TodayCountsTodaysPrintedAndCollectedJobsAndStartsAgainAtMidnight) {
  const qint64 yesterday = kNoon - 24 * 3600 * 1000LL;
  PrintJobRecord a = record("#A", "COMPLETED");
  a.totalPages = 3;
  a.amount = 12.5;
  PrintJobRecord b = record("#B", "COLLECTED");
  b.totalPages = 2;
  b.amount = 10.0;
  w->updateJobRow(a);
  w->updateJobRow(b);
  // Neither of these two rows may count: #C failed and #OLD arrived the day before. That leaves #A
  // and #B: 2 jobs, 3 + 2 = 5 pages and 12.50 + 10.00 = 22.50.
  w->updateJobRow(record("#C", "FAILED"));
  w->updateJobRow(record("#OLD", "COMPLETED", yesterday));
  EXPECT_EQ(label("statsJobsDoneLabel"), S("2"));
  EXPECT_EQ(label("statsPagesPrintedLabel"), S("5"));
  // The literal is split after the rupee sign because a hex escape takes in every hex digit that
  // follows; joined, the 22 would become part of the last escape.
  EXPECT_EQ(label("statsEarningsLabel"), S("\xE2\x82\xB9" "22.50"));

  // Due just after the next local midnight; then the day starts at zero.
  QTimer* midnight = WindowTestAccess::statsMidnightTimer(*w);
  ASSERT_NE(midnight, nullptr);
  EXPECT_TRUE(midnight->isActive());
  // From noon it is 12 hours to midnight, and one second more puts the timer past the change of
  // day: 43,200,000 + 1,000 ms.
  EXPECT_EQ(midnight->interval(), 12 * 3600 * 1000 + 1000);
  // Moves the clock to the instant the timer is due and refreshes the panel directly, so the test
  // need not wait half a day.
  now = kNoon + 12 * 3600 * 1000LL + 1000;
  w->updateStatisticsPanel();
  EXPECT_EQ(label("statsJobsDoneLabel"), S("0"));
  EXPECT_EQ(label("statsEarningsLabel"), S("\xE2\x82\xB9" "0.00"));
}

TEST_F(JobFlow, PrintNowIsOffForAPhoneJobAndTheRowSaysWhy) {
  // This record has no filePath, which is what sets it apart from the row with a file further
  // down.
  w->updateJobRow(record("#P", "QUEUED"));
  auto* printNow = w->findChild<QPushButton*>(S("printNowButton"));
  auto* remove = w->findChild<QPushButton*>(S("deleteJobButton"));
  EXPECT_FALSE(printNow->isEnabled());
  selectWaitingRow(0);
  // Held in memory: nothing to print by hand, but it can still be deleted.
  EXPECT_FALSE(printNow->isEnabled());
  EXPECT_TRUE(printNow->toolTip().contains(S("held in memory"))) << printNow->toolTip().toStdString();
  EXPECT_TRUE(remove->isEnabled());
  // The answer has to be arranged before the double click, because a modal box blocks the call
  // until someone closes it.
  auto box = WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  // A double click follows the same rule as the button: it explains with a message box and starts
  // nothing.
  w->handleWaitingDoubleClicked(WindowTestAccess::waitingTable(*w)->model()->index(0, 0));
  EXPECT_EQ(box->title, S("Prints from the queue"));
  EXPECT_TRUE(started.empty());

  // A row with a file on disk can be printed now.
  const QString path = S("onDisk.pdf");
  ASSERT_TRUE(writePdf(path));
  PrintJobRecord local = record("#L", "QUEUED");
  local.filePath = path;
  w->updateJobRow(local);
  // The waiting table adds new rows at the bottom, so #L is row 1, below #P.
  selectWaitingRow(1);
  EXPECT_TRUE(printNow->isEnabled());
  EXPECT_TRUE(printNow->toolTip().isEmpty());
}

TEST_F(JobFlow, MarkCollectedIsOffForARowThatDidNotPrint) {
  auto* collect = w->findChild<QPushButton*>(S("markCollectedButton"));
  QTableView* table = w->findChild<QTableView*>(S("completedTable"));
  ASSERT_TRUE(collect && table);
  w->updateJobRow(record("#F", "FAILED"));
  w->updateJobRow(record("#OK", "COMPLETED"));
  EXPECT_TRUE(collect->isEnabled());  // nothing selected: it says to select a job
  const struct {
    int row;
    bool enabled;
    const char* tip;
  } cases[] = {{1, false, "did not print"}, {0, true, "picked up"}};  // the newest on top
  // The order of the cases matters: the loop ends with row 0 selected, so the click after it marks
  // the printed job #OK and not the failed one.
  for (const auto& c : cases) {
    table->selectionModel()->setCurrentIndex(table->model()->index(c.row, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(collect->isEnabled(), c.enabled) << c.row;
    EXPECT_TRUE(collect->toolTip().contains(S(c.tip))) << collect->toolTip().toStdString();
  }
  // Collected while selected: the button follows the row.
  collect->click();
  EXPECT_FALSE(collect->isEnabled());
  EXPECT_TRUE(collect->toolTip().contains(S("already marked collected"))) << collect->toolTip().toStdString();
}

TEST_F(JobFlow, AFileNoTableKnowsPrintsUnderASpoolToken) {
  const QString path = S("loose.pdf");
  ASSERT_TRUE(writePdf(path));
  w->printJobFile(path, false);
  // The start is recorded before printJobFile returns. With no record for the path, the token is
  // "#SPOOL-" plus the file name, and the default printer is used.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].request.token, S("#SPOOL-loose.pdf"));
  EXPECT_EQ(started[0].request.fileName, S("loose.pdf"));
  EXPECT_EQ(started[0].request.printerName, S("laser"));
}

TEST_F(JobFlow, ClearQueueGoesBottomUpAndTellsEachPhone) {
  for (const char* t : {"#Q1", "#Q2", "#Q3"}) {
    // Each job is saved in the job store as well as shown in the window, so the later check on
    // loadJobsQuietly proves that clearing empties both.
    saveJob(record(t, "QUEUED"));
    w->updateJobRow(record(t, "QUEUED"));
  }
  // The answers are used in order, Yes for the question and Ok for the summary, and must be in
  // place before the handler opens its first box.
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  w->handleClearQueue();
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0].title, S("Clear print queue"));
  // It asks about what it removes: finished jobs stay where they are.
  EXPECT_EQ((*boxes)[0].text, S("Remove the jobs waiting to print? Jobs paid online and the job printing now stay; "
                                "finished jobs stay in Finished recently and the history."));
  EXPECT_EQ((*boxes)[1].text, S("Removed 3 jobs from the queue."));
  EXPECT_EQ(waiting()->rowCount(), 0);
  EXPECT_TRUE(loadJobsQuietly().empty());
  // Gone from the history at once, not left there as "Queued".
  EXPECT_EQ(WindowTestAccess::history(*w)->rowCount(), 0);
  EXPECT_FALSE(w->findJobRecord(S("#Q1"), nullptr));
  QStringList told;
  for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
    if (o.value("error").toString() == S("The outlet removed this job; nothing was printed.")) told << o.value("token").toString();
  // The messages come in reverse row order because removal starts at the last row; taking a row
  // out then does not shift the rows still to be visited.
  EXPECT_EQ(told, QStringList({S("#Q3"), S("#Q2"), S("#Q1")}));
}

TEST_F(JobFlow, ClearQueueSaysWhichJobsItKeptAndWhy) {
  queueJob("#NOW");  // starts at once: on the printer
  ASSERT_EQ(started.size(), 1u);
  PrintJobRecord paid = record("#PAID", "QUEUED");
  // A paid amount on the record is what makes the job count as paid online; the row itself is
  // otherwise like #GO.
  paid.paidPaise = 2000;
  w->updateJobRow(paid);
  w->updateJobRow(record("#GO", "QUEUED"));
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  w->handleClearQueue();
  ASSERT_EQ(boxes->size(), 2u);
  const QString text = (*boxes)[1].text;
  // Three rows were waiting: #GO is removed, #NOW and #PAID are kept. The text must use the
  // singular for one job and the plural for two.
  EXPECT_TRUE(text.startsWith(S("Removed 1 job from the queue.\n\n2 jobs were kept:"))) << text.toStdString();
  EXPECT_TRUE(text.contains(S("(NOW.pdf) is printing now"))) << text.toStdString();
  EXPECT_TRUE(text.contains(S("(PAID.pdf) was paid online"))) << text.toStdString();
  EXPECT_FALSE(text.contains(S("GO.pdf"))) << text.toStdString();
  EXPECT_EQ(tokensOf(waiting()), QStringList({S("#NOW"), S("#PAID")}));
}

TEST_F(JobFlow, ADeletedJobLeavesTheQueueAndNeverPrints) {
  ready = false;  // held, so it stays queued
  queueJob("#D");
  ASSERT_EQ(WindowTestAccess::printQueue(*w).jobs.size(), 1u);
  selectWaitingRow(0);
  w->handleDeleteSelected();
  // The job lives in two places, the print queue and the table, and deleting has to clear both. A
  // leftover queue entry would print later without any row to show for it.
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).jobs.empty());
  EXPECT_EQ(waiting()->rowCount(), 0);
  ASSERT_EQ(failuresFor(S("#D")).size(), 1u);
  // The fallback of -1 tells a missing percent from a real 0, which a plain toInt() would not.
  EXPECT_EQ(failuresFor(S("#D"))[0].value("percent").toInt(-1), 0);
  // The printer becomes ready and the queue is pumped again, so an entry that survived the
  // deletion would show up as a start here.
  ready = true;
  w->pumpPrintQueue();
  EXPECT_TRUE(started.empty());
}

TEST_F(JobFlow, APaidJobOrThePrintingJobIsNeverDeleted) {
  ready = false;
  // The paid job is just a table row and was not put in the print queue, so the refusal rests on
  // the amount paid.
  PrintJobRecord paid = record("#PAID", "QUEUED");
  paid.paidPaise = 2000;
  w->updateJobRow(paid);
  selectWaitingRow(0);
  auto box = WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  w->handleDeleteSelected();
  EXPECT_EQ(box->title, S("Paid online"));
  EXPECT_EQ(box->text, S("This job was paid for online, so it can't be deleted here. It prints from the queue, or is "
                         "refunded if it cannot print."));
  EXPECT_EQ(waiting()->rowCount(), 1);

  // With the printer ready, #NOW starts as it is queued and becomes the printing job that the next
  // deletion must refuse.
  ready = true;
  queueJob("#NOW");
  ASSERT_EQ(started.size(), 1u);
  // A refusal returns false, keeps the row and sends the phone no failure; a customer must not be
  // told of a removal that did not happen.
  EXPECT_FALSE(w->deleteWaitingJob(S("#NOW"), false));
  EXPECT_TRUE(tokensOf(waiting()).contains(S("#NOW")));
  EXPECT_TRUE(failuresFor(S("#NOW")).empty());
}

TEST_F(JobFlow, AManualPrintDuringAQueuedJobLeavesTheQueueBusy) {
  queueJob("#FIRST");
  queueJob("#SECOND");
  ASSERT_EQ(started.size(), 1u);
  const QString path = S("manual.pdf");
  ASSERT_TRUE(writePdf(path));
  // A manual print does not wait its turn: it starts while #FIRST holds the printer and gets its
  // own release callback in started[1].
  w->printJobFile(path, false);
  ASSERT_EQ(started.size(), 2u);
  started[1].deps.releasePrinter();  // the manual print ends
  WindowHarness::pump(50);
  // The manual print's release must not free the queue, which still belongs to #FIRST; otherwise
  // #SECOND would start on top of it.
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).busy);
  EXPECT_EQ(started.size(), 2u);  // the second job still waits
  started[0].deps.releasePrinter();  // the queued job ends
  WindowHarness::pump(50);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].request.token, S("#SECOND"));
}

// A job the spooler follows keeps the printer after the pipeline is done with
// it, until the spooler's last word; a tracking the pipeline withdrew (its
// print failed) frees it at once.
TEST_F(JobFlow, AJobOnThePrinterKeepsItUntilCupsIsDoneWithIt) {
  // Each spool job sits on the printer for 4 s, then leaves printed.
  const auto onPrinter = [&](const char* token) {
    tw_test::FakeSpoolerPort::Job job;
    job.printer = "laser";
    job.document = (S("tarnwick - ") + jobRef(S(token))).toStdString();
    // The 4 s run on the spooler's clock, not on the fixture's now, so this test waits in real
    // time.
    job.leavesAtMs = spooler_clock::nowMs() + 4000;
    job.timeline = {{0, spool::JOB_STATUS_PRINTING, 0, 1, -1}};
    job.endState = 9;  // CUPS completed it
    spooler.addJob(job);
  };
  queueJob("#A");
  queueJob("#B");
  queueJob("#C");
  ASSERT_EQ(started.size(), 1u);
  onPrinter("#A");
  // Tracking has to begin before the release. The release then finds a job still on the printer
  // and keeps the queue busy, instead of starting #B at once.
  started[0].deps.trackSpoolJob(S("#A"), S("A.pdf"), 100, 1, S("laser"), 1, nullptr);
  started[0].deps.releasePrinter();
  WindowHarness::pump(200);
  EXPECT_EQ(started.size(), 1u);  // the printer still has #A
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).busy);
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return started.size() == 2u; }, 30000));
  EXPECT_EQ(started[1].request.token, S("#B"));
  // #A has left the queue; its wait for the last sheet runs beside #B, and
  // its last word still comes.
  PrintJobRecord a;
  // The last sheet's wait runs in real time, so #A may be completed already or still finishing
  // when #B starts; both are correct here.
  ASSERT_TRUE(w->findJobRecord(S("#A"), &a));
  EXPECT_TRUE(a.status == S("COMPLETED") || a.finishing) << a.status.toStdString();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w->findJobRecord(S("#A"), &a) && a.status == S("COMPLETED"); },
                                       60000));

  // #B's print fails after its tracking began: withdrawn, so #C goes now.
  onPrinter("#B");
  started[1].deps.trackSpoolJob(S("#B"), S("B.pdf"), 100, 1, S("laser"), 1, nullptr);
  // Withdrawn before the release, so the release finds no tracked job and frees the printer.
  withdrawSpoolerTracking("#B");
  started[1].deps.releasePrinter();
  // The limit is below the 4 s that the fake job stays on the printer, so a start within 3 s must
  // come from the withdrawal and not from the job leaving.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return started.size() == 3u; }, 3000));
  EXPECT_EQ(started[2].request.token, S("#C"));
}

TEST_F(JobFlow, TheWaitingRowsMenuPrintsOrDeletes) {
  // The window has to be shown and given time to lay itself out, or the row would have no real
  // position for visualRect to return.
  w->show();
  w->updateJobRow(record("#M", "QUEUED"));
  QTableView* table = WindowTestAccess::waitingTable(*w);
  WindowHarness::pump(100);
  const QPoint pos = table->visualRect(table->model()->index(0, 1)).center();
  QStringList seen;
  // The menu blocks handleWaitingContextMenu until it closes, so the timer is set beforehand and
  // does its work inside the menu's own event loop. The locals it refers to stay alive because the
  // handler has not yet returned.
  QTimer::singleShot(200, [&] {
    QMenu* menu = nullptr;
    // A hidden menu may also be among the top-level widgets, so a visible one is picked.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMenu*>(top)) menu = m->isVisible() ? m : menu;
    if (!menu) return;
    for (QAction* a : menu->actions()) seen << (a->isSeparator() ? S("-") : a->text());
    for (QAction* a : menu->actions())
      if (a->text() == S("Delete job")) a->trigger();
    menu->close();
  });
  w->handleWaitingContextMenu(pos);
  EXPECT_EQ(seen, QStringList({S("Print M.pdf"), S("-"), S("Delete job")}));
  EXPECT_EQ(waiting()->rowCount(), 0);
  EXPECT_EQ(failuresFor(S("#M")).size(), 1u);
  // Outside every row there is no menu.
  seen.clear();
  // Closes a menu if one opens after all, since the call below would otherwise block for good.
  QTimer::singleShot(300, [] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMenu*>(top)) m->close();
  });
  // The same point now lies below the last row, because #M was deleted and the table is empty.
  w->handleWaitingContextMenu(pos);
  EXPECT_TRUE(seen.isEmpty());
}

// --- Arrival ----------------------------------------------------------------

struct Arrival {
  const char* name;
  const char* token;
  const char* fileName;
  QByteArray bytes;
  // Passed on as the last argument of the delivery. The staged case comes to rest at
  // AWAITING_PAYMENT although automatic printing is off, where the same file unstaged is refused.
  bool staged;
  bool autoPrint;
  // Also selects the checks: "PRINTING" means the job is admitted and goes through the queue,
  // while other values mean it must not reach the queue.
  const char* status;  // of the row afterwards
  int totalPages;
  // Differs from totalPages when the document cannot be opened: the broken PDF is expected to give
  // 12 total pages but 0 here.
  int docPages;
  const char* format;
  const char* phoneError;  // the FAILED sentence, or null for none
};

TEST_F(JobFlow, ArrivalFromAnotherThread) {
  const QByteArray jpeg = QByteArray::fromHex("FFD8FFE000104A46494600010100000100010000FFD9");
  const QByteArray word = QByteArray::fromHex("504B0304") + QByteArray("[Content_Types].xml word/document.xml");
  // The page tree's count can be read from the text, but the rest is garbage and the file does not
  // open. That separates a count found in the bytes from one taken from an opened document.
  const QByteArray brokenPdf = QByteArray("%PDF-1.4\n1 0 obj << /Type /Pages /Count 12 >> endobj\ngarbage");
  const Arrival cases[] = {
      {"jpeg without a suffix", "#IMG", "photo", jpeg, false, true, "PRINTING", 1, 1, "PDF", nullptr},
      {"an unopenable pdf", "#CNT", "count.pdf", brokenPdf, false, true, "PRINTING", 12, 0, "PDF", nullptr},
      {"a word file", "#DOC", "letter.docx", word, false, true, "FAILED", 1, 0, "DOCX", ""},
      {"staged, auto-print off", "#STG", "s.jpg", jpeg, true, false, "AWAITING_PAYMENT", 1, 1, "JPG", nullptr},
      {"auto-print off", "#OFF", "o.jpg", jpeg, false, false, "FAILED", 1, 1, "JPG",
       "This outlet has paused automatic printing, so nothing was printed. Send it again later."},
  };
  for (const Arrival& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the log counts of 1 below belong to that case alone.
    tw_test::LogCapture log;
    // Another job holds the printer: refusals never touch it.
    WindowTestAccess::printQueue(*w) = PrintQueueState();
    // A busy printer stops an admitted job at QUEUED, where it can be observed; with a free one it
    // could already be printing when the row is first read. The busy time starts at the fixture's
    // now, so the hold looks fresh.
    WindowTestAccess::printQueue(*w).busy = true;
    WindowTestAccess::printQueue(*w).busySinceMs = now;
    WindowTestAccess::autoPrint(*w)->setChecked(c.autoPrint);
    std::thread delivery([&] {
      const std::vector<unsigned char> bytes(c.bytes.begin(), c.bytes.end());
      w->notifyFileReceived(c.token, c.fileName, bytes, 10.0, "{}", "owner-1", "", c.staged);
    });
    // The join runs no event loop, so the delivery has to return without waiting for the GUI
    // thread; the row then appears while pumpUntil runs the loop.
    delivery.join();
    PrintJobRecord r;
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return w->findJobRecord(S(c.token), &r); }, 20000));
    const std::string ref = jobRef(S(c.token)).toStdString();
    if (QByteArray(c.status) == "PRINTING") {  // admitted
      // Admitted: queued behind the busy job, then started once it ends.
      EXPECT_EQ(r.status, S("QUEUED"));
      // The row can show up before the queue entry does, so the entry is waited for before the
      // printer is released.
      EXPECT_TRUE(WindowHarness::pumpUntil([&] { return WindowTestAccess::printQueue(*w).jobs.size() == 1u; }, 10000));
      w->releasePrinter();
      EXPECT_TRUE(WindowHarness::pumpUntil(
          [&] { return w->findJobRecord(S(c.token), &r) && r.status == S(c.status); }, 10000));
      EXPECT_EQ(log.countExact(Logger::INFO, "[Pay] job " + ref +
                                                 " printing without an online payment (this deployment takes cash)"),
                1);
    } else {
      // A job that is not admitted leaves the queue as it was: still busy with the other job and
      // with nothing added.
      EXPECT_TRUE(WindowTestAccess::printQueue(*w).busy);
      EXPECT_TRUE(WindowTestAccess::printQueue(*w).jobs.empty());
    }
    EXPECT_EQ(r.status, S(c.status));
    EXPECT_EQ(r.totalPages, c.totalPages);
    EXPECT_EQ(r.docPages, c.docPages);
    EXPECT_EQ(r.format, S(c.format));
    const std::vector<QJsonObject> failed = failuresFor(S(c.token));
    if (c.phoneError) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].value("percent").toInt(-1), 0);
      // With no characters in the expected sentence the wording is not compared; one FAILED
      // message at 0 percent is still required.
      if (*c.phoneError) {
        EXPECT_EQ(failed[0].value("error").toString(), S(c.phoneError));
      }
    } else {
      EXPECT_TRUE(failed.empty());
    }
    if (QByteArray(c.name) == "a word file") {
      EXPECT_EQ(log.countPrefix(Logger::WARN, "[HandleFile] refusing job " + ref + ": "), 1);
    }
    if (QByteArray(c.name) == "jpeg without a suffix") {
      EXPECT_EQ(log.countExact(Logger::INFO, "[HandleFile] job " + ref + " is JPEG (by content; extension says 'pdf')"),
                1);
    }
    if (QByteArray(c.name) == "auto-print off") {
      EXPECT_EQ(log.countExact(Logger::INFO, "[AutoPrint] Auto-Print is DISABLED. Job " + ref +
                                                 " was not kept; the customer was told."),
                1);
    }
  }
}

TEST_F(JobFlow, AMissingTokenIsDrawnFreshWithTenDigits) {
  const QByteArray jpeg = QByteArray::fromHex("FFD8FFE000104A46494600010100000100010000FFD9");
  const std::vector<unsigned char> bytes(jpeg.begin(), jpeg.end());
  // The lambda borrows bytes by reference, which holds because the thread is joined within the
  // same statement.
  std::thread([&] { w->notifyFileReceived("a.jpg", bytes, 10.0, "{}"); }).join();
  // The token is not known in advance, so the test waits for the first history row and reads the
  // token from it.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return WindowTestAccess::history(*w)->rowCount() == 1; }, 5000));
  const QString token = WindowTestAccess::history(*w)->jobs().front().token;
  EXPECT_TRUE(QRegularExpression(S("^#TRK-[0-9]{10}$")).match(token).hasMatch()) << token.toStdString();
  // Compares the text, not the pointer: once the arrival is handled, the activity marker must read
  // "idle" again.
  EXPECT_STREQ(g_guiActivity.load(), "idle");
}

// --- The print queue ---------------------------------------------------------

TEST_F(JobFlow, AnEmptyQueueAsksNoPrinter) {
  // With nothing queued, the pump must return before it asks whether a printer is ready, which the
  // empty reads map proves.
  w->pumpPrintQueue();
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(started.empty());
}

TEST_F(JobFlow, OnlyAFailedSandboxCheckHoldsTheQueue) {
  // Verdicts -1 and 0 let the job start; 1 holds it. The holding verdict comes last, so the last
  // phone message belongs to the held job.
  for (int verdict : {-1, 0, 1}) {
    SCOPED_TRACE(verdict);
    // The start recorded in the previous case was not released, so the queue would still be busy
    // and hold the next job for the wrong reason.
    WindowTestAccess::printQueue(*w) = PrintQueueState();
    started.clear();
    WindowTestAccess::setSandboxVerdict(*w, verdict);
    queueJob(verdict < 0 ? "#S0" : verdict == 0 ? "#S1" : "#S2");
    EXPECT_EQ(started.size(), verdict > 0 ? 0u : 1u);
  }
  const std::vector<QJsonObject> told = h.phoneMessages("PRINT_PROGRESS");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().value("status").toString(), S("OFFLINE"));
  EXPECT_EQ(told.back().value("error").toString(),
            S("The document sandbox on this PC is not confining the renderer. Reinstall tarnwick, or check the "
              "Linux render sandbox is on."));
}

TEST_F(JobFlow, AHeldQueueTellsThePhoneEachPumpAndLogsOnlyANewReason) {
  tw_test::LogCapture log;
  ready = false;
  queueJob("#H");
  auto offline = [&] {
    int n = 0;
    for (const QJsonObject& o : h.phoneMessages("PRINT_PROGRESS"))
      n += o.value("token").toString() == S("#H") && o.value("status").toString() == S("OFFLINE");
    return n;
  };
  // The first message comes from the pump that queuing the job sets off.
  EXPECT_EQ(offline(), 1);
  // The queue looks again by itself 8 s later.
  EXPECT_FALSE(WindowHarness::pumpUntil([&] { return offline() == 2; }, 7000));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return offline() == 2; }, 3000));
  // Two pumps told the phone twice, but the reason stayed the same, so the log has one line.
  EXPECT_EQ(log.countExact(Logger::WARN, "[PrintQueue] holding 1 job(s): Printer is offline"), 1);
  EXPECT_TRUE(started.empty());
}

TEST_F(JobFlow, AHoldPastItsLimitFailsTheHeldJobs) {
  ready = false;
  queueJob("#LONG");
  // One millisecond past the limit, by the window's clock; the pump is then called directly
  // instead of waiting for the retry.
  now += kPrintQueueHoldLimitMs + 1;
  w->pumpPrintQueue();
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).jobs.empty());
  PrintJobRecord r;
  ASSERT_TRUE(w->findJobRecord(S("#LONG"), &r));
  EXPECT_EQ(r.status, S("FAILED"));
  EXPECT_EQ(failuresFor(S("#LONG")).size(), 1u);
}

TEST_F(JobFlow, AFreeReprintIsNeverMarkedPrinting) {
  // Put straight into the queue, with no table row and no document bytes. The pump must still take
  // it out, so that it cannot block the jobs behind it.
  PendingPrint p;
  p.record = record("#FREE", "COMPLETED");
  p.freeReprint = true;
  WindowTestAccess::printQueue(*w).jobs.push_back(p);
  w->pumpPrintQueue();
  EXPECT_TRUE(WindowTestAccess::printQueue(*w).jobs.empty());
  EXPECT_TRUE(started.empty());
  PrintJobRecord r;
  // Either outcome is accepted: no row at all, or a row with another status. The status is read
  // only if a record was found.
  EXPECT_FALSE(w->findJobRecord(S("#FREE"), &r) && r.status == S("PRINTING"));
}

TEST_F(JobFlow, TheSecondJobWaitsForTheFirstsRelease) {
  queueJob("#ONE");
  queueJob("#TWO");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].request.token, S("#ONE"));
  PrintJobRecord r;
  ASSERT_TRUE(w->findJobRecord(S("#ONE"), &r));
  // The row changes to PRINTING as the job starts, before the pipeline reports anything.
  EXPECT_EQ(r.status, S("PRINTING"));
  EXPECT_EQ(started[0].deps.printMutex != nullptr, true);
  // The release is what lets the queue move on; the event loop then runs briefly so the next start
  // can take place.
  started[0].deps.releasePrinter();
  WindowHarness::pump(50);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].request.token, S("#TWO"));
}

TEST(LearnedSheetSpeed, KeyIsTheLowerCasedTrimmedName) {
  WindowHarness h;
  QSettings s(S("tarnwick"), S("PrinterTimings"));
  s.setValue(S("speed_laser a"), 1800.0);
  s.setValue(S("speed_default"), 900.0);
  s.sync();
  // "  Laser A " becomes "laser a" after trimming and lower-casing, which gives the stored key
  // "speed_laser a".
  EXPECT_DOUBLE_EQ(storedSheetMs(S("  Laser A ")), 1800.0);
  // An empty name reads the "default" entry, but an unknown printer does not fall back to it and
  // gets 0.0.
  EXPECT_DOUBLE_EQ(storedSheetMs(QString()), 900.0);
  EXPECT_DOUBLE_EQ(storedSheetMs(S("inkjet")), 0.0);
}

}  // namespace
