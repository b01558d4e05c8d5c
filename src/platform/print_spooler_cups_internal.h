#pragma once
// Shared inside the print-spooler layer only: the handle's insides and the
// request helpers.
#include <cups/cups.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "platform/print_spooler_cups.h"

namespace spool {

struct PrinterHandle {
  std::string name;        // empty for the print server
  std::string uri;         // ipp://localhost/printers/<name> or ipp://localhost/
  http_t* http = nullptr;  // the handle's own connection
  time_t openedAt = 0;
  // The job list: the lowest job id still worth asking for, and the finished
  // jobs already listed once.
  uint32_t firstJobId = 0;
  std::set<uint32_t> finishedShown;
  // The raw document in progress (one at a time, on its own connection).
  http_t* docHttp = nullptr;
  uint32_t docJobId = 0;
};

namespace detail {

void setError(int code, const std::string& text);
void clearError();
// Takes this thread's cupsLastError / cupsLastErrorString.
void takeCupsError();
// A fresh connection to the server libcups is pointed at (CUPS_SERVER, the
// client.conf, or the local default); null on failure, with the error set.
http_t* connectServer();
std::string printerUriFor(const std::string& name);
// Adds printer-uri and requesting-user-name.
ipp_t* newPrinterRequest(ipp_op_t op, const std::string& uri);
// Sends the request on http (reconnecting once when the connection broke).
// Returns the response when the status is a success (ownership passes), else
// null with the error set.
ipp_t* doRequest(http_t* http, ipp_t* request, const char* resource);
// Strips any user name and password from a URI.
std::string withoutUserInfo(const std::string& uri);
// The keyword of a printer-state-reason without its severity suffix, and the
// suffix ("error", "warning", "report" or "").
std::string reasonKeyword(const std::string& reason, std::string* severity);

}  // namespace detail
}  // namespace spool
