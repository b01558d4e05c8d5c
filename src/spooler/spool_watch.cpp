#include "spooler/spool_watch.h"

#include <algorithm>

#include "platform/print_spooler_cups.h"

using namespace spool;

namespace {

constexpr uint32_t kFinishedBits = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE | JOB_STATUS_RETAINED;  // 0x3080
constexpr uint32_t kAnyFault = 0x1ff;            // every bit but busy
constexpr uint32_t kAnyFaultButToner = 0x1ef;
constexpr uint32_t kHardFaults = 0x2f;           // jam, paper out, door, intervention, error
constexpr uint32_t kPrinterHeld = 0x1c0;         // paused, offline, not available
constexpr uint32_t kJobHeld = JOB_STATUS_PAUSED | JOB_STATUS_OFFLINE;  // 0x21
constexpr uint32_t kJobAttention = JOB_STATUS_BLOCKED_DEVQ | JOB_STATUS_USER_INTERVENTION;
constexpr int64_t kSimplexSettleMs = 20000;
constexpr int64_t kDuplexSettleMs = 40000;
constexpr int64_t kIdleRunMs = 2000;
constexpr int64_t kSettleTroubleMs = 600000;

}  // namespace

void SpoolJobWatch::raiseTrouble(SpoolTrouble t) {
  if (!troubleOpen) {
    troubleOpen = true;
    trouble = t;
  } else if (t > trouble) {
    trouble = t;
  }
}

void SpoolJobWatch::observe(const SpoolPoll& poll) {
  const int64_t b = poll.bytesPrinted;
  const int32_t p = poll.pagesPrinted;
  const uint32_t js = poll.jobStatus;
  const bool finished = (js & kFinishedBits) != 0;
  const bool read = poll.printerRead;
  const uint32_t bits = read ? poll.printerBits : 0;

  // Progress. A first byte count of 0 replacing -1 is not progress.
  if (p > mostPages || (b > 0 && b > mostBytes)) {
    mostPages = std::max(mostPages, p);
    mostBytes = std::max(mostBytes, b);
    lastProgressAt = poll.atMs;
  } else {
    mostBytes = std::max(mostBytes, b);
    if (!observed) lastProgressAt = poll.atMs;
  }
  observed = true;

  // Only a finished job's non-zero count is a final count.
  if (finished && poll.totalPages > 0 && p > 0) shortCount = p < poll.totalPages;

  if (p > 0 || b > 0 || (js & (JOB_STATUS_PRINTING | kFinishedBits))) jobStarted = true;

  // The printer's own faults are not the trouble of a job waiting behind
  // another, and an unread printer says nothing.
  SpoolTrouble t = SpoolTrouble::none;
  bool device = false;
  if (jobStarted && read) {
    if (bits & kPrnJam) t = SpoolTrouble::paper_jam, device = true;
    else if ((bits & kPrnPaperOut) || (js & JOB_STATUS_PAPEROUT)) t = SpoolTrouble::paper_out, device = true;
    else if (bits & kPrnDoor) t = SpoolTrouble::door_open, device = true;
    else if ((js & kJobAttention) || (bits & kPrnIntervention)) t = SpoolTrouble::needs_attention, device = true;
    else if ((bits & kPrnError) || (js & JOB_STATUS_ERROR)) t = SpoolTrouble::error;
  } else {
    if (js & JOB_STATUS_PAPEROUT) t = SpoolTrouble::paper_out, device = true;
    else if (js & kJobAttention) t = SpoolTrouble::needs_attention, device = true;
    else if (js & JOB_STATUS_ERROR) t = SpoolTrouble::error;
  }

  bytesReadable = b >= 0;
  jobError = (js & JOB_STATUS_ERROR) != 0;
  // A bare printer error or no-toner bit leaves the printer clear here.
  printerNotClear = device || !read || (bits & kPrinterHeld) || (js & kJobHeld);

  if (t != SpoolTrouble::none) {
    if (device) {
      deviceTroubleSeen = true;
      lastDeviceTroubleAt = poll.atMs;
    }
    raiseTrouble(t);
    // Every trouble look takes a new reference to measure movement from.
    bytesAtTrouble = mostBytes;
    pagesAtTrouble = mostPages;
    finishedAtTrouble = finished;
    movedSinceTrouble = false;
    return;
  }
  if (!troubleOpen) return;

  bool moved = p > pagesAtTrouble || (finished && !finishedAtTrouble) ||
               (b >= 0 && bytesAtTrouble >= 0 && b > bytesAtTrouble);
  // Without comparable byte counts, a printing job on a clear printer is moving.
  if ((b < 0 || bytesAtTrouble < 0) && (js & JOB_STATUS_PRINTING) && read && !(bits & kAnyFaultButToner)) moved = true;
  if (moved && !(js & kJobHeld)) movedSinceTrouble = true;
  // The printer merely clearing, with the job not moving, does not close it.
  if (read && !(bits & kHardFaults) && movedSinceTrouble) troubleOpen = false;
}

bool SpoolJobWatch::deviceDroppedJob(long long nowMs) const {
  // Without a byte count or a job error there is no way to see movement.
  return observed && deviceTroubleSeen && !printerNotClear && (bytesReadable || jobError) &&
         nowMs - std::max(lastProgressAt, lastDeviceTroubleAt) >= kDeviceDropMs;
}

int SpoolJobWatch::onLeave() const {
  if (shortCount) return 2;
  if (troubleOpen && !movedSinceTrouble) return 1;
  return 0;
}

void SpoolJobWatch::beginSettle(long long nowMs, bool duplex) {
  settleStart = nowMs;
  settleTroubleSince = 0;
  idleSince = -1;
  settleLength = duplex ? kDuplexSettleMs : kSimplexSettleMs;
  busySeen = false;
  faultSeen = false;
}

int SpoolJobWatch::settleStep(long long nowMs, bool printerRead, unsigned bits) {
  if (settleStart == 0) settleStart = nowMs;
  // A trouble that clears gives the last sheet a fresh full settle.
  auto restartAfterTrouble = [&] {
    if (settleTroubleSince != 0) {
      settleTroubleSince = 0;
      settleStart = nowMs;
    }
  };
  if (!printerRead) {
    idleSince = -1;
    restartAfterTrouble();
  } else if (bits & kAnyFault) {
    faultSeen = true;
    idleSince = -1;
    if (bits & kPrnJam) {
      trouble = SpoolTrouble::paper_jam;
      troubleOpen = true;
      return 2;
    }
    SpoolTrouble t = SpoolTrouble::none;
    if (bits & kPrnPaperOut) t = SpoolTrouble::paper_out;
    else if (bits & kPrnDoor) t = SpoolTrouble::door_open;
    else if (bits & kPrnIntervention) t = SpoolTrouble::needs_attention;
    if (t != SpoolTrouble::none) {
      raiseTrouble(t);
      if (settleTroubleSince != 0) return nowMs - settleTroubleSince >= kSettleTroubleMs ? 2 : 0;
      settleTroubleSince = nowMs;
      return 0;
    }
    // Only no toner, error, paused, offline or not available.
    restartAfterTrouble();
    if (!(bits & kPrnError)) troubleOpen = false;
  } else {
    if (bits & kPrnBusy) {
      busySeen = true;
      idleSince = -1;
    } else if (idleSince < 0) {
      idleSince = nowMs;
    }
    restartAfterTrouble();
    troubleOpen = false;
  }
  const int64_t elapsed = nowMs - settleStart;
  if (elapsed >= settleLength) return 1;
  // A settle that met any fault never ends early.
  if (busySeen && !faultSeen && idleSince >= 0 && nowMs - idleSince >= kIdleRunMs && elapsed >= kMinSettleMs) return 1;
  return 0;
}

void SpoolJobWatch::verdict(const SpoolerEvidence& evidence, PrintOutcome* outcome, int* pagesOut) const {
  if (trouble == SpoolTrouble::paper_jam && !shortCount) {
    // Paper moved, so never 0 pages.
    if (outcome) *outcome = PrintOutcome::jammed;
    if (pagesOut) *pagesOut = -1;
    return;
  }
  SpoolerEvidence left = evidence;
  left.stillQueued = false;  // the job has left the queue
  classifySpoolerEnding(left, outcome, pagesOut);
}

std::string spoolDisplayStatus(unsigned js, bool printerRead, unsigned printerBits) {
  const unsigned bits = printerRead ? printerBits : 0;
  if (js & JOB_STATUS_PAUSED) return "PAUSED";
  if (bits & kPrnJam) return "PAPER_JAM";
  if ((js & JOB_STATUS_PAPEROUT) || (bits & kPrnPaperOut)) return "PAPER_OUT";
  if ((js & kJobAttention) || (bits & (kPrnDoor | kPrnIntervention | kPrnNoToner))) return "NEEDS_ATTENTION";
  if (bits & kPrnPaused) return "PAUSED";
  if ((js & JOB_STATUS_OFFLINE) || (bits & (kPrnOffline | kPrnNotAvailable))) return "OFFLINE";
  if ((js & JOB_STATUS_ERROR) || (bits & kPrnError)) return "ERROR";
  return "PRINTING";
}

const char* spoolStallHint(const std::string& status) {
  struct Hint {
    const char* status;
    const char* text;
  };
  static const Hint hints[] = {
      {"PAPER_OUT", "Load paper, then press OK/Resume on the printer. Don't press Cancel: that throws this job away."},
      {"PAPER_JAM",
       "Open the printer, pull the stuck sheet out and close it again; it carries on by itself. Don't press Cancel."},
      {"NEEDS_ATTENTION",
       "Check the printer's lights or screen, fix what it shows, then press OK/Resume. Don't press Cancel."},
      {"PAUSED", "The printer is paused. Resume it on the outlet PC or on the printer."},
      {"OFFLINE", "The printer is offline. Check it is switched on and plugged in."},
      {"ERROR", "The printer reported an error. Check its lights or screen."},
  };
  for (const Hint& h : hints) {
    if (status == h.status) return h.text;
  }
  return nullptr;
}

const char* spoolTroubleName(SpoolTrouble trouble) {
  switch (trouble) {
    case SpoolTrouble::none: return "none";
    case SpoolTrouble::error: return "error";
    case SpoolTrouble::needs_attention: return "needs_attention";
    case SpoolTrouble::door_open: return "door_open";
    case SpoolTrouble::paper_out: return "paper_out";
    case SpoolTrouble::paper_jam: return "paper_jam";
  }
  return "none";
}
