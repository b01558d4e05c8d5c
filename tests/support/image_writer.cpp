/*
 * Encodes RGBA pixels into byte strings. PNG, JPEG, BMP, TGA and HDR go through stb_image_write,
 * whose output callback appends to a string; PPM and GIF are assembled by hand. The pixel vector
 * must hold w * h * 4 bytes, because the stb writers read as far as w and h say. The Exif helper
 * splices a block into a JPEG that is already encoded.
 */
#include "support/image_writer.h"

#include <algorithm>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tw_test {
namespace {

// stb may deliver one image in several pieces, so each is added to the string passed as context.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

std::vector<std::uint8_t> rgbOf(const Rgba& px) {
  std::vector<std::uint8_t> rgb;
  for (size_t i = 0; i + 3 < px.size(); i += 4) rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
  return rgb;
}

void le16(std::string& s, unsigned v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}

}  // namespace

std::string writePng(int w, int h, const Rgba& px) {
  std::string out;
  stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string writeJpeg(int w, int h, const Rgba& px, int quality) {
  std::string out;
  const auto rgb = rgbOf(px);
  stbi_write_jpg_to_func(append, &out, w, h, 3, rgb.data(), quality);
  return out;
}

std::string writeBmp(int w, int h, const Rgba& px) {
  std::string out;
  const auto rgb = rgbOf(px);
  stbi_write_bmp_to_func(append, &out, w, h, 3, rgb.data());
  return out;
}

std::string writeTga(int w, int h, const Rgba& px) {
  std::string out;
  const auto rgb = rgbOf(px);
  stbi_write_tga_to_func(append, &out, w, h, 3, rgb.data());
  return out;
}

std::string writePpm(int w, int h, const Rgba& px) {
  const auto rgb = rgbOf(px);
  return "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" +
         std::string(reinterpret_cast<const char*>(rgb.data()), rgb.size());
}

std::string writeGif(int w, int h, const Rgba& px) {
  // Palette of four; pixels are written as literal LZW codes of 3 bits, with
  // a clear code before every two so that the code width never grows.
  std::vector<std::uint32_t> palette;
  std::vector<unsigned> index;
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    const std::uint32_t c = std::uint32_t(px[i]) << 16 | std::uint32_t(px[i + 1]) << 8 | px[i + 2];
    auto it = std::find(palette.begin(), palette.end(), c);
    // A fifth colour is not added, so the iterator stays at the end and the pixel falls back to
    // index 0.
    if (it == palette.end() && palette.size() < 4) it = palette.insert(palette.end(), c);
    index.push_back(it == palette.end() ? 0u : unsigned(it - palette.begin()));
  }
  // The header declares four entries, so a shorter palette is padded with black.
  palette.resize(4, 0);
  std::string out = "GIF89a";
  le16(out, unsigned(w));
  le16(out, unsigned(h));
  out += char(0xF1);  // global table of 4 colours
  out += char(0);
  out += char(0);
  for (std::uint32_t c : palette) out += {char(c >> 16), char((c >> 8) & 0xff), char(c & 0xff)};
  out += char(0x2C);
  le16(out, 0);
  le16(out, 0);
  le16(out, unsigned(w));
  le16(out, unsigned(h));
  out += char(0);
  // A minimum code size of 2 makes 4 the clear code and 5 the end code, and starts codes at 3
  // bits.
  out += char(2);  // minimum code size
  std::string data;
  unsigned acc = 0, bits = 0;
  // Packs codes lowest bit first. Clear (4), index 1 and index 2 give 4 + (1 << 3) + (2 << 6) =
  // 140, so byte 0x8C goes out and one bit waits in acc.
  auto code = [&](unsigned c) {
    acc |= c << bits;
    bits += 3;
    while (bits >= 8) {
      data += char(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < index.size(); ++i) {
    if (i % 2 == 0) code(4);
    code(index[i]);
  }
  code(5);
  if (bits) data += char(acc & 0xff);
  // GIF data travels in sub-blocks of at most 255 bytes, each led by its length; the zero byte
  // after the loop ends them.
  for (size_t i = 0; i < data.size(); i += 255) {
    const size_t n = std::min<size_t>(255, data.size() - i);
    out += char(n);
    out += data.substr(i, n);
  }
  out += char(0);
  out += char(0x3B);
  return out;
}

std::string writeHdr(int w, int h, const Rgba& px) {
  std::vector<float> f;
  for (size_t i = 0; i + 3 < px.size(); i += 4)
    for (int c = 0; c < 3; ++c) f.push_back(px[i + c] / 255.0f);
  std::string out;
  stbi_write_hdr_to_func(append, &out, w, h, 3, f.data());
  return out;
}

std::string withExifOrientation(const std::string& jpeg, int orientation, bool littleEndian) {
  auto u16 = [&](unsigned v) {
    return littleEndian ? std::string{char(v & 0xff), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xff)};
  };
  auto u32 = [&](unsigned v) { return littleEndian ? u16(v & 0xffff) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xffff); };
  // The 8 is the offset of the first directory, counted from the byte order mark: it follows the
  // 8-byte header directly.
  std::string tiff = std::string(littleEndian ? "II" : "MM") + u16(42) + u32(8);
  tiff += u16(1);                                                             // one entry
  // The value field is four bytes wide, so the two-byte orientation is followed by two bytes of
  // padding.
  tiff += u16(0x0112) + u16(3) + u32(1) + u16(unsigned(orientation)) + u16(0);  // SHORT orientation
  tiff += u32(0);                                                             // no next directory
  // The explicit length keeps both zero bytes, which a plain C string would lose.
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34.
  const size_t length = body.size() + 2;
  const std::string app1 = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xff) + body;
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

}  // namespace tw_test
