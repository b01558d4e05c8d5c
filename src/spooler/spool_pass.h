#pragma once
// The two records that carry a print job through the spooler: the job as the
// spool tracker follows it, and the passes of one job (one, or fronts then
// backs for a manual-duplex job), shared by the print pipeline and the tracker.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// A job as the spool tracker follows it; copied freely.
struct PrintJob {
  std::string id;         // equal to the token once the spooler registers the job
  std::string token;      // the key of the spooler's list and of every update
  std::string fileName;
  uint64_t bytes = 0;
  std::string status;     // "QUEUED", "PRINTING", the display words, "COMPLETED", "FAILED"
  int32_t pagesPrinted = 0;
  int32_t pages = 1;      // pages of one copy, at least 1
  int32_t pass = 0;       // 0 the first (or only) pass, 1 the backs
  bool settling = false;  // only in the update that starts the wait for the last sheet
  bool mayStillPrint = false;  // given up, and CUPS would not cancel its job: it may print yet
  bool outcomeUnknown = false;  // CUPS cannot say how its job ended: it may or may not have printed
  uint32_t cupsJobId = 0;       // CUPS's id of the job of the latest pass, once the tracker has seen it
  double msPerSheet = 0;  // learned speed of the printer; 0 when nothing was learned
};

// The passes of one job. Held through shared ownership by the pipeline's print
// worker and the job's tracker thread.
class SpoolPassPlan {
 public:
  // Passes below 1 count as 1. The first pass is under way at once.
  explicit SpoolPassPlan(int32_t passes);
  SpoolPassPlan(const SpoolPassPlan&) = delete;
  SpoolPassPlan& operator=(const SpoolPassPlan&) = delete;
  SpoolPassPlan(SpoolPassPlan&&) = delete;
  SpoolPassPlan& operator=(SpoolPassPlan&&) = delete;

  // Pipeline: hands the next pass to the spooler (nothing once finished or
  // when every planned pass has started).
  void startNextPass();
  // Pipeline: the pass started last never reached the spooler.
  void lastPassNotSpooled();
  // Pipeline: no further pass will come.
  void finish();
  // Pipeline, before it prints the backs: the tracker has ended the job.
  bool trackingEnded() const;

  // Tracker: waits on the monotonic clock until the pass is under way (0), the
  // plan finished without it (1) or the time-out passed (2). A time-out of 0
  // checks once.
  int waitForPass(int32_t pass, int32_t timeoutMs);
  bool passNotSpooled(int32_t pass) const;
  void noteTrackingEnded();

  const int32_t passCount;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int32_t startedCount_ = 1;
  int32_t notSpooledIndex_ = -1;
  bool isFinished_ = false;
  bool isTrackingEnded_ = false;
};
