/*
 * Puts the spool functions for CUPS behind the SpoolerPort interface, so that callers work with
 * whichever port is installed. Opening a printer or a subscription wraps the CUPS object in a
 * Printer or Changes; later calls unwrap it and pass it on. Only jobEnding adds logic of its own,
 * by joining two sources. spoolerPort gives the installed port, or the CUPS one when there is
 * none.
 */
#include "platform/print_spooler_port.h"

#include "platform/print_spooler_cups_internal.h"

namespace spool {

namespace {

struct CupsPrinter final : SpoolerPort::Printer {
  explicit CupsPrinter(PrinterHandlePtr h) : handle(std::move(h)) {}
  PrinterHandlePtr handle;
};

struct CupsChanges final : SpoolerPort::Changes {
  explicit CupsChanges(ChangeNotificationPtr n) : notification(std::move(n)) {}
  ChangeNotificationPtr notification;
};

// A handle of another port is no handle here.
PrinterHandle* handleOf(SpoolerPort::Printer* p) {
  // The cast gives null both for a null pointer and for another port's object, so calls such as
  // enumJobs and setJob refuse either one as an invalid handle.
  auto* c = dynamic_cast<CupsPrinter*>(p);
  return c ? c->handle.get() : nullptr;
}

ChangeNotification* notificationOf(SpoolerPort::Changes* n) {
  auto* c = dynamic_cast<CupsChanges*>(n);
  return c ? c->notification.get() : nullptr;
}

SpoolerPort::PrinterPtr wrap(PrinterHandlePtr h) {
  // A failed open becomes a null pointer rather than a wrapper around nothing, so the caller can
  // test the result directly.
  if (!h) return nullptr;
  return SpoolerPort::PrinterPtr(new CupsPrinter(std::move(h)));
}

class CupsPort final : public SpoolerPort {
 public:
  // The spool:: prefix matters throughout this class: without it the name would mean the member
  // itself and not the function it forwards to.
  PrinterPtr openPrinter(const std::string& name) override { return wrap(spool::openPrinter(name)); }
  PrinterPtr openPrintServer() override { return wrap(spool::openPrintServer()); }
  bool getPrinter(Printer* p, PrinterInfo* out) override { return spool::getPrinter(handleOf(p), out); }
  // Read when the printer was opened.
  std::string spelledName(Printer* p) override { return printerHandleName(handleOf(p)); }
  std::vector<PrinterListEntry> enumPrinters() override { return spool::enumPrinters(); }
  std::string defaultPrinterName() override { return spool::defaultPrinterName(); }
  int printerCanDuplex(const std::string& name) override { return spool::printerCanDuplex(name); }
  int printerCanColour(const std::string& name) override { return spool::printerCanColour(name); }
  std::vector<std::pair<int, int>> printerResolutions(const std::string& name) override {
    return spool::printerResolutions(name);
  }
  bool setPrinterControl(Printer* p, uint32_t command) override {
    return spool::setPrinterControl(handleOf(p), command);
  }
  bool setPrinterAttributes(Printer* p, uint32_t attributes, const std::string& datatype) override {
    return spool::setPrinterAttributes(handleOf(p), attributes, datatype);
  }
  bool enumJobs(Printer* p, uint32_t firstJob, uint32_t maxJobs, std::vector<JobInfo>* out) override {
    return spool::enumJobs(handleOf(p), firstJob, maxJobs, out);
  }
  bool setJob(Printer* p, uint32_t jobId, uint32_t command) override {
    return spool::setJob(handleOf(p), jobId, command);
  }
  // CUPS does not say what a backend has sent to its device.
  int64_t jobBytesPrinted(Printer*, uint32_t) override { return -1; }
  uint32_t startDocPrinter(Printer* p, const std::string& docName, const DocOptions& options) override {
    return spool::startDocPrinter(handleOf(p), docName, options);
  }
  bool writePrinter(Printer* p, const void* data, size_t size, size_t* written) override {
    return spool::writePrinter(handleOf(p), data, size, written);
  }
  bool endDocPrinter(Printer* p) override { return spool::endDocPrinter(handleOf(p)); }
  bool abortDocPrinter(Printer* p) override { return spool::abortDocPrinter(handleOf(p)); }
  ChangesPtr findFirstPrinterChangeNotification(Printer* p, uint32_t flags) override {
    ChangeNotificationPtr n = spool::findFirstPrinterChangeNotification(handleOf(p), flags);
    if (!n) return nullptr;
    return ChangesPtr(new CupsChanges(std::move(n)));
  }
  ChangeWait waitForPrinterChange(Changes* n, int64_t timeoutMs, const std::atomic<bool>* keepWaiting) override {
    return spool::waitForPrinterChange(notificationOf(n), timeoutMs, keepWaiting);
  }
  bool findNextPrinterChangeNotification(Changes* n, uint32_t* flags) override {
    return spool::findNextPrinterChangeNotification(notificationOf(n), flags);
  }
  // Asks the subscription's events first, because they arrive even when CUPS keeps no job history,
  // and then the server's record. For id 0 only the events can answer, by name. The record may
  // belong to a job still open, so true does not by itself mean ended.
  bool jobEnding(Printer* p, Changes* endings, uint32_t jobId, const std::string& docName,
                 const std::vector<uint32_t>& notThese, JobEnding* out) override {
    JobEnding e;
    if (ChangeNotification* n = notificationOf(endings)) {
      // An id alone is not enough when a name is given, as the server may have used the id for
      // another job. An event with the wrong name is passed over and the record is tried.
      if (spool::findJobCompletedEvent(n, jobId, docName, notThese, &e) && (docName.empty() || e.document == docName)) {
        *out = e;
        return true;
      }
    }
    if (jobId == 0 || !spool::getJobEnding(handleOf(p), jobId, &e)) return false;
    if (!docName.empty() && e.document != docName) {
      detail::setError(IPP_STATUS_ERROR_NOT_FOUND, "job " + std::to_string(jobId) + " is another job now");
      return false;
    }
    *out = e;
    return true;
  }
  SpoolerError lastError() override { return lastSpoolerError(); }
};

CupsPort g_cups;
// Null stands for the CUPS port. Being atomic, it can be read while another thread installs a
// port.
std::atomic<SpoolerPort*> g_port{nullptr};

}  // namespace

SpoolerPort& spoolerPort() {
  SpoolerPort* p = g_port.load();
  return p ? *p : g_cups;
}

// Only the pointer is kept, so the port must outlive its use here; null brings CUPS back. Printers
// opened through the previous port are not converted.
void installSpoolerPort(SpoolerPort* port) { g_port.store(port); }

}  // namespace spool
