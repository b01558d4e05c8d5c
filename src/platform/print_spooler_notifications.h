#pragma once
// Change notifications of a print-spooler queue (or of the whole server): a
// subscription that a wait polls, the flags of what changed, and the news that
// the subscription is gone (the server restarted or went away), after which
// the caller builds a new one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_jobs.h"

namespace spool {

struct ChangeNotification;
struct ChangeNotificationCloser {
  void operator()(ChangeNotification* n) const;  // cancels the subscription
};
using ChangeNotificationPtr = std::unique_ptr<ChangeNotification, ChangeNotificationCloser>;

// Subscribes to the changes named by PRINTER_CHANGE_* flags on the handle's
// queue (a print-server handle: every queue, including added and deleted
// ones). Null on failure, with the error in lastSpoolerError().
ChangeNotificationPtr findFirstPrinterChangeNotification(PrinterHandle* handle, uint32_t flags);

enum class ChangeWait {
  Signalled,    // something changed: read the flags with findNextPrinterChangeNotification
  Timeout,      // nothing changed within the time
  Lost,         // the subscription is gone; close it and subscribe again
  Interrupted,  // keepWaiting became false
};

// Waits up to timeoutMs for a change. Stays signalled until the flags are read.
// keepWaiting (may be null) is looked at every poll; when it turns false the
// wait ends with Interrupted.
ChangeWait waitForPrinterChange(ChangeNotification* n, int64_t timeoutMs,
                                const std::atomic<bool>* keepWaiting = nullptr);

// The flags of the changes since the last call (and resets the signal).
bool findNextPrinterChangeNotification(ChangeNotification* n, uint32_t* flags);

// How a job ended, from the job-completed events of a subscription with
// PRINTER_CHANGE_DELETE_JOB (CUPS sends one with the final job-state also when
// it keeps no job history). Reads the events not read yet, then gives the
// ending of the job with that id, or for id 0 the newest ending of a job named
// docName whose id is not among notThese. False when no such event was read
// (or the subscription is lost: CUPS restarted, and its events went with it).
bool findJobCompletedEvent(ChangeNotification* n, uint32_t jobId, const std::string& docName,
                           const std::vector<uint32_t>& notThese, JobEnding* out);

// The subscription's id on the server (for log lines); 0 when none.
int changeSubscriptionId(const ChangeNotification* n);

}  // namespace spool
