#pragma once
// The print spooler, over CUPS: the words the node's printing code was written
// against (printer status and attribute bits, job status bits, change flags,
// control commands) and the printer handle. The other print_spooler_* files
// add the printers, jobs, raw documents and change notifications; the USB
// presence probe is in usb_device_presence.
//
// How CUPS is read into those words, and what it cannot say:
// - Printer status comes from printer-state and printer-state-reasons (the
//   -error/-warning/-report suffix is read as severity): media-jam -> PAPER_JAM;
//   media-empty / media-needed -> PAPER_OUT (media-empty-warning and media-low
//   only -> PAPER_PROBLEM); door-open / cover-open / interlock-open -> DOOR_OPEN;
//   toner-low (and toner-empty-warning) -> TONER_LOW; toner-empty / marker-
//   supply-empty -> NO_TONER; offline / connecting-to-device -> OFFLINE;
//   *-tray-missing / marker-supply-missing -> USER_INTERVENTION; output-area-full
//   -> OUTPUT_BIN_FULL; any other *-error reason -> ERROR; printer-state
//   processing -> PRINTING; printer-is-accepting-jobs false -> NOT_AVAILABLE.
// - A stopped queue (printer-state 5, "paused") reads as the WORK_OFFLINE
//   attribute, never as PRINTER_STATUS_PAUSED: CUPS cannot tell a queue an
//   operator paused from one it stopped itself after a failed job, and both
//   hold every job until the queue is started again. Setting WORK_OFFLINE stops
//   the queue, clearing it starts the queue; the pause and resume controls do
//   the same.
// - Direct (spool-less) printing does not exist: CUPS starts a job only once
//   its whole document has arrived. The DIRECT attribute is never set, asking
//   for it is refused (kSpoolErrorNotSupported), and QUEUED | DO_COMPLETE_FIRST
//   are always set, so every restore path finds a printer that spools. The
//   datatype is always "RAW".
// - Finished jobs stay in a CUPS queue with a final state; the Windows queue
//   drops them. A printer handle lists each finished job once, with its final
//   bits, and then no more: completed (9) -> PRINTED | COMPLETE (it left after
//   printing); canceled (7) -> DELETED; aborted (8) -> DELETED | ERROR (the
//   deleted branch). Jobs that finished before the handle was opened are not
//   listed. CUPS itself does not tell "sent to the printer" from "printed".
//   A job that leaves the list without a final state (CUPS keeps no job
//   history, or lost the job) has not ended as far as the list says: its
//   job-state comes from its job-completed event (notifications) or CUPS's
//   record of it (getJobEnding), and without either nobody can say.
// - Job status: processing -> PRINTING (| DELETING while it is being stopped);
//   held while its document arrives (job-incoming) -> SPOOLING; held by the
//   retry policy (resources-are-not-ready) -> ERROR; otherwise held -> PAUSED;
//   pending behind a stopped queue -> BLOCKED_DEVQ; processing-stopped ->
//   PRINTING | BLOCKED_DEVQ. Job-state-reasons of finished jobs are not used.
// - No DELETING phase after a cancel: CUPS reports the job canceled at once.
// - Bytes sent to the device cannot be read: bytesPrinted is always -1
//   (unknown, never 0). The job's size is known only in KiB. TotalPages has no
//   counterpart and is 0 (unknown); PagesPrinted is job-impressions-completed,
//   counted only by filters that count pages (0 on raw queues).
// - The port name is the queue's device-uri without any user name or password.
// - Change notifications are a pulled CUPS subscription (Get-Notifications
//   polled every 100 ms, since CUPS does not honour notify-wait); a subscription
//   the server no longer answers for is reported lost, for the caller to build
//   again. Per-write progress and form, port or driver changes have no events.
// - Printer status cannot be set from a client, and forms, ports, print
//   processors and drivers are not managed here.
// - Error codes are IPP status codes (cupsLastError) with their texts; the
//   layer's own refusals use kSpoolError* codes, which no IPP status shares.
#include <cstdint>
#include <memory>
#include <string>

namespace spool {

// Printer status bits.
constexpr uint32_t PRINTER_STATUS_PAUSED = 0x1;
constexpr uint32_t PRINTER_STATUS_ERROR = 0x2;
constexpr uint32_t PRINTER_STATUS_PAPER_JAM = 0x8;
constexpr uint32_t PRINTER_STATUS_PAPER_OUT = 0x10;
constexpr uint32_t PRINTER_STATUS_MANUAL_FEED = 0x20;
constexpr uint32_t PRINTER_STATUS_PAPER_PROBLEM = 0x40;
constexpr uint32_t PRINTER_STATUS_OFFLINE = 0x80;
constexpr uint32_t PRINTER_STATUS_BUSY = 0x200;
constexpr uint32_t PRINTER_STATUS_PRINTING = 0x400;
constexpr uint32_t PRINTER_STATUS_OUTPUT_BIN_FULL = 0x800;
constexpr uint32_t PRINTER_STATUS_NOT_AVAILABLE = 0x1000;
constexpr uint32_t PRINTER_STATUS_PROCESSING = 0x4000;
constexpr uint32_t PRINTER_STATUS_WARMING_UP = 0x10000;
constexpr uint32_t PRINTER_STATUS_TONER_LOW = 0x20000;
constexpr uint32_t PRINTER_STATUS_NO_TONER = 0x40000;
constexpr uint32_t PRINTER_STATUS_USER_INTERVENTION = 0x100000;
constexpr uint32_t PRINTER_STATUS_OUT_OF_MEMORY = 0x200000;
constexpr uint32_t PRINTER_STATUS_DOOR_OPEN = 0x400000;
constexpr uint32_t PRINTER_STATUS_POWER_SAVE = 0x1000000;

// Printer attribute bits.
constexpr uint32_t PRINTER_ATTRIBUTE_QUEUED = 0x1;
constexpr uint32_t PRINTER_ATTRIBUTE_DIRECT = 0x2;
constexpr uint32_t PRINTER_ATTRIBUTE_DEFAULT = 0x4;
constexpr uint32_t PRINTER_ATTRIBUTE_SHARED = 0x8;
constexpr uint32_t PRINTER_ATTRIBUTE_NETWORK = 0x10;
constexpr uint32_t PRINTER_ATTRIBUTE_LOCAL = 0x40;
constexpr uint32_t PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST = 0x200;
constexpr uint32_t PRINTER_ATTRIBUTE_WORK_OFFLINE = 0x400;

// Job status bits.
constexpr uint32_t JOB_STATUS_PAUSED = 0x1;
constexpr uint32_t JOB_STATUS_ERROR = 0x2;
constexpr uint32_t JOB_STATUS_DELETING = 0x4;
constexpr uint32_t JOB_STATUS_SPOOLING = 0x8;
constexpr uint32_t JOB_STATUS_PRINTING = 0x10;
constexpr uint32_t JOB_STATUS_OFFLINE = 0x20;
constexpr uint32_t JOB_STATUS_PAPEROUT = 0x40;
constexpr uint32_t JOB_STATUS_PRINTED = 0x80;
constexpr uint32_t JOB_STATUS_DELETED = 0x100;
constexpr uint32_t JOB_STATUS_BLOCKED_DEVQ = 0x200;
constexpr uint32_t JOB_STATUS_USER_INTERVENTION = 0x400;
constexpr uint32_t JOB_STATUS_RESTART = 0x800;
constexpr uint32_t JOB_STATUS_COMPLETE = 0x1000;
constexpr uint32_t JOB_STATUS_RETAINED = 0x2000;

// Change-notification flags.
constexpr uint32_t PRINTER_CHANGE_ADD_PRINTER = 0x1;
constexpr uint32_t PRINTER_CHANGE_SET_PRINTER = 0x2;
constexpr uint32_t PRINTER_CHANGE_DELETE_PRINTER = 0x4;
constexpr uint32_t PRINTER_CHANGE_PRINTER = 0xff;
constexpr uint32_t PRINTER_CHANGE_ADD_JOB = 0x100;
constexpr uint32_t PRINTER_CHANGE_SET_JOB = 0x200;
constexpr uint32_t PRINTER_CHANGE_DELETE_JOB = 0x400;
constexpr uint32_t PRINTER_CHANGE_WRITE_JOB = 0x800;
constexpr uint32_t PRINTER_CHANGE_JOB = 0xff00;

// Job and printer control commands.
constexpr uint32_t JOB_CONTROL_PAUSE = 1;
constexpr uint32_t JOB_CONTROL_RESUME = 2;
constexpr uint32_t JOB_CONTROL_CANCEL = 3;
constexpr uint32_t JOB_CONTROL_RESTART = 4;
constexpr uint32_t JOB_CONTROL_DELETE = 5;
constexpr uint32_t PRINTER_CONTROL_PAUSE = 1;
constexpr uint32_t PRINTER_CONTROL_RESUME = 2;
constexpr uint32_t PRINTER_CONTROL_PURGE = 3;

// The layer's own refusals (IPP status codes start at 0x400).
constexpr int kSpoolErrorNotSupported = 50;        // asked for something CUPS has not got
constexpr int kSpoolErrorInvalidHandle = 6;        // no handle, or the wrong kind of handle
constexpr int kSpoolErrorInvalidParameter = 87;    // a bad argument
constexpr int kSpoolErrorInvalidDatatype = 1804;   // a datatype other than "RAW"

// The last error of this thread's spooler calls: 0 and empty after a success.
struct SpoolerError {
  int code = 0;
  std::string text;
};
SpoolerError lastSpoolerError();
int lastSpoolerErrorCode();
// The error says this user may not do that (CUPS checks rights per operation,
// not when a printer is opened).
bool spoolerErrorIsAccessDenied(int code);
// The error says the server gave no answer at all (not running, not
// reachable, or the connection broke), as opposed to an answer that refuses.
bool spoolerErrorIsNoAnswer(int code);

// A printer (or the print server) opened for use. Each handle has its own
// server connection; use one handle from one thread at a time.
struct PrinterHandle;
struct PrinterHandleCloser {
  void operator()(PrinterHandle* h) const;
};
using PrinterHandlePtr = std::unique_ptr<PrinterHandle, PrinterHandleCloser>;

// Opens a queue by name; null when the server does not know it (or cannot be
// reached), with the reason in lastSpoolerError().
PrinterHandlePtr openPrinter(const std::string& name);
// Opens the print server itself (for change notifications of every queue).
PrinterHandlePtr openPrintServer();
void closePrinter(PrinterHandlePtr& handle);

// The queue's name as the server spells it; empty for the print server.
std::string printerHandleName(const PrinterHandle* handle);
bool isPrintServerHandle(const PrinterHandle* handle);

}  // namespace spool
