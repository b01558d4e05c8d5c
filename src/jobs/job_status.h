#pragma once
// What a job's status word means. Several spellings share one state; every
// subsystem asks these functions instead of comparing words itself.
// Pure, stateless, callable from any thread.
#include <QString>

struct PrintJobRecord;

// The numbering is fixed: the predicates use ranges of it.
enum class JobPhase : int {
  Waiting = 0,           // admitted, not yet at the printer
  Printing = 1,          // with the printer now
  Stalled = 2,           // the printer needs a human; clears itself once fixed
  Succeeded = 3,         // printed
  Failed = 4,            // did not print
  Refunded = 5,          // closed with a refund
  AwaitingDecision = 6,  // waits for the outlet's reprint-or-refund decision
  AwaitingPayment = 7,   // held until the payment is confirmed
  Idle = 8,              // no job
  Unknown = 9,           // a spelling nobody has seen
};

// Exact match after trimming and upper-casing; unknown words are Unknown.
JobPhase jobPhase(const QString& status);
// Jobs that still belong to the queue: waiting, printing, stopped at a jammed
// printer, waiting for the outlet's decision or for their payment.
bool staysInWaitingTable(const QString& status);

bool jobSucceeded(const QString& status);
bool jobIsFinished(const QString& status);  // Succeeded, Failed, Refunded
bool jobIsStalled(const QString& status);
bool jobAwaitsDecision(const QString& status);
bool jobWasRefunded(const QString& status);
bool jobAwaitsPayment(const QString& status);
bool jobIsWaiting(const QString& status);  // Waiting, Printing

// "success", "warning" or "danger": the severity class of the active-job card.
const char* statusSeverity(const QString& status);
// The short phrase of the active-job card; works on the exact word.
QString statusPhrase(const QString& status);

// Pages billed for the job: the selected pages when a real selection was
// made, else the whole document, never less than 1.
int billablePages(const PrintJobRecord& job);

// Returns the number of failed rules; logs one line per rule and a summary.
int runJobStatusSelfTest();
