// Direct printing: the gate, the saved spooling, the engine's deadline and
// once-only restore, the failure verdicts and the self-test in the full run.
#include <gtest/gtest.h>

#include <QSettings>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "pipeline/direct_print.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// QSettings cannot be copied, so this relies on the returned temporary being built directly in the
// caller's variable. Each call gives a new object on the same stored settings, which lets a test
// write through one and read through another.
QSettings directPrintSettings() { return QSettings(QStringLiteral("tarnwick"), QStringLiteral("DirectPrint")); }

TEST(DirectPrintSelfTest, AllRulesHold) {
  tw_test::LogCapture log;
  EXPECT_EQ(runDirectPrintSelfTest(), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[DirectPrintSelfTest] 0 failure(s)"));
  EXPECT_EQ(log.countPrefix("[DirectPrintSelfTest] FAIL"), 0);
  EXPECT_GE(log.countPrefix(Logger::INFO, "[DirectPrintSelfTest] PASS "), 20);
}

// Its place in the full run: after the print self-test, before the print queue's.
TEST(DirectPrintSelfTest, WiredIntoTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runDirectPrintSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[DirectPrintSelfTest] FAIL"), std::string::npos);
  const std::size_t summary = log.find("[DirectPrintSelfTest] 0 failure(s)");
  ASSERT_NE(summary, std::string::npos);
  // The summary carries the same prefix, so this search cannot fail once the summary has been
  // found. Searching backwards from here gives the last print self-test line before the direct
  // ones; the function's name is the fallback when no tagged line exists.
  const std::size_t firstOwn = log.find("[DirectPrintSelfTest] ");
  std::size_t printEnd = log.rfind("[PrintSelfTest] ", firstOwn);
  if (printEnd == std::string::npos) printEnd = log.rfind("runPrintSelfTest ", firstOwn);
  ASSERT_NE(printEnd, std::string::npos) << "the print self-test's line comes first";
  // npos is the largest size_t, so min picks whichever marker was found and yields npos only when
  // both are missing.
  const std::size_t queue =
      std::min(log.find("[PrintQueueSelfTest] ", summary), log.find("runPrintQueueSelfTest ", summary));
  ASSERT_NE(queue, std::string::npos) << "the print-queue self-test's line follows";
  for (std::size_t at = log.find("[DirectPrintSelfTest] "); at != std::string::npos;
       at = log.find("[DirectPrintSelfTest] ", at + 1)) {
    EXPECT_GT(at, printEnd);
    EXPECT_LT(at, queue);
    if (at == summary) continue;
    // 27 is the length of the compared prefix, including its closing space. Apart from the
    // summary, a line with this tag must be a PASS line.
    EXPECT_EQ(log.compare(at, 27, "[DirectPrintSelfTest] PASS "), 0) << log.substr(at, 120);
  }
}

TEST(DirectSpoolGate, NamesAreTrimmedAndLowerCasedInEveryMethod) {
  DirectSpoolGate gate;
  gate.beginDirect(QStringLiteral("  HP LaserJet "));
  EXPECT_TRUE(gate.isOpen(QStringLiteral("hp laserjet")));
  gate.disableDirect(QStringLiteral("HP LASERJET"));
  EXPECT_TRUE(gate.directDisabled(QStringLiteral(" hp laserjet")));
  gate.endDirect(QStringLiteral("hp laserjet  "), true);
  EXPECT_FALSE(gate.isOpen(QStringLiteral("HP LaserJet")));
  // Nothing is open for this printer any more, so the hold succeeds within its 50 ms limit without
  // a spooling check, even though direct printing was disabled above.
  EXPECT_TRUE(gate.holdUntilSpooling(QStringLiteral("HP LaserJet"), nullptr, 50));
}

TEST(DirectSpoolGate, EndWithoutAnEntryAppliesFalseAndWakesTheHolders) {
  DirectSpoolGate gate;
  gate.beginDirect(QStringLiteral("A"));
  std::atomic<bool> held{false};
  std::thread holder([&] { held = gate.holdUntilSpooling(QStringLiteral("A"), nullptr, 5000); });
  // Gives the holder time to be really waiting when the ends below arrive. If it starts late the
  // expected results are the same, but the wake-up is not exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.endDirect(QStringLiteral("B"), false);  // no entry: nothing counted, B off
  EXPECT_TRUE(gate.directDisabled(QStringLiteral("b")));
  EXPECT_FALSE(gate.isOpen(QStringLiteral("B")));
  EXPECT_TRUE(gate.isOpen(QStringLiteral("A")));
  gate.endDirect(QStringLiteral("A"), true);
  holder.join();
  EXPECT_TRUE(held);
  EXPECT_FALSE(gate.directDisabled(QStringLiteral("A")));
}

// Both spellings name one printer, so its count reaches 2. The first end brings it to 1 and the
// holder must stay; the second brings it to 0 and releases it. Finishing within 3 s, well short of
// the 5 s limit, shows that the end woke the holder.
TEST(DirectSpoolGate, TwoOpenJobsHoldUntilBothEnd) {
  DirectSpoolGate gate;
  gate.beginDirect(QStringLiteral("P"));
  gate.beginDirect(QStringLiteral("p"));
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  const auto start = Clock::now();
  std::thread holder([&] {
    result = gate.holdUntilSpooling(QStringLiteral("P"), nullptr, 5000);
    returned = true;
  });
  gate.endDirect(QStringLiteral("P"), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(returned) << "one of two jobs ended: still held";
  gate.endDirect(QStringLiteral("P"), true);
  holder.join();
  EXPECT_TRUE(result);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// The limit runs from the start of the wait: wake-ups for other printers do
// not restart it, and the spooling check is not run when it passes.
TEST(DirectSpoolGate, LimitCountsFromTheStartOfTheWait) {
  // The waker ends a fresh, never opened name about every 20 ms, so a 300 ms hold sees up to some
  // fifteen wake-ups. A limit that restarted on each of them would not run out while the waker is
  // going. The lower bound of 290 ms leaves a little room for timer rounding.
  DirectSpoolGate gate;
  gate.beginDirect(QStringLiteral("Stuck"));
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    int n = 0;
    while (!stop) {
      gate.endDirect(QStringLiteral("other") + QString::number(n++), true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool checkRan = false;
  const auto start = Clock::now();
  const bool ok = gate.holdUntilSpooling(QStringLiteral("Stuck"), [&] {
    checkRan = true;
    return true;
  }, 300);
  const auto took = Clock::now() - start;
  stop = true;
  waker.join();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(checkRan);
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(DirectSpoolGate, AHoldOnASubmitThreadReturnsAtOnce) {
  DirectSpoolGate gate;
  gate.beginDirect(QStringLiteral("P"));
  bool ok = false;
  bool checkRan = false;
  bool marked = false;
  // The mark is set on a separate thread and must not show on the test's own thread, so it has to
  // be kept per thread. Joining at once makes the plain bools readable afterwards. With P still
  // open, a normal hold would wait up to 5 s here; the marked thread gets true without waiting and
  // without running its check.
  std::thread([&] {
    t_directSubmitThread = true;
    marked = isDirectSubmitThread();
    ok = gate.holdUntilSpooling(QStringLiteral("P"), [&] {
      checkRan = true;
      return false;
    }, 5000);
  }).join();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(isDirectSubmitThread());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(checkRan);
  // Only a failed check turns direct printing off; a hold never reads it.
  gate.endDirect(QStringLiteral("P"), true);
  gate.disableDirect(QStringLiteral("P"));
  EXPECT_TRUE(gate.holdUntilSpooling(QStringLiteral("P"), [] { return true; }, 50));
  // Q was never opened, so the check runs straight away. Its false answer becomes the hold's
  // result and also disables direct printing for Q.
  EXPECT_FALSE(gate.holdUntilSpooling(QStringLiteral("Q"), [] { return false; }, 50));
  EXPECT_TRUE(gate.directDisabled(QStringLiteral("q")));
}

TEST(DirectSpoolGate, TheProcessWideGateIsOne) { EXPECT_EQ(&directSpoolGate(), &directSpoolGate()); }

TEST(SavedSpooling, KeyIsTheHexOfTheNormalisedName) {
  EXPECT_EQ(originalKey(QStringLiteral("HP LaserJet")), QStringLiteral("directPrintOriginal/6870206c617365726a6574"));
  EXPECT_EQ(originalKey(QStringLiteral("  hp laserjet ")), originalKey(QStringLiteral("HP LaserJet")));
  // UTF-8 bytes, and backslashes kept out of the key.
  EXPECT_EQ(originalKey(QStringLiteral("\\\\S\\É")), QStringLiteral("directPrintOriginal/5c5c735cc3a9"));
  {
    // The inner scope destroys this object before the next one is made, so the values read below
    // come from the stored settings and not from the writer's own state.
    QSettings settings = directPrintSettings();
    rememberOriginalSpoolingOnce(settings, QStringLiteral("HP LaserJet"), SpoolingOriginal{0x241, QStringLiteral("IMF")});
  }
  QSettings fresh = directPrintSettings();
  EXPECT_EQ(fresh.value(QStringLiteral("directPrintOriginal/6870206c617365726a6574/attributes")).toULongLong(), 0x241u);
  EXPECT_EQ(fresh.value(QStringLiteral("directPrintOriginal/6870206c617365726a6574/datatype")).toString(),
            QStringLiteral("IMF"));
}

TEST(SavedSpooling, TheFirstOriginalWinsAndANewSettingsObjectReadsIt) {
  const QString printer = QStringLiteral("\\\\server\\HP P1606dn");
  {
    QSettings settings = directPrintSettings();
    const SpoolingOriginal first =
        rememberOriginalSpoolingOnce(settings, printer, SpoolingOriginal{0x240, QStringLiteral("IMF")});
    EXPECT_EQ(first.attributes, 0x240u);
    // A second call does not overwrite: it returns the stored 0x240 and IMF. Otherwise a print
    // starting while the printer is already switched would save the switched state as the
    // original.
    const SpoolingOriginal second =
        rememberOriginalSpoolingOnce(settings, printer, SpoolingOriginal{0x242, QStringLiteral("RAW")});
    EXPECT_EQ(second.attributes, 0x240u);
    EXPECT_EQ(second.datatype, QStringLiteral("IMF"));
  }
  {
    QSettings other = directPrintSettings();
    // The odd starting values show whether loading wrote anything: here both must be replaced, and
    // in the failed load further down both must survive.
    SpoolingOriginal loaded{7, QStringLiteral("x")};
    ASSERT_TRUE(loadOriginalSpooling(other, QStringLiteral("\\\\SERVER\\hp p1606dn "), loaded));
    EXPECT_EQ(loaded.attributes, 0x240u);
    EXPECT_EQ(loaded.datatype, QStringLiteral("IMF"));
    forgetOriginalSpooling(other, printer);
  }
  QSettings after = directPrintSettings();
  SpoolingOriginal untouched{7, QStringLiteral("x")};
  EXPECT_FALSE(loadOriginalSpooling(after, printer, untouched));
  EXPECT_EQ(untouched.attributes, 7u);
  EXPECT_EQ(untouched.datatype, QStringLiteral("x"));
}

TEST(SavedSpooling, AttributesAreReadBackAsTheirLow32Bits) {
  QSettings settings = directPrintSettings();
  // Written directly to get a value wider than 32 bits: 0x1ffff0241 loses its top bit and reads
  // back as 0xffff0241. No datatype is stored, and the load still succeeds with an empty one.
  settings.setValue(originalKey(QStringLiteral("Big")) + QStringLiteral("/attributes"),
                    QVariant::fromValue<qulonglong>(0x1ffff0241ULL));
  SpoolingOriginal o;
  ASSERT_TRUE(loadOriginalSpooling(settings, QStringLiteral("Big"), o));
  EXPECT_EQ(o.attributes, 0xffff0241u);
  EXPECT_TRUE(o.datatype.isEmpty());
}

// The bits in 0x203 come from the original and the rest from the current value. For 0x442 and
// 0x201, clearing 0x203 leaves 0x440, and adding the original's 0x201 gives 0x641. Changes made to
// other attributes in the meantime are therefore kept.
TEST(SavedSpooling, RestoreTakesOnlyTheSpoolingBitsFromTheOriginal) {
  struct Case {
    uint32_t current, original, want;
  };
  for (const Case& c : {Case{0x242, 0x241, 0x241}, Case{0x243, 0x0, 0x040}, Case{0x0, 0xffffffff, 0x203},
                        Case{0xfffffdfc, 0x0, 0xfffffdfc}, Case{0x442, 0x201, 0x641}})
    EXPECT_EQ(restoredSpoolingAttributes(c.current, c.original), c.want) << std::hex << c.current << " " << c.original;
}

// The second value is 0 for a failed submit with no pages, for direct mode not set whatever the
// other fields say, and for a passed deadline only when no page went over and the job was deleted.
// Anything else gives -1, including Printed and a status outside the enum, so an unexpected state
// is not reported as 0.
TEST(DirectPrintVerdict, FollowsTheTable) {
  using S = DirectPrintStatus;
  struct Case {
    S status;
    int pages;
    bool deleted;
    int out;
  };
  for (const Case& c : {Case{S::SubmitFailed, 0, false, 0}, Case{S::SubmitFailed, 0, true, 0},
                        Case{S::SubmitFailed, 2, true, -1}, Case{S::DirectNotSet, 0, false, 0},
                        Case{S::DirectNotSet, 3, true, 0}, Case{S::DeadlinePassed, 0, true, 0},
                        Case{S::DeadlinePassed, 0, false, -1}, Case{S::DeadlinePassed, 1, true, -1},
                        Case{S::Printed, 0, false, -1}, Case{static_cast<S>(9), 0, true, -1}}) {
    DirectPrintResult r;
    r.status = c.status;
    r.pagesHandedOver = c.pages;
    r.jobDeleted = c.deleted;
    const auto v = directFailureVerdict(r);
    EXPECT_EQ(v.first, PrintOutcome::printer_unavailable);
    EXPECT_EQ(v.second, c.out) << static_cast<int>(c.status) << " " << c.pages << " " << c.deleted;
  }
}

TEST(DirectPrintEngine, TheDoneCallbackCountsOnceWhenTwoThreadsCallIt) {
  // Repeated because the two calls race and one round could miss a double end. The print raises
  // the count from 1 to 2, and its single end must bring it back to 1. A second end would take
  // away the outer job's entry and close the gate.
  for (int round = 0; round < 50; ++round) {
    DirectSpoolGate gate;
    gate.beginDirect(QStringLiteral("P"));  // a second open job: the print's own end must come once only
    DirectPrintOps ops;
    ops.gate = &gate;
    ops.printerName = QStringLiteral("P");
    ops.enableDirect = [] { return true; };
    ops.submit = [](std::function<void(int, int)>) { return true; };
    ops.restoreSpooling = [](std::function<void(bool)> done) {
      std::thread a([done] { done(true); });
      std::thread b([done] { done(true); });
      a.join();
      b.join();
    };
    EXPECT_EQ(runDirectPrint(ops).status, DirectPrintStatus::Printed);
    ASSERT_TRUE(gate.isOpen(QStringLiteral("P"))) << "round " << round << ": ended twice";
    gate.endDirect(QStringLiteral("P"), true);
    EXPECT_FALSE(gate.isOpen(QStringLiteral("P")));
  }
}

// A missing callback counts as a failed step: no enableDirect gives DirectNotSet, no submit gives
// SubmitFailed. The restore runs even when enabling failed, and without a restore callback the
// gate must still close, or later holds on this printer would wait out their limit.
TEST(DirectPrintEngine, EnableIsAskedOnceAndEveryPathRestoresOnce) {
  struct Case {
    bool hasEnable, enableOk, hasSubmit, submitOk, hasRestore;
    DirectPrintStatus want;
  };
  for (const Case& c : {Case{false, false, true, true, true, DirectPrintStatus::DirectNotSet},
                        Case{true, false, true, true, true, DirectPrintStatus::DirectNotSet},
                        Case{true, true, false, false, true, DirectPrintStatus::SubmitFailed},
                        Case{true, true, true, false, true, DirectPrintStatus::SubmitFailed},
                        Case{true, true, true, true, false, DirectPrintStatus::Printed}}) {
    DirectSpoolGate gate;
    int enables = 0, restores = 0, submits = 0;
    DirectPrintOps ops;
    ops.gate = &gate;
    ops.printerName = QStringLiteral("P");
    // The comma counts the call first and then returns the row's answer.
    if (c.hasEnable) ops.enableDirect = [&] { return ++enables, c.enableOk; };
    if (c.hasSubmit) ops.submit = [&](std::function<void(int, int)>) { return ++submits, c.submitOk; };
    if (c.hasRestore) ops.restoreSpooling = [&](std::function<void(bool)> done) { ++restores, done(true); };
    EXPECT_EQ(runDirectPrint(ops).status, c.want);
    EXPECT_LE(enables, 1);
    EXPECT_EQ(restores, c.hasRestore ? 1 : 0);
    EXPECT_EQ(submits, c.want == DirectPrintStatus::DirectNotSet ? 0 : (c.hasSubmit ? 1 : 0));
    EXPECT_FALSE(gate.isOpen(QStringLiteral("P"))) << "the gate closes after the restore";
  }
}

// After a deadline the submit runs on; its later pages reach nobody, and the
// shared state lives until the last side has let go.
TEST(DirectPrintEngine, TheSubmitThreadOutlivesTheDeadline) {
  // The count must start at zero, or the 1 expected after the deadline could belong to another
  // print.
  ASSERT_EQ(direct_print::liveStates(), 0);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> seen{0};
  std::atomic<bool> submitReturned{false};
  int cancels = 0;
  DirectPrintOps ops;
  ops.enableDirect = [] { return true; };
  ops.cancelJob = [&] { return ++cancels, true; };
  ops.onPage = [&](int, int) { seen += 1; };
  ops.deadlineMs = 150;
  // The future is captured by value because this callback goes on running after runDirectPrint has
  // returned. The flag is captured by reference, so the test must not end before the submit thread
  // is done with it.
  ops.submit = [released, &submitReturned](std::function<void(int, int)> progress) {
    progress(1, 3);
    progress(1, 3);  // a repeated page restarts the deadline too
    released.wait();
    progress(2, 3);
    progress(3, 3);
    submitReturned = true;
    return true;
  };
  const auto start = Clock::now();
  const DirectPrintResult r = runDirectPrint(ops);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.status, DirectPrintStatus::DeadlinePassed);
  // Page 1 was reported twice: the observer is called both times, but the handed-over count stays
  // at 1.
  EXPECT_EQ(r.pagesHandedOver, 1);
  EXPECT_TRUE(r.jobDeleted);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(direct_print::liveStates(), 1) << "the submit thread still holds the state";
  // Released only after the result has been checked, so the submit is certain to be still blocked
  // when the deadline passes. The wait that follows also keeps the captured locals alive until the
  // shared state is gone.
  release->set_value();
  EXPECT_TRUE(tw_test::waitFor([] { return direct_print::liveStates() == 0; }, 5000));
  EXPECT_TRUE(submitReturned);
  EXPECT_EQ(seen, 2) << "pages after the deadline reach no observer";
}

TEST(DirectPrintEngine, StateIsFreedWhenThePrintLetsGoLast) {
  ASSERT_EQ(direct_print::liveStates(), 0);
  DirectPrintOps ops;
  ops.enableDirect = [] { return true; };
  ops.submit = [](std::function<void(int, int)> p) { return p(1, 1), true; };
  EXPECT_EQ(runDirectPrint(ops).status, DirectPrintStatus::Printed);
  // The submit thread may let go of its share slightly after the print has returned, so the count
  // is polled and not read once.
  EXPECT_TRUE(tw_test::waitFor([] { return direct_print::liveStates() == 0; }, 5000));
}

TEST(DirectPrintEngine, ChoosesDirectOnlyWhenAllFourHold) {
  // Each of the four low bits feeds one condition, so 0 to 15 covers every combination and only
  // 15, with all bits set, may choose Direct.
  for (int mask = 0; mask < 16; ++mask) {
    const PrintSubmitPath p = choosePrintSubmitPath(mask & 1, mask & 2, mask & 4, mask & 8);
    EXPECT_EQ(p, mask == 15 ? PrintSubmitPath::Direct : PrintSubmitPath::Spooled) << mask;
  }
}

}  // namespace
