#include "platform/cups_raster_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/luma.h"

namespace platform {

namespace {

constexpr std::size_t kSinkChunk = 256 * 1024;

bool greySpace(cups_cspace_t s) { return s == CUPS_CSPACE_W || s == CUPS_CSPACE_SW || s == CUPS_CSPACE_K; }
bool rgbSpace(cups_cspace_t s) { return s == CUPS_CSPACE_RGB || s == CUPS_CSPACE_SRGB; }

}  // namespace

bool rasterWritable(const cups_page_header2_t& h) {
  if (h.cupsColorOrder != CUPS_ORDER_CHUNKED || h.cupsBitsPerColor != 8) return false;
  unsigned bits = 0;
  if (greySpace(h.cupsColorSpace)) bits = 8;
  else if (rgbSpace(h.cupsColorSpace)) bits = 24;
  else return false;
  if (h.cupsBitsPerPixel != bits) return false;
  if (h.cupsWidth == 0 || h.cupsWidth > 100000 || h.cupsHeight == 0 || h.cupsHeight > 200000) return false;
  return h.cupsBytesPerLine == h.cupsWidth * bits / 8;
}

struct CupsRasterWriter::State {
  Sink sink;
  cups_page_header2_t header{};
  cups_raster_t* raster = nullptr;
  std::string pending;
  bool sinkFailed = false;
  bool pageOpen = false;
  unsigned nextRow = 0;  // the page's first row not yet written
  unsigned bytesPerPixel = 1;
  bool inverted = false;  // K: ink, 0 is paper
  std::vector<unsigned char> white;  // one row of paper
  std::vector<unsigned char> rows;   // a band's rows as written
  std::vector<unsigned char> luma;   // one row of a colour band's grey

  bool flush() {
    if (sinkFailed) return false;
    if (!pending.empty() && !sink(pending.data(), pending.size())) sinkFailed = true;
    pending.clear();
    return !sinkFailed;
  }

  // libcups hands over the stream's bytes here.
  static ssize_t io(void* ctx, unsigned char* data, size_t size) {
    State* s = static_cast<State*>(ctx);
    if (s->sinkFailed) return -1;
    s->pending.append(reinterpret_cast<const char*>(data), size);
    if (s->pending.size() >= kSinkChunk && !s->flush()) return -1;
    return ssize_t(size);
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
  s_->raster = cupsRasterOpenIO(&State::io, s_.get(), pwg ? CUPS_RASTER_WRITE_PWG : CUPS_RASTER_WRITE_COMPRESSED);
  if (!s_->raster) failed_ = true;
}

CupsRasterWriter::~CupsRasterWriter() {
  if (s_->raster) cupsRasterClose(s_->raster);
}

bool CupsRasterWriter::startPage() {
  if (failed_ || s_->pageOpen) return false;
  if (!cupsRasterWriteHeader2(s_->raster, &s_->header)) {
    failed_ = true;
    return false;
  }
  s_->pageOpen = true;
  s_->nextRow = 0;
  pages_ += 1;
  return true;
}

bool CupsRasterWriter::putRows(const unsigned char* rows, unsigned count) {
  const unsigned bytes = count * s_->header.cupsBytesPerLine;
  if (cupsRasterWritePixels(s_->raster, const_cast<unsigned char*>(rows), bytes) != bytes || s_->sinkFailed)
    failed_ = true;
  return !failed_;
}

bool CupsRasterWriter::writeRowsUpTo(unsigned row) {
  row = std::min(row, s_->header.cupsHeight);
  for (; s_->nextRow < row; ++s_->nextRow)
    if (!putRows(s_->white.data(), 1)) return false;
  return true;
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
  if (failed_ || !s_->pageOpen || !pixels || width <= 0 || rows <= 0) return false;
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
  s_->rows.resize(bpl * std::size_t(rows));
  for (int r = 0; r < rows; ++r) {
    unsigned char* out = s_->rows.data() + bpl * std::size_t(r);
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
  if (!putRows(s_->rows.data(), unsigned(rows))) return false;
  s_->nextRow = unsigned(y + rows);
  return true;
}

bool CupsRasterWriter::addImage(const QImage& image, int x, int y, int width, int height) {
  if (failed_ || !s_->pageOpen || image.isNull() || width <= 0 || height <= 0) return false;
  const bool grey = image.format() == QImage::Format_Grayscale8;
  const QImage scaled = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32)
                            .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (scaled.isNull()) return false;
  // Format_RGB32 is 0xffRRGGBB: BGRx in memory, as bands are.
  return addBand(x, y, scaled.constBits(), scaled.width(), scaled.height(), int(scaled.bytesPerLine()), grey);
}

bool CupsRasterWriter::endPage() {
  if (failed_ || !s_->pageOpen) return false;
  s_->pageOpen = false;
  return writeRowsUpTo(s_->header.cupsHeight);
}

bool CupsRasterWriter::finish() {
  if (failed_ || s_->pageOpen) return false;
  cupsRasterClose(s_->raster);
  s_->raster = nullptr;
  if (!s_->flush()) failed_ = true;
  return !failed_;
}

}  // namespace platform
