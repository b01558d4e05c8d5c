// Reading a JPEG's EXIF orientation from its markers, and turning decoded
// images upright.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/image_decode.h"
#include "support/image_writer.h"

namespace {

// A segment: marker, big-endian length counting itself, body.
std::string segment(unsigned marker, const std::string& body) {
  // The length covers its own two bytes but not the marker: a 13-byte body is written as 15.
  const size_t n = body.size() + 2;
  return std::string{char(0xFF), char(marker), char(n >> 8), char(n & 0xff)} + body;
}

// Built from a list of characters, so zero bytes are kept. Only the low 16 bits survive, which
// be32 relies on for its lower half.
std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xff)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xffff); }

// A big-endian TIFF block with the given directory offset and entries.
std::string tiff(unsigned dirOffset, const std::vector<std::pair<unsigned, unsigned>>& entries,
                 std::string header = "MM") {
  // The offset counts from the start of this block, whose header is 2 + 2 + 4 = 8 bytes, so 8 puts
  // the directory straight after it.
  std::string t = header + be16(42) + be32(dirOffset);
  // Pads up to the directory: offset 20 gets 12 zero bytes. An offset of 64 or more gets none, so
  // a huge one can point outside the block without a huge string being built.
  t += std::string(dirOffset > 8 && dirOffset < 64 ? dirOffset - 8 : 0, '\0');
  t += be16(unsigned(entries.size()));
  // Each entry is 12 bytes: tag, type 3 (a 16-bit number), count 1, and the value in the first
  // half of its 4-byte field.
  for (auto [tag, value] : entries) t += be16(tag) + be16(3) + be32(1) + be16(value) + be16(0);
  return t + be32(0);
}

// The explicit 6 keeps both zero bytes; without it the string would end at the first one.
std::string exif(const std::string& tiffBlock) { return segment(0xE1, std::string("Exif\0\0", 6) + tiffBlock); }

const std::string kSoi = "\xFF\xD8";
const std::string kScan = "\xFF\xDA\x00\x04xx";

int orientation(const std::string& bytes) {
  return ImageDecode::documentOrientation(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(ImageDecode, ExifOrientation) {
  const std::string six = exif(tiff(8, {{0x0112, 6}}));
  const std::string jfif = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  // Uses the same marker as Exif, 0xE1, so the reader must tell the two apart by the body and
  // carry on to the next segment.
  const std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/ and more text");
  struct Case {
    const char* name;
    std::string bytes;
    // 1 means upright and is also the answer when no usable orientation is found, so the damaged
    // inputs expect 1 instead of an error.
    int want;
  };
  // The little-endian case drops the first two bytes of the helper's output because kSoi already
  // supplies them. The 15-byte APP1 holds only 7 bytes of TIFF, less than a header, and is passed
  // over for the good segment behind it.
  const Case cases[] = {
      {"big-endian 6", kSoi + six + kScan, 6},
      {"little-endian 8", kSoi + tw_test::withExifOrientation(kSoi + kScan, 8, true).substr(2), 8},
      {"after other segments", kSoi + jfif + xmp + six + kScan, 6},
      {"after markers without a length", kSoi + "\xFF\xD0\xFF\xD7" + six + kScan, 6},
      {"after stray bytes", kSoi + "\x01\x02" + six + kScan, 6},
      {"among other entries", kSoi + exif(tiff(8, {{0x010F, 2}, {0x0112, 3}, {0x0110, 4}})) + kScan, 3},
      {"directory further on", kSoi + exif(tiff(20, {{0x0112, 5}})) + kScan, 5},
      {"value 9", kSoi + exif(tiff(8, {{0x0112, 9}})), 1},
      {"value 0", kSoi + exif(tiff(8, {{0x0112, 0}})), 1},
      {"no orientation entry", kSoi + exif(tiff(8, {{0x010F, 6}})), 1},
      {"no entries", kSoi + exif(tiff(8, {})), 1},
      {"start of scan first", kSoi + kScan + six, 1},
      {"end of image first", kSoi + "\xFF\xD9" + six, 1},
      {"length below 2", kSoi + "\xFF\xE0\x00\x01" + six, 1},
      {"segment past the end", kSoi + six.substr(0, six.size() - 1), 1},
      {"APP1 of 15 bytes", kSoi + segment(0xE1, std::string("Exif\0\0MM\0\x2A\0\0\0", 13)) + six, 6},
      {"not Exif", kSoi + segment(0xE1, "Exif\0X" + tiff(8, {{0x0112, 6}})), 1},
      {"bad byte order", kSoi + exif(tiff(8, {{0x0112, 6}}, "MI")), 1},
      {"not 42", kSoi + exif(tiff(8, {{0x0112, 6}}).replace(2, 2, be16(43))), 1},
      {"directory past the segment", kSoi + exif(tiff(0xFFFFFFF0u, {{0x0112, 6}})), 1},
      {"entries past the segment", kSoi + exif(tiff(8, {{0x0112, 6}}).replace(8, 2, be16(3))), 1},
      {"not a JPEG", "\x89PNG" + six, 1},
      {"too short", "\xFF\xD8\xFF", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(orientation(c.bytes), c.want) << c.name;
  // The scan itself starts at byte 2 whatever the first two bytes are.
  const std::string noSoi = "xx" + six;
  EXPECT_EQ(ImageDecode::exifOrientation(reinterpret_cast<const unsigned char*>(noSoi.data()), noSoi.size()), 6);
  // A null pointer gives 1 even with a nonzero length, so it must be caught before any byte is
  // read.
  EXPECT_EQ(ImageDecode::exifOrientation(nullptr, 10), 1);
}

TEST(ImageDecode, OrientedRowsFollowTheOrientationMap) {
  // 3 x 2, every pixel its own colour, alpha 255.
  const int w = 3, h = 2;
  tw_test::Rgba px;
  // Pixel i has red 10 * i, green 100 + i and blue 7, so an output pixel tells which source pixel
  // it came from.
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {std::uint8_t(10 * i), std::uint8_t(100 + i), 7, 255});
  const std::string png = tw_test::writePng(w, h, px);
  ImageDecode::DecodedImage img;
  ASSERT_TRUE(img.decode(reinterpret_cast<const unsigned char*>(png.data()), png.size()));
  // Output (x, y) from decoded (column, row), one row of the map a case.
  struct Case {
    int orientation;
    // Plain function pointers suffice because the lambdas capture nothing; w and h are constants
    // they can use directly.
    int (*col)(int x, int y);
    int (*row)(int x, int y);
  };
  const Case cases[] = {
      {1, [](int x, int) { return x; }, [](int, int y) { return y; }},
      {2, [](int x, int) { return w - 1 - x; }, [](int, int y) { return y; }},
      {3, [](int x, int) { return w - 1 - x; }, [](int, int y) { return h - 1 - y; }},
      {4, [](int x, int) { return x; }, [](int, int y) { return h - 1 - y; }},
      {5, [](int, int y) { return y; }, [](int x, int) { return x; }},
      {6, [](int, int y) { return y; }, [](int x, int) { return h - 1 - x; }},
      {7, [](int, int y) { return w - 1 - y; }, [](int x, int) { return h - 1 - x; }},
      {8, [](int, int y) { return w - 1 - y; }, [](int x, int) { return x; }},
  };
  for (const Case& c : cases) {
    const bool side = ImageDecode::turnsSideways(c.orientation);
    // Orientations that turn the image sideways swap its sides, so the 3 x 2 source comes out 2
    // wide and 3 high.
    const int ow = side ? h : w, oh = side ? w : h;
    // 0xEE is 238, a value no expected channel has, so a byte left unwritten fails the comparison.
    std::vector<unsigned char> out(size_t(ow) * oh * 4, 0xEE);
    // In two calls, to see that firstRow is honoured.
    ImageDecode::orientedBgrxRows(img, c.orientation, 0, 1, out.data());
    // The output pointer moves on by one row of 4 * ow bytes: the function writes its first
    // requested row at the start of the buffer it is given.
    ImageDecode::orientedBgrxRows(img, c.orientation, 1, oh - 1, out.data() + 4 * ow);
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // For orientation 6, output (0, 0) comes from column 0, row 1, so i = 1 * 3 + 0 = 3 and
        // the pixel must have green 103 and red 30.
        const int i = c.row(x, y) * w + c.col(x, y);
        const unsigned char* o = &out[(size_t(y) * ow + x) * 4];
        // Output bytes run blue, green, red, then a filler that must be 0 although the source
        // alpha is 255.
        EXPECT_EQ(o[0], 7) << c.orientation;
        EXPECT_EQ(o[1], 100 + i) << c.orientation << " " << x << "," << y;
        EXPECT_EQ(o[2], 10 * i) << c.orientation << " " << x << "," << y;
        EXPECT_EQ(o[3], 0) << c.orientation;
      }
  }
}
