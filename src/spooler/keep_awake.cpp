#include "spooler/keep_awake.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "pipeline/direct_print.h"
#include "platform/print_spooler_port.h"
#include "spooler/printer_service.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"

namespace {

// A PJL comment between two Universal Exit Language commands: no page data.
constexpr char kPulse[] = "\x1b%-12345X@PJL\r\n@PJL COMMENT tarnwick keep-awake\r\n\x1b%-12345X";
constexpr size_t kPulseSize = sizeof kPulse - 1;  // no terminating NUL
constexpr char kPulseDocName[] = "tarnwick keep-awake";
constexpr uint32_t kPulseScan = 128;
constexpr uint32_t kErroredScan = 64;

std::atomic<bool> g_announced{false};
std::atomic<int64_t> g_checkDelayMs{20000};

// The pulses sent and not yet checked: the printer may still be taking them.
// Another pulse (the keep-awake switched on again) leaves them alone; each is
// judged by the pulse that sent it.
std::mutex g_inFlightLock;
std::set<uint32_t> g_inFlight;

bool inFlight(uint32_t jobId) {
  std::lock_guard<std::mutex> lock(g_inFlightLock);
  return g_inFlight.count(jobId) != 0;
}
void setInFlight(uint32_t jobId, bool on) {
  std::lock_guard<std::mutex> lock(g_inFlightLock);
  if (on) {
    g_inFlight.insert(jobId);
  } else {
    g_inFlight.erase(jobId);
  }
}

// CUPS lists a job that has finished once more, with its final bits: such a
// job is neither a pulse left behind nor a job still held in error.
bool finished(uint32_t status) {
  return (status & (spool::JOB_STATUS_PRINTED | spool::JOB_STATUS_COMPLETE | spool::JOB_STATUS_DELETED)) != 0;
}

// Cancels the unfinished pulses in the queue: only job onlyJob when it is not
// 0, else every one no pulse is still waiting to check.
int purgePulses(const QString& printer, uint32_t onlyJob) {
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::SpoolerPort::PrinterPtr handle = port.openPrinter(printer.toStdString());
  if (!handle) return 0;
  std::vector<spool::JobInfo> jobs;
  if (!port.enumJobs(handle.get(), 0, kPulseScan, &jobs)) return 0;
  int cancelled = 0;
  for (const spool::JobInfo& job : jobs) {
    if (job.document != kPulseDocName || finished(job.status)) continue;
    if (onlyJob != 0 ? job.jobId != onlyJob : inFlight(job.jobId)) continue;
    if (port.setJob(handle.get(), job.jobId, spool::JOB_CONTROL_DELETE)) ++cancelled;
  }
  return cancelled;
}

void runPulse(const QString& printer, const std::function<void()>& giveUp) {
  const std::string name = printer.toStdString();
  if (directSpoolGate().isOpen(printer)) {
    TW_LOG(INFO, "[KeepAwake] a direct job holds the printer - skipping this pulse");
    return;
  }
  const int stale = purgePulses(printer, 0);
  spool::SpoolerPort& port = spool::spoolerPort();
  uint32_t jobId = 0;
  {
    spool::SpoolerPort::PrinterPtr handle = port.openPrinter(name);
    if (!handle) {
      TW_LOG(WARN, "[KeepAwake] could not open '" + name + "' (error " + std::to_string(port.lastError().code) +
                       ") - skipping this pulse");
      return;
    }
    spool::DocOptions raw;
    raw.datatype = "RAW";
    jobId = port.startDocPrinter(handle.get(), kPulseDocName, raw);
    if (jobId == 0) {
      TW_LOG(WARN, "[KeepAwake] StartDocPrinter failed on '" + name + "' (error " +
                       std::to_string(port.lastError().code) + ")");
      return;
    }
    size_t written = 0;
    if (!port.writePrinter(handle.get(), kPulse, kPulseSize, &written) || written < kPulseSize) {
      port.endDocPrinter(handle.get());
      handle.reset();
      TW_LOG(WARN, "[KeepAwake] the pulse to '" + name + "' did not go through");
      purgePulses(printer, jobId);
      return;
    }
    setInFlight(jobId, true);
    port.endDocPrinter(handle.get());
  }
  spooler_clock::sleepMs(g_checkDelayMs.load());
  setInFlight(jobId, false);
  if (purgePulses(printer, jobId) > 0) {
    TW_LOG(ERROR, "[KeepAwake] '" + name +
                      "' did not complete the no-print job - it has been cancelled and \"Keep the printer awake\" has "
                      "been switched OFF. This printer does not handle PJL the way the feature needs.");
    if (giveUp) giveUp();
    return;
  }
  bool expected = false;
  if (g_announced.compare_exchange_strong(expected, true)) {
    const std::string cleared =
        stale > 0 ? " (cleared " + std::to_string(stale) + " stale one(s) first)" : std::string();
    TW_LOG(INFO, "[KeepAwake] '" + name + "' accepted a job that prints nothing" + cleared +
                     ". If a page came out of the printer, untick \"Keep the printer awake\".");
  }
}

}  // namespace

void sendKeepAwakePulse(const std::function<void()>& giveUp) {
  // Only a physical printer gets the pulse: a PDF writer as the default would
  // otherwise receive a raw job every few minutes.
  const QString printer = choosePhysicalPrinter();
  if (printer.isEmpty()) {
    TW_LOG(WARN, "[KeepAwake] no default printer to keep awake (error 0)");
    return;
  }
  tw::thread([printer, giveUp] { runPulse(printer, giveUp); }).detach();
}

int purgeKeepAwakeJobs(const QString& printer) { return purgePulses(printer, 0); }

int cancelOurErroredSpoolerJobs(const QString& printer) {
  if (printer.isEmpty()) return 0;
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::SpoolerPort::PrinterPtr handle = port.openPrinter(printer.toStdString());
  if (!handle) return 0;
  std::vector<spool::JobInfo> jobs;
  if (!port.enumJobs(handle.get(), 0, kErroredScan, &jobs)) return 0;
  int deleted = 0;
  int leftToTrackers = 0;
  for (const spool::JobInfo& job : jobs) {
    if (finished(job.status)) continue;
    if (shouldClearErroredSpoolerJob(job.document, job.status, job.jobId)) {
      if (port.setJob(handle.get(), job.jobId, spool::JOB_CONTROL_DELETE)) {
        TW_LOG(WARN, "[PrintQueue] cleared our own stuck spooler job #" + std::to_string(job.jobId) +
                         " - CUPS had parked it in Error and it was blocking the queue");
        ++deleted;
      }
    } else if ((job.status & spool::JOB_STATUS_ERROR) && spoolerJobIsTracked(job.jobId, job.document)) {
      ++leftToTrackers;
    }
  }
  if (leftToTrackers > 0) {
    TW_LOG(INFO, "[PrintQueue] left " + std::to_string(leftToTrackers) +
                     " errored spooler job(s) of ours alone: a tracker is still deciding how they end");
  }
  return deleted;
}

void setKeepAwakeCheckDelayMs(int64_t ms) { g_checkDelayMs.store(ms); }

void resetKeepAwakeAnnouncementForTest() { g_announced.store(false); }
