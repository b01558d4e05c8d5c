/*
 * Talks IPP to CUPS about the jobs of a queue: enumJobs lists them, getJobEnding reads the record
 * of one job by id, and setJob sends a control for one. enumJobs turns the server's flat run of
 * attributes into JobInfo entries, and jobStatusFromCups gives each its status bits. What was
 * listed before is remembered in the handle (firstJobId and finishedShown), so the result of one
 * enumJobs call depends on the earlier calls on the same handle. The other two calls leave that
 * memory alone.
 */
#include "platform/print_spooler_jobs.h"

#include <algorithm>
#include <cstring>

#include "platform/print_spooler_cups_internal.h"

namespace spool {

namespace {

bool has(const std::vector<std::string>& v, const char* s) {
  return std::find(v.begin(), v.end(), std::string(s)) != v.end();
}

// Relies on the order of IPP's job states: canceled 7, aborted 8 and completed 9 come last, while
// stopped (6) still counts as open. So does state 0, which a job has when the server sent no
// job-state.
bool isFinished(int state) { return state >= IPP_JSTATE_CANCELED; }

}  // namespace

uint32_t jobStatusFromCups(int jobState, const std::vector<std::string>& reasons) {
  switch (jobState) {
    case IPP_JSTATE_PENDING:
      return has(reasons, "printer-stopped") ? JOB_STATUS_BLOCKED_DEVQ : 0;
    case IPP_JSTATE_HELD:
      // The reasons are tested in order: a held job whose data is still arriving reads as
      // spooling, and one that is held for no listed reason reads as paused.
      if (has(reasons, "job-incoming")) return JOB_STATUS_SPOOLING;
      if (has(reasons, "resources-are-not-ready")) return JOB_STATUS_ERROR;
      return JOB_STATUS_PAUSED;
    case IPP_JSTATE_PROCESSING:
      // A job being canceled can still be at the device until it reaches a stopping point, so it
      // carries both bits meanwhile.
      return JOB_STATUS_PRINTING | (has(reasons, "processing-to-stop-point") ? JOB_STATUS_DELETING : 0);
    case IPP_JSTATE_STOPPED:
      return JOB_STATUS_PRINTING | JOB_STATUS_BLOCKED_DEVQ;
    case IPP_JSTATE_CANCELED:
      return JOB_STATUS_DELETED;
    case IPP_JSTATE_ABORTED:
      return JOB_STATUS_DELETED | JOB_STATUS_ERROR;
    case IPP_JSTATE_COMPLETED:
      return JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;
    default:
      return 0;
  }
}

// Works in three steps: ask for the jobs from the handle's floor upwards, gather them group by
// group, then move the floor and copy out the wanted slice. firstJob counts positions in this
// call's filtered list, not job ids.
bool enumJobs(PrinterHandle* handle, uint32_t firstJob, uint32_t maxJobs, std::vector<JobInfo>* out) {
  if (out) out->clear();
  if (!handle || handle->name.empty() || !out) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_JOBS, handle->uri);
  // Without this the server would send only jobs that are not completed, IPP's default, and a
  // job's final bits would never be seen.
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  if (handle->firstJobId > 0)
    ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", static_cast<int>(handle->firstJobId));
  static const char* const kAttrs[] = {
      "job-id", "job-name", "job-originating-user-name", "document-format", "job-printer-state-message",
      "job-state", "job-state-reasons", "job-priority", "job-impressions-completed", "job-k-octets",
      "sides", "time-at-creation", "time-at-completed"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kAttrs) / sizeof(kAttrs[0])), nullptr, kAttrs);
  ipp_t* resp = cupsDoRequest(handle->http, req, "/");
  ipp_status_t st = cupsLastError();
  // An empty queue answers OK; "not found" means the queue itself is gone.
  if (!resp || st > IPP_STATUS_OK_EVENTS_COMPLETE) {
    detail::takeCupsError();
    // ippDelete accepts null, so this covers both no response and a failed one.
    ippDelete(resp);
    return false;
  }

  std::vector<JobInfo> all;
  uint32_t maxId = 0;
  // Decides the next floor. With 5 finished, 7 held and 9 finished, firstJobId becomes 7; job 9 is
  // then sent again, and finishedShown keeps it from being listed twice. With all three finished
  // the floor becomes 10.
  uint32_t lowestOpen = 0;  // lowest id of a job not finished
  JobInfo cur;
  int64_t completedAt = 0;
  bool inJob = false;
  // Closes the job gathered in cur. It can only run once the whole group is read, because status
  // and the finished test need the state, reasons and completion time, which may arrive in any
  // order.
  auto flush = [&] {
    if (inJob && cur.jobId != 0) {
      maxId = std::max(maxId, cur.jobId);
      cur.status = jobStatusFromCups(cur.cupsState, cur.cupsReasons);
      if (!isFinished(cur.cupsState)) {
        if (lowestOpen == 0 || cur.jobId < lowestOpen) lowestOpen = cur.jobId;
        all.push_back(cur);
      } else if (!handle->finishedShown.count(cur.jobId)) {
        // Marked before the time test, so a job that ended before the handle was opened is
        // remembered too. With openedAt 1000, a job completed at 999 is left out and one completed
        // at 1000 is listed.
        handle->finishedShown.insert(cur.jobId);
        // Finished before this handle existed: already gone, as far as it knows.
        // (Server times are whole seconds; a job of the opening second is listed.)
        if (completedAt == 0 || completedAt >= static_cast<int64_t>(handle->openedAt)) all.push_back(cur);
      }
    }
    // A fresh start for the next group; otherwise a job lacking an attribute would inherit the
    // previous job's value.
    cur = JobInfo();
    completedAt = 0;
    inJob = false;
  };
  for (ipp_attribute_t* a = resp ? ippFirstAttribute(resp) : nullptr; a; a = ippNextAttribute(resp)) {
    // An attribute without a name is the separator between two groups, so the job before it is
    // complete.
    if (!ippGetName(a)) {
      flush();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    inJob = true;
    const char* n = ippGetName(a);
    const char* s = nullptr;
    // An attribute the server leaves out keeps its JobInfo default. job-k-octets is widened to 64
    // bits before it is multiplied: 3000000 KiB gives 3072000000 bytes, which a 32-bit int cannot
    // hold.
    if (!strcmp(n, "job-id")) cur.jobId = static_cast<uint32_t>(ippGetInteger(a, 0));
    else if (!strcmp(n, "job-name")) cur.document = (s = ippGetString(a, 0, nullptr)) ? s : "";
    else if (!strcmp(n, "job-originating-user-name")) cur.userName = (s = ippGetString(a, 0, nullptr)) ? s : "";
    else if (!strcmp(n, "document-format")) {
      std::string f = (s = ippGetString(a, 0, nullptr)) ? s : "";
      cur.datatype = (f == "application/vnd.cups-raw") ? "RAW" : f;
    } else if (!strcmp(n, "job-printer-state-message")) cur.statusText = (s = ippGetString(a, 0, nullptr)) ? s : "";
    else if (!strcmp(n, "job-state")) cur.cupsState = ippGetInteger(a, 0);
    else if (!strcmp(n, "job-state-reasons")) {
      for (int i = 0; i < ippGetCount(a); ++i)
        if ((s = ippGetString(a, i, nullptr))) cur.cupsReasons.emplace_back(s);
    } else if (!strcmp(n, "job-priority")) cur.priority = ippGetInteger(a, 0);
    else if (!strcmp(n, "job-impressions-completed")) cur.pagesPrinted = ippGetInteger(a, 0);
    else if (!strcmp(n, "job-k-octets")) cur.sizeBytes = static_cast<int64_t>(ippGetInteger(a, 0)) * 1024;
    else if (!strcmp(n, "sides")) cur.duplex = (s = ippGetString(a, 0, nullptr)) && strncmp(s, "two-sided", 9) == 0;
    else if (!strcmp(n, "time-at-creation")) cur.submittedAt = ippGetInteger(a, 0);
    else if (!strcmp(n, "time-at-completed")) completedAt = ippGetInteger(a, 0);
  }
  // The last job has no separator after it, so it is closed here.
  flush();
  ippDelete(resp);
  for (auto& j : all) j.printerName = handle->name;

  // Next time ask only from the lowest job still open (or past the newest).
  if (lowestOpen) handle->firstJobId = lowestOpen;
  else if (maxId) handle->firstJobId = maxId + 1;
  // Finished ids below the new floor are never asked for again.
  handle->finishedShown.erase(handle->finishedShown.begin(),
                              handle->finishedShown.lower_bound(handle->firstJobId));

  // Positions must not depend on the order the server answers in, so they follow the job id.
  std::sort(all.begin(), all.end(), [](const JobInfo& x, const JobInfo& y) { return x.jobId < y.jobId; });
  // A firstJob past the end gives an empty list, which is still a success.
  for (size_t i = firstJob; i < all.size() && out->size() < maxJobs; ++i) out->push_back(all[i]);
  detail::clearError();
  return true;
}

const char* jobEndingWord(int cupsState) {
  switch (cupsState) {
    case IPP_JSTATE_COMPLETED: return "completed";
    case IPP_JSTATE_CANCELED: return "canceled";
    case IPP_JSTATE_ABORTED: return "aborted";
    default: return "not ended";
  }
}

// True means that the record was found, not that the job has ended: an open job also answers, with
// a state below 7, so callers look at cupsState. The record is built in a local first, so out is
// untouched on failure.
bool getJobEnding(PrinterHandle* handle, uint32_t jobId, JobEnding* out) {
  if (!handle || !handle->http || !out || jobId == 0) {
    detail::setError(kSpoolErrorInvalidParameter, "no printer handle or no job id");
    return false;
  }
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, handle->uri);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
  static const char* const kAttrs[] = {"job-id", "job-name", "job-state", "job-state-reasons",
                                       "job-printer-state-message", "job-impressions-completed",
                                       "job-printer-uri"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kAttrs) / sizeof(kAttrs[0])), nullptr, kAttrs);
  ipp_t* resp = detail::doRequest(handle->http, req, "/");
  if (!resp) return false;
  JobEnding e;
  e.jobId = jobId;
  const char* s = nullptr;
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-name", IPP_TAG_NAME)) e.document = (s = ippGetString(a, 0, nullptr)) ? s : "";
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM)) e.cupsState = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(a); ++i)
      if ((s = ippGetString(a, i, nullptr))) e.cupsReasons.emplace_back(s);
  }
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-printer-state-message", IPP_TAG_TEXT))
    e.text = (s = ippGetString(a, 0, nullptr)) ? s : "";
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-impressions-completed", IPP_TAG_INTEGER))
    e.pagesPrinted = ippGetInteger(a, 0);
  if (ipp_attribute_t* a = ippFindAttribute(resp, "job-printer-uri", IPP_TAG_URI)) {
    const std::string uri = (s = ippGetString(a, 0, nullptr)) ? s : "";
    // The length of "/printers/" is 10, so "/printers/office" gives "office". A URI without that
    // part leaves printerName empty.
    const size_t slash = uri.rfind("/printers/");
    if (slash != std::string::npos) e.printerName = uri.substr(slash + 10);
  }
  ippDelete(resp);
  *out = e;
  detail::clearError();
  return true;
}

bool setJob(PrinterHandle* handle, uint32_t jobId, uint32_t command) {
  if (!handle || handle->name.empty()) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  if (jobId == 0) {
    detail::setError(kSpoolErrorInvalidParameter, "no job id");
    return false;
  }
  ipp_op_t op;
  bool purge = false;
  switch (command) {
    case JOB_CONTROL_DELETE:
    case JOB_CONTROL_CANCEL: op = IPP_OP_CANCEL_JOB; purge = true; break;
    case JOB_CONTROL_PAUSE: op = IPP_OP_HOLD_JOB; break;
    case JOB_CONTROL_RESUME: op = IPP_OP_RELEASE_JOB; break;
    case JOB_CONTROL_RESTART: op = IPP_OP_RESTART_JOB; break;
    // Unknown commands leave before a request is allocated, so there is nothing to free.
    default:
      detail::setError(kSpoolErrorNotSupported, "job control not supported");
      return false;
  }
  ipp_t* req = detail::newPrinterRequest(op, handle->uri);
  ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
  // purge-job has CUPS drop the job's record as well, instead of keeping it in the history as a
  // canceled job.
  if (purge) ippAddBoolean(req, IPP_TAG_OPERATION, "purge-job", 1);
  ipp_t* resp = detail::doRequest(handle->http, req, "/jobs/");
  if (!resp) return false;
  ippDelete(resp);
  return true;
}

}  // namespace spool
