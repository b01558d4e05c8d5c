/*
 * Drives decidePrintQueue with invented printer states and clock values, so its time limits can be
 * checked to the millisecond without waiting. Each call changes the queue state it is given and
 * returns a verdict, so the calls on one state form a timeline and their order matters. A ready
 * printer moves the front job out and marks the queue busy; a blocked one starts a hold, which
 * leads to clearings of the spooler and at last to failure.
 */
#include <gtest/gtest.h>

#include "pipeline/print_queue.h"

namespace {

// Far from zero, because zero in the state's time fields means that no time is set.
constexpr qint64 kQueueT = 1789000000000;

PendingPrint job(const char* name) {
  PendingPrint p;
  p.record.fileName = QString::fromUtf8(name);
  // Gives the document a buffer whose address the first test can follow out of the queue.
  p.document = QByteArray(1024, 'd');
  return p;
}

PrinterReadiness ready() {
  PrinterReadiness r;
  r.ready = true;
  return r;
}

// ready keeps its default, which the tests rely on being false.
PrinterReadiness blocked(const char* reason, bool jammed = false) {
  PrinterReadiness r;
  r.reason = QString::fromUtf8(reason);
  r.jammed = jammed;
  return r;
}

TEST(PrintQueue, ReadyStartsTheFrontMovingItOut) {
  PrintQueueState q;
  EXPECT_EQ(decidePrintQueue(q, ready(), kQueueT, nullptr).verdict, PrintQueueVerdict::Idle);
  q.jobs.push_back(job("first.pdf"));
  q.jobs.push_back(job("second.pdf"));
  const char* bytes = q.jobs.front().document.constData();
  PendingPrint next;
  const PrintQueueDecision d = decidePrintQueue(q, ready(), kQueueT, &next);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Start);
  EXPECT_EQ(next.record.fileName, QStringLiteral("first.pdf"));
  // The same address as before the call: the document's bytes were handed on without being
  // duplicated.
  EXPECT_EQ(next.document.constData(), bytes);
  ASSERT_EQ(q.jobs.size(), 1u);
  EXPECT_TRUE(q.busy);
  EXPECT_EQ(q.busySinceMs, kQueueT);
  // The busy limit is exclusive: at exactly 180000 ms the queue still waits, one millisecond later
  // it gives up.
  EXPECT_EQ(decidePrintQueue(q, ready(), kQueueT + 180000, nullptr).verdict, PrintQueueVerdict::Busy);
  const PrintQueueDecision abandoned = decidePrintQueue(q, ready(), kQueueT + 180001, nullptr);
  EXPECT_TRUE(abandoned.busyAbandoned);
  // Giving up on the old job and starting the next happen in one call, which takes second.pdf and
  // leaves the queue empty.
  EXPECT_EQ(abandoned.verdict, PrintQueueVerdict::Start);
  EXPECT_TRUE(q.jobs.empty());
}

TEST(PrintQueue, HoldClearsThenFailsAfterTheBound) {
  PrintQueueState q;
  q.jobs.push_back(job("a.pdf"));
  PrintQueueDecision d = decidePrintQueue(q, blocked("Printer reports an error"), kQueueT, nullptr);
  // No clearing has been tried yet, so one is due as soon as the hold begins.
  EXPECT_EQ(d.verdict, PrintQueueVerdict::ClearSpooler);
  EXPECT_TRUE(d.reasonChanged);
  EXPECT_EQ(q.heldSinceMs, kQueueT);
  // Exactly 30000 ms after the last clearing the next is not yet due; at 30001 it is.
  d = decidePrintQueue(q, blocked("Printer reports an error"), kQueueT + 30000, nullptr);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Held);
  EXPECT_FALSE(d.reasonChanged);
  EXPECT_EQ(decidePrintQueue(q, blocked("Printer reports an error"), kQueueT + 30001, nullptr).verdict,
            PrintQueueVerdict::ClearSpooler);

  // A clearing at this very moment keeps the next from being due, so only the hold's age decides
  // below.
  q.lastClearAttemptMs = kQueueT + 600000;
  EXPECT_EQ(decidePrintQueue(q, blocked("Paper jam", true), kQueueT + 600000, nullptr).verdict, PrintQueueVerdict::Held);
  // The hold still counts from kQueueT although its reason changed a millisecond ago; a new reason
  // does not restart it.
  d = decidePrintQueue(q, blocked("Paper jam", true), kQueueT + 600001, nullptr);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::FailHeld);
  EXPECT_TRUE(d.jammed);
  EXPECT_EQ(q.heldSinceMs, 0);
  EXPECT_TRUE(q.holdReason.isEmpty());
  EXPECT_EQ(q.jobs.size(), 1u);  // the window removes the jobs it fails

  q.holdReason = QStringLiteral("Out of paper");
  q.heldSinceMs = kQueueT;
  d = decidePrintQueue(q, ready(), kQueueT + 1000, nullptr);
  EXPECT_TRUE(d.resumed);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Start);
  EXPECT_TRUE(q.holdReason.isEmpty());
}

}  // namespace

namespace {

// A clearing that is due wins over failing the hold; the next not-ready
// decision inside the clearing interval fails it, a jam told apart.
TEST(PrintQueue, DueClearingWinsThenTheHoldFails) {
  struct Case {
    const char* reason;
    bool jammed;
  };
  for (const Case& c : {Case{"Paper jam", true}, Case{"Out of paper", false}}) {
    SCOPED_TRACE(c.reason);
    PrintQueueState q;
    q.jobs.push_back(job("held.pdf"));
    q.heldSinceMs = kQueueT;
    q.holdReason = QString::fromUtf8(c.reason);
    q.lastClearAttemptMs = kQueueT;
    // Both limits are passed here: 600001 ms since the last clearing and since the hold began. The
    // clearing goes first and leaves the hold's start alone.
    PrintQueueDecision d = decidePrintQueue(q, blocked(c.reason, c.jammed), kQueueT + 600001, nullptr);
    EXPECT_EQ(d.verdict, PrintQueueVerdict::ClearSpooler);
    EXPECT_EQ(q.heldSinceMs, kQueueT);
    // This is exactly 30000 ms after that clearing, so no new one is due and the overdue hold
    // fails.
    d = decidePrintQueue(q, blocked(c.reason, c.jammed), kQueueT + 630001, nullptr);
    EXPECT_EQ(d.verdict, PrintQueueVerdict::FailHeld);
    EXPECT_EQ(d.jammed, c.jammed);
    // The decision carries the reason, since the failed hold is reset in the state.
    EXPECT_EQ(d.reason, QString::fromUtf8(c.reason));
    EXPECT_EQ(q.heldSinceMs, 0);
    // The hold was reset: the next one is a new hold with its reason reported.
    d = decidePrintQueue(q, blocked(c.reason, c.jammed), kQueueT + 630001, nullptr);
    EXPECT_EQ(d.verdict, PrintQueueVerdict::Held);
    EXPECT_TRUE(d.reasonChanged);
    EXPECT_EQ(q.heldSinceMs, kQueueT + 630001);
  }
}

TEST(PrintQueue, EdgesThatFollowFromTheRuleOrder) {
  {
    // No start time: never abandoned.
    PrintQueueState q;
    q.jobs.push_back(job("a.pdf"));
    q.busy = true;
    // Measured from zero, kQueueT would be far past the 180000 ms limit; a missing start time must
    // not count as a very old one.
    for (qint64 now : {qint64(0), kQueueT, kQueueT * 2}) EXPECT_EQ(decidePrintQueue(q, ready(), now, nullptr).verdict, PrintQueueVerdict::Busy);
  }
  {
    PrintQueueState q;
    q.jobs.push_back(job("a.pdf"));
    q.jobs.push_back(job("b.pdf"));
    // A null output still takes the front job out of the queue.
    EXPECT_EQ(decidePrintQueue(q, ready(), kQueueT, nullptr).verdict, PrintQueueVerdict::Start);
    ASSERT_EQ(q.jobs.size(), 1u);
    EXPECT_EQ(q.jobs.front().record.fileName, QStringLiteral("b.pdf"));
  }
  {
    // An empty queue neither ends nor starts a hold.
    PrintQueueState q;
    q.holdReason = QStringLiteral("Out of paper");
    q.heldSinceMs = kQueueT;
    EXPECT_EQ(decidePrintQueue(q, ready(), kQueueT + 1000, nullptr).verdict, PrintQueueVerdict::Idle);
    EXPECT_EQ(decidePrintQueue(q, blocked("Paper jam", true), kQueueT + 2000, nullptr).verdict, PrintQueueVerdict::Idle);
    EXPECT_EQ(q.holdReason, QStringLiteral("Out of paper"));
    EXPECT_EQ(q.heldSinceMs, kQueueT);
    // Even a blocked printer causes no clearing while there is no job to print.
    EXPECT_EQ(q.lastClearAttemptMs, 0);
  }
  {
    // Exactly at the hold limit still held; one past fails.
    PrintQueueState q;
    q.jobs.push_back(job("a.pdf"));
    q.heldSinceMs = kQueueT;
    q.holdReason = QStringLiteral("Out of paper");
    // The clearing is only 1 and 2 ms old at the two calls, so it cannot come before the failure.
    q.lastClearAttemptMs = kQueueT + 599999;
    EXPECT_EQ(decidePrintQueue(q, blocked("Out of paper"), kQueueT + 600000, nullptr).verdict, PrintQueueVerdict::Held);
    EXPECT_EQ(decidePrintQueue(q, blocked("Out of paper"), kQueueT + 600001, nullptr).verdict, PrintQueueVerdict::FailHeld);
  }
}

TEST(PrintQueue, SelfTestHolds) { EXPECT_EQ(runPrintQueueSelfTest(), 0); }

}  // namespace
