// Decoding a 12-megapixel photo (4000 x 3000) as the render worker does, in
// process: a JPEG and a PNG of the same noisy pixels.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK(BM_ImageDecode12Mp)->ArgName("png")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
