#include <gtest/gtest.h>

#include "pipeline/print_queue.h"

namespace {

constexpr qint64 T = 1789000000000;

PendingPrint job(const char* name) {
  PendingPrint p;
  p.record.fileName = QString::fromUtf8(name);
  p.document = QByteArray(1024, 'd');
  return p;
}

PrinterReadiness ready() {
  PrinterReadiness r;
  r.ready = true;
  return r;
}

PrinterReadiness blocked(const char* reason, bool jammed = false) {
  PrinterReadiness r;
  r.reason = QString::fromUtf8(reason);
  r.jammed = jammed;
  return r;
}

TEST(PrintQueue, ReadyStartsTheFrontMovingItOut) {
  PrintQueueState q;
  EXPECT_EQ(decidePrintQueue(q, ready(), T, nullptr).verdict, PrintQueueVerdict::Idle);
  q.jobs.push_back(job("first.pdf"));
  q.jobs.push_back(job("second.pdf"));
  const char* bytes = q.jobs.front().document.constData();
  PendingPrint next;
  const PrintQueueDecision d = decidePrintQueue(q, ready(), T, &next);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Start);
  EXPECT_EQ(next.record.fileName, QStringLiteral("first.pdf"));
  EXPECT_EQ(next.document.constData(), bytes);
  ASSERT_EQ(q.jobs.size(), 1u);
  EXPECT_TRUE(q.busy);
  EXPECT_EQ(q.busySinceMs, T);
  EXPECT_EQ(decidePrintQueue(q, ready(), T + 180000, nullptr).verdict, PrintQueueVerdict::Busy);
  const PrintQueueDecision abandoned = decidePrintQueue(q, ready(), T + 180001, nullptr);
  EXPECT_TRUE(abandoned.busyAbandoned);
  EXPECT_EQ(abandoned.verdict, PrintQueueVerdict::Start);
  EXPECT_TRUE(q.jobs.empty());
}

TEST(PrintQueue, HoldClearsThenFailsAfterTheBound) {
  PrintQueueState q;
  q.jobs.push_back(job("a.pdf"));
  PrintQueueDecision d = decidePrintQueue(q, blocked("Printer reports an error"), T, nullptr);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::ClearSpooler);
  EXPECT_TRUE(d.reasonChanged);
  EXPECT_EQ(q.heldSinceMs, T);
  d = decidePrintQueue(q, blocked("Printer reports an error"), T + 30000, nullptr);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Held);
  EXPECT_FALSE(d.reasonChanged);
  EXPECT_EQ(decidePrintQueue(q, blocked("Printer reports an error"), T + 30001, nullptr).verdict,
            PrintQueueVerdict::ClearSpooler);

  q.lastClearAttemptMs = T + 600000;
  EXPECT_EQ(decidePrintQueue(q, blocked("Paper jam", true), T + 600000, nullptr).verdict, PrintQueueVerdict::Held);
  d = decidePrintQueue(q, blocked("Paper jam", true), T + 600001, nullptr);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::FailHeld);
  EXPECT_TRUE(d.jammed);
  EXPECT_EQ(q.heldSinceMs, 0);
  EXPECT_TRUE(q.holdReason.isEmpty());
  EXPECT_EQ(q.jobs.size(), 1u);  // the window removes the jobs it fails

  q.holdReason = QStringLiteral("Out of paper");
  q.heldSinceMs = T;
  d = decidePrintQueue(q, ready(), T + 1000, nullptr);
  EXPECT_TRUE(d.resumed);
  EXPECT_EQ(d.verdict, PrintQueueVerdict::Start);
  EXPECT_TRUE(q.holdReason.isEmpty());
}

}  // namespace
