/*
 * Turns page drawing calls into a print job, one document at a time. open reads the queue's paper
 * and works out the device numbers; startDoc starts the job and builds either a PDF or a raster
 * writer, and the drawing calls pass their pixels to whichever of the two exists. Both writers
 * push their bytes through a SpoolSink, which writes to the printer handle and keeps a failure for
 * writeFailed and endDoc to report. The order is open, startDoc, then startPage, drawing and
 * endPage per page, then endDoc or abortDoc. A nonzero jobId_ marks the open document.
 */
#include "platform/print_surface.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "platform/cups_raster_writer.h"
#include "platform/page_image_pdf.h"

namespace platform {

namespace {

constexpr int kA4WidthHmm = 21000;
constexpr int kA4HeightHmm = 29700;
constexpr int kFallbackDpi = 300;

// Lengths are hundredths of a millimetre, 2540 to the inch, rounded to the nearest pixel: 21000 at
// 300 dpi is 2480.3, so 2480. Going through double keeps the fraction that integer division would
// cut off.
int pixelsOf(int hmm, int dpi) { return static_cast<int>(std::lround(double(hmm) * dpi / 2540.0)); }

}  // namespace

// The document's bytes (PDF or raster), written into the open CUPS document
// as the writer hands them over. After a failed write, or once the job is
// aborted, bytes are dropped.
class PrintSurface::SpoolSink {
 public:
  explicit SpoolSink(spool::SpoolerPort::Printer* printer) : printer_(printer) {}
  // Written from the writer's threads, read from the caller's.
  bool failed() const { return failed_; }
  int error() const { return error_; }
  void discard() { discard_ = true; }
  bool write(const char* data, std::size_t len) {
    // Discarded bytes count as written, so a writer shut down by an abort sees no error; after a
    // real failure the answer stays false.
    if (discard_ || failed_) return !failed_;
    size_t written = 0;
    spool::SpoolerPort& port = spool::spoolerPort();
    // A short write is a failure too, even when the port itself reports success.
    if (!port.writePrinter(printer_, data, len, &written) || written != len) {
      const int code = port.lastError().code;
      // Stored before failed_, so a thread that sees failed() true also finds the code in error().
      error_ = code != 0 ? code : spool::kSpoolErrorInvalidParameter;
      failed_ = true;
    }
    return !failed_;
  }

 private:
  spool::SpoolerPort::Printer* printer_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> discard_{false};
  std::atomic<int> error_{0};
};

PrintSurface::PrintSurface() = default;

PrintSurface::~PrintSurface() {
  // Runs while printer_ and the writers still exist, which abortDoc needs.
  if (jobId_ != 0) abortDoc();
}

bool PrintSurface::fail(int code) {
  // A step can fail without the spooler giving a code; the substitute keeps that 0 from reading as
  // no error in lastError().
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
  // A size of zero or less in either direction replaces the whole paper and its margins, but
  // setup_.dpi stays and may still be chosen below.
  if (setup_.widthHmm <= 0 || setup_.heightHmm <= 0) {
    setup_.widthHmm = kA4WidthHmm;
    setup_.heightHmm = kA4HeightHmm;
    setup_.leftHmm = setup_.topHmm = setup_.rightHmm = setup_.bottomHmm = 0;
  }
  queue_ = queue;
  options_ = options;
  // Provisional: startDoc sets the type again once it knows the form the driver takes.
  options_.datatype = spool::driverFormType(spool::DriverForm::Pdf);
  // The job's own resolution wins, then the queue's, then the fallback.
  dpi_ = options_.dpi > 0 ? options_.dpi : (setup_.dpi > 0 ? setup_.dpi : kFallbackDpi);
  computeNumbers();
  error_ = 0;
  return true;
}

void PrintSurface::setJobResolution(int dpi) {
  // Ignored while a job is open, because its writer was already set up for the old resolution.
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
  // Subtracts margins that were rounded one by one, so left margin, printable width and right
  // margin add up exactly to the paper width. A4 at 300 dpi with 5 mm margins gives 2480 - 59 - 59
  // = 2362.
  numbers_[HORZRES] = numbers_[PHYSICALWIDTH] - numbers_[PHYSICALOFFSETX] - pixelsOf(setup_.rightHmm, dpi_);
  numbers_[VERTRES] = numbers_[PHYSICALHEIGHT] - numbers_[PHYSICALOFFSETY] - pixelsOf(setup_.bottomHmm, dpi_);
  numbers_[LOGPIXELSX] = dpi_;
  numbers_[LOGPIXELSY] = dpi_;
}

int PrintSurface::deviceCaps(SurfaceCap cap) const {
  // HORZRES and LOGPIXELSY are the first and last enumerators, so this also keeps the index inside
  // numbers_.
  if (!printer_ || cap < HORZRES || cap > LOGPIXELSY) return 0;
  return numbers_[cap];
}

bool PrintSurface::startDoc(const std::string& docName) {
  if (!printer_) return fail(spool::kSpoolErrorInvalidHandle);
  if (jobId_ != 0) return fail(spool::kSpoolErrorInvalidParameter);
  spool::SpoolerPort& port = spool::spoolerPort();
  // A queue that cannot say what its driver takes gets the PDF, which CUPS
  // converts for any driver.
  if (!port.queueDriverInput(queue_, options_, dpi_, setup_, &input_)) {
    // Starts again from defaults, so nothing a failed query left behind is used.
    input_ = spool::DriverInput();
    input_.why = "the queue could not say what its driver takes";
  }
  options_.datatype = spool::driverFormType(input_.form);
  jobId_ = port.startDocPrinter(printer_.get(), docName, options_);
  if (jobId_ == 0) return fail(port.lastError().code);
  lastJobId_ = jobId_;
  // The writers' callback holds this raw pointer, so the sink must outlive them: endDoc and
  // abortDoc reset device_ last.
  device_.reset(new SpoolSink(printer_.get()));
  SpoolSink* sink = device_.get();
  auto write = [sink](const char* data, std::size_t size) { return sink->write(data, size); };
  // PDF sizes are in points, 72 to the inch: A4 becomes about 595.28 by 841.89.
  if (input_.form == spool::DriverForm::Pdf) {
    // The whole sheet is the PDF's page; drawing is relative to the printable
    // area, as a printer's device context has it.
    pdf_.reset(new PageImagePdf(write, setup_.widthHmm * 72.0 / 2540.0, setup_.heightHmm * 72.0 / 2540.0, dpi_,
                                docName));
  } else {
    raster_.reset(new CupsRasterWriter(write, input_.header, input_.form == spool::DriverForm::PwgRaster));
    if (raster_->failed()) {
      // The abort comes first because it may set an error of its own; the fail after it decides
      // what the caller sees.
      abortDoc();
      return fail(spool::kSpoolErrorInvalidParameter);
    }
  }
  pages_ = 0;
  pageOpen_ = false;
  error_ = 0;
  return true;
}

bool PrintSurface::drawing() const { return jobId_ != 0 && (pdf_ || raster_) && pageOpen_; }

bool PrintSurface::writeFailed() {
  // A writer can refuse a call without any byte having failed; the sink then has no code to give.
  return fail(device_ && device_->failed() ? device_->error() : spool::kSpoolErrorInvalidParameter);
}

bool PrintSurface::startPage() {
  if (jobId_ == 0 || pageOpen_ || !(pdf_ || raster_)) return fail(spool::kSpoolErrorInvalidParameter);
  if (!(pdf_ ? pdf_->startPage() : raster_->startPage())) return writeFailed();
  pages_ += 1;
  pageOpen_ = true;
  return true;
}

bool PrintSurface::endPage() {
  if (!pageOpen_) return fail(spool::kSpoolErrorInvalidParameter);
  // Cleared before the writer is asked, so endDoc does not end the same page twice after a
  // failure.
  pageOpen_ = false;
  if (!(pdf_ ? pdf_->endPage() : raster_->endPage())) return writeFailed();
  return true;
}

bool PrintSurface::endDoc() {
  if (jobId_ == 0) return fail(spool::kSpoolErrorInvalidParameter);
  if (pages_ == 0) {
    // A document without a page is no document.
    abortDoc();
    return fail(spool::kSpoolErrorInvalidParameter);
  }
  // Ends a page the caller left open; a failed write here is caught by the sink check that
  // follows.
  if (pageOpen_) pdf_ ? pdf_->endPage() : raster_->endPage();
  pageOpen_ = false;
  // finish has to run before the sink is asked, since it may write bytes itself.
  bool written = (pdf_ ? pdf_->finish() : raster_->finish()) && !device_->failed();
  // Taken now because the sink is gone before the error is reported.
  int writeError = device_->failed() ? device_->error() : spool::kSpoolErrorInvalidParameter;
  pdf_.reset();
  raster_.reset();
  device_.reset();
  if (!written) {
    spool::spoolerPort().abortDocPrinter(printer_.get());
    jobId_ = 0;
    return fail(writeError);
  }
  spool::SpoolerPort& port = spool::spoolerPort();
  bool ok = port.endDocPrinter(printer_.get());
  // Cleared even when ending the job failed, so the surface can start another document.
  jobId_ = 0;
  if (!ok) return fail(port.lastError().code);
  return true;
}

bool PrintSurface::abortDoc() {
  if (jobId_ == 0) return fail(spool::kSpoolErrorInvalidParameter);
  // Has to come before the resets, so that anything a writer emits while it is destroyed is
  // dropped.
  if (device_) device_->discard();
  pdf_.reset();
  raster_.reset();
  device_.reset();
  pageOpen_ = false;
  // Cleared before the cancel is tried: a failed cancel still leaves no open document, and the
  // destructor does not try again.
  jobId_ = 0;
  spool::SpoolerPort& port = spool::spoolerPort();
  if (!port.abortDocPrinter(printer_.get())) return fail(port.lastError().code);
  return true;
}

bool PrintSurface::blit(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8) {
  // A row must fit its stride: 100 pixels need at least 400 bytes as BGRx and 100 as grey8.
  if (!drawing() || !pixels || width <= 0 || rows <= 0 || stride < width * (grey8 ? 1 : 4))
    return fail(spool::kSpoolErrorInvalidParameter);
  // Relative to the printable area here; to the sheet in the PDF, to the
  // raster's bitmap in raster.
  const int sheetX = x + numbers_[PHYSICALOFFSETX], sheetY = y + numbers_[PHYSICALOFFSETY];
  // With a left offset of 59, x = 10 lies at 69 on the sheet; a raster whose originX is 59 gets 10
  // again.
  if (!(pdf_ ? pdf_->addBand(sheetX, sheetY, pixels, width, rows, stride, grey8)
             : raster_->addBand(sheetX - input_.originX, sheetY - input_.originY, pixels, width, rows, stride, grey8)))
    return writeFailed();
  return true;
}

bool PrintSurface::blitRunLength(int x, int y, const unsigned char* coded, std::size_t codedBytes, int width,
                                 int rows) {
  // Refused on a raster job, so callers ask takesRunLength() after startDoc, when the form is
  // known.
  if (!drawing() || !pdf_ || !coded || codedBytes == 0 || width <= 0 || rows <= 0)
    return fail(spool::kSpoolErrorInvalidParameter);
  if (!pdf_->addRunLengthBand(x + numbers_[PHYSICALOFFSETX], y + numbers_[PHYSICALOFFSETY], coded, codedBytes, width,
                              rows))
    return writeFailed();
  return true;
}

bool PrintSurface::stretchImage(const QImage& image, int x, int y, int width, int height) {
  if (!drawing() || image.isNull() || width <= 0 || height <= 0) return fail(spool::kSpoolErrorInvalidParameter);
  const int sheetX = x + numbers_[PHYSICALOFFSETX], sheetY = y + numbers_[PHYSICALOFFSETY];
  if (!(pdf_ ? pdf_->addImage(image, sheetX, sheetY, width, height)
             : raster_->addImage(image, sheetX - input_.originX, sheetY - input_.originY, width, height)))
    return writeFailed();
  return true;
}

}  // namespace platform
