// Print workers started ahead of need, with the real render worker: one job's
// worker is handed over once, for its own bytes only; only a few wait at
// once; an unused one is shut down; and a print batch takes its job's worker
// and still prints its own document's pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>

#include <memory>
#include <string>

#include "pipeline/print_gdi.h"
#include "pipeline/print_prepare.h"
#include "pipeline/worker_ahead.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/pdf_writer.h"
#include "support/printing_app.h"
#include "support/private_cups.h"
#include "support/process_checks.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

QByteArray pdfOf(int pages) {
  std::vector<std::string> contents;
  for (int i = 0; i < pages; ++i) contents.push_back("1 0 0 rg 100 " + std::to_string(600 - 100 * i) + " 300 60 re f");
  return QByteArray::fromStdString(tw_test::pdfPages(595, 842, contents));
}

QString tokenOf(const char* t) { return QString::fromLatin1(t) + QString::number(getpid()); }

class WorkerAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
    worker_ahead::dropAllForTest();
    childrenBefore_ = tw_test::childProcessCount();
  }
  void TearDown() override {
    worker_ahead::dropAllForTest();
    worker_ahead::setWaitLimitForTest(-1);
    RenderWorker::setWorkerPathForTest("");
  }
  // Every worker this test started has been shut down and reaped.
  bool noWorkerLeft() const { return tw_test::childProcessCount() <= childrenBefore_; }

  int childrenBefore_ = 0;
};

TEST_F(WorkerAhead, AJobsWorkerIsHandedOverOnceAndOnlyForItsOwnBytes) {
  const QByteArray two = pdfOf(2);
  const QString job = tokenOf("#TRK-AHEAD1-");
  ASSERT_TRUE(worker_ahead::offer(job, two));
  EXPECT_FALSE(worker_ahead::offer(job, two)) << "a job has one worker waiting, never two";

  EXPECT_EQ(worker_ahead::take(tokenOf("#TRK-OTHER-"), two), nullptr) << "another job's worker is never given";
  EXPECT_EQ(worker_ahead::waiting(), 1);

  // The same job with other bytes (sent again, changed): that worker is of
  // no use to anyone and goes.
  EXPECT_EQ(worker_ahead::take(job, pdfOf(1)), nullptr);
  EXPECT_EQ(worker_ahead::waiting(), 0);
  EXPECT_TRUE(tw_test::waitUntil([&] { return noWorkerLeft(); }, 10000));

  ASSERT_TRUE(worker_ahead::offer(job, two));
  // Equal bytes in another buffer are the same document.
  const QByteArray copy(two.constData(), two.size());
  std::unique_ptr<RenderWorker::SandboxedDocument> taken = worker_ahead::take(job, copy);
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(taken->started);
  EXPECT_EQ(taken->pageCount(), 2);
  EXPECT_EQ(worker_ahead::take(job, two), nullptr) << "a worker is handed over once";
  taken->shutdown();
  EXPECT_TRUE(tw_test::waitUntil([&] { return noWorkerLeft(); }, 10000));
}

TEST_F(WorkerAhead, OnlyAFewWaitAndAnUnusedOneIsShutDown) {
  const QByteArray doc = pdfOf(1);
  EXPECT_FALSE(worker_ahead::offer(tokenOf("#TRK-EMPTY-"), QByteArray())) << "no worker for no document";
  int kept = 0;
  for (int i = 0; i < worker_ahead::kMaxWaiting + 3; ++i)
    kept += worker_ahead::offer(tokenOf("#TRK-MANY-") + QString::number(i), doc) ? 1 : 0;
  EXPECT_EQ(kept, worker_ahead::kMaxWaiting);
  EXPECT_EQ(worker_ahead::waiting(), worker_ahead::kMaxWaiting);
  EXPECT_EQ(tw_test::childProcessCount(), childrenBefore_ + worker_ahead::kMaxWaiting);

  // Dropped with its job: the slot is free for the next.
  worker_ahead::drop(tokenOf("#TRK-MANY-") + QString::number(0));
  EXPECT_EQ(worker_ahead::waiting(), worker_ahead::kMaxWaiting - 1);
  EXPECT_TRUE(worker_ahead::offer(tokenOf("#TRK-NEXT-"), doc));

  // Nobody takes them: each is shut down when its wait runs out.
  worker_ahead::setWaitLimitForTest(50);
  EXPECT_TRUE(tw_test::waitUntil([] { return worker_ahead::waiting() == 0; }, 20000));
  EXPECT_TRUE(tw_test::waitUntil([&] { return noWorkerLeft(); }, 20000));
  EXPECT_EQ(worker_ahead::take(tokenOf("#TRK-NEXT-"), doc), nullptr);
}

TEST_F(WorkerAhead, APrintBatchTakesItsJobsWorkerAndPrintsItsOwnPages) {
  NEED_PRIVATE_CUPS();
  auto app = tw_test::startPrintingApp();
  const QByteArray three = pdfOf(3);
  struct Case {
    const char* what;
    const char* token;
    QByteArray offered;
  };
  const Case cases[] = {
      {"the job's own bytes", "#TRK-AHEADP1-", three},
      // Were the worker of other bytes used, page 3 would not be there.
      {"other bytes under the job's token", "#TRK-AHEADP2-", pdfOf(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString job = tokenOf(c.token);
    ASSERT_TRUE(worker_ahead::offer(job, c.offered));
    EXPECT_TRUE(printPageBatch({QStringLiteral("pdfpage:0"), QStringLiteral("pdfpage:1"), QStringLiteral("pdfpage:2")},
                               false, QStringLiteral("capture"), job, three, 1, false, false, PrintProgress(), nullptr));
    EXPECT_EQ(worker_ahead::waiting(), 0) << "the batch took the job's worker, or dropped it";
    const auto jobs = tw_test::cupsJobsNamed("capture", spoolDocName(job).toStdString());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(tw_test::waitUntil([&] { return noWorkerLeft(); }, 10000));
  }
}

}  // namespace
