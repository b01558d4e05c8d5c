// The built-in self-test of the multi-pass tracking rules: the pass plan, the
// hand-backs and re-submissions, the USB ports of a port string, the
// undelivered latch, the tracking claims with the errored-job sweep, the
// printer state bits and the printing budget and deadline.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "foundation/tw_thread.h"
#include "platform/print_spooler_cups.h"
#include "spooler/pass_rules.h"
#include "spooler/spool_pass.h"
#include "spooler/spool_watch.h"
#include "spooler/spooler_books.h"

namespace {

// Rules broken in the current run. Only the calling thread touches it: the waiter thread in
// checkPlan stores its results and leaves the checking to the caller.
int g_passFailures = 0;

// The file and line passed on are those of this helper, so it is the rule text that tells which
// check failed.
void passCheck(bool ok, const std::string& rule) {
  logSelfTestRule(ok, "[SpoolPassSelfTest]", "FAILED:", rule, g_passFailures, __FILE__, __LINE__);
}

// Each block builds new plans, because a started pass or a finish cannot be undone. A time-out of
// 0 makes the waits answer at once; only the last block really blocks.
void checkPlan() {
  {
    SpoolPassPlan plan(2);
    passCheck(plan.waitForPass(0, 0) == 0, "the first pass of a new plan is under way at once");
    passCheck(plan.waitForPass(1, 0) == 2, "the backs of a new plan have not started: a time-out of 0 gives 2");
    passCheck(!plan.trackingEnded(), "a new plan's tracking has not ended");
    plan.startNextPass();
    passCheck(plan.waitForPass(1, 0) == 0, "after startNextPass the backs are under way");
    // Pass 2 would need a started count of 3, which a plan of two passes does not reach.
    passCheck(plan.waitForPass(2, 0) != 0, "a two-pass plan never has a third pass");
    plan.startNextPass();
    passCheck(plan.waitForPass(2, 0) != 0, "startNextPass on a plan whose passes have all started changes nothing");
    passCheck(!plan.passNotSpooled(1), "no pass is marked not spooled before lastPassNotSpooled");
    // The extra start above left the count at 2, so the mark falls on index 1 and not on 2.
    plan.lastPassNotSpooled();
    passCheck(plan.passNotSpooled(1) && !plan.passNotSpooled(0), "lastPassNotSpooled marks the pass started last");
    plan.noteTrackingEnded();
    passCheck(plan.trackingEnded(), "after noteTrackingEnded the tracking has ended");
  }
  {
    SpoolPassPlan plan(2);
    plan.finish();
    passCheck(plan.waitForPass(1, 0) == 1, "a finished plan gives 1 for a pass that never started");
    plan.startNextPass();
    passCheck(plan.waitForPass(1, 0) == 1, "after finish a further startNextPass starts nothing");
    // The started count is looked at before the finished flag, so finish does not take back a pass
    // already under way.
    passCheck(plan.waitForPass(0, 0) == 0, "a finished plan still reports its first pass as under way");
  }
  {
    SpoolPassPlan none(0), negative(-3), one(1);
    passCheck(none.passCount == 1 && negative.passCount == 1, "plans of 0 and -3 passes have one pass");
    // The count already equals passCount, so this start is refused and the wait below gives 2, not
    // 0.
    one.startNextPass();
    passCheck(one.waitForPass(1, 0) == 2, "a one-pass plan never starts a second pass");
  }
  {
    SpoolPassPlan plan(2);
    std::atomic<int> result{-1};
    std::atomic<int64_t> wokeAt{0};
    auto nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    // Both results are atomics because they are written on this thread and read on the other.
    tw::thread waiter([&] {
      result = plan.waitForPass(1, 5000);
      wokeAt = nowMs();
    });
    // Gives the waiter time to block first. Should it be late, it finds the pass already started
    // and still gets 0, so the result does not hang on scheduling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the start, so the measured time covers the whole way from the start call to the
    // wake-up.
    const int64_t startedAt = nowMs();
    plan.startNextPass();
    waiter.join();
    // A result of 0 alone would not prove that the notice arrived, since a wait that runs into its
    // time-out also finds the pass started. The 2000 ms limit tells a notified wake-up from one
    // near the 5000 ms deadline. The join before it makes both values final.
    passCheck(result == 0 && wokeAt - startedAt < 2000,
              "a tracker waiting for the backs wakes with 0 as soon as the pipeline starts them");
  }
}

// The hand-back book is reached through free functions and outlives this check, so the tokens are
// ones that only the self-test uses. The checks build on each other: the counts expected later
// include the hand-backs noted earlier.
void checkHandBacks() {
  const std::string token = "spool-pass-selftest-handback";
  const std::string other = "spool-pass-selftest-other";
  passCheck(!takeSpoolerResubmit(token) && spoolerResubmitCount(token) == 0,
            "a token never handed back has no hand-back to take and a count of 0");
  noteSpoolerResubmit(token);
  // A take uses up the waiting hand-back but leaves the count alone, so a second take fails while
  // the count stays at 1.
  const bool first = takeSpoolerResubmit(token);
  passCheck(first && !takeSpoolerResubmit(token) && spoolerResubmitCount(token) == 1,
            "one hand-back is taken exactly once and counts 1");
  noteSpoolerResubmit(token);
  const bool second = takeSpoolerResubmit(token);
  passCheck(second && !takeSpoolerResubmit(token) && spoolerResubmitCount(token) == 2,
            "a second hand-back counts 2 and is again taken exactly once");
  // The first token has a count of 2 by now but nothing waiting, so a take that ignored the token
  // would show up here.
  noteSpoolerResubmit(other);
  passCheck(!takeSpoolerResubmit(token) && takeSpoolerResubmit(other),
            "another token's hand-back is never taken for this one");
  noteSpoolerResubmit("");
  passCheck(spoolerResubmitCount("") == 0 && !takeSpoolerResubmit(""), "an empty token files no hand-back");

  // Files 65 tokens, 0 to 64, one more than the book keeps, so number 0 is pushed out while 1 and
  // 64 both remain.
  for (int i = 0; i <= 64; ++i) noteSpoolerResubmit("spool-pass-selftest-bound-" + std::to_string(i));
  passCheck(spoolerResubmitCount("spool-pass-selftest-bound-0") == 0 &&
                spoolerResubmitCount("spool-pass-selftest-bound-1") == 1 &&
                spoolerResubmitCount("spool-pass-selftest-bound-64") == 1,
            "the hand-back book keeps the newest 64 tokens, not 65");

  // The base for the cases below: each of them spoils one aspect of it, so a failed rule names the
  // condition that broke.
  SpoolerEvidence clean;  // 0 bytes readable, nothing printed
  clean.mostBytesPrinted = 0;
  clean.bytesReadAtLastLook = true;
  // The last argument is how often the job was handed back before: 0 and 1 give 1, hand it back
  // again, and 2 gives 2, give up. A result of 0 means that the ending does not count as
  // undelivered.
  passCheck(decideUndeliveredEnding(clean, false, 0) == 1 && decideUndeliveredEnding(clean, false, 1) == 1,
            "a job that took 0 bytes is handed back on its first two endings");
  passCheck(decideUndeliveredEnding(clean, false, 2) == 2, "the third such ending gives up: printer_unavailable, 0 pages");
  struct NotClean {
    const char* rule;
    SpoolerEvidence ev;
    bool multiPass;
  };
  std::vector<NotClean> cases;
  // Works on a copy, so no change leaks into the next case. The change is a generic parameter,
  // which lets each caller pass its own lambda.
  auto add = [&](const char* rule, auto change, bool multiPass = false) {
    SpoolerEvidence ev = clean;
    change(ev);
    cases.push_back({rule, ev, multiPass});
  };
  add("bytes sent after the deletion are no undelivered job", [](SpoolerEvidence& e) { e.mostBytesPrinted = 512; });
  add("a byte count unreadable at the last look is no undelivered job",
      [](SpoolerEvidence& e) { e.bytesReadAtLastLook = false; });
  // Here the count is -1, never read, and not a 0 that was read: absence of a number is no proof
  // that the device took nothing.
  add("a count never read is no undelivered job", [](SpoolerEvidence& e) {
    e.mostBytesPrinted = -1;
    e.bytesReadAtLastLook = false;
  });
  add("PRINTED once seen is no undelivered job", [](SpoolerEvidence& e) { e.sawPrinted = true; });
  add("a page counted is no undelivered job", [](SpoolerEvidence& e) { e.mostPagesPrinted = 1; });
  add("the backs of a job are no undelivered job", [](SpoolerEvidence& e) { e.passesBefore = 1; });
  // The evidence stays clean here; only the plan's second pass rules the job out.
  add("a job planned with two passes is no undelivered job", [](SpoolerEvidence&) {}, true);
  // Run with no earlier hand-backs, where the clean evidence gives 1, so a 0 can only come from
  // the changed item.
  for (const NotClean& c : cases) passCheck(decideUndeliveredEnding(c.ev, c.multiPass, 0) == 0, c.rule);
}

void checkUsbPorts() {
  using Ports = std::vector<std::string>;
  passCheck(usbPrinterPortsIn("USB001") == Ports{"USB001"}, "USB001 is a USB port");
  // The parts between the commas are judged one by one: " usb002: " becomes USB002, "LPT1:" is
  // dropped and USB003 stays, in the order of the string.
  passCheck(usbPrinterPortsIn(" usb002: ,LPT1:,USB003") == (Ports{"USB002", "USB003"}),
            "a pooled port string gives its USB ports, trimmed, without the colon, upper-cased");
  passCheck(usbPrinterPortsIn("USB").empty() && usbPrinterPortsIn("USBPRINT").empty() &&
                usbPrinterPortsIn("LPT1").empty() && usbPrinterPortsIn("").empty(),
            "USB alone, USBPRINT and LPT1 are no USB ports");
}

// The time is an argument, so hours can pass without a sleep. The calls depend on their order,
// because asking the latch can also release it.
void checkLatch() {
  const std::string printer = "Spool Pass SelfTest Printer";
  const std::string other = "Spool Pass SelfTest Other";
  using P = PortDevicePresence;
  passCheck(!undeliveredLatchBlocks(printer, P::Absent, 1000000), "a printer that was never latched is not held");
  latchPrinterUndelivered(printer, 1000000);
  // 4600000 is 3600000 ms, a full hour, after the latch was set.
  passCheck(undeliveredLatchBlocks(printer, P::Absent, 4600000), "an absent device holds the latch however long");
  passCheck(undeliveredLatchBlocks(printer, P::Unknown, 1001000) && undeliveredLatchBlocks(printer, P::NotProbed, 1001000),
            "an unprobed port holds the latch within the minute");
  passCheck(!undeliveredLatchBlocks(other, P::Absent, 1001000), "the latch holds only the latched printer");
  // This question itself lifts the hold; the next check shows that it stays lifted even for a port
  // that is not probed.
  passCheck(!undeliveredLatchBlocks(printer, P::Present, 1002000), "the device seen on its port releases the latch");
  passCheck(!undeliveredLatchBlocks(printer, P::NotProbed, 1002001), "a released latch stays released");
  // Set again because the hold was released above. The next two checks stand on either side of the
  // limit: 59999 ms after this time still holds, 60000 ms does not.
  latchPrinterUndelivered(printer, 1000000);
  passCheck(undeliveredLatchBlocks(printer, P::NotProbed, 1059999), "an unprobed hold lasts 59999 ms");
  passCheck(!undeliveredLatchBlocks(printer, P::NotProbed, 1060000), "an unprobed hold expires after 59999 ms");
  latchPrinterUndelivered(printer + " ", 1000000);
  // Absent would keep a live hold, so the first half also shows that the expired one is gone and
  // that the name with the space did not renew it. The second half asks with Present, which leaves
  // no hold behind.
  passCheck(!undeliveredLatchBlocks(printer, P::Absent, 1000000) &&
                !undeliveredLatchBlocks(printer + " ", P::Present, 1000000),
            "latch names are compared exactly");
  latchPrinterUndelivered("", 1000000);
  passCheck(!undeliveredLatchBlocks("", P::Absent, 1000000), "an empty printer name is never latched");
}

// Clearing needs three things at once: a document name of ours, the error status and no claim on
// the job. Each check takes away one of them or puts it back.
void checkClaims() {
  using spool::JOB_STATUS_ERROR;
  using spool::JOB_STATUS_PRINTING;
  const std::string ours = std::string(kOurDocPrefix) + "5e1f7e57";
  {
    // The claim lasts until the end of this block; the first check after the block relies on that.
    SpoolerTrackingClaim claim(ours);
    // Without an id the claim can go only by name, so both ids are spared although at most one can
    // be its job.
    passCheck(!shouldClearErroredSpoolerJob(ours, JOB_STATUS_ERROR, 9201) &&
                  !shouldClearErroredSpoolerJob(ours, JOB_STATUS_ERROR, 9202),
              "a claim that has not found its job spares every job of its name");
    // From here on the id decides instead of the name: the namesake 9202 loses its cover, while
    // 9201 counts as tracked even under another name.
    claim.follow(9201);
    passCheck(!shouldClearErroredSpoolerJob(ours, JOB_STATUS_ERROR, 9201), "a followed errored job of ours is not cleared");
    passCheck(shouldClearErroredSpoolerJob(ours, JOB_STATUS_ERROR, 9202),
              "a claim that follows job 9201 does not spare its namesake 9202");
    passCheck(spoolerJobIsTracked(9201, "another name"), "an identified claim matches by job id alone");
  }
  passCheck(shouldClearErroredSpoolerJob(ours, JOB_STATUS_ERROR, 9201), "the same job is cleared once its claim has ended");
  // No claim is left, so this check and the next isolate the other two conditions, the name prefix
  // and the error status.
  passCheck(!shouldClearErroredSpoolerJob("report.pdf", JOB_STATUS_ERROR, 9301), "another program's errored job is never cleared");
  passCheck(!shouldClearErroredSpoolerJob(ours, JOB_STATUS_PRINTING, 9302), "a job of ours that is not in error is never cleared");
  passCheck(!spoolerJobIsTracked(0, ours), "with no claim no job is tracked");
}

void checkStateBitsAndBudget() {
  using namespace spool;
  // A status and an attribute word go in; bits is the whole result expected from them.
  struct Row {
    uint32_t status, attributes, bits;
  };
  // Offline is reached from a status or from an attribute, and four different statuses fold into
  // the busy bit. PRINTING with PAPER_OUT shows that bits add up, and the last row that low toner,
  // power save and the queued attribute give none.
  const Row rows[] = {
      {0, 0, 0},
      {PRINTER_STATUS_PAPER_JAM, 0, kPrnJam},
      {PRINTER_STATUS_PAPER_OUT, 0, kPrnPaperOut},
      {PRINTER_STATUS_DOOR_OPEN, 0, kPrnDoor},
      {PRINTER_STATUS_USER_INTERVENTION, 0, kPrnIntervention},
      {PRINTER_STATUS_NO_TONER, 0, kPrnNoToner},
      {PRINTER_STATUS_ERROR, 0, kPrnError},
      {PRINTER_STATUS_PAUSED, 0, kPrnPaused},
      {PRINTER_STATUS_OFFLINE, 0, kPrnOffline},
      {0, PRINTER_ATTRIBUTE_WORK_OFFLINE, kPrnOffline},
      {PRINTER_STATUS_NOT_AVAILABLE, 0, kPrnNotAvailable},
      {PRINTER_STATUS_BUSY, 0, kPrnBusy},
      {PRINTER_STATUS_PRINTING, 0, kPrnBusy},
      {PRINTER_STATUS_PROCESSING, 0, kPrnBusy},
      {PRINTER_STATUS_WARMING_UP, 0, kPrnBusy},
      {PRINTER_STATUS_PRINTING | PRINTER_STATUS_PAPER_OUT, 0, kPrnBusy | kPrnPaperOut},
      {PRINTER_STATUS_TONER_LOW | PRINTER_STATUS_POWER_SAVE, PRINTER_ATTRIBUTE_QUEUED, 0},
  };
  bool allBits = true;
  // Compared for equality, so a bit too many fails as well as one missing. The rows share one
  // rule, and the comparing stops after the first that differs.
  for (const Row& r : rows) allBits = allBits && printerStateBits(r.status, r.attributes) == r.bits;
  passCheck(allBits, "each printer state bit comes from its status or attribute; busy states give the busy bit alone");

  // The 0 stands for no learned speed. 600000 ms over 20 sheets comes to 30 s a sheet.
  const int64_t budget = spoolerPrintingBudgetMs(20, 1, 0);
  passCheck(budget == 600000, "with nothing learned a 20-sheet job may print for 600 s");
  // 10 pages in 2 copies are the same 20 sheets as before, and 0 copies of 20 pages are taken as
  // one copy.
  passCheck(spoolerPrintingBudgetMs(10, 2, 0) == budget && spoolerPrintingBudgetMs(20, 0, 0) == budget,
            "the budget counts pages times copies, copies below 1 as 1");
  // Over budget means strictly more than it, measured on the time left after stalls and spooling
  // are credited.
  auto past = [&](int64_t sinceStart, int64_t stalled, int64_t spooling) {
    return spoolerPrintingElapsedMs(sinceStart, stalled, spooling, budget) > budget;
  };
  // 700 s less 200 s of spooling leaves 500 s, within the 600 s.
  passCheck(!past(700000, 0, 200000), "700 s of which 200 s were spooling is not past a 600 s budget");
  passCheck(past(700000, 0, 0), "700 s with no spooling is past a 600 s budget");
  // 700 s less 150 s of stalling leaves 550 s, within the 600 s.
  passCheck(!past(700000, 150000, 0), "700 s of which 150 s stood stalled is not past a 600 s budget");
  // Only 600 s of the huge spooling time count: 1300 s less 600 s leaves 700 s, which is over.
  // Without the cap a job that reports endless spooling would never run out of time.
  passCheck(past(1300000, 0, 100000000), "the spooling credit is capped at one budget: 1300 s is past it");

  // The job's stall comes first, the printer's trouble second. A cause that a person can clear,
  // named in either one, is enough to make the wedge not generic.
  passCheck(!isGenericWedge("ERROR", "out of paper"), "a job error while the printer is out of paper is no generic wedge");
  passCheck(isGenericWedge("ERROR", "") && isGenericWedge("PRINTING", "reporting an error"),
            "a bare job or printer error with nothing a person could clear is a generic wedge");
  passCheck(!isGenericWedge("PAPER_OUT", "reporting an error") && !isGenericWedge("PAUSED", ""),
            "a stall a person can clear is no generic wedge");
}

}  // namespace

// The count is reset first and returned last, so 0 means that every rule held in this run. The
// checks share no tokens, printer names or job ids, so none depends on another having run before
// it.
int runSpoolPassSelfTest() {
  g_passFailures = 0;
  checkPlan();
  checkHandBacks();
  checkUsbPorts();
  checkLatch();
  checkClaims();
  checkStateBitsAndBudget();
  if (g_passFailures == 0) {
    TW_LOG(INFO, "[SpoolPassSelfTest] all multi-pass tracking rules hold");
  } else {
    TW_LOG(ERROR, "[SpoolPassSelfTest] " + std::to_string(g_passFailures) + " rule(s) FAILED");
  }
  return g_passFailures;
}
