#include "platform/print_surface.h"

#include <QIODevice>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cmath>
#include <vector>

namespace platform {

namespace {

constexpr int kA4WidthHmm = 21000;
constexpr int kA4HeightHmm = 29700;
constexpr int kFallbackDpi = 300;
constexpr std::size_t kChunkBytes = 64 * 1024;

int pixelsOf(int hmm, int dpi) { return static_cast<int>(std::lround(double(hmm) * dpi / 2540.0)); }

}  // namespace

// The PDF's bytes, written into the open CUPS document in chunks as the
// writer produces them. After a failed write, or once the job is aborted,
// bytes are dropped.
class PrintSurface::SpoolDevice final : public QIODevice {
 public:
  SpoolDevice(spool::SpoolerPort::Printer* printer) : printer_(printer) { open(QIODevice::WriteOnly); }
  bool failed() const { return failed_; }
  int error() const { return error_; }
  void discard() { discard_ = true; }
  bool flushAll() {
    if (!discard_ && !failed_ && !buffer_.empty()) send();
    buffer_.clear();
    return !failed_;
  }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 len) override {
    if (discard_ || failed_) return len;
    buffer_.insert(buffer_.end(), data, data + len);
    if (buffer_.size() >= kChunkBytes) send();
    return len;
  }

 private:
  void send() {
    size_t written = 0;
    spool::SpoolerPort& port = spool::spoolerPort();
    if (!port.writePrinter(printer_, buffer_.data(), buffer_.size(), &written) || written != buffer_.size()) {
      failed_ = true;
      error_ = port.lastError().code;
      if (error_ == 0) error_ = spool::kSpoolErrorInvalidParameter;
    }
    buffer_.clear();
  }

  spool::SpoolerPort::Printer* printer_;
  std::vector<char> buffer_;
  bool failed_ = false;
  bool discard_ = false;
  int error_ = 0;
};

PrintSurface::PrintSurface() = default;

PrintSurface::~PrintSurface() {
  if (jobId_ != 0) abortDoc();
}

bool PrintSurface::fail(int code) {
  error_ = code != 0 ? code : spool::kSpoolErrorInvalidParameter;
  return false;
}

bool PrintSurface::open(const std::string& queue, const spool::DocOptions& options) {
  spool::SpoolerPort& port = spool::spoolerPort();
  printer_ = port.openPrinter(queue);
  if (!printer_) return fail(port.lastError().code);
  // A queue whose paper cannot be read prints on the fallback paper: the job
  // itself then says whether the queue takes it.
  if (!port.printerPageSetup(queue, &setup_)) setup_ = spool::PageSetup();
  if (setup_.widthHmm <= 0 || setup_.heightHmm <= 0) {
    setup_.widthHmm = kA4WidthHmm;
    setup_.heightHmm = kA4HeightHmm;
    setup_.leftHmm = setup_.topHmm = setup_.rightHmm = setup_.bottomHmm = 0;
  }
  options_ = options;
  options_.datatype = "application/pdf";
  dpi_ = options_.dpi > 0 ? options_.dpi : (setup_.dpi > 0 ? setup_.dpi : kFallbackDpi);
  computeNumbers();
  error_ = 0;
  return true;
}

void PrintSurface::setJobResolution(int dpi) {
  if (dpi <= 0 || jobId_ != 0) return;
  options_.dpi = dpi;
  dpi_ = dpi;
  computeNumbers();
}

void PrintSurface::computeNumbers() {
  numbers_[PHYSICALWIDTH] = pixelsOf(setup_.widthHmm, dpi_);
  numbers_[PHYSICALHEIGHT] = pixelsOf(setup_.heightHmm, dpi_);
  numbers_[PHYSICALOFFSETX] = pixelsOf(setup_.leftHmm, dpi_);
  numbers_[PHYSICALOFFSETY] = pixelsOf(setup_.topHmm, dpi_);
  numbers_[HORZRES] = numbers_[PHYSICALWIDTH] - numbers_[PHYSICALOFFSETX] - pixelsOf(setup_.rightHmm, dpi_);
  numbers_[VERTRES] = numbers_[PHYSICALHEIGHT] - numbers_[PHYSICALOFFSETY] - pixelsOf(setup_.bottomHmm, dpi_);
  numbers_[LOGPIXELSX] = dpi_;
  numbers_[LOGPIXELSY] = dpi_;
}

int PrintSurface::deviceCaps(SurfaceCap cap) const {
  if (!printer_ || cap < HORZRES || cap > LOGPIXELSY) return 0;
  return numbers_[cap];
}

bool PrintSurface::startDoc(const std::string& docName) {
  if (!printer_) return fail(spool::kSpoolErrorInvalidHandle);
  if (jobId_ != 0) return fail(spool::kSpoolErrorInvalidParameter);
  spool::SpoolerPort& port = spool::spoolerPort();
  jobId_ = port.startDocPrinter(printer_.get(), docName, options_);
  if (jobId_ == 0) return fail(port.lastError().code);
  lastJobId_ = jobId_;
  device_.reset(new SpoolDevice(printer_.get()));
  writer_.reset(new QPdfWriter(device_.get()));
  writer_->setTitle(QString::fromStdString(docName));
  writer_->setCreator(QStringLiteral("tarnwick"));
  writer_->setResolution(dpi_);
  // The whole sheet is the writer's page; the painter's origin is moved to the
  // printable area, as a printer's device context has it.
  QPageSize size(QSizeF(setup_.widthHmm / 100.0, setup_.heightHmm / 100.0), QPageSize::Millimeter, QString(),
                 QPageSize::FuzzyMatch);
  writer_->setPageLayout(QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
  pages_ = 0;
  pageOpen_ = false;
  error_ = 0;
  return true;
}

bool PrintSurface::drawing() const { return jobId_ != 0 && painter_ && painter_->isActive() && pageOpen_; }

bool PrintSurface::startPage() {
  if (jobId_ == 0 || pageOpen_) return fail(spool::kSpoolErrorInvalidParameter);
  if (pages_ == 0) {
    painter_.reset(new QPainter());
    if (!painter_->begin(writer_.get())) return fail(spool::kSpoolErrorInvalidParameter);
    // Drawn images go into the PDF with their exact pixels, never as JPEG.
    painter_->setRenderHint(QPainter::LosslessImageRendering, true);
  } else if (!writer_->newPage()) {
    return fail(spool::kSpoolErrorInvalidParameter);
  }
  painter_->resetTransform();
  painter_->translate(numbers_[PHYSICALOFFSETX], numbers_[PHYSICALOFFSETY]);
  pages_ += 1;
  pageOpen_ = true;
  return true;
}

bool PrintSurface::endPage() {
  if (!pageOpen_) return fail(spool::kSpoolErrorInvalidParameter);
  pageOpen_ = false;
  if (device_->failed()) return fail(device_->error());
  return true;
}

bool PrintSurface::endDoc() {
  if (jobId_ == 0) return fail(spool::kSpoolErrorInvalidParameter);
  if (pages_ == 0) {
    // A document without a page is no document.
    abortDoc();
    return fail(spool::kSpoolErrorInvalidParameter);
  }
  pageOpen_ = false;
  painter_->end();
  bool written = device_->flushAll();
  int writeError = device_->error();
  painter_.reset();
  writer_.reset();
  device_.reset();
  if (!written) {
    spool::spoolerPort().abortDocPrinter(printer_.get());
    jobId_ = 0;
    return fail(writeError);
  }
  spool::SpoolerPort& port = spool::spoolerPort();
  bool ok = port.endDocPrinter(printer_.get());
  jobId_ = 0;
  if (!ok) return fail(port.lastError().code);
  return true;
}

bool PrintSurface::abortDoc() {
  if (jobId_ == 0) return fail(spool::kSpoolErrorInvalidParameter);
  if (device_) device_->discard();
  if (painter_ && painter_->isActive()) painter_->end();
  painter_.reset();
  writer_.reset();
  device_.reset();
  pageOpen_ = false;
  jobId_ = 0;
  spool::SpoolerPort& port = spool::spoolerPort();
  if (!port.abortDocPrinter(printer_.get())) return fail(port.lastError().code);
  return true;
}

bool PrintSurface::blit(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8) {
  if (!drawing() || !pixels || width <= 0 || rows <= 0 || stride < width * (grey8 ? 1 : 4))
    return fail(spool::kSpoolErrorInvalidParameter);
  // A view of the caller's rows, drawn before the call returns.
  QImage band(pixels, width, rows, stride, grey8 ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
  painter_->drawImage(QPoint(x, y), band);
  if (device_->failed()) return fail(device_->error());
  return true;
}

bool PrintSurface::stretchImage(const QImage& image, int x, int y, int width, int height) {
  if (!drawing() || image.isNull() || width <= 0 || height <= 0) return fail(spool::kSpoolErrorInvalidParameter);
  painter_->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter_->drawImage(QRect(x, y, width, height), image);
  if (device_->failed()) return fail(device_->error());
  return true;
}

}  // namespace platform
