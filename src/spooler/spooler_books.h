#pragma once
// Three process-wide books through which the spool trackers and the rest of
// the node agree about spool jobs without talking to each other:
// - tracking claims: which of our spool jobs a live tracker follows, so the
//   sweep of our errored jobs leaves a followed one alone;
// - hand-backs: jobs that never reached the printer, to print again instead of
//   refunding, each taken once, at most two per job;
// - the undelivered latch: a printer that took no data for a job is held not
//   ready until its device is seen on its port again (or, when the port cannot
//   be probed, for a minute).
// Each book has its own mutex; no operation holds two.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/print_spooler_port.h"
#include "platform/usb_device_presence.h"
#include "refunds/auto_refund.h"

// Whether a printer device is attached to a printer's port.
using PortDevicePresence = platform::UsbDevicePresence;

// Every spool job of ours is named this followed by the job reference.
inline constexpr char kOurDocPrefix[] = "tarnwick - ";

// Registers that a tracker follows the spool job of this document name; the
// entry lives as long as the object.
class SpoolerTrackingClaim {
 public:
  explicit SpoolerTrackingClaim(const std::string& docName);
  ~SpoolerTrackingClaim();
  SpoolerTrackingClaim(const SpoolerTrackingClaim&) = delete;
  SpoolerTrackingClaim& operator=(const SpoolerTrackingClaim&) = delete;

  // The tracker has identified its job: from now on it spares that job only.
  void follow(uint32_t jobId);

 private:
  uint64_t id_;
};

// True when a claim that has not identified its job has this document name,
// or a claim has identified this (non-zero) job id.
bool spoolerJobIsTracked(uint32_t jobId, const std::string& docName);
// Our job (by name prefix), in error, and followed by nobody.
bool shouldClearErroredSpoolerJob(const std::string& docName, uint32_t jobStatus, uint32_t jobId);

// Files a hand-back for the token (nothing for an empty token); the book keeps
// the newest 64 tokens.
void noteSpoolerResubmit(const std::string& token);
// True once per filed hand-back.
bool takeSpoolerResubmit(const std::string& token);
// Hand-backs filed for the token so far.
int32_t spoolerResubmitCount(const std::string& token);
// 0 when the ending is not a clean case of a job that never reached the
// printer (more than one pass, a later pass, PRINTED seen, a page counted, a
// byte count unreadable at the last look or any byte sent); else 1 (hand it
// back) while tries is below 2, then 2 (give up: printer_unavailable, 0 pages).
int32_t decideUndeliveredEnding(const SpoolerEvidence& evidence, bool multiPass, int32_t tries);

// Holds the printer not ready from now (a new or renewed latch); nothing for
// an empty name. Names are compared exactly.
void latchPrinterUndelivered(const std::string& printer, int64_t nowMs);
// Whether the latch holds the printer: absent device holds; a device seen
// releases; without a probe the hold lasts 59999 ms.
bool undeliveredLatchBlocks(const std::string& printer, PortDevicePresence presence, int64_t nowMs);
// The latch's time base (the spooler clock).
int64_t undeliveredLatchNowMs();

// The two repairs of a wedged queue, over the installed spooler port.
// Deletes our own job (id 0 is refused): on the given printer, else on the
// printer opened again by name. On false the port's last error says why.
bool deleteOurSpoolerJob(spool::SpoolerPort::Printer* printer, const std::string& printerName, uint32_t jobId);
// Removes every job of the printer's queue, logging what happened.
bool purgeWedgedQueue(const std::string& printerName);

// The USBnnn ports of a printer's comma-separated port string, trimmed,
// without a trailing colon, upper-cased.
std::vector<std::string> usbPrinterPortsIn(const std::string& ports);

// The multi-pass tracking rules; returns the number of failed rules.
int runSpoolPassSelfTest();
