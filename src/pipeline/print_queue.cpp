/*
 * Decides what a print queue should do next, given the queue's state, whether the printer is ready
 * and the current time. The decision function does no printing and reads no clock: it updates the
 * state and returns a verdict the caller must act on. It looks first for waiting work, then for a
 * job still running, then at the printer, and only with an unusable printer at the hold timers.
 * Since the state carries the timers and the last reason from call to call, the same state object
 * must be passed each time. The self-test plays these paths through with made-up times.
 */
#include "pipeline/print_queue.h"

#include <utility>

#include "foundation/selftest_rule.h"

// The order of the checks is part of the rule. Each path sets one verdict, while the flags beside
// it (busyAbandoned, resumed, reasonChanged, jammed) tell the caller what else happened in the
// same call.
PrintQueueDecision decidePrintQueue(PrintQueueState& state, const PrinterReadiness& readiness, qint64 nowMs,
                                    PendingPrint* next) {
  PrintQueueDecision d;
  // An empty queue returns before any timer or flag is touched, so a busy printer with nothing
  // waiting is Idle and stays marked busy.
  if (state.jobs.empty()) {
    d.verdict = PrintQueueVerdict::Idle;
    return d;
  }
  if (state.busy) {
    // A busy mark with no start time cannot be timed and waits without limit. Exactly at the limit
    // the printer still counts as busy; it must be passed.
    if (state.busySinceMs <= 0 || nowMs - state.busySinceMs <= kPrintQueueBusyLimitMs) {
      d.verdict = PrintQueueVerdict::Busy;
      return d;
    }
    // There is no return here: the same call goes on to the printer check, so busyAbandoned can
    // come with Start as well as with a hold.
    state.busy = false;
    d.busyAbandoned = true;
  }
  if (readiness.ready) {
    state.heldSinceMs = 0;
    // A stored reason means an earlier call held the job, so resumed is set just once for each
    // hold.
    if (!state.holdReason.isEmpty()) {
      d.resumed = true;
      state.holdReason.clear();
    }
    // Moved out before the pop, so the document is not copied. With next null the job still leaves
    // the queue.
    if (next) *next = std::move(state.jobs.front());
    state.jobs.pop_front();
    // Here the mark is taken off again only by the busy limit, so the caller must clear it when
    // the job ends.
    state.busy = true;
    state.busySinceMs = nowMs;
    d.verdict = PrintQueueVerdict::Start;
    return d;
  }
  // The hold is timed from the first decision that found the printer unusable.
  if (state.heldSinceMs == 0) state.heldSinceMs = nowMs;
  d.reason = readiness.reason;
  d.jammed = readiness.jammed;
  // Compared before the new reason is stored, otherwise it would never differ.
  d.reasonChanged = state.holdReason != readiness.reason;
  state.holdReason = readiness.reason;
  // Comes before the hold limit: when both are due, this call asks for the clearing and a later
  // one fails the job. The time is stored at once, so the next attempt waits a full interval
  // whether or not this one helped.
  if (nowMs - state.lastClearAttemptMs > kPrintQueueClearIntervalMs) {
    state.lastClearAttemptMs = nowMs;
    d.verdict = PrintQueueVerdict::ClearSpooler;
    return d;
  }
  // The job is not removed here and stays at the front of the queue. Resetting the hold gives
  // whatever is held next its full time. The jammed flag was set above and goes out with the
  // verdict.
  if (nowMs - state.heldSinceMs > kPrintQueueHoldLimitMs) {
    state.heldSinceMs = 0;
    state.holdReason.clear();
    d.verdict = PrintQueueVerdict::FailHeld;
    return d;
  }
  d.verdict = PrintQueueVerdict::Held;
  return d;
}

namespace {

constexpr const char* kQueueTag = "[PrintQueueSelfTest]";

// Only the file name is filled in, enough to tell which job came out.
PendingPrint queueTestJob(const char* fileName) {
  PendingPrint p;
  p.record.fileName = QString::fromLatin1(fileName);
  return p;
}

PrinterReadiness readyPrinter() {
  PrinterReadiness r;
  r.ready = true;
  return r;
}

PrinterReadiness blockedPrinter(const char* reason, bool jammed = false) {
  PrinterReadiness r;
  r.reason = QString::fromLatin1(reason);
  r.jammed = jammed;
  return r;
}

}  // namespace

int runPrintQueueSelfTest() {
  int failures = 0;
  auto rule = [&failures](bool ok, const char* sentence) {
    logSelfTestRule(ok, kQueueTag, "FAILED:", sentence, failures, __FILE__, __LINE__);
  };
  // A time far from zero, since the decisions treat zero in a start time as unset.
  constexpr qint64 T = 1789000000000LL;
  const QString outOfPaper = QStringLiteral("Out of paper");
  {
    PrintQueueState q;
    rule(decidePrintQueue(q, readyPrinter(), T, nullptr).verdict == PrintQueueVerdict::Idle, "an empty queue is Idle");
  }
  {
    PrintQueueState q;
    q.jobs.push_back(queueTestJob("first.pdf"));
    q.jobs.push_back(queueTestJob("second.pdf"));
    PendingPrint next;
    const PrintQueueDecision d = decidePrintQueue(q, readyPrinter(), T, &next);
    rule(d.verdict == PrintQueueVerdict::Start, "a ready printer starts the job");
    rule(next.record.fileName == QLatin1String("first.pdf"), "it starts the job at the FRONT");
    rule(q.jobs.size() == 1, "the started job leaves the queue");
    rule(q.busy && q.busySinceMs == T, "the printer is marked busy, with a start time");
  }
  {
    PrintQueueState q;
    q.busy = true;
    q.busySinceMs = T;
    q.jobs.push_back(queueTestJob("waiting.pdf"));
    rule(decidePrintQueue(q, readyPrinter(), T + 1000, nullptr).verdict == PrintQueueVerdict::Busy,
         "a busy printer waits");
    rule(q.jobs.size() == 1, "the waiting job keeps its place");
  }
  {
    PrintQueueState q;
    q.busy = true;
    q.busySinceMs = T;
    q.jobs.push_back(queueTestJob("waiting.pdf"));
    // One call must both give up the old job and start the waiting one.
    const PrintQueueDecision d = decidePrintQueue(q, readyPrinter(), T + 180001, nullptr);
    rule(d.busyAbandoned, "a job that never finishes is abandoned");
    rule(d.verdict == PrintQueueVerdict::Start, "and the queue moves on");
  }
  {
    PrintQueueState q;
    // A clear attempt at T makes the interval 0 ms old, which keeps ClearSpooler out of the way so
    // that Held can be seen.
    q.lastClearAttemptMs = T;
    q.jobs.push_back(queueTestJob("held.pdf"));
    PrintQueueDecision d = decidePrintQueue(q, blockedPrinter("Out of paper"), T, nullptr);
    rule(d.verdict == PrintQueueVerdict::Held, "an unusable printer holds the job");
    rule(d.reasonChanged, "the first hold reports its reason");
    rule(q.jobs.size() == 1, "a held job keeps its place in the queue");
    rule(q.heldSinceMs == T, "the hold is timed from when it started");
    d = decidePrintQueue(q, blockedPrinter("Out of paper"), T + 1000, nullptr);
    rule(d.verdict == PrintQueueVerdict::Held, "it stays held");
    rule(!d.reasonChanged, "the same reason is not reported twice");
    rule(q.heldSinceMs == T, "the hold clock does not restart");
  }
  {
    PrintQueueState q;
    q.jobs.push_back(queueTestJob("blocked.pdf"));
    rule(decidePrintQueue(q, blockedPrinter("Printer reports an error"), T, nullptr).verdict ==
             PrintQueueVerdict::ClearSpooler,
         "the first block tries to clear errored jobs");
    // The refused retry at T + 1000 must not move the attempt time; the call at T + 30001 is still
    // measured from T.
    rule(decidePrintQueue(q, blockedPrinter("Printer reports an error"), T + 1000, nullptr).verdict !=
             PrintQueueVerdict::ClearSpooler,
         "it does not retry immediately");
    rule(decidePrintQueue(q, blockedPrinter("Printer reports an error"), T + 30001, nullptr).verdict ==
             PrintQueueVerdict::ClearSpooler,
         "it retries after the interval, on the SAME unchanged reason");
  }
  {
    PrintQueueState q;
    q.heldSinceMs = T;
    q.holdReason = outOfPaper;
    // The last clear attempt is 1 ms before the call, so only the hold limit is due: the hold has
    // lasted 600001 ms.
    q.lastClearAttemptMs = T + 600000;
    q.jobs.push_back(queueTestJob("held.pdf"));
    const PrintQueueDecision d = decidePrintQueue(q, blockedPrinter("Out of paper"), T + 600001, nullptr);
    rule(d.verdict == PrintQueueVerdict::FailHeld, "a job held too long is failed");
    rule(q.heldSinceMs == 0, "and the hold is reset");
  }
  {
    PrintQueueState q;
    q.heldSinceMs = T;
    q.holdReason = QStringLiteral("Paper jam");
    q.lastClearAttemptMs = T + 600000;
    q.jobs.push_back(queueTestJob("jammed.pdf"));
    // The jam flag comes from the printer's readiness, not from the reason text.
    const PrintQueueDecision d = decidePrintQueue(q, blockedPrinter("Paper jam", true), T + 600001, nullptr);
    rule(d.verdict == PrintQueueVerdict::FailHeld && d.jammed,
         "a jam that outlasts the hold is reported AS A JAM, not as a plain failure");
  }
  {
    PrintQueueState q;
    q.lastClearAttemptMs = T;
    q.jobs.push_back(queueTestJob("empty-tray.pdf"));
    rule(!decidePrintQueue(q, blockedPrinter("Out of paper"), T, nullptr).jammed, "and an empty tray is not a jam");
  }
  {
    PrintQueueState q;
    // A hold set up by hand, with both its time and its reason, so that the ready printer has to
    // clear both.
    q.heldSinceMs = T;
    q.holdReason = outOfPaper;
    q.jobs.push_back(queueTestJob("held.pdf"));
    const PrintQueueDecision d = decidePrintQueue(q, readyPrinter(), T + 1000, nullptr);
    rule(d.resumed, "a printer that comes back is announced");
    rule(d.verdict == PrintQueueVerdict::Start, "and the held job prints");
    rule(q.heldSinceMs == 0 && q.holdReason.isEmpty(), "the hold is cleared");
  }
  logSelfTestSummary(kQueueTag, "all print-queue rules hold", failures, __FILE__, __LINE__);
  return failures;
}
