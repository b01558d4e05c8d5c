#pragma once
// A print spooler scripted on the spooler clock, installed in place of CUPS
// while it lives: printers whose state follows a timeline, jobs that appear at
// a time, follow a status, pages and bytes timeline and leave, refusals with
// error codes, and a record of what was asked of it (deletes, purges, written
// documents, attribute writes).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/print_spooler_port.h"

namespace tw_test {

class FakeSpoolerPort : public spool::SpoolerPort {
 public:
  // A printer's state from a time on (spooler-clock milliseconds).
  struct PrinterState {
    int64_t fromMs = 0;
    uint32_t status = 0;      // PRINTER_STATUS_*
    uint32_t attributes = 0;  // PRINTER_ATTRIBUTE_*
    bool readable = true;     // false: reading the printer fails
    bool stoppedByCups = false;  // stopped by the server after a backend error, not by a person
  };
  // A look at a job from a time on.
  struct JobState {
    int64_t fromMs = 0;
    uint32_t status = 0;      // JOB_STATUS_*
    int32_t pagesPrinted = 0;
    int32_t totalPages = 0;
    int64_t bytesPrinted = -1;
  };
  struct Job {
    std::string printer;
    std::string document;
    uint32_t jobId = 0;         // 0: the next free id
    int64_t appearsAtMs = 0;
    int64_t leavesAtMs = -1;    // -1: stays until deleted or purged
    // A handle opened before this time never lists the job.
    int64_t listedToHandlesOpenedFromMs = INT64_MIN;
    bool duplex = false;
    std::vector<JobState> timeline;  // before the first entry: all zero
    // How CUPS says it ended once it left (jobEnding): 9 completed, 7
    // canceled, 8 aborted; 0: CUPS cannot say (no event, no record).
    int endState = 0;
    std::string endText;
  };
  enum class Op {
    Open, GetPrinter, EnumJobs, SetJob, SetPrinterControl, SetPrinterAttributes, StartDoc, Write, EndDoc,
    EnumPrinters  // a refusal: the print service does not answer, the list is empty
  };
  // A document written to a printer.
  struct Document {
    std::string printer;
    std::string name;
    uint32_t jobId = 0;
    spool::DocOptions options;
    std::string bytes;
    bool ended = false;
    bool aborted = false;
  };

  FakeSpoolerPort();   // installs itself
  // Puts CUPS back once the handles and subscriptions still held (by a
  // tracker a test left finishing) are let go of, or after a while.
  ~FakeSpoolerPort() override;

  // An empty timeline is an idle, healthy printer.
  void addPrinter(const std::string& name, std::vector<PrinterState> timeline = {});
  void setDefaultPrinter(const std::string& name);
  void setCapabilities(const std::string& name, int duplex, int colour);
  // The printer's port (a device URI); the list marks a file-writing device virtual.
  void setPortName(const std::string& name, const std::string& port);
  // The next default-printer reads answer these, in order, before the default.
  void scriptDefaultAnswers(std::vector<std::string> answers);
  uint32_t addJob(Job job);
  // The next `times` calls of the operation on that printer (any printer when
  // empty; -1 times: every call) fail with the code.
  void refuse(Op op, int code, int times = -1, const std::string& printer = std::string());
  // How an ended document's job then runs (default: printing at once, then
  // printed, leaving after a second).
  void onDocumentEnded(std::function<Job(const Document&)> script);
  // Raises change flags on a printer's subscriptions ("" reaches the server's).
  void raiseChange(const std::string& printer, uint32_t flags);

  int calls(Op op) const;
  std::vector<uint32_t> deletedJobs() const;
  int purges(const std::string& printer) const;
  std::vector<Document> documents() const;
  // Attributes written last (and their datatype); -1 when none were written.
  int64_t writtenAttributes(const std::string& printer, std::string* datatype = nullptr) const;
  // Whether any handle is still open.
  int openHandles() const;

  // SpoolerPort
  PrinterPtr openPrinter(const std::string& name) override;
  PrinterPtr openPrintServer() override;
  bool getPrinter(Printer* printer, spool::PrinterInfo* out) override;
  std::vector<spool::PrinterListEntry> enumPrinters() override;
  std::string defaultPrinterName() override;
  int printerCanDuplex(const std::string& name) override;
  int printerCanColour(const std::string& name) override;
  std::vector<std::pair<int, int>> printerResolutions(const std::string& name) override;
  bool printerPageSetup(const std::string& name, spool::PageSetup* out) override;
  // Its printers take the PDF.
  bool queueDriverInput(const std::string& name, const spool::DocOptions& options, int dpi,
                        const spool::PageSetup& paper, spool::DriverInput* out) override;
  bool setPrinterControl(Printer* printer, uint32_t command) override;
  bool setPrinterAttributes(Printer* printer, uint32_t attributes, const std::string& datatype) override;
  bool enumJobs(Printer* printer, uint32_t firstJob, uint32_t maxJobs, std::vector<spool::JobInfo>* out) override;
  bool setJob(Printer* printer, uint32_t jobId, uint32_t command) override;
  int64_t jobBytesPrinted(Printer* printer, uint32_t jobId) override;
  uint32_t startDocPrinter(Printer* printer, const std::string& docName, const spool::DocOptions& options) override;
  bool writePrinter(Printer* printer, const void* data, size_t size, size_t* written) override;
  bool endDocPrinter(Printer* printer) override;
  bool abortDocPrinter(Printer* printer) override;
  ChangesPtr findFirstPrinterChangeNotification(Printer* printer, uint32_t flags) override;
  spool::ChangeWait waitForPrinterChange(Changes* changes, int64_t timeoutMs,
                                         const std::atomic<bool>* keepWaiting) override;
  bool findNextPrinterChangeNotification(Changes* changes, uint32_t* flags) override;
  bool jobEnding(Printer* printer, Changes* endings, uint32_t jobId, const std::string& docName,
                 const std::vector<uint32_t>& notThese, spool::JobEnding* out) override;
  spool::SpoolerError lastError() override;

 private:
  struct FakePrinter;
  struct FakeChanges;
  struct PrinterEntry {
    std::vector<PrinterState> timeline;
    int duplex = -1;
    int colour = -1;
    std::string portName;
    int64_t writtenAttributes = -1;
    std::string writtenDatatype;
  };
  struct Refusal {
    Op op;
    int code;
    int times;
    std::string printer;
  };
  struct JobEntry {
    Job job;
    int64_t removedAtMs = -1;  // deleted or purged
  };

  bool refused(Op op, const std::string& printer);  // under the mutex
  bool ok();
  bool fail(int code, const std::string& text);
  const PrinterEntry* findPrinter(const std::string& name) const;
  static const PrinterState* stateAt(const PrinterEntry& p, int64_t now);
  static JobState jobStateAt(const Job& j, int64_t now);
  bool visible(const JobEntry& e, int64_t now, int64_t handleOpenedAt) const;
  FakePrinter* printerOf(Printer* p);

  // What a handle or a subscription touches when it goes: shared with them,
  // so one let go of after the port has ended is still safe.
  struct Held;
  std::shared_ptr<Held> held_;
  std::mutex& mutex_;
  std::map<std::string, PrinterEntry> printers_;  // by lower-cased name
  std::string defaultPrinter_;
  std::vector<std::string> defaultAnswers_;
  std::vector<JobEntry> jobs_;
  uint32_t nextJobId_ = 1;
  std::vector<Refusal> refusals_;
  std::map<Op, int> calls_;
  std::vector<uint32_t> deleted_;
  std::map<std::string, int> purges_;
  std::vector<Document> documents_;
  std::function<Job(const Document&)> documentScript_;
};

}  // namespace tw_test
