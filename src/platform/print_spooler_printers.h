#pragma once
// Printers of the print spooler: a queue's state in the status and attribute
// words, the list of queues, the default queue, capabilities and the controls
// an operator has (pause, resume, purge, work offline).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/print_spooler_cups.h"

namespace spool {

struct PrinterInfo {
  std::string name;
  std::string portName;     // the device-uri, without user name or password
  std::string driverName;   // printer-make-and-model
  std::string comment;      // printer-info
  std::string location;     // printer-location
  std::string datatype = "RAW";
  uint32_t status = 0;      // PRINTER_STATUS_* bits
  uint32_t attributes = 0;  // PRINTER_ATTRIBUTE_* bits
  int32_t jobs = 0;         // jobs waiting or printing (queued-job-count)
  // What CUPS said, for log lines.
  int cupsState = 0;        // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> stateReasons;
  std::string stateMessage;
  bool acceptingJobs = true;
  // Stopped by CUPS itself after a backend error (its error policy), not by a
  // person (cupsdisable): CUPS then holds the failed job back with the
  // reason "printer-stopped" and the backend's message, which is also the
  // queue's. A person's stop says "Paused" or the reason the person gave.
  bool stoppedByCups = false;
};

// Reads the queue now; false (and the error) when it cannot be read.
bool getPrinter(PrinterHandle* handle, PrinterInfo* out);

// The words for what CUPS reports (pure; see the mapping in print_spooler_cups.h).
uint32_t printerStatusFromCups(int printerState, const std::vector<std::string>& reasons,
                               bool acceptingJobs);
uint32_t printerAttributesFromCups(int printerState, bool shared, bool isDefault,
                                   const std::string& deviceUri);

// A device that only writes files (a PDF writer, a file: queue, /dev/null).
bool deviceIsVirtual(const std::string& deviceUri);

struct PrinterListEntry {
  std::string name;
  std::string portName;     // device-uri without user name or password
  bool virtualDevice = false;
  bool isDefault = false;
};
// Every queue of the server, in the server's order; empty on failure (see
// lastSpoolerError to tell an empty server from a failure).
std::vector<PrinterListEntry> enumPrinters();
std::vector<std::string> enumPrinterNames();
// The default queue (the user's lpoptions default first, then the server's);
// empty when there is none or the server cannot be asked.
std::string defaultPrinterName();

// Device capabilities: 1 yes, 0 no, -1 the queue does not say or cannot be read
// (a queue without a driver declares no sides).
int printerCanDuplex(const std::string& name);
// Colour is 1 only where CUPS says so: color-supported, a colour mode among
// print-color-mode-supported, or the colour bit of printer-type; 0 when the
// queue says any of these without colour (a raw queue's printer-type says
// black and white); -1 when it cannot be read or says none of them.
int printerCanColour(const std::string& name);
// Supported resolutions (x, y dots per inch); empty when none are declared.
std::vector<std::pair<int, int>> printerResolutions(const std::string& name);

// The paper a queue prints on by default (media-col-default) and its default
// resolution (printer-resolution-default). Lengths in hundredths of a
// millimetre; 0 where the queue declares nothing (a queue without a driver
// declares neither).
struct PageSetup {
  int widthHmm = 0;
  int heightHmm = 0;
  int leftHmm = 0;
  int topHmm = 0;
  int rightHmm = 0;
  int bottomHmm = 0;
  int dpi = 0;  // vertical dots per inch
};
// False (and the error) when the queue cannot be read; a queue that declares
// nothing reads as true with every field 0.
bool printerPageSetup(const std::string& name, PageSetup* out);

// Pause and resume stop and start the queue; purge removes every job of it.
// Need the rights of an administrator of the queue.
bool setPrinterControl(PrinterHandle* handle, uint32_t command);
// Writes the queue's attributes as they were read with the bits changed: only
// WORK_OFFLINE can change (stops / starts the queue); DIRECT is refused
// (kSpoolErrorNotSupported) and any datatype but "RAW" or empty is refused
// (kSpoolErrorInvalidDatatype). Other bits are fixed and ignored.
bool setPrinterAttributes(PrinterHandle* handle, uint32_t attributes, const std::string& datatype);

}  // namespace spool
