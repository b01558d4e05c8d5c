#pragma once
// Jobs of a print-spooler queue: the list with each job's status bits and
// counts, and the job controls (delete, pause, resume, restart).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/print_spooler_cups.h"

namespace spool {

struct JobInfo {
  uint32_t jobId = 0;
  std::string printerName;
  std::string document;       // job-name: the document name given at the start
  std::string userName;
  std::string datatype;       // "RAW" for raw jobs, else the document format
  std::string statusText;     // job-printer-state-message
  uint32_t status = 0;        // JOB_STATUS_* bits
  int32_t priority = 0;
  int32_t totalPages = 0;     // no counterpart: always 0 (unknown)
  int32_t pagesPrinted = 0;   // job-impressions-completed
  int64_t sizeBytes = -1;     // job-k-octets x 1024 (CUPS keeps only KiB); -1 unknown
  int64_t bytesPrinted = -1;  // bytes sent to the device: never readable, -1
  bool duplex = false;        // the job asked for two-sided printing
  int64_t submittedAt = 0;    // time-at-creation (seconds since the epoch)
  // What CUPS said, for log lines.
  int cupsState = 0;          // job-state 3..9
  std::vector<std::string> cupsReasons;
};

// How CUPS says a job ended: its final job-state (also for a job it no longer
// lists, from its job-completed event) and its own words about it.
struct JobEnding {
  uint32_t jobId = 0;
  std::string document;       // job-name
  int cupsState = 0;          // 9 completed, 7 canceled, 8 aborted; below 7 not ended
  std::vector<std::string> cupsReasons;
  std::string text;           // the event's text, else job-printer-state-message
  int32_t pagesPrinted = 0;   // job-impressions-completed
  std::string printerName;    // the queue of job-printer-uri, when CUPS's record says
};

// Completed is printed; canceled and aborted are not; any other state has not ended.
inline bool jobEndedPrinted(const JobEnding& e) { return e.cupsState == 9; }
inline bool jobEndedUnprinted(const JobEnding& e) { return e.cupsState == 7 || e.cupsState == 8; }
// "completed", "canceled", "aborted" or "not ended".
const char* jobEndingWord(int cupsState);

// The status bits for a CUPS job state and its reasons (pure).
uint32_t jobStatusFromCups(int jobState, const std::vector<std::string>& reasons);

// The jobs of the queue, from position firstJob, at most maxJobs of them.
// A finished job is listed once per handle (with its final bits) and then no
// more; jobs that had finished before the handle was opened are not listed.
// False (and the error) when the server could not be asked.
bool enumJobs(PrinterHandle* handle, uint32_t firstJob, uint32_t maxJobs, std::vector<JobInfo>* out);

// CUPS's record of one job of the server by id, in whatever state (it keeps
// one after the job ended only with job history). False when it knows no such
// job (the error is then IPP_STATUS_ERROR_NOT_FOUND) or could not be asked.
bool getJobEnding(PrinterHandle* handle, uint32_t jobId, JobEnding* out);

// JOB_CONTROL_DELETE / CANCEL cancel the job and remove it from the queue;
// PAUSE holds it, RESUME releases it, RESTART prints it again.
bool setJob(PrinterHandle* handle, uint32_t jobId, uint32_t command);

}  // namespace spool
