#include "platform/cups_raster_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/luma.h"

namespace platform {

namespace {

constexpr std::size_t kSinkChunk = 256 * 1024;
// Rows wait for the writing thread up to this many bytes: a few bands, so
// that the next band is read from the worker while the last is compressed
// and sent.
constexpr std::size_t kWaitingBytes = std::size_t(8) << 20;

bool rgbSpace(cups_cspace_t s) { return s == CUPS_CSPACE_RGB || s == CUPS_CSPACE_SRGB; }

}  // namespace

bool rasterGreySpace(cups_cspace_t s) { return s == CUPS_CSPACE_W || s == CUPS_CSPACE_SW || s == CUPS_CSPACE_K; }

bool rasterWritable(const cups_page_header2_t& h) {
  if (h.cupsColorOrder != CUPS_ORDER_CHUNKED || h.cupsBitsPerColor != 8) return false;
  unsigned bits = 0;
  if (rasterGreySpace(h.cupsColorSpace)) bits = 8;
  else if (rgbSpace(h.cupsColorSpace)) bits = 24;
  else return false;
  if (h.cupsBitsPerPixel != bits) return false;
  if (h.cupsWidth == 0 || h.cupsWidth > 100000 || h.cupsHeight == 0 || h.cupsHeight > 200000) return false;
  return h.cupsBytesPerLine == h.cupsWidth * bits / 8;
}

// What the writing thread does next: a page's header, rows (packed, or that
// many rows of paper), or the end of the stream.
struct RasterStep {
  enum Kind { kHeader, kRows, kWhite, kClose } kind = kRows;
  std::vector<unsigned char> rows;
  unsigned count = 0;
};

struct CupsRasterWriter::State {
  Sink sink;
  cups_page_header2_t header{};
  cups_raster_t* raster = nullptr;
  std::string pending;
  std::atomic<bool> writeFailed{false};  // by the writing thread
  bool pageOpen = false;
  unsigned nextRow = 0;  // the page's first row not yet handed over
  unsigned bytesPerPixel = 1;
  bool inverted = false;  // K: ink, 0 is paper
  std::vector<unsigned char> white;  // one row of paper

  std::mutex lock;
  std::condition_variable changed;
  std::deque<RasterStep> steps;
  std::vector<std::vector<unsigned char>> spare;  // row buffers to reuse
  std::size_t waiting = 0;                         // bytes of rows in steps
  bool closed = false;                             // the writing thread is done
  std::thread thread;

  bool flush() {
    if (writeFailed) return false;
    if (!pending.empty() && !sink(pending.data(), pending.size())) writeFailed = true;
    pending.clear();
    return !writeFailed;
  }

  // libcups hands over the stream's bytes here, on the writing thread.
  static ssize_t io(void* ctx, unsigned char* data, size_t size) {
    State* s = static_cast<State*>(ctx);
    if (s->writeFailed) return -1;
    s->pending.append(reinterpret_cast<const char*>(data), size);
    if (s->pending.size() >= kSinkChunk && !s->flush()) return -1;
    return ssize_t(size);
  }

  // CUPS raster is written here, not by libcups, whose compressor compares
  // every pixel with a call: a page's line held back while the next ones
  // repeat it, up to 256 of them.
  bool own = false;
  std::vector<unsigned char> held;
  unsigned repeats = 0;  // lines held, 0 when none
  std::string encoded;

  void append(const void* data, std::size_t size) {
    pending.append(static_cast<const char*>(data), size);
    if (pending.size() >= kSinkChunk) flush();
  }

  // One line as runs of a repeated pixel (a count byte 0-127: that many and
  // one more) and of different pixels (257 less their count, then them).
  void encodeLine(const unsigned char* line) {
    const std::size_t bpp = bytesPerPixel, n = header.cupsWidth;
    encoded.clear();
    encoded.push_back(static_cast<char>(repeats - 1));
    auto same = [&](std::size_t a, std::size_t b) {
      const unsigned char* p = line + a * bpp;
      const unsigned char* q = line + b * bpp;
      return bpp == 1 ? p[0] == q[0] : p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
    };
    std::size_t x = 0;
    while (x < n) {
      if (x + 1 < n && same(x, x + 1)) {
        std::size_t count = 2;
        while (count < 128 && x + count < n && same(x, x + count)) ++count;
        encoded.push_back(static_cast<char>(count - 1));
        encoded.append(reinterpret_cast<const char*>(line + x * bpp), bpp);
        x += count;
        continue;
      }
      const std::size_t start = x;
      std::size_t count = 1;
      ++x;
      while (count < 128 && x < n && !(x + 1 < n && same(x, x + 1))) {
        ++count;
        ++x;
      }
      encoded.push_back(static_cast<char>(count == 1 ? 0 : 257 - count));
      encoded.append(reinterpret_cast<const char*>(line + start * bpp), count * bpp);
    }
    append(encoded.data(), encoded.size());
  }

  void releaseHeld() {
    if (repeats > 0) encodeLine(held.data());
    repeats = 0;
  }

  void putOwn(const unsigned char* rows, unsigned count) {
    const std::size_t bpl = header.cupsBytesPerLine;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned char* line = rows + bpl * i;
      if (repeats > 0 && repeats < 256 && std::memcmp(line, held.data(), bpl) == 0) {
        ++repeats;
        continue;
      }
      releaseHeld();
      held.assign(line, line + bpl);
      repeats = 1;
    }
  }

  bool put(const unsigned char* rows, unsigned count) {
    if (own) {
      putOwn(rows, count);
      return !writeFailed;
    }
    const unsigned bytes = count * header.cupsBytesPerLine;
    if (cupsRasterWritePixels(raster, const_cast<unsigned char*>(rows), bytes) != bytes) writeFailed = true;
    return !writeFailed;
  }

  void writeHeader() {
    if (!own) {
      if (!cupsRasterWriteHeader2(raster, &header)) writeFailed = true;
      return;
    }
    releaseHeld();
    append(&header, sizeof header);
  }

  void end() {
    if (!own) {
      cupsRasterClose(raster);
      raster = nullptr;
    } else {
      releaseHeld();
    }
    flush();
  }

  // The writing thread: compresses and sends what the drawing thread packed.
  void run() {
    for (;;) {
      RasterStep step;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !steps.empty(); });
        step = std::move(steps.front());
        steps.pop_front();
      }
      bool ok = !writeFailed;
      if (ok && step.kind == RasterStep::kHeader) {
        writeHeader();
      } else if (ok && step.kind == RasterStep::kRows) {
        put(step.rows.data(), step.count);
      } else if (ok && step.kind == RasterStep::kWhite) {
        for (unsigned i = 0; i < step.count && put(white.data(), 1); ++i) {
        }
      } else if (step.kind == RasterStep::kClose) {
        end();
      }
      std::lock_guard<std::mutex> hold(lock);
      waiting -= step.rows.size();
      if (!step.rows.empty()) spare.push_back(std::move(step.rows));
      if (step.kind == RasterStep::kClose) closed = true;
      changed.notify_all();
      if (closed) return;
    }
  }

  // A buffer for bytes of rows, once the rows waiting leave room for them.
  std::vector<unsigned char> take(std::size_t bytes) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return waiting == 0 || waiting + bytes <= kWaitingBytes || writeFailed; });
    std::vector<unsigned char> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    b.resize(bytes);
    return b;
  }

  void hand(RasterStep step) {
    {
      std::lock_guard<std::mutex> hold(lock);
      waiting += step.rows.size();
      steps.push_back(std::move(step));
    }
    changed.notify_all();
  }

  void close() {
    if (!thread.joinable()) return;
    RasterStep end;
    end.kind = RasterStep::kClose;
    hand(std::move(end));
    thread.join();
  }
};

CupsRasterWriter::CupsRasterWriter(Sink sink, const cups_page_header2_t& header, bool pwg) : s_(new State) {
  s_->sink = std::move(sink);
  s_->header = header;
  s_->bytesPerPixel = header.cupsBitsPerPixel / 8;
  s_->inverted = header.cupsColorSpace == CUPS_CSPACE_K;
  if (!rasterWritable(header)) {
    failed_ = true;
    return;
  }
  s_->white.assign(header.cupsBytesPerLine, s_->inverted ? 0x00 : 0xFF);
  if (pwg) {
    s_->raster = cupsRasterOpenIO(&State::io, s_.get(), CUPS_RASTER_WRITE_PWG);
    if (!s_->raster) {
      failed_ = true;
      return;
    }
  } else {
    // The compressed stream of version 2: its sync word and headers in this
    // machine's byte order, as libcups writes them.
    s_->own = true;
    const unsigned sync = CUPS_RASTER_SYNCv2;
    s_->append(&sync, sizeof sync);
  }
  State* state = s_.get();
  s_->thread = std::thread([state] { state->run(); });
}

CupsRasterWriter::~CupsRasterWriter() {
  // Whatever is still waiting is dropped: the sink discards it.
  s_->writeFailed = true;
  s_->close();
  if (s_->raster) cupsRasterClose(s_->raster);
}

bool CupsRasterWriter::failed() const { return failed_ || s_->writeFailed; }

bool CupsRasterWriter::startPage() {
  if (failed() || s_->pageOpen) return false;
  RasterStep step;
  step.kind = RasterStep::kHeader;
  s_->hand(std::move(step));
  s_->pageOpen = true;
  s_->nextRow = 0;
  return true;
}

bool CupsRasterWriter::writeRowsUpTo(unsigned row) {
  row = std::min(row, s_->header.cupsHeight);
  if (row <= s_->nextRow) return !failed();
  RasterStep step;
  step.kind = RasterStep::kWhite;
  step.count = row - s_->nextRow;
  s_->hand(std::move(step));
  s_->nextRow = row;
  return !failed();
}

void CupsRasterWriter::convertRow(const unsigned char* src, int width, bool grey8, unsigned char* dst) const {
  const std::size_t w = std::size_t(width);
  if (s_->bytesPerPixel == 3) {
    if (grey8) {
      for (std::size_t i = 0; i < w; ++i, dst += 3) dst[0] = dst[1] = dst[2] = src[i];
    } else {
      for (std::size_t i = 0; i < w; ++i, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    return;
  }
  if (grey8) std::memcpy(dst, src, w);
  else lumaGrey8(src, dst, w);
  if (s_->inverted)
    for (std::size_t i = 0; i < w; ++i) dst[i] = static_cast<unsigned char>(255 - dst[i]);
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
  // The columns of the band inside the bitmap.
  const int64_t first = std::max<int64_t>(0, x), last = std::min<int64_t>(int64_t(x) + width, s_->header.cupsWidth);
  const std::size_t bpl = s_->header.cupsBytesPerLine;
  RasterStep step;
  step.kind = RasterStep::kRows;
  step.count = unsigned(rows);
  step.rows = s_->take(bpl * std::size_t(rows));
  for (int r = 0; r < rows; ++r) {
    unsigned char* out = step.rows.data() + bpl * std::size_t(r);
    if (first >= last) {
      std::memcpy(out, s_->white.data(), bpl);
      continue;
    }
    if (first > 0) std::memcpy(out, s_->white.data(), std::size_t(first) * s_->bytesPerPixel);
    if (last < int64_t(s_->header.cupsWidth))
      std::memcpy(out + std::size_t(last) * s_->bytesPerPixel, s_->white.data(),
                  (std::size_t(s_->header.cupsWidth) - std::size_t(last)) * s_->bytesPerPixel);
    const unsigned char* src = pixels + std::size_t(stride) * std::size_t(r) + std::size_t(first - x) * in;
    convertRow(src, int(last - first), grey8, out + std::size_t(first) * s_->bytesPerPixel);
  }
  s_->hand(std::move(step));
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
  s_->close();
  return !failed();
}

}  // namespace platform
