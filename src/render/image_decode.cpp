#include "render/image_decode.h"

#include <malloc.h>

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "platform/secure_memory.h"

namespace {

// Every block the bundled decoder allocates starts zeroed, so what it leaves
// unwritten (a short file, a palette index past the palette) is zero, never
// an earlier allocation's bytes. Its blocks may hold pixels of the customer's
// image: they are wiped before they are freed, and a block that grows is
// copied and the old one wiped.
void wipedFree(void* p) {
  if (p) platform::wipeAndFree(p, malloc_usable_size(p));
}
void* zeroedAlloc(std::size_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
void* wipedRealloc(void* p, std::size_t bytes) {
  if (!p) return zeroedAlloc(bytes);
  void* q = zeroedAlloc(bytes);
  if (!q) return nullptr;
  const std::size_t old = malloc_usable_size(p);
  std::memcpy(q, p, old < bytes ? old : bytes);
  wipedFree(p);
  return q;
}

}  // namespace

// The bundled decoder reads GIF and BMP only: JPEG and PNG go to libjpeg-turbo
// and libpng, and every other format it knows (PSD, TGA, PNM, HDR, PIC) is
// not a customer's document and never reaches a decoder.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_MALLOC(bytes) zeroedAlloc(bytes)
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

// A side longer than this is refused, as the bundled decoder always did.
constexpr std::uint64_t kMaxSide = 16777216;
// The decoded image is held whole at 4 bytes a pixel inside a worker whose
// data is limited to 256 MiB: 40 million pixels (160 MB) leave the decoders
// room for their own tables.
constexpr std::uint64_t kMaxPixels = 40000000;
// What libjpeg may allocate beside the image (a progressive image keeps all
// its coefficients); a larger need is refused, never swapped to a file.
constexpr long kJpegWorkingMemory = 80L * 1024 * 1024;
// Progressive JPEGs may repeat scans without end; real ones have a dozen.
constexpr int kMaxJpegScans = 500;

enum class Format { None, Jpeg, Png, Gif, Bmp };

// The image formats a customer's document may be that this worker decodes,
// by their leading bytes as the document sniffing reads them.
Format formatOf(const unsigned char* d, std::size_t n) {
  if (!d) return Format::None;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::Jpeg;
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1A\n", 8) == 0) return Format::Png;
  if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return Format::Gif;
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return Format::Bmp;
  return Format::None;
}

bool sidesAllowed(std::uint64_t w, std::uint64_t h) { return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide; }
bool sizeAllowed(std::uint64_t w, std::uint64_t h) { return sidesAllowed(w, h) && w * h <= kMaxPixels; }

// The decoders take int or 32-bit lengths.
bool decodable(const unsigned char* data, std::size_t length) {
  return data && length > 0 && length <= std::size_t(INT_MAX);
}

std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

// An uncompressed BMP shorter than its rows is cut off: refused, rather than
// decoded with rows the file never held.
bool bmpHoldsItsRows(const unsigned char* d, std::size_t n) {
  if (n < 26) return false;
  const std::uint64_t offset = le32(d + 10), header = le32(d + 14);
  std::uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  if (header == 12) {
    width = le16(d + 18);
    height = le16(d + 20);
    bpp = le16(d + 24);
  } else {
    if (n < 34) return false;
    width = std::uint64_t(std::llabs(std::int32_t(le32(d + 18))));
    height = std::uint64_t(std::llabs(std::int32_t(le32(d + 22))));
    bpp = le16(d + 28);
    compression = le32(d + 30);
  }
  // Run-length and embedded JPEG/PNG bitmaps: the bundled decoder refuses them.
  if (compression != 0 && compression != 3 && compression != 6) return true;
  const std::uint64_t start = offset >= 14 + header ? offset : 14 + header;
  const std::uint64_t stride = (width * bpp + 31) / 32 * 4;
  return height <= kMaxSide && width <= kMaxSide && start + stride * height <= n;
}

// libjpeg reports errors by calling back; they end the decode by a jump.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
void jpegMessage(j_common_ptr c, int level) {
  // A file that ends before its image does is refused; other warnings (stray
  // bytes between markers) still decode from the file's bytes alone.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}
void jpegProgress(j_common_ptr c) {
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans) jpegFail(c);
}

class Jpeg {
 public:
  Jpeg() {
    m_info.err = jpeg_std_error(&m_errors.mgr);
    m_errors.mgr.error_exit = jpegFail;
    m_errors.mgr.emit_message = jpegMessage;
    m_errors.mgr.output_message = [](j_common_ptr) {};
    m_progress.progress_monitor = jpegProgress;
  }
  ~Jpeg() {
    if (m_created) jpeg_destroy_decompress(&m_info);
  }
  // The stored size, from the markers before the first scan.
  bool readHeader(const unsigned char* data, std::size_t length, int* width, int* height) {
    if (setjmp(m_errors.jump)) return false;
    begin(data, length);
    *width = int(m_info.image_width);
    *height = int(m_info.image_height);
    return true;
  }
  // Decodes into a zeroed RGBA block of the image's size, taken with take().
  bool decode(const unsigned char* data, std::size_t length, int* width, int* height) {
    if (setjmp(m_errors.jump)) return false;
    begin(data, length);
    *width = int(m_info.image_width);
    *height = int(m_info.image_height);
    if (!sizeAllowed(m_info.image_width, m_info.image_height)) return false;
    const bool cmyk = m_info.jpeg_color_space == JCS_CMYK || m_info.jpeg_color_space == JCS_YCCK;
    m_info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    m_info.mem->max_memory_to_use = kJpegWorkingMemory;
    m_info.progress = &m_progress;
    jpeg_start_decompress(&m_info);
    if (m_info.output_width != m_info.image_width || m_info.output_height != m_info.image_height ||
        m_info.output_components != 4)
      return false;
    const std::size_t stride = 4 * std::size_t(m_info.output_width);
    m_rgba = static_cast<unsigned char*>(std::calloc(m_info.output_height, stride));
    if (!m_rgba) return false;
    while (m_info.output_scanline < m_info.output_height) {
      JSAMPROW row = m_rgba + std::size_t(m_info.output_scanline) * stride;
      if (jpeg_read_scanlines(&m_info, &row, 1) != 1) return false;
      if (cmyk) cmykToRgba(row, m_info.output_width, m_info.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&m_info);
    return true;
  }
  unsigned char* take() {
    unsigned char* p = m_rgba;
    m_rgba = nullptr;
    return p;
  }

 private:
  void begin(const unsigned char* data, std::size_t length) {
    jpeg_create_decompress(&m_info);
    m_created = true;
    jpeg_mem_src(&m_info, data, static_cast<unsigned long>(length));
    jpeg_read_header(&m_info, TRUE);
  }
  // Adobe's CMYK is stored inverted.
  static void cmykToRgba(unsigned char* row, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, row += 4) {
      unsigned c = row[0], m = row[1], y = row[2], k = row[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      row[0] = static_cast<unsigned char>(c * k / 255);
      row[1] = static_cast<unsigned char>(m * k / 255);
      row[2] = static_cast<unsigned char>(y * k / 255);
      row[3] = 255;
    }
  }

  jpeg_decompress_struct m_info{};
  JpegErrors m_errors{};
  jpeg_progress_mgr m_progress{};
  bool m_created = false;
  unsigned char* m_rgba = nullptr;
};

bool pngHeader(const unsigned char* data, std::size_t length, png_image* image) {
  std::memset(image, 0, sizeof *image);
  image->version = PNG_IMAGE_VERSION;
  return png_image_begin_read_from_memory(image, data, length) != 0;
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

bool mayBeImage(const unsigned char* data, std::size_t length) { return formatOf(data, length) != Format::None; }

bool storedSize(const unsigned char* data, std::size_t length, int* width, int* height) {
  if (!decodable(data, length)) return false;
  int w = 0, h = 0;
  switch (formatOf(data, length)) {
    case Format::Jpeg:
      if (!Jpeg().readHeader(data, length, &w, &h)) return false;
      break;
    case Format::Png: {
      png_image image;
      const bool ok = pngHeader(data, length, &image);
      w = int(image.width);
      h = int(image.height);
      png_image_free(&image);
      if (!ok) return false;
      break;
    }
    case Format::Gif:
    case Format::Bmp: {
      int channels = 0;
      if (!stbi_info_from_memory(data, int(length), &w, &h, &channels)) return false;
      break;
    }
    case Format::None: return false;
  }
  // The size is told even when it is too large to decode: the decode says no.
  if (!sidesAllowed(std::uint64_t(w), std::uint64_t(h))) return false;
  *width = w;
  *height = h;
  return true;
}

DecodedImage::~DecodedImage() { reset(); }

// Every decoder's pixels are a malloc block, wiped before it is freed.
void DecodedImage::reset() {
  wipedFree(m_rgba);
  m_rgba = nullptr;
  m_width = m_height = 0;
}

bool DecodedImage::decode(const unsigned char* data, std::size_t length) {
  reset();
  if (!decodable(data, length)) return false;
  const Format format = formatOf(data, length);
  switch (format) {
    case Format::Jpeg: {
      Jpeg jpeg;
      int w = 0, h = 0;
      const bool ok = jpeg.decode(data, length, &w, &h);
      unsigned char* px = jpeg.take();
      if (!ok) {
        wipedFree(px);
        m_width = w, m_height = h;
        return false;
      }
      m_rgba = px;
      m_width = w, m_height = h;
      return true;
    }
    case Format::Png: {
      png_image image;
      if (!pngHeader(data, length, &image)) {
        png_image_free(&image);
        return false;
      }
      m_width = int(image.width), m_height = int(image.height);
      if (!sizeAllowed(image.width, image.height)) {
        png_image_free(&image);
        return false;
      }
      image.format = PNG_FORMAT_RGBA;
      const std::size_t bytes = PNG_IMAGE_SIZE(image);
      auto* px = static_cast<unsigned char*>(std::calloc(1, bytes));
      // finish_read frees the reader whether or not it succeeds; a short or
      // damaged stream fails it.
      if (!px || !png_image_finish_read(&image, nullptr, px, 0, nullptr)) {
        if (!px) png_image_free(&image);
        wipedFree(px);
        return false;
      }
      m_rgba = px;
      return true;
    }
    case Format::Gif:
    case Format::Bmp: {
      int w = 0, h = 0, channels = 0;
      if (!stbi_info_from_memory(data, int(length), &w, &h, &channels)) return false;
      m_width = w, m_height = h;
      if (!sizeAllowed(std::uint64_t(w), std::uint64_t(h))) return false;
      if (format == Format::Bmp && !bmpHoldsItsRows(data, length)) return false;
      m_rgba = stbi_load_from_memory(data, int(length), &w, &h, &channels, 4);
      if (m_rgba && (w != m_width || h != m_height)) {
        reset();
        return false;
      }
      return m_rgba != nullptr;
    }
    case Format::None: return false;
  }
  return false;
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
