// The print spooler: registering jobs, the tracker thread's passes and the
// wait for the backs, endings and verdicts, hand-backs, withdrawn trackings,
// shutting down under running trackers; first on a scripted spooler, then for
// real on the private CUPS server.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "jobs/order_number.h"
#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_jobs.h"
#include "platform/print_spooler_printers.h"
#include "platform/print_spooler_raw_job.h"
#include "refunds/auto_refund.h"
#include "spooler/print_spooler.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/test_support.h"
#include "support/waiting.h"

using namespace spool;
using Fake = tw_test::FakeSpoolerPort;

namespace {

// Start of scripted time. The scripted clock begins here and every scripted printer or job time is
// an offset from it, so kSpoolT0 + 4000 is four seconds into the test whatever the real time is.
constexpr int64_t kSpoolT0 = 5000000;
const uint32_t kSpoolPrinting = JOB_STATUS_PRINTING;
// Both bits together: the scripted jobs end on printed and complete at once, the state a job shows
// before it leaves the queue.
const uint32_t kSpoolDone = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;

// The document name is what ties a queued job to a token. Scripted jobs and documents really sent
// to CUPS must both be named through here, or the tracker has nothing to recognise its job by.
std::string docNameOf(const std::string& token) { return std::string(kOurDocPrefix) + jobRef(token); }

// Every update a job publishes, in order.
class Updates {
 public:
  // The callback keeps a plain pointer to this object, so an Updates has to outlive each call a
  // tracker can still make, and must not move once the callback has been handed out.
  PrintSpooler::StatusCallback callback() {
    return [this](const PrintJob& j) {
      // Trackers publish from their own threads while the test reads, so each update is copied in
      // under the lock and each arrival wakes a waiting waitForEnd.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(j);
      changed_.notify_all();
    };
  }
  // Waits for "COMPLETED" or "FAILED" (real time).
  bool waitForEnd(int ms = 10000) {
    // The condition is tested before the first wait, so an ending that was published before this
    // call still counts. It returns false on timeout. The limit is real time even when the spooler
    // runs on a scripted clock.
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended(); });
  }
  // Returns a copy, so the readers below can loop and compare without holding the lock while a
  // tracker goes on publishing.
  std::vector<PrintJob> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Folds runs of the same status into one word but keeps a status that comes back later:
  // PRINTING, PRINTING, PAPER_OUT, PRINTING gives PRINTING, PAPER_OUT, PRINTING. Tests can then
  // check the sequence without depending on how many updates each state produced.
  std::vector<std::string> words() const {
    std::vector<std::string> w;
    for (const PrintJob& j : all()) {
      if (w.empty() || w.back() != j.status) w.push_back(j.status);
    }
    return w;
  }
  // Counts updates, not words: two PRINTING updates in a row count as two here and as one in
  // words().
  int count(const std::string& status) const {
    int n = 0;
    for (const PrintJob& j : all()) n += j.status == status;
    return n;
  }
  // Gives a default PrintJob when nothing has been published yet, so a failure message can print
  // the last status without checking first.
  PrintJob last() const {
    auto a = all();
    return a.empty() ? PrintJob() : a.back();
  }

 private:
  // Looks only at the newest update, and reads seen_ without locking: the caller must hold mu_, as
  // waitForEnd does. Taking the lock here would lock the same mutex twice.
  bool ended() const {
    return !seen_.empty() && (seen_.back().status == "COMPLETED" || seen_.back().status == "FAILED");
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<PrintJob> seen_;
};

// The times are absolute, not relative to appears. A leaves of -1 is used for jobs that stay in
// the queue. Tests that must tell two jobs of the same token apart, such as fronts and backs, pass
// explicit ids, since the document name is the same for both.
Fake::Job scriptedJob(const std::string& printer, const std::string& token, int64_t appears, int64_t leaves,
                      std::vector<Fake::JobState> timeline, uint32_t id = 0) {
  Fake::Job j;
  j.printer = printer;
  j.document = docNameOf(token);
  j.jobId = id;
  j.appearsAtMs = appears;
  j.leavesAtMs = leaves;
  j.timeline = std::move(timeline);
  return j;
}

// ---------------------------------------------------------------- scripted

TEST(PrintSpooler, CleanJobPublishesItsWordsTheSettleAndCompletes) {
  Fake fake;
  // Paper is out from 2 s to 4 s, well inside the job's stay from 0.5 s to 9 s. That makes the
  // expected words PRINTING, PAPER_OUT, PRINTING again once the paper is back, then COMPLETED.
  fake.addPrinter("desk", {{kSpoolT0 + 2000, PRINTER_STATUS_PAPER_OUT}, {kSpoolT0 + 4000, 0}});
  const std::string token = "clean-job";
  fake.addJob(scriptedJob("desk", token, kSpoolT0 + 500, kSpoolT0 + 9000,
                          {{kSpoolT0 + 500, kSpoolPrinting, 1, 0, -1}, {kSpoolT0 + 8000, kSpoolDone, 2, 0, -1}}));
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(kSpoolT0);
  PrintSpooler spooler;
  Updates updates;
  EXPECT_EQ(spooler.submitMemoryJob(token, "notes.pdf", 1234, updates.callback(), 3, "desk", 1, nullptr, 0), token);
  ASSERT_TRUE(updates.waitForEnd());

  EXPECT_EQ(updates.words(), (std::vector<std::string>{"PRINTING", "PAPER_OUT", "PRINTING", "COMPLETED"}));
  // Exactly one update carries the settling flag, and the final one has it cleared again, so a
  // listener sees the settle announced once and then resolved.
  int settling = 0;
  for (const PrintJob& j : updates.all()) settling += j.settling;
  EXPECT_EQ(settling, 1);
  const PrintJob end = updates.last();
  EXPECT_FALSE(end.settling);
  EXPECT_EQ(end.pages, 3);
  EXPECT_EQ(end.pagesPrinted, 3);
  EXPECT_EQ(end.fileName, "notes.pdf");
  // A verdict is filed for jobs that did not print. For a completed one there is nothing to take.
  EXPECT_FALSE(takeSpoolerVerdict(token, nullptr, nullptr));
  // Logged just after the last update.
  EXPECT_TRUE(log.waitForCount("[PrintSpooler] Job left the spooler queue: " + jobRef(token) + " (1234 bytes)"));
  // The finished job stays in the snapshot under its token, with its final status.
  const auto snapshot = spooler.getQueueSnapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].status, "COMPLETED");
  EXPECT_EQ(snapshot[0].id, token);
}

TEST(PrintSpooler, RegistersQueuedAndAnEmptyPrinterEndsTheTrackerAtOnce) {
  Fake fake;
  spooler_clock::ScriptedClock clock(kSpoolT0);
  PrintSpooler spooler;
  Updates updates;
  // Out-of-range arguments on purpose: 0 pages is registered as 1 and -5 ms per sheet as 0. The
  // snapshot is read straight after the call, so both are corrected by the time submitMemoryJob
  // returns.
  spooler.submitMemoryJob("no-printer", "a.pdf", 10, updates.callback(), 0, "", 0, nullptr, -5);
  auto snap = spooler.getQueueSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].pages, 1);
  EXPECT_EQ(snap[0].msPerSheet, 0);
  // That nothing more is published cannot be waited for, only given time to go wrong. Without a
  // printer the job keeps PRINTING and gets neither an ending nor a verdict.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(updates.words(), (std::vector<std::string>{"PRINTING"}));
  EXPECT_FALSE(takeSpoolerVerdict("no-printer", nullptr, nullptr));
  EXPECT_EQ(spooler.getQueueSnapshot()[0].status, "PRINTING");
}

// A job whose device never takes a byte: handed back twice, then given up.
TEST(PrintSpooler, UndeliveredJobIsHandedBackTwiceThenRecordedAsFailed) {
  Fake fake;
  fake.addPrinter("dead");
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(kSpoolT0);
  PrintSpooler spooler;
  const std::string token = "never-reached";
  // One expected log line for each round: rounds 0 and 1 hand the job back as try 1 and try 2,
  // round 2 gives up and records the failure.
  const std::string lines[] = {"(try 1 of 2). Not billed.", "(try 2 of 2). Not billed.",
                               "never reached the printer (0 bytes to the device) after 2 re-submission(s). Recorded "
                               "as failed; not billed (printer_unavailable, pages out: 0)."};
  for (int round = 0; round < 3; ++round) {
    // The scripted clock runs on from one round to the next, so each new job is placed one second
    // after the current time. The token stays the same in all rounds, which is what lets the tries
    // add up to the limit.
    const int64_t now = clock.now();
    fake.addJob(scriptedJob("dead", token, now + 1000, -1, {{now + 1000, JOB_STATUS_ERROR, 0, 0, 0}}));
    Updates updates;
    spooler.submitMemoryJob(token, "doc.pdf", 99, updates.callback(), 1, "dead", 1, nullptr, 0);
    ASSERT_TRUE(updates.waitForEnd()) << round;
    EXPECT_EQ(updates.last().status, "FAILED");
    EXPECT_TRUE(log.waitForCount(lines[round])) << round;
    EXPECT_EQ(log.count(lines[round]), 1) << round;
    // Both start at values the verdict must overwrite. If the call left them untouched, printed
    // and -1 would fail the checks below.
    PrintOutcome outcome = PrintOutcome::printed;
    int pages = -1;
    ASSERT_TRUE(takeSpoolerVerdict(token, &outcome, &pages)) << round;
    EXPECT_EQ(outcome, PrintOutcome::printer_unavailable);
    EXPECT_EQ(pages, 0);
    // True in rounds 0 and 1, false in round 2: a third failure is final and must not be offered
    // for another submission.
    EXPECT_EQ(takeSpoolerResubmit(token), round < 2) << round;
  }
  // Each of the three stuck jobs is deleted by itself. Purging the printer would also take jobs
  // that belong to others.
  EXPECT_EQ(fake.deletedJobs().size(), 3u);
  EXPECT_EQ(fake.purges("dead"), 0);
}

TEST(PrintSpooler, WithdrawnJobStopsTrackingAndPublishesNoEnding) {
  Fake fake;
  fake.addPrinter("desk");
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(kSpoolT0);
  const std::string token = "withdrawn";
  // The pipeline's print call fails a few seconds in (on the tracker's thread
  // here, so it happens at a known moment).
  bool withdrawn = false;
  // The hook runs on each sleep of the scripted clock, so the flag keeps the withdrawal to one
  // call. It is installed before the spooler exists, so the tracker's first sleep already meets
  // it. No job is scripted on the printer, so the tracker is still looking for one when the
  // withdrawal comes at 5 s.
  clock.onSleep([&](int64_t now) {
    if (!withdrawn && now >= kSpoolT0 + 5000) {
      withdrawn = true;
      withdrawSpoolerTracking(token);
    }
  });
  PrintSpooler spooler;
  Updates updates;
  spooler.submitMemoryJob(token, "doc.pdf", 5, updates.callback(), 1, "desk", 1, nullptr, 0);
  ASSERT_TRUE(log.waitForPrefix("[PrintSpooler] Stopped tracking job " + jobRef(token) +
                                ": the print call failed before any page was spooled. Not recorded here; not billed."));
  // The log line shows that the tracker stopped. The pause leaves room for a late ending to arrive
  // before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(updates.words(), (std::vector<std::string>{"PRINTING"}));
  EXPECT_EQ(updates.count("FAILED") + updates.count("COMPLETED"), 0);
  EXPECT_FALSE(takeSpoolerVerdict(token, nullptr, nullptr));
}

// A manual-duplex job on a scripted queue whose fronts print and leave.
struct DuplexJob {
  // The fronts are scripted in the constructor, before submit() can start a tracker: they appear
  // at 0.5 s, are done at 3 s and leave at 4 s. Tests add the backs themselves, or leave them out.
  explicit DuplexJob(const std::string& t, uint32_t frontsId = 0) : token(t) {
    fake.addPrinter("duplex");
    fake.addJob(scriptedJob("duplex", token, kSpoolT0 + 500, kSpoolT0 + 4000, {{kSpoolT0 + 500, kSpoolPrinting}, {kSpoolT0 + 3000, kSpoolDone}}, frontsId));
  }
  void submit() { spooler.submitMemoryJob(token, "doc.pdf", 5, updates.callback(), 2, "duplex", 1, plan, 0); }
  // Pass 1 has left the queue and the tracker is now waiting on the plan. Tests that act on the
  // plan at this moment wait here first.
  bool waitForTheBacks() {
    return log.waitForPrefix("[PrintSpooler] Job " + jobRef(token) +
                             ": pass 1 of 2 left the spooler queue; waiting for the next pass.");
  }

  const std::string token;
  // Members are built in this order and destroyed in reverse, so the fake queue, the log capture
  // and the scripted clock are in place before the spooler starts and are still there while it is
  // torn down.
  Fake fake;
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock{kSpoolT0};
  PrintSpooler spooler;
  Updates updates;
  // The test and the tracker meet in this plan of two passes: the test calls startNextPass() or
  // finish() on it, and trackingEnded() tells when the tracker is through with it.
  std::shared_ptr<SpoolPassPlan> plan = std::make_shared<SpoolPassPlan>(2);
};

// Paper that was never turned is not a failed print. The fronts did come out, so the job completes
// at pass 1 with a warning in the log and no verdict.
TEST(PrintSpooler, UnconfirmedPaperTurnCompletesWithOnlyTheFronts) {
  DuplexJob d("fronts-only");
  d.submit();
  ASSERT_TRUE(d.waitForTheBacks());
  EXPECT_FALSE(d.plan->trackingEnded());
  d.plan->finish();  // the paper turn was not confirmed
  ASSERT_TRUE(d.updates.waitForEnd());
  EXPECT_EQ(d.updates.last().status, "COMPLETED");
  EXPECT_EQ(d.updates.last().pass, 1);
  EXPECT_TRUE(d.plan->trackingEnded());
  EXPECT_TRUE(d.log.has(Logger::WARN, "[PrintSpooler] Job " + jobRef(d.token) +
                                          ": only 1 of 2 passes were printed (the backs of a manual-duplex job never "
                                          "followed the fronts). Completing it as printed, as before."));
  EXPECT_FALSE(takeSpoolerVerdict(d.token, nullptr, nullptr));
}

// Two jobs carry the same document name, so only the id separates them: 11 is the fronts, 12 the
// backs. Job 11 turning up again already printed must not be taken for the second pass, or the job
// would complete while the backs are still to come.
TEST(PrintSpooler, BacksAreFollowedAsTheirOwnJobNeverAsTheFronts) {
  DuplexJob d("fronts-and-backs", 11);
  // The fronts' job shows again to handles opened after it left, and stays.
  Fake::Job again = scriptedJob("duplex", d.token, kSpoolT0 + 4000, -1, {{kSpoolT0 + 4000, kSpoolDone | JOB_STATUS_RETAINED}}, 11);
  // Only handles opened from 4 s on list the returning job 11, so a tracker that opens the printer
  // afresh for the second pass runs into it.
  again.listedToHandlesOpenedFromMs = kSpoolT0 + 4000;
  d.fake.addJob(again);
  d.fake.addJob(scriptedJob("duplex", d.token, kSpoolT0 + 40000, kSpoolT0 + 44000, {{kSpoolT0 + 40000, kSpoolPrinting}, {kSpoolT0 + 42000, kSpoolDone}}, 12));
  d.submit();
  ASSERT_TRUE(d.waitForTheBacks());
  d.plan->startNextPass();
  ASSERT_TRUE(d.updates.waitForEnd());
  EXPECT_EQ(d.updates.last().status, "COMPLETED");
  // One PRINTED line for each pass. A single line would mean that the backs were never followed to
  // their end.
  EXPECT_EQ(d.log.count("[PrintSpooler] Job " + jobRef(d.token) + " PRINTED"), 2);
  EXPECT_EQ(d.log.count("only 1 of 2"), 0);
  EXPECT_GE(d.clock.now(), kSpoolT0 + 44000);  // it waited for job 12 to leave
}

// The fronts leave at 4 s and the backs show up as deleted at 30 s. With one pass on paper and the
// other cancelled, no exact number of pages can be given, so the verdict carries -1.
TEST(PrintSpooler, FailedBacksFileAnUnknownPageCount) {
  DuplexJob d("backs-cancelled", 21);
  d.fake.addJob(scriptedJob("duplex", d.token, kSpoolT0 + 30000, kSpoolT0 + 33000, {{kSpoolT0 + 30000, JOB_STATUS_DELETED}}, 22));
  d.plan->startNextPass();  // the backs are handed over before the fronts have left
  d.submit();
  ASSERT_TRUE(d.updates.waitForEnd());
  EXPECT_EQ(d.updates.last().status, "FAILED");
  PrintOutcome outcome = PrintOutcome::printed;
  int pages = 0;
  ASSERT_TRUE(takeSpoolerVerdict(d.token, &outcome, &pages));
  EXPECT_EQ(outcome, PrintOutcome::spooler_discarded);
  EXPECT_EQ(pages, -1);  // the fronts printed
  EXPECT_TRUE(d.log.waitForCount("[PrintSpooler] Job did NOT print: " + jobRef(d.token) +
                                  " was cancelled or discarded. Recorded as failed; not billed "
                                  "(spooler_discarded, pages out: unknown, bytes to the device: unknown)."));
}

TEST(PrintSpooler, GivesUpOnTheBacksAfter900s) {
  DuplexJob d("backs-never");
  d.submit();
  ASSERT_TRUE(d.waitForTheBacks());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.updates.count("COMPLETED"), 0) << "still waiting";
  // 900,000 ms is the limit and this jumps one millisecond past it, so the wait runs out at once
  // instead of after a quarter of an hour. The check before it shows that the job had not
  // completed early.
  d.clock.advance(900001);
  ASSERT_TRUE(d.updates.waitForEnd(3000));
  EXPECT_EQ(d.updates.last().status, "COMPLETED");
  EXPECT_EQ(d.log.count("only 1 of 2 passes were printed"), 1);
  EXPECT_TRUE(d.plan->trackingEnded());
}

// Real time: the trackers poll every 400 ms.
TEST(PrintSpooler, DestroyedUnderRunningTrackersEndsThemWithinAPoll) {
  Fake fake;
  fake.addPrinter("busy");
  const int64_t now = spooler_clock::nowMs();
  // Each Updates sits on the heap because its callback holds its address, which a growing vector
  // of plain objects would change. The vector is also declared before the spooler, so the
  // receivers outlive it.
  std::vector<std::unique_ptr<Updates>> updates;
  auto spooler = std::make_unique<PrintSpooler>();
  for (int i = 0; i < 3; ++i) {
    const std::string token = "running-" + std::to_string(i);
    // Two are in the queue, one never shows.
    if (i < 2) fake.addJob(scriptedJob("busy", token, now, -1, {{now, kSpoolPrinting}}));
    updates.push_back(std::make_unique<Updates>());
    spooler->submitMemoryJob(token, "doc.pdf", 5, updates.back()->callback(), 1, "busy", 1, nullptr, 0);
  }
  // Longer than two polls, so by now the trackers of the two queued jobs have seen them and the
  // third has looked in vain.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto t = std::chrono::steady_clock::now();
  // Destroying the spooler is the step under test. The clock was read just before it, so the
  // one-second bound below covers the destructor and the endings of all three trackers.
  spooler.reset();
  for (auto& u : updates) ASSERT_TRUE(u->waitForEnd(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(1000));
  for (int i = 0; i < 3; ++i) {
    // A job seen in the queue and still there ends as FAILED with a still_queued verdict. One that
    // was never seen has nothing to hold against it and ends as COMPLETED without a verdict.
    EXPECT_EQ(updates[i]->last().status, i < 2 ? "FAILED" : "COMPLETED") << i;
    const std::string token = "running-" + std::to_string(i);
    PrintOutcome outcome = PrintOutcome::printed;
    EXPECT_EQ(takeSpoolerVerdict(token, &outcome, nullptr), i < 2) << i;
    if (i < 2) {
      EXPECT_EQ(outcome, PrintOutcome::still_queued);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Each tracker has to give back its printer handle on the way out, also when it is stopped in
  // the middle of a job.
  EXPECT_EQ(fake.openHandles(), 0);
}

// ---------------------------------------------------------------- for real

enum class Act { None, ClearJamAfter3s, StartQueueAfter3s, CancelWhilePrinting, NoQueue };

// One row of the table at the end of the file. When verdict is false the outcome is not compared,
// so those rows just carry printed. For pagesOut, -1 is a real expectation, an unknown count,
// while -2 skips the check.
struct RealCase {
  const char* name;
  const char* queue;
  Act act;
  const char* final;                // "COMPLETED" or "FAILED"
  std::vector<std::string> lines;   // each in some log line
  std::vector<std::string> words;   // each published
  bool verdict;                     // a verdict is filed
  PrintOutcome outcome;
  int pagesOut;                     // checked when not -2
};

// GoogleTest finds this by argument type and shows the case's name in its messages. It has to stay
// in the same namespace as RealCase to be found.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class PrintSpoolerOnCups : public ::testing::TestWithParam<RealCase> {};

// Hands one document to CUPS through the same port functions the program uses. Returns the CUPS
// job id, or 0 as soon as opening, starting, writing or ending fails, so callers check for 0 and
// then read lastSpoolerError().
uint32_t submitDocument(const std::string& queue, const std::string& name, const std::string& bytes) {
  auto h = openPrinter(queue);
  if (!h) return 0;
  uint32_t id = startDocPrinter(h.get(), name);
  size_t written = 0;
  if (!id || !writePrinter(h.get(), bytes.data(), bytes.size(), &written) || !endDocPrinter(h.get())) return 0;
  return id;
}

using tw_test::waitUntil;

// Reads the current attributes and changes the offline bit alone, so the queue's other attributes
// survive. A failed ASSERT leaves only this function; the caller carries on.
void setQueueStopped(const std::string& queue, bool stopped) {
  auto h = openPrinter(queue);
  PrinterInfo pi;
  ASSERT_TRUE(h && getPrinter(h.get(), &pi)) << lastSpoolerError().text;
  const uint32_t attrs = stopped ? (pi.attributes | PRINTER_ATTRIBUTE_WORK_OFFLINE)
                                 : (pi.attributes & ~PRINTER_ATTRIBUTE_WORK_OFFLINE);
  ASSERT_TRUE(setPrinterAttributes(h.get(), attrs, "RAW")) << lastSpoolerError().text;
}

TEST_P(PrintSpoolerOnCups, FollowsTheJobToItsEnding) {
  NEED_PRIVATE_CUPS();
  const RealCase& c = GetParam();
  const std::string dir = tw_test::privateCupsDir();
  // The time in the token keeps document names apart between runs. The queues are shared, and a
  // job left from an earlier run must not match.
  const std::string token = std::string("cups-") + c.name + "-" + std::to_string(spooler_clock::nowMs());
  const std::string ref = jobRef(token);
  ::unlink((dir + "/simfault/clear-" + c.queue).c_str());
  // The queue is stopped before the job is handed over, so the tracker meets it offline from the
  // start.
  if (c.act == Act::StartQueueAfter3s) setQueueStopped(c.queue, true);

  tw_test::LogCapture log;
  PrintSpooler spooler;
  Updates updates;
  spooler.submitMemoryJob(token, "doc.bin", 4096, updates.callback(), 1, c.queue, 1, nullptr, 0);
  std::thread actor;
  if (c.act != Act::NoQueue) {
    // As the pipeline does: the tracker is watching before the job reaches CUPS.
    ASSERT_TRUE(log.waitForPrefix("[Timing] print budget"));
    const uint32_t id = submitDocument(c.queue, docNameOf(token), std::string(4096, 'x'));
    ASSERT_NE(id, 0u) << lastSpoolerError().text;
    // The trouble or its cure has to come while the main thread waits for the ending, so it runs
    // on a thread of its own. The id and the directory are copied in; the case is a reference to
    // the test's parameter, which outlives the thread.
    actor = std::thread([&c, id, dir] {
      switch (c.act) {
        case Act::ClearJamAfter3s:
          std::this_thread::sleep_for(std::chrono::seconds(3));
          // Creating the empty file is the whole signal. The clear file of this queue was removed
          // at the start of the test, so an old one cannot lift the jam early.
          std::ofstream(dir + "/simfault/clear-" + c.queue) << "";
          break;
        case Act::StartQueueAfter3s:
          std::this_thread::sleep_for(std::chrono::seconds(3));
          setQueueStopped(c.queue, false);
          break;
        case Act::CancelWhilePrinting: {
          auto h = openPrinter(c.queue);
          // The cancel must hit a job that is already printing, so this waits for the first listed
          // job to show the printing bit and then lets another second pass.
          waitUntil([&] {
            std::vector<JobInfo> jobs;
            return h && enumJobs(h.get(), 0, 255, &jobs) && !jobs.empty() && (jobs[0].status & JOB_STATUS_PRINTING);
          }, 5000);
          std::this_thread::sleep_for(std::chrono::seconds(1));
          // An operator's cancel: the job stays listed as cancelled.
          cupsCancelJob2(CUPS_HTTP_DEFAULT, c.queue, static_cast<int>(id), 0);
          break;
        }
        default:
          break;
      }
    });
  }
  // The result is kept and asserted only further down. An ASSERT here would return while the actor
  // thread is still joinable, which ends the whole program, and would leave the stopped queue
  // stopped for later tests.
  const bool ended = updates.waitForEnd(60000);
  if (actor.joinable()) actor.join();
  if (c.act == Act::StartQueueAfter3s) setQueueStopped(c.queue, false);
  ASSERT_TRUE(ended) << "no ending; last word " << updates.last().status;
  // The ending's own line follows the last update.
  log.waitForCount(c.final == std::string("COMPLETED") ? "[PrintSpooler] Job left the spooler queue: " + ref
                                                       : "[PrintSpooler] Job did NOT print: " + ref);

  EXPECT_EQ(updates.last().status, c.final);
  for (const std::string& line : c.lines) EXPECT_GT(log.count(line), 0) << "missing: " << line;
  const auto words = updates.words();
  for (const std::string& w : c.words)
    EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << "never published " << w;
  // Preset to values no row expects together: -9 is neither the unknown count -1 nor the skip mark
  // -2, so an unfilled page count shows up at once.
  PrintOutcome outcome = PrintOutcome::printed;
  int pages = -9;
  EXPECT_EQ(takeSpoolerVerdict(token, &outcome, &pages), c.verdict);
  if (c.verdict) {
    // Compared by name so that a mismatch prints the two words instead of two numbers.
    EXPECT_STREQ(printOutcomeName(outcome), printOutcomeName(c.outcome));
    if (c.pagesOut != -2) {
      EXPECT_EQ(pages, c.pagesOut);
    }
  }
  // The queue is shared, so the jam must not be left for others. The clear file alone is not
  // enough: a one-byte job is sent to pick it up, and the test then waits up to 5 s for the jam
  // bit to go.
  if (std::string(c.queue) == "track-lastjam") {
    // The jam stays standing until a later job clears it.
    std::ofstream(dir + "/simfault/clear-" + c.queue) << "";
    ASSERT_NE(submitDocument(c.queue, "clear", "x"), 0u);
    EXPECT_TRUE(waitUntil([&] {
      auto h = openPrinter(c.queue);
      PrinterInfo pi;
      return h && getPrinter(h.get(), &pi) && !(pi.status & PRINTER_STATUS_PAPER_JAM);
    }, 5000));
  }
}

// The queue's first job is printing.
bool queuePrints(const std::string& queue) {
  // An unopened printer, a failed listing and an empty queue all count as not printing, so this
  // can be polled while the server is still starting the job.
  auto h = openPrinter(queue);
  std::vector<JobInfo> jobs;
  return h && enumJobs(h.get(), 0, 255, &jobs) && !jobs.empty() && (jobs[0].status & JOB_STATUS_PRINTING);
}

// As the pipeline does: the tracker watches before our document of the token
// reaches the queue. The CUPS job id, 0 when it could not be handed over.
uint32_t submitWatched(PrintSpooler& spooler, Updates& updates, tw_test::LogCapture& log, const std::string& queue,
                       const std::string& token, int pages) {
  // The print budget line in the log is the sign that the tracker is running. Without that wait a
  // fast job could be printed and gone before anyone watched for it.
  spooler.submitMemoryJob(token, "doc.bin", 4096, updates.callback(), pages, queue, 1, nullptr, 0);
  if (!log.waitForPrefix("[Timing] print budget")) return 0;
  return submitDocument(queue, docNameOf(token), std::string(4096, 'x'));
}

// A CUPS that stops while it prints the job has not said the job left: the
// job waits as a stall, is not billed in the meantime, and prints (once)
// when CUPS is back.
TEST(PrintSpoolerOnItsOwnCups, ACupsThatStopsMidJobIsNoEndingAndTheJobPrintsWhenItIsBack) {
  NEED_PRIVATE_CUPS();
  // This test takes the server down, so it runs one of its own and leaves the shared one alone.
  // lpadmin gets own.env() so that the queue is created on that server.
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  const std::string queue = "holds";
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-p", queue, "-E", "-v", "simfault:/wait"}, own.env()).exitCode,
            0);
  const std::string token = "cups-stops-" + std::to_string(spooler_clock::nowMs());
  tw_test::LogCapture log;
  PrintSpooler spooler;
  Updates updates;
  const uint32_t id = submitWatched(spooler, updates, log, queue, token, 2);
  ASSERT_NE(id, 0u) << lastSpoolerError().text;
  // The stop has to come in the middle of the job. A job that had not started printing would test
  // a different case.
  ASSERT_TRUE(waitUntil([&] { return queuePrints(queue); }, 20000));

  ASSERT_TRUE(own.stop());
  EXPECT_TRUE(log.waitForCount("is waiting: the print service is not answering. Holding it for up to 10 minutes."));
  // Some looks go unanswered meanwhile; none of them ends the job.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Silence from the server is no proof that the job left, so none of the updates so far may show
  // the settle or a completion.
  for (const PrintJob& j : updates.all()) {
    EXPECT_FALSE(j.settling) << "taken as gone from a CUPS that did not answer";
    EXPECT_NE(j.status, "COMPLETED");
  }
  ASSERT_EQ(own.restart(), "");
  EXPECT_TRUE(log.waitForPrefix("[PrintSpooler] The print service answers again; following job "));
  // The simfault:/wait job is let go only now, after the tracker has reported that it follows the
  // job again, so the ending is seen on the restarted server.
  std::ofstream(own.dir() + "/simfault/clear-" + queue) << "";
  ASSERT_TRUE(updates.waitForEnd(90000)) << "last word " << updates.last().status;
  EXPECT_EQ(updates.last().status, "COMPLETED");
  EXPECT_TRUE(log.waitForCount(" PRINTED (last spooler status 0x00001080"));
  EXPECT_EQ(log.count("without a PRINTED flag"), 0);
  EXPECT_FALSE(takeSpoolerVerdict(token, nullptr, nullptr));
}

// A CUPS that keeps no job history stops listing a job the moment it ends:
// how it ended is CUPS's job-state, from the job-completed event of the
// tracker's own subscription, never "it left, so it printed".
struct NoHistoryCase {
  const char* name;
  const char* uri;
  bool abortPolicy;     // the queue's error policy aborts the job
  bool cancelMidPrint;  // the owner cancels the job while it prints
  const char* final;
  bool verdict;
};

void PrintTo(const NoHistoryCase& c, std::ostream* os) { *os << c.name; }

class PrintSpoolerWithoutJobHistory : public ::testing::TestWithParam<NoHistoryCase> {};

TEST_P(PrintSpoolerWithoutJobHistory, EndsAsCupsSaysTheJobEnded) {
  NEED_PRIVATE_CUPS();
  const NoHistoryCase& c = GetParam();
  tw_test::OwnCupsServer own({"CUPS_CI_HISTORY=No"});
  ASSERT_EQ(own.error(), "");
  const std::string queue = "nohistory";
  std::vector<std::string> add = {"-p", queue, "-E", "-v", c.uri};
  // This policy makes CUPS abort a job whose backend fails. Under a policy that stops the queue or
  // retries, the job would stay and never reach the aborted ending that this case needs.
  if (c.abortPolicy) add.insert(add.end(), {"-o", "printer-error-policy=abort-job"});
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", add, own.env()).exitCode, 0);
  const std::string token = std::string("nohistory-") + c.name + "-" + std::to_string(spooler_clock::nowMs());
  tw_test::LogCapture log;
  PrintSpooler spooler;
  Updates updates;
  const uint32_t id = submitWatched(spooler, updates, log, queue, token, 1);
  ASSERT_NE(id, 0u) << lastSpoolerError().text;
  if (c.cancelMidPrint) {
    ASSERT_TRUE(waitUntil([&] { return queuePrints(queue); }, 20000));
    // With no history the cancelled job vanishes from the list at once. The tracker must already
    // hold its id, or it would have no job to ask about and the test would not reach the ending it
    // is for.
    ASSERT_TRUE(waitUntil([&] { return updates.last().cupsJobId == id; }, 5000)) << "the tracker never took its job";
    ASSERT_EQ(cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), static_cast<int>(id), 0), IPP_STATUS_OK)
        << cupsLastErrorString();
  }
  ASSERT_TRUE(updates.waitForEnd(60000)) << "last word " << updates.last().status;
  EXPECT_EQ(updates.last().status, c.final);
  EXPECT_EQ(log.count("treating it as printed"), 0);
  PrintOutcome outcome = PrintOutcome::printed;
  EXPECT_EQ(takeSpoolerVerdict(token, &outcome, nullptr), c.verdict);
  if (c.verdict) {
    // A cancel by the owner and an abort by the queue are filed under the same outcome.
    EXPECT_STREQ(printOutcomeName(outcome), "spooler_discarded");
  }
  // CUPS did say how the job ended, so even without a history the outcome counts as known.
  EXPECT_FALSE(updates.last().outcomeUnknown);
  std::ofstream(own.dir() + "/simfault/clear-" + queue) << "";
}

// The last four values of a row are abort policy, cancel while printing, final status and whether
// a verdict is filed. The names become part of the test names, so they must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, PrintSpoolerWithoutJobHistory,
    ::testing::Values(NoHistoryCase{"CompletedIsPrinted", "simfault:/sleep/2", false, false, "COMPLETED", false},
                      NoHistoryCase{"CanceledWhilePrintingIsNotPrinted", "simfault:/wait", false, true, "FAILED", true},
                      NoHistoryCase{"AbortedByTheBackendIsNotPrinted", "simfault:/fail", true, false, "FAILED", true}),
    [](const ::testing::TestParamInfo<NoHistoryCase>& info) { return std::string(info.param.name); });

// A cupsd killed while it prints the job, before it wrote the job's control
// file, comes back without the job: CUPS cannot account for it, so it may or
// may not have printed. Never completed, never billed as printed.
TEST(PrintSpoolerOnItsOwnCups, AJobACupsKilledMidJobForgotHasAnUnknownOutcome) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  const std::string queue = "forgets";
  // Kept in a variable because the same queue has to be created twice, once now and once more
  // after the killed server is back.
  const std::vector<std::string> add = {"-p", queue, "-E", "-v", "simfault:/wait"};
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", add, own.env()).exitCode, 0);
  const std::string token = "cups-killed-" + std::to_string(spooler_clock::nowMs());
  tw_test::LogCapture log;
  PrintSpooler spooler;
  Updates updates;
  const uint32_t id = submitWatched(spooler, updates, log, queue, token, 1);
  ASSERT_NE(id, 0u) << lastSpoolerError().text;
  ASSERT_TRUE(waitUntil([&] { return queuePrints(queue); }, 20000));
  // The tracker has to know the job's id before the kill. Only then can it find that this very job
  // is missing afterwards, rather than that none ever came.
  ASSERT_TRUE(waitUntil([&] { return updates.last().cupsJobId == id; }, 5000)) << "the tracker never took its job";

  ASSERT_TRUE(own.kill());
  EXPECT_TRUE(log.waitForCount("is waiting: the print service is not answering."));
  ASSERT_EQ(own.restart(), "");
  // The killed server saved neither the queue nor the job.
  tw_test::runProgram("/usr/sbin/lpadmin", add, own.env());
  ASSERT_TRUE(updates.waitForEnd(60000)) << "last word " << updates.last().status;
  EXPECT_EQ(updates.last().status, "FAILED");
  EXPECT_TRUE(updates.last().outcomeUnknown);
  EXPECT_TRUE(log.waitForCount("it may or may not have printed. Check the printer."));
  EXPECT_TRUE(log.waitForCount("[PrintSpooler] Job MAY OR MAY NOT have printed (check the printer): " + jobRef(token)));
  EXPECT_EQ(log.count("treating it as printed"), 0);
  // The search is for the word in capitals after a space, so the line about a job that may or may
  // not have printed does not count as a match.
  EXPECT_EQ(log.count(" PRINTED"), 0);
  PrintOutcome outcome = PrintOutcome::printed;
  int pages = 0;
  // The job is FAILED for the books, but the verdict says unknown with -1 pages, which keeps it
  // apart from a job known not to have printed.
  ASSERT_TRUE(takeSpoolerVerdict(token, &outcome, &pages));
  EXPECT_STREQ(printOutcomeName(outcome), "unknown");
  EXPECT_EQ(pages, -1);
  // The orphaned backend of the killed server ends too.
  std::ofstream(own.dir() + "/simfault/clear-" + queue) << "";
}

// Job A prints once its jam is cleared; the printer takes job B at once and
// jams on it while A's last sheet would still be settling. The jam is B's: A
// printed.
TEST(PrintSpoolerOnItsOwnCups, TheNextJobsJamIsNotTheJobBeforeIt) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  const std::string queue = "jams";
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-p", queue, "-E", "-v", "simfault:/jam"}, own.env()).exitCode,
            0);
  const std::string stamp = std::to_string(spooler_clock::nowMs());
  const std::string tokenA = "jam-before-" + stamp;
  const std::string tokenB = "jam-next-" + stamp;
  tw_test::LogCapture log;
  PrintSpooler spooler;
  Updates updates;
  // Only job A is given to the spooler. B goes straight into the queue without a tracker, so each
  // update and ending seen here belongs to A.
  spooler.submitMemoryJob(tokenA, "a.bin", 4096, updates.callback(), 1, queue, 1, nullptr, 0);
  ASSERT_TRUE(log.waitForPrefix("[Timing] print budget"));
  // A is handed over before B, so the printer takes A first and B is already waiting when A's jam
  // clears.
  ASSERT_NE(submitDocument(queue, docNameOf(tokenA), std::string(4096, 'a')), 0u) << lastSpoolerError().text;
  const uint32_t idB = submitDocument(queue, docNameOf(tokenB), std::string(4096, 'b'));
  ASSERT_NE(idB, 0u) << lastSpoolerError().text;
  // The first jam must be seen as A's own before it is cleared. From then on the same printer
  // status comes from B, and the tracker has to tell the two apart by the job the printer has
  // taken.
  ASSERT_TRUE(log.waitForCount("is waiting: the printer is paper jam."));
  // A's jam cleared: A's backend finishes A, and B's jams the printer again.
  std::ofstream(own.dir() + "/simfault/clear-" + queue) << "";
  ASSERT_TRUE(updates.waitForEnd(60000)) << "last word " << updates.last().status;
  EXPECT_EQ(updates.last().status, "COMPLETED");
  // The log names B's CUPS id, which shows that A was completed because the printer had moved on
  // and not because the jam was overlooked.
  EXPECT_GT(log.count("the printer has taken the next job (CUPS job " + std::to_string(idB) + ")"), 0);
  EXPECT_EQ(log.count("Not recorded as printed"), 0);
  EXPECT_FALSE(takeSpoolerVerdict(tokenA, nullptr, nullptr));
  // B is still stuck in its jam and nobody follows it, so it is cancelled before the server goes
  // away.
  cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), static_cast<int>(idB), 0);
}

// A queue that cannot be opened ends as COMPLETED with an UNVERIFIED line in the log and no
// verdict: not being able to watch a job is not taken as proof that it failed. The jam on the last
// sheet is the one row that checks the page count, and it expects -1.
INSTANTIATE_TEST_SUITE_P(
    Queues, PrintSpoolerOnCups,
    ::testing::Values(
        RealCase{"Capture", "capture", Act::None, "COMPLETED", {" PRINTED (last spooler status 0x00001080"}, {}, false,
                 PrintOutcome::printed, -2},
        RealCase{"JamClearedAfter3s", "track-jam", Act::ClearJamAfter3s, "COMPLETED",
                 {"is waiting: the printer is paper jam. Holding it for up to 10 minutes.", " PRINTED "},
                 {"PAPER_JAM"}, false, PrintOutcome::printed, -2},
        RealCase{"StoppedQueueStartedAfter3s", "track-stop", Act::StartQueueAfter3s, "COMPLETED",
                 {"is waiting: the printer is offline.", " PRINTED "}, {"OFFLINE"}, false, PrintOutcome::printed, -2},
        RealCase{"JamOnTheLastSheet", "track-lastjam", Act::None, "FAILED",
                 {"left the queue while the printer still reported paper_jam and it never moved again",
                  "met printer trouble it never recovered from."},
                 {}, true, PrintOutcome::jammed, -1},
        RealCase{"CancelledOnABlockingQueue", "track-wait", Act::CancelWhilePrinting, "FAILED",
                 {"was cancelled or discarded (last spooler status 0x00000100"}, {}, true,
                 PrintOutcome::spooler_discarded, -2},
        RealCase{"AbortedByTheQueue", "track-fail", Act::None, "FAILED",
                 {"was cancelled or discarded (last spooler status 0x00000102"}, {}, true,
                 PrintOutcome::spooler_discarded, -2},
        RealCase{"NoSuchQueue", "track-nonexistent", Act::NoQueue, "COMPLETED",
                 {"UNVERIFIED: the printer could not be opened to watch it."}, {}, false, PrintOutcome::printed, -2}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

}  // namespace
