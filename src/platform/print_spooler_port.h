#pragma once
// What the spooler and print code ask of the print spooler, as one interface:
// open and read a printer, list, delete and purge its jobs, write its
// attributes, the printer list and the default, capabilities, raw documents,
// change notifications, the bytes a job has sent to its device and the last
// error. The installed port is CUPS (it forwards to the spool:: functions of
// the other print_spooler_* files); a test may install its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_driver_form.h"
#include "platform/print_spooler_jobs.h"
#include "platform/print_spooler_notifications.h"
#include "platform/print_spooler_printers.h"
#include "platform/print_spooler_raw_job.h"

namespace spool {

class SpoolerPort {
 public:
  // An opened printer (or the print server). One thread at a time.
  struct Printer {
    virtual ~Printer() = default;
  };
  // A change subscription.
  struct Changes {
    virtual ~Changes() = default;
  };
  using PrinterPtr = std::unique_ptr<Printer>;
  using ChangesPtr = std::unique_ptr<Changes>;

  virtual ~SpoolerPort() = default;

  // Null when the printer is unknown or the spooler cannot be reached.
  virtual PrinterPtr openPrinter(const std::string& name) = 0;
  virtual PrinterPtr openPrintServer() = 0;
  virtual bool getPrinter(Printer* printer, PrinterInfo* out) = 0;
  // The name the spooler itself spells an opened printer with; empty when it
  // cannot say.
  virtual std::string spelledName(Printer* printer) {
    PrinterInfo info;
    return printer && getPrinter(printer, &info) ? info.name : std::string();
  }
  virtual std::vector<PrinterListEntry> enumPrinters() = 0;
  virtual std::string defaultPrinterName() = 0;
  // 1 yes, 0 no, -1 not declared or unreadable.
  virtual int printerCanDuplex(const std::string& name) = 0;
  virtual int printerCanColour(const std::string& name) = 0;
  virtual std::vector<std::pair<int, int>> printerResolutions(const std::string& name) = 0;
  // The queue's default paper and resolution; a port that does not say reads
  // them from CUPS.
  virtual bool printerPageSetup(const std::string& name, PageSetup* out) { return spool::printerPageSetup(name, out); }
  // The form the queue's driver takes for a job of these settings drawn at
  // dpi on that paper; a port that does not say asks CUPS.
  virtual bool queueDriverInput(const std::string& name, const DocOptions& options, int dpi, const PageSetup& paper,
                                DriverInput* out) {
    return spool::queueDriverInput(name, options, dpi, paper, out);
  }
  // PRINTER_CONTROL_PAUSE, _RESUME, _PURGE.
  virtual bool setPrinterControl(Printer* printer, uint32_t command) = 0;
  virtual bool setPrinterAttributes(Printer* printer, uint32_t attributes, const std::string& datatype) = 0;

  virtual bool enumJobs(Printer* printer, uint32_t firstJob, uint32_t maxJobs, std::vector<JobInfo>* out) = 0;
  // JOB_CONTROL_*.
  virtual bool setJob(Printer* printer, uint32_t jobId, uint32_t command) = 0;
  // Bytes the job has sent to its device; -1 when that cannot be read.
  virtual int64_t jobBytesPrinted(Printer* printer, uint32_t jobId) = 0;

  // A raw document: its job id, 0 on failure.
  virtual uint32_t startDocPrinter(Printer* printer, const std::string& docName, const DocOptions& options) = 0;
  virtual bool writePrinter(Printer* printer, const void* data, size_t size, size_t* written) = 0;
  virtual bool endDocPrinter(Printer* printer) = 0;
  virtual bool abortDocPrinter(Printer* printer) = 0;

  virtual ChangesPtr findFirstPrinterChangeNotification(Printer* printer, uint32_t flags) = 0;
  virtual ChangeWait waitForPrinterChange(Changes* changes, int64_t timeoutMs,
                                          const std::atomic<bool>* keepWaiting) = 0;
  virtual bool findNextPrinterChangeNotification(Changes* changes, uint32_t* flags) = 0;

  // How CUPS says a job of the printer ended: the job-completed event read
  // on endings (a subscription with PRINTER_CHANGE_DELETE_JOB; may be null),
  // else CUPS's own record of the job by id. For id 0, the newest event of a
  // job named docName that is not among notThese. A record of another name is
  // not the job (ids start again when CUPS lost its state). False when CUPS
  // can say nothing of it; a port that cannot tell always says nothing.
  virtual bool jobEnding(Printer* printer, Changes* endings, uint32_t jobId, const std::string& docName,
                         const std::vector<uint32_t>& notThese, JobEnding* out) {
    (void)printer, (void)endings, (void)jobId, (void)docName, (void)notThese, (void)out;
    return false;
  }

  // The last error of this thread's calls through the port.
  virtual SpoolerError lastError() = 0;
};

// The port in use: CUPS unless another was installed.
SpoolerPort& spoolerPort();
// Installs a port (null puts CUPS back). Install before any thread uses the
// port and put it back after they have ended.
void installSpoolerPort(SpoolerPort* port);

}  // namespace spool
