/*
 * Opens and closes printer handles over CUPS and supplies the connection, request and error
 * helpers used on the way. Opening connects first, then asks the server for the queue's name, and
 * the handle takes over the connection only once that succeeds. Failures are recorded in one error
 * slot per thread, which the lastSpoolerError functions read, so a caller must look before its
 * next spooler call on that thread overwrites it.
 */
#include "platform/print_spooler_cups.h"

#include "platform/print_spooler_cups_internal.h"

namespace spool {

namespace {
thread_local SpoolerError t_lastError;
}

namespace detail {

void setError(int code, const std::string& text) {
  t_lastError.code = code;
  t_lastError.text = text;
}

void clearError() { setError(0, std::string()); }

void takeCupsError() {
  ipp_status_t st = cupsLastError();
  const char* txt = cupsLastErrorString();
  setError(static_cast<int>(st), txt ? txt : ippErrorString(st));
}

http_t* connectServer() {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              5000, nullptr);
  if (!http) {
    takeCupsError();
    // A failed connection can leave the CUPS status at 0, which callers would read as success, so
    // a real code is put in its place.
    if (t_lastError.code == 0) setError(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, "cannot reach the print server");
  }
  return http;
}

std::string printerUriFor(const std::string& name) {
  char uri[HTTP_MAX_URI];
  if (name.empty()) return "ipp://localhost/";
  // The coding flag percent-encodes the name: "a b" ends up as /printers/a%20b. Port 0 leaves the
  // port out of the URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  return uri;
}

ipp_t* newPrinterRequest(ipp_op_t op, const std::string& uri) {
  ipp_t* req = ippNewRequest(op);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

ipp_t* doRequest(http_t* http, ipp_t* request, const char* resource) {
  // The request is consumed on this path too, so a caller never frees it after calling here,
  // whatever the result.
  if (!http) {
    ippDelete(request);
    setError(kSpoolErrorInvalidHandle, "no connection to the print server");
    return nullptr;
  }
  ipp_t* resp = cupsDoRequest(http, request, resource);  // frees request
  ipp_status_t st = cupsLastError();
  // IPP success codes run up to this one. A response can arrive and still carry a refusal, so it
  // is freed here and the caller sees only null.
  if (!resp || st > IPP_STATUS_OK_EVENTS_COMPLETE) {
    takeCupsError();
    ippDelete(resp);
    return nullptr;
  }
  clearError();
  return resp;
}

std::string withoutUserInfo(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  auto hostStart = scheme + 3;
  auto pathStart = uri.find('/', hostStart);
  auto at = uri.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return uri;
  return uri.substr(0, hostStart) + uri.substr(at + 1);
}

std::string reasonKeyword(const std::string& reason, std::string* severity) {
  static const char* kSuffixes[] = {"-error", "-warning", "-report"};
  for (const char* s : kSuffixes) {
    std::string suf(s);
    // The strict size test keeps a reason that is nothing but a suffix from becoming an empty
    // keyword. "media-empty-warning" gives "media-empty" with severity "warning".
    if (reason.size() > suf.size() && reason.compare(reason.size() - suf.size(), suf.size(), suf) == 0) {
      if (severity) *severity = suf.substr(1);
      return reason.substr(0, reason.size() - suf.size());
    }
  }
  if (severity) severity->clear();
  return reason;
}

}  // namespace detail

SpoolerError lastSpoolerError() { return t_lastError; }
int lastSpoolerErrorCode() { return t_lastError.code; }

bool spoolerErrorIsAccessDenied(int code) {
  return code == IPP_STATUS_ERROR_FORBIDDEN || code == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
         code == IPP_STATUS_ERROR_NOT_AUTHORIZED;
}

bool spoolerErrorIsNoAnswer(int code) {
  return code == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || code == IPP_STATUS_ERROR_INTERNAL ||
         code == IPP_STATUS_ERROR_DEVICE || code == IPP_STATUS_ERROR_TEMPORARY;
}

void PrinterHandleCloser::operator()(PrinterHandle* h) const {
  if (!h) return;
  if (h->docHttp) httpClose(h->docHttp);
  if (h->http) httpClose(h->http);
  delete h;
}

static PrinterHandlePtr openHandle(const std::string& name) {
  http_t* http = detail::connectServer();
  if (!http) return PrinterHandlePtr();
  std::string uri = detail::printerUriFor(name);
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  static const char* const kAttrs[] = {"printer-name"};
  ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, kAttrs);
  std::string spelled = name;
  if (!name.empty()) {
    ipp_t* resp = detail::doRequest(http, req, "/");
    if (!resp) {
      httpClose(http);
      return PrinterHandlePtr();
    }
    // Keeps the server's spelling of the name, from which the handle's URI is then rebuilt;
    // without the attribute the caller's spelling stays.
    if (ipp_attribute_t* a = ippFindAttribute(resp, "printer-name", IPP_TAG_NAME)) spelled = ippGetString(a, 0, nullptr);
    ippDelete(resp);
  } else {
    // The print server is not queried, so the unsent request has to be freed here.
    ippDelete(req);
  }
  auto* h = new PrinterHandle;
  h->name = spelled;
  h->uri = detail::printerUriFor(spelled);
  h->http = http;
  h->openedAt = time(nullptr);
  detail::clearError();
  return PrinterHandlePtr(h);
}

PrinterHandlePtr openPrinter(const std::string& name) {
  // openHandle takes an empty name to mean the print server, so it must be refused before it gets
  // there.
  if (name.empty()) {
    detail::setError(kSpoolErrorInvalidParameter, "no printer name");
    return PrinterHandlePtr();
  }
  return openHandle(name);
}

PrinterHandlePtr openPrintServer() { return openHandle(std::string()); }

void closePrinter(PrinterHandlePtr& handle) { handle.reset(); }

std::string printerHandleName(const PrinterHandle* handle) { return handle ? handle->name : std::string(); }
bool isPrintServerHandle(const PrinterHandle* handle) { return handle && handle->name.empty(); }

}  // namespace spool
