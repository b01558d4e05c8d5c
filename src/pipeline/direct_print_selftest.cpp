// The self-test of direct printing and of the direct spool gate: fake
// operations that count their calls, a gate of its own and a scratch settings
// file in a private temporary folder made for the run.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "foundation/tw_thread.h"
#include "pipeline/direct_print.h"
#include "refunds/auto_refund.h"

namespace {

const char* const kTag = "[DirectPrintSelfTest]";

using Clock = std::chrono::steady_clock;

// The steady clock does not follow changes of the wall clock, so a time adjustment during the run
// cannot distort a measured wait.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A one-way latch that outlives the self-test's frame (a submit thread may
// still hold it).
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // The flag is set under the mutex and never goes back to false, so a wait that starts after the
  // release returns at once. The notify comes after the lock is dropped, so that a woken thread
  // does not block on it straight away.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping and after each wake-up, which covers both an earlier
    // release and a spurious wake-up.
    cv.wait(lock, [&] { return open; });
  }
};

// Fake operations counting their calls.
struct Counts {
  // Atomic, because a submit left blocked past its deadline can still be running while the rules
  // read the counters.
  std::atomic<int> enable{0};
  std::atomic<int> restore{0};
  std::atomic<int> cancel{0};
  std::atomic<int> submit{0};
  std::atomic<int> pagesSeen{0};
};

// Each closure holds its own shared_ptr to the counts, so a submit that outlives its rule's block
// still counts into live memory. enableOk and cancelOk become fixed answers. The restore reports
// success before it returns; a rule that needs a late or failed restore replaces that member.
DirectPrintOps fakeOps(const std::shared_ptr<Counts>& c, bool enableOk, bool cancelOk,
                       std::function<bool(std::function<void(int, int)>)> submit, int64_t deadlineMs) {
  DirectPrintOps ops;
  ops.enableDirect = [c, enableOk] {
    c->enable += 1;
    return enableOk;
  };
  ops.restoreSpooling = [c](std::function<void(bool)> done) {
    c->restore += 1;
    done(true);
  };
  ops.cancelJob = [c, cancelOk] {
    c->cancel += 1;
    return cancelOk;
  };
  ops.submit = [c, submit](std::function<void(int, int)> progress) {
    c->submit += 1;
    // An empty submit function reads as a refusal, since calling an empty std::function would
    // throw.
    return submit ? submit(progress) : false;
  };
  ops.onPage = [c](int, int) { c->pagesSeen += 1; };
  ops.deadlineMs = deadlineMs;
  return ops;
}

// Follows a result through the whole refund decision: 0 pages out is a known count, which must
// lead to auto_refund, and the reason text must match the outcome.
bool refundsWithZeroPages(const DirectPrintResult& r) {
  const auto v = directFailureVerdict(r);
  return v.first == PrintOutcome::printer_unavailable && v.second == 0 &&
         decideRefund(v.first, v.second, true) == RefundAction::auto_refund &&
         std::string(automaticRefundReason(v.first)) == "printer_unavailable";
}

// Here -1 stands for an unknown page count. The outcome and the last argument are the same as in
// refundsWithZeroPages, so the count alone has to turn the decision into ask_shop.
bool asksTheOutlet(const DirectPrintResult& r) {
  const auto v = directFailureVerdict(r);
  return v.first == PrintOutcome::printer_unavailable && v.second == -1 &&
         decideRefund(v.first, v.second, true) == RefundAction::ask_shop;
}

void engineRules(int& failures) {
  auto rule = [&](bool ok, const std::string& sentence) {
    // The line logged is this one for every rule in the function, so it is the sentence that tells
    // which rule failed.
    logSelfTestRule(ok, kTag, "FAIL", sentence, failures, __FILE__, __LINE__);
  };

  // After the call with all four true, each flag is turned off alone, which shows that any one of
  // them is enough to fall back to Spooled.
  rule(choosePrintSubmitPath(true, true, true, true) == PrintSubmitPath::Direct &&
           choosePrintSubmitPath(true, false, true, true) == PrintSubmitPath::Spooled &&
           choosePrintSubmitPath(false, true, true, true) == PrintSubmitPath::Spooled &&
           choosePrintSubmitPath(true, true, false, true) == PrintSubmitPath::Spooled &&
           choosePrintSubmitPath(true, true, true, false) == PrintSubmitPath::Spooled,
       "direct only with the setting on, the printer ready, nothing queued and one spool document");

  {
    auto c = std::make_shared<Counts>();
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, true, [](std::function<void(int, int)> p) {
      p(1, 2);
      p(2, 2);
      return true;
    }, 2000));
    rule(r.status == DirectPrintStatus::Printed && r.pagesHandedOver == 2 && c->restore == 1 && c->cancel == 0,
         "a job that takes both pages prints, spooling is restored once and nothing is cancelled");
  }
  {
    auto c = std::make_shared<Counts>();
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, true, [](std::function<void(int, int)> p) {
      // A limit counted from the start would run out between page 2 at about 200 ms and page 3 at
      // about 300 ms, so only a deadline that restarts lets all five pages through.
      for (int page = 1; page <= 5; ++page) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p(page, 5);
      }
      return true;
    }, 250));
    rule(r.status == DirectPrintStatus::Printed && r.pagesHandedOver == 5,
         "every page restarts the deadline: five pages 100 ms apart print under a 250 ms deadline");
  }
  {
    auto c = std::make_shared<Counts>();
    auto latch = std::make_shared<Latch>();
    const auto start = Clock::now();
    // The submit stays blocked until the release below, so the 150 ms deadline passes with no page
    // reported.
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, true, [latch](std::function<void(int, int)> p) {
      latch->wait();
      p(1, 1);  // after the deadline: reaches nobody
      return true;
    }, 150));
    const int64_t took = msSince(start);
    // The 2000 ms bound leaves slack for a busy machine and still shows that the call did not wait
    // for the submit, which is blocked at this point.
    rule(r.status == DirectPrintStatus::DeadlinePassed && took < 2000 && c->cancel == 1 && c->restore == 1,
         "a printer that takes nothing is given up at the deadline, its job cancelled and spooling restored");
    rule(refundsWithZeroPages(r), "a deadline with no page out and the delete confirmed is refunded automatically");
    // Released only after the result is in, so that the page report certainly comes late.
    latch->release();
    // Gives the late submit up to 200 rounds of 5 ms, about one second, to report its page and
    // finish. Reading pagesSeen straight after the release could pass merely because the page had
    // not been reported yet.
    for (int i = 0; i < 200 && c->submit == 1 && direct_print::liveStates() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rule(c->pagesSeen == 0 && c->submit == 1,
         "a page reported after the deadline reaches no observer and the print is not retried");
  }
  {
    auto c = std::make_shared<Counts>();
    auto latch = std::make_shared<Latch>();
    // One page of three is reported before the block, so the job ends with a known start and an
    // unknown rest: neither 0 nor 3 would be a true page count.
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, true, [latch](std::function<void(int, int)> p) {
      p(1, 3);
      latch->wait();
      return true;
    }, 150));
    latch->release();
    rule(r.status == DirectPrintStatus::DeadlinePassed && r.pagesHandedOver == 1 && asksTheOutlet(r),
         "a deadline after page 1 of 3 leaves the pages unknown and the outlet decides");
  }
  {
    auto c = std::make_shared<Counts>();
    // This submit would succeed if it were called, so a submit count of 0 shows that the failed
    // switch stopped the job. The restore is still expected once, although the switch reported
    // failure.
    const DirectPrintResult r = runDirectPrint(fakeOps(c, false, true, [](std::function<void(int, int)>) { return true; },
                                                       2000));
    rule(r.status == DirectPrintStatus::DirectNotSet && c->submit == 0 && c->restore == 1 && c->enable == 1 &&
             refundsWithZeroPages(r),
         "a failed switch submits nothing, restores spooling once and is refunded");
  }
  {
    auto c = std::make_shared<Counts>();
    // The refusal comes at once, far inside the 2000 ms, so the deadline plays no part in this
    // rule.
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, true, [](std::function<void(int, int)>) { return false; },
                                                       2000));
    rule(r.status == DirectPrintStatus::SubmitFailed && c->restore == 1,
         "a refused submit restores spooling and reports the refusal");
  }
  {
    auto c = std::make_shared<Counts>();
    auto latch = std::make_shared<Latch>();
    // No page is reported here either, but cancelJob answers false. A job that may still be in the
    // queue can print later, so zero pages cannot be claimed as they are after a confirmed delete.
    const DirectPrintResult r = runDirectPrint(fakeOps(c, true, false, [latch](std::function<void(int, int)>) {
      latch->wait();
      return false;
    }, 150));
    latch->release();
    rule(r.status == DirectPrintStatus::DeadlinePassed && !r.jobDeleted && asksTheOutlet(r),
         "a deadline with the delete unconfirmed leaves the pages unknown and the outlet decides");
  }
}

void gateRules(int& failures, const QString& scratchFile) {
  auto rule = [&](bool ok, const std::string& sentence) {
    logSelfTestRule(ok, kTag, "FAIL", sentence, failures, __FILE__, __LINE__);
  };
  // The blocks below share this gate and depend on their order: the restore left pending by the
  // first is finished by the second, and "Stuck" stays open from its own block until the endDirect
  // that follows the submit-thread rule.
  DirectSpoolGate gate;

  // A direct print ends at its deadline; its restore is kept pending.
  auto pendingDone = std::make_shared<std::function<void(bool)>>();
  auto latch = std::make_shared<Latch>();
  {
    auto c = std::make_shared<Counts>();
    DirectPrintOps ops = fakeOps(c, true, true, [latch](std::function<void(int, int)>) {
      latch->wait();
      return true;
    }, 150);
    // Stores the completion callback instead of calling it, so the restore stays unfinished until
    // the restorer thread runs it. The callback sits in shared storage because it has to outlive
    // this block.
    ops.restoreSpooling = [pendingDone](std::function<void(bool)> done) { *pendingDone = std::move(done); };
    ops.gate = &gate;
    ops.printerName = QStringLiteral("HP LaserJet");
    runDirectPrint(ops);
    latch->release();
  }
  rule(gate.isOpen(QStringLiteral("hp laserjet")),
       "the gate reads open while the restore after a deadline is pending, under any spelling of the name");

  // A held print would end at its 50 ms limit and be refused.
  rule(gate.holdUntilSpooling(QStringLiteral("Other Printer"), nullptr, 50), "another printer is not held");
  {
    std::atomic<bool> reported{false};
    auto done = pendingDone;
    tw::thread restorer([done, &reported] {
      // The 400 ms leave time for the hold below to start waiting, and its 5000 ms limit is far
      // enough away not to end it first.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // The flag goes up before the completion runs, so a check that reads it as false must have
      // run while the restore was still pending.
      reported = true;
      (*done)(true);
    });
    bool checkRan = false;
    bool reportedFirst = false;
    const bool ok = gate.holdUntilSpooling(QStringLiteral("HP LaserJet"), [&] {
      checkRan = true;
      reportedFirst = reported.load();
      return true;
    }, 5000);
    // The thread refers to a local of this block, so it has to be joined before the block ends.
    // The join also means that the completion has returned before directDisabled is asked.
    restorer.join();
    rule(ok && checkRan && reportedFirst, "the next job is held until spooling is back, then prints");
    rule(!gate.directDisabled(QStringLiteral("HP LaserJet")), "a restore that succeeded leaves direct printing available");
  }
  {
    auto c = std::make_shared<Counts>();
    DirectPrintOps ops = fakeOps(c, true, true, [](std::function<void(int, int)>) { return true; }, 2000);
    ops.restoreSpooling = [](std::function<void(bool)> done) {
      // The detached thread takes its own copy of done, because the parameter is gone once this
      // lambda returns.
      tw::thread([done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done(false);
      }).detach();
    };
    ops.gate = &gate;
    ops.printerName = QStringLiteral("P");
    runDirectPrint(ops);
    // The restore reports failure and the check answers false as well, so nothing says that the
    // printer is back to spooling.
    const bool ok = gate.holdUntilSpooling(QStringLiteral("P"), [] { return false; }, 5000);
    rule(!ok && gate.directDisabled(QStringLiteral("P")),
         "direct mode that cannot be removed refuses the print and turns direct printing off for the printer");
    const bool later = gate.holdUntilSpooling(QStringLiteral("P"), [] { return false; }, 50);
    rule(!later, "every later print to that printer is refused, an ad page too");
  }
  {
    // No endDirect comes during this hold, so its 100 ms limit has to end it. checkRan must stay
    // false, because the check is not to be asked while the printer is still held.
    gate.beginDirect(QStringLiteral("Stuck"));
    bool checkRan = false;
    const bool ok = gate.holdUntilSpooling(QStringLiteral("Stuck"), [&] {
      checkRan = true;
      return true;
    }, 100);
    rule(!ok && !checkRan, "a hold that outlasts its limit refuses the print instead of printing into direct mode");
  }
  {
    gate.endDirect(QStringLiteral("Never Opened"), false);
    // Different spellings are used on purpose: the failure recorded for "Never Opened" must also
    // be found under the lower-case name.
    rule(gate.directDisabled(QStringLiteral("never opened")) && !gate.isOpen(QStringLiteral("Never Opened")),
         "closing a printer with nothing open still turns direct printing off when the restore failed");
  }
  {
    // The count goes to 2, then to 1 after the first end, so the first hold must run into its
    // limit. The second end removes the entry and the same call must pass.
    gate.beginDirect(QStringLiteral("Twice"));
    gate.beginDirect(QStringLiteral("Twice"));
    gate.endDirect(QStringLiteral("Twice"), true);
    const bool heldAfterOne = !gate.holdUntilSpooling(QStringLiteral("Twice"), nullptr, 50);
    gate.endDirect(QStringLiteral("Twice"), true);
    const bool freeAfterBoth = gate.holdUntilSpooling(QStringLiteral("Twice"), nullptr, 50);
    rule(heldAfterOne && freeAfterBoth, "two open direct jobs hold the printer until both have ended");
  }
  {
    bool ok = false;
    bool checkRan = false;
    tw::thread([&] {
      // "Stuck" is still open and the check would answer false, so this hold can succeed only by
      // passing over both. The flag is set on a thread made for this rule, and the join keeps the
      // captured locals alive until it ends.
      t_directSubmitThread = true;
      ok = gate.holdUntilSpooling(QStringLiteral("Stuck"), [&] {
        checkRan = true;
        return false;
      }, 5000);
    }).join();
    rule(ok && !checkRan, "a direct print's own submit thread is never held");
  }
  // Closed only now, because the submit-thread rule needs the printer held: with the entry gone
  // earlier it would pass without testing anything.
  gate.endDirect(QStringLiteral("Stuck"), true);

  {
    QSettings settings(scratchFile, QSettings::IniFormat);
    // The name contains backslashes, and QSettings gives slashes in a key a meaning of their own,
    // so saving, loading and forgetting are tried on an awkward name.
    const QString printer = QStringLiteral("\\\\server\\HP P1606dn");
    rememberOriginalSpoolingOnce(settings, printer, SpoolingOriginal{0x240, QStringLiteral("IMF")});
    // The second call offers 0x242 and RAW, but its answer and a fresh load must both still give
    // 0x240 and IMF. Otherwise a later restore would put the direct mode back as if it were the
    // printer's own setting.
    const SpoolingOriginal second =
        rememberOriginalSpoolingOnce(settings, printer, SpoolingOriginal{0x242, QStringLiteral("RAW")});
    SpoolingOriginal loaded;
    const bool found = loadOriginalSpooling(settings, printer, loaded);
    rule(found && second.attributes == 0x240 && second.datatype == QLatin1String("IMF") && loaded.attributes == 0x240 &&
             loaded.datatype == QLatin1String("IMF"),
         "the printer's own attributes and datatype are saved once: a second job never records RAW and direct");
    forgetOriginalSpooling(settings, printer);
    SpoolingOriginal after;
    rule(!loadOriginalSpooling(settings, printer, after), "the saved values are forgotten once both are back");
  }
  // The two values share 0x240 and differ in their low bits, 0x2 in the first and 0x1 in the
  // second. The result must carry the 0x1 and lose the 0x2.
  rule(restoredSpoolingAttributes(0x242, 0x241) == 0x241,
       "a restore takes the spooling bits from the original and keeps the printer's other bits");
}

}  // namespace

int runDirectPrintSelfTest() {
  int failures = 0;
  // A folder of this run's own: two runs at once never share the scratch file,
  // and nothing another account left behind is read.
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_selftest_XXXXXX"));
  // Without the folder no rule is run, and the one failure logged here keeps the return value from
  // reading as a pass.
  if (!dir.isValid()) {
    logSelfTestRule(false, kTag, "FAIL", "a private scratch folder can be made", failures, __FILE__, __LINE__);
  } else {
    const QString scratch = dir.filePath(QStringLiteral("tarnwick_selftest_directprint.ini"));
    QFile::remove(scratch);
    engineRules(failures);
    gateRules(failures, scratch);
    // The QSettings object in gateRules is destroyed by now and has written its changes, so no
    // later write can bring the file back.
    QFile::remove(scratch);
  }
  Logger::log(Logger::INFO, std::string(kTag) + " " + std::to_string(failures) + " failure(s)", __FILE__, __LINE__);
  return failures;
}
