/*
 * Holds the shared records of claims, filed hand-backs and not-ready printers, and asks the
 * spooler port to delete jobs or purge queues. A claim matches by document name until follow()
 * gives it an id, and the errored-job test consults the claims last. noteSpoolerResubmit keeps the
 * count that decideUndeliveredEnding takes as tries, while takeSpoolerResubmit clears only the
 * pending mark. A latch set by latchPrinterUndelivered is released inside undeliveredLatchBlocks,
 * so asking that question can change the state.
 */
#include "spooler/spooler_books.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "foundation/logger.h"
#include "platform/print_spooler_cups.h"
#include "spooler/spooler_clock.h"

namespace {

struct Claim {
  uint64_t id;
  uint32_t jobId;  // 0 until the tracker has identified its job
  std::string docName;
};
std::mutex g_claimMutex;
std::vector<Claim> g_claims;
uint64_t g_nextClaimId = 1;

struct Resubmit {
  std::string token;
  int32_t tries;
  bool pending;
};
constexpr std::size_t kMaxResubmits = 64;
constexpr int32_t kMaxHandBacks = 2;
std::mutex g_resubmitMutex;
std::deque<Resubmit> g_resubmits;

constexpr int64_t kUnprobedHoldMs = 59999;
std::mutex g_latchMutex;
std::map<std::string, int64_t> g_undeliveredLatch;

}  // namespace

SpoolerTrackingClaim::SpoolerTrackingClaim(const std::string& docName) {
  std::lock_guard<std::mutex> lock(g_claimMutex);
  id_ = g_nextClaimId++;
  g_claims.push_back(Claim{id_, 0, docName});
}

SpoolerTrackingClaim::~SpoolerTrackingClaim() {
  std::lock_guard<std::mutex> lock(g_claimMutex);
  // Matches on the id and not the name, because two live claims may carry the same document name.
  g_claims.erase(std::remove_if(g_claims.begin(), g_claims.end(), [&](const Claim& c) { return c.id == id_; }),
                 g_claims.end());
}

void SpoolerTrackingClaim::follow(uint32_t jobId) {
  std::lock_guard<std::mutex> lock(g_claimMutex);
  for (Claim& c : g_claims) {
    if (c.id == id_) c.jobId = jobId;
  }
}

bool spoolerJobIsTracked(uint32_t jobId, const std::string& docName) {
  std::lock_guard<std::mutex> lock(g_claimMutex);
  return std::any_of(g_claims.begin(), g_claims.end(), [&](const Claim& c) {
    // A claim without a job id covers every job with its document name; after follow(17) it covers
    // job 17 and no longer a second job of the same name.
    return (c.jobId == 0 && c.docName == docName) || (jobId != 0 && c.jobId == jobId);
  });
}

bool shouldClearErroredSpoolerJob(const std::string& docName, uint32_t jobStatus, uint32_t jobId) {
  // Compares 11 characters, the prefix without its terminating NUL; a shorter name fails to match.
  // The claim lookup comes last, so the mutex is taken just for our own jobs in error.
  return docName.compare(0, sizeof kOurDocPrefix - 1, kOurDocPrefix) == 0 &&
         (jobStatus & spool::JOB_STATUS_ERROR) && !spoolerJobIsTracked(jobId, docName);
}

void noteSpoolerResubmit(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(g_resubmitMutex);
  for (Resubmit& r : g_resubmits) {
    if (r.token == token) {
      // The entry keeps its place in the queue, so filing again raises the count but does not make
      // the token newer for eviction.
      r.tries += 1;
      r.pending = true;
      return;
    }
  }
  // With 64 tokens on file the 65th pushes out the front one, and that token's count then reads 0
  // again.
  g_resubmits.push_back(Resubmit{token, 1, true});
  while (g_resubmits.size() > kMaxResubmits) g_resubmits.pop_front();
}

bool takeSpoolerResubmit(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_resubmitMutex);
  for (Resubmit& r : g_resubmits) {
    if (r.token == token && r.pending) {
      // The entry stays with its count, so tries survive the take. Two filings before a take still
      // yield a single true.
      r.pending = false;
      return true;
    }
  }
  return false;
}

int32_t spoolerResubmitCount(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_resubmitMutex);
  for (const Resubmit& r : g_resubmits) {
    if (r.token == token) return r.tries;
  }
  return 0;
}

int32_t decideUndeliveredEnding(const SpoolerEvidence& ev, bool multiPass, int32_t tries) {
  // Only a count read as exactly zero proves nothing reached the device.
  const bool nothingReached = !multiPass && ev.passesBefore <= 0 && !ev.sawPrinted && ev.mostPagesPrinted <= 0 &&
                              ev.bytesReadAtLastLook && ev.mostBytesPrinted == 0;
  if (!nothingReached) return 0;
  // With the limit of 2, tries of 0 and 1 give 1, and tries of 2 gives 2.
  return tries < kMaxHandBacks ? 1 : 2;
}

void latchPrinterUndelivered(const std::string& printer, int64_t nowMs) {
  if (printer.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_latchMutex);
    g_undeliveredLatch[printer] = nowMs;
  }
  TW_LOG(WARN, "[PrintSpooler] '" + printer +
                   "' took no data for a job: holding it NOT READY until the printer is seen on its port again.");
}

bool undeliveredLatchBlocks(const std::string& printer, PortDevicePresence presence, int64_t nowMs) {
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_latchMutex);
    auto it = g_undeliveredLatch.find(printer);
    if (it == g_undeliveredLatch.end()) return false;
    switch (presence) {
      case PortDevicePresence::Absent:
        return true;
      case PortDevicePresence::Present:
        why = "device seen on its port";
        break;
      default:
        // A latch set at 1000 still holds at 60999 and is released at 61000. Asking does not move
        // its start time.
        if (nowMs - it->second <= kUnprobedHoldMs) return true;
        why = "no probe for this port; hold expired";
        break;
    }
    // Erased under the same lock as the lookup, so a latch renewed in between cannot be lost;
    // logging waits until the lock is gone.
    g_undeliveredLatch.erase(it);
  }
  TW_LOG(INFO, "[PrintSpooler] '" + printer + "' is reachable again (" + why + "); releasing the not-ready hold.");
  return false;
}

int64_t undeliveredLatchNowMs() { return spooler_clock::nowMs(); }

bool deleteOurSpoolerJob(spool::SpoolerPort::Printer* printer, const std::string& printerName, uint32_t jobId) {
  if (jobId == 0) return false;
  spool::SpoolerPort& port = spool::spoolerPort();
  // A null printer or a refused delete falls through to a handle opened afresh by name, which gets
  // one try.
  if (printer && port.setJob(printer, jobId, spool::JOB_CONTROL_DELETE)) return true;
  spool::SpoolerPort::PrinterPtr again = port.openPrinter(printerName);
  return again && port.setJob(again.get(), jobId, spool::JOB_CONTROL_DELETE);
}

bool purgeWedgedQueue(const std::string& printerName) {
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::SpoolerPort::PrinterPtr printer = port.openPrinter(printerName);
  const bool purged = printer && port.setPrinterControl(printer.get(), spool::PRINTER_CONTROL_PURGE);
  // Read before another port call can replace it; if the open failed, this is the open's error.
  const int error = purged ? 0 : port.lastError().code;
  if (!printer || (!purged && spool::spoolerErrorIsAccessDenied(error))) {
    TW_LOG(WARN, "[PrintSpooler] queue looks wedged on '" + printerName +
                     "', but this account cannot administer the printer (error " +
                     std::to_string(error) + "). Clear it by hand from the node window: Fix CUPS.");
    return false;
  }
  if (!purged) {
    TW_LOG(WARN, "[PrintSpooler] could not purge the queue on '" + printerName + "' (error " +
                     std::to_string(error) + ").");
    return false;
  }
  TW_LOG(WARN, "[PrintSpooler] purged the wedged queue on '" + printerName +
                   "'. The job that triggered this is gone with it; the customer's next upload should print normally.");
  return true;
}

std::vector<std::string> usbPrinterPortsIn(const std::string& ports) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= lets the piece after a trailing comma be looked at; start then passes the size and the
  // loop ends. " usb001: ,LPT1" gives only "USB001".
  while (start <= ports.size()) {
    std::size_t comma = ports.find(',', start);
    if (comma == std::string::npos) comma = ports.size();
    std::string piece = ports.substr(start, comma - start);
    start = comma + 1;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!piece.empty() && blank(piece.back())) piece.pop_back();
    std::size_t lead = 0;
    while (lead < piece.size() && blank(piece[lead])) ++lead;
    piece.erase(0, lead);
    if (!piece.empty() && piece.back() == ':') piece.pop_back();
    // ASCII only: the process locale must not change what a port is called.
    for (char& c : piece) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // At least one digit is required, since all_of is true for an empty range and plain "USB"
    // would pass.
    const bool digitsAfter = piece.size() > 3 && piece.compare(0, 3, "USB") == 0 &&
                             std::all_of(piece.begin() + 3, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digitsAfter) out.push_back(piece);
  }
  return out;
}
