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
  int peakGrowthMib = 0;  // how far the decode raised the child's peak memory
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
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    int sw = 0, sh = 0;
    const std::int32_t sized = ImageDecode::storedSize(d, bytes.size(), &sw, &sh) ? 1 : 0;
    ImageDecode::DecodedImage image;
    const std::int32_t ok = image.decode(d, bytes.size()) ? 1 : 0;
    ::getrusage(RUSAGE_SELF, &after);
    const std::int32_t growth = std::int32_t((after.ru_maxrss - before.ru_maxrss) / 1024);
    const std::int32_t head[5] = {sized, ok, image.width(), image.height(), growth};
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
    o.peakGrowthMib = head[4];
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

// Tiny: refused before anything the size of the image is taken or written.
enum class Want { Refused, Tiny, Decoded };

struct Case {
  const char* name;
  std::string bytes;
  Want want;
  int width = 40, height = 40;  // when decoded
  std::vector<unsigned char> rgba = {};  // when decoded and given
};

void put16(std::string& s, unsigned v) {
  s += char(v & 0xff);
  s += char(v >> 8 & 0xff);
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A bottom-up BMP of one row with a palette of the given BGR entries and the
// given row bytes (already padded to 4).
std::string paletteBmp(int width, int bpp, const std::vector<unsigned>& palette, const std::string& row) {
  std::string s = "BM";
  const unsigned offset = 14 + 40 + 4 * unsigned(palette.size());
  put32(s, offset + unsigned(row.size()));
  put32(s, 0);
  put32(s, offset);
  put32(s, 40);
  put32(s, unsigned(width));
  put32(s, 1);
  put16(s, 1);
  put16(s, unsigned(bpp));
  put32(s, 0);  // no compression
  put32(s, unsigned(row.size()));
  put32(s, 0);
  put32(s, 0);
  put32(s, unsigned(palette.size()));
  put32(s, 0);
  for (unsigned bgr : palette) put32(s, bgr);
  return s + row;
}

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
      // Found by fuzzing: palettes the bundled decoder took from its stack, a
      // scan cut short by a marker, and files far smaller than the images
      // they declare (6000 x 6000).
      {"bmp_no_palette", fixture("bmp_no_palette.bmp"), Want::Refused},
      {"bmp_index_past_palette", fixture("bmp_index_past_palette.bmp"), Want::Refused},
      {"jpeg_scan_cut_by_eoi", fixture("jpeg_scan_cut_by_eoi.jpg"), Want::Refused},
      // Arithmetic coding goes on with zeros after a marker, so its cut scan
      // decoded as whole; the coding is refused, whole files too.
      {"jpeg_arith_scan_cut_by_eoi", fixture("jpeg_arith_scan_cut_by_eoi.jpg"), Want::Refused},
      {"jpeg_arith_64x48", fixture("jpeg_arith_64x48.jpg"), Want::Refused},
      {"jpeg_6000sq_629_bytes", fixture("jpeg_6000sq_629_bytes.jpg"), Want::Tiny},
      {"jpeg_6000sq_cut", fixture("jpeg_6000sq_cut.jpg"), Want::Tiny},
      {"png_6000sq_69_bytes", fixture("png_6000sq_69_bytes.png"), Want::Tiny},
      {"gif_6000sq_35_bytes", fixture("gif_6000sq_35_bytes.gif"), Want::Tiny},
      // Indices past the palette a BMP gives are black.
      {"BMP 8-bit, 2 colours", paletteBmp(4, 8, {0x302010, 0x605040}, std::string("\x00\x01\x02\xff", 4)),
       Want::Decoded, 4, 1, {0x30, 0x20, 0x10, 255, 0x60, 0x50, 0x40, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"BMP 4-bit, 1 colour", paletteBmp(3, 4, {0x302010}, std::string("\x10\x00\x00\x00", 4)), Want::Decoded, 3,
       1, {0, 0, 0, 255, 0x30, 0x20, 0x10, 255, 0x30, 0x20, 0x10, 255}},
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
    if (c.want != Want::Decoded && !a.sized) {
      EXPECT_FALSE(a.decoded);
    }
    if (c.want == Want::Tiny) {
      EXPECT_LT(a.peakGrowthMib, 16) << "MiB taken for an image its bytes cannot hold";
    }
    if (a.decoded) {
      EXPECT_TRUE(a.sized);
      EXPECT_EQ(a.width, c.width);
      EXPECT_EQ(a.height, c.height);
      EXPECT_TRUE(a.rgba == b.rgba) << "pixels depend on what the heap held";
      if (!c.rgba.empty()) {
        EXPECT_TRUE(a.rgba == c.rgba);
      }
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
