// PDF rendering through the PDFium-compatible library: loading, opening,
// banding, pixels, annotations and forms as printed, and the band checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "render/pdf_render.h"
#include "support/log_capture.h"
#include "support/pdf_writer.h"
#include "support/test_support.h"

namespace {

// Guards g_logLines in both the sink and the lookup, so a line logged on one thread cannot
// reallocate the vector while another searches it.
std::mutex g_logMutex;
// Grows for the life of the process: no test clears it, so logged() also finds lines captured by
// tests that ran earlier in the same process.
std::vector<std::string> g_logLines;
// A plain function, since it is handed to setLogSink by name and can carry no state of its own.
// The text is copied into a std::string, so the caller's buffer need not outlive the call.
void captureLine(const char* line) {
  std::lock_guard<std::mutex> l(g_logMutex);
  g_logLines.push_back(line);
}
// Matches whole lines exactly, not substrings, so a test has to spell out the prefix and the
// punctuation.
bool logged(const std::string& line) {
  std::lock_guard<std::mutex> l(g_logMutex);
  for (const auto& s : g_logLines)
    if (s == line) return true;
  return false;
}

// Holds PDF bytes in a std::string, which keeps embedded zero bytes, and lends them out as
// unsigned char. The pointer from p() is good only while data is alive and unchanged.
struct Bytes {
  std::string data;
  const unsigned char* p() const { return reinterpret_cast<const unsigned char*>(data.data()); }
};

// One page put back together from its bands, together with the record of how it was cut, so that
// tests can check pixels and band layout separately.
struct Rendered {
  int width = 0, height = 0;
  std::vector<unsigned char> px;                // BGRx, stride 4 * width
  std::vector<std::pair<int, int>> bands;       // first row, rows
  bool ok = false;
  // Rows run top down with no padding, so pixel (x, y) starts at byte (y * width + x) * 4. The
  // size_t cast widens the product before it can overflow int. Coordinates are not checked against
  // the page.
  const unsigned char* at(int x, int y) const { return &px[(size_t(y) * width + x) * 4]; }
};

// Runs renderPageBanded with a sink that accepts every band and copies it to its place in one
// full-page buffer. The EXPECT calls inside the sink check each band's stride and geometry, so
// every test using this helper checks them too. When ok is false, px may be only partly filled.
Rendered render(const PdfRender::Document& doc, int page, int w, int h, size_t maxBandBytes, bool grey = false) {
  Rendered r;
  r.width = w;
  r.height = h;
  // The filler 0x5A is neither the white of paper nor the black of ink, so rows that were never
  // delivered stand out in exact colour checks.
  r.px.assign(size_t(w) * h * 4, 0x5A);
  r.ok = doc.renderPageBanded(page, w, h, maxBandBytes, grey,
                              [&](const unsigned char* px, int stride, int first, int rows,
                                  const PdfRender::PageGeometry& g) {
                                EXPECT_EQ(stride, 4 * w);
                                // The geometry describes the whole page, not the band: a band of
                                // 13 rows still reports the page's full height.
                                EXPECT_EQ(g.width, w);
                                EXPECT_EQ(g.height, h);
                                EXPECT_EQ(g.format, PdfRender::Bgrx);
                                // The pixels must be copied before the sink returns, because the
                                // document reuses the band's memory afterwards. The row offset
                                // comes from first, not from the order of calls, so a band with a
                                // wrong first row ends up in the wrong place and fails the pixel
                                // checks.
                                memcpy(&r.px[size_t(first) * stride], px, size_t(stride) * rows);
                                r.bands.emplace_back(first, rows);
                                return true;
                              });
  return r;
}

// Takes the wanted colour as red, green, blue, while the pixel is stored blue first, hence px[2]
// for red. The tolerance applies to each channel separately, and 0 asks for an exact match. The
// fourth byte is ignored.
bool isColour(const unsigned char* px, int r, int g, int b, int tol = 8) {
  return std::abs(px[2] - r) <= tol && std::abs(px[1] - g) <= tol && std::abs(px[0] - b) <= tol;
}

// Dark pixels in [x0, x1) x [y0, y1).
int darkPixels(const Rendered& r, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = r.at(x, y);
      // The weights 29, 150 and 77 add up to 256, so the shift by 8 brings the sum back to 0..255.
      // Pure red gives 77 * 255 >> 8 = 76 and counts as dark, while pure green gives 149 and does
      // not.
      if ((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8 < 128) ++n;
    }
  return n;
}

// 200 x 100 pt page with a black square from (50,25) to (100,75) in PDF space.
std::string rectPdf() { return tw_test::pdfPages(200, 100, {"0 g 50 25 50 50 re f"}); }


std::string readData(const std::string& name) {
  return tw_test::readFile(std::string(TW_SOURCE_DIR) + "/tests/data/pdf/" + name);
}

class PdfRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink goes in before available(), because that call may load the library and log lines
    // that tests look for.
    PdfRender::setLogSink(captureLine);
    // A failed ASSERT in SetUp skips the test body, so no test of this fixture runs without a
    // loaded library.
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  }
  void TearDown() override { PdfRender::setLogSink(nullptr); }
};

}  // namespace

// Follows the library through its whole life in one process: loaded on first use, then shut down,
// after which it stays unavailable.
TEST(PdfRenderLoad, LoadsFromTheProgramFolderOnce) {
  PdfRender::setLogSink(captureLine);
  EXPECT_TRUE(PdfRender::available());
  EXPECT_EQ(PdfRender::lastError(), "");
  EXPECT_TRUE(logged("[PdfRender] PDFium loaded - PDFs rasterise in memory, in bands"));
  EXPECT_FALSE(logged("[PdfRender] this PDFium cannot flatten forms: filled fields will not print"));
  // With no failed open behind it, the description falls back to the general sentence rather than
  // naming a cause.
  EXPECT_EQ(PdfRender::describeLoadFailure(), "This PDF could not be opened.");
  PdfRender::shutdown();
  // Asking again after shutdown must not load the library a second time, and a document made from
  // a valid PDF must simply stay closed.
  EXPECT_FALSE(PdfRender::available());
  Bytes b{rectPdf()};
  PdfRender::Document doc(b.p(), b.data.size());
  EXPECT_FALSE(doc.isOpen());
  PdfRender::setLogSink(nullptr);
}

TEST(PdfRenderLoad, AbsentLibraryIsNotRetried) {
  // The folder has to be set before the first available() call, since that first answer is the one
  // that is kept. This needs a process in which the library has not been tried yet.
  PdfRender::setLibraryFolder(tw_test::makeTempDir("nolib"));
  EXPECT_FALSE(PdfRender::available());
  EXPECT_EQ(PdfRender::lastError(), "PDFium library not found next to the executable");
  // Even once a library is where it would be looked for, the answer stands.
  PdfRender::setLibraryFolder(TW_PDFIUM_VARIANTS_DIR);
  EXPECT_FALSE(PdfRender::available());
  EXPECT_EQ(PdfRender::lastError(), "PDFium library not found next to the executable");
  // The PDF itself is valid, so the closed document and the page count of -1 come from the absent
  // library alone.
  Bytes b{rectPdf()};
  PdfRender::Document doc(b.p(), b.data.size());
  EXPECT_FALSE(doc.isOpen());
  EXPECT_EQ(doc.pageCount(), -1);
}

TEST(PdfRenderLoad, MissingRequiredFunctionRefusesTheLibrary) {
  // This variant is found, but it lacks a function that rendering needs. The error must name that
  // function instead of saying that the library was not found.
  PdfRender::setLibraryFolder(std::string(TW_PDFIUM_VARIANTS_DIR) + "/pdfium-no-render");
  EXPECT_FALSE(PdfRender::available());
  EXPECT_EQ(PdfRender::lastError(), "PDFium is missing FPDF_RenderPageBitmap");
}

// Without the form functions (all five, or only the flatten) the library
// still loads and renders, and says that fields cannot be merged.
class PdfRenderFormless : public ::testing::TestWithParam<const char*> {};
// The same body runs once for each variant folder. Missing form functions must cost a warning
// only, so both the warning and the normal load line are expected.
TEST_P(PdfRenderFormless, LoadsAndRenders) {
  PdfRender::setLogSink(captureLine);
  PdfRender::setLibraryFolder(std::string(TW_PDFIUM_VARIANTS_DIR) + "/" + GetParam());
  ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
  EXPECT_TRUE(logged("[PdfRender] this PDFium cannot flatten forms: filled fields will not print"));
  EXPECT_TRUE(logged("[PdfRender] PDFium loaded - PDFs rasterise in memory, in bands"));
  Bytes b{rectPdf()};
  PdfRender::Document doc(b.p(), b.data.size());
  ASSERT_TRUE(doc.isOpen());
  Rendered r = render(doc, 0, 200, 100, 1 << 20);
  ASSERT_TRUE(r.ok);
  // Pixel (75, 50) is the centre of the square, which covers columns 50 to 99 and rows 25 to 74 at
  // one pixel per point.
  EXPECT_TRUE(isColour(r.at(75, 50), 0, 0, 0));
  PdfRender::setLogSink(nullptr);
}
INSTANTIATE_TEST_SUITE_P(Variants, PdfRenderFormless, ::testing::Values("pdfium-no-forms", "pdfium-no-flatten"));

TEST_F(PdfRenderTest, OpenFailuresGiveTheCustomerSentence) {
  const std::string valid = rectPdf();
  // An encryption dictionary naming a handler nobody knows.
  const std::string unknownHandler = tw_test::pdfFile(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
       "<< /Filter /FooBarXY /V 1 /R 2 /O (0123456789abcdef0123456789abcdef) "
       "/U (0123456789abcdef0123456789abcdef) /P -4 >>"},
      "/Encrypt 4 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] ");
  // code is the PDFium error number expected in the log, and sentence is the text meant for the
  // customer. Several causes share one code and one sentence: garbage, a file cut in half and a
  // nine-byte stub all give 3.
  struct Case {
    const char* name;
    std::string bytes;
    unsigned long code;
    const char* sentence;
  };
  const char* kFormat = "This file is not a valid PDF, or it is damaged.";
  const char* kPassword = "This PDF is password-protected. Remove the password and send it again.";
  const Case cases[] = {
      {"aes256 user password", readData("locked_aes256.pdf"), 4, kPassword},
      {"rc4 user password", readData("locked_rc4_40.pdf"), 4, kPassword},
      {"unknown security handler", unknownHandler, 5, "This PDF has security settings that prevent printing."},
      {"garbage", std::string(4000, 'x'), 3, kFormat},
      {"truncated at half", valid.substr(0, valid.size() / 2), 3, kFormat},
      {"nine bytes", valid.substr(0, 9), 3, kFormat},
  };
  for (const Case& c : cases) {
    // Empty input would not open either, but for a different reason, so a test data file that
    // could not be read must not pass as a case.
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    Bytes b{c.bytes};
    PdfRender::Document doc(b.p(), b.data.size());
    EXPECT_FALSE(doc.isOpen()) << c.name;
    EXPECT_EQ(PdfRender::describeLoadFailure(), c.sentence) << c.name;
    EXPECT_TRUE(logged("[PdfRender] could not parse the document (PDFium error " + std::to_string(c.code) + ")"))
        << c.name;
    // Every call on a closed document gives its failure value.
    double w = 0, h = 0;
    EXPECT_EQ(doc.pageCount(), -1);
    EXPECT_FALSE(doc.asksActualSize());
    EXPECT_FALSE(doc.pageSizePoints(0, &w, &h));
    // The size and band limit are valid here, so only the closed document can be the cause of the
    // refusal. The generic lambda takes whatever arguments the sink type passes.
    EXPECT_FALSE(doc.renderPageBanded(0, 10, 10, 1000, false, [](auto...) { return true; }));
  }
  // An owner password alone does not stop opening.
  Bytes owner{readData("owner_only.pdf")};
  PdfRender::Document doc(owner.p(), owner.data.size());
  EXPECT_TRUE(doc.isOpen());
  EXPECT_EQ(doc.pageCount(), 1);
}

TEST_F(PdfRenderTest, PageSizesInPointsWithRotation) {
  struct Case {
    std::string pdf;
    double w, h;
  };
  // The expected sizes are those of the page as shown: a quarter turn swaps the sides, and a crop
  // box replaces the media box. The last case crops 612 x 792 to 306 x 396 and then turns it,
  // giving 396 x 306.
  const Case cases[] = {
      {tw_test::pdfPages(595.276, 841.89, {""}), 595.276, 841.89},
      {tw_test::pdfPages(612, 792, {""}), 612, 792},
      {tw_test::pdfPages(612, 792, {""}, "", "/Rotate 90"), 792, 612},
      {tw_test::pdfPages(612, 792, {""}, "", "/Rotate 270 /CropBox [0 0 306 396]"), 396, 306},
  };
  for (const Case& c : cases) {
    Bytes b{c.pdf};
    PdfRender::Document doc(b.p(), b.data.size());
    ASSERT_TRUE(doc.isOpen());
    double w = 0, h = 0;
    ASSERT_TRUE(doc.pageSizePoints(0, &w, &h));
    EXPECT_NEAR(w, c.w, 0.5);
    EXPECT_NEAR(h, c.h, 0.5);
    // Each document has one page, so index 1 is just past the end. The line after it checks that a
    // null output pointer is refused, not written through.
    EXPECT_FALSE(doc.pageSizePoints(1, &w, &h));
    EXPECT_FALSE(doc.pageSizePoints(0, nullptr, &h));
  }
}

TEST_F(PdfRenderTest, PixelsLandWhereThePageDrawsThem) {
  Bytes b{rectPdf()};
  // At twice the page's point size, in bands of 13 rows; and at twenty
  // times, a page whose first white is painted by several threads in
  // uneven shares.
  for (int scale : {2, 20}) {
    PdfRender::Document doc(b.p(), b.data.size());
    ASSERT_TRUE(doc.isOpen());
    EXPECT_EQ(doc.pageCount(), 1);
    const int w = 200 * scale, h = 100 * scale;
    // Thirteen rows do not divide either height, so the last band is short: 200 rows make 16 bands
    // with 5 rows in the last, and 2000 rows make 154 with 11 in the last.
    Rendered r = render(doc, 0, w, h, size_t(13) * w * 4);
    ASSERT_TRUE(r.ok);
    long black = 0, white = 0, other = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // PDF space counts upwards and rows count downwards, but the square sits midway up the
        // page, so its rows are 25 to 75 either way. An upside-down page would pass here; the
        // rotated page below is what catches a wrong orientation.
        const bool inside = x >= 50 * scale && x < 100 * scale && y >= 25 * scale && y < 75 * scale;
        const unsigned char* p = r.at(x, y);
        // The tolerance of 0 puts a softened edge pixel or an undelivered row into other. The
        // edges fall on whole pixels at both scales, so at scale 2 exactly 10000 black and 70000
        // white pixels must come out.
        if (inside && isColour(p, 0, 0, 0, 0)) ++black;
        else if (!inside && isColour(p, 255, 255, 255, 0)) ++white;
        else ++other;
      }
    EXPECT_EQ(black, 2500L * scale * scale) << "scale " << scale;
    EXPECT_EQ(other, 0) << "scale " << scale;
    EXPECT_EQ(white, 20000L * scale * scale - 2500L * scale * scale) << "scale " << scale;
  }

  // A rotated page turns its content: the marker at the media box's lower
  // left shows at the top left.
  Bytes rot{tw_test::pdfPages(612, 792, {"1 0 0 rg 0 0 100 50 re f"}, "", "/Rotate 90")};
  PdfRender::Document rd(rot.p(), rot.data.size());
  Rendered rr = render(rd, 0, 792, 612, 1 << 20);
  ASSERT_TRUE(rr.ok);
  // Turned clockwise, the marker of 100 x 50 points becomes 50 wide and 100 high in the top left
  // corner. The three probes lie inside it, below it and to its right; the last would be red if
  // the marker had moved without turning.
  EXPECT_TRUE(isColour(rr.at(25, 50), 255, 0, 0));
  EXPECT_TRUE(isColour(rr.at(25, 150), 255, 255, 255));
  EXPECT_TRUE(isColour(rr.at(75, 50), 255, 255, 255));
}

TEST_F(PdfRenderTest, BandsEqualTheWholePageByteForByte) {
  Bytes b{tw_test::busyPdf()};
  PdfRender::Document doc(b.p(), b.data.size());
  ASSERT_TRUE(doc.isOpen());
  const int w = 1275, h = 1650;  // Letter at 150 dpi
  for (bool grey : {false, true}) {
    // The limit equals the size of the page, so this render comes as a single band and serves as
    // the reference for the cut ones.
    Rendered whole = render(doc, 0, w, h, size_t(w) * h * 4, grey);
    ASSERT_TRUE(whole.ok);
    ASSERT_EQ(whole.bands.size(), 1u);
    int nonWhite = 0;
    // Counts the pixels whose blue or red is not 255. The page must carry plenty of ink, or two
    // blank renders would compare equal and prove nothing.
    for (size_t i = 0; i < whole.px.size(); i += 4) nonWhite += whole.px[i] != 255 || whole.px[i + 2] != 255;
    EXPECT_GT(nonWhite, 10000);
    // A row takes 5100 bytes, so these limits give bands of 1, 7, 411 and 1649 rows. With 411 rows
    // there are five bands, the last of 6 rows; with 1649 the second band is a single row.
    for (size_t band : {size_t(0), size_t(7) * w * 4, size_t(2) << 20, size_t(w) * 4 * 1649}) {
      Rendered banded = render(doc, 0, w, h, band, grey);
      ASSERT_TRUE(banded.ok);
      // A limit below one row still counts as one row, which also keeps the division in the next
      // check from dividing by zero.
      const size_t rowsPerBand = std::max<size_t>(1, band / (size_t(w) * 4));
      EXPECT_EQ(banded.bands.size(), (h + rowsPerBand - 1) / rowsPerBand);
      int next = 0;
      // Bands must follow each other from the top without gap or overlap, and end exactly at the
      // page height.
      for (auto [first, rows] : banded.bands) {
        EXPECT_EQ(first, next);
        EXPECT_LE(size_t(rows), rowsPerBand);
        next = first + rows;
      }
      EXPECT_EQ(next, h);
      // Compares all four bytes of each pixel, so a difference in the unused fourth byte fails as
      // well.
      EXPECT_TRUE(banded.px == whole.px) << "band bytes " << band << " grey " << grey;
    }
  }
}

// A document keeps its page bitmap and paints each band white again once it
// is handed out; whatever came before, every page must start on clean paper.
TEST_F(PdfRenderTest, EachPageStartsOnCleanPaper) {
  // Page 0 is all black, page 1 is blank, page 2 has a square in the middle and page 3 a red strip
  // at the left. Ink left over from page 0 would show best on page 1, which is why the steps often
  // go from one to the other.
  Bytes b{tw_test::pdfPages(200, 100, {"0 g 0 0 200 100 re f", "", "0 g 50 25 50 50 re f", "1 0 0 rg 0 0 20 100 re f"})};
  struct Step {
    int page, w, h;
    bool grey;
    int stopAfterBands;  // 0: the whole page; n: the sink refuses band n + 1
  };
  const Step steps[] = {
      {0, 400, 200, false, 0}, {1, 400, 200, false, 0},  // ink everywhere, then nothing
      {0, 400, 200, false, 2}, {1, 400, 200, false, 0},  // a page given up after two bands
      {2, 400, 200, true, 0},  {0, 200, 100, false, 0},  // grey; a smaller page
      {1, 400, 200, false, 0}, {3, 600, 300, false, 0},  // back to the first size; a larger one
      {0, 600, 300, false, 1}, {2, 600, 300, false, 0},
  };
  // This one document lives through all the steps. What it keeps from one page to the next is the
  // thing under test, so it must not be made anew inside the loop.
  PdfRender::Document doc(b.p(), b.data.size());
  ASSERT_TRUE(doc.isOpen());
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& s = steps[i];
    const size_t band = size_t(13) * s.w * 4;
    if (s.stopAfterBands) {
      int taken = 0;
      EXPECT_FALSE(doc.renderPageBanded(s.page, s.w, s.h, band, s.grey,
                                        [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
                                          // With stopAfterBands at 2, calls 1 and 2 return true
                                          // and call 3 returns false, which makes the whole render
                                          // fail. A page of 200 rows has 16 bands, so there is a
                                          // third one to refuse.
                                          return ++taken <= s.stopAfterBands;
                                        }));
      // An abandoned page has no picture to compare. Its effect shows in the next step, which must
      // still match a fresh document.
      continue;
    }
    // A document that has drawn nothing before gives the reference, made with the same page, size,
    // band limit and grey setting.
    PdfRender::Document fresh(b.p(), b.data.size());
    const Rendered want = render(fresh, s.page, s.w, s.h, band, s.grey);
    const Rendered got = render(doc, s.page, s.w, s.h, band, s.grey);
    ASSERT_TRUE(want.ok && got.ok) << "step " << i;
    EXPECT_TRUE(got.px == want.px) << "step " << i;
  }
}

TEST_F(PdfRenderTest, PagesWiderThanOneSurfaceRenderInTiles) {
  // 40000 pixels across is more than one cairo surface can hold.
  Bytes b{tw_test::pdfPages(4000, 10, {"0 g 2000 0 1000 10 re f"})};
  PdfRender::Document doc(b.p(), b.data.size());
  // The limit holds four rows of 160000 bytes, so ten rows come as bands of 4, 4 and 2.
  Rendered r = render(doc, 0, 40000, 10, 40000 * 4 * 4);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bands.size(), 3u);
  for (int y : {0, 5, 9})
    for (int x : {0, 19990, 20010, 25000, 32766, 32767, 32768, 29990, 30010, 39999}) {
      const bool black = x >= 20000 && x < 30000;
      EXPECT_TRUE(isColour(r.at(x, y), black ? 0 : 255, black ? 0 : 255, black ? 0 : 255)) << x << "," << y;
    }
}

TEST_F(PdfRenderTest, ZeroBandBytesGiveOneRowBands) {
  Bytes b{rectPdf()};
  PdfRender::Document doc(b.p(), b.data.size());
  Rendered r = render(doc, 0, 10, 3, 0);
  ASSERT_TRUE(r.ok);
  const std::vector<std::pair<int, int>> want = {{0, 1}, {1, 1}, {2, 1}};
  EXPECT_EQ(r.bands, want);
  // A band limit below one row still delivers whole rows, each larger than
  // the limit; the node's band check takes such a band, one row at a time.
  Rendered narrow = render(doc, 0, 100, 2, 100);
  EXPECT_EQ(narrow.bands.size(), 2u);
  PdfRender::BandFormat f;
  // A row of 100 pixels takes 400 bytes, four times the limit of 100. It is accepted because it is
  // a single row; the same limit refuses two rows of 800 bytes on the next line.
  EXPECT_TRUE(PdfRender::acceptBand(false, false, 100, 2, 0, 1, 400, 400, 100, &f));
  EXPECT_FALSE(PdfRender::acceptBand(false, false, 100, 2, 0, 2, 400, 800, 100, &f));
}

TEST_F(PdfRenderTest, GreyOutputHasEqualChannels) {
  Bytes b{tw_test::pdfPages(200, 100, {"1 0 0 rg 0 0 100 100 re f 0 1 0 rg 100 0 100 100 re f"})};
  PdfRender::Document doc(b.p(), b.data.size());
  // Nine rows to a band do not divide 100, so the grey conversion also runs on a short last band
  // of one row.
  Rendered r = render(doc, 0, 200, 100, 800 * 9, true);
  ASSERT_TRUE(r.ok);
  for (size_t i = 0; i < r.px.size(); i += 4) {
    ASSERT_EQ(r.px[i], r.px[i + 1]) << i;
    ASSERT_EQ(r.px[i], r.px[i + 2]) << i;
  }
  // Full red weighs 77 * 255 >> 8 = 76 and full green 150 * 255 >> 8 = 149. The small tolerance
  // leaves the exact formula to the next test.
  EXPECT_NEAR(r.at(50, 50)[0], 76, 2);
  EXPECT_NEAR(r.at(150, 50)[0], 149, 2);
}

TEST_F(PdfRenderTest, GreyIsTheLumaOfTheColourRenderExactly) {
  // However the page is cut (one band, bands from one cached render, tiles
  // of a page too wide to keep), every grey pixel is the plain luma of the
  // colour pixel, the fourth byte kept.
  struct Case {
    const char* name;
    std::string pdf;
    int w, h;
    size_t maxBand;
  };
  const Case cases[] = {
      {"one band", tw_test::busyPdf(), 612, 792, 612 * 4 * 792},
      {"cached bands", tw_test::busyPdf(), 612, 792, 612 * 4 * 37},
      {"odd width", tw_test::busyPdf(), 613, 300, 613 * 4 * 7},
      {"tiles", tw_test::pdfPages(4000, 10, {"1 0 0 rg 2000 0 1000 10 re f 0 0 1 rg 100 2 50 5 re f"}), 40000, 10,
       40000 * 4 * 4},
  };
  for (const Case& c : cases) {
    Bytes b{c.pdf};
    PdfRender::Document doc(b.p(), b.data.size());
    Rendered colour = render(doc, 0, c.w, c.h, c.maxBand, false);
    // Same document, size and limit as the colour render, so the two buffers line up pixel for
    // pixel and differ only by the conversion.
    Rendered grey = render(doc, 0, c.w, c.h, c.maxBand, true);
    ASSERT_TRUE(colour.ok && grey.ok) << c.name;
    size_t bad = 0;
    // Stops after five bad pixels, so that a broken conversion does not flood the output with a
    // failure for every pixel.
    for (size_t i = 0; i < colour.px.size() && bad < 5; i += 4) {
      const unsigned char* p = &colour.px[i];
      const unsigned char y = static_cast<unsigned char>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
      if (grey.px[i] != y || grey.px[i + 1] != y || grey.px[i + 2] != y || grey.px[i + 3] != p[3]) {
        ADD_FAILURE() << c.name << " pixel " << i / 4;
        ++bad;
      }
    }
  }
}

TEST_F(PdfRenderTest, Grey8BandsAreTheLumaOfTheColourBands) {
  // Grey8 bands hold the same rows as colour bands would, each byte the luma
  // of the colour pixel and the row padded with zeros, however the page is
  // made: cut from one render, drawn in tiles, or (a page too large to hold
  // whole) rendered band by band.
  struct Case {
    const char* name;
    std::string pdf;
    int w, h;
    size_t maxBand;
  };
  const std::string wide = tw_test::pdfPages(4000, 10, {"1 0 0 rg 2000 0 1000 10 re f 0 0 1 rg 100 2 50 5 re f"});
  // The size 601.3 x 200.7 puts edges between whole pixels, giving blended colours to convert as
  // well as flat ones. At 8000 x 5600 the page would take about 179 MB as colour, and 2 MiB holds
  // 65 of its rows.
  const std::string large =
      tw_test::pdfPages(800, 560, {"1 0 0 rg 0 0 400 560 re f 0.2 0.7 0.3 rg 100 100 601.3 200.7 re f"});
  const Case cases[] = {
      {"one band", tw_test::busyPdf(), 612, 792, 612 * 4 * 792},
      {"cut from one render", tw_test::busyPdf(), 612, 792, 612 * 4 * 37},
      {"odd width", tw_test::busyPdf(), 613, 300, 613 * 4 * 7},
      {"tiles", wide, 40000, 10, 40000 * 4 * 4},
      {"band by band", large, 8000, 5600, size_t(2) << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b{c.pdf};
    PdfRender::Document doc(b.p(), b.data.size());
    // Rows are padded to a multiple of four bytes: a width of 613 gives a stride of 616, with
    // three padding bytes at the end of each row.
    const int greyStride = PdfRender::grey8Stride(c.w);
    // The filler is not zero, so padding bytes that the renderer failed to clear are caught when
    // they are compared with 0.
    std::vector<unsigned char> grey(size_t(greyStride) * c.h, 0x5A);
    std::vector<std::pair<int, int>> greyBands;
    // The trailing true asks for one byte per pixel. Without it, grey output would still come as
    // four bytes with equal channels, as the other grey tests expect.
    ASSERT_TRUE(doc.renderPageBanded(
        0, c.w, c.h, c.maxBand, true,
        [&](const unsigned char* px, int stride, int first, int rows, const PdfRender::PageGeometry& g) {
          EXPECT_EQ(stride, greyStride);
          EXPECT_EQ(g.format, PdfRender::Grey8);
          memcpy(&grey[size_t(first) * greyStride], px, size_t(stride) * rows);
          greyBands.emplace_back(first, rows);
          return true;
        },
        true));
    std::vector<std::pair<int, int>> colourBands;
    size_t bad = 0;
    // The colour page is never stored whole: each band is compared with the saved grey rows inside
    // the sink. The grey render therefore has to come first.
    ASSERT_TRUE(doc.renderPageBanded(
        0, c.w, c.h, c.maxBand, false,
        [&](const unsigned char* px, int stride, int first, int rows, const PdfRender::PageGeometry&) {
          colourBands.emplace_back(first, rows);
          for (int r = 0; r < rows && bad < 5; ++r) {
            const unsigned char* g = &grey[size_t(first + r) * greyStride];
            for (int x = 0; x < greyStride && bad < 5; ++x) {
              const unsigned char* p = px + size_t(r) * stride + 4 * size_t(x);
              // Beyond the page width the wanted value is the zero padding, and p is not read
              // there, since it would point past the colour row.
              const int want = x < c.w ? (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8 : 0;
              if (g[x] != want) {
                ADD_FAILURE() << "row " << first + r << " x " << x << ": " << int(g[x]) << " not " << want;
                ++bad;
              }
            }
          }
          return true;
        }));
    // The limit must cut both forms at the same rows although a grey row is about a quarter of the
    // size. With room for 37 colour rows, a grey band also has 37 rows, not four times as many.
    EXPECT_EQ(greyBands, colourBands);
  }
}

TEST_F(PdfRenderTest, AnnotationsDrawnAsPrinted) {
  // Square annotations with their own appearance: Print, none, NoView+Print,
  // Hidden+Print.
  struct Annot {
    // The value of /F, a sum of bits: 2 hides, 4 prints and 32 hides on screen only. So 36 prints
    // although a viewer would not show it, and 6 does not print because hiding wins over printing.
    int flags;
    const char* rgb;
    bool printed;
  };
  const Annot annots[] = {{4, "1 0 0", true}, {0, "0 1 0", false}, {36, "0 0 1", true}, {6, "1 0 1", false}};
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "", tw_test::pdfStream("", "")};
  std::string refs;
  for (int i = 0; i < 4; ++i) {
    const int x = 50 + i * 130;
    // Object numbers start at 1 and follow the order in the list, so the next object gets size +
    // 1. The first annotation is object 5 with its appearance as object 6, then come 7 and 8, and
    // so on.
    const int annotObj = int(objs.size()) + 1;
    objs.push_back("<< /Type /Annot /Subtype /Square /Rect [" + std::to_string(x) + " 500 " + std::to_string(x + 100) +
                   " 600] /F " + std::to_string(annots[i].flags) + " /C [" + annots[i].rgb + "] /AP << /N " +
                   std::to_string(annotObj + 1) + " 0 R >> >>");
    objs.push_back(tw_test::pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 100 100]",
                                      std::string(annots[i].rgb) + " rg 0 0 100 100 re f"));
    refs += std::to_string(annotObj) + " 0 R ";
  }
  // The page is object 3, left empty until now because its /Annots list needs the numbers given
  // out in the loop.
  objs[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [" + refs + "] >>";
  Bytes b{tw_test::pdfFile(objs)};
  PdfRender::Document doc(b.p(), b.data.size());
  ASSERT_TRUE(doc.isOpen());
  Rendered r = render(doc, 0, 612, 792, 612 * 4 * 50);
  ASSERT_TRUE(r.ok);
  const int colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 255}};
  for (int i = 0; i < 4; ++i) {
    // The middle of each square: 50 points in from its left edge, and 792 - 550 = row 242 from the
    // top.
    const unsigned char* p = r.at(100 + i * 130, 792 - 550);
    if (annots[i].printed)
      EXPECT_TRUE(isColour(p, colours[i][0], colours[i][1], colours[i][2])) << "flags " << annots[i].flags;
    else
      EXPECT_TRUE(isColour(p, 255, 255, 255)) << "flags " << annots[i].flags;
  }
}

TEST_F(PdfRenderTest, FilledFieldsPrintWithTheirValue) {
  // A text field at [100 500 400 540], without a border, in a document with
  // the form functions present (the flatten runs before rendering).
  auto form = [](bool needAppearances, bool withAp, const std::string& value, const std::string& apText) {
    const std::string helv = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    const std::string ap = tw_test::pdfStream(
        "/Type /XObject /Subtype /Form /BBox [0 0 300 40] /Resources << /Font << /Helv 5 0 R >> >>",
        apText.empty() ? "" : "/Tx BMC q BT /Helv 20 Tf 0 g 4 12 Td (" + apText + ") Tj ET Q EMC");
    const std::string widget = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (" + value +
                               ") /DA (/Helv 20 Tf 0 g) /Rect [100 500 400 540] /F 4 /P 3 0 R " +
                               (withAp ? "/AP << /N 7 0 R >> " : "") + ">>";
    return tw_test::pdfFile({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm 8 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [6 0 R] >>",
        tw_test::pdfStream("", ""),
        helv,
        widget,
        ap,
        "<< /Fields [6 0 R] /DR << /Font << /Helv 5 0 R >> >> /DA (/Helv 0 Tf 0 g) " +
            std::string(needAppearances ? "/NeedAppearances true " : "") + ">>",
    });
  };
  struct Case {
    const char* name;
    std::string pdf;
    bool text;
  };
  // A value must print whether it comes with a ready appearance or has to be drawn from /V, and in
  // the latter case even when the document does not set /NeedAppearances. An empty field must
  // leave no mark.
  const Case cases[] = {
      {"appearance stream", form(false, true, "TEXT FROM AP", "TEXT FROM AP"), true},
      {"no appearance stream", form(true, false, "VALUE NO AP", ""), true},
      {"no appearance stream, not asked for", form(false, false, "VALUE NO AP", ""), true},
      {"empty field", form(true, false, "", ""), false},
  };
  for (const Case& c : cases) {
    Bytes b{c.pdf};
    PdfRender::Document doc(b.p(), b.data.size());
    ASSERT_TRUE(doc.isOpen()) << c.name;
    Rendered r = render(doc, 0, 612, 792, 612 * 4 * 100);
    ASSERT_TRUE(r.ok) << c.name;
    // Page rows 252..292 hold the field; nothing else is on the page.
    const int inField = darkPixels(r, 100, 252, 400, 292);
    // Equal counts for the page and the field mean that no ink fell outside the field's rectangle.
    EXPECT_EQ(darkPixels(r, 0, 0, 612, 792), inField) << c.name;
    if (c.text) {
      EXPECT_GT(inField, 100) << c.name;
    } else {
      EXPECT_EQ(inField, 0) << c.name;
    }
  }
  EXPECT_FALSE(logged("[PdfRender] page 1: could not merge its form fields; printing the page without them"));
}

TEST_F(PdfRenderTest, PrintScalingPreference) {
  const std::string body = "0 g 0 0 10 10 re f";
  struct Case {
    const char* catalog;
    bool actual;
  };
  // Only /None asks for actual size. The explicit default and a catalog without the entry both
  // answer false.
  const Case cases[] = {{"/ViewerPreferences << /PrintScaling /None >>", true},
                        {"/ViewerPreferences << /PrintScaling /AppDefault >>", false},
                        {"", false}};
  for (const Case& c : cases) {
    Bytes b{tw_test::pdfPages(612, 792, {body}, c.catalog)};
    PdfRender::Document doc(b.p(), b.data.size());
    ASSERT_TRUE(doc.isOpen());
    EXPECT_EQ(doc.asksActualSize(), c.actual) << c.catalog;
  }
}

TEST_F(PdfRenderTest, RefusalsLeaveNothingHeld) {
  Bytes b{tw_test::pdfPages(200, 100, {"", ""})};
  PdfRender::Document doc(b.p(), b.data.size());
  ASSERT_EQ(doc.pageCount(), 2);
  int calls = 0;
  // Accepts the first band and refuses the second. The page would have ten bands, so a count of
  // exactly 2 shows that the sink is not called again after it refuses.
  auto stopSecond = [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return ++calls < 2; };
  EXPECT_FALSE(doc.renderPageBanded(1, 200, 100, 800 * 10, false, stopSecond));
  EXPECT_EQ(calls, 2);
  auto any = [](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return true; };
  EXPECT_FALSE(doc.renderPageBanded(2, 200, 100, 1000, false, any));
  // Page indexes start at 0 in calls but at 1 in the log, so index 2 is reported as page 3.
  EXPECT_TRUE(logged("[PdfRender] could not load page 3"));
  EXPECT_FALSE(doc.renderPageBanded(-1, 200, 100, 1000, false, any));
  EXPECT_FALSE(doc.renderPageBanded(0, 0, 100, 1000, false, any));
  EXPECT_FALSE(doc.renderPageBanded(0, 200, -1, 1000, false, any));
  // An empty sink is refused up front like a bad size, not called.
  EXPECT_FALSE(doc.renderPageBanded(0, 200, 100, 1000, false, PdfRender::BandSink()));
  // The lock is free again: the next render works, and after close the
  // document answers with its failure values.
  EXPECT_TRUE(render(doc, 0, 200, 100, 1 << 16).ok);
  doc.close();
  EXPECT_FALSE(doc.isOpen());
  EXPECT_EQ(doc.pageCount(), -1);
  EXPECT_FALSE(doc.renderPageBanded(0, 200, 100, 1000, false, any));
  // No data at all: closed, and no failure recorded.
  PdfRender::Document none(nullptr, 0);
  EXPECT_FALSE(none.isOpen());
  EXPECT_EQ(PdfRender::describeLoadFailure(), "This PDF could not be opened.");
}

TEST(PdfBandFormat, PackGrey8) {
  // Pixels are blue, green, red and a fourth byte. The first is pure red and gives 76; the last is
  // black with a fourth byte of 9, which must not count towards the grey.
  const unsigned char px[][4] = {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 9}};
  const int want[] = {76, 149, 28, 255, 0};
  for (int i = 0; i < 5; ++i) {
    // Filled with a value other than zero, so the checks on the padding show that the function
    // writes the zeros itself.
    unsigned char out[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    PdfRender::packGrey8(px[i], 4, 1, 1, out);
    EXPECT_EQ(out[0], want[i]);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[3], 0);
  }
  unsigned char untouched = 0xAB;
  // With no rows there is nothing to write, not even padding.
  PdfRender::packGrey8(px[0], 4, 1, 0, &untouched);
  EXPECT_EQ(untouched, 0xAB);
  EXPECT_EQ(PdfRender::grey8Stride(5), 8);
  EXPECT_EQ(PdfRender::grey8Stride(8), 8);
}

TEST(PdfBandFormat, AcceptBand) {
  // tag says that the band is marked as Grey8, and asked that Grey8 was requested. The other
  // fields describe the page, the band within it, its stride, its size in bytes and the largest
  // size allowed.
  struct Case {
    const char* name;
    bool tag, asked;
    int w, h, first, rows, stride;
    unsigned bytes;
    size_t max;
    bool ok;
    PdfRender::BandFormat format;
  };
  using PdfRender::Bgrx;
  using PdfRender::Grey8;
  const size_t M = 2097152;
  // A band must have the exact stride of its format, a size of stride times rows, and rows that
  // lie within the page. Only a single row may exceed the maximum. At width 1 both formats have a
  // stride of 4, so the tag must decide. In the last case 1073741824 * 5 wraps to 1073741824 in 32
  // bits and would match the stated size, so the product has to be taken in a wider type.
  const Case cases[] = {
      {"bgrx answering grey8", false, true, 5, 10, 0, 2, 20, 40, M, true, Bgrx},
      {"grey8 stride 8", true, true, 5, 10, 0, 2, 8, 16, M, true, Grey8},
      {"grey8 stride 5", true, true, 5, 10, 0, 2, 5, 10, M, false, Bgrx},
      {"grey8 stride 20", true, true, 5, 10, 0, 2, 20, 40, M, false, Bgrx},
      {"bgrx stride 8", false, false, 5, 10, 0, 2, 8, 16, M, false, Bgrx},
      {"grey8 not asked", true, false, 5, 10, 0, 2, 8, 16, M, false, Bgrx},
      {"bytes one over", false, false, 5, 10, 0, 2, 20, 41, M, false, Bgrx},
      {"past the page", false, false, 5, 10, 9, 2, 20, 40, M, false, Bgrx},
      {"last rows", false, false, 5, 10, 8, 2, 20, 40, M, true, Bgrx},
      {"2097153 bytes", false, false, 5, 200000, 0, 1, 20, 2097153, M, false, Bgrx},
      {"exactly max", false, false, 512, 2000, 0, 1024, 2048, 2097152, M, true, Bgrx},
      {"one row over max", false, false, 512, 2000, 0, 1025, 2048, 2099200, M, false, Bgrx},
      {"a single row wider than max", false, false, 600000, 10, 3, 1, 2400000, 2400000u, M, true, Bgrx},
      {"a single grey8 row wider than max", true, true, 600000, 10, 3, 1, 600000, 600000u, 1000, true, Grey8},
      {"two rows wider than max", false, false, 600000, 10, 3, 2, 2400000, 4800000u, M, false, Bgrx},
      {"a single row of the wrong size", false, false, 600000, 10, 3, 1, 2400000, 2400001u, M, false, Bgrx},
      {"width 1 grey8", true, true, 1, 10, 0, 1, 4, 4, M, true, Grey8},
      {"width 1 bgrx", false, true, 1, 10, 0, 1, 4, 4, M, true, Bgrx},
      {"zero width", false, false, 0, 10, 0, 1, 4, 4, M, false, Bgrx},
      {"zero rows", false, false, 1, 10, 0, 0, 4, 0, M, false, Bgrx},
      {"negative first row", false, false, 1, 10, -1, 1, 4, 4, M, false, Bgrx},
      {"overflowing end", false, false, 1, 10, 2147483647, 1, 4, 4, M, false, Bgrx},
      {"stride times rows wraps in 32 bits", false, false, 268435456, 10, 0, 5, 1073741824, 1073741824u, ~size_t(0),
       false, Bgrx},
  };
  for (const Case& c : cases) {
    PdfRender::BandFormat f = c.format == Bgrx ? Grey8 : Bgrx;  // the opposite, to see it written
    const bool ok = PdfRender::acceptBand(c.tag, c.asked, c.w, c.h, c.first, c.rows, c.stride, c.bytes, c.max, &f);
    EXPECT_EQ(ok, c.ok) << c.name;
    // The format is compared only for accepted bands; what a refusal leaves in f is not tested.
    if (ok) {
      EXPECT_EQ(f, c.format) << c.name;
    }
  }
  // The format output is optional: a null pointer must not stop a good band from being accepted.
  EXPECT_TRUE(PdfRender::acceptBand(false, false, 5, 10, 0, 2, 20, 40, M, nullptr));
}

TEST(PdfBandFormat, SelfTestLogsAllFourteenToTheLogFile) {
  Logger::init("tarnwick");
  tw_test::LogCapture cap;
  PdfRender::setLogSink(captureLine);
  EXPECT_EQ(PdfRender::runBandFormatSelfTest(), 0);
  PdfRender::setLogSink(nullptr);
  // The file is read back below, so the lines have to be written out first.
  Logger::flush();
  // Nothing beside the log: the PDF layer's own writer stays silent.
  EXPECT_TRUE(g_logLines.empty());
  EXPECT_EQ(cap.countPrefix(Logger::INFO, "[BandFormatSelfTest] PASS "), 14);
  EXPECT_EQ(cap.countPrefix("[BandFormatSelfTest] FAIL "), 0);

  const std::string file = tw_test::readFile(Logger::getLogFilePathStd());
  int inFile = 0;
  // Walks through the file by the level and source file at the head of each line, then looks for
  // the PASS text up to the end of that line. This ties each PASS to the right level and source
  // file, which a plain search for the text would not.
  for (std::size_t at = file.find("[INFO ] [pdf_render.cpp:"); at != std::string::npos;
       at = file.find("[INFO ] [pdf_render.cpp:", at + 1)) {
    const std::size_t eol = file.find('\n', at);
    inFile += file.substr(at, eol - at).find("] [BandFormatSelfTest] PASS ") != std::string::npos;
  }
  EXPECT_EQ(inFile, 14);
  // The newline in the search text pins the end of the message, so a longer line that begins the
  // same way does not match.
  EXPECT_NE(file.find("] [BandFormatSelfTest] PASS at width 1 the tag, not the stride, decides the format\n"),
            std::string::npos);
  EXPECT_NE(file.find("] [BandFormatSelfTest] PASS grey8 rows are padded to the DIB's 4-byte boundary\n"),
            std::string::npos);
}

// A Type 3 font without /FontMatrix draws glyphs a thousand times too large;
// the cached glyph images of a closed document must not stay behind, or a
// process that opens many such documents grows without bound. (Growth is
// checked as it goes, so a regression stops early instead of filling memory.)
TEST_F(PdfRenderTest, HostileType3DocumentsLeaveMemoryBounded) {
  const std::string pdf = tw_test::readFile(tw_test::dataFile("hostile/type3_no_fontmatrix.pdf"));
  ASSERT_FALSE(pdf.empty());
  const long before = tw_test::rssKb();
  // A reading of zero or less would make the growth figures meaningless.
  ASSERT_GT(before, 0);
  long grownKb = 0;
  // The value -1 means that nothing has been rendered yet. The first render sets the count that
  // all later ones must repeat, so memory cannot be kept low by dropping the glyph.
  int dark = -1;
  for (int i = 0; i < 256; ++i) {
    PdfRender::Document doc(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
    ASSERT_TRUE(doc.isOpen());
    const Rendered r = render(doc, 0, 50, 50, 1 << 20);  // the 200 pt page at 18 dpi
    ASSERT_TRUE(r.ok);
    const int d = darkPixels(r, 0, 0, 50, 50);
    if (dark < 0) dark = d;
    ASSERT_EQ(d, dark) << "render " << i << " differs from the first";
    // Closed by hand before the measurement, because the destructor runs only at the end of the
    // loop body, after the memory has been read.
    doc.close();
    grownKb = tw_test::rssKb() - before;
    // The limit of 64 MiB is for the total since the start, not for one document. Over 256
    // documents that leaves an average of 256 KiB each.
    ASSERT_LT(grownKb, 64 * 1024) << "resident size grew by " << grownKb << " KiB after " << i + 1 << " documents";
  }
  EXPECT_GT(dark, 0);  // the oversized glyph does reach the page
  std::printf("resident size grew by %ld KiB over 256 documents\n", grownKb);
}
