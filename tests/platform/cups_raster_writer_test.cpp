// The CUPS and PWG raster the writer makes of bands, read back with libcups:
// paper white around, between and below them, each colour space's bytes, the
// bitmap's edges, rows in order only; line records that end at a band's edge
// inside a run of equal lines; the counts' limits; a band larger than the
// bytes that may wait; grey bands on an RGB page coded as their greys; a sink
// that fails.
#include <gtest/gtest.h>

#include <cups/raster.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cups_raster_writer.h"
#include "support/cups_jobs.h"

namespace {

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

// The pixel at (x, y) of a band width pixels wide, BGRx; each kind stresses
// one way of compressing a line.
enum class BandFill {
  Noise,       // hardly two neighbours alike: literals
  Runs,        // runs of 1, 2, 3, 127 to 129 and 255 to 257 pixels, alike in every row
  Paper,       // white, the fourth byte different in every row
  InkAtEdges,  // white but for the first pixel of odd rows and the last of even ones
  Alternating, // two greys in turn, a different pair in every row: literals of 128
};

void bandPixel(BandFill fill, int x, int y, int width, unsigned char* px) {
  unsigned v = 255, w = 255, z = 255;
  switch (fill) {
    case BandFill::Noise: {
      unsigned h = unsigned(x) * 2654435761u ^ unsigned(y) * 40503u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      v = h & 0xFF;
      w = h >> 8 & 0xFF;
      z = h >> 16 & 0xFF;
      break;
    }
    case BandFill::Runs: {
      static const int lengths[] = {1, 2, 3, 127, 128, 129, 1, 255, 256, 257, 4};
      int segment = 0;
      for (int at = x; at >= lengths[segment % 11]; ++segment) at -= lengths[segment % 11];
      v = unsigned(segment * 37) & 0xFF;
      w = unsigned(segment * 11) & 0xFF;
      z = segment % 3 == 0 ? v : 0;
      break;
    }
    case BandFill::Paper:
      break;
    case BandFill::InkAtEdges:
      if (x == (y % 2 ? 0 : width - 1)) v = w = z = 0;
      break;
    case BandFill::Alternating:
      v = w = z = unsigned(x % 2 ? 3 * y : 255 - y) & 0xFF;
      break;
  }
  px[0] = static_cast<unsigned char>(v);
  px[1] = static_cast<unsigned char>(w);
  px[2] = static_cast<unsigned char>(z);
  px[3] = static_cast<unsigned char>(y * 7);
}

struct BandSpec {
  int x, y, width, rows;
  bool grey8;
  BandFill fill;
};

// The pixels the page should read back as: each band's pixels inside the
// bitmap, in the header's space, on paper.
std::vector<unsigned char> expectedPage(const cups_page_header2_t& h, const std::vector<BandSpec>& bands) {
  const bool rgb = h.cupsBitsPerPixel == 24, k = h.cupsColorSpace == CUPS_CSPACE_K;
  const std::size_t bpp = rgb ? 3 : 1;
  std::vector<unsigned char> page(std::size_t(h.cupsBytesPerLine) * h.cupsHeight, k ? 0 : 255);
  for (const BandSpec& b : bands)
    for (int r = 0; r < b.rows; ++r)
      for (int c = 0; c < b.width; ++c) {
        const long long px = b.x + c, py = b.y + r;
        if (px < 0 || py < 0 || px >= h.cupsWidth || py >= h.cupsHeight) continue;
        unsigned char in[4];
        bandPixel(b.fill, c, r, b.width, in);
        if (b.grey8) in[1] = in[2] = in[0];
        unsigned char* out = &page[(std::size_t(py) * h.cupsWidth + std::size_t(px)) * bpp];
        if (rgb) {
          out[0] = in[2];
          out[1] = in[1];
          out[2] = in[0];
          continue;
        }
        const unsigned char grey =
            b.grey8 ? in[0] : static_cast<unsigned char>((29 * in[0] + 150 * in[1] + 77 * in[2]) >> 8);
        out[0] = k ? static_cast<unsigned char>(255 - grey) : grey;
      }
  return page;
}

// The band's bytes as a worker sends them: BGRx or grey8, rows of stride
// bytes with a few bytes of padding.
std::vector<unsigned char> bandBytes(const BandSpec& b, int* stride) {
  const int in = b.grey8 ? 1 : 4;
  *stride = b.width * in + 3 * in;
  std::vector<unsigned char> bytes(std::size_t(*stride) * std::size_t(b.rows), 0xAB);
  for (int r = 0; r < b.rows; ++r)
    for (int c = 0; c < b.width; ++c) {
      unsigned char px[4];
      bandPixel(b.fill, c, r, b.width, px);
      std::memcpy(&bytes[std::size_t(r) * std::size_t(*stride) + std::size_t(c) * std::size_t(in)], px,
                  std::size_t(in));
    }
  return bytes;
}

TEST(CupsRasterWriter, EveryShapeOfBandReadsBackAsDrawnInBothForms) {
  struct Case {
    const char* what;
    cups_cspace_t space;
    unsigned width, height;
    std::vector<BandSpec> bands;
  };
  const Case cases[] = {
      {"equal lines across band edges, more than a record holds in one band", CUPS_CSPACE_SRGB, 40, 720,
       {{0, 0, 40, 100, false, BandFill::Runs}, {0, 100, 40, 7, false, BandFill::Runs},
        {0, 107, 40, 300, false, BandFill::Runs}, {0, 407, 40, 1, false, BandFill::Runs},
        {0, 408, 40, 257, false, BandFill::Paper}}},
      {"widths that are no multiple of four", CUPS_CSPACE_SW, 13, 20,
       {{0, 0, 13, 5, false, BandFill::Noise}, {3, 5, 7, 4, true, BandFill::Runs},
        {0, 12, 13, 3, true, BandFill::Noise}, {1, 15, 11, 2, false, BandFill::Runs}}},
      {"bands from left of the bitmap, past its right edge, and wholly beside it", CUPS_CSPACE_SRGB, 12, 10,
       {{-5, 0, 20, 3, false, BandFill::Noise}, {-30, 3, 10, 2, false, BandFill::Noise},
        {10, 5, 50, 2, false, BandFill::Runs}, {100, 7, 5, 1, true, BandFill::Noise},
        {-3, 8, 9, 2, true, BandFill::Noise}}},
      {"one pixel wide", CUPS_CSPACE_K, 1, 30,
       {{0, 0, 1, 10, false, BandFill::Noise}, {0, 10, 1, 10, true, BandFill::Runs},
        {-1, 25, 3, 2, false, BandFill::Noise}}},
      {"K: ink is the byte, from BGRx and from grey", CUPS_CSPACE_K, 300, 40,
       {{0, 0, 300, 20, false, BandFill::Runs}, {0, 20, 300, 10, true, BandFill::Noise},
        {0, 30, 300, 10, false, BandFill::InkAtEdges}}},
      {"W from BGRx and grey", CUPS_CSPACE_W, 300, 30,
       {{0, 0, 300, 10, false, BandFill::Noise}, {5, 10, 290, 10, true, BandFill::Runs}}},
      {"RGB from grey and BGRx", CUPS_CSPACE_RGB, 301, 30,
       {{0, 0, 301, 10, true, BandFill::Runs}, {0, 10, 301, 10, false, BandFill::Noise},
        {0, 20, 301, 10, true, BandFill::InkAtEdges}}},
      {"paper with a lone ink pixel at either end of long lines", CUPS_CSPACE_SRGB, 2001, 8,
       {{0, 0, 2001, 8, false, BandFill::InkAtEdges}}},
      {"the widest bitmap", CUPS_CSPACE_W, 100000, 3,
       {{0, 0, 100000, 1, false, BandFill::Noise}, {0, 1, 100000, 1, true, BandFill::Runs}}},
      {"a band larger than the bytes that may wait", CUPS_CSPACE_SRGB, 3000, 801,
       {{0, 0, 3000, 800, false, BandFill::Noise}}},
  };
  for (const Case& c : cases) {
    for (bool pwg : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pwg ? " (PWG)" : " (CUPS)"));
      const cups_page_header2_t h = smallHeader(c.space, c.width, c.height);
      ASSERT_TRUE(platform::rasterWritable(h));
      const std::vector<unsigned char> want = expectedPage(h, c.bands);
      std::string stream;
      {
        platform::CupsRasterWriter writer(appendTo(stream), h, pwg);
        for (int page = 0; page < 2; ++page) {
          ASSERT_TRUE(writer.startPage());
          for (const BandSpec& b : c.bands) {
            int stride = 0;
            const std::vector<unsigned char> bytes = bandBytes(b, &stride);
            ASSERT_TRUE(writer.addBand(b.x, b.y, bytes.data(), b.width, b.rows, stride, b.grey8)) << b.y;
          }
          ASSERT_TRUE(writer.endPage());
        }
        ASSERT_TRUE(writer.finish());
      }
      const tw_test::RasterStream read = tw_test::readRasterStream(stream);
      EXPECT_EQ(read.pwg, pwg);
      ASSERT_EQ(read.pages.size(), 2u);
      for (const tw_test::RasterStreamPage& page : read.pages) {
        EXPECT_EQ(page.header.cupsWidth, c.width);
        EXPECT_EQ(page.header.cupsColorSpace, c.space);
        ASSERT_EQ(page.pixels.size(), want.size());
        std::size_t firstDifferent = want.size();
        for (std::size_t i = 0; i < want.size() && firstDifferent == want.size(); ++i)
          if (page.pixels[i] != want[i]) firstDifferent = i;
        EXPECT_EQ(firstDifferent, want.size()) << "row " << firstDifferent / h.cupsBytesPerLine << " byte "
                                               << firstDifferent % h.cupsBytesPerLine;
      }
    }
  }
}

TEST(CupsRasterWriter, GreyBandsOnAnRgbPageMakeTheStreamOfTheSameGreysAsBgrx) {
  // A grey8 band on an RGB page is coded from its greys, a byte a pixel; the
  // stream must be byte for byte the one its pixels make sent as BGRx (grey,
  // the fourth byte different in every row), and read back as drawn. Every
  // width here ends the line's words and vectors at another place.
  struct Case {
    std::string what;
    unsigned width, height;
    std::vector<BandSpec> bands;  // each sent once as grey8 and once as BGRx
  };
  std::vector<Case> cases;
  for (int w : {1, 2, 3, 7, 8, 9, 127, 128, 129, 130, 257, 2480})
    cases.push_back({"width " + std::to_string(w), unsigned(w), 330,
                     {{0, 0, w, 3, true, BandFill::Noise},
                      {0, 3, w, 2, true, BandFill::Alternating},
                      {0, 5, w, 300, true, BandFill::Runs},  // more equal lines than a record holds
                      {0, 305, w, 4, true, BandFill::InkAtEdges},
                      {0, 309, w, 3, true, BandFill::Paper},
                      {0, 320, w, 10, true, BandFill::Runs}}});
  cases.push_back({"narrower bands off the left edge, past the right one and beside others", 300, 700,
                   {{37, 0, 129, 5, true, BandFill::Noise},
                    {1, 5, 257, 600, true, BandFill::Runs},
                    {150, 605, 300, 4, true, BandFill::Alternating},
                    {-20, 609, 100, 4, true, BandFill::InkAtEdges},
                    {299, 613, 1, 3, true, BandFill::Noise},
                    {8, 616, 3, 2, true, BandFill::Paper},
                    {290, 618, 20, 2, true, BandFill::Runs}}});
  cases.push_back({"A4 at 300 dpi, equal lines across band edges", 2480, 1200,
                   {{0, 0, 2480, 100, true, BandFill::Runs},
                    {0, 100, 2480, 500, true, BandFill::Runs},
                    {0, 600, 2480, 9, true, BandFill::Noise},
                    {118, 700, 2244, 300, true, BandFill::InkAtEdges},
                    {0, 1000, 2480, 3, true, BandFill::Alternating}}});
  // Writes c's bands as grey8 or as BGRx, two pages of them.
  auto streamOf = [](const Case& c, cups_cspace_t space, bool pwg, bool grey8) {
    std::string stream;
    platform::CupsRasterWriter writer(appendTo(stream), smallHeader(space, c.width, c.height), pwg);
    for (int page = 0; page < 2; ++page) {
      EXPECT_TRUE(writer.startPage());
      for (const BandSpec& b : c.bands) {
        int stride = 0;
        std::vector<unsigned char> bytes = bandBytes(b, &stride);
        if (!grey8) {
          const int greyStride = stride;
          stride = b.width * 4 + 4;
          std::vector<unsigned char> bgrx(std::size_t(stride) * std::size_t(b.rows));
          for (int r = 0; r < b.rows; ++r)
            for (int x = 0; x < b.width; ++x) {
              unsigned char* px = &bgrx[std::size_t(r) * std::size_t(stride) + 4 * std::size_t(x)];
              px[0] = px[1] = px[2] = bytes[std::size_t(r) * std::size_t(greyStride) + std::size_t(x)];
              px[3] = static_cast<unsigned char>(r * 7);
            }
          bytes.swap(bgrx);
        }
        EXPECT_TRUE(writer.addBand(b.x, b.y, bytes.data(), b.width, b.rows, stride, grey8)) << b.y;
      }
      EXPECT_TRUE(writer.endPage());
    }
    EXPECT_TRUE(writer.finish());
    return stream;
  };
  for (const Case& c : cases) {
    for (cups_cspace_t space : {CUPS_CSPACE_SRGB, CUPS_CSPACE_RGB}) {
      const bool pwg = space == CUPS_CSPACE_RGB;
      SCOPED_TRACE(c.what + (pwg ? " (RGB, PWG)" : " (sRGB, CUPS)"));
      const std::string fromGrey = streamOf(c, space, pwg, true), fromBgrx = streamOf(c, space, pwg, false);
      ASSERT_EQ(fromGrey.size(), fromBgrx.size());
      EXPECT_EQ(std::mismatch(fromGrey.begin(), fromGrey.end(), fromBgrx.begin()).first - fromGrey.begin(),
                std::ptrdiff_t(fromGrey.size()))
          << "the first byte that differs";
      const std::vector<unsigned char> want = expectedPage(smallHeader(space, c.width, c.height), c.bands);
      const auto pages = rasterPagesOf(fromGrey);
      ASSERT_EQ(pages.size(), 2u);
      for (const std::vector<unsigned char>& page : pages) EXPECT_TRUE(page == want) << "read back as drawn";
    }
  }
}

TEST(CupsRasterWriter, ASinkThatFailsStopsTheWriterWithoutHanging) {
  // Bands far beyond the bytes that may wait, into a sink that takes the
  // first chunk and refuses the rest; and a writer dropped mid-page.
  const cups_page_header2_t h = smallHeader(CUPS_CSPACE_SRGB, 2000, 4000);
  BandSpec spec{0, 0, 2000, 200, false, BandFill::Noise};
  int stride = 0;
  const std::vector<unsigned char> band = bandBytes(spec, &stride);
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish);
    int calls = 0;
    platform::CupsRasterWriter writer([&calls](const char*, std::size_t) { return ++calls == 1; }, h, false);
    ASSERT_TRUE(writer.startPage());
    bool refused = false;
    for (int y = 0; y < 4000 && !refused; y += 200)
      refused = !writer.addBand(0, y, band.data(), 2000, 200, stride, false);
    if (!finish) continue;
    EXPECT_FALSE(writer.endPage() && writer.finish());
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(calls, 2) << "nothing more is handed to a sink that refused";
  }
}

}  // namespace
