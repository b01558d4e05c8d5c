// Decoding a 12-megapixel photo (4000 x 3000) as the render worker does, in
// process: a JPEG and a PNG of the same noisy pixels. And the small hostile
// images that declare 6000 x 6000: each is decided in time that follows its
// bytes (goal: under 1 s each), under the worker's heap settings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <sstream>
#include <string>

#include "render/image_decode.h"
#include "support/image_writer.h"

namespace {

const std::string& photo(bool png) {
  static std::string jpeg, lossless;
  if (jpeg.empty()) {
    const int w = 4000, h = 3000;
    tw_test::Rgba px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(((i * 2654435761u) >> 13) ^ (i / 4000));
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    jpeg = tw_test::writeJpeg(w, h, px, 90);
    lossless = tw_test::writePng(w, h, px);
  }
  return png ? lossless : jpeg;
}

void BM_ImageDecode12Mp(benchmark::State& state) {
  const std::string& bytes = photo(state.range(0) != 0);
  for (auto _ : state) {
    ImageDecode::DecodedImage image;
    if (!image.decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
      state.SkipWithError("the photo did not decode");
      break;
    }
    benchmark::DoNotOptimize(image.rgba());
  }
}

const char* const kHostile[] = {"jpeg_6000sq_629_bytes.jpg", "jpeg_6000sq_cut.jpg", "png_6000sq_69_bytes.png",
                                "gif_6000sq_35_bytes.gif", "jpeg_scan_cut_by_eoi.jpg", "bmp_no_palette.bmp",
                                "bmp_index_past_palette.bmp"};

void BM_ImageDecodeHostile(benchmark::State& state) {
  const char* name = kHostile[state.range(0)];
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/images/hostile/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  if (bytes.empty()) {
    state.SkipWithError("the fixture is missing");
    return;
  }
  // The worker keeps large blocks in its heap.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  state.SetLabel(name);
  for (auto _ : state) {
    ImageDecode::DecodedImage image;
    benchmark::DoNotOptimize(image.decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  mallopt(M_MMAP_MAX, 65536);
}

}  // namespace

BENCHMARK(BM_ImageDecode12Mp)->ArgName("png")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageDecodeHostile)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
