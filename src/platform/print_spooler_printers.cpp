/*
 * Asks the CUPS server about print queues over IPP, turns the answers into status and attribute
 * words, lists and capability values, and sends the operator commands that stop, start or purge a
 * queue. Calls that take a handle reuse its connection and URI, while calls that take a name open
 * a connection and close it before they return. getPrinter is the central read: it fills a
 * PrinterInfo from one response, and setPrinterAttributes runs it first to decide whether a
 * command is needed at all. Strings are copied out of a response before ippDelete frees it.
 * Failures are recorded through the detail error helpers, so an empty list or a -1 is explained by
 * the last error.
 */
#include "platform/print_spooler_printers.h"

#include <algorithm>
#include <cstring>

#include "platform/print_spooler_cups_internal.h"

namespace spool {

namespace {

// A missing attribute gives an empty vector, so callers can pass the result of ippFindAttribute
// unchecked. Values that are not strings come back null from ippGetString and are skipped.
std::vector<std::string> stringsOf(ipp_attribute_t* a) {
  std::vector<std::string> v;
  if (!a) return v;
  for (int i = 0; i < ippGetCount(a); ++i) {
    const char* s = ippGetString(a, i, nullptr);
    if (s) v.emplace_back(s);
  }
  return v;
}

// IPP_TAG_ZERO matches an attribute of whatever type, so one helper serves names, texts and URIs.
// Only the first value is read; an absent attribute or a value that is not a string gives an empty
// string.
std::string stringOf(ipp_t* resp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(resp, name, IPP_TAG_ZERO);
  if (!a) return std::string();
  const char* s = ippGetString(a, 0, nullptr);
  return s ? s : std::string();
}

// compare clips the length to what s holds, so a string shorter than the prefix is simply unequal:
// "ip" does not match "ipp" and nothing is thrown.
bool hasPrefix(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// The caller owns the response and must ippDelete it; null means the request failed. The
// connection stays open, because getPrinter passes in the handle's own.
ipp_t* printerAttributes(http_t* http, const std::string& uri, const std::vector<const char*>& attrs) {
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(attrs.size()), nullptr, attrs.data());
  return detail::doRequest(http, req, "/");
}

// For the by-name questions: one connection of this call.
ipp_t* printerAttributesByName(const std::string& name, const std::vector<const char*>& attrs) {
  // An empty name is refused before a connection is made, as no printer URI can be built from it.
  if (name.empty()) {
    detail::setError(kSpoolErrorInvalidParameter, "no printer name");
    return nullptr;
  }
  http_t* http = detail::connectServer();
  if (!http) return nullptr;
  ipp_t* resp = printerAttributes(http, detail::printerUriFor(name), attrs);
  // The response is already complete in memory, so it outlives the connection it came over. The
  // caller deletes it.
  httpClose(http);
  return resp;
}

}  // namespace

// Bits add up over the reasons: a processing queue with media-low and door-open reads as PRINTING,
// PAPER_PROBLEM and DOOR_OPEN together. A stopped state sets no bit here; it appears as
// WORK_OFFLINE in printerAttributesFromCups.
uint32_t printerStatusFromCups(int printerState, const std::vector<std::string>& reasons,
                               bool acceptingJobs) {
  uint32_t st = 0;
  if (printerState == IPP_PSTATE_PROCESSING) st |= PRINTER_STATUS_PRINTING;
  if (!acceptingJobs) st |= PRINTER_STATUS_NOT_AVAILABLE;
  for (const std::string& r : reasons) {
    std::string sev;
    // The keyword and its severity are judged apart, since the same keyword can map to two bits:
    // media-empty with severity "warning" is only a PAPER_PROBLEM, with any other severity it is
    // PAPER_OUT. A keyword without a branch of its own counts only when its severity is "error",
    // and then sets the general ERROR bit.
    std::string k = detail::reasonKeyword(r, &sev);
    if (k == "none" || k == "paused" || k.empty()) continue;
    if (k == "media-jam") st |= PRINTER_STATUS_PAPER_JAM;
    else if (k == "media-empty") st |= (sev == "warning") ? PRINTER_STATUS_PAPER_PROBLEM : PRINTER_STATUS_PAPER_OUT;
    else if (k == "media-needed") st |= PRINTER_STATUS_PAPER_OUT;
    else if (k == "media-low") st |= PRINTER_STATUS_PAPER_PROBLEM;
    else if (k == "door-open" || k == "cover-open" || k == "interlock-open") st |= PRINTER_STATUS_DOOR_OPEN;
    else if (k == "toner-low") st |= PRINTER_STATUS_TONER_LOW;
    else if (k == "toner-empty" || k == "marker-supply-empty")
      st |= (sev == "warning") ? PRINTER_STATUS_TONER_LOW : PRINTER_STATUS_NO_TONER;
    else if (k == "marker-supply-low") st |= PRINTER_STATUS_TONER_LOW;
    else if (k == "offline" || k == "connecting-to-device") st |= PRINTER_STATUS_OFFLINE;
    else if (k == "input-tray-missing" || k == "output-tray-missing" || k == "marker-supply-missing")
      st |= PRINTER_STATUS_USER_INTERVENTION;
    else if (k == "output-area-full") st |= PRINTER_STATUS_OUTPUT_BIN_FULL;
    else if (sev == "error") st |= PRINTER_STATUS_ERROR;
  }
  return st;
}

bool deviceIsVirtual(const std::string& deviceUri) {
  std::string u = deviceUri;
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  if (hasPrefix(u, "cups-pdf:") || hasPrefix(u, "cups-brf:")) return true;
  if (!hasPrefix(u, "file:")) return false;
  // file: to a device node is a real printer (a parallel or USB port); to a
  // plain file, or to /dev/null, it only writes bytes away.
  std::string path = u.substr(5);
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  return !hasPrefix(path, "/dev/") || path == "/dev/null";
}

// Exactly one of NETWORK and LOCAL is set, by the URI's scheme; the prefixes "ipp" and "http" have
// no colon so that they also cover ipps and https. A scheme not listed, such as usb:, counts as
// local. QUEUED and DO_COMPLETE_FIRST are set for every queue.
uint32_t printerAttributesFromCups(int printerState, bool shared, bool isDefault,
                                   const std::string& deviceUri) {
  uint32_t a = PRINTER_ATTRIBUTE_QUEUED | PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST;
  std::string u = deviceUri;
  bool network = hasPrefix(u, "ipp") || hasPrefix(u, "socket:") || hasPrefix(u, "lpd:") ||
                 hasPrefix(u, "http") || hasPrefix(u, "smb:") || hasPrefix(u, "dnssd:");
  a |= network ? PRINTER_ATTRIBUTE_NETWORK : PRINTER_ATTRIBUTE_LOCAL;
  if (shared) a |= PRINTER_ATTRIBUTE_SHARED;
  if (isDefault) a |= PRINTER_ATTRIBUTE_DEFAULT;
  // Stopped is the one state shown as working offline; setPrinterAttributes relies on this bit to
  // learn whether the queue is running.
  if (printerState == IPP_PSTATE_STOPPED) a |= PRINTER_ATTRIBUTE_WORK_OFFLINE;
  return a;
}

namespace {

// Whether a job of the stopped queue is held back by the stop with the
// queue's own message: what CUPS leaves when its error policy stopped the
// queue after a backend failure.
bool jobHeldByTheStop(PrinterHandle* handle, const std::string& message) {
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_JOBS, handle->uri);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  static const char* const kAttrs[] = {"job-state-reasons", "job-printer-state-message"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kAttrs);
  // cupsDoRequest frees the request itself, so only the response is deleted here. A failure just
  // answers false and records nothing through the detail helpers: this is an extra question, and
  // getPrinter still succeeds without its answer.
  ipp_t* resp = cupsDoRequest(handle->http, req, "/");
  if (!resp || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(resp);
    return false;
  }
  bool held = false;
  bool stopped = false;
  std::string jobMessage;
  // Closes one job: the reason and the message must both belong to the same job, so the two are
  // reset between jobs. A job stopped with another message, followed by one with the right message
  // but no "printer-stopped", therefore does not count.
  auto judge = [&] {
    held = held || (stopped && jobMessage == message);
    stopped = false;
    jobMessage.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    const char* n = ippGetName(a);
    // An attribute without a name is the separator between groups in a CUPS response, so the job
    // gathered so far is complete.
    if (!n) {
      judge();
      continue;
    }
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    if (!strcmp(n, "job-state-reasons")) {
      for (int i = 0; i < ippGetCount(a); ++i) {
        const char* r = ippGetString(a, i, nullptr);
        stopped = stopped || (r && !strcmp(r, "printer-stopped"));
      }
    } else if (!strcmp(n, "job-printer-state-message")) {
      const char* m = ippGetString(a, 0, nullptr);
      jobMessage = m ? m : "";
    }
  }
  // The last job has no separator after it and would otherwise go unjudged.
  judge();
  ippDelete(resp);
  return held;
}

}  // namespace

// Writes *out only on success, so a caller keeps its old values when the queue cannot be read. A
// handle without a printer name is refused.
bool getPrinter(PrinterHandle* handle, PrinterInfo* out) {
  if (!handle || handle->name.empty() || !out) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  ipp_t* resp = printerAttributes(
      handle->http, handle->uri,
      {"printer-name", "printer-state", "printer-state-reasons", "printer-state-message",
       "printer-is-accepting-jobs", "queued-job-count", "device-uri", "printer-make-and-model",
       "printer-info", "printer-location", "printer-is-shared", "printer-type"});
  if (!resp) return false;
  PrinterInfo pi;
  pi.name = stringOf(resp, "printer-name");
  if (pi.name.empty()) pi.name = handle->name;
  // The full URI is kept for choosing the attribute bits, while portName gets the form without
  // user name and password, as it is meant to be shown.
  std::string device = stringOf(resp, "device-uri");
  pi.portName = detail::withoutUserInfo(device);
  pi.driverName = stringOf(resp, "printer-make-and-model");
  pi.comment = stringOf(resp, "printer-info");
  pi.location = stringOf(resp, "printer-location");
  pi.stateMessage = stringOf(resp, "printer-state-message");
  ipp_attribute_t* a;
  // Each typed lookup overwrites a field only if the attribute is there; otherwise the default of
  // PrinterInfo stands. A server that leaves out printer-is-accepting-jobs thus reads as accepting
  // and does not raise NOT_AVAILABLE.
  if ((a = ippFindAttribute(resp, "printer-state", IPP_TAG_ENUM))) pi.cupsState = ippGetInteger(a, 0);
  pi.stateReasons = stringsOf(ippFindAttribute(resp, "printer-state-reasons", IPP_TAG_KEYWORD));
  if ((a = ippFindAttribute(resp, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))) pi.acceptingJobs = ippGetBoolean(a, 0);
  if ((a = ippFindAttribute(resp, "queued-job-count", IPP_TAG_INTEGER))) pi.jobs = ippGetInteger(a, 0);
  bool shared = false;
  if ((a = ippFindAttribute(resp, "printer-is-shared", IPP_TAG_BOOLEAN))) shared = ippGetBoolean(a, 0);
  bool isDefault = false;
  if ((a = ippFindAttribute(resp, "printer-type", IPP_TAG_ENUM))) isDefault = (ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT) != 0;
  ippDelete(resp);
  pi.status = printerStatusFromCups(pi.cupsState, pi.stateReasons, pi.acceptingJobs);
  pi.attributes = printerAttributesFromCups(pi.cupsState, shared, isDefault, device);
  // "Paused" is CUPS's own word for a person's stop without a reason.
  if (pi.cupsState == IPP_PSTATE_STOPPED && !pi.stateMessage.empty() && pi.stateMessage != "Paused")
    pi.stoppedByCups = jobHeldByTheStop(handle, pi.stateMessage);
  // Done after the optional job query, so whatever that query met, a successful read ends with no
  // error set.
  detail::clearError();
  *out = pi;
  return true;
}

// The response is a flat run of attributes, with printers told apart by nameless separators. The
// loop gathers one entry at a time and flush stores it.
std::vector<PrinterListEntry> enumPrinters() {
  std::vector<PrinterListEntry> list;
  http_t* http = detail::connectServer();
  if (!http) return list;
  ipp_t* req = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  static const char* const kAttrs[] = {"printer-name", "device-uri", "printer-type"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttrs);
  ipp_t* resp = cupsDoRequest(http, req, "/");
  ipp_status_t st = cupsLastError();
  // "Not found" is let through as a valid empty answer; any other status above the OK range is an
  // error. Both give an empty list, and only the recorded error distinguishes them.
  if (!resp || (st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND)) {
    detail::takeCupsError();
  } else {
    detail::clearError();  // no queues at all answers "not found"
    PrinterListEntry cur;
    bool inPrinter = false;
    // An entry is stored only if printer attributes were seen and one of them gave a name.
    // Resetting cur keeps a port or default flag from carrying over to the next printer.
    auto flush = [&] {
      if (inPrinter && !cur.name.empty()) list.push_back(cur);
      cur = PrinterListEntry();
      inPrinter = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
      if (!ippGetName(a)) {
        flush();
        continue;
      }
      // Skips the operation attributes that lead the response, such as charset and language.
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
      inPrinter = true;
      std::string n = ippGetName(a);
      if (n == "printer-name") cur.name = ippGetString(a, 0, nullptr);
      else if (n == "device-uri") {
        const char* s = ippGetString(a, 0, nullptr);
        std::string dev = s ? s : "";
        cur.portName = detail::withoutUserInfo(dev);
        cur.virtualDevice = deviceIsVirtual(dev);
      } else if (n == "printer-type")
        cur.isDefault = (ippGetInteger(a, 0) & CUPS_PRINTER_DEFAULT) != 0;
    }
    // Stores the last printer, which no separator follows.
    flush();
  }
  ippDelete(resp);
  httpClose(http);
  return list;
}

std::vector<std::string> enumPrinterNames() {
  std::vector<std::string> names;
  for (const auto& e : enumPrinters()) names.push_back(e.name);
  return names;
}

std::string defaultPrinterName() {
  http_t* http = detail::connectServer();
  if (!http) return std::string();
  std::string name;
  // cupsGetNamedDest with no name follows LPDEST/PRINTER, lpoptions, then the server.
  if (cups_dest_t* d = cupsGetNamedDest(http, nullptr, nullptr)) {
    // The name is copied before cupsFreeDests releases the destination it belongs to.
    if (d->name) name = d->name;
    cupsFreeDests(1, d);
    detail::clearError();
  } else {
    detail::takeCupsError();
  }
  httpClose(http);
  return name;
}

int printerCanDuplex(const std::string& name) {
  ipp_t* resp = printerAttributesByName(name, {"sides-supported"});
  if (!resp) return -1;
  ipp_attribute_t* a = ippFindAttribute(resp, "sides-supported", IPP_TAG_KEYWORD);
  // Keeps "not declared" apart from "declared without duplex": no sides-supported gives -1, only
  // "one-sided" gives 0, and one value such as "two-sided-long-edge" gives 1.
  int r = -1;
  if (a) {
    r = 0;
    for (int i = 0; i < ippGetCount(a); ++i) {
      const char* s = ippGetString(a, i, nullptr);
      if (s && hasPrefix(s, "two-sided")) r = 1;
    }
  }
  ippDelete(resp);
  return r;
}

namespace {

// A yes from one attribute outweighs a no from an earlier one: color-supported false with "auto"
// among the colour modes still returns 1. So 0 can be returned only after all three have been
// looked at.
int colourFromAttributes(ipp_t* attrs) {
  // Colour only where CUPS says so, by any of its three words; a queue that
  // says something of colour but never "colour" prints black and white (a
  // raw queue's printer-type carries only the black-and-white bit).
  bool said = false;
  if (ipp_attribute_t* a = ippFindAttribute(attrs, "color-supported", IPP_TAG_BOOLEAN)) {
    if (ippGetBoolean(a, 0)) return 1;
    said = true;
  }
  if (ipp_attribute_t* a = ippFindAttribute(attrs, "print-color-mode-supported", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      const char* s = ippGetString(a, i, nullptr);
      if (s && (strcmp(s, "color") == 0 || strcmp(s, "auto") == 0)) return 1;
    }
    said = true;
  }
  if (ipp_attribute_t* a = ippFindAttribute(attrs, "printer-type", IPP_TAG_ENUM)) {
    if (ippGetInteger(a, 0) & CUPS_PRINTER_COLOR) return 1;
    said = true;
  }
  return said ? 0 : -1;
}

}  // namespace

int printerCanColour(const std::string& name) {
  ipp_t* resp = printerAttributesByName(name, {"color-supported", "print-color-mode-supported", "printer-type"});
  if (!resp) return -1;
  const int r = colourFromAttributes(resp);
  ippDelete(resp);
  return r;
}

// Values keep the queue's order and are neither sorted nor stripped of duplicates.
std::vector<std::pair<int, int>> printerResolutions(const std::string& name) {
  std::vector<std::pair<int, int>> v;
  ipp_t* resp = printerAttributesByName(name, {"printer-resolution-supported"});
  if (!resp) return v;
  if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-resolution-supported", IPP_TAG_RESOLUTION)) {
    for (int i = 0; i < ippGetCount(a); ++i) {
      int y = 0;
      ipp_res_t units;
      int x = ippGetResolution(a, i, &y, &units);
      // Dots per centimetre become dots per inch, and the added half rounds to the nearest whole:
      // 118 per cm is 299.72, which gives 300 and not 299.
      if (units == IPP_RES_PER_CM) {
        x = static_cast<int>(x * 2.54 + 0.5);
        y = static_cast<int>(y * 2.54 + 0.5);
      }
      v.emplace_back(x, y);
    }
  }
  ippDelete(resp);
  return v;
}

namespace {

// A null collection, a missing member, a member of another type and a value of zero or less all
// give 0, which printerPageSetup takes as "not declared".
int integerIn(ipp_t* collection, const char* name) {
  ipp_attribute_t* a = collection ? ippFindAttribute(collection, name, IPP_TAG_INTEGER) : nullptr;
  int v = a ? ippGetInteger(a, 0) : 0;
  return v > 0 ? v : 0;
}

// Returns the vertical value, so 600x1200 dpi gives 1200. Per-centimetre values are converted as
// in printerResolutions.
int dotsPerInch(ipp_attribute_t* a) {
  if (!a) return 0;
  int y = 0;
  ipp_res_t units;
  ippGetResolution(a, 0, &y, &units);
  if (units == IPP_RES_PER_CM) y = static_cast<int>(y * 2.54 + 0.5);
  return y > 0 ? y : 0;
}

}  // namespace

bool printerPageSetup(const std::string& name, PageSetup* out) {
  if (!out) {
    detail::setError(kSpoolErrorInvalidParameter, "no output");
    return false;
  }
  *out = PageSetup();
  ipp_t* resp = printerAttributesByName(name, {"media-col-default", "printer-resolution-default"});
  if (!resp) return false;
  if (ipp_attribute_t* a = ippFindAttribute(resp, "media-col-default", IPP_TAG_BEGIN_COLLECTION)) {
    // The collections are borrowed from resp, nested two deep, and are freed along with it; they
    // must not be deleted on their own or used after ippDelete.
    ipp_t* col = ippGetCollection(a, 0);
    ipp_attribute_t* size = col ? ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION) : nullptr;
    ipp_t* dims = size ? ippGetCollection(size, 0) : nullptr;
    out->widthHmm = integerIn(dims, "x-dimension");
    out->heightHmm = integerIn(dims, "y-dimension");
    // Paper counts only with both dimensions, for example 21000 by 29700 for A4. With just one,
    // both are set back to 0 and the margins are not read, so callers never see half a size.
    if (out->widthHmm > 0 && out->heightHmm > 0) {
      out->leftHmm = integerIn(col, "media-left-margin");
      out->topHmm = integerIn(col, "media-top-margin");
      out->rightHmm = integerIn(col, "media-right-margin");
      out->bottomHmm = integerIn(col, "media-bottom-margin");
    } else {
      out->widthHmm = out->heightHmm = 0;
    }
  }
  out->dpi = dotsPerInch(ippFindAttribute(resp, "printer-resolution-default", IPP_TAG_RESOLUTION));
  ippDelete(resp);
  detail::clearError();
  return true;
}

// Sent to "/admin/" and not "/", the path under which CUPS applies its administrator rules. The
// response carries nothing needed beyond success, so it is deleted at once.
static bool printerOperation(PrinterHandle* handle, ipp_op_t op) {
  ipp_t* req = detail::newPrinterRequest(op, handle->uri);
  ipp_t* resp = detail::doRequest(handle->http, req, "/admin/");
  if (!resp) return false;
  ippDelete(resp);
  return true;
}

bool setPrinterControl(PrinterHandle* handle, uint32_t command) {
  if (!handle || handle->name.empty()) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  switch (command) {
    case PRINTER_CONTROL_PAUSE: return printerOperation(handle, IPP_OP_PAUSE_PRINTER);
    case PRINTER_CONTROL_RESUME: return printerOperation(handle, IPP_OP_RESUME_PRINTER);
    case PRINTER_CONTROL_PURGE: return printerOperation(handle, IPP_OP_PURGE_JOBS);
    default:
      detail::setError(kSpoolErrorNotSupported, "printer control not supported");
      return false;
  }
}

// The requested bits are checked before anything is sent, so a refused call leaves the queue
// untouched.
bool setPrinterAttributes(PrinterHandle* handle, uint32_t attributes, const std::string& datatype) {
  if (!handle || handle->name.empty()) {
    detail::setError(kSpoolErrorInvalidHandle, "not a printer handle");
    return false;
  }
  if (attributes & PRINTER_ATTRIBUTE_DIRECT) {
    detail::setError(kSpoolErrorNotSupported, "printing without spooling is not available: CUPS always spools");
    return false;
  }
  if (!datatype.empty() && datatype != "RAW") {
    detail::setError(kSpoolErrorInvalidDatatype, "the only datatype is RAW");
    return false;
  }
  PrinterInfo now;
  if (!getPrinter(handle, &now)) return false;
  bool wantOffline = (attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0;
  bool isOffline = (now.attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0;
  // Compares with the state just read, so an unchanged bit costs no administrator request:
  // WORK_OFFLINE asked of a queue in state 5 returns true at once, while in state 3 it sends a
  // pause. A queue that CUPS stopped itself also counts as offline, and clearing the bit resumes
  // it.
  if (wantOffline == isOffline) {
    detail::clearError();
    return true;
  }
  return printerOperation(handle, wantOffline ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER);
}

}  // namespace spool
