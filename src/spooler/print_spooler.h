#pragma once
// Follows every job the print pipeline hands to the spooler until it is known
// whether it printed. Each registered job gets one detached tracker thread that
// follows each of its passes in the printer's queue (pass_tracker.cpp),
// publishes every change through the caller's status callback, and files each
// ending that is not a clean print as a verdict for the refund rules. A job
// whose device never took a byte is handed back to the print queue, at most
// twice, instead of being refunded.
//
// The node core creates the one spooler of the process and shares it. Its
// trackers hold the inner state (the job list, its mutex and the running flag)
// by shared pointer: destroying the spooler clears the flag and lets go, so
// every tracker ends within a poll or a wait and nothing is freed under it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/print_spooler_port.h"
#include "spooler/spool_pass.h"

struct SpoolerEvidence;
class SpoolJobWatch;

// How one pass of a job ended in the spool queue. Printed, NotSeen and
// Unwatched let the tracker go on to the next pass; the others end the job.
enum class SpoolPassEnding : int32_t {
  Printed = 0,      // left after printing, and its last sheet came out
  Discarded = 1,    // left cancelled, deleted by someone else, or without ever printing
  NotSeen = 2,      // never showed: not within 25 s, not spooled, or the node stopped first
  StillQueued = 3,  // tracking gave up with the job still queued
  Unwatched = 4,    // the printer could not be opened
  Trouble = 5,      // ended under printer trouble that never cleared
  Undelivered = 6,  // we deleted our own job after a wedge in which the device took no byte
  Unknown = 7,      // left the queue (or never showed), and CUPS cannot say how it ended
};

const char* spoolPassEndingName(SpoolPassEnding ending);

class PrintSpooler {
 public:
  using StatusCallback = std::function<void(const PrintJob&)>;

  // What the trackers share with the spooler.
  struct Shared {
    std::mutex mutex;                // guards jobs
    std::vector<PrintJob> jobs;      // every job registered, in order; only appended and updated
    std::atomic<bool> running{true}; // cleared when the spooler goes
    void publish(const PrintJob& job, const StatusCallback& onStatus);
  };

  PrintSpooler();
  ~PrintSpooler();
  PrintSpooler(const PrintSpooler&) = delete;
  PrintSpooler& operator=(const PrintSpooler&) = delete;
  PrintSpooler(PrintSpooler&&) = delete;
  PrintSpooler& operator=(PrintSpooler&&) = delete;

  // Registers the job ("QUEUED") and starts its tracker; returns the job id
  // (the token). pages and copies below 1 count as 1; plan is null for a
  // one-pass job; msPerSheet of 0 or less (or not a number) is nothing learned.
  // Call it before the job's document reaches the spooler. A non-zero
  // followCupsJobId follows on that CUPS job instead (one that outlived the
  // node's last run): it is the job's from the first look.
  std::string submitMemoryJob(const std::string& token, const std::string& fileName, uint64_t bytes,
                              StatusCallback onStatus, int32_t pages, const std::string& printerName,
                              int32_t copies, std::shared_ptr<SpoolPassPlan> plan, double msPerSheet,
                              uint32_t followCupsJobId = 0);

  // Copies the job into the first registered entry of its token, then calls
  // the callback (when set) outside the lock.
  void publish(const PrintJob& job, const StatusCallback& onStatus);
  std::vector<PrintJob> getQueueSnapshot() const;
  bool running() const;
  // Clears the running flag: every tracker ends at its next poll or wait. The
  // destructor does this too.
  void stopTracking();

  // Follows one pass of the job in the printer's queue until it has ended
  // (pass_tracker.cpp). The job is updated in place and every update goes
  // through publish; evidence (may be null) receives what the looks showed on
  // the endings that hand it out; earlierJobIds are never taken for this pass;
  // jobIdOut (may be null) receives the queue's id of the job; plan is null for
  // a one-pass job; watch is fresh for this pass.
  static SpoolPassEnding trackWindowsSpoolerJob(Shared& shared, PrintJob& job, const std::string& printer,
                                                const StatusCallback& onStatus, int32_t copies,
                                                SpoolerEvidence* evidence, const std::vector<uint32_t>& earlierJobIds,
                                                uint32_t* jobIdOut, const SpoolPassPlan* plan, int32_t pass,
                                                SpoolJobWatch* watch, spool::SpoolerPort::ChangesPtr* endings = nullptr);
  SpoolPassEnding trackWindowsSpoolerJob(PrintJob& job, const std::string& printer, const StatusCallback& onStatus,
                                         int32_t copies, SpoolerEvidence* evidence,
                                         const std::vector<uint32_t>& earlierJobIds, uint32_t* jobIdOut,
                                         const SpoolPassPlan* plan, int32_t pass, SpoolJobWatch* watch) {
    return trackWindowsSpoolerJob(*shared_, job, printer, onStatus, copies, evidence, earlierJobIds, jobIdOut, plan,
                                  pass, watch);
  }

  // The printer state bits of the printer now; known is false (and the result
  // 0) when it could not be read.
  static uint32_t readPrinterFaults(spool::SpoolerPort::Printer* printer, bool* known);

 private:
  std::shared_ptr<Shared> shared_;
};
