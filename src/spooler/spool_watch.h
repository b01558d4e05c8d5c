#pragma once
// The judge of one pass of a spool job: fed one look at a time, each with its
// own time (no clock, no thread), it tells whether printer trouble is still
// standing when the job leaves the queue, whether the device dropped the job,
// whether the spooler's final page count is short, and, once the job has left,
// whether its last sheet came out (the settle). Beside it, the words shown for
// a spool job and the hints shown to the customer.
#include <cstdint>
#include <string>

#include "refunds/auto_refund.h"

// The printer state bits word: a printer's status and attributes condensed
// for the watch (built by printerStateBits).
constexpr uint32_t kPrnJam = 0x001;
constexpr uint32_t kPrnPaperOut = 0x002;
constexpr uint32_t kPrnDoor = 0x004;
constexpr uint32_t kPrnIntervention = 0x008;
constexpr uint32_t kPrnNoToner = 0x010;
constexpr uint32_t kPrnError = 0x020;
constexpr uint32_t kPrnPaused = 0x040;
constexpr uint32_t kPrnOffline = 0x080;
constexpr uint32_t kPrnNotAvailable = 0x100;
constexpr uint32_t kPrnBusy = 0x200;

// Severity order: higher is worse.
enum class SpoolTrouble : int32_t {
  none = 0,
  error = 1,
  needs_attention = 2,
  door_open = 3,
  paper_out = 4,
  paper_jam = 5,
};

// One look at the job and its printer.
struct SpoolPoll {
  int64_t atMs = 0;
  uint32_t jobStatus = 0;
  int32_t pagesPrinted = 0;
  int32_t totalPages = 0;
  int64_t bytesPrinted = -1;  // -1: not readable
  bool printerRead = false;   // a printer reading is available (it may be a few seconds old)
  uint32_t printerBits = 0;   // that reading; 0 when not read
};

// A job never gets called dropped before this long without movement.
constexpr int64_t kDeviceDropMs = 90000;
// A settle never ends early before this.
constexpr int64_t kMinSettleMs = 5000;

class SpoolJobWatch {
 public:
  // Looks, in time order.
  void observe(const SpoolPoll& poll);
  // The device took the job and silently dropped it.
  bool deviceDroppedJob(long long nowMs) const;
  // Once the job is no longer in the queue: 0 go to the settle; 1 a trouble
  // still stood and the job never moved after it; 2 the final count is short.
  int onLeave() const;
  void beginSettle(long long nowMs, bool duplex);
  // One printer read during the settle: 0 keep settling; 1 the job printed;
  // 2 it did not (a jam, or a paper, door or attention trouble that stood ten
  // minutes).
  int settleStep(long long nowMs, bool printerRead, unsigned printerBits);
  // Outcome and pages out (-1 unknown) of a job that did not print; null
  // pointers are not written.
  void verdict(const SpoolerEvidence& evidence, PrintOutcome* outcome, int* pagesOut) const;

  bool troubleOpen = false;
  SpoolTrouble trouble = SpoolTrouble::none;  // the worst since it opened; kept after it closes
  int64_t bytesAtTrouble = -1;
  int32_t pagesAtTrouble = 0;
  bool finishedAtTrouble = false;
  bool movedSinceTrouble = false;
  bool deviceTroubleSeen = false;
  int64_t lastDeviceTroubleAt = 0;
  int64_t mostBytes = -1;
  int32_t mostPages = 0;
  int64_t lastProgressAt = 0;
  bool printerNotClear = true;
  bool bytesReadable = false;
  bool jobError = false;
  bool observed = false;
  bool jobStarted = false;
  bool shortCount = false;
  int64_t settleStart = 0;  // 0: not started
  int64_t settleTroubleSince = 0;
  int64_t settleLength = 20000;
  bool busySeen = false;
  bool faultSeen = false;
  int64_t idleSince = -1;

 private:
  void raiseTrouble(SpoolTrouble t);
};

// The status word of a spool job; during the settle the job status is 0. An
// unread printer contributes nothing.
std::string spoolDisplayStatus(unsigned jobStatus, bool printerRead, unsigned printerBits);
// The customer's hint for a stalled status word, or null.
const char* spoolStallHint(const std::string& status);
const char* spoolTroubleName(SpoolTrouble trouble);

// Returns the number of failed rules.
int runSpoolWatchSelfTest();
