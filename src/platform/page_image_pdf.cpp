#include "platform/page_image_pdf.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fast_deflate.h"
#include "platform/luma.h"
#include "platform/run_length.h"
#include "platform/secure_memory.h"
#include "platform/usable_cpus.h"

namespace platform {

namespace {

// A band of text is run-length coded first (RunLengthDecode) and that is
// deflated: its runs of paper and ink code to about a fifth of its bytes or
// less at 3-5 GB/s, and deflating what is left takes about as long as
// deflating the pixels, to fewer bytes (a grey text page at 600 dpi: 18 ms
// to 1.48 MB, against 16 ms to 1.89 MB; in RGB 31 ms to 1.54 MB against
// 29 ms to 3.13 MB), which CUPS then takes in sooner. Pixels whose coded
// form is more than this share of them (grain, gradients) are deflated as
// they are: their runs save deflate little.
constexpr std::size_t kRunLengthShare = 2;  // at most a half
// A band is first tried on a sample: slices spread over it, run-length coded
// together. When that does not pay, strips spread over it (a few rows of the
// same columns each, so that a row follows the row above as deflate sees it
// in the band) are deflated together as they are and as each byte's
// difference from the byte above it (PNG's Up predictor). The prediction
// costs a pass over the pixels and often deflates slower, so it is taken
// only when it saves at least this share of the pixels' bytes, as with a
// photograph at 300 dpi, whose pixels mostly differ a little from the row
// above: a page of them deflated predicted in 55 ms to 33% of its bytes,
// against 48 ms to 51%. Where the pixels deflate well as they are (grey, or
// enlarged to 600 dpi, where rows often repeat exactly) it saved at most 4%
// of the pixels' bytes. Pixels that keep more than kStoreAbove of their
// bytes either way (noise) are stored as they are: deflating them costs far
// more than the bytes it saves.
constexpr std::size_t kSampleSlices = 8;
constexpr std::size_t kSliceBytes = 4096;
constexpr std::size_t kStripBytes = 512;  // a strip's width, at most
constexpr double kPredictedSaves = 0.07;
constexpr double kStoreAbove = 0.8;
// A scaled image is deflated as it is converted, row by row, so that a large
// one is never held twice.
constexpr int kImageLevel = 1;
constexpr std::size_t kSinkChunk = 256 * 1024;
constexpr int kMaxEncoders = 4;
// Bands wait for an encoder as one or three bytes a pixel, up to this many
// bytes at once: a whole grey page at 300 dpi, so that the next page renders
// while the last one is still deflating. A band larger than this still goes,
// alone.
constexpr std::size_t kWaitingBytes = std::size_t(9) << 20;
// However small the bands, no more than this many wait.
constexpr std::size_t kMaxBands = 48;

std::string number(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.4f", v);
  std::string s = b;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// A text string of the document information: printable ASCII as a literal,
// anything else as UTF-16BE in hex.
std::string pdfText(const std::string& utf8) {
  bool plain = true;
  for (unsigned char c : utf8)
    if (c < 0x20 || c > 0x7E) plain = false;
  if (plain) {
    std::string out = "(";
    for (char c : utf8) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  }
  const QString text = QString::fromUtf8(utf8.data(), int(utf8.size()));
  std::string out = "<FEFF";
  char b[8];
  for (QChar ch : text) {
    std::snprintf(b, sizeof b, "%04X", unsigned(ch.unicode()));
    out += b;
  }
  return out + ">";
}

// BGRx rows as the grey of each pixel; false at the first pixel that is not
// grey, and what was written is then of no use.
bool packGreyRows(const unsigned char* bgrx, int width, int rows, std::size_t stride, unsigned char* out) {
  const std::size_t w = std::size_t(width);
  for (int r = 0; r < rows; ++r, out += w)
    if (!greyOnly(bgrx + stride * std::size_t(r), out, w)) return false;
  return true;
}

// Rows packed with no padding: grey8 as they are, BGRx as RGB.
void packRows(const unsigned char* src, int width, int rows, std::size_t stride, bool grey8, unsigned char* out) {
  const std::size_t w = std::size_t(width);
  for (int r = 0; r < rows; ++r) {
    const unsigned char* p = src + stride * std::size_t(r);
    if (grey8) {
      std::memcpy(out, p, w);
      out += w;
      continue;
    }
    rgbOfBgrx(p, out, w);
    out += 3 * w;
  }
}

}  // namespace

// How a band goes into the file.
enum class Coding {
  kStore,      // the pixels as they are, without a filter
  kDeflate,    // deflated
  kRunLength,  // run-length coded, then deflated
  kPredicted,  // as PNG Up rows, then deflated
};

// One band on its way into the file: its pixels packed as they are written
// (grey or RGB), then coded. The deflated bytes take the place of the pixels
// when they fit there, so a waiting band holds one buffer.
// A page's end travels in the same line, after its last band.
struct Band {
  int object = 0;
  int width = 0;
  int rows = 0;
  bool asGrey = false;  // written as DeviceGray
  std::size_t bytes = 0;
  WipedBuffer px;
  WipedBuffer spill;  // the deflated bytes, when larger than the pixels
  const unsigned char* deflated = nullptr;
  std::size_t outBytes = 0;
  Coding coding = Coding::kDeflate;
  bool coded = false;  // px holds the run-length code already
  bool done = false;
  bool ok = false;
};

// A page whose bands may still be encoding: its content stream and page
// object follow them into the file.
struct PageEnd {
  int contents = 0;
  int page = 0;
  std::string content;
  std::string images;
};

// What is written next, in the order drawn: a band or a page's end.
struct Item {
  Band* band = nullptr;
  std::unique_ptr<PageEnd> end;
};

struct PageImagePdf::State {
  double widthPt = 0;
  double heightPt = 0;
  int dpi = 0;
  std::string title;
  std::uint64_t offset = 0;
  std::string pending;  // bytes not yet handed to the sink
  std::vector<std::uint64_t> offsets{0, 0, 0, 0};  // by object number; 1 catalog, 2 pages, 3 information
  std::vector<int> kids;
  bool pageOpen = false;
  bool finished = false;
  std::string content;
  std::string images;  // the page's XObject names

  std::mutex lock;
  // Held while bytes go to the sink, which takes them in file order from one
  // thread at a time; encoders only try it, so none waits for another's write.
  std::mutex writing;
  std::condition_variable toEncode;
  std::condition_variable encoded;
  std::deque<Band*> queue;   // waiting for an encoder
  std::deque<Item> order;    // drawn, not yet written, in the order drawn
  std::size_t bandsInOrder = 0;
  std::vector<std::unique_ptr<Band>> bands;
  std::vector<Band*> spare;
  std::size_t held = 0;  // bytes of pixel buffers of all bands
  bool stop = false;
  std::vector<std::thread> threads;

  static std::size_t rowBytes(const Band* b) { return std::size_t(b->width) * (b->asGrey ? 1 : 3); }

  // How the band is coded, judged on a sample of it: run-length coded first
  // when the sample's runs pay (text, told at once without deflating it),
  // else deflated as it is or predicted, as their samples came out, else
  // stored when neither would hardly shrink it.
  static Coding judge(const Band* b, FastDeflate& c, WipedBuffer& scratch) {
    if (b->bytes < 2 * kSampleSlices * kSliceBytes) return Coding::kRunLength;
    constexpr std::size_t kSample = kSampleSlices * kSliceBytes;
    if (!scratch.grow(4 * kSample + FastDeflate::bound(kSample))) return Coding::kDeflate;
    const std::size_t step = (b->bytes - kSliceBytes) / (kSampleSlices - 1);
    for (std::size_t i = 0; i < kSampleSlices; ++i)
      std::memcpy(scratch.data() + i * kSliceBytes, b->px.data() + i * step, kSliceBytes);
    if (runLengthEncode(scratch.data(), kSample, scratch.data() + kSample, kSample / kRunLengthShare) != 0)
      return Coding::kRunLength;
    // The strips, as they are and predicted (the band's first row from
    // nothing, as the reader takes it), run diagonally across the band. A
    // strip's first row has no row above it in the strips as it has in the
    // band: the first rows alone are deflated too, and taken off.
    const std::size_t row = rowBytes(b), rows = std::size_t(b->rows);
    const std::size_t width = std::min(kStripBytes, row);
    const std::size_t height = std::min(rows, kSliceBytes / width);
    unsigned char* plain = scratch.data();
    unsigned char* predicted = scratch.data() + kSample;
    unsigned char* firsts = scratch.data() + 2 * kSample;
    std::size_t n = 0;
    for (std::size_t i = 0; i < kSampleSlices; ++i) {
      const std::size_t top = (rows - height) * i / (kSampleSlices - 1);
      const std::size_t left = (row - width) * i / (kSampleSlices - 1);
      std::memcpy(firsts + i * width, b->px.data() + top * row + left, width);
      for (std::size_t y = top; y < top + height; ++y, n += width) {
        const unsigned char* p = b->px.data() + y * row + left;
        std::memcpy(plain + n, p, width);
        for (std::size_t k = 0; k < width; ++k)
          predicted[n + k] = static_cast<unsigned char>(p[k] - (y > 0 ? p[k - row] : 0));
      }
    }
    unsigned char* out = scratch.data() + 3 * kSample;
    const std::size_t room = scratch.size() - 3 * kSample;
    const auto coded = [&](const unsigned char* in, std::size_t bytes) {
      const std::size_t size = c.compress(in, bytes, out, room);
      return size == 0 ? 2.0 * double(bytes) : double(size);
    };
    const std::size_t firstBytes = kSampleSlices * width;
    const double asPredicted = coded(predicted, n) / double(n);
    const double asItIs = height < 2 ? coded(plain, n) / double(n)
                                     : std::max(0.0, coded(plain, n) - coded(firsts, firstBytes)) /
                                           double(n - firstBytes);
    if (std::min(asItIs, asPredicted) > kStoreAbove) return Coding::kStore;
    return asPredicted < asItIs - kPredictedSaves ? Coding::kPredicted : Coding::kDeflate;
  }

  // The band's rows as PNG Up rows (a filter byte, then each byte less the
  // byte above it) into out, which holds rows * (row + 1) bytes.
  static void predictUp(const Band* b, unsigned char* out) {
    const std::size_t row = rowBytes(b);
    const unsigned char* p = b->px.data();
    *out++ = 2;
    std::memcpy(out, p, row);
    out += row;
    for (int r = 1; r < b->rows; ++r, out += row) {
      *out++ = 2;
      const unsigned char* above = p;
      p += row;
      for (std::size_t k = 0; k < row; ++k) out[k] = static_cast<unsigned char>(p[k] - above[k]);
    }
  }

  // Deflates the band's pixels as coded into in: the pixels are spent, so
  // the deflated bytes go in their place when they fit there, as they mostly
  // do, else into the spill.
  static bool deflateCoded(Band* b, FastDeflate& c, const unsigned char* in, std::size_t bytes) {
    WipedBuffer* keep = &b->px;
    b->outBytes = c.compress(in, bytes, keep->data(), keep->size());
    if (b->outBytes == 0) {
      keep = &b->spill;
      if (!keep->grow(FastDeflate::bound(bytes))) return false;
      b->outBytes = c.compress(in, bytes, keep->data(), keep->size());
      if (b->outBytes == 0) return false;
    }
    b->deflated = keep->data();
    return true;
  }

  void encode(Band* b, FastDeflate& c, WipedBuffer& scratch) {
    b->ok = false;
    b->deflated = nullptr;
    b->coding = b->coded ? Coding::kRunLength : judge(b, c, scratch);
    if (b->coding == Coding::kStore) {
      b->deflated = b->px.data();
      b->outBytes = b->bytes;
      b->ok = true;
      return;
    }
    if (b->coding == Coding::kPredicted) {
      const std::size_t filtered = std::size_t(b->rows) * (rowBytes(b) + 1);
      if (!scratch.grow(filtered)) return;
      predictUp(b, scratch.data());
      b->ok = deflateCoded(b, c, scratch.data(), filtered);
      return;
    }
    if (b->coding == Coding::kRunLength && !b->coded) {
      // Coded into the scratch buffer, given up as soon as it passes its
      // share; then deflated from there.
      const std::size_t room = b->bytes / kRunLengthShare;
      if (!scratch.grow(room)) return;
      const std::size_t coded = runLengthEncode(b->px.data(), b->bytes, scratch.data(), room);
      if (coded) {
        b->ok = deflateCoded(b, c, scratch.data(), coded);
        return;
      }
      b->coding = Coding::kDeflate;
    }
    if (!scratch.grow(FastDeflate::bound(b->bytes))) return;
    b->outBytes = c.compress(b->px.data(), b->bytes, scratch.data(), scratch.size());
    if (b->outBytes == 0) return;
    // The pixels are spent: the deflated bytes wait in their place.
    WipedBuffer& keep = b->outBytes <= b->px.size() ? b->px : b->spill;
    if (!keep.grow(b->outBytes)) return;
    std::memcpy(keep.data(), scratch.data(), b->outBytes);
    b->deflated = keep.data();
    b->ok = true;
  }

  void run(PageImagePdf* pdf) {
    FastDeflate c;
    WipedBuffer scratch;
    for (;;) {
      Band* b = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock);
        toEncode.wait(hold, [&] { return stop || !queue.empty(); });
        if (stop) break;
        b = queue.front();
        queue.pop_front();
      }
      encode(b, c, scratch);
      {
        std::lock_guard<std::mutex> hold(lock);
        b->done = true;
      }
      encoded.notify_all();
      pdf->writeReady();
    }
  }
};

PageImagePdf::PageImagePdf(Sink sink, double widthPt, double heightPt, int dpi, const std::string& title, int encoders)
    : sink_(std::move(sink)), s_(new State) {
  s_->widthPt = widthPt;
  s_->heightPt = heightPt;
  s_->dpi = dpi > 0 ? dpi : 300;
  s_->title = title;
  // The binary comment marks the file as binary for whoever carries it.
  write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  if (encoders <= 0) encoders = std::max(1, std::min(kMaxEncoders, usableCpus() - 1));
  for (int i = 0; i < encoders; ++i) s_->threads.emplace_back([this] { s_->run(this); });
}

PageImagePdf::~PageImagePdf() {
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    s_->stop = true;
  }
  s_->toEncode.notify_all();
  for (std::thread& t : s_->threads) t.join();
}

int PageImagePdf::pages() const { return int(s_->kids.size()); }
int PageImagePdf::encoders() const { return int(s_->threads.size()); }

bool PageImagePdf::write(const char* data, std::size_t size) {
  if (failed_) return false;
  s_->offset += size;
  if (s_->pending.size() + size < kSinkChunk) {
    s_->pending.append(data, size);
    return true;
  }
  if (!flush()) return false;
  if (size >= kSinkChunk) {
    if (!sink_(data, size)) failed_ = true;
    return !failed_;
  }
  s_->pending.append(data, size);
  return true;
}

bool PageImagePdf::flush() {
  if (failed_) return false;
  if (!s_->pending.empty() && !sink_(s_->pending.data(), s_->pending.size())) failed_ = true;
  s_->pending.clear();
  return !failed_;
}

// The image's filter entries, for how its band was coded.
static std::string filterOf(const Band& b) {
  switch (b.coding) {
    case Coding::kStore:
      return "";
    case Coding::kRunLength:
      return " /Filter [/FlateDecode /RunLengthDecode]";
    case Coding::kPredicted:
      return " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Colors " + std::string(b.asGrey ? "1" : "3") +
             " /BitsPerComponent 8 /Columns " + std::to_string(b.width) + " >>";
    case Coding::kDeflate:
      break;
  }
  return " /Filter /FlateDecode";
}

// Objects are numbered by the caller's thread and placed by the writing one.
int PageImagePdf::newObject() {
  std::lock_guard<std::mutex> hold(s_->lock);
  s_->offsets.push_back(0);
  return int(s_->offsets.size() - 1);
}

bool PageImagePdf::beginObject(int object) {
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    s_->offsets[std::size_t(object)] = s_->offset;
  }
  return write(std::to_string(object) + " 0 obj\n");
}

bool PageImagePdf::startPage() {
  if (failed_ || s_->finished || s_->pageOpen) return false;
  s_->pageOpen = true;
  // Device pixels from the paper's top-left corner, y downwards.
  const double scale = 72.0 / s_->dpi;
  s_->content = "q " + number(scale) + " 0 0 " + number(-scale) + " 0 " + number(s_->heightPt) + " cm\n";
  s_->images.clear();
  return true;
}

void PageImagePdf::placeImage(int object, double x, double y, double width, double height) {
  // The image's first row at y, growing downwards like the device.
  s_->content += "q " + number(width) + " 0 0 " + number(-height) + " " + number(x) + " " + number(y + height) +
                 " cm /I" + std::to_string(object) + " Do Q\n";
  s_->images += "/I" + std::to_string(object) + " " + std::to_string(object) + " 0 R ";
}

bool PageImagePdf::drain(bool wait, std::size_t keep) {
  std::unique_lock<std::mutex> writer(s_->writing, std::defer_lock);
  if (wait) {
    writer.lock();
  } else if (!writer.try_lock()) {
    return !failed_;
  }
  return drainHeld(wait, keep);
}

void PageImagePdf::writeReady() {
  for (;;) {
    std::unique_lock<std::mutex> writer(s_->writing, std::try_to_lock);
    if (!writer.owns_lock()) return;
    drainHeld(false, 0);
    writer.unlock();
    // A band that was finished meanwhile found the right to write taken, and
    // its encoder left it for this one.
    std::lock_guard<std::mutex> hold(s_->lock);
    if (s_->stop || s_->order.empty() || (s_->order.front().band && !s_->order.front().band->done)) return;
  }
}

bool PageImagePdf::drainHeld(bool wait, std::size_t keep) {
  for (;;) {
    Band* b = nullptr;
    std::unique_ptr<PageEnd> end;
    {
      std::unique_lock<std::mutex> hold(s_->lock);
      if (s_->order.empty()) return !failed_;
      if (s_->order.front().band && !s_->order.front().band->done) {
        if (!wait || s_->bandsInOrder <= keep) return !failed_;
        s_->encoded.wait(hold, [&] { return s_->order.front().band->done; });
      }
      b = s_->order.front().band;
      end = std::move(s_->order.front().end);
      s_->order.pop_front();
      if (b) s_->bandsInOrder -= 1;
    }
    if (end) {
      if (!failed_) {
        beginObject(end->contents);
        write("<< /Length " + std::to_string(end->content.size()) + " >>\nstream\n" + end->content +
              "\nendstream\nendobj\n");
        beginObject(end->page);
        write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(s_->widthPt) + " " + number(s_->heightPt) +
              "] /Resources << /XObject << " + end->images + ">> >> /Contents " + std::to_string(end->contents) +
              " 0 R >>\nendobj\n");
      }
      continue;
    }
    if (!b->ok) failed_ = true;
    if (!failed_) {
      beginObject(b->object);
      write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(b->width) + " /Height " +
            std::to_string(b->rows) + " /ColorSpace " + (b->asGrey ? "/DeviceGray" : "/DeviceRGB") +
            " /BitsPerComponent 8" +
            filterOf(*b) +
            " /Length " +
            std::to_string(b->outBytes) + " >>\nstream\n");
      write(reinterpret_cast<const char*>(b->deflated), b->outBytes);
      write("\nendstream\nendobj\n");
    }
    std::lock_guard<std::mutex> hold(s_->lock);
    b->done = false;
    s_->spare.push_back(b);
  }
}

Band* PageImagePdf::takeBand(std::size_t bytes) {
  for (;;) {
    // Whatever is encoded goes out first and frees its band.
    if (!drain(false, 0)) return nullptr;
    std::size_t waiting = 0;
    {
      std::lock_guard<std::mutex> hold(s_->lock);
      waiting = s_->bandsInOrder;
      for (std::size_t i = 0; i < s_->spare.size(); ++i) {
        Band* b = s_->spare[i];
        if (b->px.size() < bytes) continue;
        s_->spare.erase(s_->spare.begin() + std::ptrdiff_t(i));
        return b;
      }
      // A band too small for these pixels is given up for a larger one, and
      // new ones are made, while the pixel buffers stay within their share
      // (always, when nothing waits: a band larger than the share goes alone).
      Band* b = nullptr;
      if (!s_->spare.empty()) {
        Band* small = s_->spare.back();
        if (waiting == 0 || s_->held - small->px.size() + bytes <= kWaitingBytes) {
          s_->spare.pop_back();
          s_->held -= small->px.size();
          small->px.release();
          b = small;
        }
      } else if (waiting == 0 || (s_->held + bytes <= kWaitingBytes && s_->bands.size() < kMaxBands)) {
        s_->bands.emplace_back(new Band);
        b = s_->bands.back().get();
      }
      if (b) {
        if (!b->px.grow(bytes)) {
          s_->spare.push_back(b);
          return nullptr;
        }
        s_->held += bytes;
        return b;
      }
    }
    // Over the share: the oldest waiting band is written once encoded.
    if (!drain(true, waiting - 1)) return nullptr;
  }
}

bool PageImagePdf::addBand(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8) {
  if (failed_ || !s_->pageOpen || !pixels || width <= 0 || rows <= 0) return false;
  const std::size_t rowBytes = std::size_t(width) * (grey8 ? 1 : 4);
  if (stride < 0 || std::size_t(stride) < rowBytes) return false;
  // Packed once, here: the pixels the caller drew in are free again at once,
  // and what waits for an encoder is a quarter (grey) or three quarters of
  // them. A colour band is taken for grey until a pixel says otherwise.
  const std::size_t pixelCount = std::size_t(width) * std::size_t(rows);
  Band* b = takeBand(pixelCount);
  bool asGrey = true;
  if (b && !grey8 && !packGreyRows(pixels, width, rows, std::size_t(stride), b->px.data())) {
    asGrey = false;
    {
      std::lock_guard<std::mutex> hold(s_->lock);
      s_->spare.push_back(b);
    }
    b = takeBand(3 * pixelCount);
    if (b) packRows(pixels, width, rows, std::size_t(stride), false, b->px.data());
  } else if (b && grey8) {
    packRows(pixels, width, rows, std::size_t(stride), true, b->px.data());
  }
  if (!b) {
    failed_ = true;
    return false;
  }
  b->coded = false;
  return queueBand(b, x, y, width, rows, asGrey, pixelCount * (asGrey ? 1 : 3));
}

bool PageImagePdf::queueBand(Band* b, int x, int y, int width, int rows, bool asGrey, std::size_t bytes) {
  b->object = newObject();
  b->width = width;
  b->rows = rows;
  b->asGrey = asGrey;
  b->bytes = bytes;
  b->done = false;
  placeImage(b->object, x, y, width, rows);
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    Item item;
    item.band = b;
    s_->order.push_back(std::move(item));
    s_->bandsInOrder += 1;
    s_->queue.push_back(b);
  }
  s_->toEncode.notify_one();
  // Whatever is ready goes out now, so the file streams while it is drawn.
  return drain(false, 0);
}

bool PageImagePdf::addRunLengthBand(int x, int y, const unsigned char* coded, std::size_t codedBytes, int width,
                                    int rows) {
  if (failed_ || !s_->pageOpen || !coded || codedBytes == 0 || width <= 0 || rows <= 0) return false;
  Band* b = takeBand(codedBytes);
  if (!b) {
    failed_ = true;
    return false;
  }
  std::memcpy(b->px.data(), coded, codedBytes);
  b->coded = true;
  return queueBand(b, x, y, width, rows, true, codedBytes);
}

bool PageImagePdf::addImage(const QImage& image, int x, int y, int width, int height) {
  if (failed_ || !s_->pageOpen || image.isNull() || width <= 0 || height <= 0) return false;
  // Bands drawn before it come before it in the file, and it is written here.
  std::lock_guard<std::mutex> writer(s_->writing);
  if (!drainHeld(true, 0)) return false;
  const bool grey = image.format() == QImage::Format_Grayscale8;
  const QImage source = grey ? image : image.convertToFormat(QImage::Format_RGB32);
  if (source.isNull()) return false;
  const int w = source.width(), h = source.height();
  const int object = newObject();
  const int lengthObject = newObject();
  beginObject(object);
  write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
        " /ColorSpace " + (grey ? "/DeviceGray" : "/DeviceRGB") +
        " /BitsPerComponent 8 /Interpolate true /Filter /FlateDecode /Length " + std::to_string(lengthObject) +
        " 0 R >>\nstream\n");
  z_stream z{};
  if (deflateInit(&z, kImageLevel) != Z_OK) {
    failed_ = true;
    return false;
  }
  const std::size_t rowBytes = std::size_t(w) * (grey ? 1 : 3);
  WipedBuffer row(rowBytes);
  WipedBuffer out(64 * 1024);
  std::uint64_t streamBytes = 0;
  bool ok = row.data() && out.data();
  auto pump = [&](int mode) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      const int rc = deflate(&z, mode);
      if (rc == Z_STREAM_ERROR) return false;
      const std::size_t got = out.size() - z.avail_out;
      streamBytes += got;
      if (got && !write(reinterpret_cast<const char*>(out.data()), got)) return false;
    } while (z.avail_out == 0);
    return true;
  };
  for (int r = 0; ok && r < h; ++r) {
    const unsigned char* line = source.constScanLine(r);
    if (grey) {
      std::memcpy(row.data(), line, rowBytes);
    } else {
      for (int i = 0; i < w; ++i) {
        // Format_RGB32 is 0xffRRGGBB: blue first in memory.
        row.data()[3 * i] = line[4 * i + 2];
        row.data()[3 * i + 1] = line[4 * i + 1];
        row.data()[3 * i + 2] = line[4 * i];
      }
    }
    z.next_in = row.data();
    z.avail_in = uInt(rowBytes);
    ok = pump(Z_NO_FLUSH);
  }
  if (ok) ok = pump(Z_FINISH);
  deflateEnd(&z);
  if (!ok) {
    failed_ = true;
    return false;
  }
  write("\nendstream\nendobj\n");
  beginObject(lengthObject);
  write(std::to_string(streamBytes) + "\nendobj\n");
  placeImage(object, x, y, width, height);
  return !failed_;
}

bool PageImagePdf::endPage() {
  if (failed_ || !s_->pageOpen) return false;
  s_->pageOpen = false;
  s_->content += "Q\n";
  std::unique_ptr<PageEnd> end(new PageEnd);
  end->contents = newObject();
  end->page = newObject();
  s_->kids.push_back(end->page);
  end->content.swap(s_->content);
  end->images.swap(s_->images);
  // Written once the page's bands are, so the file stays in the order drawn;
  // the caller goes on to the next page while they are still encoding.
  {
    std::lock_guard<std::mutex> hold(s_->lock);
    Item item;
    item.end = std::move(end);
    s_->order.push_back(std::move(item));
  }
  return drain(false, 0);
}

bool PageImagePdf::finish() {
  if (failed_ || s_->finished || s_->pageOpen) return false;
  s_->finished = true;
  std::lock_guard<std::mutex> writer(s_->writing);
  if (!drainHeld(true, 0)) return false;
  beginObject(1);
  write("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  beginObject(2);
  std::string kids;
  for (int k : s_->kids) kids += std::to_string(k) + " 0 R ";
  write("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(s_->kids.size()) + " >>\nendobj\n");
  beginObject(3);
  write("<< /Title " + pdfText(s_->title) + " /Creator (tarnwick) /Producer (tarnwick) >>\nendobj\n");
  const std::uint64_t xref = s_->offset;
  std::string table = "xref\n0 " + std::to_string(s_->offsets.size()) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t i = 1; i < s_->offsets.size(); ++i) {
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(s_->offsets[i]));
    table += entry;
  }
  table += "trailer\n<< /Size " + std::to_string(s_->offsets.size()) + " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
  write(table);
  return flush();
}

}  // namespace platform
