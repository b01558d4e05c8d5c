// Printing onto the CUPS print surface: where a PDF page lands, which bands a
// sink takes, and whole jobs on the private CUPS server with the real render
// worker (what reaches the capture queue, with which job attributes), a page
// source that fails or lies, a missing worker, the resolution cap and image
// files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QSettings>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/order_number.h"
#include "pipeline/page_rules.h"
#include "pipeline/print_gdi.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "support/cups_jobs.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/pdf_writer.h"
#include "support/private_cups.h"
#include "support/printing_app.h"
#include "support/test_support.h"

namespace {

// ---------------------------------------------------------------- placement

TEST(PagePlacement, ActualSizeOnlyWhenAskedAndTheSheetHoldsThePage) {
  PageDevice a4;  // A4 at 600 dpi, 60-pixel margins
  a4.paperWidth = 4960;
  a4.paperHeight = 7016;
  a4.offsetX = a4.offsetY = 60;
  a4.width = 4840;
  a4.height = 6896;
  a4.dpiX = a4.dpiY = 600;
  PageDevice noDpi = a4;
  noDpi.dpiX = noDpi.dpiY = 0;
  struct Case {
    const char* what;
    PageDevice device;
    double wPt, hPt;
    bool asks;
    PagePlacement want;
  };
  const Case cases[] = {
      {"A4 at actual size", a4, 595, 842, true, {1 - 60, -60, 4958, 7017, true}},
      {"A4 without the flag is fitted", a4, 595, 842, false, {0, 23, 4840, 6849, false}},
      {"Letter is wider than the sheet and its tolerance", a4, 612, 792, true, {0, 316, 4840, 6263, false}},
      {"A3 is fitted", a4, 842, 1191, true, {0, 25, 4840, 6846, false}},
      {"landscape A4 is fitted, never turned", a4, 842, 595, true, {0, 1738, 4840, 3420, false}},
      {"A5 at actual size, centred on the paper", a4, 420, 595, true, {730 - 60, 1029 - 60, 3500, 4958, true}},
      {"no resolution falls back to fitting", noDpi, 595, 842, true, {0, 23, 4840, 6849, false}},
      // A size no page has is placed nowhere, so the page fails.
      {"a width that is not a number", a4, std::nan(""), 842, false, {0, 0, 0, 0, false}},
      {"a height that is not a number, asked actual", a4, 595, std::nan(""), true, {0, 0, 0, 0, false}},
      {"an infinite height", a4, 595, std::numeric_limits<double>::infinity(), false, {0, 0, 0, 0, false}},
      {"a sliver of a point", a4, 1e-300, 842, false, {0, 0, 0, 0, false}},
      {"wider than any page", a4, 1e12, 842, true, {0, 0, 0, 0, false}},
  };
  for (const Case& c : cases) {
    const PagePlacement p = placePdfPage(c.device, c.wPt, c.hPt, c.asks);
    EXPECT_EQ(p.actualSize, c.want.actualSize) << c.what;
    EXPECT_EQ(p.left, c.want.left) << c.what;
    EXPECT_EQ(p.top, c.want.top) << c.what;
    EXPECT_EQ(p.width, c.want.width) << c.what;
    EXPECT_EQ(p.height, c.want.height) << c.what;
  }
}

// ---------------------------------------------------------------- bands

TEST(BandCheck, OnlyABandOfTheTargetAskedForIsTaken) {
  static unsigned char pixels[16];
  const PdfRender::PageGeometry bgrx{100, 50, PdfRender::Bgrx};
  const PdfRender::PageGeometry grey{100, 50, PdfRender::Grey8};
  const PdfRender::PageGeometry wide{101, 50, PdfRender::Bgrx};
  const PdfRender::PageGeometry coded{100, 50, PdfRender::RunLengthGrey8, 16};
  const PdfRender::PageGeometry codedEmpty{100, 50, PdfRender::RunLengthGrey8, 0};
  const PdfRender::PageGeometry codedLarge{100, 50, PdfRender::RunLengthGrey8, kMaxBandBytes + 1};
  struct Case {
    const char* what;
    const unsigned char* px;
    int stride, firstRow, rows;
    PdfRender::PageGeometry g;
    int width, height;
    bool grey8Asked, ok;
    bool grey8Taken = false;
    bool runLengthTaken = false;
  };
  const Case cases[] = {
      {"a BGRx band of the page", pixels, 400, 10, 40, bgrx, 100, 50, false, true},
      {"a grey8 band when grey8 was asked", pixels, 100, 0, 50, grey, 100, 50, true, true},
      {"a wider stride than a row", pixels, 512, 0, 10, bgrx, 100, 50, false, true},
      {"a width other than the target's", pixels, 404, 0, 10, wide, 100, 50, false, false},
      {"rows past the height", pixels, 400, 45, 6, bgrx, 100, 50, false, false},
      {"a negative first row", pixels, 400, -1, 5, bgrx, 100, 50, false, false},
      {"no rows", pixels, 400, 0, 0, bgrx, 100, 50, false, false},
      {"a stride below a row", pixels, 399, 0, 10, bgrx, 100, 50, false, false},
      {"more than 2 MiB", pixels, 4 * 100000, 0, 6, PdfRender::PageGeometry{100000, 50, PdfRender::Bgrx}, 100000, 50,
       false, false},
      {"grey8 not asked (the image sink never asks)", pixels, 100, 0, 10, grey, 100, 50, false, false},
      {"BGRx when grey8 was asked", pixels, 400, 0, 10, bgrx, 100, 50, true, false},
      {"grey8 on a colour page that takes it", pixels, 100, 0, 10, grey, 100, 50, false, true, true},
      {"a grey8 stride below a row there", pixels, 99, 0, 10, grey, 100, 50, false, false, true},
      {"BGRx still on a colour page that takes grey8", pixels, 400, 0, 10, bgrx, 100, 50, false, true, true},
      {"no pixels", nullptr, 400, 0, 10, bgrx, 100, 50, false, false},
      // Run-length coded grey8 only for a surface that takes it.
      {"coded rows on a colour page of a PDF", pixels, 100, 0, 10, coded, 100, 50, false, true, true, true},
      {"coded rows on a grey page of a PDF", pixels, 100, 0, 10, coded, 100, 50, true, true, false, true},
      {"coded rows for raster", pixels, 100, 0, 10, coded, 100, 50, false, false, true, false},
      {"coded rows where no grey8 is taken", pixels, 100, 0, 10, coded, 100, 50, false, false, false, true},
      {"coded rows of a padded stride", pixels, 104, 0, 10, coded, 100, 50, false, false, true, true},
      {"coded rows past the height", pixels, 100, 45, 6, coded, 100, 50, false, false, true, true},
      {"coded rows of no bytes", pixels, 100, 0, 10, codedEmpty, 100, 50, false, false, true, true},
      {"a code over 2 MiB", pixels, 100, 0, 10, codedLarge, 100, 50, false, false, true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bandFitsTarget(c.px, c.stride, c.firstRow, c.rows, c.g, c.width, c.height, c.grey8Asked, c.grey8Taken,
                             c.runLengthTaken),
              c.ok)
        << c.what;
}

// ---------------------------------------------------------------- on CUPS

const char* kCapture = "capture";

// A page with a red bar at a height that tells the page apart.
std::string barPage(int index) {
  return "1 0 0 rg 100 " + std::to_string(700 - 250 * index) + " 400 80 re f";
}
std::string threePagePdf() { return tw_test::pdfPages(595, 842, {barPage(0), barPage(1), barPage(2)}); }

struct RenderedPage {
  int width = 0, height = 0;
  std::vector<unsigned char> bgrx;
  const unsigned char* at(int x, int y) const { return &bgrx[(size_t(y) * width + x) * 4]; }
};

// The captured PDF: its page sizes in points, and its pages drawn at 36 dpi.
struct CapturedPdf {
  std::vector<std::pair<double, double>> sizes;
  std::vector<RenderedPage> pages;
};
CapturedPdf readCaptured(const std::string& bytes) {
  CapturedPdf out;
  PdfRender::Document doc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  for (int i = 0; i < doc.pageCount(); ++i) {
    double w = 0, h = 0;
    doc.pageSizePoints(i, &w, &h);
    out.sizes.emplace_back(w, h);
    RenderedPage page;
    page.width = int(w / 2);
    page.height = int(h / 2);
    page.bgrx.resize(size_t(page.width) * page.height * 4);
    doc.renderPageBanded(i, page.width, page.height, size_t(1) << 20, false,
                         [&](const unsigned char* px, int stride, int firstRow, int rows, const PdfRender::PageGeometry&) {
                           for (int r = 0; r < rows; ++r)
                             memcpy(&page.bgrx[size_t(firstRow + r) * page.width * 4], px + size_t(r) * stride,
                                    size_t(page.width) * 4);
                           return true;
                         });
    out.pages.push_back(std::move(page));
  }
  return out;
}

// Which bar a rendered page holds (-1 none): the bar of page k sits at
// 842 - (700 - 250k) - 40 points from the top.
int barOf(const RenderedPage& page) {
  for (int k = 0; k < 3; ++k) {
    const int y = (842 - (700 - 250 * k) - 40) / 2;
    const unsigned char* px = page.at(150, y);
    if (px[2] < 200 || px[1] < 200) return k;
  }
  return -1;
}

class PrintOnCups : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_PRIVATE_CUPS();
    app_ = tw_test::startPrintingApp();
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  }
  void TearDown() override {
    RenderWorker::setWorkerPathForTest("");
    setBandedLimitsForTest(-1, -1);
    setBandedRenderersForTest(0);
  }
  // A document name of this test's own.
  QString docName(const char* token) { return spoolDocName(tokenOf(token)); }
  // Prints the PDF's first page on queue under a name of token's, and finds
  // the queue's jobs of that name: false when the print failed.
  bool printFirstPage(const char* queue, const std::string& pdf, const std::string& token, bool grey,
                      std::vector<tw_test::CupsJobFacts>* jobs) {
    const QString name = docName(token.c_str());
    if (!win32GdiPrintPdfBanded(QString::fromLatin1(queue), reinterpret_cast<const unsigned char*>(pdf.data()),
                                pdf.size(), {0}, name, 1, false, grey, PrintProgress()))
      return false;
    *jobs = tw_test::cupsJobsNamed(queue, name.toStdString());
    return true;
  }
  static QString tokenOf(const char* token) { return QString::fromLatin1(token) + QString::number(getpid()); }
  // A cancelled document is removed from the queue at once: nothing of it is
  // left to print.
  static void expectNothingPrinted(const QString& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(tw_test::cupsJobsNamed(kCapture, name.toStdString()).empty()) << name.toStdString();
  }
  tw_test::CupsJobFacts onlyJob(const QString& name) {
    const auto jobs = tw_test::cupsJobsNamed(kCapture, name.toStdString());
    EXPECT_EQ(jobs.size(), 1u) << name.toStdString();
    return jobs.empty() ? tw_test::CupsJobFacts() : jobs.front();
  }

  std::unique_ptr<QGuiApplication> app_;
};

TEST_F(PrintOnCups, ThreePagesReachTheCaptureQueueWithTheJobsSettings) {
  const std::string pdf = threePagePdf();
  struct Case {
    const char* token;
    int copies;
    bool duplex, grey;
    QVector<int> pages;
    std::vector<int> bars;  // the bar on each captured page
    int wantCopies;
    const char* sides;
    const char* colour;
  };
  const Case cases[] = {
      {"plain-three", 1, false, false, {0, 1, 2}, {0, 1, 2}, 1, "one-sided", "color"},
      {"two-copies", 2, false, false, {0, 1, 2}, {0, 1, 2}, 2, "one-sided", "color"},
      {"two-sided", 1, true, false, {0, 1, 2}, {0, 1, 2}, 1, "two-sided-long-edge", "color"},
      {"grey-pages", 1, false, true, {0, 1, 2}, {0, 1, 2}, 1, "one-sided", "monochrome"},
      {"third-first", 1, false, false, {2, 0}, {2, 0}, 1, "one-sided", "color"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const QString name = docName(c.token);
    ASSERT_TRUE(win32GdiPrintPdfBanded(QString::fromLatin1(kCapture), reinterpret_cast<const unsigned char*>(pdf.data()),
                                       pdf.size(), c.pages, name, c.copies, c.duplex, c.grey, PrintProgress()));
    EXPECT_EQ(name, QStringLiteral("tarnwick - ") + jobRef(tokenOf(c.token)));
    const tw_test::CupsJobFacts job = onlyJob(name);
    EXPECT_EQ(job.copies, c.wantCopies);
    if (c.copies >= 2) {
      EXPECT_EQ(job.documentHandling, "separate-documents-collated-copies");
    }
    EXPECT_EQ(job.sides, c.sides);
    if (c.grey) {
      EXPECT_EQ(job.colourMode, c.colour);
    }
    const std::string bytes = tw_test::capturedDocument(job.id, 10000);
    ASSERT_EQ(bytes.compare(0, 5, "%PDF-"), 0);
    const CapturedPdf captured = readCaptured(bytes);
    ASSERT_EQ(captured.pages.size(), c.bars.size());
    for (size_t i = 0; i < c.bars.size(); ++i) {
      EXPECT_NEAR(captured.sizes[i].first, 595, 0.5);
      EXPECT_NEAR(captured.sizes[i].second, 842, 0.5);
      EXPECT_EQ(barOf(captured.pages[i]), c.bars[i]) << "page " << i;
    }
    const RenderedPage& first = captured.pages.front();
    const unsigned char* bar = first.at(150, (842 - (700 - 250 * c.bars[0]) - 40) / 2);
    if (c.grey) {
      EXPECT_EQ(bar[0], bar[1]);
      EXPECT_EQ(bar[1], bar[2]);
    } else {
      EXPECT_GT(bar[2], 200) << "red stays red";
      EXPECT_LT(bar[1], 60);
    }
  }
}

// A page source of the test's own: a fault on page 1, or bands that lie.
class FakeSource final : public BandedPageSource {
 public:
  enum Fault { kFailPage, kWideBand, kTallBand, kGrey8Narrow, kHugeBand, kSlow, kNanSize };
  explicit FakeSource(Fault f) : fault_(f) {}
  bool asksActualSize() override { return false; }
  bool pageSizePoints(int page, double* w, double* h) override {
    *w = page == 1 && fault_ == kNanSize ? std::nan("") : 595;
    *h = 842;
    return true;
  }
  bool renderPageBanded(int page, int w, int h, std::size_t, bool, const PdfRender::BandSink& sink, bool) override {
    if (fault_ == kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (page == 1 && fault_ != kSlow && fault_ != kNanSize) {
      if (fault_ == kFailPage) return false;
      int width = w, stride = 4 * w, first = 0, rows = 16;
      PdfRender::BandFormat format = PdfRender::Bgrx;
      if (fault_ == kWideBand) width = w + 1, stride = 4 * width;
      if (fault_ == kTallBand) first = h - 8;
      if (fault_ == kGrey8Narrow) format = PdfRender::Grey8, stride = w - 1;
      if (fault_ == kHugeBand) rows = int((std::size_t(2) << 20) / std::size_t(stride)) + 1;
      std::vector<unsigned char> px(std::size_t(stride) * rows, 0x80);
      return sink(px.data(), stride, first, rows, PdfRender::PageGeometry{width, h, format});
    }
    std::vector<unsigned char> px(std::size_t(4) * w * 16, 0x80);
    for (int row = 0; row < h; row += 16)
      if (!sink(px.data(), 4 * w, row, std::min(16, h - row), PdfRender::PageGeometry{w, h, PdfRender::Bgrx}))
        return false;
    return true;
  }

 private:
  Fault fault_;
};

TEST_F(PrintOnCups, AFailedPageOrALyingBandCancelsTheWholeJob) {
  struct Case {
    const char* token;
    FakeSource::Fault fault;
    const char* line;
  };
  const Case cases[] = {
      {"fail-page", FakeSource::kFailPage, "[GDI-Print] Rendered 2/3 page(s)"},
      {"wide-band", FakeSource::kWideBand, "[PdfRender] page 2 band at row 0 refused"},
      {"tall-band", FakeSource::kTallBand, "refused: it does not fit the page asked for"},
      {"grey8-narrow", FakeSource::kGrey8Narrow, "[PdfRender] page 2 band at row 0 refused"},
      {"huge-band", FakeSource::kHugeBand, "[PdfRender] page 2 band at row 0 refused"},
      {"nan-size", FakeSource::kNanSize, "[GDI-Print] Rendered 2/3 page(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    FakeSource source(c.fault);
    const QString name = docName(c.token);
    EXPECT_FALSE(printPdfPagesBanded(source, QString::fromLatin1(kCapture), {0, 1, 2}, name, 1, false, false,
                                     PrintProgress()));
    EXPECT_GE(log.count(c.line), 1);
    EXPECT_GE(log.count("; a page was not drawn, spool job aborted."), 1);
    expectNothingPrinted(name);
  }
}

// A family of sources that render side by side: each page is a flat grey of
// its own, and every source notes the pages it was asked for. The first
// page waits for the companions to be made, so that they take part.
class CrewSource final : public BandedPageSource {
 public:
  struct Book {
    std::mutex lock;
    std::condition_variable made;
    std::vector<std::vector<int>> rendered;  // by source: the pages it rendered
    int companionsMade = 0;
    int companionsAwaited = 0;
    bool companionsFail = false;
  };
  CrewSource(Book& book, int id) : book_(book), id_(id) {}
  bool asksActualSize() override { return false; }
  bool pageSizePoints(int, double* w, double* h) override {
    *w = 595;
    *h = 842;
    return true;
  }
  bool renderPageBanded(int page, int w, int h, std::size_t, bool, const PdfRender::BandSink& sink, bool) override {
    {
      std::unique_lock<std::mutex> hold(book_.lock);
      book_.made.wait_for(hold, std::chrono::seconds(5),
                          [&] { return book_.companionsMade >= book_.companionsAwaited; });
      book_.rendered[std::size_t(id_)].push_back(page);
      if (id_ > 0 && book_.companionsFail) return false;
    }
    std::vector<unsigned char> px(std::size_t(4) * w * 64, static_cast<unsigned char>(greyOf(page)));
    for (int row = 0; row < h; row += 64)
      if (!sink(px.data(), 4 * w, row, std::min(64, h - row), PdfRender::PageGeometry{w, h, PdfRender::Bgrx}))
        return false;
    return true;
  }
  std::unique_ptr<BandedPageSource> companion() override {
    std::lock_guard<std::mutex> hold(book_.lock);
    book_.companionsMade += 1;
    book_.rendered.emplace_back();
    book_.made.notify_all();
    return std::make_unique<CrewSource>(book_, int(book_.rendered.size()) - 1);
  }
  static int greyOf(int page) { return 30 + 40 * page; }

 private:
  Book& book_;
  int id_;
};

TEST_F(PrintOnCups, PagesRenderedSideBySideComeOutOnceEachInPrintOrder) {
  struct Case {
    const char* token;
    int renderers;
    QVector<int> pages;
    int companions;  // made for the job
    bool companionsFail;
  };
  const Case cases[] = {
      {"crew-of-three", 3, {0, 1, 2, 3, 4, 5}, 2, false},
      {"crew-repeats", 3, {4, 0, 4, 1}, 2, false},
      {"crew-larger-than-job", 3, {0, 1}, 1, false},
      {"alone", 1, {0, 1, 2}, 0, false},
      {"a-companion-fails", 3, {0, 1, 2, 3, 4, 5}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    setBandedRenderersForTest(c.renderers);
    tw_test::LogCapture log;
    CrewSource::Book book;
    book.rendered.emplace_back();
    book.companionsAwaited = c.companions;
    book.companionsFail = c.companionsFail;
    CrewSource source(book, 0);
    const QString name = docName(c.token);
    const bool printed = printPdfPagesBanded(source, QString::fromLatin1(kCapture), c.pages, name, 1, false, false,
                                             PrintProgress());
    EXPECT_EQ(book.companionsMade, c.companions);
    for (std::size_t k = 1; k < book.rendered.size(); ++k)
      EXPECT_FALSE(book.rendered[k].empty()) << "companion " << k << " rendered no page";
    if (c.companionsFail) {
      EXPECT_FALSE(printed);
      EXPECT_GE(log.count("; a page was not drawn, spool job aborted."), 1);
      expectNothingPrinted(name);
      continue;
    }
    // Each page of the job was asked of exactly one source.
    std::vector<int> all, want(c.pages.begin(), c.pages.end());
    for (const auto& pages : book.rendered) all.insert(all.end(), pages.begin(), pages.end());
    std::sort(all.begin(), all.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(all, want);
    ASSERT_TRUE(printed);
    const CapturedPdf captured = readCaptured(tw_test::capturedDocument(onlyJob(name).id, 10000));
    ASSERT_EQ(int(captured.pages.size()), c.pages.size());
    for (int i = 0; i < c.pages.size(); ++i)
      EXPECT_NEAR(captured.pages[std::size_t(i)].at(100, 100)[1], CrewSource::greyOf(c.pages[i]), 2) << "page " << i;
  }
  setBandedRenderersForTest(0);
}

TEST_F(PrintOnCups, AJobPastItsTimeLimitPrintsNothing) {
  setBandedLimitsForTest(-1, 10);
  tw_test::LogCapture log;
  FakeSource source(FakeSource::kSlow);
  const QString name = docName("too-slow");
  EXPECT_FALSE(printPdfPagesBanded(source, QString::fromLatin1(kCapture), {0, 1, 2}, name, 1, false, false,
                                   PrintProgress()));
  EXPECT_GE(log.count("[PdfRender] abandoning the job after 0s - the document is taking too long to render"), 1);
  expectNothingPrinted(name);
}

TEST_F(PrintOnCups, AWorkerThatStallsOrSendsNoPixelsPrintsNothing) {
  // A worker that sends its valid bands a byte a millisecond never lets a
  // wait run out; the page's limit still ends it. One that claims a page
  // done without a band has printed no page.
  RenderWorker::setWorkerPathForTest(TW_SANDBOX_PROBE_EXE);
  setBandedLimitsForTest(1000, -1);
  struct Case {
    const char* token;
    std::string worker;
    const char* line;
  };
  const Case cases[] = {
      {"stalled", "stall 1 595 842", "[PdfRender] page 1 exceeded 1s - giving up on it"},
      {"blank", "blank 595 842", "[GDI-Print] Rendered 0/1 page(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    const QString name = docName(c.token);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(win32GdiPrintPdfBanded(QString::fromLatin1(kCapture),
                                        reinterpret_cast<const unsigned char*>(c.worker.data()), c.worker.size(), {0},
                                        name, 1, false, false, PrintProgress()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_GE(log.count(c.line), 1);
    expectNothingPrinted(name);
  }
}

TEST_F(PrintOnCups, NoWorkerProgramRefusesBeforeAnyJob) {
  RenderWorker::setWorkerPathForTest(tw_test::makeTempDir("noworker") + "/tarnwick_render");
  tw_test::LogCapture log;
  const std::string pdf = threePagePdf();
  const QString name = docName("no-worker");
  EXPECT_FALSE(win32GdiPrintPdfBanded(QString::fromLatin1(kCapture), reinterpret_cast<const unsigned char*>(pdf.data()),
                                      pdf.size(), {0}, name, 1, false, false, PrintProgress()));
  EXPECT_GE(log.countPrefix(Logger::ERROR, "[PdfRender] REFUSING TO RENDER: the sandboxed renderer is unavailable ("), 1);
  EXPECT_TRUE(tw_test::cupsJobsNamed(kCapture, name.toStdString()).empty());
}

TEST_F(PrintOnCups, TheResolutionCapLowersOnlyThisJob) {
  // Queues whose driver runs at 600 dpi: one offers 150, 300 and 600, the
  // other only 300 and 600.
  const std::string ppd = tw_test::dataFile("cups/resolutions.ppd");
  std::string without150 = tw_test::readFile(ppd);
  without150.erase(without150.find("*Resolution 150dpi"), without150.find("*Resolution 300dpi") - without150.find("*Resolution 150dpi"));
  const std::string ppd2 = tw_test::makeTempDir("ppd") + "/res300-600.ppd";
  ASSERT_TRUE(tw_test::writeFile(ppd2, without150));
  tw_test::OwnQueue three("dpi600", "simfault:/ok", {"-P", ppd});
  tw_test::OwnQueue two("dpi600two", "simfault:/ok", {"-P", ppd2});
  ASSERT_TRUE(three.ok() && two.ok());
  const std::string pdf = tw_test::pdfPages(595, 842, {barPage(0)});
  struct Case {
    const char* token;
    const char* queue;
    int cap;
    int jobDpi;  // 0: not asked, the queue's own
  };
  const Case cases[] = {{"cap-300", "dpi600", 300, 300}, {"cap-1200", "dpi600", 1200, 0}, {"cap-200", "dpi600two", 200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    QSettings(QStringLiteral("tarnwick"), QStringLiteral("PrinterRender"))
        .setValue(QStringLiteral("maxDpi_") + QString::fromLatin1(c.queue), c.cap);
    tw_test::LogCapture log;
    const QString name = docName(c.token);
    ASSERT_TRUE(win32GdiPrintPdfBanded(QString::fromLatin1(c.queue), reinterpret_cast<const unsigned char*>(pdf.data()),
                                       pdf.size(), {0}, name, 1, false, false, PrintProgress()));
    EXPECT_EQ(log.count("[Timing] dpi cap 300 applied: driver 600 -> 300"), c.jobDpi == 300 ? 1 : 0);
    EXPECT_EQ(log.count("[Timing] dpi cap"), c.jobDpi == 300 ? 1 : 0);
    EXPECT_GE(log.count(c.jobDpi == 300 ? "[Timing] render 300x300 dpi bgrx" : "[Timing] render 600x600 dpi bgrx"), 1);
    const auto jobs = tw_test::cupsJobsNamed(c.queue, name.toStdString());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().dpi, c.jobDpi);
  }
  // The queue's own default is untouched.
  spool::PageSetup setup;
  ASSERT_TRUE(spool::printerPageSetup("dpi600", &setup));
  EXPECT_EQ(setup.dpi, 600);
}

TEST_F(PrintOnCups, ImageFilesWithOneUnreadablePrintNothing) {
  const std::string dir = tw_test::makeTempDir("images");
  QImage red(40, 60, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString(dir + "/a.png")));
  tw_test::writeFile(dir + "/b.png", "not an image");
  ASSERT_TRUE(red.save(QString::fromStdString(dir + "/c.png")));
  const QStringList paths = {QString::fromStdString(dir + "/a.png"), QString::fromStdString(dir + "/b.png"),
                             QString::fromStdString(dir + "/c.png")};
  tw_test::LogCapture log;
  const QString name = docName("images-2-of-3");
  EXPECT_FALSE(win32GdiPrintImages(QString::fromLatin1(kCapture), paths, name, 1, false, false, PrintProgress(), 0,
                                   PagePainter()));
  EXPECT_GE(log.count("[GDI-Print] Could not load the image for page 2"), 1);
  EXPECT_GE(log.count("[GDI-Print] Rendered 2/3 page(s) via the CUPS print surface to printer 'capture'; a page was "
                      "not drawn, spool job aborted."),
            1);
  expectNothingPrinted(name);

  // The same files, all readable: one job of both pages.
  const QString whole = docName("images-whole");
  EXPECT_TRUE(win32GdiPrintImages(QString::fromLatin1(kCapture), {paths[0], paths[2]}, whole, 1, false, false,
                                  PrintProgress(), 0, PagePainter()));
  const CapturedPdf captured = readCaptured(tw_test::capturedDocument(onlyJob(whole).id, 10000));
  ASSERT_EQ(captured.pages.size(), 2u);
  // The 40 x 60 image is enlarged to the printable width, centred.
  const RenderedPage& p = captured.pages[0];
  const unsigned char* middle = p.at(p.width / 2, p.height / 2);
  EXPECT_GT(middle[2], 200);
  EXPECT_LT(middle[1], 60);
}

// ------------------------------------------------------- the driver's form

// pdftoppm's render of the file's first page: its size and its bytes (RGB, or
// one byte a pixel with grey); empty when pdftoppm failed.
struct PopplerPage {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;
};
PopplerPage popplerFirstPage(const std::string& pdfPath, int dpi, bool grey) {
  PopplerPage out;
  const std::string cmd = "pdftoppm -r " + std::to_string(dpi) + (grey ? " -gray" : "") + " -f 1 -l 1 " + pdfPath;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char magic[3] = {};
  int maxval = 0;
  if (fscanf(f, "%2s %d %d %d", magic, &out.width, &out.height, &maxval) == 4 && maxval == 255 && fgetc(f) != EOF) {
    out.channels = std::string(magic) == "P5" ? 1 : 3;
    out.pixels.resize(std::size_t(out.width) * out.height * out.channels);
    if (fread(out.pixels.data(), 1, out.pixels.size(), f) != out.pixels.size()) out.pixels.clear();
  }
  pclose(f);
  return out;
}

// How far the got rows (from (left, top) of rows of gotStride bytes) are from
// want's pixels: the mean difference, and the shares of samples off by more
// than 8 and by more than 128.
struct Likeness {
  double mean = 0, off = 0, far = 0;
};
Likeness likeness(const PopplerPage& want, const unsigned char* got, std::size_t gotStride, int left, int top) {
  std::size_t off = 0, far = 0;
  double sum = 0;
  const std::size_t n = std::size_t(want.channels), row = std::size_t(want.width) * n;
  for (int y = 0; y < want.height; ++y)
    for (std::size_t x = 0; x < row; ++x) {
      const int d = std::abs(int(want.pixels[std::size_t(y) * row + x]) -
                             int(got[std::size_t(y + top) * gotStride + std::size_t(left) * n + x]));
      sum += d;
      if (d > 8) ++off;
      if (d > 128) ++far;
    }
  const double all = double(want.pixels.size());
  return Likeness{sum / all, double(off) / all, double(far) / all};
}

// A Letter page of coloured shapes with soft and hard edges, which every
// renderer draws alike: filled rectangles, a disc of curves, thin strokes.
std::string shapesPdf() {
  const std::string page =
      "0.9 0.1 0.1 rg 72 600 200 120 re f "
      "0.1 0.6 0.2 rg 340 600 200 120 re f "
      "0.2 0.3 0.9 rg 72 300 468 200 re f "
      "1 0.85 0 rg 306 200 m 372 200 420 248 420 314 c 420 380 372 428 306 428 c 240 428 192 380 192 314 c "
      "192 248 240 200 306 200 c f "
      "0 0 0 RG 3 w 72 120 m 540 160 l S 0.5 w 72 100 m 540 100 l S";
  return tw_test::pdfPages(612, 792, {page, "0 0 0 rg 100 100 50 50 re f"});
}

TEST_F(PrintOnCups, EachQueueGetsTheFormItsDriverTakes) {
  enum Form { kPdf, kCupsRaster, kPwgRaster };
  struct Case {
    const char* queue;
    bool grey, duplex;
    Form form;
    cups_cspace_t space;  // of a raster
  };
  // The raster queues' PPDs say 8-bit sRGB in colour and sGray in grey at 300
  // dpi; a queue without a PPD and one whose driver takes PDF get the PDF.
  const Case cases[] = {
      {"capture", false, false, kPdf, CUPS_CSPACE_W},
      {"plain", false, false, kPdf, CUPS_CSPACE_W},
      {"raster-gs300", false, false, kCupsRaster, CUPS_CSPACE_SRGB},
      {"raster-gs300", true, true, kCupsRaster, CUPS_CSPACE_SW},
      {"raster-pdf300", false, true, kCupsRaster, CUPS_CSPACE_SRGB},
      {"raster-pwg300", false, false, kPwgRaster, CUPS_CSPACE_SRGB},
      {"raster-pwg300", true, false, kPwgRaster, CUPS_CSPACE_SW},
  };
  const std::string pdf = shapesPdf();
  for (const Case& c : cases) {
    const std::string token = std::string("form-") + c.queue + (c.grey ? "-grey" : "") + (c.duplex ? "-duplex" : "");
    SCOPED_TRACE(token);
    const QString name = docName(token.c_str());
    ASSERT_TRUE(win32GdiPrintPdfBanded(QString::fromLatin1(c.queue), reinterpret_cast<const unsigned char*>(pdf.data()),
                                       pdf.size(), {0, 1}, name, 1, c.duplex, c.grey, PrintProgress()));
    const auto jobs = tw_test::cupsJobsNamed(c.queue, name.toStdString());
    ASSERT_EQ(jobs.size(), 1u);
    // What the node handed CUPS; the capture is what reached the device.
    const char* const sent[] = {"application/pdf", "application/vnd.cups-raster", "image/pwg-raster"};
    EXPECT_EQ(jobs.front().documentFormat, sent[c.form]);
    const std::string bytes = tw_test::capturedDocument(jobs.front().id, 10000);
    if (c.form == kPdf) {
      EXPECT_EQ(bytes.compare(0, 5, "%PDF-"), 0);
      EXPECT_EQ(readCaptured(bytes).pages.size(), 2u);
      continue;
    }
    const tw_test::RasterStream raster = tw_test::readRasterStream(bytes);
    EXPECT_EQ(raster.pwg, c.form == kPwgRaster);
    ASSERT_EQ(raster.pages.size(), 2u) << "bytes: " << bytes.substr(0, 8);
    for (const tw_test::RasterStreamPage& page : raster.pages) {
      const cups_page_header2_t& h = page.header;
      EXPECT_EQ(h.cupsColorSpace, c.space);
      EXPECT_EQ(h.cupsBitsPerColor, 8u);
      EXPECT_EQ(h.HWResolution[0], 300u);
      EXPECT_EQ(h.HWResolution[1], 300u);
      // Letter without margins.
      EXPECT_EQ(h.cupsWidth, 2550u);
      EXPECT_EQ(h.cupsHeight, 3300u);
      EXPECT_EQ(h.PageSize[0], 612u);
      EXPECT_EQ(h.PageSize[1], 792u);
      EXPECT_EQ(bool(h.Duplex), c.duplex);
    }
  }
}

TEST_F(PrintOnCups, APagePrintedThroughARasterQueueMatchesPopplersRender) {
  const std::string pdf = shapesPdf();
  const std::string path = tw_test::makeTempDir("raster-match") + "/shapes.pdf";
  ASSERT_TRUE(tw_test::writeFile(path, pdf));
  for (const char* queue : {"raster-gs300", "raster-pdf300"}) {
    for (bool grey : {false, true}) {
      const std::string token = std::string("match-") + queue + (grey ? "-grey" : "");
      SCOPED_TRACE(token);
      std::vector<tw_test::CupsJobFacts> jobs;
      ASSERT_TRUE(printFirstPage(queue, pdf, token, grey, &jobs));
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs.front().documentFormat, "application/vnd.cups-raster") << "the node's raster, not CUPS's";
      const tw_test::RasterStream raster = tw_test::readRasterStream(tw_test::capturedDocument(jobs.front().id, 10000));
      ASSERT_EQ(raster.pages.size(), 1u);
      const tw_test::RasterStreamPage& page = raster.pages.front();
      const PopplerPage want = popplerFirstPage(path, 300, grey);
      ASSERT_FALSE(want.pixels.empty()) << "pdftoppm (poppler-utils) did not render the page";
      ASSERT_EQ(want.width, int(page.header.cupsWidth));
      ASSERT_EQ(want.height, int(page.header.cupsHeight));
      ASSERT_EQ(unsigned(want.channels * 8), page.header.cupsBitsPerPixel);
      // Edges are smoothed a little differently by each renderer: most
      // pixels are alike and none is far off but on an edge.
      const Likeness l = likeness(want, page.pixels.data(), std::size_t(want.width) * want.channels, 0, 0);
      EXPECT_LT(l.mean, 1.0);
      EXPECT_LT(l.off, 0.003);
      EXPECT_LT(l.far, 0.0005);
    }
  }
}

// On a queue that takes the PDF, grey rows come from the worker run-length
// coded and go into the file as they came, beside colour rows on the same
// page: the page still prints as poppler draws the original.
TEST_F(PrintOnCups, APagePrintedIntoThePdfMatchesPopplersRender) {
  // Rectangles in colour and in grey on a page of 8 x 11 inches, printed at
  // its actual size on the queue's A4 paper: 2400 x 3300 pixels at 300 dpi,
  // centred on 2480 x 3508. Their edges fall on whole pixels (12 points are
  // 50).
  const std::string pdf = tw_test::pdfPages(
      576, 792,
      {"0.9 0.1 0.1 rg 72 600 204 120 re f 0.1 0.6 0.2 rg 336 600 204 120 re f 0.2 0.3 0.9 rg 72 300 432 204 re f "
       "0.5 g 72 36 432 48 re f 0 g 96 180 300 48 re f"},
      "/ViewerPreferences << /PrintScaling /None >>");
  constexpr int kLeft = 40, kTop = 104;
  const std::string dir = tw_test::makeTempDir("pdf-match");
  ASSERT_TRUE(tw_test::writeFile(dir + "/shapes.pdf", pdf));
  for (bool grey : {false, true}) {
    const std::string token = std::string("match-capture") + (grey ? "-grey" : "");
    SCOPED_TRACE(token);
    std::vector<tw_test::CupsJobFacts> jobs;
    ASSERT_TRUE(printFirstPage(kCapture, pdf, token, grey, &jobs));
    ASSERT_EQ(jobs.size(), 1u);
    const std::string bytes = tw_test::capturedDocument(jobs.front().id, 10000);
    EXPECT_NE(bytes.find("/Filter [/FlateDecode /RunLengthDecode]"), std::string::npos);
    ASSERT_TRUE(tw_test::writeFile(dir + "/" + token + ".pdf", bytes));
    const PopplerPage want = popplerFirstPage(dir + "/shapes.pdf", 300, grey);
    const PopplerPage got = popplerFirstPage(dir + "/" + token + ".pdf", 300, grey);
    ASSERT_FALSE(want.pixels.empty()) << "pdftoppm (poppler-utils) did not render the page";
    ASSERT_EQ(want.width, 2400);
    ASSERT_EQ(want.height, 3300);
    ASSERT_EQ(got.channels, want.channels);
    // A4 comes out 2480 x 3509 from pdftoppm, which rounds up.
    ASSERT_GE(got.width, kLeft + want.width);
    ASSERT_GE(got.height, kTop + want.height);
    // Most pixels are alike. The two renderers draw some rectangles' left
    // edges apart (the worker's gives the column before the edge part of the
    // colour, pdftoppm's none): a pixel a row is far off there, where rows
    // coded wrong would be far off whole.
    const Likeness l = likeness(want, got.pixels.data(), std::size_t(got.width) * got.channels, kLeft, kTop);
    EXPECT_LT(l.mean, 1.0);
    EXPECT_LT(l.off, 0.003);
    EXPECT_LT(l.far, 0.002);
  }
}

}  // namespace
