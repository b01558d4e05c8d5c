// The band vocabulary's self-test. Kept apart from the rendering code, which
// the render worker links: the log it writes to would bring the network and
// Qt libraries into every worker start.
#include <string.h>

#include <string>

#include "foundation/logger.h"
#include "render/pdf_render.h"

namespace PdfRender {
namespace {

// The lines keep the source name they have always carried in the log.
constexpr const char* kLogFile = "pdf_render.cpp";

}  // namespace

int runBandFormatSelfTest() {
  int failed = 0;
  // Through the log like every other self-test, so the lines reach the log
  // file (standard error is the null device when the node runs under a pipe).
  auto check = [&](bool ok, const char* sentence) {
    if (ok) {
      Logger::log(Logger::INFO, std::string("[BandFormatSelfTest] PASS ") + sentence, kLogFile, __LINE__);
    } else {
      Logger::log(Logger::ERROR, std::string("[BandFormatSelfTest] FAIL ") + sentence, kLogFile, __LINE__);
      ++failed;
    }
  };

  // 3 x 2 band, source stride 12: red, green, blue / white, black, grey 128.
  const unsigned char src[24] = {0,   0,   255, 0, 0, 255, 0, 0, 255, 0,   0,   0,
                                 255, 255, 255, 0, 0, 0,   0, 0, 128, 128, 128, 0};
  unsigned char out[12];
  memset(out, 0xAB, sizeof out);
  packGrey8(src, 12, 3, 2, out);
  check(grey8Stride(3) == 4 && out[8] == 0xAB, "grey8 rows are padded to the DIB's 4-byte boundary");
  check(out[0] == 76 && out[1] == 149 && out[2] == 28, "colour pixels pack to their luma, not to one channel");
  check(out[4] == 255 && out[5] == 0 && out[6] == 128,
        "the second row starts at the padded stride, not at 3 bytes (no shear)");
  check(out[3] == 0 && out[7] == 0, "padding bytes are written, not left stale");

  const size_t kMax = 2097152;
  BandFormat f = Grey8;
  bool ok = acceptBand(false, true, 5, 10, 0, 2, 20, 40, kMax, &f) && f == Bgrx;
  check(ok, "an old worker answering a grey8 request with BGRx is accepted as BGRx");
  f = Bgrx;
  ok = acceptBand(true, true, 5, 10, 0, 2, 8, 16, kMax, &f) && f == Grey8;
  check(ok, "a grey8 band at stride align4(w) is accepted as grey8");
  check(!acceptBand(true, true, 5, 10, 0, 2, 5, 10, kMax, &f), "an unpadded odd-width grey8 band is malformed");
  check(!acceptBand(true, true, 5, 10, 0, 2, 20, 40, kMax, &f), "a grey8 band claiming the BGRx stride is malformed");
  check(!acceptBand(false, true, 5, 10, 0, 2, 8, 16, kMax, &f), "a BGRx band claiming the grey8 stride is malformed");
  check(!acceptBand(true, false, 5, 10, 0, 2, 8, 16, kMax, &f), "a grey8 band the node did not ask for is malformed");
  check(!acceptBand(false, false, 5, 10, 0, 2, 20, 41, kMax, &f) &&
            !acceptBand(false, false, 5, 10, 0, 2, 20, 20, kMax, &f),
        "bytes must equal stride * rows");
  check(!acceptBand(false, false, 5, 10, 9, 2, 20, 40, kMax, &f) &&
            acceptBand(false, false, 5, 10, 8, 2, 20, 40, kMax, &f),
        "a band running past the page is malformed");
  check(acceptBand(false, false, 512, 2000, 0, 1024, 2048, 2097152, kMax, &f) &&
            !acceptBand(false, false, 512, 2000, 0, 1025, 2048, 2099200, kMax, &f),
        "a band over maxBandBytes is refused");
  BandFormat a = Bgrx, b = Grey8;
  ok = acceptBand(true, true, 1, 10, 0, 1, 4, 4, kMax, &a) && a == Grey8 &&
       acceptBand(false, true, 1, 10, 0, 1, 4, 4, kMax, &b) && b == Bgrx;
  check(ok, "at width 1 the tag, not the stride, decides the format");
  return failed;
}

}  // namespace PdfRender
