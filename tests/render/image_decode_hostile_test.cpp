// Hostile and damaged images through the worker's decoder: each is refused, or
// decoded the same way whatever the heap held before, within the worker's
// memory limit. The same table runs in a build under AddressSanitizer and
// UBSan, which fails on any report.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/image_decode.h"
#include "support/image_writer.h"

#if defined(__SANITIZE_ADDRESS__)
#define TW_UNDER_ASAN 1
#else
#define TW_UNDER_ASAN 0
#endif

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/images/hostile/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  bool finished = false;  // the child ended normally
  bool decoded = false;
  bool sized = false;
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

bool readAll(int fd, void* to, size_t n) {
  auto* p = static_cast<unsigned char*>(to);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void writeAll(int fd, const void* from, size_t n) {
  auto* p = static_cast<const unsigned char*>(from);
  while (n) {
    const ssize_t r = ::write(fd, p, n);
    if (r <= 0) _exit(3);
    p += r;
    n -= size_t(r);
  }
}

// Decodes in a child set up as the worker is (large blocks kept in the heap,
// data limited as the worker's), after leaving freed blocks of every size
// full of `fill`, so that a pixel taken from stale memory shows as a
// difference between two fills.
Outcome decodeInChild(const std::string& bytes, unsigned char fill) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(20);  // a decode that never ends fails the case instead of the run
#if !TW_UNDER_ASAN
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    const rlimit data{268435456, 268435456};
    ::setrlimit(RLIMIT_DATA, &data);
#endif
    for (size_t size = 64; size <= (size_t(1) << 23); size *= 4) {
      std::vector<void*> blocks;
      for (int i = 0; i < 2; ++i)
        if (void* p = std::malloc(size)) {
          std::memset(p, fill, size);
          blocks.push_back(p);
        }
      for (void* p : blocks) std::free(p);
    }
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
    int sw = 0, sh = 0;
    const std::int32_t sized = ImageDecode::storedSize(d, bytes.size(), &sw, &sh) ? 1 : 0;
    ImageDecode::DecodedImage image;
    const std::int32_t ok = image.decode(d, bytes.size()) ? 1 : 0;
    const std::int32_t head[5] = {sized, ok, image.width(), image.height(), 0};
    writeAll(fds[1], head, sizeof head);
    if (ok) writeAll(fds[1], image.rgba(), 4 * size_t(image.width()) * size_t(image.height()));
    _exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  std::int32_t head[5] = {};
  if (readAll(fds[0], head, sizeof head)) {
    o.sized = head[0] != 0;
    o.decoded = head[1] != 0;
    o.width = head[2];
    o.height = head[3];
    if (o.decoded && o.width > 0 && o.height > 0) {
      o.rgba.resize(4 * size_t(o.width) * size_t(o.height));
      if (!readAll(fds[0], o.rgba.data(), o.rgba.size())) o.decoded = false;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

tw_test::Rgba pattern(int w, int h) {
  tw_test::Rgba px;
  for (int i = 0; i < w * h; ++i)
    px.insert(px.end(), {std::uint8_t(i * 7), std::uint8_t(255 - i), std::uint8_t(i * 13), 255});
  return px;
}

enum class Want { Refused, Decoded };

struct Case {
  const char* name;
  std::string bytes;
  Want want;
  int width = 40, height = 40;  // when decoded
};

std::vector<Case> cases() {
  const tw_test::Rgba px = pattern(40, 40);
  const std::string png = tw_test::writePng(40, 40, px);
  const std::string jpeg = tw_test::writeJpeg(40, 40, px);
  const std::string bmp = tw_test::writeBmp(40, 40, px);
  const std::string gif = tw_test::writeGif(40, 40, px);
  return {
      // Found by fuzzing the bundled decoder.
      {"jpeg_huffman_size257", fixture("jpeg_huffman_size257.bin"), Want::Refused},
      {"pgm16_convert_overflow", fixture("pgm16_convert_overflow.bin"), Want::Refused},
      {"pnm_integer_overflow", fixture("pnm_integer_overflow.bin"), Want::Refused},
      {"getn_null", fixture("getn_null.bin"), Want::Refused},
      {"ppm_truncated_stale", fixture("ppm_truncated_stale.ppm"), Want::Refused},
      // libpng reads an index past the palette as a zeroed entry.
      {"png_palette_past_end", fixture("png_palette_past_end.bin"), Want::Decoded, 4, 2},
      {"png_idat_2gb", fixture("png_idat_2gb.bin"), Want::Refused},
      {"tga_1e8_pixels_slow", fixture("tga_1e8_pixels_slow.bin"), Want::Refused},
      // Cut off before the last row, in each kept format.
      {"PNG cut in its image data", png.substr(0, png.size() - 30), Want::Refused},
      {"JPEG cut in its scan", jpeg.substr(0, jpeg.size() / 2), Want::Refused},
      {"BMP cut in its rows", bmp.substr(0, bmp.size() - 50), Want::Refused},
      // Formats the bundled decoder knows that are no customer's document.
      {"TGA", tw_test::writeTga(4, 4, pattern(4, 4)), Want::Refused},
      {"PNM", tw_test::writePpm(4, 4, pattern(4, 4)), Want::Refused},
      {"HDR", tw_test::writeHdr(4, 4, pattern(4, 4)), Want::Refused},
      // Whole images of each kept format still decode.
      {"PNG", png, Want::Decoded},
      {"JPEG", jpeg, Want::Decoded},
      {"BMP", bmp, Want::Decoded},
      {"GIF", gif, Want::Decoded},
  };
}

}  // namespace

TEST(ImageDecodeHostile, EachImageIsRefusedOrDecodedFromItsBytesAlone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome a = decodeInChild(c.bytes, 0xA5);
    const Outcome b = decodeInChild(c.bytes, 0x5A);
    ASSERT_TRUE(a.finished && b.finished) << "the decoder crashed, hung or ran out of memory";
    EXPECT_EQ(a.decoded, c.want == Want::Decoded);
    EXPECT_EQ(a.decoded, b.decoded);
    EXPECT_EQ(a.sized, b.sized);
    if (c.want == Want::Refused && !a.sized) {
      EXPECT_FALSE(a.decoded);
    }
    if (a.decoded) {
      EXPECT_TRUE(a.sized);
      EXPECT_EQ(a.width, c.width);
      EXPECT_EQ(a.height, c.height);
      EXPECT_TRUE(a.rgba == b.rgba) << "pixels depend on what the heap held";
    }
  }
}

TEST(ImageDecodeHostile, TheKeptFormatsDecodeTheirPixels) {
  const tw_test::Rgba px = pattern(40, 40);
  struct Lossless {
    const char* name;
    std::string bytes;
  };
  const Lossless exact[] = {{"PNG", tw_test::writePng(40, 40, px)}, {"BMP", tw_test::writeBmp(40, 40, px)}};
  for (const Lossless& c : exact) {
    SCOPED_TRACE(c.name);
    const Outcome o = decodeInChild(c.bytes, 0);
    ASSERT_TRUE(o.decoded);
    EXPECT_TRUE(o.rgba == std::vector<unsigned char>(px.begin(), px.end()));
  }
  // A JPEG is lossy: every channel stays near the original.
  const Outcome j = decodeInChild(tw_test::writeJpeg(40, 40, px), 0);
  ASSERT_TRUE(j.decoded);
  int worst = 0;
  for (size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(int(j.rgba[i]) - int(px[i])));
  EXPECT_LT(worst, 48);
  for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(j.rgba[i], 255);
}
