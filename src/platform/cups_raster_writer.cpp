#include "platform/cups_raster_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_words.h"
#include "platform/luma.h"
#include "platform/usable_cpus.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TW_RASTER_X86 1
#endif

namespace platform {

// A namespace of the file's own: the build compiles a few sources as one.
namespace raster_lines {

constexpr std::size_t kSinkChunk = 256 * 1024;
// Bands wait (copied, then compressed) up to this many bytes at once: a few
// bands, so that the next band is read from the worker while the last ones
// are compressed and sent. A band larger than this still goes, alone.
constexpr std::size_t kWaitingBytes = std::size_t(8) << 20;
// However small the bands, no more than this many wait.
constexpr std::size_t kMaxItems = 64;
constexpr int kMaxEncoders = 4;
// A line's runs are read a few words at a time, up to 24 bytes past its end.
constexpr std::size_t kLinePad = 32;
// A run or a literal is at most 128 pixels, a line record at most 256 lines.
constexpr std::size_t kMaxRun = 128;
constexpr unsigned kMaxRepeats = 256;

bool rgbSpace(cups_cspace_t s) { return s == CUPS_CSPACE_RGB || s == CUPS_CSPACE_SRGB; }

using namespace byte_words;

// Grey pixels as RGB, each byte three times.
inline void greyToRgbPlain(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
}

// Eight pixels at a time, as three words of eight bytes.
void greyToRgbWords(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  std::size_t i = 0;
  if (kLittleEndian) {
    constexpr std::uint64_t k3 = 0x010101;
    for (; i + 8 <= pixels; i += 8, src += 8, dst += 24) {
      const std::uint64_t a = src[0], b = src[1], c = src[2], d = src[3], e = src[4], f = src[5], g = src[6],
                          h = src[7];
      store64(dst, a * k3 | b * k3 << 24 | c * 0x0101 << 48);
      store64(dst + 8, c | d * k3 << 8 | e * k3 << 32 | f << 56);
      store64(dst + 16, f * 0x0101 | g * k3 << 16 | h * k3 << 40);
    }
  }
  greyToRgbPlain(src, dst, pixels - i);
}

#ifdef TW_RASTER_X86
// Output byte k of sixteen pixels is pixel k / 3, in three vectors of 16.
#define TW_GREY_RGB_0 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5
#define TW_GREY_RGB_1 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10
#define TW_GREY_RGB_2 10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15

__attribute__((target("ssse3"))) void greyToRgbSsse3(const unsigned char* src, unsigned char* dst,
                                                     std::size_t pixels) {
  const __m128i m0 = _mm_setr_epi8(TW_GREY_RGB_0), m1 = _mm_setr_epi8(TW_GREY_RGB_1),
                m2 = _mm_setr_epi8(TW_GREY_RGB_2);
  std::size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i* d = reinterpret_cast<__m128i*>(dst + 3 * i);
    _mm_storeu_si128(d, _mm_shuffle_epi8(g, m0));
    _mm_storeu_si128(d + 1, _mm_shuffle_epi8(g, m1));
    _mm_storeu_si128(d + 2, _mm_shuffle_epi8(g, m2));
  }
  greyToRgbWords(src + i, dst + 3 * i, pixels - i);
}

// 32 pixels a step. Shuffles stay inside 128-bit lanes, so each vector of
// output takes its lanes' pixels from the first 16, the last 16, or one of
// each.
__attribute__((target("avx2"))) void greyToRgbAvx2(const unsigned char* src, unsigned char* dst,
                                                   std::size_t pixels) {
  const __m256i m01 = _mm256_setr_epi8(TW_GREY_RGB_0, TW_GREY_RGB_1);
  const __m256i m20 = _mm256_setr_epi8(TW_GREY_RGB_2, TW_GREY_RGB_0);
  const __m256i m12 = _mm256_setr_epi8(TW_GREY_RGB_1, TW_GREY_RGB_2);
  std::size_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_permute2x128_si256(g, g, 0x00), hi = _mm256_permute2x128_si256(g, g, 0x11);
    __m256i* d = reinterpret_cast<__m256i*>(dst + 3 * i);
    _mm256_storeu_si256(d, _mm256_shuffle_epi8(lo, m01));
    _mm256_storeu_si256(d + 1, _mm256_shuffle_epi8(g, m20));
    _mm256_storeu_si256(d + 2, _mm256_shuffle_epi8(hi, m12));
  }
  greyToRgbSsse3(src + i, dst + 3 * i, pixels - i);
}
#endif

using WidenCode = void (*)(const unsigned char*, unsigned char*, std::size_t);

// Chosen at run time by CPU feature, as the luma code is.
WidenCode greyToRgbCode() {
#ifdef TW_RASTER_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return greyToRgbAvx2;
  if (__builtin_cpu_supports("ssse3")) return greyToRgbSsse3;
#endif
  return greyToRgbWords;
}

void greyToRgb(const unsigned char* src, unsigned char* dst, std::size_t pixels) {
  static const WidenCode code = greyToRgbCode();
  code(src, dst, pixels);
}

void invert(unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(~p[i]);
}

// Whether all n bytes are v; most lines that are not stop within a few words.
bool allBytes(const unsigned char* p, std::size_t n, unsigned char v) {
  const std::uint64_t want = 0x0101010101010101ull * v;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t diff = 0;
    for (std::size_t k = 0; k < 64; k += 8) diff |= load64(p + i + k) ^ want;
    if (diff) return false;
  }
  for (; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// Line records of a page of one header: a line-repeat count, then runs of a
// repeated pixel (a count byte 0-127: that many and one more) and of
// different pixels (257 less their count, then them).
struct LineCodec {
  std::size_t width = 0;  // pixels
  std::size_t bpp = 1;    // bytes a pixel, 1 or 3
  std::vector<unsigned char> whiteRuns;  // a line of paper's runs

  void setUp(std::size_t pixels, std::size_t bytesPerPixel, unsigned char paper) {
    width = pixels;
    bpp = bytesPerPixel;
    whiteRuns.clear();
    for (std::size_t x = 0; x < width; x += kMaxRun) {
      whiteRuns.push_back(static_cast<unsigned char>(std::min(kMaxRun, width - x) - 1));
      whiteRuns.insert(whiteRuns.end(), bpp, paper);
    }
  }

  // The most bytes a record of a line takes.
  std::size_t recordBound() const { return 1 + width * bpp + (width + kMaxRun - 1) / kMaxRun + width / 2 + 1; }

  // Where the run of pixel x's value ends (at most kMaxRun pixels), for B
  // bytes a pixel.
  template <std::size_t B>
  std::size_t runEnd(const unsigned char* line, std::size_t x) const {
    const std::size_t limit = std::min(x + kMaxRun, width);
    if constexpr (B == 1) {
      const std::uint64_t want = 0x0101010101010101ull * line[x];
      for (std::size_t i = x + 1; i < limit; i += 8) {
        const std::uint64_t diff = load64(line + i) ^ want;
        if (diff) return std::min(limit, i + firstByte(diff));
      }
      return limit;
    }
    // Eight pixels of the value repeat in three words, compared a block of
    // eight pixels at a time.
    std::uint64_t words[3];
    if (kLittleEndian) {
      const std::uint64_t v = line[3 * x] | unsigned(line[3 * x + 1]) << 8 | unsigned(line[3 * x + 2]) << 16;
      words[0] = v | v << 24 | v << 48;
      words[1] = v >> 16 | v << 8 | v << 32 | v << 56;
      words[2] = v >> 8 | v << 16 | v << 40;
    } else {
      unsigned char pattern[24];
      for (int k = 0; k < 8; ++k) std::memcpy(pattern + 3 * k, line + 3 * x, 3);
      for (int k = 0; k < 3; ++k) words[k] = load64(pattern + 8 * k);
    }
    const unsigned char* p = line + 3 * (x + 1);
    const std::size_t bytes = 3 * (limit - x - 1);
    for (std::size_t b = 0; b < bytes; b += 24) {
      const std::uint64_t d0 = load64(p + b) ^ words[0], d1 = load64(p + b + 8) ^ words[1],
                          d2 = load64(p + b + 16) ^ words[2];
      if (!(d0 | d1 | d2)) continue;
      const std::size_t at = d0 ? firstByte(d0) : d1 ? 8 + firstByte(d1) : 16 + firstByte(d2);
      return std::min(limit, x + 1 + (b + at) / 3);
    }
    return limit;
  }

  // Where the stretch of different pixels from x ends: at the first pixel
  // that the next one repeats, or after kMaxRun pixels.
  template <std::size_t B>
  std::size_t literalEnd(const unsigned char* line, std::size_t x) const {
    const std::size_t end = std::min(x + kMaxRun, width);
    const std::size_t limit = std::min(end, width - 1);  // pixels that have a next one
    if constexpr (B == 1) {
      for (std::size_t i = x + 1; i < limit; i += 8) {
        const std::uint64_t same = zeroBytes(load64(line + i) ^ load64(line + i + 1));
        if (!same) continue;
        const std::size_t at = i + firstByte(same);
        return at < limit ? at : end;
      }
      return end;
    }
    // Four pixels against the next ones in two words: a pixel's three bytes
    // are the first or second three of a word.
    constexpr std::uint64_t kFirst = kLittleEndian ? 0xFFFFFFull : 0xFFFFFFull << 40;
    constexpr std::uint64_t kSecond = kLittleEndian ? 0xFFFFFFull << 24 : 0xFFFFFFull << 16;
    for (std::size_t i = x + 1; i < limit; i += 4) {
      const unsigned char* q = line + 3 * i;
      const std::uint64_t d0 = load64(q) ^ load64(q + 3), d1 = load64(q + 6) ^ load64(q + 9);
      const unsigned same = unsigned((d0 & kFirst) == 0) | unsigned((d0 & kSecond) == 0) << 1 |
                            unsigned((d1 & kFirst) == 0) << 2 | unsigned((d1 & kSecond) == 0) << 3;
      if (!same) continue;
      const std::size_t at = i + unsigned(__builtin_ctz(same));
      return at < limit ? at : end;
    }
    return end;
  }

  // A line record into out (room for recordBound()); returns its end. A
  // grey line (a byte a pixel) stands for the RGB line whose pixels are
  // g, g, g: equal greys are equal pixels, so its runs are found a byte a
  // pixel and only the record holds each grey three times.
  unsigned char* encode(const unsigned char* line, bool white, unsigned repeats, bool grey, unsigned char* out) const {
    *out++ = static_cast<unsigned char>(repeats - 1);
    if (white) {
      std::memcpy(out, whiteRuns.data(), whiteRuns.size());
      return out + whiteRuns.size();
    }
    if (bpp == 1) return encodeRuns<1, 1>(line, out);
    return grey ? encodeRuns<1, 3>(line, out) : encodeRuns<3, 3>(line, out);
  }

  // B bytes a pixel in the line, Out in the record.
  template <std::size_t B, std::size_t Out>
  unsigned char* encodeRuns(const unsigned char* line, unsigned char* out) const {
    static_assert(B == Out || (B == 1 && Out == 3), "grey widens to RGB only");
    std::size_t x = 0;
    while (x < width) {
      const unsigned char* px = line + x * B;
      if (x + 1 < width && std::memcmp(px, px + B, B) == 0) {
        const std::size_t end = runEnd<B>(line, x);
        *out++ = static_cast<unsigned char>(end - x - 1);
        if constexpr (B == Out) std::memcpy(out, px, B);
        else out[0] = out[1] = out[2] = px[0];
        out += Out;
        x = end;
        continue;
      }
      const std::size_t end = literalEnd<B>(line, x), count = end - x;
      *out++ = static_cast<unsigned char>(count == 1 ? 0 : 257 - count);
      if constexpr (B == Out) std::memcpy(out, px, count * B);
      else if (count < 8) greyToRgbPlain(px, out, count);  // most: a glyph's edge
      else greyToRgb(px, out, count);
      out += count * Out;
      x = end;
    }
    return out;
  }
};

}  // namespace raster_lines

bool rasterGreySpace(cups_cspace_t s) { return s == CUPS_CSPACE_W || s == CUPS_CSPACE_SW || s == CUPS_CSPACE_K; }

bool rasterWritable(const cups_page_header2_t& h) {
  if (h.cupsColorOrder != CUPS_ORDER_CHUNKED || h.cupsBitsPerColor != 8) return false;
  unsigned bits = 0;
  if (rasterGreySpace(h.cupsColorSpace)) bits = 8;
  else if (raster_lines::rgbSpace(h.cupsColorSpace)) bits = 24;
  else return false;
  if (h.cupsBitsPerPixel != bits) return false;
  if (h.cupsWidth == 0 || h.cupsWidth > 100000 || h.cupsHeight == 0 || h.cupsHeight > 200000) return false;
  return h.cupsBytesPerLine == h.cupsWidth * bits / 8;
}

// One piece of the stream, in the order drawn: bytes made on the caller's
// thread (the sync word, a page's header, rows of paper), a band's rows
// copied as they came for an encoder to convert and compress, or the end.
// A band holds one buffer: its pixels inside the bitmap, each row unlike the
// one before it packed after the last, until an encoder hands it the buffer
// its line records went into.
struct RasterItem {
  enum Kind { kBytes, kBand, kEnd } kind = kBytes;
  std::vector<unsigned char> buf;
  std::vector<unsigned char> again;  // by row: 1 when as the row before, and not in buf
  std::size_t bytes = 0;  // of buf in use: pixels, then the stream's bytes
  std::size_t held = 0;   // buf's size, counted in the bytes waiting
  int first = 0;          // the bitmap's column of the band's first pixel
  int cols = 0;
  int rows = 0;
  bool grey8 = false;
  bool done = false;
};

struct CupsRasterWriter::State {
  Sink sink;
  cups_page_header2_t header{};
  cups_raster_t* raster = nullptr;  // writes the sync word and headers only
  std::string made;                 // what libcups wrote, on the caller's thread
  bool pageOpen = false;
  unsigned nextRow = 0;  // the page's first row not yet handed over
  std::size_t bytesPerPixel = 1;
  bool inverted = false;  // K: ink, 0 is paper
  unsigned char paper = 0xFF;
  raster_lines::LineCodec codec;

  std::atomic<bool> writeFailed{false};
  std::mutex lock;
  std::condition_variable toEncode;  // encoders wait for bands
  std::condition_variable changed;   // an item was encoded, written or added
  std::deque<RasterItem*> queue;     // bands waiting for an encoder
  std::deque<std::unique_ptr<RasterItem>> order;  // not yet written, in the order drawn
  std::vector<std::vector<unsigned char>> spare;  // bands' buffers to reuse
  std::size_t waiting = 0;  // bytes of the items' buffers in order
  bool stop = false;
  std::vector<std::thread> encoders;
  std::thread writer;

  static ssize_t io(void* ctx, unsigned char* data, size_t size) {
    static_cast<State*>(ctx)->made.append(reinterpret_cast<const char*>(data), size);
    return ssize_t(size);
  }

  // An item with a buffer of at least bytes, once those waiting leave room
  // (always when nothing waits); null when the stream failed. A band's buffer
  // is one of the spare ones.
  std::unique_ptr<RasterItem> take(std::size_t bytes, RasterItem::Kind kind) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] {
      return order.empty() || writeFailed ||
             (waiting + bytes <= raster_lines::kWaitingBytes && order.size() < raster_lines::kMaxItems);
    });
    if (writeFailed) return nullptr;
    std::unique_ptr<RasterItem> item(new RasterItem);
    item->kind = kind;
    if (kind == RasterItem::kBand && !spare.empty()) {
      item->buf = std::move(spare.back());
      spare.pop_back();
    }
    hold.unlock();
    if (item->buf.size() < bytes) item->buf.resize(bytes);
    item->held = item->buf.size();
    return item;
  }

  void hand(std::unique_ptr<RasterItem> item) {
    {
      std::lock_guard<std::mutex> hold(lock);
      waiting += item->held;
      if (item->kind == RasterItem::kBand) queue.push_back(item.get());
      order.push_back(std::move(item));
    }
    changed.notify_all();
    toEncode.notify_one();
  }

  // Bytes made here go out as they are.
  bool handBytes(const void* data, std::size_t size, RasterItem::Kind kind = RasterItem::kBytes) {
    std::unique_ptr<RasterItem> item = take(size, kind);
    if (!item) return false;
    if (size) std::memcpy(item->buf.data(), data, size);
    item->bytes = size;
    item->done = true;
    hand(std::move(item));
    return true;
  }

  // Rows of paper: a record of up to 256 of them at a time.
  bool handWhite(unsigned rows) {
    const std::size_t record = 1 + codec.whiteRuns.size();
    const std::size_t bytes = record * ((rows + raster_lines::kMaxRepeats - 1) / raster_lines::kMaxRepeats);
    std::unique_ptr<RasterItem> item = take(bytes, RasterItem::kBytes);
    if (!item) return false;
    unsigned char* o = item->buf.data();
    for (unsigned left = rows; left > 0;) {
      const unsigned n = std::min(left, raster_lines::kMaxRepeats);
      o = codec.encode(nullptr, true, n, false, o);
      left -= n;
    }
    item->bytes = bytes;
    item->done = true;
    hand(std::move(item));
    return true;
  }

  // One row of a band in the bytes of a line held, at its place in the line:
  // the header's bytes, but a grey8 row stays grey on an RGB page.
  void convert(const unsigned char* src, std::size_t pixels, bool grey8, unsigned char* dst) const {
    if (grey8) std::memcpy(dst, src, pixels);
    else if (bytesPerPixel == 3) rgbOfBgrx(src, dst, pixels);
    else lumaGrey8(src, dst, pixels);
    if (inverted) raster_lines::invert(dst, pixels);
  }

  // A band's rows as line records, a line that repeats the one before it
  // counted into its record. Two lines of paper at the margins take turns:
  // the last one held and the one being made. The lines of a grey8 band on
  // an RGB page are held a byte a pixel (RGB paper is 0xFF in grey too),
  // compared and coded as such: a third of the bytes to read. Grey8 rows
  // that are whole lines as they stand are coded where they lie.
  void encodeBand(RasterItem* b, std::vector<unsigned char> (&lines)[2], std::vector<unsigned char>& out) {
    const bool grey = b->grey8;
    const std::size_t held = grey ? 1 : bytesPerPixel, in = grey ? 1 : 4;
    const std::size_t lineBytes = std::size_t(header.cupsWidth) * held;
    const std::size_t left = std::size_t(b->first) * held, middle = std::size_t(b->cols) * held;
    const std::size_t srcRow = std::size_t(b->cols) * in;
    const bool inPlace = grey && !inverted && middle == lineBytes;
    if (!inPlace)
      for (auto& line : lines) {
        line.resize(lineBytes + raster_lines::kLinePad);
        std::memset(line.data(), paper, left);
        std::memset(line.data() + left + middle, paper, lineBytes - left - middle);
      }
    const std::size_t bound = std::size_t(b->rows) * codec.recordBound();
    if (out.size() < bound) out.resize(bound);
    unsigned char* o = out.data();
    const unsigned char* heldLine = nullptr;  // the last row's line, null before the first
    bool heldWhite = false;
    unsigned repeats = 0;
    const unsigned char* src = b->buf.data();
    for (int r = 0; r < b->rows; ++r) {
      // A row as the one before it, byte for byte, was not copied.
      if (b->again[std::size_t(r)]) {
        if (repeats == raster_lines::kMaxRepeats) {
          o = codec.encode(heldLine, heldWhite, repeats, grey, o);
          repeats = 0;
        }
        ++repeats;
        continue;
      }
      const unsigned char* line = src;
      if (!inPlace) {
        unsigned char* next = lines[heldLine == lines[0].data() ? 1 : 0].data();
        convert(src, std::size_t(b->cols), grey, next + left);
        line = next;
      }
      src += srcRow;
      if (heldLine && repeats < raster_lines::kMaxRepeats && std::memcmp(line + left, heldLine + left, middle) == 0) {
        ++repeats;
        continue;
      }
      if (heldLine) o = codec.encode(heldLine, heldWhite, repeats, grey, o);
      heldLine = line;
      heldWhite = raster_lines::allBytes(line + left, middle, paper);
      repeats = 1;
    }
    if (heldLine) o = codec.encode(heldLine, heldWhite, repeats, grey, o);
    b->bytes = std::size_t(o - out.data());
    // The records take the pixels' place; their buffer serves the next band.
    // But when it is larger than the band's (room for the most records its
    // lines can make: over three times a grey8 band's bytes on an RGB page),
    // records that fit are copied into the band's own instead: handed on,
    // the larger buffer would be the next band's, counted whole in the bytes
    // waiting, so that one or two bands would wait where four can.
    if (out.size() > b->buf.size() && b->bytes <= b->buf.size()) std::memcpy(b->buf.data(), out.data(), b->bytes);
    else b->buf.swap(out);
  }

  void encodeLoop() {
    std::vector<unsigned char> lines[2], out;
    for (;;) {
      RasterItem* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock);
        toEncode.wait(hold, [&] { return stop || !queue.empty(); });
        if (stop) return;
        b = queue.front();
        queue.pop_front();
      }
      if (!writeFailed) encodeBand(b, lines, out);
      else b->bytes = 0;
      {
        std::lock_guard<std::mutex> hold(lock);
        waiting = waiting - b->held + b->buf.size();
        b->held = b->buf.size();
        b->done = true;
      }
      changed.notify_all();
    }
  }

  // The one thread that calls the sink: the items in the order drawn, each
  // once encoded, gathered into chunks.
  void writeLoop() {
    std::string pending;
    auto flush = [&] {
      if (!pending.empty() && !writeFailed && !sink(pending.data(), pending.size())) writeFailed = true;
      pending.clear();
    };
    for (;;) {
      RasterItem* item = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stop || (!order.empty() && order.front()->done); });
        if (stop) return;
        item = order.front().get();
      }
      const bool end = item->kind == RasterItem::kEnd;
      const char* bytes = reinterpret_cast<const char*>(item->buf.data());
      if (writeFailed) {
      } else if (item->bytes >= raster_lines::kSinkChunk) {
        flush();
        if (!writeFailed && !sink(bytes, item->bytes)) writeFailed = true;
      } else {
        pending.append(bytes, item->bytes);
        if (pending.size() >= raster_lines::kSinkChunk) flush();
      }
      if (end) flush();
      {
        std::lock_guard<std::mutex> hold(lock);
        waiting -= item->held;
        if (item->kind == RasterItem::kBand) spare.push_back(std::move(item->buf));
        order.pop_front();
      }
      changed.notify_all();
      if (end) return;
    }
  }

  void stopThreads() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    toEncode.notify_all();
    changed.notify_all();
    for (std::thread& t : encoders) t.join();
    encoders.clear();
    if (writer.joinable()) writer.join();
  }
};

CupsRasterWriter::CupsRasterWriter(Sink sink, const cups_page_header2_t& header, bool pwg) : s_(new State) {
  s_->sink = std::move(sink);
  s_->header = header;
  s_->bytesPerPixel = header.cupsBitsPerPixel / 8;
  s_->inverted = header.cupsColorSpace == CUPS_CSPACE_K;
  s_->paper = s_->inverted ? 0x00 : 0xFF;
  if (!rasterWritable(header)) {
    failed_ = true;
    return;
  }
  s_->codec.setUp(header.cupsWidth, s_->bytesPerPixel, s_->paper);
  // libcups writes the sync word and each page's header, in the form's own
  // byte order and rules; the lines are compressed here alike for both
  // forms, libcups' compressor comparing every pixel with a call.
  s_->raster = cupsRasterOpenIO(&State::io, s_.get(), pwg ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE_COMPRESSED);
  if (!s_->raster) {
    failed_ = true;
    return;
  }
  const int encoders = std::max(1, std::min(raster_lines::kMaxEncoders, usableCpus() - 1));
  State* state = s_.get();
  for (int i = 0; i < encoders; ++i) s_->encoders.emplace_back([state] { state->encodeLoop(); });
  s_->writer = std::thread([state] { state->writeLoop(); });
}

CupsRasterWriter::~CupsRasterWriter() {
  // Whatever is still waiting is dropped: the sink discards it.
  s_->writeFailed = true;
  s_->stopThreads();
  if (s_->raster) cupsRasterClose(s_->raster);
}

bool CupsRasterWriter::failed() const { return failed_ || s_->writeFailed; }

bool CupsRasterWriter::startPage() {
  if (failed() || s_->pageOpen) return false;
  if (!cupsRasterWriteHeader2(s_->raster, &s_->header)) failed_ = true;
  // The first page's bytes begin with the sync word.
  if (failed_ || !s_->handBytes(s_->made.data(), s_->made.size())) return false;
  s_->made.clear();
  s_->pageOpen = true;
  s_->nextRow = 0;
  return true;
}

bool CupsRasterWriter::writeRowsUpTo(unsigned row) {
  row = std::min(row, s_->header.cupsHeight);
  if (row <= s_->nextRow) return !failed();
  if (!s_->handWhite(row - s_->nextRow)) return false;
  s_->nextRow = row;
  return !failed();
}

bool CupsRasterWriter::addBand(int x, int y, const unsigned char* pixels, int width, int rows, int stride,
                               bool grey8) {
  if (failed() || !s_->pageOpen || !pixels || width <= 0 || rows <= 0) return false;
  const int in = grey8 ? 1 : 4;
  if (stride < width * in) return false;
  if (y < 0) {
    // Rows above the bitmap are dropped.
    if (-int64_t(y) >= rows) return true;
    pixels += std::size_t(-y) * std::size_t(stride);
    rows += y;
    y = 0;
  }
  if (unsigned(y) < s_->nextRow) return false;  // rows come top to bottom
  if (unsigned(y) >= s_->header.cupsHeight) return true;
  rows = int(std::min<unsigned>(unsigned(rows), s_->header.cupsHeight - unsigned(y)));
  if (!writeRowsUpTo(unsigned(y))) return false;
  // The columns of the band inside the bitmap; a band wholly beside it is
  // paper.
  const int64_t first = std::max<int64_t>(0, x), last = std::min<int64_t>(int64_t(x) + width, s_->header.cupsWidth);
  if (first >= last) return writeRowsUpTo(unsigned(y + rows));
  const std::size_t rowBytes = std::size_t(last - first) * std::size_t(in);
  const std::size_t bytes = rowBytes * std::size_t(rows);
  // Grey8 rows may be coded where they lie, read a word at a time: room past
  // the last.
  std::unique_ptr<RasterItem> band = s_->take(bytes + (grey8 ? raster_lines::kLinePad : 0), RasterItem::kBand);
  if (!band) return false;
  band->first = int(first);
  band->cols = int(last - first);
  band->rows = rows;
  band->grey8 = grey8;
  // Only rows unlike the one before are copied: reading a row costs less
  // than writing it, and pages are mostly rows of paper.
  band->again.assign(std::size_t(rows), 0);
  const unsigned char* src = pixels + std::size_t(first - x) * std::size_t(in);
  unsigned char* to = band->buf.data();
  for (int r = 0; r < rows; ++r, src += stride) {
    if (r > 0 && std::memcmp(src, src - stride, rowBytes) == 0) {
      band->again[std::size_t(r)] = 1;
      continue;
    }
    std::memcpy(to, src, rowBytes);
    to += rowBytes;
  }
  band->bytes = std::size_t(to - band->buf.data());
  s_->hand(std::move(band));
  s_->nextRow = unsigned(y + rows);
  return !failed();
}

bool CupsRasterWriter::addImage(const QImage& image, int x, int y, int width, int height) {
  if (failed() || !s_->pageOpen || image.isNull() || width <= 0 || height <= 0) return false;
  const bool grey = image.format() == QImage::Format_Grayscale8;
  const QImage scaled = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32)
                            .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull()) return false;
  // Format_RGB32 is 0xffRRGGBB: BGRx in memory, as bands are.
  return addBand(x, y, scaled.constBits(), scaled.width(), scaled.height(), int(scaled.bytesPerLine()), grey);
}

bool CupsRasterWriter::endPage() {
  if (failed() || !s_->pageOpen) return false;
  s_->pageOpen = false;
  return writeRowsUpTo(s_->header.cupsHeight);
}

bool CupsRasterWriter::finish() {
  if (failed() || s_->pageOpen) return false;
  if (s_->writer.joinable()) {
    // Whatever libcups keeps to the end goes last.
    cupsRasterClose(s_->raster);
    s_->raster = nullptr;
    if (!s_->handBytes(s_->made.data(), s_->made.size(), RasterItem::kEnd)) return false;
    s_->writer.join();
    s_->stopThreads();
  }
  return !failed();
}

}  // namespace platform
