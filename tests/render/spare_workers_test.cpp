// Workers started before their document: the first document made takes one
// over and it answers for that document only; a second document gets a worker
// of its own; only a few wait, idle ones go, and nothing is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "render/spare_workers.h"
#include "support/page_rows.h"
#include "support/pdf_writer.h"
#include "support/process_checks.h"
#include "support/waiting.h"

using RenderWorker::SandboxedDocument;

namespace {

const unsigned char* spareBytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr int kLongMs = 3600 * 1000;
constexpr int kWaitMs = 60000;

class SpareWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  }
  void TearDown() override {
    spare_workers::keep(0);
    EXPECT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == 0; }, kWaitMs));
    EXPECT_TRUE(tw_test::waitUntil([] { return tw_test::childProcessCount() == 0; }, kWaitMs));
    spare_workers::setTimesForTest(-1, -1);
    RenderWorker::setWorkerPathForTest("");
  }
};

// The page's pixels as this process renders them.
std::vector<unsigned char> renderPageHere(const std::string& pdf, int w, int h) {
  PdfRender::Document doc(spareBytesOf(pdf), pdf.size());
  std::vector<unsigned char> all;
  doc.renderPageBanded(0, w, h, 1 << 20, false,
                       [&](const unsigned char* px, int stride, int, int rows, const PdfRender::PageGeometry&) {
                         all.insert(all.end(), px, px + std::size_t(stride) * std::size_t(rows));
                         return true;
                       });
  return all;
}

std::vector<unsigned char> renderThere(SandboxedDocument& doc, int w, int h) {
  tw_test::PageRows page;
  EXPECT_TRUE(doc.renderPageBanded(
      0, w, h, 1 << 20, false,
      [&](const unsigned char* px, int stride, int firstRow, int rows, const PdfRender::PageGeometry& g) {
        page.add(px, stride, firstRow, rows, g.format == PdfRender::Grey8, w);
        return true;
      },
      false));
  page.finish(h, 4 * w);
  return page.bytes;
}

TEST_F(SpareWorkers, TheFirstDocumentTakesTheSpareAndTheNextGetsAWorkerOfItsOwn) {
  spare_workers::setTimesForTest(0, kLongMs);
  spare_workers::keep(1);
  ASSERT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == 1; }, kWaitMs));
  // No refill while the two documents below are made.
  spare_workers::setTimesForTest(kLongMs, kLongMs);

  // A text page in a system font: the warmed-up worker draws this document's
  // own page, not the one it warmed up on.
  const std::string three =
      tw_test::pdfPages(100, 80, {"BT /F1 20 Tf 5 30 Td (Spare) Tj ET\n0 0 1 rg 60 5 30 20 re f\n", "", ""});
  SandboxedDocument first(spareBytesOf(three), three.size());
  ASSERT_TRUE(first.started) << first.message;
  EXPECT_EQ(spare_workers::waiting(), 0);
  EXPECT_EQ(first.pageCount(), 3);
  EXPECT_EQ(renderThere(first, 200, 160), renderPageHere(three, 200, 160));

  const std::string two = tw_test::pdfPages(50, 50, {"", ""});
  SandboxedDocument second(spareBytesOf(two), two.size());
  ASSERT_TRUE(second.started) << second.message;
  EXPECT_NE(second.process.pid, first.process.pid);
  EXPECT_EQ(second.pageCount(), 2);
  EXPECT_EQ(first.pageCount(), 3);

  // The taken one is replaced once the refill is due.
  spare_workers::setTimesForTest(0, kLongMs);
  EXPECT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == 1; }, kWaitMs));
  first.shutdown();
  second.shutdown();
}

TEST_F(SpareWorkers, OnlyAFewWaitIdleOnesGoAndTheNextDocumentBringsThemBack) {
  spare_workers::setTimesForTest(0, kLongMs);
  spare_workers::keep(5);
  ASSERT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == spare_workers::kMaxSpares; }, kWaitMs));
  {
    const std::string one = tw_test::pdfPages(50, 50, {""});
    SandboxedDocument doc(spareBytesOf(one), one.size());
    EXPECT_EQ(doc.pageCount(), 1);
    ASSERT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == spare_workers::kMaxSpares; }, kWaitMs));
    EXPECT_EQ(tw_test::childProcessCount(), spare_workers::kMaxSpares + 1);
  }

  // Unused past the idle limit: all shut down, and none started again...
  spare_workers::setTimesForTest(0, 100);
  ASSERT_TRUE(tw_test::waitUntil([] { return tw_test::childProcessCount() == 0; }, kWaitMs));
  EXPECT_EQ(spare_workers::waiting(), 0);

  // ...until a document is made: it starts its own worker, and the spares
  // come back after it.
  spare_workers::setTimesForTest(0, kLongMs);
  const std::string two = tw_test::pdfPages(50, 50, {"", ""});
  SandboxedDocument doc(spareBytesOf(two), two.size());
  EXPECT_EQ(doc.pageCount(), 2);
  EXPECT_TRUE(tw_test::waitUntil([] { return spare_workers::waiting() == spare_workers::kMaxSpares; }, kWaitMs));
  doc.shutdown();
}

}  // namespace
