// Pages per second of the CUPS raster writer alone, as the print surface
// feeds it: A4 pages in bands of at most 2 MiB (the render worker's), BGRx
// into an sRGB header, grey8 into an sGray one, or grey8 into an sRGB one (a
// colour queue's page whose inked rows are all grey), into a sink that only
// counts. A text-like page (paper with rows of small black glyph-like marks
// and grey edges) and a photo-like one (noise everywhere). Every band of a
// page comes from the one buffer, as the surface's bands come from its
// receive buffer, just read from the worker. Run it pinned to three cores
// (taskset -c 3-5), the shape the figures are compared on.
#include <benchmark/benchmark.h>

#include <cups/raster.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/cups_raster_writer.h"

namespace {

constexpr std::size_t kWriterBenchBandBytes = std::size_t(2) << 20;

struct WriterBenchPage {
  int width = 0, height = 0, stride = 0;
  int bandRows = 0;  // rows of a band, and of pixels
  bool grey8 = false;
  std::vector<unsigned char> pixels;
};

// An A4 page at dpi (the printable area of a 4.23 mm margin, like the test
// queues'), each pixel 4 bytes BGRx or 1 byte grey: the pixels of its bands.
WriterBenchPage writerBenchPage(int dpi, bool grey8, bool photo) {
  WriterBenchPage p;
  p.width = int(8.1 * dpi);
  p.height = int(11.36 * dpi);
  p.grey8 = grey8;
  const int bpp = grey8 ? 1 : 4;
  p.stride = p.width * bpp;
  p.bandRows = int(std::max<std::size_t>(1, kWriterBenchBandBytes / std::size_t(p.stride)));
  p.pixels.assign(std::size_t(p.stride) * std::size_t(p.bandRows), 0xFF);
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  auto set = [&](int x, int y, unsigned char v) {
    unsigned char* px = &p.pixels[std::size_t(y) * std::size_t(p.stride) + std::size_t(x) * std::size_t(bpp)];
    for (int i = 0; i < std::min(bpp, 3); ++i) px[i] = v;
  };
  if (photo) {
    for (int y = 0; y < p.bandRows; ++y)
      for (int x = 0; x < p.width; ++x) {
        const std::uint32_t r = next();
        unsigned char* px = &p.pixels[std::size_t(y) * std::size_t(p.stride) + std::size_t(x) * std::size_t(bpp)];
        for (int i = 0; i < std::min(bpp, 3); ++i) px[i] = static_cast<unsigned char>(r >> (8 * i + 8));
      }
    return p;
  }
  // Lines of text a sixth of an inch apart inside inch margins left and
  // right: glyphs of a tenth of an inch, each a few strokes with a grey pixel
  // either side.
  const int margin = dpi, lineStep = dpi / 6, glyphH = dpi / 10, glyphW = dpi / 16;
  for (int top = 0; top + glyphH < p.bandRows; top += lineStep) {
    int x = margin;
    while (x + glyphW < p.width - margin) {
      if (next() % 8 == 0) {  // a space
        x += glyphW;
        continue;
      }
      const int strokes = 1 + int(next() % 3);
      for (int s = 0; s < strokes; ++s) {
        const int sx = x + int(next() % unsigned(glyphW - 2));
        const int thick = std::max(1, dpi / 150);
        for (int y = top; y < top + glyphH; ++y) {
          set(sx, y, 0x80);
          for (int t = 1; t <= thick; ++t) set(sx + t, y, 0x00);
          set(sx + thick + 1, y, 0x80);
        }
      }
      const int bar = top + int(next() % unsigned(glyphH));
      for (int bx = x; bx < x + glyphW - 2; ++bx) set(bx, bar, 0x00);
      x += glyphW + dpi / 100;
    }
  }
  return p;
}

cups_page_header2_t writerBenchHeader(const WriterBenchPage& p, int dpi, bool grey) {
  cups_page_header2_t h{};
  h.cupsWidth = unsigned(p.width);
  h.cupsHeight = unsigned(p.height);
  h.cupsBitsPerColor = 8;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = grey ? CUPS_CSPACE_SW : CUPS_CSPACE_SRGB;
  h.cupsBitsPerPixel = grey ? 8 : 24;
  h.cupsBytesPerLine = h.cupsWidth * (grey ? 1 : 3);
  h.HWResolution[0] = h.HWResolution[1] = unsigned(dpi);
  return h;
}

// range(0): dpi, range(1): grey (the header's space), range(2): photo,
// range(3): grey8 bands. Each iteration is a stream of kPages pages, to its
// finish.
void BM_CupsRasterWriterPages(benchmark::State& state) {
  constexpr int kPages = 10;
  const int dpi = int(state.range(0));
  const WriterBenchPage page = writerBenchPage(dpi, state.range(3) != 0, state.range(2) != 0);
  const cups_page_header2_t header = writerBenchHeader(page, dpi, state.range(1) != 0);
  std::size_t streamBytes = 0;
  for (auto _ : state) {
    streamBytes = 0;
    platform::CupsRasterWriter writer(
        [&streamBytes](const char*, std::size_t n) {
          streamBytes += n;
          return true;
        },
        header, false);
    bool ok = true;
    for (int i = 0; i < kPages && ok; ++i) {
      ok = writer.startPage();
      for (int y = 0; ok && y < page.height; y += page.bandRows)
        ok = writer.addBand(0, y, page.pixels.data(), page.width, std::min(page.bandRows, page.height - y),
                            page.stride, page.grey8);
      ok = ok && writer.endPage();
    }
    if (!ok || !writer.finish()) {
      state.SkipWithError("the writer failed");
      break;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
  state.counters["bytes/page"] = double(streamBytes) / kPages;
}

BENCHMARK(BM_CupsRasterWriterPages)
    ->ArgNames({"dpi", "grey", "photo", "bands8"})
    // A grey queue takes grey8 bands; a colour one either.
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int dpi : {300, 600})
        for (int photo : {0, 1}) {
          b->Args({dpi, 0, photo, 0});
          b->Args({dpi, 0, photo, 1});
          b->Args({dpi, 1, photo, 1});
        }
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
