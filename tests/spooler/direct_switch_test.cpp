// The direct-printing switch and its restoration: first on a scripted
// spooler, then on the private CUPS server, where direct printing does not
// exist and the hold keeps every printer direct-off.
#include <gtest/gtest.h>

#include <QSettings>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/direct_print.h"
#include "platform/print_spooler_port.h"
#include "spooler/direct_switch.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_service.h"
#include "spooler/spooler_clock.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/test_support.h"

using namespace spool;
using Fake = tw_test::FakeSpoolerPort;
using Op = Fake::Op;

namespace {

// With LOCAL these bits make 0x241, and PRINTER_ATTRIBUTE_DIRECT adds 0x2 for 0x243. Those are the
// two words seen in the log lines below.
constexpr uint32_t SPOOLS = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST;  // the fake always adds them
constexpr uint32_t LOCAL = PRINTER_ATTRIBUTE_LOCAL;
constexpr int kAccessDenied = 5;

// Leaves the record that an interrupted direct job would leave: the attributes and datatype the
// printer had before it was switched. The code under test reads the same settings store.
void saveOriginal(const QString& printer, uint32_t attributes, const QString& datatype) {
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
  rememberOriginalSpoolingOnce(s, printer, SpoolingOriginal{attributes, datatype});
}

bool hasOriginal(const QString& printer, SpoolingOriginal* out = nullptr) {
  // A new QSettings on the same store for each look, so the answer reflects what the code under
  // test has saved or removed so far.
  QSettings s(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint"));
  SpoolingOriginal o;
  const bool found = loadOriginalSpooling(s, printer, o);
  if (out) *out = o;
  return found;
}

// Collects the done calls of a restore, from whatever thread makes them.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> calls;
  std::function<void(bool)> callback() {
    // Captures this object by address, so it must stay alive until the restore has made its last
    // call.
    return [this](bool restored) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(restored);
      }
      // Notifies after the lock is released, so the woken waiter can take the mutex straight away.
      cv.notify_all();
    };
  }
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a call that came before the wait began; without it that
    // notification would be lost and the wait would run to its timeout.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !calls.empty(); });
  }
  std::vector<bool> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

DirectPrintSaved savedOf(uint32_t attributes, const QString& datatype) {
  DirectPrintSaved s;
  s.holdsOriginal = true;
  s.attributes = attributes;
  s.datatype = datatype;
  return s;
}

TEST(DirectSwitch, APrinterThatAlreadyMatchesIsRestoredWithoutAWrite) {
  // The fake is not handed to the functions under test; constructing it is enough for them to
  // reach it.
  Fake fake;
  fake.addPrinter("Laser", {{0, 0, LOCAL}});
  saveOriginal(QStringLiteral("Laser"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  tw_test::LogCapture log;
  Done done;
  restoreAfterDirectPrinting(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QStringLiteral("RAW")), done.callback());
  // Read without waiting: when nothing has to be written, the callback runs before
  // restoreAfterDirectPrinting() returns.
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  EXPECT_EQ(fake.calls(Op::SetPrinterAttributes), 0);
  EXPECT_FALSE(hasOriginal(QStringLiteral("Laser")));
  EXPECT_TRUE(log.has(Logger::INFO, "[DirectPrint] 'Laser': spooling restored"));
  int error = -1;
  // The result is 2 when the printer is fully back, 1 when the bits are back but the datatype was
  // refused, and 0 on failure. An empty saved datatype asks for the bits alone. The error starts
  // at -1 to show that it is set to 0 as well.
  EXPECT_EQ(putSpoolingBack(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QString()), error), 2);
  EXPECT_EQ(error, 0);
}

TEST(DirectSwitch, ARefusedDatatypeRestoresTheBitsAndKeepsTheOriginalForTheNextStart) {
  Fake fake;
  fake.setDefaultPrinter("Elsewhere");  // no default bit in the words below
  fake.addPrinter("Laser", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  saveOriginal(QStringLiteral("Laser"), SPOOLS | LOCAL, QStringLiteral("IMF"));
  // The single refusal hits the write that carries "IMF". The bits are then written again with the
  // printer's own datatype, which goes through: result 1 and no error.
  fake.refuse(Op::SetPrinterAttributes, kSpoolErrorInvalidDatatype, 1);
  tw_test::LogCapture log;
  Done done;
  int error = -1;
  EXPECT_EQ(putSpoolingBack(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QStringLiteral("IMF")), error), 1);
  EXPECT_EQ(error, 0);
  std::string datatype;
  EXPECT_EQ(fake.writtenAttributes("Laser", &datatype), static_cast<int64_t>(SPOOLS | LOCAL));
  EXPECT_EQ(datatype, "RAW") << "the printer's own datatype is kept";

  fake.refuse(Op::SetPrinterAttributes, kSpoolErrorInvalidDatatype, 1);
  // The bits are right by now, but the datatype still differs, so a write is tried and refused
  // again. That counts as restored for the caller, since jobs are spooled again, yet the record
  // must stay or the datatype would never be retried.
  restoreAfterDirectPrinting(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QStringLiteral("IMF")), done.callback());
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  EXPECT_TRUE(log.has(Logger::INFO, "[DirectPrint] 'Laser': spooling restored"));
  EXPECT_TRUE(hasOriginal(QStringLiteral("Laser")));

  fake.refuse(Op::SetPrinterAttributes, kSpoolErrorInvalidDatatype, 1);
  // The start-up path meets the same refusal and keeps the record too, with a message of its own.
  EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QStringLiteral("Laser")));
  EXPECT_TRUE(log.has(Logger::INFO, "[Retention] 'Laser': restored the printer's own spooling (0x241); its datatype is "
                                    "retried next start after an unfinished direct job"));
  EXPECT_TRUE(hasOriginal(QStringLiteral("Laser")));
  // Accepted at last: the original goes.
  EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QStringLiteral("Laser")));
  EXPECT_TRUE(log.has(Logger::INFO, "[Retention] 'Laser': restored the printer's own spooling (0x241) and datatype "
                                    "after an unfinished direct job"));
  EXPECT_FALSE(hasOriginal(QStringLiteral("Laser")));
}

// A refused datatype is the only failure that earns a second write. Access denied ends the attempt
// at once, though a second write would have succeeded after the single refusal. If the second
// write is refused too, its error is the one reported. With no saved datatype there is nothing to
// leave out, so the first refusal is final.
TEST(DirectSwitch, PutSpoolingBackGivesTheErrorOfWhatFailed) {
  struct Case {
    const char* name;
    Op op;
    int code;
    int times;
    const char* datatype;
    int result;
    int error;
  };
  for (const Case& c : {Case{"open", Op::Open, kAccessDenied, 1, "IMF", 0, kAccessDenied},
                        Case{"read", Op::GetPrinter, 0x500, 1, "IMF", 0, 0x500},
                        Case{"write", Op::SetPrinterAttributes, kAccessDenied, 1, "IMF", 0, kAccessDenied},
                        Case{"second write", Op::SetPrinterAttributes, kSpoolErrorInvalidDatatype, 2, "IMF", 0,
                             kSpoolErrorInvalidDatatype},
                        Case{"1804 without a datatype", Op::SetPrinterAttributes, kSpoolErrorInvalidDatatype, 1, "", 0,
                             kSpoolErrorInvalidDatatype}}) {
    // A new fake for each row, so that neither an unused refusal nor a changed printer carries
    // over to the next.
    Fake fake;
    fake.addPrinter("Laser", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
    fake.refuse(c.op, c.code, c.times);
    int error = -1;
    const int r =
        putSpoolingBack(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QString::fromLatin1(c.datatype)), error);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The first attempt and sixty background rounds make 61 writes. The rounds are 5000 ms apart on
// the scripted clock, so 60 * 5000 = 300000 ms pass there, the five minutes of the log text,
// without the test having to wait that long.
TEST(DirectSwitch, SixtyFailedRoundsGiveUpOnceAndTheGateKeepsThePrinterDirectOff) {
  spooler_clock::ScriptedClock clock(1000000);
  Fake fake;
  fake.addPrinter("Laser", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.refuse(Op::SetPrinterAttributes, kAccessDenied);
  saveOriginal(QStringLiteral("Laser"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  tw_test::LogCapture log;
  DirectSpoolGate gate;
  Done done;
  DirectPrintOps ops;
  ops.gate = &gate;
  ops.printerName = QStringLiteral("Laser");
  ops.enableDirect = [] { return true; };
  // Accepts the job and never uses its callback; the outcome of the print is not what is tested
  // here.
  ops.submit = [](std::function<void(int, int)>) { return true; };
  const DirectPrintSaved saved = savedOf(SPOOLS | LOCAL, QStringLiteral("RAW"));
  auto recorder = done.callback();
  ops.restoreSpooling = [saved, recorder](std::function<void(bool)> finish) {
    restoreAfterDirectPrinting(QStringLiteral("Laser"), saved, [recorder, finish](bool restored) {
      // The gate's finish call comes before the recorder. Once done.wait() returns, the gate has
      // already been told, so the checks on it below do not race with the background thread.
      finish(restored);
      recorder(restored);
    });
  };
  const int64_t start = clock.now();
  // The job counts as printed even though the restore fails later: the two outcomes are reported
  // separately.
  EXPECT_EQ(runDirectPrint(ops).status, DirectPrintStatus::Printed);
  ASSERT_TRUE(done.wait());
  // Gives a mistaken second callback time to show up before the calls are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.all(), std::vector<bool>{false});
  EXPECT_EQ(fake.calls(Op::SetPrinterAttributes), 61);
  EXPECT_EQ(clock.now() - start, 60 * 5000);
  EXPECT_EQ(log.count(Logger::WARN, "[DirectPrint] 'Laser': could not restore spooling yet (error 5); retrying in the "
                                    "background, other prints to it are held"),
            1);
  EXPECT_EQ(log.count(Logger::ERROR, "[DirectPrint] 'Laser': spooling is STILL off after five minutes."), 1);
  // The gate compares names without regard to case. After giving up, the direct job is no longer
  // open, so other prints are not held for ever, but the printer takes no more direct jobs.
  EXPECT_TRUE(gate.directDisabled(QStringLiteral("laser")));
  EXPECT_FALSE(gate.isOpen(QStringLiteral("Laser")));
  // The record outlives the failure, so the next start can try again.
  EXPECT_TRUE(hasOriginal(QStringLiteral("Laser")));
}

TEST(DirectSwitch, SuccessInTheThirdRoundCountsItsRetries) {
  spooler_clock::ScriptedClock clock(1000000);
  Fake fake;
  fake.addPrinter("Laser", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.refuse(Op::SetPrinterAttributes, kAccessDenied, 3);  // the first attempt and rounds 1 and 2
  saveOriginal(QStringLiteral("Laser"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  tw_test::LogCapture log;
  Done done;
  // Refusals use up the first attempt and rounds 1 and 2, and round 3 writes. The log counts the
  // rounds, not the writes, hence 3 retries for four writes.
  restoreAfterDirectPrinting(QStringLiteral("Laser"), savedOf(SPOOLS | LOCAL, QStringLiteral("RAW")), done.callback());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  EXPECT_TRUE(log.has(Logger::INFO, "[DirectPrint] 'Laser': spooling restored after 3 retries"));
  EXPECT_FALSE(hasOriginal(QStringLiteral("Laser")));
  EXPECT_EQ(printerReadsDirect(QStringLiteral("Laser")), 0);
}

// Where a record from an earlier job exists, it is what gets saved, not the printer's present
// state. Laser already reads direct (0x243); taking that as the original would make the later
// restore leave it direct for good.
TEST(DirectSwitch, EnableRecordsTheSavedOriginalAndARefusalStillHoldsIt) {
  Fake fake;
  fake.setDefaultPrinter("Elsewhere");  // no default bit in the words below
  fake.addPrinter("Laser", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  saveOriginal(QStringLiteral("Laser"), SPOOLS | LOCAL, QStringLiteral("IMF"));  // left by an interrupted job
  tw_test::LogCapture log;
  DirectPrintSaved saved;
  EXPECT_TRUE(enableDirectPrinting(QStringLiteral("Laser"), saved));
  EXPECT_TRUE(saved.holdsOriginal);
  EXPECT_EQ(saved.attributes, SPOOLS | LOCAL);
  EXPECT_EQ(saved.datatype, QStringLiteral("IMF"));
  EXPECT_TRUE(log.has(Logger::INFO, "[DirectPrint] 'Laser': spooling off for one job (0x243 -> 0x243)"));

  // Takes over from the first fake for the rest of the test, while the first one is still alive.
  Fake other;
  other.setDefaultPrinter("Elsewhere");
  other.addPrinter("Inkjet", {{0, 0, LOCAL}});
  other.refuse(Op::SetPrinterAttributes, kAccessDenied, 1);
  // The original is recorded even though the write is refused, so a record exists before it is
  // known whether the printer changed. Here it comes from the printer itself, as nothing was
  // stored for it.
  EXPECT_FALSE(enableDirectPrinting(QStringLiteral("Inkjet"), saved));
  EXPECT_TRUE(saved.holdsOriginal);
  EXPECT_EQ(saved.attributes, SPOOLS | LOCAL);
  EXPECT_EQ(saved.datatype, QStringLiteral("RAW"));
  EXPECT_TRUE(hasOriginal(QStringLiteral("Inkjet")));
  EXPECT_TRUE(log.has(Logger::WARN, "[DirectPrint] 'Inkjet': CUPS would not switch to direct printing (error 5); the "
                                    "job is not sent."));
  Done done;
  restoreAfterDirectPrinting(QStringLiteral("Inkjet"), saved, done.callback());
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  // The one call is the refused attempt to enable; refused calls are counted too. The restore
  // finds the printer as it was and only removes the record.
  EXPECT_EQ(other.calls(Op::SetPrinterAttributes), 1) << "nothing to change on the way back";
  EXPECT_FALSE(hasOriginal(QStringLiteral("Inkjet")));
}

TEST(DirectSwitch, EnableFailuresLeaveNothingToRestore) {
  Fake fake;
  fake.addPrinter("Laser");
  tw_test::LogCapture log;
  // Starts out claiming to hold an original, to show that each failure clears the claim. A stale
  // one would make the restore write attributes that belong to no printer.
  DirectPrintSaved saved = savedOf(1, QStringLiteral("x"));
  EXPECT_FALSE(enableDirectPrinting(QString(), saved));
  EXPECT_FALSE(saved.holdsOriginal);
  EXPECT_FALSE(enableDirectPrinting(QStringLiteral("Nobody"), saved));
  EXPECT_FALSE(saved.holdsOriginal);
  EXPECT_EQ(log.count(Logger::WARN, "[DirectPrint] 'Nobody': cannot change the printer's spooling (error 1030)."), 1);
  fake.refuse(Op::GetPrinter, 0x500, 1);
  // The printer opens but cannot be read, so its original is unknown: nothing is saved and no
  // switch is made. The log gives 0x500 in decimal, 1280.
  EXPECT_FALSE(enableDirectPrinting(QStringLiteral("Laser"), saved));
  EXPECT_FALSE(saved.holdsOriginal);
  EXPECT_TRUE(log.has(Logger::WARN, "[DirectPrint] 'Laser': could not read the printer (error 1280)"));
  EXPECT_FALSE(hasOriginal(QStringLiteral("Laser")));
  Done done;
  restoreAfterDirectPrinting(QStringLiteral("Laser"), saved, done.callback());
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  // One open for Nobody and one for Laser. The empty name is refused before an open, and a restore
  // with nothing held reports success without touching the printer.
  EXPECT_EQ(fake.calls(Op::Open), 2);
}

TEST(DirectSwitch, HoldWithoutAnyPrinterReturnsAtOnce) {
  Fake fake;  // no printers, no default
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(holdUntilPrinterSpools(QString()));
  // Blanks are trimmed, so this is the same as asking for the default printer. With none to be
  // found there is nothing to wait for, and the print is let through.
  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("   ")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(directSpoolGate().directDisabled(QString()));
}

// The stored record decides whether a direct printer is ours to change. Owner has none and is
// printed to as it is; Ours has one and is put back to spooling first; Stuck has one but refuses
// the write, so the print is refused rather than sent to a printer left in direct mode.
TEST(DirectSwitch, HoldPrintsToADirectPrinterOnlyWhenItsSpoolingIsOurs) {
  Fake fake;
  fake.addPrinter("Owner", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.addPrinter("Ours", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.addPrinter("Stuck", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  saveOriginal(QStringLiteral("Ours"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  saveOriginal(QStringLiteral("Stuck"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  // A count of -1 refuses without end, and the name limits it to this printer, so Ours can still
  // be restored.
  fake.refuse(Op::SetPrinterAttributes, kAccessDenied, -1, "Stuck");
  tw_test::LogCapture log;

  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Owner")));
  // The fake reports -1 for a printer whose attributes were never written.
  EXPECT_EQ(fake.writtenAttributes("Owner"), -1) << "direct by its owner's choice: printed to as it is";

  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral(" Ours ")));
  EXPECT_EQ(fake.writtenAttributes("Ours"), static_cast<int64_t>(SPOOLS | LOCAL));
  EXPECT_FALSE(hasOriginal(QStringLiteral("Ours")));

  EXPECT_FALSE(holdUntilPrinterSpools(QStringLiteral("Stuck")));
  EXPECT_TRUE(log.has(Logger::ERROR, "[DirectPrint] the printer is still in DIRECT and it cannot be undone; this print "
                                     "is refused and direct printing is off for it until restart"));
  // A second hold is refused as well: the first failure does not let later prints slip through.
  EXPECT_FALSE(holdUntilPrinterSpools(QStringLiteral("Stuck")));
  EXPECT_TRUE(hasOriginal(QStringLiteral("Stuck")));
  // On this build every printer a print path holds for is direct-off.
  for (const char* name : {"owner", "ours", "stuck"}) EXPECT_TRUE(directSpoolGate().directDisabled(name)) << name;
}

// A scope remembers which printers it has already found spooling, for one thread and one print.
// The running total shows it: two looks without a scope, one for Laser inside it, one for Other,
// one for the other thread and one for the next scope, six in all.
TEST(DirectSwitch, WithinOnePrintASpoolingPrinterIsAskedOnce) {
  Fake fake;
  fake.addPrinter("Laser", {{0, 0, LOCAL}});
  fake.addPrinter("Other", {{0, 0, LOCAL}});
  const int before = fake.calls(Op::GetPrinter);
  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Laser")));
  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Laser")));
  EXPECT_EQ(fake.calls(Op::GetPrinter), before + 2) << "outside a print every hold looks";
  {
    SpoolingLookScope print;
    EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Laser")));
    // Blanks and case do not make another printer, so the remembered look is used.
    EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral(" laser ")));
    EXPECT_EQ(fake.calls(Op::GetPrinter), before + 3) << "the same printer within the print: one look";
    EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Other")));
    EXPECT_EQ(fake.calls(Op::GetPrinter), before + 4) << "another printer is looked at";
    // Another thread's print is not this one's.
    std::thread([&] {
      // Opened while the outer scope is still alive and has already looked at Other. The extra
      // look shows that the memory is not shared between threads; the join makes the count final
      // before it is read.
      SpoolingLookScope theirs;
      EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Other")));
    }).join();
    EXPECT_EQ(fake.calls(Op::GetPrinter), before + 5);
  }
  SpoolingLookScope next;
  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("Other")));
  EXPECT_EQ(fake.calls(Op::GetPrinter), before + 6) << "the next print looks again";
}

TEST(DirectSwitch, HoldResolvesTheDefaultAndMarksBothNames) {
  Fake fake;
  fake.addPrinter("Other");
  fake.addPrinter("Front Desk");
  fake.setDefaultPrinter("Front Desk");
  DirectSpoolGate& gate = directSpoolGate();
  // Opens a direct job under a differently cased name. The holder passes an empty name, so it
  // waits only if it resolves the default printer and matches it without regard to case.
  gate.beginDirect(QStringLiteral("front desk"));
  std::atomic<bool> ok{false};
  std::atomic<bool> returned{false};
  std::thread holder([&] {
    ok = holdUntilPrinterSpools(QString());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Has to be a non-fatal check: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole process.
  EXPECT_FALSE(returned) << "held while a direct job is open on the default";
  gate.endDirect(QStringLiteral("Front Desk"), true);
  holder.join();
  EXPECT_TRUE(ok);
  // Both the empty name and the printer it resolved to are marked, so a later lookup by either
  // finds direct printing off. A printer nobody held for is left alone.
  EXPECT_TRUE(gate.directDisabled(QString()));
  EXPECT_TRUE(gate.directDisabled(QStringLiteral("front desk")));
  EXPECT_FALSE(gate.directDisabled(QStringLiteral("Other")));
}

// Case, a trailing blank, another code and another printer each make a job a different one. Two
// jobs with the same name are both deleted, because the name is all there is to match on.
TEST(DirectSwitch, CancelDeletesOnlyExactNameMatches) {
  Fake fake;
  fake.addPrinter("Laser");
  fake.addPrinter("Other");
  auto job = [&](const char* printer, const char* doc) {
    Fake::Job j;
    j.printer = printer;
    j.document = doc;
    return fake.addJob(j);
  };
  const uint32_t a = job("Laser", "tarnwick - AB12");
  job("Laser", "tarnwick - ab12");
  job("Laser", "tarnwick - AB12 ");
  job("Laser", "tarnwick - CD34");
  const uint32_t b = job("Laser", "tarnwick - AB12");
  job("Other", "tarnwick - AB12");
  tw_test::LogCapture log;
  EXPECT_EQ(cancelDirectPrintJobs(QStringLiteral("Laser"), QStringLiteral("tarnwick - AB12")), 2);
  EXPECT_EQ(fake.deletedJobs(), (std::vector<uint32_t>{a, b}));
  EXPECT_TRUE(log.has(Logger::WARN, "[DirectPrint] cancelled stalled direct job #" + std::to_string(a)));
  EXPECT_EQ(cancelDirectPrintJobs(QString(), QStringLiteral("tarnwick - AB12")), 0);
  // An empty document name matches nothing; taking it as a wildcard would clear other people's
  // jobs from the queue.
  EXPECT_EQ(cancelDirectPrintJobs(QStringLiteral("Laser"), QString()), 0);
  EXPECT_EQ(cancelDirectPrintJobs(QStringLiteral("Nobody"), QStringLiteral("tarnwick - AB12")), 0);
  fake.refuse(Op::SetJob, kAccessDenied);
  job("Laser", "tarnwick - EF56");
  // The result counts jobs really deleted, so a match whose deletion is refused gives 0.
  EXPECT_EQ(cancelDirectPrintJobs(QStringLiteral("Laser"), QStringLiteral("tarnwick - EF56")), 0);
}

TEST(DirectSwitch, AtStartADirectPrinterWithoutARecordIsSwitchedBack) {
  Fake fake;
  fake.setDefaultPrinter("Elsewhere");  // no default bit in the words below
  fake.addPrinter("Left", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.addPrinter("Busy", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.addPrinter("Fine", {{0, 0, LOCAL}});
  fake.addPrinter("Refuses", {{0, 0, LOCAL | PRINTER_ATTRIBUTE_DIRECT}});
  fake.refuse(Op::SetPrinterAttributes, kAccessDenied, -1, "Refuses");
  tw_test::LogCapture log;
  // Marks an open direct job on the shared gate, in another case than the printer's name. The gate
  // lives longer than the test, so the job is closed again at the end.
  directSpoolGate().beginDirect(QStringLiteral("BUSY"));

  // Start-up is stricter than a hold: a direct printer is switched back even without a record.
  // Only the direct bit is taken out, 0x243 to 0x241, and the other bits stay as they were.
  EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QStringLiteral("Left")));
  const int64_t written = fake.writtenAttributes("Left");
  EXPECT_EQ(written, static_cast<int64_t>(SPOOLS | LOCAL));
  EXPECT_TRUE(written & PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST);
  EXPECT_TRUE(log.has(Logger::INFO, "[Retention] 'Left': restored disk spooling (0x243 -> 0x241). Direct printing "
                                    "froze the GUI for the length of the job."));
  // Skipping counts as success. A write now would turn spooling on underneath a job that still
  // needs it off.
  EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QStringLiteral("Busy")));
  EXPECT_EQ(fake.writtenAttributes("Busy"), -1) << "a printer with an open direct job is skipped";
  EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QStringLiteral("Fine")));
  EXPECT_EQ(fake.writtenAttributes("Fine"), -1);
  // A refused write gives false, and so do an empty name and a printer that cannot be opened,
  // whereas a printer that already spools gives true.
  EXPECT_FALSE(restoreSpoolingIfWeChangedIt(QStringLiteral("Refuses")));
  EXPECT_EQ(log.count(Logger::WARN, "[Retention] Could not restore spooling on 'Refuses' (error 5)."), 1);
  EXPECT_FALSE(restoreSpoolingIfWeChangedIt(QString()));
  EXPECT_FALSE(restoreSpoolingIfWeChangedIt(QStringLiteral("Nobody")));

  // With a record the same refusal goes through the branch that restores the saved settings, which
  // has its own message.
  saveOriginal(QStringLiteral("Refuses"), SPOOLS | LOCAL, QStringLiteral("RAW"));
  EXPECT_FALSE(restoreSpoolingIfWeChangedIt(QStringLiteral("Refuses")));
  EXPECT_TRUE(log.has(Logger::WARN, "[Retention] 'Refuses': could not restore the printer's own spooling settings left "
                                    "by an unfinished direct job (error 5)"));
  // The sweep covers all the printers, and a single failure makes the whole result false.
  EXPECT_FALSE(restoreSpoolingOnPhysicalPrinters()) << "one printer refused";
  directSpoolGate().endDirect(QStringLiteral("Busy"), true);
}

// ---------------------------------------------------------------- on CUPS

// Forwards to the CUPS port and counts the attribute writes.
class CountingPort : public SpoolerPort {
 public:
  // The member is bound to the current port before this one is installed. The other way round,
  // spoolerPort() would return this object and each call would forward to itself without end.
  CountingPort() : real_(spoolerPort()) { installSpoolerPort(this); }
  // Uninstalls itself so that no later call reaches a destroyed object.
  ~CountingPort() override { installSpoolerPort(nullptr); }
  int writes() const { return writes_.load(); }

  PrinterPtr openPrinter(const std::string& n) override { return real_.openPrinter(n); }
  PrinterPtr openPrintServer() override { return real_.openPrintServer(); }
  bool getPrinter(Printer* p, PrinterInfo* out) override { return real_.getPrinter(p, out); }
  std::vector<PrinterListEntry> enumPrinters() override { return real_.enumPrinters(); }
  std::string defaultPrinterName() override { return real_.defaultPrinterName(); }
  int printerCanDuplex(const std::string& n) override { return real_.printerCanDuplex(n); }
  int printerCanColour(const std::string& n) override { return real_.printerCanColour(n); }
  std::vector<std::pair<int, int>> printerResolutions(const std::string& n) override {
    return real_.printerResolutions(n);
  }
  bool setPrinterControl(Printer* p, uint32_t c) override { return real_.setPrinterControl(p, c); }
  bool setPrinterAttributes(Printer* p, uint32_t a, const std::string& d) override {
    // Counted before forwarding, so a write the server refuses is included.
    writes_ += 1;
    return real_.setPrinterAttributes(p, a, d);
  }
  bool enumJobs(Printer* p, uint32_t f, uint32_t m, std::vector<JobInfo>* out) override {
    return real_.enumJobs(p, f, m, out);
  }
  bool setJob(Printer* p, uint32_t id, uint32_t c) override { return real_.setJob(p, id, c); }
  int64_t jobBytesPrinted(Printer* p, uint32_t id) override { return real_.jobBytesPrinted(p, id); }
  uint32_t startDocPrinter(Printer* p, const std::string& n, const DocOptions& o) override {
    return real_.startDocPrinter(p, n, o);
  }
  bool writePrinter(Printer* p, const void* d, size_t s, size_t* w) override { return real_.writePrinter(p, d, s, w); }
  bool endDocPrinter(Printer* p) override { return real_.endDocPrinter(p); }
  bool abortDocPrinter(Printer* p) override { return real_.abortDocPrinter(p); }
  ChangesPtr findFirstPrinterChangeNotification(Printer* p, uint32_t f) override {
    return real_.findFirstPrinterChangeNotification(p, f);
  }
  ChangeWait waitForPrinterChange(Changes* c, int64_t t, const std::atomic<bool>* k) override {
    return real_.waitForPrinterChange(c, t, k);
  }
  bool findNextPrinterChangeNotification(Changes* c, uint32_t* f) override {
    return real_.findNextPrinterChangeNotification(c, f);
  }
  // Has to be forwarded as well: the real port sets the error, and the code under test asks for it
  // through this one.
  SpoolerError lastError() override { return real_.lastError(); }

 private:
  SpoolerPort& real_;
  // Atomic because a restore may write from a background thread.
  std::atomic<int> writes_{0};
};

uint32_t attributesOf(const std::string& queue) {
  auto h = spoolerPort().openPrinter(queue);
  PrinterInfo info;
  // All bits set stands for a queue that could not be opened or read, so a failed look cannot pass
  // for a real attribute word.
  return h && spoolerPort().getPrinter(h.get(), &info) ? info.attributes : 0xffffffffu;
}

// The gate keeps what it was told under each name, so the queue, the empty name and the name the
// default resolves to are all looked up. The default must exist, or the empty name would resolve
// to nothing.
TEST(DirectSwitchOnCups, TheHoldMarksTheQueueAndTheDefaultDirectOff) {
  NEED_PRIVATE_CUPS();
  const std::string def = spoolerPort().defaultPrinterName();
  ASSERT_FALSE(def.empty());
  EXPECT_TRUE(holdUntilPrinterSpools(QStringLiteral("capture")));
  EXPECT_TRUE(holdUntilPrinterSpools(QString()));
  for (const QString& name : {QStringLiteral("capture"), QString(), QString::fromStdString(def)})
    EXPECT_TRUE(directSpoolGate().directDisabled(name)) << name.toStdString();
}

TEST(DirectSwitchOnCups, TheSwitchIsRefusedTheQueueStillPrintsAndTheRestoreWritesNothing) {
  NEED_PRIVATE_CUPS();
  CountingPort port;
  const uint32_t before = attributesOf("capture");
  ASSERT_NE(before, 0xffffffffu);
  tw_test::LogCapture log;
  DirectPrintSaved saved;
  // CUPS has no direct mode, so the write fails with error 50. The original is held all the same,
  // as with a printer that denies access, and the restore below has to cope with that.
  EXPECT_FALSE(enableDirectPrinting(QStringLiteral("capture"), saved));
  EXPECT_TRUE(saved.holdsOriginal);
  EXPECT_EQ(log.count(Logger::WARN, "[DirectPrint] 'capture': CUPS would not switch to direct printing (error 50)"), 1);
  EXPECT_EQ(attributesOf("capture"), before);
  EXPECT_EQ(printerReadsDirect(QStringLiteral("capture")), 0);

  // Taken after the attempt to enable, so only writes made by the restore would show.
  const int writesBefore = port.writes();
  Done done;
  restoreAfterDirectPrinting(QStringLiteral("capture"), saved, done.callback());
  EXPECT_EQ(done.all(), std::vector<bool>{true});
  EXPECT_EQ(port.writes(), writesBefore);
  EXPECT_FALSE(hasOriginal(QStringLiteral("capture")));

  // And it still prints.
  auto watch = spoolerPort().openPrinter("capture");
  ASSERT_TRUE(watch);
  auto h = spoolerPort().openPrinter("capture");
  ASSERT_TRUE(h);
  const uint32_t id = spoolerPort().startDocPrinter(h.get(), "direct switch check", DocOptions());
  // A job id of 0 means that the document could not be started.
  ASSERT_NE(id, 0u);
  size_t written = 0;
  const std::string bytes(512, 'x');
  ASSERT_TRUE(spoolerPort().writePrinter(h.get(), bytes.data(), bytes.size(), &written));
  ASSERT_TRUE(spoolerPort().endDocPrinter(h.get()));
  // Stays set once the status has been seen, so a job that later leaves the list still counts.
  // Polling ends after 20 seconds at the latest.
  bool printed = false;
  tw_test::waitFor([&] {
    std::vector<JobInfo> jobs;
    spoolerPort().enumJobs(watch.get(), 0, 64, &jobs);
    for (const JobInfo& j : jobs)
      if (j.jobId == id && (j.status & JOB_STATUS_PRINTED)) printed = true;
    return printed;
  }, 20000);
  EXPECT_TRUE(printed);
}

TEST(DirectSwitchOnCups, StartUpRestoreOverThePrivateQueuesWritesNothing) {
  NEED_PRIVATE_CUPS();
  CountingPort port;
  // Other tests add and delete queues of their own on the same server: a
  // queue gone between the listing and its look fails that sweep. The verdict
  // is taken from a sweep over queues that held still.
  bool restored = false, heldStill = false;
  // Ends with the first sweep that had the same queue names before and after it, so restored
  // belongs to that sweep. Earlier sweeps may fail because a queue vanished, and their result is
  // overwritten. After twenty unsettled sweeps the test fails instead of judging an unreliable
  // result.
  for (int sweep = 0; sweep < 20 && !heldStill; ++sweep) {
    const QStringList before = getWin32AvailablePrinterNames();
    restored = restoreSpoolingOnPhysicalPrinters();
    heldStill = getWin32AvailablePrinterNames() == before;
  }
  ASSERT_TRUE(heldStill) << "the queues never held still for a sweep";
  EXPECT_TRUE(restored);
  // Covers all the sweeps, including those whose verdict was thrown away: none of them may write
  // to a queue that already spools.
  EXPECT_EQ(port.writes(), 0);
}

}  // namespace
