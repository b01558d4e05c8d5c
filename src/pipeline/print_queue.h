#pragma once
// The print queue's decision: what the window's one-job-at-a-time queue does
// next, given a reading of the printer and the time. A pure rule over the
// state it is given; the window owns the state and acts on the verdict.
#include <QString>
#include <QtGlobal>
#include <deque>

#include "pipeline/print_pipeline.h"
#include "printers/printer_reason.h"

struct PrintQueueState {
  std::deque<PendingPrint> jobs;  // the front prints next
  bool busy = false;              // a started job has not released the printer yet
  qint64 busySinceMs = 0;
  QString holdReason;             // the sentence of the current hold; empty when not held
  qint64 heldSinceMs = 0;         // 0 when not held
  qint64 lastClearAttemptMs = 0;  // 0 before the first clearing
};

enum class PrintQueueVerdict : int { Idle = 0, Busy = 1, ClearSpooler = 2, Held = 3, FailHeld = 4, Start = 5 };

struct PrintQueueDecision {
  PrintQueueVerdict verdict = PrintQueueVerdict::Idle;
  QString reason;             // the reading's sentence, only when not ready
  bool reasonChanged = false; // not ready, with another sentence than the hold had
  bool resumed = false;       // ready again after a hold
  bool busyAbandoned = false; // the running job kept the queue busy past the limit
  bool jammed = false;        // not ready, and the printer reports a jam
};

// A job busy longer than this is given up; a hold longer than the next fails
// the held jobs; errored spool jobs are cleared at most once per the last.
inline constexpr qint64 kPrintQueueBusyLimitMs = 180000;
inline constexpr qint64 kPrintQueueHoldLimitMs = 600000;
inline constexpr qint64 kPrintQueueClearIntervalMs = 30000;

// On Start the front job leaves the queue, moved into next when next is given.
PrintQueueDecision decidePrintQueue(PrintQueueState& state, const PrinterReadiness& readiness, qint64 nowMs,
                                    PendingPrint* next);

// Checks the rules above with made-up times; logs each and returns the number
// that failed.
int runPrintQueueSelfTest();
