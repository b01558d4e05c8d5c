#include "render/image_decode.h"

#include <malloc.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/secure_memory.h"

namespace {

// Everything the decoder allocates may hold pixels of the customer's image:
// it is wiped before it is freed, and a block that grows is copied and the
// old one wiped.
void wipedFree(void* p) {
  if (p) platform::wipeAndFree(p, malloc_usable_size(p));
}
void* wipedRealloc(void* p, std::size_t bytes) {
  if (!p) return std::malloc(bytes);
  void* q = std::malloc(bytes ? bytes : 1);
  if (!q) return nullptr;
  const std::size_t old = malloc_usable_size(p);
  std::memcpy(q, p, old < bytes ? old : bytes);
  wipedFree(p);
  return q;
}

}  // namespace

// The decoder is compiled here, once, without the formats the worker does not
// take (HDR and PIC) and without file access; its default limit of 16777216
// pixels a side stays.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_HDR
#define STBI_NO_PIC
#define STBI_NO_STDIO
#define STBI_MALLOC(bytes) std::malloc(bytes)
#define STBI_REALLOC(p, bytes) wipedRealloc(p, bytes)
#define STBI_FREE(p) wipedFree(p)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace ImageDecode {
namespace {

// The decoder takes an int length.
bool decodable(const unsigned char* data, std::size_t length) {
  return data && length > 0 && length <= std::size_t(INT_MAX);
}

struct Tiff {
  const unsigned char* p;
  std::size_t n;
  bool little;
  std::uint32_t u16(std::size_t at) const {
    return little ? std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8
                  : std::uint32_t(p[at]) << 8 | std::uint32_t(p[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
};

int orientationInTiff(const unsigned char* p, std::size_t n) {
  if (n < 8) return 1;
  Tiff t{p, n, false};
  if (p[0] == 'I' && p[1] == 'I') {
    t.little = true;
  } else if (!(p[0] == 'M' && p[1] == 'M')) {
    return 1;
  }
  if (t.u16(2) != 42) return 1;
  const std::uint64_t dir = t.u32(4);
  if (dir + 2 > n) return 1;
  const std::uint64_t count = t.u16(std::size_t(dir));
  if (count == 0 || dir + 2 + 12 * count > n) return 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t e = std::size_t(dir + 2 + 12 * i);
    if (t.u16(e) == 0x0112) {
      const std::uint32_t v = t.u16(e + 8);
      return v >= 1 && v <= 8 ? int(v) : 1;
    }
  }
  return 1;
}

inline unsigned char overWhite(unsigned c, unsigned a) { return static_cast<unsigned char>((c * a + 255 * (255 - a)) / 255); }

}  // namespace

int exifOrientation(const unsigned char* data, std::size_t length) {
  if (!data) return 1;
  std::size_t pos = 2;
  while (pos < length && length - pos >= 4) {
    if (data[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const unsigned marker = data[pos + 1];
    pos += 2;
    if (marker >= 0xD0 && marker <= 0xD8) continue;
    if (marker == 0xD9 || marker == 0xDA) return 1;
    const std::size_t segment = std::size_t(data[pos]) << 8 | data[pos + 1];
    if (segment < 2 || segment > length - pos) return 1;
    if (marker == 0xE1 && segment > 15 && std::memcmp(data + pos + 2, "Exif\0\0", 6) == 0)
      return orientationInTiff(data + pos + 8, segment - 8);
    pos += segment;
  }
  return 1;
}

int documentOrientation(const unsigned char* data, std::size_t length) {
  if (!data || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return 1;
  return exifOrientation(data, length);
}

bool storedSize(const unsigned char* data, std::size_t length, int* width, int* height) {
  int w = 0, h = 0, channels = 0;
  if (!decodable(data, length) || !stbi_info_from_memory(data, int(length), &w, &h, &channels)) return false;
  *width = w;
  *height = h;
  return true;
}

DecodedImage::~DecodedImage() {
  if (m_rgba) stbi_image_free(m_rgba);  // wiped by the decoder's free
}

bool DecodedImage::decode(const unsigned char* data, std::size_t length) {
  if (m_rgba) stbi_image_free(m_rgba);
  m_rgba = nullptr;
  m_width = m_height = 0;
  if (!decodable(data, length)) return false;
  int channels = 0;
  m_rgba = stbi_load_from_memory(data, int(length), &m_width, &m_height, &channels, 4);
  if (m_rgba && (m_width < 1 || m_height < 1)) {
    stbi_image_free(m_rgba);
    m_rgba = nullptr;
  }
  return m_rgba != nullptr;
}

void orientedBgrxRows(const DecodedImage& image, int orientation, int firstRow, int rows, unsigned char* out) {
  const std::ptrdiff_t w = image.width(), h = image.height();
  const std::ptrdiff_t outWidth = turnsSideways(orientation) ? h : w;
  const unsigned char* px = image.rgba();
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t y = firstRow + r;
    // Output pixel (x, y) comes from decoded pixel (column, row); along an
    // output row the source moves by a fixed step.
    std::ptrdiff_t col = 0, row = 0, step = 1;
    switch (orientation) {
      case 2: col = w - 1; row = y; step = -1; break;
      case 3: col = w - 1; row = h - 1 - y; step = -1; break;
      case 4: col = 0; row = h - 1 - y; step = 1; break;
      case 5: col = y; row = 0; step = w; break;
      case 6: col = y; row = h - 1; step = -w; break;
      case 7: col = w - 1 - y; row = h - 1; step = -w; break;
      case 8: col = w - 1 - y; row = 0; step = w; break;
      default: col = 0; row = y; step = 1; break;
    }
    std::ptrdiff_t at = row * w + col;
    unsigned char* d = out + std::size_t(r) * std::size_t(4 * outWidth);
    for (std::ptrdiff_t x = 0; x < outWidth; ++x, at += step, d += 4) {
      const unsigned char* s = px + 4 * at;
      const unsigned a = s[3];
      d[0] = overWhite(s[2], a);
      d[1] = overWhite(s[1], a);
      d[2] = overWhite(s[0], a);
      d[3] = 0;
    }
  }
}

}  // namespace ImageDecode
