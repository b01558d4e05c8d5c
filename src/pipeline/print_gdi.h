#pragma once
// Every page the node prints as a normal spooled job is drawn here onto the
// CUPS print surface: image files, one decoded image, and the pages of a PDF
// rendered band by band in the sandboxed worker. A job is one CUPS job of
// the asked copies, created when its first byte is written; it succeeds only
// when every page was drawn. A job with a page that failed is cancelled, so
// that nothing of it prints and the caller's ending (nothing out) is true.
//
// The job settings (copies, collation, duplex, grey, a resolution cap) are
// attributes of the job only. The cap is the int "maxDpi_" + the printer name
// lower-cased in the settings of "tarnwick" / "PrinterRender" (0 or absent:
// none); the node only reads it.
#include <QImage>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/print_surface.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"

// Draws page pageIndex (0-based) onto the surface, whose printable area is
// width x height device pixels; true when the page was drawn.
using PagePainter = std::function<bool(int pageIndex, platform::PrintSurface& surface, int width, int height)>;
using PrintProgress = std::function<void(int pageDone, int pageCount)>;

// With a painter, pageCount pages drawn by it (the paths are ignored);
// without one, one page per image file. True when every page was drawn and
// the job was handed to the spooler.
bool win32GdiPrintImages(const QString& printerName, const QStringList& imagePaths, const QString& spoolDocName,
                         int copies, bool duplex, bool grayscale, const PrintProgress& progress, int pageCount,
                         const PagePainter& painter);

// The image fitted and centred on the page, grey when asked.
bool stretchImageOntoPage(platform::PrintSurface& surface, const QImage& image, bool grayscale, int pageWidth,
                          int pageHeight);

bool win32GdiPrintSingleImage(const QString& printerName, const QImage& image, const QString& spoolDocName, int copies,
                              bool duplex, bool grayscale);

// What a page's placement reads of the device.
struct PageDevice {
  int width = 0;  // printable area (HORZRES, VERTRES)
  int height = 0;
  int paperWidth = 0;  // PHYSICALWIDTH, PHYSICALHEIGHT
  int paperHeight = 0;
  int offsetX = 0;  // PHYSICALOFFSETX, PHYSICALOFFSETY
  int offsetY = 0;
  int dpiX = 0;  // LOGPIXELSX, LOGPIXELSY
  int dpiY = 0;
};
struct PagePlacement {
  int left = 0;  // relative to the printable area; may be negative
  int top = 0;
  int width = 0;
  int height = 0;
  bool actualSize = false;
};
// Actual size, centred on the paper, when the document asks for it and the
// page fits the paper within 2 mm; otherwise fitted to the printable area.
// The paper is never turned. A page size that is no usable size
// (PdfRender::usablePageSize) is placed nowhere: width and height 0.
PagePlacement placePdfPage(const PageDevice& device, double widthPt, double heightPt, bool asksActualSize);
PageDevice pageDeviceOf(const platform::PrintSurface& surface);

// Largest band a sink takes, in bytes.
constexpr std::size_t kMaxBandBytes = std::size_t(2) << 20;
// A band fits what was asked: the target's width, rows inside its height, a
// stride of at least a row, no more than kMaxBandBytes, the format asked
// (with grey8Taken, a sink that asked BGRx takes grey8 bands too; with
// runLengthTaken, run-length coded grey8 of the target's width whose code
// holds no more than kMaxBandBytes).
bool bandFitsTarget(const unsigned char* pixels, int stride, int firstRow, int rows,
                    const PdfRender::PageGeometry& geometry, int targetWidth, int targetHeight, bool grey8Asked,
                    bool grey8Taken = false, bool runLengthTaken = false);

// Where the pages of a PDF come from: the sandboxed worker, or a test's own.
class BandedPageSource {
 public:
  virtual ~BandedPageSource() = default;
  virtual bool asksActualSize() = 0;
  virtual bool pageSizePoints(int page, double* widthPt, double* heightPt) = 0;
  virtual bool renderPageBanded(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey,
                                const PdfRender::BandSink& sink, bool grey8Ok) = 0;
  // The longest each later answer may take in full, however steadily it
  // comes; a source that answers in this process needs no such limit.
  virtual void setAnswerLimit(long long ms) { (void)ms; }
  // No page will be asked for again: a source may let its helpers go while
  // the job is finished.
  virtual void noMorePages() {}
  // From the next page asked on, a page's grey8 rows may come run-length
  // coded (PdfRender::RunLengthGrey8); a source that never codes them
  // ignores it.
  virtual void takeRunLength(bool on) { (void)on; }
  // renderPageBanded in two steps: beginPage asks for the page (a source
  // that renders in another process starts on it at once), finishPage hands
  // its bands to sink. Nothing else is asked of the source in between. By
  // default the page is rendered in finishPage.
  virtual bool beginPage(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey, bool grey8Ok);
  virtual bool finishPage(const PdfRender::BandSink& sink);
  // Another source of the same pages that renders beside this one, ready to
  // answer at once, or null when none can be had (the default). Called on
  // another thread than the one that asks this source for pages.
  virtual std::unique_ptr<BandedPageSource> companion() { return nullptr; }

 private:
  struct Asked {
    int page = -1, width = 0, height = 0;
    std::size_t maxBandBytes = 0;
    bool grey = false, grey8Ok = false;
  } asked_;
};

// How many sources render a job's pages side by side: the source and its
// companions, one page each at a time, handed out in print order.
int bandedRenderers(int pageCount);

// The pages (0-based, in print order; repeats print again) of the source.
bool printPdfPagesBanded(BandedPageSource& source, const QString& printerName, const QVector<int>& pages,
                         const QString& spoolDocName, int copies, bool duplex, bool grayscale,
                         const PrintProgress& progress);

// The pages of a PDF held in memory, rendered in a sandboxed worker; false
// without opening the printer when no worker starts. ahead, when given, is a
// worker already started for these same bytes, used instead of a fresh one.
bool win32GdiPrintPdfBanded(const QString& printerName, const unsigned char* data, std::size_t length,
                            const QVector<int>& pages, const QString& spoolDocName, int copies, bool duplex,
                            bool grayscale, const PrintProgress& progress,
                            std::unique_ptr<RenderWorker::SandboxedDocument> ahead = nullptr);

// The longest one page may take, from its size to its last band, in
// milliseconds (20000); a decoded image counts as one page.
long long bandedPageLimitMs();

// Tests: the page and job time limits in milliseconds (negative: the
// defaults, 20000 and 300000).
void setBandedLimitsForTest(long long pageMs, long long jobMs);
// Tests: at most this many renderers a job (0: as many as bandedRenderers says).
void setBandedRenderersForTest(int renderers);
