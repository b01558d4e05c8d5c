// The print surface on the private CUPS server: the device numbers of a
// queue's paper, a document that streams into its job, and a cancelled one.
// The raster a raster driver is handed: which form a PPD's filter lines ask
// for, and the rows the writer makes of bands (paper white around and between
// them, each colour space's bytes, the bitmap's edges, rows in order only).
#include <gtest/gtest.h>

#include <cups/raster.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cups_raster_writer.h"
#include "platform/print_spooler_driver_form.h"

#include "platform/print_surface.h"
#include "support/cups_jobs.h"
#include "support/private_cups.h"
#include "support/test_support.h"

namespace {

TEST(PrintSurface, DeviceNumbersComeFromTheQueuesPaper) {
  NEED_PRIVATE_CUPS();
  struct Case {
    const char* queue;
    int dpi;  // the job's; 0 the queue's own
    int numbers[8];  // HORZRES VERTRES PHYSICALWIDTH PHYSICALHEIGHT OFFSETX OFFSETY LOGPIXELSX LOGPIXELSY
  };
  const Case cases[] = {
      // A4 (209.9 x 297.04 mm) with 4.23 mm margins at 300 dpi.
      {"capture", 0, {2379, 3408, 2479, 3508, 50, 50, 300, 300}},
      {"capture", 600, {4758, 6817, 4958, 7017, 100, 100, 600, 600}},
      // A queue without a driver declares nothing: A4, no margins, 300 dpi.
      {"plain", 0, {2480, 3508, 2480, 3508, 0, 0, 300, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " " + std::to_string(c.dpi));
    platform::PrintSurface surface;
    spool::DocOptions options;
    options.dpi = c.dpi;
    ASSERT_TRUE(surface.open(c.queue, options));
    for (int cap = platform::HORZRES; cap <= platform::LOGPIXELSY; ++cap)
      EXPECT_EQ(surface.deviceCaps(platform::SurfaceCap(cap)), c.numbers[cap]) << "cap " << cap;
  }
  platform::PrintSurface none;
  EXPECT_FALSE(none.open("no-such-queue", spool::DocOptions()));
  EXPECT_NE(none.lastError(), 0);
}

TEST(PrintSurface, TheJobExistsFromStartDocAndAnAbortPrintsNothing) {
  NEED_PRIVATE_CUPS();
  static const unsigned char grey[4 * 8] = {0};
  for (bool finish : {true, false}) {
    const std::string name = (finish ? "surface finished " : "surface aborted ") + std::to_string(getpid());
    platform::PrintSurface surface;
    ASSERT_TRUE(surface.open("capture", spool::DocOptions()));
    ASSERT_TRUE(surface.startDoc(name));
    const auto whileDrawing = tw_test::cupsJobsNamed("capture", name);
    ASSERT_EQ(whileDrawing.size(), 1u) << "the queue lists the job before its end";
    ASSERT_TRUE(surface.startPage());
    EXPECT_TRUE(surface.blit(-10, -10, grey, 8, 4, 8, true)) << "into the margin";
    EXPECT_FALSE(surface.blit(0, 0, grey, 8, 4, 7, true)) << "a stride below a row";
    ASSERT_TRUE(surface.endPage());
    EXPECT_TRUE(finish ? surface.endDoc() : surface.abortDoc());
    const std::string captured = tw_test::capturedDocument(whileDrawing.front().id, finish ? 10000 : 300);
    EXPECT_EQ(!captured.empty(), finish);
    if (finish) {
      EXPECT_EQ(captured.compare(0, 5, "%PDF-"), 0);
    }
    // A finished job completes; a cancelled one is removed from the queue.
    EXPECT_TRUE(tw_test::waitFor(
        [&] {
          const auto jobs = tw_test::cupsJobsNamed("capture", name);
          return finish ? jobs.size() == 1 && jobs.front().state == 9 : jobs.empty();
        },
        10000));
  }
}

TEST(DriverForm, TheFilterLinesSayWhatTheDriverTakes) {
  using spool::DriverForm;
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    DriverForm form;
  };
  const Case cases[] = {
      {"no PPD filters: a raw device", {}, DriverForm::Pdf},
      {"a raster driver that CUPS feeds by gstoraster",
       {"application/vnd.cups-raster application/vnd.cups-raster 0 -",
        "application/vnd.cups-pdf application/vnd.cups-raster 0 gstoraster"},
       DriverForm::CupsRaster},
      {"an old-style raster driver line", {"application/vnd.cups-raster 50 rastertoepson"}, DriverForm::CupsRaster},
      {"a driverless printer of PWG raster only", {"image/pwg-raster image/pwg-raster 0 -"}, DriverForm::PwgRaster},
      {"a driverless printer that takes PDF itself",
       {"application/pdf application/pdf 0 -", "image/pwg-raster image/pwg-raster 100 -"},
       DriverForm::Pdf},
      {"a pass-through filter of PDF", {"application/pdf 0 gziptoany", "application/vnd.cups-raw 0 gziptoany"},
       DriverForm::Pdf},
      {"a PostScript printer", {"application/vnd.cups-postscript 0 -"}, DriverForm::Pdf},
      {"a line of the wrong shape", {"application/vnd.cups-raster"}, DriverForm::Pdf},
  };
  for (const Case& c : cases) EXPECT_EQ(spool::driverFormOfFilters(c.lines), c.form) << c.what;
}

// A small header of that colour space at 8 bits a colour.
cups_page_header2_t smallHeader(cups_cspace_t space, unsigned width, unsigned height) {
  cups_page_header2_t h{};
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = 8;
  h.cupsColorSpace = space;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  const bool rgb = space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB;
  h.cupsBitsPerPixel = rgb ? 24 : 8;
  h.cupsBytesPerLine = width * (rgb ? 3 : 1);
  h.HWResolution[0] = h.HWResolution[1] = 72;
  return h;
}

// A sink that keeps the stream in out.
platform::CupsRasterWriter::Sink appendTo(std::string& out) {
  return [&out](const char* d, std::size_t n) {
    out.append(d, n);
    return true;
  };
}

// Each page's pixels of a stream.
std::vector<std::vector<unsigned char>> rasterPagesOf(const std::string& bytes) {
  std::vector<std::vector<unsigned char>> pages;
  for (tw_test::RasterStreamPage& page : tw_test::readRasterStream(bytes).pages) pages.push_back(std::move(page.pixels));
  return pages;
}

TEST(CupsRasterWriter, BandsLandOnPaperWhiteInTheHeadersSpace) {
  // One BGRx pixel of blue 10, green 20, red 200 and one grey8 pixel of 40,
  // each as a 2 x 1 band, the first half outside the bitmap on the left.
  const unsigned char bgrx[8] = {10, 20, 200, 0, 10, 20, 200, 0};
  const unsigned char grey[2] = {40, 40};
  const unsigned char luma = (29 * 10 + 150 * 20 + 77 * 200) >> 8;
  struct Case {
    cups_cspace_t space;
    std::vector<unsigned char> paper, colour, greyed;  // a pixel's bytes
  };
  const Case cases[] = {
      {CUPS_CSPACE_SRGB, {255, 255, 255}, {200, 20, 10}, {40, 40, 40}},
      {CUPS_CSPACE_RGB, {255, 255, 255}, {200, 20, 10}, {40, 40, 40}},
      {CUPS_CSPACE_SW, {255}, {luma}, {40}},
      {CUPS_CSPACE_W, {255}, {luma}, {40}},
      {CUPS_CSPACE_K, {0}, {static_cast<unsigned char>(255 - luma)}, {215}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.space));
    const cups_page_header2_t h = smallHeader(c.space, 4, 5);
    ASSERT_TRUE(platform::rasterWritable(h));
    std::string stream;
    platform::CupsRasterWriter writer(appendTo(stream), h, false);
    ASSERT_TRUE(writer.startPage());
    EXPECT_TRUE(writer.addBand(-1, 1, bgrx, 2, 1, 8, false));
    EXPECT_TRUE(writer.addBand(3, 3, grey, 2, 1, 2, true)) << "its second pixel is past the right edge";
    EXPECT_FALSE(writer.addBand(0, 2, grey, 2, 1, 2, true)) << "a row already written";
    ASSERT_TRUE(writer.endPage());
    ASSERT_TRUE(writer.finish());
    const auto pages = rasterPagesOf(stream);
    ASSERT_EQ(pages.size(), 1u);
    const std::size_t bpp = c.paper.size();
    auto pixel = [&](int x, int y) {
      const unsigned char* p = &pages[0][(std::size_t(y) * 4 + std::size_t(x)) * bpp];
      return std::vector<unsigned char>(p, p + bpp);
    };
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 4; ++x) {
        const std::vector<unsigned char> want = y == 1 && x == 0 ? c.colour : y == 3 && x == 3 ? c.greyed : c.paper;
        EXPECT_EQ(pixel(x, y), want) << x << "," << y;
      }
  }
}

TEST(CupsRasterWriter, LongRunsMixedRunsAndManyRepeatedLinesComeBackWhole) {
  // 300 pixels a row: runs longer than a count holds, single different
  // pixels, stretches of noise longer than a literal holds; rows repeated
  // more often than a repeat count holds, across bands and the page's end.
  constexpr int kW = 300, kH = 700;
  for (cups_cspace_t space : {CUPS_CSPACE_SRGB, CUPS_CSPACE_SW}) {
    SCOPED_TRACE(int(space));
    const cups_page_header2_t h = smallHeader(space, kW, kH);
    const std::size_t bpp = space == CUPS_CSPACE_SRGB ? 3 : 1;
    std::vector<unsigned char> want(std::size_t(kW) * kH * bpp, 0xFF);
    std::vector<unsigned char> band(std::size_t(kW) * 4 * 100);
    unsigned seed = 7;
    auto noise = [&] { return static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16); };
    std::string stream;
    platform::CupsRasterWriter writer(appendTo(stream), h, false);
    ASSERT_TRUE(writer.startPage());
    // Bands of 100 rows at rows 0, 100 (right after) and 400 (paper between).
    for (int top : {0, 100, 400}) {
      for (int r = 0; r < 100; ++r) {
        unsigned char* row = &band[std::size_t(r) * kW * 4];
        const int kind = (top + r) / 50 % 4;  // 50 alike rows at a time
        for (int x = 0; x < kW; ++x) {
          unsigned char v = 0;
          if (kind == 0) v = x < 200 ? 10 : 250;                   // two long runs
          if (kind == 1) v = x % 2 ? 30 : 200;                     // no two alike
          if (kind == 2) v = x % 97 == 0 ? 0 : 128;                // lone pixels in runs
          if (kind == 3) v = noise();                              // noise, every row its own
          row[4 * x] = v;
          row[4 * x + 1] = static_cast<unsigned char>(kind == 3 ? noise() : v);
          row[4 * x + 2] = v;
          row[4 * x + 3] = 0;
        }
        for (int x = 0; x < kW; ++x) {
          unsigned char* out = &want[(std::size_t(top + r) * kW + std::size_t(x)) * bpp];
          const unsigned char* p = row + 4 * x;
          if (bpp == 3) {
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
          } else {
            out[0] = static_cast<unsigned char>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
          }
        }
      }
      ASSERT_TRUE(writer.addBand(0, top, band.data(), kW, 100, kW * 4, false));
    }
    ASSERT_TRUE(writer.endPage());
    ASSERT_TRUE(writer.finish());
    const auto pages = rasterPagesOf(stream);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].size(), want.size());
    std::size_t firstDifferent = want.size();
    for (std::size_t i = 0; i < want.size() && firstDifferent == want.size(); ++i)
      if (pages[0][i] != want[i]) firstDifferent = i;
    EXPECT_EQ(firstDifferent, want.size()) << "row " << firstDifferent / (kW * bpp);
    EXPECT_LT(stream.size(), want.size()) << "compressed";
  }
}

TEST(CupsRasterWriter, OnlyEightBitGreyOrRgbChunkedRasterIsWritten) {
  EXPECT_TRUE(platform::rasterWritable(smallHeader(CUPS_CSPACE_SRGB, 8, 8)));
  cups_page_header2_t cmyk = smallHeader(CUPS_CSPACE_CMYK, 8, 8);
  cmyk.cupsBitsPerPixel = 32;
  cmyk.cupsBytesPerLine = 32;
  EXPECT_FALSE(platform::rasterWritable(cmyk));
  cups_page_header2_t sixteen = smallHeader(CUPS_CSPACE_SW, 8, 8);
  sixteen.cupsBitsPerColor = 16;
  EXPECT_FALSE(platform::rasterWritable(sixteen));
  cups_page_header2_t banded = smallHeader(CUPS_CSPACE_RGB, 8, 8);
  banded.cupsColorOrder = CUPS_ORDER_BANDED;
  EXPECT_FALSE(platform::rasterWritable(banded));
  cups_page_header2_t oneBit = smallHeader(CUPS_CSPACE_K, 8, 8);
  oneBit.cupsBitsPerColor = 1;
  oneBit.cupsBitsPerPixel = 1;
  oneBit.cupsBytesPerLine = 1;
  EXPECT_FALSE(platform::rasterWritable(oneBit));
}

}  // namespace
