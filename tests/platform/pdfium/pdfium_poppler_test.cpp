// The PDFium-compatible library's bitmaps as a PDFium caller uses them: parts
// of a page drawn into bitmaps of any offset and stride, on any paper, equal
// to the same pixels of the whole page, so that bands meet without a seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/pdfium/fpdf_api.h"
#include "platform/program_dir.h"
#include "support/pdf_writer.h"

namespace {

struct Shim {
  decltype(&FPDF_InitLibrary) init = nullptr;
  decltype(&FPDF_LoadMemDocument64) load = nullptr;
  decltype(&FPDF_CloseDocument) close = nullptr;
  decltype(&FPDF_LoadPage) loadPage = nullptr;
  decltype(&FPDF_ClosePage) closePage = nullptr;
  decltype(&FPDFBitmap_CreateEx) create = nullptr;
  decltype(&FPDFBitmap_FillRect) fill = nullptr;
  decltype(&FPDFBitmap_Destroy) destroy = nullptr;
  decltype(&FPDF_RenderPageBitmap) render = nullptr;
};

template <typename T>
void bindShim(void* lib, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(platform::librarySymbol(lib, name));
  ASSERT_NE(*slot, nullptr) << name;
}

class PdfiumPoppler : public ::testing::Test {
 protected:
  void SetUp() override {
    void* lib = platform::loadLibrary((platform::programDir() + "/libpdfium.so").c_str());
    ASSERT_NE(lib, nullptr);
    bindShim(lib, "FPDF_InitLibrary", &api.init);
    bindShim(lib, "FPDF_LoadMemDocument64", &api.load);
    bindShim(lib, "FPDF_CloseDocument", &api.close);
    bindShim(lib, "FPDF_LoadPage", &api.loadPage);
    bindShim(lib, "FPDF_ClosePage", &api.closePage);
    bindShim(lib, "FPDFBitmap_CreateEx", &api.create);
    bindShim(lib, "FPDFBitmap_FillRect", &api.fill);
    bindShim(lib, "FPDFBitmap_Destroy", &api.destroy);
    bindShim(lib, "FPDF_RenderPageBitmap", &api.render);
    api.init();
    bytes = tw_test::busyPdf();
    doc = api.load(bytes.data(), bytes.size(), nullptr);
    ASSERT_NE(doc, nullptr);
    page = api.loadPage(doc, 0);
    ASSERT_NE(page, nullptr);
  }
  void TearDown() override {
    if (page) api.closePage(page);
    if (doc) api.close(doc);
  }

  // Renders (x, y, w, h) of the page shown at kW x kH into a bitmap of that
  // size over memory at `offset` bytes past alignment with `pad` bytes after
  // each row, filled with `paper` first; the pixels, without the padding.
  std::vector<unsigned char> part(int x, int y, int w, int h, int flags, size_t offset, int pad,
                                  FPDF_DWORD paper = 0xFFFFFFFFul) {
    const int stride = 4 * w + pad;
    std::vector<unsigned char> mem(offset + size_t(stride) * h, 0x5A);
    FPDF_BITMAP bmp = api.create(w, h, FPDFBitmap_BGRx, mem.data() + offset, stride);
    EXPECT_NE(bmp, nullptr);
    api.fill(bmp, 0, 0, w, h, paper);
    api.render(bmp, page, -x, -y, kW, kH, 0, flags);
    api.destroy(bmp);
    std::vector<unsigned char> out;
    for (int row = 0; row < h; ++row) {
      const unsigned char* from = mem.data() + offset + size_t(row) * stride;
      out.insert(out.end(), from, from + 4 * w);
    }
    return out;
  }

  static constexpr int kW = 612, kH = 792;  // 72 dpi
  Shim api;
  std::string bytes;
  FPDF_DOCUMENT doc = nullptr;
  FPDF_PAGE page = nullptr;
};

TEST_F(PdfiumPoppler, PartsOfAPageMatchTheWholePageInAnyBitmap) {
  for (int flags : {FPDF_ANNOT | FPDF_PRINTING, FPDF_ANNOT | FPDF_PRINTING | FPDF_GRAYSCALE}) {
    const std::vector<unsigned char> whole = part(0, 0, kW, kH, flags, 0, 0);
    int ink = 0;
    for (size_t i = 0; i < whole.size(); i += 4) ink += whole[i] != 255 || whole[i + 1] != 255;
    ASSERT_GT(ink, 5000);
    struct Case {
      int x, y, w, h;
      size_t offset;
      int pad;
      FPDF_DWORD paper;
    };
    const Case cases[] = {
        {0, 0, kW, 1, 0, 0, 0xFFFFFFFFul},      // one row
        {0, 401, kW, 37, 0, 0, 0xFFFFFFFFul},   // a band in the middle
        {0, 755, kW, 37, 0, 0, 0xFFFFFFFFul},   // the last rows
        {113, 217, 301, 190, 0, 0, 0xFFFFFFFFul},  // a window off both sides
        {0, 300, kW, 53, 1, 0, 0xFFFFFFFFul},   // rows that do not start on a whole pixel
        {57, 12, 400, 77, 2, 3, 0xFFFFFFFFul},  // and a stride that is not
        {0, 0, kW, kH, 3, 1, 0xFFFFFFFFul},     // the whole page so
        {0, 0, kW, kH, 0, 0, 0x00000000ul},     // the whole page over transparent paper
        {0, 500, kW, 64, 0, 0, 0xFF0000FFul},   // a band over blue paper prints on white
    };
    for (const Case& c : cases) {
      const std::vector<unsigned char> got = part(c.x, c.y, c.w, c.h, flags, c.offset, c.pad, c.paper);
      size_t wrong = 0;
      for (int row = 0; row < c.h; ++row)
        for (int col = 0; col < c.w; ++col)
          for (int k = 0; k < 3; ++k)
            wrong += got[(size_t(row) * c.w + col) * 4 + k] != whole[(size_t(c.y + row) * kW + c.x + col) * 4 + k];
      EXPECT_EQ(wrong, 0u) << "flags " << flags << " part " << c.x << "," << c.y << " " << c.w << "x" << c.h
                           << " offset " << c.offset << " pad " << c.pad;
    }
  }
}

// A fill of the whole bitmap is made only where the render leaves the pixels:
// around the part of the page a band holds, everywhere when the page lands
// outside the bitmap or there is no page, and under a later partial fill.
TEST_F(PdfiumPoppler, TheFillShowsWhereverTheRenderLeavesThePixels) {
  const int flags = FPDF_ANNOT | FPDF_PRINTING;
  const std::vector<unsigned char> whole = part(0, 0, kW, kH, flags, 0, 0);
  const int w = kW + 20, h = 60, stride = 4 * w;
  const unsigned char blue[4] = {0xFF, 0, 0, 0xFF}, red[4] = {0, 0, 0xFF, 0xFF};
  std::vector<unsigned char> mem(size_t(stride) * h);
  auto at = [&](int x, int y) { return mem.data() + size_t(y) * stride + size_t(x) * 4; };
  auto is = [&](int x, int y, const unsigned char* px) { return std::memcmp(at(x, y), px, 4) == 0; };
  struct Case {
    const char* what;
    int startY;
    bool page;
    bool redSquare;
  };
  const Case cases[] = {
      {"the page's last 30 rows, 10 columns in", -(kH - 30), true, false},
      {"a page below the bitmap", 1000, true, false},
      {"no page", 0, false, false},
      {"a partial fill over the held one", 1000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(mem.begin(), mem.end(), 0x5A);
    FPDF_BITMAP bmp = api.create(w, h, FPDFBitmap_BGRx, mem.data(), stride);
    ASSERT_NE(bmp, nullptr);
    api.fill(bmp, 0, 0, w, h, 0xFF0000FFul);
    if (c.redSquare) api.fill(bmp, 5, 6, 7, 8, 0xFFFF0000ul);
    api.render(bmp, c.page ? page : nullptr, 10, c.startY, kW, kH, 0, flags);
    api.destroy(bmp);
    size_t wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool inPage = c.startY < 0 && y < 30 && x >= 10 && x < kW + 10;
        if (inPage) {
          wrong += std::memcmp(at(x, y), &whole[(size_t(kH - 30 + y) * kW + size_t(x - 10)) * 4], 3) != 0;
          continue;
        }
        const bool inRed = c.redSquare && x >= 5 && x < 12 && y >= 6 && y < 14;
        wrong += !is(x, y, inRed ? red : blue);
      }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
