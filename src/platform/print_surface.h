#pragma once
// A page-drawing surface on a CUPS queue, shaped like a printer device
// context: opened on a queue with the job's settings, it reports the device
// numbers of the queue's default paper at the job's resolution, and draws
// pages (bands copied one to one, images stretched into a rectangle) in the
// form the queue's driver takes, streamed into the queue's job while they are
// drawn: CUPS or PWG raster (platform/cups_raster_writer) to a raster driver,
// so that CUPS renders nothing again, else a PDF of page images
// (platform/page_image_pdf). The job exists from startDoc, so the queue shows
// it while its pages are still drawn.
//
// Settings travel as attributes of the job, never into the queue's defaults.
// Coordinates are device pixels relative to the printable area; negative
// values reach into the unprintable margin. One thread at a time.
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/print_spooler_port.h"

namespace platform {

class CupsRasterWriter;
class PageImagePdf;

// The device numbers a page painter reads.
enum SurfaceCap {
  HORZRES,          // printable width, device pixels
  VERTRES,          // printable height
  PHYSICALWIDTH,    // paper width
  PHYSICALHEIGHT,   // paper height
  PHYSICALOFFSETX,  // unprintable left margin
  PHYSICALOFFSETY,  // unprintable top margin
  LOGPIXELSX,       // dots per inch
  LOGPIXELSY,
};

class PrintSurface {
 public:
  PrintSurface();
  ~PrintSurface();  // an unfinished document is aborted
  PrintSurface(const PrintSurface&) = delete;
  PrintSurface& operator=(const PrintSurface&) = delete;

  // Opens the queue and reads its default paper, margins and resolution (a
  // queue that declares none: A4, no margins, 300 dpi). options.dpi above 0
  // is the job's resolution. False with the error set when the queue cannot
  // be opened.
  bool open(const std::string& queue, const spool::DocOptions& options);
  // The job asks for this resolution (before startDoc); the numbers follow.
  void setJobResolution(int dpi);
  int deviceCaps(SurfaceCap cap) const;

  // Asks the queue what its driver takes, then starts the CUPS job (the
  // document name is its title) in that form. On a raster queue the bands of
  // a page must come top to bottom.
  bool startDoc(const std::string& docName);
  bool startPage();
  bool endPage();
  // Finishes the PDF and the job; false (and the job cancelled) when any of
  // its bytes could not be written.
  bool endDoc();
  // Cancels the job: nothing of it prints.
  bool abortDoc();

  // Copies rows of width pixels at (x, y), one to one: BGRx (4 bytes a pixel)
  // or grey8 (1 byte). The pixels are read during the call only.
  bool blit(int x, int y, const unsigned char* pixels, int width, int rows, int stride, bool grey8);
  // The open document is a PDF, which takes grey8 rows run-length coded.
  bool takesRunLength() const { return pdf_ != nullptr; }
  // Grey8 rows of width pixels at (x, y), run-length coded (PDF's
  // RunLengthDecode form, exactly width x rows bytes, as the caller
  // checked): only while takesRunLength().
  bool blitRunLength(int x, int y, const unsigned char* coded, std::size_t codedBytes, int width, int rows);
  // Draws the image scaled into the rectangle.
  bool stretchImage(const QImage& image, int x, int y, int width, int height);

  // The CUPS job of the open document, 0 when none is open.
  uint32_t jobId() const { return jobId_; }
  // The CUPS job of the last document started, also after its end.
  uint32_t lastJobId() const { return lastJobId_; }
  // The error of the last failed step (the spooler layer's code), 0 when none.
  int lastError() const { return error_; }
  const spool::DocOptions& options() const { return options_; }
  // The form of the open (or last) document, and why it was chosen.
  spool::DriverForm form() const { return input_.form; }
  const std::string& formReason() const { return input_.why; }

 private:
  class SpoolSink;
  bool fail(int code);
  bool writeFailed();
  void computeNumbers();
  bool drawing() const;

  std::string queue_;
  spool::DriverInput input_;
  spool::SpoolerPort::PrinterPtr printer_;
  spool::PageSetup setup_;
  spool::DocOptions options_;
  int dpi_ = 0;
  int numbers_[8] = {};
  uint32_t jobId_ = 0;
  uint32_t lastJobId_ = 0;
  int pages_ = 0;
  bool pageOpen_ = false;
  int error_ = 0;
  std::unique_ptr<SpoolSink> device_;
  // One of the two, while a document is open.
  std::unique_ptr<PageImagePdf> pdf_;
  std::unique_ptr<CupsRasterWriter> raster_;
};

}  // namespace platform
