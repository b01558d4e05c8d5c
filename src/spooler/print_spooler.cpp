/*
 * Puts each submitted job in a list shared under a mutex and follows it on its own detached thread
 * until it is published as COMPLETED or FAILED. The submit call returns as soon as that thread
 * starts; progress then reaches the caller through the status callback. The thread loops over the
 * passes, watching one spooler job per pass and waiting on the pass plan in between, and turns the
 * last pass's ending into a verdict. Threads hold the shared state by shared_ptr, so they may
 * outlive the PrintSpooler, whose destructor only clears the running flag.
 */
#include "spooler/print_spooler.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <QString>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "jobs/order_number.h"
#include "refunds/auto_refund.h"
#include "spooler/spool_watch.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"

namespace {

// With 0 or 1 earlier hand-backs an undelivered job may be handed back again; at 2 its failure is
// final.
constexpr int32_t kMaxHandBacks = 2;
constexpr int32_t kBacksWaitSliceMs = 1000;
// Fifteen minutes. The limit is tested after each slice, so a wait can overrun it by about one
// slice.
constexpr int64_t kBacksWaitMs = 900000;

// One job's tracker: every pass, the wait for the backs, then the ending.
struct Tracker {
  std::shared_ptr<PrintSpooler::Shared> shared;
  PrintJob job;
  std::string printer;
  PrintSpooler::StatusCallback onStatus;  // the muting wrapper
  int32_t copies;
  // Identifies this submission together with the token when asking whether tracking was withdrawn.
  uint64_t sequence;
  // May be null, which means a single pass.
  std::shared_ptr<SpoolPassPlan> plan;

  void publish() { shared->publish(job, onStatus); }
  void run();
  void fail(PrintOutcome outcome, int pagesOut, const SpoolerEvidence& ev, const char* reason);
};

// Notes the verdict before publishing FAILED, so a callback reacting to that status can already
// look it up. A negative page or byte count is logged as "unknown", which keeps it distinct from a
// real 0.
void Tracker::fail(PrintOutcome outcome, int pagesOut, const SpoolerEvidence& ev, const char* reason) {
  noteSpoolerVerdict(job.token, outcome, pagesOut);
  job.status = "FAILED";
  publish();
  // A job CUPS would not cancel, or cannot account for, is not known not to
  // have printed.
  const std::string head =
      job.outcomeUnknown  ? "[PrintSpooler] Job MAY OR MAY NOT have printed (check the printer): "
      : job.mayStillPrint ? "[PrintSpooler] Job given up, and it MAY STILL PRINT (check the printer): "
                          : "[PrintSpooler] Job did NOT print: ";
  TW_LOG(WARN, head + jobRef(job.token) + reason + " Recorded as failed; not billed (" +
                   printOutcomeName(outcome) + ", pages out: " +
                   (pagesOut < 0 ? std::string("unknown") : std::to_string(pagesOut)) + ", bytes to the device: " +
                   (ev.mostBytesPrinted < 0 ? std::string("unknown") : std::to_string(ev.mostBytesPrinted)) + ").");
}

void Tracker::run() {
  const std::string ref = jobRef(job.token);
  job.status = "PRINTING";
  publish();
  if (printer.empty()) return;

  // A plan reporting 0 passes still gets one, so the loop below runs at least once.
  const int32_t passes = plan ? std::max(1, plan->passCount) : 1;
  const int32_t registeredPages = job.pages;
  std::vector<uint32_t> earlierIds;
  int32_t pass = 0;
  SpoolPassEnding ending = SpoolPassEnding::NotSeen;
  SpoolerEvidence evidence;
  SpoolJobWatch watch;
  bool backsNeverCame = false;
  // One subscription to the printer's job endings for every pass: the next
  // pass's job may end before its follower starts.
  spool::SpoolerPort::ChangesPtr endings;
  for (;;) {
    job.pages = std::max(job.pages, registeredPages);
    // Evidence and watch start fresh for each pass, so the verdict rests on the last pass
    // followed; earlier passes count only through passesBefore.
    evidence = SpoolerEvidence();
    watch = SpoolJobWatch();
    uint32_t jobId = 0;
    ending = PrintSpooler::trackWindowsSpoolerJob(*shared, job, printer, onStatus, copies, &evidence, earlierIds,
                                                  &jobId, plan.get(), pass, &watch, &endings);
    // Later passes are given these ids along with their own search. An id of 0 means no job was
    // identified, so it is not kept.
    if (jobId != 0) earlierIds.push_back(jobId);

    // Tested before the ending is looked at: a withdrawn job leaves without a verdict or another
    // publish.
    if (spoolerTrackingWithdrawn(job.token, sequence)) {
      TW_LOG(INFO, "[PrintSpooler] Stopped tracking job " + ref +
                       ": the print call failed before any page was spooled. Not recorded here; not billed.");
      if (plan) plan->noteTrackingEnded();
      return;
    }
    // These endings settle the whole job. Printed, NotSeen and Unwatched go on to the next pass,
    // if there is one.
    if (ending == SpoolPassEnding::Discarded || ending == SpoolPassEnding::StillQueued ||
        ending == SpoolPassEnding::Trouble || ending == SpoolPassEnding::Undelivered ||
        ending == SpoolPassEnding::Unknown)
      break;
    const int32_t next = pass + 1;
    if (next == passes) break;
    // The published pass moves on before the wait, while the local pass moves only once the next
    // one has started. The local value therefore stays the zero-based index of the last pass that
    // began.
    job.pass = next;
    job.status = "PRINTING";
    publish();
    TW_LOG(INFO, "[PrintSpooler] Job " + ref + ": pass " + std::to_string(next) + " of " + std::to_string(passes) +
                     " left the spooler queue; waiting for the next pass.");
    // Turning the paper can take a person minutes; only the pipeline starts the backs.
    const int64_t waitStart = spooler_clock::nowMs();
    // 0 means the pass started and 2 means still waiting; another value ends the wait. Starting at
    // 2 makes a stop before the first slice count as not started.
    int started = 2;
    while (shared->running.load()) {
      // The plan cannot be null here, because without one passes is 1 and the loop has already
      // ended. Short slices let a cleared running flag be noticed within about a second.
      started = plan->waitForPass(next, kBacksWaitSliceMs);
      if (started != 2 || spooler_clock::nowMs() - waitStart > kBacksWaitMs) break;
    }
    if (started != 0) {
      backsNeverCame = true;
      break;
    }
    pass = next;
  }

  if (plan) plan->noteTrackingEnded();
  if (ending == SpoolPassEnding::Undelivered) {
    SpoolerEvidence ev = evidence;
    ev.passesBefore = pass;
    const int32_t tries = spoolerResubmitCount(job.token);
    // A result of 0 means the job is treated as discarded and classified by the switch below.
    // Otherwise it fails here as printer_unavailable with 0 pages out.
    if (decideUndeliveredEnding(ev, passes > 1, tries) == 0) {
      ending = SpoolPassEnding::Discarded;
    } else {
      noteSpoolerVerdict(job.token, PrintOutcome::printer_unavailable, 0);
      job.status = "FAILED";
      if (tries < kMaxHandBacks && !spoolerTrackingWithdrawn(job.token, sequence)) {
        // Noted before publishing, so the hand-back is already pending when the callback sees
        // FAILED.
        noteSpoolerResubmit(job.token);
        publish();
        TW_LOG(WARN, "[PrintSpooler] Job " + ref +
                         " never reached the printer (0 bytes to the device). Handing it back to the print queue to "
                         "print when the printer is reachable again (try " +
                         std::to_string(tries + 1) + " of " + std::to_string(kMaxHandBacks) + "). Not billed.");
      } else {
        publish();
        TW_LOG(WARN, "[PrintSpooler] Job " + ref + " never reached the printer (0 bytes to the device) after " +
                         std::to_string(tries) +
                         " re-submission(s). Recorded as failed; not billed (printer_unavailable, pages out: 0).");
      }
      return;
    }
  }

  switch (ending) {
    case SpoolPassEnding::Discarded:
    case SpoolPassEnding::StillQueued: {
      evidence.stillQueued = ending == SpoolPassEnding::StillQueued;
      // The zero-based index equals the number of passes before this one: a job lost in its second
      // pass has pass 1, so one pass came before it.
      evidence.passesBefore = pass;
      PrintOutcome outcome = static_cast<PrintOutcome>(9);
      int pagesOut = -1;
      classifySpoolerEnding(evidence, &outcome, &pagesOut);
      fail(outcome, pagesOut, evidence,
           ending == SpoolPassEnding::Discarded ? " was cancelled or discarded." : " was still queued when tracking gave up.");
      return;
    }
    case SpoolPassEnding::Trouble: {
      evidence.stillQueued = false;
      evidence.passesBefore = pass;
      PrintOutcome outcome = static_cast<PrintOutcome>(9);
      int pagesOut = -1;
      // Here the verdict comes from what the watch gathered during the pass, not from
      // classifySpoolerEnding.
      watch.verdict(evidence, &outcome, &pagesOut);
      fail(outcome, pagesOut, evidence, " met printer trouble it never recovered from.");
      return;
    }
    case SpoolPassEnding::Unknown: {
      // Never completed and never billed as printed: the outlet decides.
      job.outcomeUnknown = true;
      fail(static_cast<PrintOutcome>(9), -1, evidence, " left the queue, and CUPS cannot say how it ended.");
      return;
    }
    case SpoolPassEnding::Unwatched:
      TW_LOG(WARN, "[PrintSpooler] Completing job " + ref +
                       " UNVERIFIED: the printer could not be opened to watch it. This job is billed on an assumption.");
      break;
    default:
      break;
  }

  const bool lastNotSpooled = plan && plan->passNotSpooled(pass);
  if (backsNeverCame || lastNotSpooled) {
    // With two passes, backs that never start leave pass at 0, giving 0 + 1 = 1 printed. If the
    // second pass was entered but not spooled, pass is 1 and that pass is not counted, again
    // giving 1.
    const int32_t printed = lastNotSpooled ? pass : pass + 1;
    TW_LOG(WARN, "[PrintSpooler] Job " + ref + ": only " + std::to_string(printed) + " of " + std::to_string(passes) +
                     " passes were printed (the backs of a manual-duplex job never followed the fronts). Completing "
                     "it as printed, as before.");
  }
  job.pagesPrinted = job.pages;
  job.status = "COMPLETED";
  publish();
  TW_LOG(INFO, "[PrintSpooler] Job left the spooler queue: " + ref + " (" + std::to_string(job.bytes) + " bytes)");
}

}  // namespace

const char* spoolPassEndingName(SpoolPassEnding ending) {
  switch (ending) {
    case SpoolPassEnding::Printed: return "Printed";
    case SpoolPassEnding::Discarded: return "Discarded";
    case SpoolPassEnding::NotSeen: return "NotSeen";
    case SpoolPassEnding::StillQueued: return "StillQueued";
    case SpoolPassEnding::Unwatched: return "Unwatched";
    case SpoolPassEnding::Trouble: return "Trouble";
    case SpoolPassEnding::Undelivered: return "Undelivered";
    case SpoolPassEnding::Unknown: return "Unknown";
  }
  return "unknown";
}

// Replaces the listed job under the lock, then runs the callback on the calling thread after
// releasing it. The mutex is not recursive, so a callback that asks for a queue snapshot would
// deadlock if the lock were still held. A token that is not listed is not added, but the callback
// still runs.
void PrintSpooler::Shared::publish(const PrintJob& job, const StatusCallback& onStatus) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const PrintJob& j) { return j.token == job.token; });
    if (it != jobs.end()) *it = job;
  }
  if (onStatus) onStatus(job);
}

PrintSpooler::PrintSpooler() : shared_(std::make_shared<Shared>()) {}

PrintSpooler::~PrintSpooler() { stopTracking(); }

void PrintSpooler::publish(const PrintJob& job, const StatusCallback& onStatus) { shared_->publish(job, onStatus); }

// Returns a copy made under the lock, so the caller can read it without locking and it does not
// follow later changes.
std::vector<PrintJob> PrintSpooler::getQueueSnapshot() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->jobs;
}

bool PrintSpooler::running() const { return shared_->running.load(); }

// Does not wait for the trackers; they see the flag at their next check.
void PrintSpooler::stopTracking() { shared_->running.exchange(false); }

std::string PrintSpooler::submitMemoryJob(const std::string& token, const std::string& fileName, uint64_t bytes,
                                          StatusCallback onStatus, int32_t pages, const std::string& printerName,
                                          int32_t copies, std::shared_ptr<SpoolPassPlan> plan, double msPerSheet,
                                          uint32_t followCupsJobId) {
  PrintJob job;
  job.id = token;
  job.token = token;
  job.fileName = fileName;
  job.bytes = bytes;
  job.status = "QUEUED";
  job.pagesPrinted = 0;
  job.pages = std::max(1, pages);
  job.pass = 0;
  job.settling = false;
  // Zero, negative, NaN and infinite values all become 0.
  job.msPerSheet = (msPerSheet > 0 && std::isfinite(msPerSheet)) ? msPerSheet : 0;
  job.cupsJobId = followCupsJobId;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Listed before the tracker starts, so its first publish finds an entry to replace.
    shared_->jobs.push_back(job);
  }
  std::cout << "\033[1;32m[PrintSpooler]\033[0m \xF0\x9F\x93\xA5 Received a document (" << bytes << " bytes, job "
            << jobRef(token) << ")" << std::endl;

  const uint64_t sequence = noteSpoolerTrackingStarted(token);
  // A hand-back still pending for this token is stale now that it prints again.
  takeSpoolerResubmit(token);
  // The withdrawal test runs at each call, so a withdrawal made after submission still silences
  // later updates. The list entry is updated regardless.
  StatusCallback muted = [onStatus = std::move(onStatus), token, sequence](const PrintJob& j) {
    if (onStatus && !spoolerTrackingWithdrawn(token, sequence)) onStatus(j);
  };
  // The values follow the order of Tracker's fields, so reordering the struct means reordering
  // them here.
  auto tracker = std::make_shared<Tracker>(
      Tracker{shared_, job, printerName, std::move(muted), std::max(1, copies), sequence, std::move(plan)});
  // The lambda's shared_ptr keeps the tracker alive until run returns. Whatever the callback
  // captures must stay valid that long too.
  tw::thread([tracker] { tracker->run(); }).detach();
  return job.id;
}
