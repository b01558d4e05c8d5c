/*
 * Sends one document to a queue in pieces: startDocPrinter creates the job and opens its document,
 * writePrinter adds bytes, and endDocPrinter or abortDocPrinter closes it. The state between calls
 * lives in the handle, where a non-null docHttp means a document is open and docJobId names its
 * job. The document has a connection of its own, apart from the one the handle uses for other
 * requests. Calls out of order fail with an error and leave the handle as it was.
 */
#include "platform/print_spooler_raw_job.h"

#include "platform/print_spooler_cups_internal.h"
#include "platform/print_spooler_jobs.h"

namespace spool {

namespace {

bool checkHandle(PrinterHandle* handle) {
  if (!handle || handle->name.empty()) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  return true;
}

// Clearing docHttp is what lets the next startDocPrinter through. The job itself is not touched
// here.
void dropDoc(PrinterHandle* handle) {
  if (handle->docHttp) httpClose(handle->docHttp);
  handle->docHttp = nullptr;
  handle->docJobId = 0;
}

}  // namespace

uint32_t startDocPrinter(PrinterHandle* handle, const std::string& docName, const DocOptions& options) {
  if (!checkHandle(handle)) return 0;
  if (handle->docHttp) {
    detail::setError(kSpoolErrorInvalidParameter, "a document is already open on this handle");
    return 0;
  }
  std::string format;
  // An empty datatype counts as RAW, and a name with a slash, such as "application/pdf", is passed
  // on as the format. Anything else is refused before a job exists.
  if (options.datatype.empty() || options.datatype == "RAW") format = CUPS_FORMAT_RAW;
  else if (options.datatype.find('/') != std::string::npos) format = options.datatype;
  else {
    detail::setError(kSpoolErrorInvalidDatatype, "unknown datatype: " + options.datatype);
    return 0;
  }
  http_t* http = detail::connectServer();
  if (!http) return 0;

  cups_option_t* opts = nullptr;
  int n = 0;
  // Zero and negative counts become 1, and collation is sent only when there is more than one copy
  // to arrange.
  int copies = options.copies < 1 ? 1 : options.copies;
  n = cupsAddIntegerOption("copies", copies, n, &opts);
  if (copies > 1)
    n = cupsAddOption("multiple-document-handling",
                      options.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies",
                      n, &opts);
  // A value outside 1 to 3 adds no option, which leaves the choice to the queue.
  if (options.duplex == 1) n = cupsAddOption("sides", "one-sided", n, &opts);
  else if (options.duplex == 2) n = cupsAddOption("sides", "two-sided-long-edge", n, &opts);
  else if (options.duplex == 3) n = cupsAddOption("sides", "two-sided-short-edge", n, &opts);
  if (options.grayscale) n = cupsAddOption("print-color-mode", "monochrome", n, &opts);
  if (options.dpi > 0) {
    std::string res = std::to_string(options.dpi) + "dpi";
    n = cupsAddOption("printer-resolution", res.c_str(), n, &opts);
  }

  int id = cupsCreateJob(http, handle->name.c_str(), docName.c_str(), n, opts);
  if (id <= 0) {
    detail::takeCupsError();
    cupsFreeOptions(n, opts);
    httpClose(http);
    return 0;
  }
  // The final 1 marks this as the job's only document, so CUPS need not wait for another.
  http_status_t hs = cupsStartDocument(http, handle->name.c_str(), id, docName.c_str(), format.c_str(), 1);
  cupsFreeOptions(n, opts);
  if (hs != HTTP_STATUS_CONTINUE) {
    detail::takeCupsError();
    // The job already exists at this point and has to be removed. The error is saved first because
    // setJob may replace it, and a zero code is turned into an internal error so the failure is
    // never reported as success.
    SpoolerError err = lastSpoolerError();
    httpClose(http);
    setJob(handle, static_cast<uint32_t>(id), JOB_CONTROL_DELETE);
    detail::setError(err.code ? err.code : IPP_STATUS_ERROR_INTERNAL, err.text);
    return 0;
  }
  // From here the handle owns the connection, and dropDoc closes it.
  handle->docHttp = http;
  handle->docJobId = static_cast<uint32_t>(id);
  detail::clearError();
  return handle->docJobId;
}

// Reports all or nothing: *written is 0 on every failure and size on success. A failed write
// leaves the document open, so the caller still has to end or abort it.
bool writePrinter(PrinterHandle* handle, const void* data, size_t size, size_t* written) {
  if (written) *written = 0;
  if (!checkHandle(handle)) return false;
  if (!handle->docHttp) {
    detail::setError(kSpoolErrorInvalidParameter, "no document is open on this handle");
    return false;
  }
  if (size == 0) {
    detail::clearError();
    return true;
  }
  if (cupsWriteRequestData(handle->docHttp, static_cast<const char*>(data), size) != HTTP_STATUS_CONTINUE) {
    detail::takeCupsError();
    return false;
  }
  if (written) *written = size;
  detail::clearError();
  return true;
}

bool endDocPrinter(PrinterHandle* handle) {
  if (!checkHandle(handle)) return false;
  if (!handle->docHttp) {
    detail::setError(kSpoolErrorInvalidParameter, "no document is open on this handle");
    return false;
  }
  // The document is dropped whether or not the finish succeeded, so a failed end cannot be
  // repeated on this handle. The CUPS error is taken before the connection closes.
  ipp_status_t st = cupsFinishDocument(handle->docHttp, handle->name.c_str());
  bool ok = st <= IPP_STATUS_OK_EVENTS_COMPLETE;
  if (!ok) detail::takeCupsError();
  dropDoc(handle);
  if (ok) detail::clearError();
  return ok;
}

bool abortDocPrinter(PrinterHandle* handle) {
  if (!checkHandle(handle)) return false;
  if (!handle->docHttp) {
    detail::setError(kSpoolErrorInvalidParameter, "no document is open on this handle");
    return false;
  }
  // Copied out first, because dropDoc sets docJobId to 0.
  uint32_t id = handle->docJobId;
  // Closing the connection mid-document leaves the job unfinished; cancelling it
  // on the handle's own connection makes sure nothing of it is printed.
  dropDoc(handle);
  return setJob(handle, id, JOB_CONTROL_DELETE);
}

}  // namespace spool
