// The PDF of page images: bands and images drawn into it come back as the
// same pixels when it is rendered, stored, deflated or run-length coded and
// deflated as pays, its cross-reference table is exact, and a sink that
// fails stops the file.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/page_image_pdf.h"
#include "platform/run_length.h"
#include "render/pdf_render.h"
#include "support/test_support.h"

namespace {

// Pages of 30 x 20 points at 144 dpi: 60 x 40 device pixels, each rendered
// back one to one.
constexpr int kW = 60, kH = 40, kDpi = 144;

struct Page {
  explicit Page(int width = kW, int height = kH)
      : w(width), rgb(std::vector<unsigned char>(size_t(width) * height * 3, 255)) {}  // white paper
  int w;
  std::vector<unsigned char> rgb;
  unsigned char* at(int x, int y) { return &rgb[(size_t(y) * w + x) * 3]; }
};

// Renders every page of the file at width x height pixels.
std::vector<Page> render(const std::string& pdf, int width = kW, int height = kH) {
  std::vector<Page> pages;
  PdfRender::Document doc(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
  EXPECT_TRUE(doc.isOpen());
  for (int i = 0; i < doc.pageCount(); ++i) {
    Page page(width, height);
    EXPECT_TRUE(doc.renderPageBanded(i, width, height, size_t(1) << 20, false,
                                     [&](const unsigned char* px, int stride, int first, int rows,
                                         const PdfRender::PageGeometry&) {
                                       for (int r = 0; r < rows; ++r)
                                         for (int x = 0; x < width; ++x) {
                                           const unsigned char* p = px + size_t(r) * stride + 4 * x;
                                           unsigned char* d = page.at(x, first + r);
                                           d[0] = p[2], d[1] = p[1], d[2] = p[0];
                                         }
                                       return true;
                                     }));
    pages.push_back(page);
  }
  return pages;
}

// What qpdf says of the file's structure: empty when it finds nothing wrong.
std::string qpdfComplaints(const std::string& pdf) {
  const std::string path = tw_test::makeTempDir("page-image-pdf") + "/out.pdf";
  tw_test::writeFile(path, pdf);
  const tw_test::RunResult r = tw_test::runProgram("/usr/bin/qpdf", {"--check", path});
  return r.exitCode == 0 ? std::string() : r.out + r.err + " (exit " + std::to_string(r.exitCode) + ")";
}

TEST(PageImagePdf, BandsComeBackAsTheSamePixelsInTheOrderDrawn) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  std::mt19937 rng(7);
  std::vector<Page> want(2);
  std::string pdf;
  for (int encoders : {1, 3}) {
    SCOPED_TRACE("encoders " + std::to_string(encoders));
    pdf.clear();
    platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 30, 20, kDpi,
                                "tarnwick - t\xC3\xA9st", encoders);
    ASSERT_EQ(file.encoders(), encoders);
    ASSERT_TRUE(file.startPage());
    // A colour band (no pixel grey), a colour band of grey pixels only, and
    // a grey8 band of an odd width with its rows padded, off the left edge.
    std::vector<unsigned char> colour(4 * kW * 10), greyish(4 * kW * 10), grey8(60 * 10);
    for (int i = 0; i < kW * 10; ++i) {
      const unsigned char b = rng() % 200, g = 200 + rng() % 50, r = rng() % 256, v = rng() % 256;
      unsigned char* c = &colour[4 * i];
      c[0] = b, c[1] = g, c[2] = r, c[3] = rng();
      unsigned char* q = &greyish[4 * i];
      q[0] = q[1] = q[2] = v, q[3] = rng();
      *want[0].at(i % kW, i / kW) = r, want[0].at(i % kW, i / kW)[1] = g, want[0].at(i % kW, i / kW)[2] = b;
      std::memset(want[0].at(i % kW, 10 + i / kW), v, 3);
    }
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 60; ++x) {
        grey8[size_t(y) * 60 + x] = x < 57 ? rng() % 256 : 0xAB;  // the padding is never drawn
        if (x < 57 && x >= 4) std::memset(want[0].at(x - 4, 25 + y), grey8[size_t(y) * 60 + x], 3);
      }
    ASSERT_TRUE(file.addBand(0, 0, colour.data(), kW, 10, 4 * kW, false));
    ASSERT_TRUE(file.addBand(0, 10, greyish.data(), kW, 10, 4 * kW, false));
    ASSERT_TRUE(file.addBand(-4, 25, grey8.data(), 57, 10, 60, true));
    // Grey rows the caller coded already, as a worker codes text: runs of
    // paper and ink, and a stretch of grey levels.
    std::vector<unsigned char> text(size_t(kW) * 5);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < kW; ++x) {
        const unsigned char v = x < 20 ? 255 : x < 30 ? 0 : x < 36 ? static_cast<unsigned char>(40 * (x - 30) + y) : 255;
        text[size_t(y) * kW + x] = v;
        std::memset(want[0].at(x, 35 + y), v, 3);
      }
    std::vector<unsigned char> coded(platform::runLengthBound(text.size()));
    coded.resize(platform::runLengthEncode(text.data(), text.size(), coded.data(), coded.size()));
    ASSERT_FALSE(coded.empty());
    ASSERT_TRUE(file.addRunLengthBand(0, 35, coded.data(), coded.size(), kW, 5));
    ASSERT_TRUE(file.endPage());
    // A second page in bands of one row each, many more than there are
    // buffers in flight.
    ASSERT_TRUE(file.startPage());
    std::vector<unsigned char> row(kW);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        row[x] = static_cast<unsigned char>(y * 6 + x);
        std::memset(want[1].at(x, y), row[x], 3);
      }
      ASSERT_TRUE(file.addBand(0, y, row.data(), kW, 1, kW, true));
    }
    ASSERT_TRUE(file.endPage());
    ASSERT_TRUE(file.finish());
    EXPECT_FALSE(file.failed());
    EXPECT_EQ(file.pages(), 2);

    EXPECT_EQ(qpdfComplaints(pdf), "");
    const std::vector<Page> got = render(pdf);
    ASSERT_EQ(got.size(), 2u);
    for (int p = 0; p < 2; ++p)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(int(got[p].rgb[(size_t(y) * kW + x) * 3 + c]), int(want[p].rgb[(size_t(y) * kW + x) * 3 + c]))
                << "page " << p << " x " << x << " y " << y << " channel " << c;
  }
  // Grey stays grey: the grey bands and the all-grey colour band are written
  // one byte a pixel, the colour band three.
  EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB"), std::string::npos);
  size_t greyObjects = 0;
  for (size_t at = pdf.find("/DeviceGray"); at != std::string::npos; at = pdf.find("/DeviceGray", at + 1)) ++greyObjects;
  EXPECT_EQ(greyObjects, 3u + kH);
  EXPECT_NE(pdf.find("/Filter [/FlateDecode /RunLengthDecode]"), std::string::npos);
}

// More than may wait for the encoders at once: a colour band of noise larger
// than all of it (and deflating to more than its pixels), then far more bands
// than the writer keeps, grey and colour in turn. Each comes back where it
// was drawn.
TEST(PageImagePdf, BandsBeyondWhatMayWaitComeBackAsDrawn) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  constexpr int W = 2000, H = 1600, kRows = 4;  // 1000 x 800 points at 144 dpi
  std::mt19937 rng(11);
  std::vector<Page> want(2, Page(W, H));
  std::vector<unsigned char> bgrx(size_t(W) * H * 4);
  auto fill = [&](Page& page, int first, int rows, bool grey) {
    for (int y = first; y < first + rows; ++y)
      for (int x = 0; x < W; ++x) {
        unsigned char* p = &bgrx[(size_t(y) * W + x) * 4];
        const unsigned char v = rng();
        p[0] = grey ? v : static_cast<unsigned char>(rng()), p[1] = v, p[2] = grey ? v : static_cast<unsigned char>(rng());
        unsigned char* d = page.at(x, y);
        d[0] = p[2], d[1] = p[1], d[2] = p[0];
      }
  };
  std::string pdf;
  platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 1000, 800, 144, "t", 2);
  ASSERT_TRUE(file.startPage());
  fill(want[0], 0, H, false);
  ASSERT_TRUE(file.addBand(0, 0, bgrx.data(), W, H, 4 * W, false));
  ASSERT_TRUE(file.endPage());
  ASSERT_TRUE(file.startPage());
  for (int y = 0; y < H; y += kRows) {
    fill(want[1], y, kRows, (y / kRows) % 2 == 0);
    ASSERT_TRUE(file.addBand(0, y, &bgrx[size_t(y) * W * 4], W, kRows, 4 * W, false));
  }
  ASSERT_TRUE(file.endPage());
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(qpdfComplaints(pdf), "");
  const std::vector<Page> got = render(pdf, W, H);
  ASSERT_EQ(got.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    const auto mismatch = std::mismatch(got[p].rgb.begin(), got[p].rgb.end(), want[p].rgb.begin());
    ASSERT_TRUE(mismatch.first == got[p].rgb.end())
        << "page " << p << " differs at pixel " << (mismatch.first - got[p].rgb.begin()) / 3;
  }
}

// Each band is coded the cheapest way that keeps it: pixels that hardly
// shrink (a photograph's grain, here noise) are stored, pixels that do (a
// text page's paper and strokes) are deflated; both come back the same.
TEST(PageImagePdf, NoiseIsStoredAndPaperIsDeflated) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  constexpr int W = 400, H = 400;  // 200 x 200 points at 144 dpi
  std::mt19937 rng(5);
  Page want(W, H);
  std::vector<unsigned char> noise(size_t(W) * 200 * 4), paper(size_t(W) * 200 * 4, 0xFF);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < W; ++x) {
      unsigned char* n = &noise[(size_t(y) * W + x) * 4];
      n[0] = rng(), n[1] = rng(), n[2] = rng();
      unsigned char* d = want.at(x, y);
      d[0] = n[2], d[1] = n[1], d[2] = n[0];
      if (x % 50 < 3) {  // thin dark strokes on the paper
        unsigned char* p = &paper[(size_t(y) * W + x) * 4];
        p[0] = 10, p[1] = 20, p[2] = 200;
        d = want.at(x, 200 + y);
        d[0] = 200, d[1] = 20, d[2] = 10;
      }
    }
  std::string pdf;
  platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 200, 200, 144, "t", 2);
  ASSERT_TRUE(file.startPage());
  ASSERT_TRUE(file.addBand(0, 0, noise.data(), W, 200, 4 * W, false));
  ASSERT_TRUE(file.addBand(0, 200, paper.data(), W, 200, 4 * W, false));
  ASSERT_TRUE(file.endPage());
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(qpdfComplaints(pdf), "");
  size_t images = 0, deflated = 0;
  for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1)) {
    ++images;
    const size_t end = pdf.find(">>", at);
    if (pdf.substr(at, end - at).find("/FlateDecode") != std::string::npos) ++deflated;
  }
  EXPECT_EQ(images, 2u);
  EXPECT_EQ(deflated, 1u) << "the noise stored, the paper deflated";
  EXPECT_LT(pdf.size(), size_t(W) * 200 * 3 + 20000) << "the paper band is small";
  const std::vector<Page> got = render(pdf, W, H);
  ASSERT_EQ(got.size(), 1u);
  const auto mismatch = std::mismatch(got[0].rgb.begin(), got[0].rgb.end(), want.rgb.begin());
  EXPECT_TRUE(mismatch.first == got[0].rgb.end()) << "differs at pixel " << (mismatch.first - got[0].rgb.begin()) / 3;
}

// The filter of each image in the file, in the order written: "runs" for
// run-length coded and deflated, "predicted" for PNG Up rows deflated,
// "deflate" and "stored".
std::vector<std::string> imageFilters(const std::string& pdf) {
  std::vector<std::string> filters;
  for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1)) {
    const std::string dict = pdf.substr(at, pdf.find(">>\nstream", at) - at);
    if (dict.find("/Filter [/FlateDecode /RunLengthDecode]") != std::string::npos)
      filters.push_back("runs");
    else if (dict.find("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors ") != std::string::npos)
      filters.push_back("predicted");
    else if (dict.find("/Filter /FlateDecode") != std::string::npos)
      filters.push_back("deflate");
    else if (dict.find("/Filter") == std::string::npos)
      filters.push_back("stored");
    else
      filters.push_back(dict);
  }
  return filters;
}

// Bands of text are run-length coded and that is deflated, bands that
// deflate but hardly run (a gradient whose rows repeat) are deflated alone,
// a photograph's grain, which shrinks only as each row's difference from the
// row above, is predicted and deflated, noise is stored; a real reader
// (poppler, the program's own) draws each as the same pixels, grey8 and
// colour alike.
TEST(PageImagePdf, EachKindOfBandIsCodedTheWayItShrinksAndComesBackTheSame) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  constexpr int W = 400, kRows = 200, H = 4 * kRows;  // 200 x 400 points at 144 dpi
  for (bool grey8 : {true, false}) {
    SCOPED_TRACE(grey8 ? "grey8" : "BGRx");
    std::mt19937 rng(29);
    Page want(W, H);
    const int bpp = grey8 ? 1 : 4;
    std::vector<unsigned char> px(size_t(W) * H * bpp, 0xFF);
    auto set = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
      unsigned char* p = &px[(size_t(y) * W + x) * bpp];
      if (grey8) {
        p[0] = g;
        r = b = g;
      } else {
        p[0] = b, p[1] = g, p[2] = r, p[3] = static_cast<unsigned char>(rng());
      }
      unsigned char* d = want.at(x, y);
      d[0] = r, d[1] = g, d[2] = b;
    };
    // Text: lines of glyph-like strokes in dark blue ink, a paler pixel
    // either side, on paper.
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < W; ++x) set(x, y, 255, 255, 255);
    for (int top = 4; top + 12 < kRows; top += 20)
      for (int x = 10; x + 8 < W - 10; x += 8 + int(rng() % 6)) {
        const int bar = top + int(rng() % 12);
        for (int y = top; y < top + 12; ++y) {
          set(x, y, 150, 150, 220);
          for (int t = 1; t <= 3; ++t) set(x + t, y, 10, 20, 120);
          set(x + 4, y, 150, 150, 220);
          if (y == bar)
            for (int t = 5; t < 8; ++t) set(x + t, y, 10, 20, 120);
        }
      }
    // A gradient whose rows repeat every fourth row: no two neighbours alike.
    for (int y = kRows; y < 2 * kRows; ++y)
      for (int x = 0; x < W; ++x) {
        const unsigned char v = static_cast<unsigned char>(x * 7 + (y % 4) * 50);
        set(x, y, static_cast<unsigned char>(255 - v), static_cast<unsigned char>(v ^ 0x55), v);
      }
    // A photograph: a soft field whose grain each row mostly keeps from the
    // row above, give or take a step.
    std::vector<int> grain(W);
    for (int& g : grain) g = int(rng() % 41) - 20;
    for (int y = 2 * kRows; y < 3 * kRows; ++y)
      for (int x = 0; x < W; ++x) {
        const int v = 60 + (x + y - 2 * kRows) / 6 + grain[size_t(x)] + int(rng() % 3);
        set(x, y, static_cast<unsigned char>(v + 40), static_cast<unsigned char>(v), static_cast<unsigned char>(v + 20));
      }
    // Noise.
    auto noise = [&] { return static_cast<unsigned char>(rng()); };
    for (int y = 3 * kRows; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const unsigned char r = noise(), g = noise(), b = noise();
        set(x, y, r, g, b);
      }
    std::string pdf;
    platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 200, 400, 144, "t", 2);
    ASSERT_TRUE(file.startPage());
    for (int band = 0; band < 4; ++band)
      ASSERT_TRUE(file.addBand(0, band * kRows, &px[size_t(band) * kRows * W * bpp], W, kRows, W * bpp, grey8));
    ASSERT_TRUE(file.endPage());
    ASSERT_TRUE(file.finish());
    EXPECT_EQ(qpdfComplaints(pdf), "");
    EXPECT_EQ(imageFilters(pdf), (std::vector<std::string>{"runs", "deflate", "predicted", "stored"}));
    size_t rgb = 0;
    for (size_t at = pdf.find("/DeviceRGB"); at != std::string::npos; at = pdf.find("/DeviceRGB", at + 1)) ++rgb;
    EXPECT_EQ(rgb, grey8 ? 0u : 4u);
    const std::vector<Page> got = render(pdf, W, H);
    ASSERT_EQ(got.size(), 1u);
    const auto mismatch = std::mismatch(got[0].rgb.begin(), got[0].rgb.end(), want.rgb.begin());
    EXPECT_TRUE(mismatch.first == got[0].rgb.end())
        << "differs at pixel " << (mismatch.first - got[0].rgb.begin()) / 3 << " (row "
        << (mismatch.first - got[0].rgb.begin()) / 3 / W << ")";
  }
}

// A band is judged as deflate sees it, each row after the row above, even
// where a row is longer than a slice of the sample: grain that every second
// row repeats from the row above (a picture enlarged) deflates to about half
// and is not stored (deflated as it is or predicted: either codes the
// repeats to next to nothing).
TEST(PageImagePdf, RowsLongerThanTheSampleAreJudgedWithTheRowAbove) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  constexpr int W = 2000, H = 60;  // rows of 6,000 bytes in RGB, 1000 x 30 points at 144 dpi
  std::mt19937 rng(41);
  Page want(W, H);
  std::vector<unsigned char> px(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      unsigned char* p = &px[(size_t(y) * W + x) * 4];
      if (y % 2 == 1) {
        std::memcpy(p, p - size_t(W) * 4, 4);
      } else {
        p[0] = static_cast<unsigned char>(rng()), p[1] = static_cast<unsigned char>(rng());
        p[2] = static_cast<unsigned char>(rng());
      }
      unsigned char* d = want.at(x, y);
      d[0] = p[2], d[1] = p[1], d[2] = p[0];
    }
  std::string pdf;
  platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 1000, 30, 144, "t", 2);
  ASSERT_TRUE(file.startPage());
  ASSERT_TRUE(file.addBand(0, 0, px.data(), W, H, W * 4, false));
  ASSERT_TRUE(file.endPage());
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(qpdfComplaints(pdf), "");
  const std::vector<std::string> filters = imageFilters(pdf);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_NE(filters[0], "stored");
  EXPECT_LT(pdf.size(), size_t(W) * H * 3 * 6 / 10) << "the repeated rows cost next to nothing";
  const std::vector<Page> got = render(pdf, W, H);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].rgb == want.rgb);
}

TEST(PageImagePdf, AnImageIsScaledIntoItsRectangle) {
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  for (bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    // Four quarters of 4 x 4 pixels, so that the reader's smoothing leaves
    // the middle of each alone.
    QImage image(8, 8, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    const QRgb colours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};
    const unsigned char greys[4] = {200, 0, 0, 100};
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int q = (y / 4) * 2 + x / 4;
        if (grey)
          image.scanLine(y)[x] = greys[q];
        else
          image.setPixel(x, y, colours[q]);
      }
    std::string pdf;
    platform::PageImagePdf file([&](const char* d, size_t n) { return pdf.append(d, n), true; }, 30, 20, kDpi, "t");
    ASSERT_TRUE(file.startPage());
    ASSERT_TRUE(file.addImage(image, 10, 0, 40, 40));
    ASSERT_TRUE(file.endPage());
    ASSERT_TRUE(file.finish());
    EXPECT_EQ(qpdfComplaints(pdf), "");
    std::vector<Page> got = render(pdf);
    ASSERT_EQ(got.size(), 1u);
    Page& p = got[0];
    // The middle of each quarter of the rectangle, and the paper beside it.
    struct Spot {
      int x, y;
      int rgb[3];
    };
    const std::vector<Spot> spots =
        grey ? std::vector<Spot>{{20, 10, {200, 200, 200}}, {40, 10, {0, 0, 0}}, {20, 30, {0, 0, 0}},
                                 {40, 30, {100, 100, 100}}, {4, 20, {255, 255, 255}}}
             : std::vector<Spot>{{20, 10, {255, 0, 0}}, {40, 10, {0, 255, 0}}, {20, 30, {0, 0, 255}},
                                 {40, 30, {255, 255, 255}}, {4, 20, {255, 255, 255}}};
    for (const Spot& s : spots)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.at(s.x, s.y)[c], s.rgb[c], 8) << s.x << "," << s.y << " channel " << c;
  }
}

TEST(PageImagePdf, EncodersHandTheFileToTheSinkOneAtATimeInOrder) {
  // Bands of noise from four encoders, each deflating to more than the writer
  // keeps back, so that the encoders write most of the file themselves.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string pdf;
  std::mt19937 rng(5);
  std::vector<unsigned char> noise(4 * kW * kH);
  {
    platform::PageImagePdf file(
        [&](const char* d, size_t n) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          pdf.append(d, n);
          std::this_thread::yield();
          inside.fetch_sub(1);
          return true;
        },
        30, 20, kDpi, "t", 4);
    for (int page = 0; page < 60; ++page) {
      for (unsigned char& b : noise) b = rng();
      ASSERT_TRUE(file.startPage());
      for (int y = 0; y < kH; y += 8) ASSERT_TRUE(file.addBand(0, y, &noise[size_t(y) * 4 * kW], kW, 8, 4 * kW, false));
      ASSERT_TRUE(file.endPage());
    }
    ASSERT_TRUE(file.finish());
  }
  EXPECT_FALSE(overlapped) << "two threads were in the sink at once";
  EXPECT_EQ(qpdfComplaints(pdf), "");
}

TEST(PageImagePdf, ASinkThatFailsEndsTheFile) {
  int calls = 0;
  platform::PageImagePdf file([&](const char*, size_t) { return ++calls < 2; }, 30, 20, kDpi, "t", 1);
  // Bands of noise, so that each deflates to more than the writer keeps back.
  std::mt19937 rng(3);
  std::vector<unsigned char> noise(4 * kW * kH);
  for (unsigned char& b : noise) b = rng();
  bool refused = false;
  for (int page = 0; page < 40 && !refused; ++page) {
    refused = !file.startPage() || !file.addBand(0, 0, noise.data(), kW, kH, 4 * kW, false) || !file.endPage();
  }
  EXPECT_TRUE(refused || !file.finish());
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(calls, 2) << "nothing is handed over after a failed write";
  EXPECT_FALSE(file.startPage());
}

}  // namespace
