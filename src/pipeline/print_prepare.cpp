/*
 * Sends print jobs to the print surface and turns uploaded images into something it can draw. A
 * batch of PDF pages or image files goes straight through in one call, while an uploaded image
 * takes two steps: a sandboxed worker decodes it into a QImage, which the caller then hands on to
 * be printed. During decoding the worker's bands are checked and gathered in order, and the result
 * is handed over only when every row is there. Printing tries Qt first, one job for each copy, and
 * gives the copies still missing to the print surface. No state is kept between calls, so what
 * happened is told by the return values and out parameters. The self-test at the end checks page
 * selection, duplex splitting, refund decisions and page placement with fixed numbers.
 */
#include "pipeline/print_prepare.h"

#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QVector>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/order_number.h"
#include "pipeline/worker_ahead.h"
#include "refunds/auto_refund.h"
#include "render/sandboxed_document.h"
#include "spooler/direct_switch.h"

namespace {

// The caller passes its own __LINE__, because the macro written in here would give this line for
// every message.
void printPrepareLogLine(Logger::Level level, const QString& text, int line) {
  Logger::log(level, text.toStdString(), __FILE__, line);
}

const QString kPdfPagePrefix = QStringLiteral("pdfpage:");

// An image's pixels as the worker's bands arrive, top to bottom: the memory
// grows with the rows sent, so a size the worker claims and never fills
// costs nothing.
class ArrivingImage {
 public:
  // Four bytes per pixel, as Format_RGB32 in take() needs. The width is widened to size_t before
  // the multiplication, so the product is not computed in int. Nothing is allocated yet.
  ArrivingImage(int width, int height) : m_width(width), m_height(height), m_rowBytes(std::size_t(width) * 4) {}
  ~ArrivingImage() { std::free(m_data); }
  ArrivingImage(const ArrivingImage&) = delete;
  // Copying is off because the object owns a malloc block; two copies would free it twice.
  ArrivingImage& operator=(const ArrivingImage&) = delete;

  // False for a band that is not the next rows, or when memory runs out.
  bool append(const unsigned char* pixels, int stride, int firstRow, int rows) {
    // Bands must join without a gap or overlap: after rows 0 to 29 only a band with firstRow 30 is
    // taken. Comparing rows with what is left, instead of adding it to m_rows, keeps a huge row
    // count from overflowing.
    if (firstRow != m_rows || rows < 1 || rows > m_height - m_rows) return false;
    const std::size_t need = std::size_t(m_rows + rows) * m_rowBytes;
    if (need > m_capacity) {
      const std::size_t whole = std::size_t(m_height) * m_rowBytes;
      // Capacity at least doubles, so many small bands do not each cause a realloc, but it never
      // passes the whole image. With 40-byte rows and a height of 100, 30 rows take 1200 bytes; 10
      // more need 1600 and get 2400; 40 more need 3200 and get 4000, the whole image, not 4800.
      const std::size_t grown = std::min(whole, std::max(need, 2 * m_capacity));
      void* more = std::realloc(m_data, grown);
      // A failed realloc leaves the old block valid, and m_data still points to it, so the
      // destructor frees it.
      if (!more) return false;
      m_data = static_cast<unsigned char*>(more);
      m_capacity = grown;
    }
    // Rows are copied one at a time because the source stride may be wider than a packed row. The
    // stride itself is not checked here; the caller must have done that before.
    for (int k = 0; k < rows; ++k)
      std::memcpy(m_data + std::size_t(m_rows + k) * m_rowBytes, pixels + std::size_t(k) * std::size_t(stride),
                  m_rowBytes);
    // Counted only after the copy, so m_rows always means rows that are really filled.
    m_rows += rows;
    return true;
  }
  bool complete() const { return m_rows == m_height; }
  // The whole image, which then owns the memory; null until complete.
  QImage take() {
    if (!complete()) return QImage();
    unsigned char* data = m_data;
    // Ownership moves to the QImage, whose cleanup function frees the block when its last copy
    // goes. Clearing m_data keeps the destructor from freeing the same memory.
    m_data = nullptr;
    m_capacity = 0;
    return QImage(data, m_width, m_height, int(m_rowBytes), QImage::Format_RGB32, [](void* p) { std::free(p); },
                  data);
  }

 private:
  int m_width, m_height;
  std::size_t m_rowBytes;
  unsigned char* m_data = nullptr;
  std::size_t m_capacity = 0;
  int m_rows = 0;
};

}  // namespace

bool printPageBatch(const QStringList& entries, bool doubleSided, const QString& printerName, const QString& token,
                    const QByteArray& pdfBytes, int copies, bool hardwareDuplex, bool grayscale,
                    const PrintProgress& progress, QString* errorText) {
  (void)errorText;
  // Needed before the prefix check: with no entries allPdfPages would stay true and an empty page
  // list would go to the PDF path.
  if (entries.isEmpty()) return false;
  // Manual duplex passes arrive single-sided; only a printer that duplexes
  // itself is asked to.
  const bool duplex = doubleSided && hardwareDuplex;
  bool allPdfPages = true;
  // One entry without the prefix is enough to send the whole batch down the image path, so the two
  // kinds cannot be mixed in a batch.
  for (const QString& e : entries) allPdfPages = allPdfPages && e.startsWith(kPdfPagePrefix);
  bool ok = false;
  if (allPdfPages) {
    QVector<int> pages;
    for (const QString& e : entries) {
      bool read = false;
      // The index stays 0-based: "pdfpage:2" leaves "2" after the prefix and asks for the third
      // page.
      int page = e.mid(kPdfPagePrefix.size()).toInt(&read, 10);
      pages.append(read ? page : 0);
    }
    // A worker started for this job's bytes when they arrived has loaded them
    // by now; taken, it is this batch's alone.
    ok = win32GdiPrintPdfBanded(printerName, reinterpret_cast<const unsigned char*>(pdfBytes.constData()),
                                std::size_t(pdfBytes.size()), pages, spoolDocName(token), copies, duplex, grayscale,
                                progress, worker_ahead::take(token, pdfBytes));
  } else {
    ok = win32GdiPrintImages(printerName, entries, spoolDocName(token), copies, duplex, grayscale, progress, 0,
                             PagePainter());
  }
  if (ok)
    printPrepareLogLine(Logger::INFO,
            QStringLiteral("[AutoPrint] Successfully printed batch (%1 pages, %2 copies, Duplex: %3) via the CUPS print "
                           "surface to '%4'")
                .arg(entries.size())
                .arg(copies)
                .arg(duplex ? QStringLiteral("YES") : QStringLiteral("NO"), printerName),
            __LINE__);
  else
    printPrepareLogLine(Logger::WARN, QStringLiteral("[AutoPrint] the CUPS print surface failed to print batch to '%1'").arg(printerName),
            __LINE__);
  return ok;
}

// Runs the whole life of a worker around one decode: start, decode, shut down. The caller learns
// through workerStarted whether a false result came from a missing worker or from the document.
// The worker is shut down whatever the decode returned.
bool decodeUploadedImage(const QByteArray& bytes, const QString& token, bool grayscale, QImage* out,
                         bool* workerStarted) {
  RenderWorker::SandboxedDocument doc(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                      std::size_t(bytes.size()));
  // Set before decoding, so it is right on the failure paths too.
  if (workerStarted) *workerStarted = doc.started;
  const bool decoded = decodeUploadedImage(doc, token, grayscale, out);
  doc.shutdown();
  return decoded;
}

// Asks the worker first for the image's size and then for its pixels, with one time budget for
// both answers. *out is written only on full success; on every false return it keeps its old
// value.
bool decodeUploadedImage(RenderWorker::SandboxedDocument& doc, const QString& token, bool grayscale, QImage* out) {
  if (!doc.started) {
    printPrepareLogLine(Logger::ERROR,
            QStringLiteral("[AutoPrint] REFUSING TO DECODE job %1: the sandboxed renderer is unavailable. Images are not "
                           "decoded outside it. Reinstall tarnwick to restore tarnwick_render.")
                .arg(jobRef(token)),
            __LINE__);
    return false;
  }
  // The worker is the untrusted side: its whole answer, size and pixels, is
  // due within the time of one page however steadily it comes.
  QElapsedTimer clock;
  clock.start();
  // Covers the size question; the pixels later get only what is left of the same time.
  doc.setAnswerLimit(bandedPageLimitMs());
  // A document that is no image goes on to its page count with the usual
  // limits.
  struct UsualLimits {
    RenderWorker::SandboxedDocument& doc;
    // Runs on every return below, so an early refusal cannot leave the short limit on a worker the
    // caller goes on using.
    ~UsualLimits() { doc.setAnswerLimit(-1); }
  } usualLimits{doc};
  int width = 0, height = 0;
  bool decoded = false;
  QImage image;
  // A document that is no image fails here and falls through to the quiet false at the end; a zero
  // or negative size is treated the same way.
  if (doc.imageInfo(&width, &height) && width > 0 && height > 0) {
    // Widened to 64 bits before multiplying: 50000 x 50000 is 2,500,000,000, which does not fit a
    // 32-bit int. An image of exactly the limit, such as 8000 x 5000 for 40 million pixels, is
    // still accepted.
    if (std::int64_t(width) * height > kMaxImagePixels) {
      printPrepareLogLine(Logger::WARN,
              QStringLiteral("[AutoPrint] job %1: the worker reports an image of %2x%3 pixels, more than a page can "
                             "use; refused")
                  .arg(jobRef(token))
                  .arg(width)
                  .arg(height),
              __LINE__);
      return false;
    }
    // The worker is the untrusted side: a band that does not fit the image
    // asked for, or comes out of turn, is refused, never copied.
    ArrivingImage arriving(width, height);
    PdfRender::BandSink sink = [&](const unsigned char* pixels, int stride, int firstRow, int rows,
                                   const PdfRender::PageGeometry& geometry) -> bool {
      // Must come before append(), which trusts the stride and pointer it is given when it copies.
      // Returning false refuses the band.
      if (!bandFitsTarget(pixels, stride, firstRow, rows, geometry, width, height, false)) return false;
      return arriving.append(pixels, stride, firstRow, rows);
    };
    // What the size question used up is taken off. The floor of 1 ms matters because a budget
    // already spent would give zero or a negative number, and -1 is the value that brings back the
    // usual limits.
    doc.setAnswerLimit(std::max<long long>(1, bandedPageLimitMs() - clock.elapsed()));
    // The worker's own success is not enough: if it stops after 900 of 1000 rows and reports
    // success, complete() is false and the image is dropped.
    decoded = doc.decodeImageBanded(kMaxBandBytes, grayscale, sink, false) && arriving.complete();
    if (decoded) image = arriving.take();
  }
  if (!decoded) {
    // Only running out of time gets a line here; other failures return false silently, since a
    // document that is no image is an ordinary case.
    if (clock.elapsed() >= bandedPageLimitMs())
      printPrepareLogLine(Logger::WARN,
              QStringLiteral("[AutoPrint] job %1: decoding the image took more than %2s - giving up on it")
                  .arg(jobRef(token))
                  .arg(bandedPageLimitMs() / 1000),
              __LINE__);
    return false;
  }
  *out = image;
  printPrepareLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] job %1 decoded in the sandboxed worker (%2x%3)").arg(jobRef(token)).arg(width).arg(height),
          __LINE__);
  return true;
}

// Prints through Qt copy by copy and counts what was accepted, then sends the shortfall to the
// print surface in a single job. *copiesPrinted is kept right at each exit, so a false result can
// still come with a count above 0.
bool printDecodedImage(const QImage& image, const QString& printerName, const QString& token,
                       const PrintImageOptions& options, const std::function<void()>& onStart, int* copiesPrinted) {
  // Zeroed first, so the early return below reports that nothing was printed.
  if (copiesPrinted) *copiesPrinted = 0;
  // Called before the printer is checked, so it also runs for a job that then fails because the
  // printer stays in direct mode.
  if (onStart) onStart();
  if (!holdUntilPrinterSpools(printerName)) {
    printPrepareLogLine(Logger::ERROR,
            QStringLiteral("[AutoPrint] Image job %1 not printed: the printer is still in direct mode").arg(jobRef(token)),
            __LINE__);
    return false;
  }
  // Stays null when the named printer is not in Qt's list. That is no failure yet: the Qt loop is
  // skipped and all copies go to the print surface.
  QPrinterInfo info;
  if (printerName.isEmpty()) {
    info = QPrinterInfo::defaultPrinter();
  } else {
    // By name first: the full list reads every queue's driver.
    if (QPrinterInfo::availablePrinterNames().contains(printerName)) info = QPrinterInfo::printerInfo(printerName);
  }
  const int copies = options.copies < 1 ? 1 : options.copies;
  const QString shownName = printerName.isEmpty() ? QStringLiteral("Default") : printerName;
  // Used by the Qt path only. The print surface below gets the original image together with the
  // grayscale flag.
  const QImage drawn = options.grayscale ? image.convertToFormat(QImage::Format_Grayscale8) : image;
  int printed = 0;
  if (info.isNull()) {
    printPrepareLogLine(Logger::WARN,
            QStringLiteral("[AutoPrint] QPrinterInfo is NULL \u2014 Qt cannot see the printer. Skipping QPainter."),
            __LINE__);
  } else {
    for (int copy = 1; copy <= copies; ++copy) {
      // A new printer object per copy makes each copy its own spooler job, so a copy that fails
      // does not take the others with it and can be counted alone.
      QPrinter printer(info, QPrinter::HighResolution);
      printer.setDocName(spoolDocName(token));
      if (options.grayscale) printer.setColorMode(QPrinter::GrayScale);
      QPainter painter;
      if (!painter.begin(&printer)) {
        printPrepareLogLine(Logger::WARN,
                QStringLiteral("[AutoPrint] QPainter::begin() failed for image copy %1 on '%2'.").arg(copy).arg(printerName),
                __LINE__);
        // The loop goes on to the next copy; this one stays uncounted and so falls to the print
        // surface.
        continue;
      }
      // The painter scales the image into the centred rectangle: the printer's
      // resolution is 1200 dpi, and a bitmap of that size would be huge.
      const QRectF area = printer.pageRect(QPrinter::DevicePixel);
      const int left = qRound(area.x());
      const int top = qRound(area.y());
      // The edges are rounded and the size taken from them, so the rectangle ends on the rounded
      // edge. With x 10.4 and width 100.4 the edges are 10 and 111, giving 101, where rounding the
      // width alone would give 100.
      const int width = qRound(area.x() + area.width()) - left;
      const int height = qRound(area.y() + area.height()) - top;
      if (width >= 1 && height >= 1 && !drawn.isNull()) {
        // The largest size of the same shape that fits. A 3000 x 2000 image in an area of 4760 x
        // 6816 becomes 4760 x 3173, drawn at left 0 and top (6816 - 3173) / 2 = 1821.
        const QSize fitted = drawn.size().scaled(width, height, Qt::KeepAspectRatio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        // The painter's origin is the printable area's corner.
        painter.drawImage(QRect((width - fitted.width()) / 2, (height - fitted.height()) / 2, fitted.width(),
                                fitted.height()),
                          drawn);
      }
      // A copy counts only once end() succeeds, because that is where the job is finished; a
      // failure here leaves it to the print surface as well.
      if (!painter.end()) {
        printPrepareLogLine(Logger::WARN,
                QStringLiteral("[AutoPrint] QPainter::end() failed for image copy %1 on '%2'.").arg(copy).arg(printerName),
                __LINE__);
        continue;
      }
      printed += 1;
      printPrepareLogLine(Logger::INFO,
              QStringLiteral("[AutoPrint] Successfully printed image copy %1/%2 of job %3 via QPainter to '%4'!")
                  .arg(copy)
                  .arg(copies)
                  .arg(jobRef(token), shownName),
              __LINE__);
    }
  }
  // Stored before the fallback, so if that fails the caller still learns how many copies Qt got
  // out.
  if (copiesPrinted) *copiesPrinted = printed;
  if (printed == copies) return true;

  // The copies Qt did not print go as one job of that many copies.
  const int remaining = copies - printed;
  printPrepareLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] Falling back to the CUPS print surface for job %1...").arg(jobRef(token)), __LINE__);
  if (win32GdiPrintSingleImage(printerName, image, spoolDocName(token), remaining, false, options.grayscale)) {
    // The fallback is one job, so its copies count all together or not at all.
    printed += remaining;
    if (copiesPrinted) *copiesPrinted = printed;
    printPrepareLogLine(Logger::INFO,
            QStringLiteral("[AutoPrint] Successfully printed image job %1 (%2 copies) via the CUPS print surface to '%3'!")
                .arg(jobRef(token))
                .arg(remaining)
                .arg(shownName),
            __LINE__);
    return true;
  }
  // The two lines tell a job of which nothing came out from one with some copies already at the
  // spooler.
  if (printed == 0)
    printPrepareLogLine(Logger::ERROR,
            QStringLiteral("[AutoPrint] QPainter and the CUPS print surface both failed for image job %1; nothing reached "
                           "the spooler")
                .arg(jobRef(token)),
            __LINE__);
  else
    printPrepareLogLine(Logger::ERROR,
            QStringLiteral("[AutoPrint] Image job %1: only %2 of %3 copies reached the spooler")
                .arg(jobRef(token))
                .arg(printed)
                .arg(copies),
            __LINE__);
  return false;
}

// Checks the rules with fixed inputs and no printer. Each rule is one logged sentence, and a
// failed one does not stop those after it.
int runPrintSelfTest() {
  int failures = 0;
  auto rule = [&](bool ok, const char* sentence) {
    logSelfTestRule(ok, "[PrintSelfTest]", "FAIL", sentence, failures, __FILE__, __LINE__);
  };
  const QStringList doc = {QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")};
  auto list = [](std::initializer_list<const char*> items) {
    QStringList l;
    for (const char* s : items) l.append(QString::fromLatin1(s));
    return l;
  };

  // Selections are 1-based while the entries count from p0. Numbers outside the document are
  // dropped, and if none remain the whole document prints: {9} on four pages gives all four, {1,
  // 9} gives just p0.
  rule(selectPages(doc, {}) == doc, "no selection prints every page");
  rule(selectPages(doc, {1}) == list({"p0"}), "page 1 is the first page (1-based)");
  rule(selectPages(doc, {2, 4}) == list({"p1", "p3"}), "a subset keeps the asked-for order");
  rule(selectPages(doc, {4, 2}) == list({"p3", "p1"}), "the customer's order is respected");
  rule(selectPages(doc, {0}) == doc, "page 0 does not exist; that is not a selection");
  rule(selectPages(doc, {9}) == doc, "a selection entirely past the end prints everything");
  rule(selectPages(doc, {1, 9}) == list({"p0"}), "out-of-range numbers are ignored, not fatal");
  rule(selectPages(QStringList(), {1}).isEmpty(), "an empty document stays empty");

  QStringList odd, even;
  // The split goes by position in the list. Index 0 holds the first page, so the pass called odd
  // takes the even indices.
  splitForManualDuplex(doc, &odd, &even);
  rule(odd == list({"p0", "p2"}), "odd pass takes indices 0, 2, ...");
  rule(even == list({"p1", "p3"}), "even pass takes indices 1, 3, ...");
  QStringList odd3, even3;
  splitForManualDuplex(list({"p0", "p1", "p2"}), &odd3, &even3);
  rule(odd3.size() == 2, "an odd page count leaves the last sheet in pass one");
  rule(even3.size() == 1, "and the even pass is one shorter");
  QStringList oddSel, evenSel;
  // The selection {4, 2} becomes p3, p1, so p3 at index 0 goes to the first pass although it is
  // page 4.
  splitForManualDuplex(selectPages(doc, {4, 2}), &oddSel, &evenSel);
  rule(oddSel == list({"p3"}) && evenSel == list({"p1"}), "the split follows the SELECTED list, not page numbers");

  // The argument 0 stands for a failure with nothing spooled. The outcome is then certain, which
  // is what allows the automatic refund checked next.
  const FailedAttemptVerdict first = classifyFailedPrintAttempt(0);
  rule(first.pipelineEnds, "a print call that spooled nothing is ended by the pipeline, not the tracker");
  rule(first.outcome == PrintOutcome::render_failed && first.pagesOut == 0,
       "and it is certain: render_failed with 0 pages");
  rule(decideRefund(PrintOutcome::render_failed, 0, true) == RefundAction::auto_refund &&
           std::strcmp(automaticRefundReason(PrintOutcome::render_failed), "render_failed") == 0,
       "so a job paid online is refunded automatically as render_failed");
  rule(decideRefund(PrintOutcome::render_failed, 0, false) == RefundAction::nothing,
       "and a cash job is simply FAILED (never reported to the ledger, so never billed)");
  // With 1 the page count becomes -1 and the pipeline no longer ends the job, so a refund must not
  // follow automatically.
  const FailedAttemptVerdict later = classifyFailedPrintAttempt(1);
  rule(!later.pipelineEnds && static_cast<int>(later.outcome) == 9 && later.pagesOut == -1,
       "once any batch was accepted (duplex fronts out) the tracker's evidence decides");
  rule(decideRefund(static_cast<PrintOutcome>(9), -1, true) != RefundAction::auto_refund,
       "and pages that may be out are never refunded automatically");

  // A4 paper at 600 dpi, 4960 x 7016 pixels, with 100 pixels of margin round.
  PageDevice a4;
  a4.paperWidth = 4960;
  a4.paperHeight = 7016;
  a4.offsetX = 100;
  a4.offsetY = 100;
  // The printable size is the paper less the margin on both sides: 4960 - 200 = 4760 and 7016 -
  // 200 = 6816.
  a4.width = 4760;
  a4.height = 6816;
  a4.dpiX = a4.dpiY = 600;
  // Fitting 595 x 842 points to a width of 4760 gives a height of about 6736, which is within
  // 6816, so the width decides and the rest is split above and below.
  const PagePlacement plain = placePdfPage(a4, 595, 842, false);
  rule(!plain.actualSize && plain.width == a4.width && plain.height <= a4.height &&
           plain.top == (a4.height - plain.height) / 2,
       "a document without the flag is fitted to the printable area, exactly as before");
  // Points become pixels by dpi / 72: 595 gives 4958 and 842 gives 7017. Centring leaves (4960 -
  // 4958) / 2 = 1 on the left. Positions count from the printable corner, so the offset of 100 is
  // taken off and left is -99. The height is one pixel over the paper's 7016 and must still pass
  // as actual size.
  const PagePlacement actual = placePdfPage(a4, 595, 842, true);
  rule(actual.actualSize && actual.left == 1 - a4.offsetX && actual.top == -a4.offsetY,
       "with PrintScaling None an A4 page starts at the paper edge (minus the physical offset)");
  rule(actual.width == 4958 && actual.height == 7017,
       "and is drawn at the device's DPI: a millimetre on the page is a millimetre on paper");
  rule(placePdfPage(a4, 595, 842, true).actualSize && placePdfPage(a4, 595.28, 841.89, true).actualSize,
       "a page rounded to whole points (595 x 842) still counts as A4");
  const PagePlacement a3 = placePdfPage(a4, 842, 1191, true);
  rule(!a3.actualSize && a3.width <= a4.width && a3.height <= a4.height, "an A3 page with the flag is fitted, never cropped to A4");
  // 612 points are 5100 pixels at 600 dpi, 140 more than the paper's 4960, which is beyond the
  // rounding that A4 is allowed.
  rule(!placePdfPage(a4, 612, 792, true).actualSize, "US Letter (6 mm wider than A4) with the flag is fitted");
  const PagePlacement landscape = placePdfPage(a4, 842, 595, true);
  rule(!landscape.actualSize && landscape.width == a4.width && landscape.height < a4.height,
       "a landscape A4 page on portrait paper is fitted (the node never turns the paper)");
  // 420 x 595 points become 3500 x 4958 pixels. Centred on the paper and less the offset, left is
  // 730 - 100 = 630 and top is 1029 - 100 = 929.
  const PagePlacement a5 = placePdfPage(a4, 420, 595, true);
  rule(a5.actualSize && a5.width == 3500 && a5.left == (4960 - 3500) / 2 - a4.offsetX &&
           a5.top == (7016 - 4958) / 2 - a4.offsetY,
       "a page smaller than the paper prints at actual size, centred on the paper");
  // Without a resolution points cannot be turned into pixels, so actual size is impossible even
  // with the flag set.
  PageDevice noDpi = a4;
  noDpi.dpiX = noDpi.dpiY = 0;
  rule(!placePdfPage(noDpi, 595, 842, true).actualSize, "a driver that reports no DPI falls back to fit-to-page");

  Logger::log(Logger::INFO, "[PrintSelfTest] " + std::to_string(failures) + " failure(s)", __FILE__, __LINE__);
  return failures;
}
