#include "pipeline/print_queue.h"

#include <utility>

PrintQueueDecision decidePrintQueue(PrintQueueState& state, const PrinterReadiness& readiness, qint64 nowMs,
                                    PendingPrint* next) {
  PrintQueueDecision d;
  if (state.jobs.empty()) {
    d.verdict = PrintQueueVerdict::Idle;
    return d;
  }
  if (state.busy) {
    if (state.busySinceMs <= 0 || nowMs - state.busySinceMs <= kPrintQueueBusyLimitMs) {
      d.verdict = PrintQueueVerdict::Busy;
      return d;
    }
    state.busy = false;
    d.busyAbandoned = true;
  }
  if (readiness.ready) {
    state.heldSinceMs = 0;
    if (!state.holdReason.isEmpty()) {
      d.resumed = true;
      state.holdReason.clear();
    }
    if (next) *next = std::move(state.jobs.front());
    state.jobs.pop_front();
    state.busy = true;
    state.busySinceMs = nowMs;
    d.verdict = PrintQueueVerdict::Start;
    return d;
  }
  // The hold is timed from the first decision that found the printer unusable.
  if (state.heldSinceMs == 0) state.heldSinceMs = nowMs;
  d.reason = readiness.reason;
  d.jammed = readiness.jammed;
  d.reasonChanged = state.holdReason != readiness.reason;
  state.holdReason = readiness.reason;
  if (nowMs - state.lastClearAttemptMs > kPrintQueueClearIntervalMs) {
    state.lastClearAttemptMs = nowMs;
    d.verdict = PrintQueueVerdict::ClearSpooler;
    return d;
  }
  if (nowMs - state.heldSinceMs > kPrintQueueHoldLimitMs) {
    state.heldSinceMs = 0;
    state.holdReason.clear();
    d.verdict = PrintQueueVerdict::FailHeld;
    return d;
  }
  d.verdict = PrintQueueVerdict::Held;
  return d;
}
