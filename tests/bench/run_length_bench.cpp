// How fast, and to how many bytes, the PDF of page images codes a page of
// text: the first page of the benchmarks' text PDF (two columns of 8 pt
// text) rendered by the program's own PDF library at 300 and 600 dpi, cut
// as the render worker sends it (bands of at most 2 MiB of BGRx, runs of
// eight or more paper rows left out; paper=1: the whole page as one band).
// Grey (one byte a pixel), RGB of the same black ink, and RGB of blue ink
// (no pixel grey, so the ink's bytes never repeat).
//
// BM_RunLengthDeflateBand codes each band on one thread: deflate alone
// (the file's own, platform::FastDeflate), or run-length coded first and that
// deflated (the raw pixels deflated when run-length coding leaves more than
// half). MB/s are of the pixels. BM_PageImagePdfTextPage is the writer
// itself, with one encoder, as the surface feeds it. Run them pinned to
// three cores (taskset -c 5-7), the shape the figures are compared on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fast_deflate.h"
#include "platform/luma.h"
#include "platform/page_image_pdf.h"
#include "platform/run_length.h"
#include "render/pdf_render.h"
#include "support/text_pdf.h"

namespace {

constexpr std::size_t kRlBenchBandBytes = std::size_t(2) << 20;
constexpr int kRlBenchShortestPaperRun = 8;

enum RlBenchForm { kRlBenchGrey = 0, kRlBenchRgbBlack = 1, kRlBenchRgbBlue = 2 };

struct RlBenchBand {
  int first = 0, rows = 0;
};

struct RlBenchPage {
  int width = 0, height = 0;
  double widthPt = 0, heightPt = 0;
  std::vector<unsigned char> bgrx;  // the whole page, black ink
  std::vector<RlBenchBand> bands;   // its inked rows, as the worker sends them
};

// The page at dpi, rendered once; null when the PDF library is not there.
const RlBenchPage* rlBenchPage(int dpi) {
  static std::map<int, RlBenchPage> pages;
  auto found = pages.find(dpi);
  if (found != pages.end()) return &found->second;
  if (!PdfRender::available()) return nullptr;
  static const std::string pdf = tw_test::textPdf(1);
  PdfRender::Document doc(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
  RlBenchPage p;
  if (!doc.isOpen() || !doc.pageSizePoints(0, &p.widthPt, &p.heightPt)) return nullptr;
  p.width = int(std::lround(p.widthPt * dpi / 72));
  p.height = int(std::lround(p.heightPt * dpi / 72));
  const std::size_t rowBytes = std::size_t(p.width) * 4;
  p.bgrx.assign(rowBytes * std::size_t(p.height), 0xFF);
  const bool ok = doc.renderPageBanded(0, p.width, p.height, kRlBenchBandBytes, false,
                                       [&](const unsigned char* px, int stride, int first, int rows,
                                           const PdfRender::PageGeometry&) {
                                         for (int r = 0; r < rows; ++r)
                                           std::memcpy(&p.bgrx[rowBytes * std::size_t(first + r)],
                                                       px + std::size_t(stride) * std::size_t(r), rowBytes);
                                         return true;
                                       });
  if (!ok) return nullptr;
  auto paper = [&](int row) { return PdfRender::rowIsPaper(&p.bgrx[rowBytes * std::size_t(row)], p.width, false); };
  const int rowsPerBand = int(std::max<std::size_t>(1, kRlBenchBandBytes / rowBytes));
  for (int top = 0; top < p.height; top += rowsPerBand) {
    const int end = std::min(p.height, top + rowsPerBand);
    int inkFrom = top;
    for (int row = top; row < end;) {
      if (!paper(row)) {
        ++row;
        continue;
      }
      int e = row + 1;
      while (e < end && paper(e)) ++e;
      if (e - row >= kRlBenchShortestPaperRun || (row == top && e == end)) {
        if (row > inkFrom) p.bands.push_back({inkFrom, row - inkFrom});
        inkFrom = e;
      }
      row = e;
    }
    if (inkFrom < end) p.bands.push_back({inkFrom, end - inkFrom});
  }
  return &pages.emplace(dpi, std::move(p)).first->second;
}

// Blue ink for black: red and green keep the grey, blue keeps a third of its
// ink.
inline void rlBenchBlue(unsigned char* bgrx) {
  const unsigned char v = bgrx[1];
  bgrx[0] = static_cast<unsigned char>(255 - (255 - v) / 3);
}

// The rows packed as the file takes them: grey, or RGB.
std::vector<unsigned char> rlBenchPack(const RlBenchPage& p, int first, int rows, int form) {
  const std::size_t pixels = std::size_t(p.width) * std::size_t(rows);
  const unsigned char* src = &p.bgrx[std::size_t(p.width) * 4 * std::size_t(first)];
  std::vector<unsigned char> out(pixels * (form == kRlBenchGrey ? 1 : 3));
  if (form == kRlBenchGrey) {
    platform::lumaGrey8(src, out.data(), pixels);
    return out;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned char px[4];
    std::memcpy(px, src + 4 * i, 4);
    if (form == kRlBenchRgbBlue) rlBenchBlue(px);
    out[3 * i] = px[2], out[3 * i + 1] = px[1], out[3 * i + 2] = px[0];
  }
  return out;
}

// range(0): dpi, range(1): form, range(2): paper (the whole page as one
// band), range(3): 0 deflate alone, 1 run-length coded first, 2 run-length
// coding alone (what it costs of the second).
void BM_RunLengthDeflateBand(benchmark::State& state) {
  const int dpi = int(state.range(0)), form = int(state.range(1));
  const bool wholePage = state.range(2) != 0, runLength = state.range(3) != 0, deflate = state.range(3) != 2;
  const RlBenchPage* page = rlBenchPage(dpi);
  if (!page) {
    state.SkipWithError("the PDF library rendered no page");
    return;
  }
  std::vector<std::vector<unsigned char>> bands;
  if (wholePage) {
    bands.push_back(rlBenchPack(*page, 0, page->height, form));
  } else {
    for (const RlBenchBand& b : page->bands) bands.push_back(rlBenchPack(*page, b.first, b.rows, form));
  }
  std::size_t pixelBytes = 0, largest = 0;
  for (const auto& b : bands) pixelBytes += b.size(), largest = std::max(largest, b.size());
  platform::FastDeflate c;
  std::vector<unsigned char> coded(platform::runLengthBound(largest)), out(platform::FastDeflate::bound(largest));
  std::size_t outBytes = 0, runLengthBytes = 0, runLengthBands = 0;
  for (auto _ : state) {
    outBytes = runLengthBytes = runLengthBands = 0;
    for (const auto& b : bands) {
      std::size_t n = 0;
      if (runLength) {
        const std::size_t rl = platform::runLengthEncode(b.data(), b.size(), coded.data(), b.size() / 2);
        if (rl && !deflate) {
          n = rl;
        } else if (rl) {
          n = c.compress(coded.data(), rl, out.data(), out.size());
          runLengthBytes += rl;
          ++runLengthBands;
        }
      }
      if (!n && deflate) n = c.compress(b.data(), b.size(), out.data(), out.size());
      outBytes += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MB/s"] =
      benchmark::Counter(double(pixelBytes) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["px_bytes"] = double(pixelBytes);
  state.counters["out_bytes"] = double(outBytes);
  state.counters["rl_bytes"] = double(runLengthBytes);
  state.counters["bands"] = double(bands.size());
  state.counters["rl_bands"] = double(runLengthBands);
}

BENCHMARK(BM_RunLengthDeflateBand)
    ->ArgNames({"dpi", "form", "paper", "rl"})
    ->ArgsProduct({{300, 600}, {kRlBenchGrey, kRlBenchRgbBlack, kRlBenchRgbBlue}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): dpi, range(1): form (grey8 bands, or BGRx of blue ink). Each
// iteration is a file of kPages pages, to its finish, with one encoder.
void BM_PageImagePdfTextPage(benchmark::State& state) {
  constexpr int kPages = 4;
  const int dpi = int(state.range(0)), form = int(state.range(1));
  const RlBenchPage* page = rlBenchPage(dpi);
  if (!page) {
    state.SkipWithError("the PDF library rendered no page");
    return;
  }
  const bool grey8 = form == kRlBenchGrey;
  const int stride = grey8 ? page->width : 4 * page->width;
  std::vector<unsigned char> px(std::size_t(stride) * std::size_t(page->height));
  if (grey8) {
    platform::lumaGrey8(page->bgrx.data(), px.data(), std::size_t(page->width) * std::size_t(page->height));
  } else {
    px = page->bgrx;
    if (form == kRlBenchRgbBlue)
      for (std::size_t i = 0; i < px.size(); i += 4) rlBenchBlue(&px[i]);
  }
  std::size_t fileBytes = 0;
  for (auto _ : state) {
    fileBytes = 0;
    platform::PageImagePdf file(
        [&fileBytes](const char*, std::size_t n) {
          fileBytes += n;
          return true;
        },
        page->widthPt, page->heightPt, dpi, "bench", 1);
    bool ok = true;
    for (int i = 0; i < kPages && ok; ++i) {
      ok = file.startPage();
      for (std::size_t b = 0; ok && b < page->bands.size(); ++b) {
        const RlBenchBand& band = page->bands[b];
        ok = file.addBand(0, band.first, &px[std::size_t(stride) * std::size_t(band.first)], page->width, band.rows,
                          stride, grey8);
      }
      ok = ok && file.endPage();
    }
    if (!ok || !file.finish()) {
      state.SkipWithError("the writer failed");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
  state.counters["bytes/page"] = double(fileBytes) / kPages;
}

BENCHMARK(BM_PageImagePdfTextPage)
    ->ArgNames({"dpi", "form"})
    ->ArgsProduct({{300, 600}, {kRlBenchGrey, kRlBenchRgbBlue}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
