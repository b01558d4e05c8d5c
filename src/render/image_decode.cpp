#include "render/image_decode.h"

#include <malloc.h>

#include <algorithm>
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
// What libjpeg may allocate beside the image (a progressive image keeps all
// its coefficients); a larger need is refused, never swapped to a file.
constexpr long kJpegWorkingMemory = 80L * 1024 * 1024;
// Progressive JPEGs may repeat scans without end; real ones have a dozen.
constexpr int kMaxJpegScans = 500;
// The most a file's bytes can spell, so that an image larger than its data
// could ever hold is refused before anything is allocated for it. Huffman
// coding spends at least one bit on every 8x8 block of every component;
// deflate turns one byte into at most 1032; a GIF's codes are at least a bit
// long and spell at most 8192 pixels each (the bundled decoder's table), and
// its picture is no larger than its frames could fill.
constexpr std::uint64_t kJpegBlocksPerByte = 8;
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr std::uint64_t kGifPixelsPerByte = 8 * 8192;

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

// What the bundled decoder reads of a BMP's header, read here as it reads it.
struct BmpHeader {
  std::int64_t offset = 0;  // of the pixel data
  std::int64_t header = 0;  // the info header's size
  std::int64_t width = 0, height = 0;
  bool bottomUp = false;
  int bpp = 0;
  std::int32_t compression = 0;
  // Palette entries the decoder reads for 1, 4 and 8 bits a pixel; at most
  // 0 when the pixel-data offset leaves it no room for one.
  std::int64_t paletteEntries = 0;
};

bool readBmpHeader(const unsigned char* d, std::size_t n, BmpHeader* b) {
  if (n < 26) return false;
  b->offset = std::int32_t(le32(d + 10));
  b->header = std::int32_t(le32(d + 14));
  if (b->header == 12) {
    b->width = le16(d + 18);
    b->height = le16(d + 20);
    b->bpp = int(le16(d + 24));
    b->bottomUp = true;
    // Its own arithmetic for the oldest header, kept: it decides what it reads.
    if (b->bpp < 24) b->paletteEntries = (b->offset - 14 - 24) / 3;
  } else {
    if (n < 34) return false;
    b->width = std::int32_t(le32(d + 18));
    const std::int32_t h = std::int32_t(le32(d + 22));
    b->bottomUp = h > 0;
    b->height = std::llabs(std::int64_t(h));
    b->bpp = int(le16(d + 28));
    b->compression = std::int32_t(le32(d + 30));
    if (b->bpp < 16) b->paletteEntries = (b->offset - 14 - b->header) / 4;
  }
  return true;
}

// An uncompressed BMP shorter than its rows is cut off: refused, rather than
// decoded with rows the file never held. So is one of 8 bits a pixel or fewer
// that gives no palette: the bundled decoder would take its colours from
// memory it never wrote.
bool bmpHoldsItsRows(const unsigned char* d, std::size_t n) {
  BmpHeader b;
  if (!readBmpHeader(d, n, &b)) return false;
  // Run-length and embedded JPEG/PNG bitmaps: the bundled decoder refuses
  // them (it reads the field as a signed number).
  if (b.compression == 1 || b.compression == 2 || b.compression >= 4) return true;
  if (b.bpp < 16 && b.paletteEntries <= 0) return false;
  if (b.width < 0 || std::uint64_t(b.width) > kMaxSide || std::uint64_t(b.height) > kMaxSide) return false;
  const std::uint64_t start = std::uint64_t(std::max<std::int64_t>(b.offset, 14 + b.header));
  const std::uint64_t stride = (std::uint64_t(b.width) * std::uint64_t(b.bpp) + 31) / 32 * 4;
  return start + stride * std::uint64_t(b.height) <= n;
}

// A pixel whose index is past the palette the file gives is black, as the
// bundled decoder, which reads such colours from memory it never wrote, is
// not trusted to make it. Its rows are read as it reads them: from the
// pixel-data offset, each padded to 4 bytes, the last row first unless the
// height is negative.
void blackPastThePalette(const unsigned char* d, std::size_t n, unsigned char* rgba) {
  BmpHeader b;
  if (!readBmpHeader(d, n, &b) || (b.bpp != 1 && b.bpp != 4 && b.bpp != 8) || b.paletteEntries >= (1 << b.bpp))
    return;
  const std::size_t w = std::size_t(b.width), h = std::size_t(b.height);
  const std::size_t stride = (w * std::size_t(b.bpp) + 31) / 32 * 4;
  const unsigned perByte = 8u / unsigned(b.bpp), mask = (1u << b.bpp) - 1;
  for (std::size_t j = 0; j < h; ++j) {
    const unsigned char* row = d + std::size_t(b.offset) + j * stride;
    unsigned char* out = rgba + 4 * w * (b.bottomUp ? h - 1 - j : j);
    for (std::size_t i = 0; i < w; ++i) {
      const unsigned shift = unsigned(b.bpp) * (perByte - 1 - unsigned(i % perByte));
      const unsigned index = (row[i / perByte] >> shift) & mask;
      if (std::int64_t(index) < b.paletteEntries) continue;
      unsigned char* px = out + 4 * i;
      px[0] = px[1] = px[2] = 0;
      px[3] = 255;
    }
  }
}

// libjpeg reports errors by calling back; they end the decode by a jump.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
[[noreturn]] void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
void jpegMessage(j_common_ptr c, int level) {
  // A scan that ends before its last row is refused, whatever ends it: the
  // file's end, a marker in the middle of its data (libjpeg would go on with
  // zeros) or a restart marker out of turn. Other warnings (stray bytes
  // between markers) still decode from the file's bytes alone.
  if (level >= 0) return;
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC) jpegFail(c);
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
  // Decodes into an RGBA block of the image's size, taken with take(). Rows
  // are written as they are decoded: on a failure only the rows reached are
  // wiped (rowsWritten), and nothing is allocated for an image larger than
  // the file's data could spell.
  bool decode(const unsigned char* data, std::size_t length, int* width, int* height) {
    if (setjmp(m_errors.jump)) return false;
    begin(data, length);
    *width = int(m_info.image_width);
    *height = int(m_info.image_height);
    if (!sizeAllowed(m_info.image_width, m_info.image_height)) return false;
    // Arithmetic coding is refused: it goes on with zeros after a marker by
    // design, so a scan cut short and closed by a marker cannot be told from
    // a whole one, and it spells far more blocks a byte than any file's bytes
    // should cost. Cameras and phones write Huffman-coded files.
    if (m_info.arith_code) return false;
    std::uint64_t blocks = 0;
    for (int c = 0; c < m_info.num_components; ++c)
      blocks += std::uint64_t(m_info.comp_info[c].width_in_blocks) * m_info.comp_info[c].height_in_blocks;
    if (blocks > kJpegBlocksPerByte * length) return false;
    const bool cmyk = m_info.jpeg_color_space == JCS_CMYK || m_info.jpeg_color_space == JCS_YCCK;
    m_info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    m_info.mem->max_memory_to_use = kJpegWorkingMemory;
    m_info.progress = &m_progress;
    jpeg_start_decompress(&m_info);
    if (m_info.output_width != m_info.image_width || m_info.output_height != m_info.image_height ||
        m_info.output_components != 4)
      return false;
    m_stride = 4 * std::size_t(m_info.output_width);
    m_rgba = static_cast<unsigned char*>(std::malloc(std::size_t(m_info.output_height) * m_stride));
    if (!m_rgba) return false;
    while (m_info.output_scanline < m_info.output_height) {
      JSAMPROW row = m_rgba + std::size_t(m_info.output_scanline) * m_stride;
      m_rowsTouched = m_info.output_scanline + 1;
      if (jpeg_read_scanlines(&m_info, &row, 1) != 1) return false;
      if (cmyk) cmykToRgba(row, m_info.output_width, m_info.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&m_info);
    return true;
  }
  // The bytes of the block that may hold pixels.
  std::size_t bytesTouched() const { return m_rowsTouched * m_stride; }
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
  std::size_t m_stride = 0;
  std::size_t m_rowsTouched = 0;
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
        if (px) platform::wipeAndFree(px, jpeg.bytesTouched());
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
      // Every row holds a filter byte and at least a bit a pixel.
      const std::uint64_t leastRaw = std::uint64_t(image.height) * (1 + (std::uint64_t(image.width) + 7) / 8);
      if (!sizeAllowed(image.width, image.height) || leastRaw > kDeflateRatio * length) {
        png_image_free(&image);
        return false;
      }
      image.format = PNG_FORMAT_RGBA;
      const std::size_t bytes = PNG_IMAGE_SIZE(image);
      // libpng writes every pixel of an image it finishes.
      auto* px = static_cast<unsigned char*>(std::malloc(bytes));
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
      if (format == Format::Gif && std::uint64_t(w) * std::uint64_t(h) > kGifPixelsPerByte * length) return false;
      m_rgba = stbi_load_from_memory(data, int(length), &w, &h, &channels, 4);
      if (m_rgba && (w != m_width || h != m_height)) {
        reset();
        return false;
      }
      if (m_rgba && format == Format::Bmp) blackPastThePalette(data, length, m_rgba);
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
