/*
 * Checks which printer a job is given, what the shop and the customer's phone are told about the
 * choice, and how jobs end when their printer is down or gone. The fixture runs a real main window
 * and node on a fake spooler, with hooks in place of the wall clock and the printer readings. What
 * a printer is worth comes from two places: the registry's last readings, and fresh reads through
 * the hook, which are counted by name so a test can tell whether a printer was asked. Messages
 * from the node collect in one list, which the tests read back by type. Two further tests cover
 * the learned print speeds and the printer summary row.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QSettings>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/job_recovery.h"
#include "jobs/order_number.h"
#include "refunds/jam_remedy.h"
#include "reprints/free_reprint.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/qt_text.h"
#include "support/test_support.h"
#include "support/window_test_access.h"
#include "window/main_window.h"
#include "window/ui_tables.h"

namespace {

using tw_test::S;

// An empty printer name leaves the choice to the node; a name binds the job to that printer.
PrintJobRecord printerJob(const char* token, const char* printer = "", const char* colour = "Black & White") {
  PrintJobRecord r;
  r.token = S(token);
  r.printerName = S(printer);
  r.colorMode = S(colour);
  return r;
}

// laser (the default) and inkjet are ready, epson l3150 is down by its last
// reading; every printer read is counted.
class JobPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object per process and widgets need it, so one that already exists
    // is used as it is.
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    for (const char* n : {"laser", "inkjet", "epson l3150"}) fake.addPrinter(n);
    fake.setDefaultPrinter("laser");
    node = std::make_unique<PrinterNodeApp>(NodeConfig(), QString::fromStdString(tw_test::makeTempDir("jobs")));
    // Keeps each message text the node sends. The lock lets the hook run on a thread other than
    // the test's.
    NodeTestAccess::setSendHook(*node, [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(sentMu);
      sent.push_back(t);
    });
    // This switch is static and outlives the window, so TearDown has to put it back for the tests
    // that follow.
    WindowTestAccess::holdPrinterStarts(true);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    window->setNodeApp(node.get());
    WindowTestAccess::setWallClock(*window, [this] { return now; });
    // The names and the reasons run in parallel, and an empty reason means ready. The last
    // argument is the default printer.
    WindowTestAccess::registry(*window).setPrinterList(
        {S("laser"), S("inkjet"), S("epson l3150")}, {QString(), QString(), S("Printer is offline")}, S("laser"));
    // Agrees with the registry at the start: epson l3150 alone is not ready. A test may later
    // change the registry while these answers stay the same.
    WindowTestAccess::setReadinessReader(*window, [this](const QString& name) {
      reads[name.toStdString()] += 1;
      PrinterReadiness r;
      r.ready = name != S("epson l3150");
      if (!r.ready) r.reason = S("Printer is offline");
      return r;
    });
  }
  // The window goes first because it was given a bare pointer to the node. The node goes while the
  // list and lock its send hook uses still exist.
  void TearDown() override {
    window.reset();
    node.reset();
    WindowTestAccess::holdPrinterStarts(false);
  }
  // Returns the messages of one type in the order they were sent, parsed from a list read under
  // the lock.
  std::vector<QJsonObject> sentOf(const char* type) {
    std::lock_guard<std::mutex> lk(sentMu);
    std::vector<QJsonObject> out;
    for (const std::string& t : sent) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(t)).object();
      if (o.value("type").toString() == S(type)) out.push_back(o);
    }
    return out;
  }

  // QApplication takes argc by reference and keeps using argv, so both are members declared before
  // the application and outlive it. The array has 5 places for "jobs" and its ending zero.
  int argc = 1;
  char name[5] = "jobs";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  tw_test::FakeSpoolerPort fake;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
  // The window's wall clock in milliseconds. A test moves time by adding to it, so nothing has to
  // sleep.
  qint64 now = 1767225600000;
  std::map<std::string, int> reads;
  std::mutex sentMu;
  std::vector<std::string> sent;
};

TEST_F(JobPrinters, TheStartMemoServesOneStartOfTheSameJobForUnderThreeSeconds) {
  struct Case {
    const char* what;
    qint64 afterMs;
    const char* token;
    bool reused;
  };
  // The limit itself is outside the memo's life: after 2000 ms the note still serves, at 3000 ms
  // it does not. Another token gets a fresh resolution even after 100 ms.
  for (const Case& c : {Case{"2000 ms, same job", 2000, "#A", true}, Case{"3000 ms", 3000, "#A", false},
                        Case{"another job", 100, "#B", false}}) {
    FreshJobPrinter noted;
    // No printer has this name, so finding it in the result proves that the note was used and no
    // new choice was made.
    noted.printer.name = S("Noted");
    noted.printer.verdict = PrinterVerdict::Ok;
    window->noteStartPrinter(S("#A"), noted);
    now += c.afterMs;
    // Cleared after the note and before the take, so what is counted below belongs to the take
    // alone. A reused note must read no printer, and a fresh resolution must read at least one.
    reads.clear();
    const FreshJobPrinter got = window->takeStartPrinter(printerJob(c.token));
    EXPECT_EQ(got.printer.name == S("Noted"), c.reused) << c.what;
    EXPECT_EQ(reads.empty(), c.reused) << c.what;
  }
  // Not twice.
  FreshJobPrinter noted;
  noted.printer.name = S("Noted");
  window->noteStartPrinter(S("#A"), noted);
  // The first take uses the note up, although no time has passed and the token is the same.
  window->takeStartPrinter(printerJob("#A"));
  EXPECT_NE(window->takeStartPrinter(printerJob("#A")).printer.name, S("Noted"));
}

TEST_F(JobPrinters, AFreshResolutionAsksNoDownPrinterItNeedNotAndLogsOnlyOffTheAutomaticTarget) {
  tw_test::LogCapture log;
  FreshJobPrinter r = window->freshJobPrinterFor(printerJob("#1"), nullptr, false);
  EXPECT_EQ(r.printer.name, S("laser"));
  // laser, the automatic target, is ready, so there is no need to ask a printer whose last reading
  // was bad.
  EXPECT_EQ(reads.count("epson l3150"), 0u);
  EXPECT_EQ(log.count("[Printers] job "), 0);  // the automatic target itself

  r = window->freshJobPrinterFor(printerJob("#2", "inkjet"), nullptr, false);
  EXPECT_EQ(r.printer.verdict, PrinterVerdict::Ok);
  EXPECT_EQ(log.count(Logger::INFO, "asked for printer 'inkjet': ok"), 1);

  r = window->freshJobPrinterFor(printerJob("#3", "epson l3150"), nullptr, false);
  // A last reading of "offline" does not settle it for a job that names the printer: it is asked
  // once more, as it may have come back.
  EXPECT_EQ(reads["epson l3150"], 1);  // the job names it
  EXPECT_NE(r.printer.verdict, PrinterVerdict::Ok);
  EXPECT_EQ(log.count("printer 'epson l3150'"), 0);

  // The target is down now: an automatic job goes elsewhere and says so.
  PrinterAvailabilityState down;
  // The reader would still call laser ready. This state, passed in with the job, is what rules it
  // out, and with epson l3150 down as well inkjet is the one left.
  down.known = true;
  down.printerName = S("laser");
  down.reason = S("Out of paper - please refill the tray");
  r = window->freshJobPrinterFor(printerJob("#4"), &down, true);
  EXPECT_EQ(r.printer.name, S("inkjet"));
  EXPECT_EQ(log.count(Logger::INFO, "(Auto) -> printer 'inkjet': ok"), 1);
}

// The target paused, a job left to the node goes to inkjet: its row, the
// card and the log name inkjet and why, and the idle card does not say the
// jobs wait. A job placed on the target again forgets it.
TEST_F(JobPrinters, AJobSentToAnotherPrinterSaysWhereAndWhy) {
  tw_test::LogCapture log;
  const char* paused = "Printer is paused - resume it in CUPS";
  // The report is given three times before the state is read. All that follows rests on the window
  // taking laser for not ready, hence the assertion after it.
  for (int i = 0; i < 3; ++i) window->applyPrinterAvailability(false, S(paused), S("laser"), false, S("work_offline"));
  ASSERT_FALSE(window->currentAvailability().ready);
  PrinterAvailabilityState down = window->currentAvailability();

  PrintJobRecord r = printerJob("#E");
  r.status = S("PRINTING");
  window->updateJobRow(r);
  // Besides returning inkjet, this call leaves a note under the job's token of where it went and
  // why. The row, the card and the log below are checked against that one choice.
  ASSERT_EQ(window->freshJobPrinterFor(r, &down, true).printer.name, S("inkjet"));
  const QString why = S("Sent to inkjet: laser, which takes the jobs, is not ready (") + S(paused) + S(").");
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] job " + jobRef(S("#E")).toStdString() +
                                        " prints on 'inkjet', not on 'laser', which takes the jobs: it is not ready (" +
                                        paused + ")"),
            1);
  // Only the local record changes here. The row note joins the status of the record it is given
  // with the redirect remembered for its token, so a finished job still says where it printed.
  r.status = S("COMPLETED");
  const JobRowNote note = window->jobRowNote(r);
  EXPECT_EQ(note.status, S("Completed ") + QChar(0x00B7) + S(" on inkjet"));
  EXPECT_EQ(note.detail, why);
  EXPECT_TRUE(note.brief.isEmpty()) << "it waits for nothing";
  window->updateActiveJobCard(S("#E"), S("e.pdf"), S("PRINTING"), 0, 1, 1);
  auto* hint = window->findChild<QLabel*>(S("activeJobHintLabel"));
  ASSERT_NE(hint, nullptr);
  EXPECT_TRUE(hint->text().endsWith(S(" ") + why)) << hint->text().toStdString();
  // Asked again, the same choice is not logged twice.
  window->freshJobPrinterFor(r, &down, true);
  EXPECT_EQ(log.count("prints on 'inkjet'"), 1);

  // The idle card (of a node that serves): the jobs go to inkjet (colour
  // ones wait: no printer is known to print colour).
  const auto cardHint = [&] {
    // The facts are gathered anew at each call, so the same lambda shows the card's words before
    // and after a printer changes. Activation and connection are filled in by hand because this
    // test never signs the node in.
    IdleCardFacts f = window->idleCardFacts();
    f.activation = 1;
    f.connected = true;
    return idleCardWords(f).hint.toStdString();
  };
  EXPECT_EQ(cardHint(),
            std::string("laser: ") + paused + ". Jobs print on inkjet meanwhile; colour jobs wait until a colour printer "
                                                "is ready.");
  // The sidebar: inkjet takes the jobs while laser is down; laser says where they go.
  const auto row = [&](const char* printer) -> QListWidgetItem* {
    // Finds the item by its text at each call, so no item pointer is kept across a new printer
    // list. A missing list or name gives null.
    auto* list = window->findChild<QListWidget*>(S("printerList"));
    for (int i = 0; list && i < list->count(); ++i)
      if (list->item(i)->text() == S(printer)) return list->item(i);
    return nullptr;
  };
  const QStringList names = {S("laser"), S("inkjet"), S("epson l3150")};
  window->applyPrinterList(names, S("laser"), {S(paused), QString(), S("Printer is offline")});
  ASSERT_TRUE(row("laser") && row("inkjet"));
  // The role marks the printer that takes the jobs at the moment. The default handed to
  // applyPrinterList is still laser.
  EXPECT_TRUE(row("inkjet")->data(PrinterRowDelegate::DefaultRole).toBool());
  EXPECT_FALSE(row("laser")->data(PrinterRowDelegate::DefaultRole).toBool());
  EXPECT_TRUE(row("laser")->toolTip().contains(S("Not ready: the customers' jobs print on inkjet meanwhile.")));
  EXPECT_TRUE(row("inkjet")->toolTip().contains(S("Takes the customers' jobs while laser is not ready.")));
  // Ready, laser takes them again.
  window->applyPrinterList(names, S("laser"), {QString(), QString(), S("Printer is offline")});
  EXPECT_TRUE(row("laser")->data(PrinterRowDelegate::DefaultRole).toBool());
  EXPECT_FALSE(row("inkjet")->data(PrinterRowDelegate::DefaultRole).toBool());
  // laser is paused again, so that the next step, which takes inkjet down, leaves no printer
  // ready.
  window->applyPrinterList(names, S("laser"), {S(paused), QString(), S("Printer is offline")});

  // With inkjet down too, they do wait.
  bool changed = false;
  // Records a reading for inkjet alone; the other printers keep theirs. The card then drops both
  // the "laser:" prefix and the promise of another printer.
  WindowTestAccess::registry(*window).recordProbes({{S("inkjet"), PrinterReadiness{false, S("Printer is offline"), false,
                                                                                    S("offline")}}},
                                                   &changed);
  EXPECT_EQ(cardHint(),
            std::string(paused) + ". Jobs wait in the queue and start once the printer is ready.");

  // Placed on the target, the job has no such note.
  window->freshJobPrinterFor(r, nullptr, true);
  EXPECT_TRUE(window->jobRowNote(r).detail.isEmpty());
}

TEST_F(JobPrinters, ABlockedJobTellsItsPhoneJamOrOffline) {
  // The last argument tells a jam from any other stop: true is sent as PAPER_JAM, false as
  // OFFLINE. The reason travels unchanged in the error field.
  window->announcePrinterBlocked(printerJob("#J"), S("Paper jam - clear the stuck sheet"), true);
  window->announcePrinterBlocked(printerJob("#O"), S("Printer is offline"), false);
  const auto msgs = sentOf("PRINT_PROGRESS");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].value("status").toString(), S("PAPER_JAM"));
  EXPECT_EQ(msgs[0].value("jobId").toString(), S("#J"));
  // The fallback of -1 makes a missing percent fail here; a plain toInt would turn it into the
  // expected 0.
  EXPECT_EQ(msgs[0].value("percent").toInt(-1), 0);
  EXPECT_EQ(msgs[0].value("error").toString(), S("Paper jam - clear the stuck sheet"));
  EXPECT_EQ(msgs[1].value("status").toString(), S("OFFLINE"));
}

TEST_F(JobPrinters, ARunningJobWithoutItsPrinterFailsAndIsNeverRedirected) {
  tw_test::LogCapture log;
  // Marks #R as the job whose document is being printed now, which is what separates a running job
  // from a waiting one.
  WindowTestAccess::activeDocumentToken(*window) = S("#R");
  JobPrinter gone;
  gone.name = S("Vanished");
  gone.verdict = PrinterVerdict::Unknown;
  window->refuseJobWithoutItsPrinter(printerJob("#R", "Vanished"), QByteArray("doc"), gone);
  // The log says "(not at this shop)" where the job asked for "Vanished": the name the job brought
  // is not written out.
  EXPECT_EQ(log.count(Logger::WARN, "its printer '(not at this shop)' is unknown (That printer is not available at "
                                    "this outlet). It is never sent to another printer."),
            1);
  const auto msgs = sentOf("PRINT_PROGRESS");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].value("status").toString(), S("FAILED"));
  // Nothing was paid online for this job, so its phone is told of the failure without a word on a
  // refund.
  EXPECT_FALSE(msgs[0].contains("refundState"));
  EXPECT_TRUE(fake.documents().empty());
}

// A job whose own printer is gone, by how it was paid and where it stands:
// a paid one is settled (refunded when certainly nothing came out, else held
// for the owner), a free reprint ends as a reprint, and nothing reaches CUPS.
TEST_F(JobPrinters, AJobWithoutItsPrinterIsSettledByHowItWasPaid) {
  WindowTestAccess::setRefundTimer(*window, [](int, std::function<void()>) {});  // no retries
  JobPrinter gone;
  gone.name = S("Vanished");
  gone.verdict = PrinterVerdict::Unknown;
  // Each row gives the job's situation, then what must be true afterwards. A plain running job
  // paid 500 paise certainly put out 0 pages, so it is refunded and its phone gets one FAILED. The
  // jam reprint may have pages out from before, so it is parked for the owner with no FAILED
  // message. An unpaid job that is not running keeps its QUEUED row and its held copy.
  const struct {
    const char* token;
    qint64 paidPaise;
    bool running, jamReprint, freeReprint;
    const char* status;        // the job's row afterwards
    const char* refundReason;  // of the row afterwards
    const char* pagesOut;      // in the settling line; "" when not settled
    bool held;                 // parked for the owner's decision
    DeliveryState copy;        // the delivery book afterwards
    int failedMessages;        // "FAILED" progress messages to the phone
  } cases[] = {
      {"#PR", 500, true, false, false, "FAILED", "printer_unavailable", "0", false, DeliveryFailed, 1},
      {"#PJ", 500, true, true, false, "AWAITING_DECISION", "", "unknown", true, DeliveryHeld, 0},
      {"#PQ", 500, false, false, false, "FAILED", "printer_unavailable", "0", false, DeliveryFailed, 1},
      {"#FR", 500, true, false, true, "COMPLETED", "", "", false, DeliveryHeld, 0},
      {"#UQ", 0, false, false, false, "QUEUED", "", "", false, DeliveryHeld, 0},
      {"#UR", 0, true, false, false, "FAILED", "", "", false, DeliveryFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    PrintJobRecord r = printerJob(c.token, "Vanished");
    r.paidPaise = c.paidPaise;
    r.amount = c.paidPaise / 100.0;
    // A free reprint follows a job that already ended well, so its row starts, and must stay,
    // COMPLETED.
    r.status = S(c.freeReprint ? "COMPLETED" : "QUEUED");
    window->updateJobRow(r);
    // Each case starts from a held copy, so DeliveryFailed afterwards shows that the refusal
    // closed it, and DeliveryHeld that it was left in place.
    NodeTestAccess::deliveryBook(*node).set(r.token.toStdString(), DeliveryHeld);
    PrintJobRecord sent = r;
    if (c.freeReprint) {
      // A reprint in its printing phase has to be in the book before the refusal, and the record
      // passed on is the one made for the reprint, not the original. The entry must be gone at the
      // end.
      ReprintHold hold;
      hold.record = r;
      hold.pages = {1};
      hold.pagesText = S("1");
      hold.phase = ReprintHold::Phase::Printing;
      ASSERT_EQ(WindowTestAccess::reprintBook(*window).add(hold), ReprintRefusal::None);
      sent = makeFreeReprintJob(r, {1}, QByteArray("doc")).record;
    }
    // An empty token means that no document is being printed, which is how a case stands for a
    // waiting job.
    WindowTestAccess::activeDocumentToken(*window) = c.running ? r.token : QString();
    WindowTestAccess::runningJamReprint(*window) = c.jamReprint;
    // Sent messages pile up over the cases, so this marks where the present one begins.
    const std::size_t failedBefore = sentOf("PRINT_PROGRESS").size();
    window->refuseJobWithoutItsPrinter(sent, QByteArray("doc"), gone);

    PrintJobRecord after;
    ASSERT_TRUE(window->findJobRecord(r.token, &after));
    EXPECT_EQ(after.status, S(c.status));
    EXPECT_EQ(after.refundReason, S(c.refundReason));
    // An empty text means the job was not settled: then no line about a paid job may appear in
    // this case's log.
    if (*c.pagesOut)
      EXPECT_EQ(log.count(Logger::WARN, std::string("(printer_unavailable, pages out: ") + c.pagesOut + ")"), 1);
    else
      EXPECT_EQ(log.countPrefix(Logger::WARN, "[Refund] paid job "), 0);
    EXPECT_EQ(findJamHold(WindowTestAccess::jamHolds(*window), r.token) != nullptr, c.held);
    EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get(r.token.toStdString()), c.copy);
    int failed = 0;
    const auto progress = sentOf("PRINT_PROGRESS");
    for (std::size_t i = failedBefore; i < progress.size(); ++i)
      failed += progress[i].value("jobId").toString() == r.token && progress[i].value("status").toString() == S("FAILED");
    EXPECT_EQ(failed, c.failedMessages);
    // Whatever the outcome, the refusal must free the place of the running document, or the next
    // job would find it taken.
    EXPECT_TRUE(WindowTestAccess::activeDocumentToken(*window).isEmpty());
    EXPECT_EQ(WindowTestAccess::reprintBook(*window).find(r.token), nullptr);
  }
  EXPECT_TRUE(fake.documents().empty());
}

TEST_F(JobPrinters, HeldJobsWhoseOwnPrinterIsReadyKeepTheirPlace) {
  // The same four held jobs are tried under both verdicts. With -1 the two bound to epson l3150
  // fail and the others stay in order; with 1 all four fail.
  for (int sandbox : {-1, 1}) {
    // A reference to the window's own queue, so after the call it shows what is left.
    auto& q = WindowTestAccess::printQueue(*window).jobs;
    q.clear();
    for (const PrintJobRecord& r : {printerJob("#h1", "epson l3150"), printerJob("#h2", "inkjet"), printerJob("#h3"), printerJob("#h4", "epson l3150")}) {
      PendingPrint p;
      p.record = r;
      q.push_back(p);
    }
    WindowTestAccess::setSandboxVerdict(*window, sandbox);
    tw_test::LogCapture log;
    // The resolution already made for the job at the head is handed over. With it and the
    // registry's last readings the choice must be made without asking a printer, which the empty
    // read count proves.
    FreshJobPrinter head;
    head.printer.name = S("epson l3150");
    head.printer.verdict = PrinterVerdict::NotReady;
    head.printer.reason = S("Printer is offline");
    reads.clear();
    {
      // Starts the list afresh, so the second round does not count the messages of the first.
      std::lock_guard<std::mutex> lk(sentMu);
      sent.clear();
    }
    window->failDeadHeldJobs(S("Printer is offline"), false, head);
    EXPECT_TRUE(reads.empty());
    const auto failed = sentOf("PRINT_PROGRESS");
    if (sandbox <= 0) {
      ASSERT_EQ(failed.size(), 2u);
      EXPECT_EQ(failed[0].value("token").toString(), S("#h1"));
      EXPECT_EQ(failed[1].value("token").toString(), S("#h4"));
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[0].record.token, S("#h2"));
      // #h3 names no printer and goes by the automatic target, laser, which is ready.
      EXPECT_EQ(q[1].record.token, S("#h3"));
      EXPECT_EQ(log.count(Logger::INFO, "[PrintQueue] 2 job(s) keep their place: their own printer is ready"), 1);
    } else {
      EXPECT_EQ(failed.size(), 4u);
      EXPECT_TRUE(q.empty());
    }
  }
}

TEST_F(JobPrinters, LearnedSpeedsBlendClampAndShareTheirKey) {
  // A printer with nothing learned yet starts at 2500 ms.
  EXPECT_DOUBLE_EQ(window->getLearnedPrintSpeedMs(S("HP LaserJet")), 2500);
  window->updateLearnedPrintSpeedMs(S("HP LaserJet"), 9000, 2, 2);
  // The result fits seven parts old to three parts new: 9000 / (2 * 2) = 2250, and 0.7 * 2500 +
  // 0.3 * 2250 = 2425. Blanks around the name and its case make no difference to the key.
  EXPECT_DOUBLE_EQ(window->getLearnedPrintSpeedMs(S("  hp laserjet ")), 2425);
  QSettings stored(S("tarnwick"), S("PrinterTimings"));
  EXPECT_DOUBLE_EQ(stored.value("speed_hp laserjet").toDouble(), 2425);
  EXPECT_TRUE(stored.fileName().endsWith("tarnwick/PrinterTimings.conf")) << stored.fileName().toStdString();

  // Twenty samples of 100 ms would pull a plain blend far below 800, so the exact 800 is the lower
  // limit. In the same way 60000 ms stops at the upper limit, 25000.
  for (int i = 0; i < 20; ++i) window->updateLearnedPrintSpeedMs(S("Fast"), 100, 1, 1);
  EXPECT_DOUBLE_EQ(window->getLearnedPrintSpeedMs(S("Fast")), 800);
  for (int i = 0; i < 20; ++i) window->updateLearnedPrintSpeedMs(S("Slow"), 60000, 1, 1);
  EXPECT_DOUBLE_EQ(window->getLearnedPrintSpeedMs(S("Slow")), 25000);
  // An empty printer name is stored under "speed_default", so the key never ends at the prefix.
  window->updateLearnedPrintSpeedMs(QString(), 2500, 1, 1);
  EXPECT_TRUE(QSettings(S("tarnwick"), S("PrinterTimings")).contains("speed_default"));
}

TEST(PrinterSummaryRow, ColoursWordsAndEscaping) {
  // The arguments are the name, the printer's number, whether it is ready and whether it is
  // switched off. A number of 0 reads "no number", and the name is escaped because the row is
  // HTML.
  const QString ready = PrinterNodeMainWindow::printerSummaryRow(S("A<B"), 0, true, false);
  EXPECT_TRUE(ready.contains("no number"));
  EXPECT_TRUE(ready.contains("color:#1C7A4A'>Ready"));
  EXPECT_TRUE(ready.contains("<td>A&lt;B</td>"));
  EXPECT_TRUE(PrinterNodeMainWindow::printerSummaryRow(S("P"), 3, true, false).startsWith("<tr><td><b>3</b>&nbsp;"));
  // Not ready and switched off at once: the switch wins over "Offline", and the name turns grey as
  // well.
  const QString off = PrinterNodeMainWindow::printerSummaryRow(S("P"), 1, false, true);
  EXPECT_TRUE(off.contains("color:#545A74'>Switched off in the partner portal"));
  EXPECT_TRUE(off.contains("<td style='color:#545A74'>P</td>"));
  EXPECT_TRUE(PrinterNodeMainWindow::printerSummaryRow(S("P"), 1, false, false).contains("color:#BA3226'>Offline"));
}

}  // namespace
