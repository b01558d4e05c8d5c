#include "pipeline/print_gdi.h"

#include <QElapsedTimer>
#include <QPrinterInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "jobs/print_speed_rules.h"
#include "platform/print_spooler_port.h"
#include "platform/render_sandbox.h"
#include "platform/usable_cpus.h"
#include "render/sandboxed_document.h"
#include "spooler/direct_switch.h"
#include "spooler/printer_service.h"

namespace {

std::atomic<long long> g_pageLimitMs{-1};
std::atomic<long long> g_jobLimitMs{-1};
std::atomic<int> g_renderers{0};
// Renderers a job at most: past three, the node's own work on the bands (and
// CUPS's on the job) is what a page waits for.
constexpr int kMostRenderers = 3;
constexpr int kCompanionNiceSteps = 5;

long long jobLimitMs() {
  long long v = g_jobLimitMs.load();
  return v < 0 ? 300000 : v;
}

void logLine(Logger::Level level, const QString& text, int line) {
  Logger::log(level, text.toStdString(), __FILE__, line);
}

// The printer as Qt lists it: exact name ignoring case, else the first whose
// name contains it; an empty name is Qt's default printer.
QString targetPrinter(const QString& given) {
  const QString name = given.trimmed();
  if (name.isEmpty()) {
    QPrinterInfo def = QPrinterInfo::defaultPrinter();
    return def.isNull() ? QString() : def.printerName();
  }
  // A queue the spooler knows by this name, letter case aside, is the one Qt
  // lists under the spooler's spelling: one question, not a listing of every
  // queue with its options.
  spool::SpoolerPort& port = spool::spoolerPort();
  if (spool::SpoolerPort::PrinterPtr printer = port.openPrinter(name.toStdString())) {
    const QString spelled = QString::fromStdString(port.spelledName(printer.get()));
    if (spelled.compare(name, Qt::CaseInsensitive) == 0) return spelled;
  }
  const QString listed = qtListedPrinterName(name);
  return listed.isEmpty() ? name : listed;
}

int maxDpiSetting(const QString& printer) {
  QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("PrinterRender"));
  bool ok = false;
  int cap = settings.value(QStringLiteral("maxDpi_") + printer.toLower(), 0).toInt(&ok);
  return ok ? cap : 0;
}

// The cap lowers this job's resolution to the largest one the queue declares
// at or below it.
void applyResolutionCap(const QString& target, platform::PrintSurface& surface) {
  const int cap = maxDpiSetting(target);
  if (cap <= 0) return;
  const std::vector<std::pair<int, int>> declared = spool::spoolerPort().printerResolutions(target.toStdString());
  const int n = static_cast<int>(declared.size());
  if (n < 1 || n > 63) return;
  std::vector<int> ys;
  for (const auto& r : declared) ys.push_back(r.second);
  const int driverDpi = surface.deviceCaps(platform::LOGPIXELSY);
  const int dpi = chooseRenderDpi(driverDpi, ys, cap);
  if (dpi > 0 && dpi != driverDpi && driverDpi > 0) {
    surface.setJobResolution(dpi);
    logLine(Logger::INFO, QStringLiteral("[Timing] dpi cap %1 applied: driver %2 -> %3").arg(cap).arg(driverDpi).arg(dpi),
            __LINE__);
  }
}

}  // namespace

long long bandedPageLimitMs() {
  const long long v = g_pageLimitMs.load();
  return v < 0 ? 20000 : v;
}

void setBandedLimitsForTest(long long pageMs, long long jobMs) {
  g_pageLimitMs.store(pageMs);
  g_jobLimitMs.store(jobMs);
}

bool win32GdiPrintImages(const QString& printerName, const QStringList& imagePaths, const QString& spoolDocName,
                         int copies, bool duplex, bool grayscale, const PrintProgress& progress, int pageCount,
                         const PagePainter& painter) {
  if (!painter && imagePaths.isEmpty()) return false;
  const QString target = targetPrinter(printerName);
  if (target.isEmpty()) {
    logLine(Logger::WARN, QStringLiteral("[GDI-Print] No target printer specified or found."), __LINE__);
    return false;
  }
  if (!holdUntilPrinterSpools(target)) {
    logLine(Logger::WARN, QStringLiteral("[GDI-Print] Not printing: the printer is still in direct mode."), __LINE__);
    return false;
  }

  spool::DocOptions options;
  options.copies = copies < 1 ? 1 : copies;
  options.collate = options.copies >= 2;
  options.duplex = duplex ? 2 : 1;
  options.grayscale = grayscale;
  platform::PrintSurface surface;
  if (!surface.open(target.toStdString(), options)) {
    logLine(Logger::WARN,
            QStringLiteral("[GDI-Print] Opening the print surface failed for printer '%1'. error=%2")
                .arg(target)
                .arg(surface.lastError()),
            __LINE__);
    return false;
  }
  applyResolutionCap(target, surface);

  if (!surface.startDoc(spoolDocName.toStdString())) {
    logLine(Logger::WARN,
            QStringLiteral("[GDI-Print] StartDoc failed for printer '%1'. error=%2").arg(target).arg(surface.lastError()),
            __LINE__);
    return false;
  }
  logLine(Logger::INFO,
          QStringLiteral("[GDI-Print] printer '%1' is sent %2: %3")
              .arg(target, QString::fromLatin1(spool::driverFormType(surface.form())),
                   QString::fromStdString(surface.formReason())),
          __LINE__);

  const int d = painter ? pageCount : imagePaths.size();
  int drawn = 0;
  for (int i = 1; i <= d; ++i) {
    if (painter) {
      if (!surface.startPage()) {
        logLine(Logger::WARN,
                QStringLiteral("[GDI-Print] StartPage failed on page %1. error=%2").arg(i).arg(surface.lastError()),
                __LINE__);
        continue;
      }
      QElapsedTimer timer;
      timer.start();
      if (painter(i - 1, surface, surface.deviceCaps(platform::HORZRES), surface.deviceCaps(platform::VERTRES)))
        drawn += 1;
      logLine(Logger::INFO, QStringLiteral("[Timing] page %1/%2 %3 ms").arg(i).arg(d).arg(timer.elapsed()), __LINE__);
      surface.endPage();
      if (progress) progress(i, d);
    } else {
      QImage image(imagePaths.at(i - 1));
      if (image.isNull()) {
        logLine(Logger::WARN, QStringLiteral("[GDI-Print] Could not load the image for page %1").arg(i), __LINE__);
        continue;
      }
      if (!surface.startPage()) {
        logLine(Logger::WARN,
                QStringLiteral("[GDI-Print] StartPage failed on page %1. error=%2").arg(i).arg(surface.lastError()),
                __LINE__);
        continue;
      }
      if (stretchImageOntoPage(surface, image, grayscale, surface.deviceCaps(platform::HORZRES),
                               surface.deviceCaps(platform::VERTRES)))
        drawn += 1;
      else
        logLine(Logger::WARN,
                QStringLiteral("[GDI-Print] Drawing the image failed on page %1. error=%2").arg(i).arg(surface.lastError()),
                __LINE__);
      surface.endPage();
      if (progress) progress(i, d);
    }
  }

  // Only a whole document reaches the printer: a job with any page missing
  // is cancelled, so that its ending (nothing printed) is true.
  bool ended = false;
  QString suffix;
  if (d > 0 && drawn == d) {
    ended = surface.endDoc();
    if (!ended)
      logLine(Logger::WARN,
              QStringLiteral("[GDI-Print] EndDoc failed for printer '%1'. error=%2").arg(target).arg(surface.lastError()),
              __LINE__);
  } else {
    surface.abortDoc();
    suffix = drawn == 0 ? QStringLiteral("; nothing drawn, spool job aborted")
                        : QStringLiteral("; a page was not drawn, spool job aborted");
  }
  logLine(Logger::INFO,
          QStringLiteral("[GDI-Print] Rendered %1/%2 page(s) via the CUPS print surface to printer '%3'%4.")
              .arg(drawn)
              .arg(d)
              .arg(target, suffix),
          __LINE__);
  return ended;
}

bool stretchImageOntoPage(platform::PrintSurface& surface, const QImage& image, bool grayscale, int pageWidth,
                          int pageHeight) {
  if (image.isNull() || pageWidth <= 0 || pageHeight <= 0) return false;
  const QImage converted = image.convertToFormat(grayscale ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
  if (converted.isNull()) return false;
  const double scale = std::min(double(pageWidth) / converted.width(), double(pageHeight) / converted.height());
  const int w = static_cast<int>(converted.width() * scale);
  const int h = static_cast<int>(converted.height() * scale);
  if (w <= 0 || h <= 0) return false;
  return surface.stretchImage(converted, (pageWidth - w) / 2, (pageHeight - h) / 2, w, h);
}

bool win32GdiPrintSingleImage(const QString& printerName, const QImage& image, const QString& spoolDocName, int copies,
                              bool duplex, bool grayscale) {
  if (image.isNull()) return false;
  PagePainter painter = [&](int, platform::PrintSurface& surface, int width, int height) {
    return stretchImageOntoPage(surface, image, grayscale, width, height);
  };
  return win32GdiPrintImages(printerName, QStringList(), spoolDocName, copies, duplex, grayscale, PrintProgress(), 1,
                             painter);
}

PageDevice pageDeviceOf(const platform::PrintSurface& surface) {
  PageDevice d;
  d.width = surface.deviceCaps(platform::HORZRES);
  d.height = surface.deviceCaps(platform::VERTRES);
  d.paperWidth = surface.deviceCaps(platform::PHYSICALWIDTH);
  d.paperHeight = surface.deviceCaps(platform::PHYSICALHEIGHT);
  d.offsetX = surface.deviceCaps(platform::PHYSICALOFFSETX);
  d.offsetY = surface.deviceCaps(platform::PHYSICALOFFSETY);
  d.dpiX = surface.deviceCaps(platform::LOGPIXELSX);
  d.dpiY = surface.deviceCaps(platform::LOGPIXELSY);
  return d;
}

PagePlacement placePdfPage(const PageDevice& device, double widthPt, double heightPt, bool asksActualSize) {
  PagePlacement p;
  if (!PdfRender::usablePageSize(widthPt, heightPt)) return p;
  if (asksActualSize && device.dpiX > 0 && device.dpiY > 0 && device.paperWidth > 0 &&
      device.paperHeight > 0) {
    const int tw = static_cast<int>(std::lround(widthPt * device.dpiX / 72.0));
    const int th = static_cast<int>(std::lround(heightPt * device.dpiY / 72.0));
    // 2 mm of tolerance, so that a page rounded to whole points still counts.
    const int tx = static_cast<int>(std::lround(device.dpiX * 2 / 25.4));
    const int ty = static_cast<int>(std::lround(device.dpiY * 2 / 25.4));
    if (tw <= device.paperWidth + tx && th <= device.paperHeight + ty) {
      p.width = tw;
      p.height = th;
      p.left = (device.paperWidth - tw) / 2 - device.offsetX;
      p.top = (device.paperHeight - th) / 2 - device.offsetY;
      p.actualSize = true;
      return p;
    }
  }
  const double scale = std::min(device.height / heightPt, device.width / widthPt);
  p.width = std::max(1, static_cast<int>(widthPt * scale));
  p.height = std::max(1, static_cast<int>(heightPt * scale));
  p.left = (device.width - p.width) / 2;
  p.top = (device.height - p.height) / 2;
  return p;
}

bool bandFitsTarget(const unsigned char* pixels, int stride, int firstRow, int rows,
                    const PdfRender::PageGeometry& geometry, int targetWidth, int targetHeight, bool grey8Asked,
                    bool grey8Taken, bool runLengthTaken) {
  if (!pixels || targetWidth <= 0 || targetHeight <= 0) return false;
  if (geometry.width != targetWidth) return false;
  if (rows <= 0 || firstRow < 0 || int64_t(firstRow) + rows > targetHeight) return false;
  if (geometry.format == PdfRender::RunLengthGrey8)
    return runLengthTaken && (grey8Asked || grey8Taken) && stride == targetWidth && geometry.codedBytes > 0 &&
           geometry.codedBytes <= kMaxBandBytes;
  const bool grey8 = geometry.format == PdfRender::Grey8;
  if (geometry.format != PdfRender::Grey8 && geometry.format != PdfRender::Bgrx) return false;
  if (grey8 ? !(grey8Asked || grey8Taken) : grey8Asked) return false;
  if (int64_t(stride) < int64_t(targetWidth) * (grey8 ? 1 : 4)) return false;
  return int64_t(stride) * rows <= int64_t(kMaxBandBytes);
}

namespace {

// The sandboxed worker as a page source; its companions are workers of their
// own on the same bytes.
class WorkerSource final : public BandedPageSource {
 public:
  WorkerSource(RenderWorker::SandboxedDocument& doc, const unsigned char* data, std::size_t length)
      : doc_(doc), data_(data), length_(length) {}
  bool asksActualSize() override { return doc_.asksActualSize(); }
  bool pageSizePoints(int page, double* w, double* h) override { return doc_.pageSizePoints(page, w, h); }
  bool renderPageBanded(int page, int w, int h, std::size_t maxBandBytes, bool grey, const PdfRender::BandSink& sink,
                        bool grey8Ok) override {
    return doc_.renderPageBanded(page, w, h, maxBandBytes, grey, sink, grey8Ok);
  }
  bool beginPage(int page, int w, int h, std::size_t maxBandBytes, bool grey, bool grey8Ok) override {
    return doc_.sendPageRequest(page, w, h, maxBandBytes, grey, grey8Ok);
  }
  bool finishPage(const PdfRender::BandSink& sink) override { return doc_.receivePage(sink); }
  void setAnswerLimit(long long ms) override { doc_.setAnswerLimit(ms); }
  // The worker's own teardown then overlaps the last deflates and CUPS's
  // close of the job.
  void noMorePages() override { doc_.letGo(); }
  void takeRunLength(bool on) override { doc_.takeRunLength(on); }
  std::unique_ptr<BandedPageSource> companion() override {
    auto doc = std::make_unique<RenderWorker::SandboxedDocument>(data_, length_);
    if (!doc->started) return nullptr;
    // A companion works on later pages: where the processors are few, the
    // first worker and the node's own work on the bands go first.
    platform::lowerSandboxedPriority(doc->process, kCompanionNiceSteps);
    // Its first answer waits for the worker to have loaded the document, so
    // that its first page is not held up by the load.
    doc->asksActualSize();
    auto c = std::make_unique<WorkerSource>(*doc, data_, length_);
    c->own_ = std::move(doc);
    return c;
  }

 private:
  RenderWorker::SandboxedDocument& doc_;
  const unsigned char* data_;
  std::size_t length_;
  std::unique_ptr<RenderWorker::SandboxedDocument> own_;  // a companion's worker
};

}  // namespace

bool BandedPageSource::beginPage(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey,
                                 bool grey8Ok) {
  asked_ = Asked{page, widthPx, heightPx, maxBandBytes, grey, grey8Ok};
  return true;
}

bool BandedPageSource::finishPage(const PdfRender::BandSink& sink) {
  const Asked a = asked_;
  asked_ = Asked();
  if (a.page < 0) return false;
  return renderPageBanded(a.page, a.width, a.height, a.maxBandBytes, a.grey, sink, a.grey8Ok);
}

int bandedRenderers(int pageCount) {
  const int asked = g_renderers.load();
  const int most = asked > 0 ? asked : std::min(kMostRenderers, platform::usableCpus());
  return std::max(1, std::min(pageCount, most));
}

void setBandedRenderersForTest(int renderers) { g_renderers.store(renderers); }

namespace {

// The companions of a job's source, made on a thread of their own while the
// first pages render: a companion's start and its load of the document never
// hold the print thread.
class Crew {
 public:
  Crew(BandedPageSource& source, int wanted) {
    if (wanted <= 1) return;
    maker_ = tw::thread([this, &source, wanted] {
      for (int k = 1; k < wanted; ++k) {
        std::unique_ptr<BandedPageSource> c = source.companion();
        if (!c) break;
        std::lock_guard<std::mutex> hold(lock_);
        arrived_.push_back(std::move(c));
      }
    });
    // Without a thread there are no companions: the source renders alone.
  }
  ~Crew() {
    if (maker_.joinable()) maker_.join();
  }
  // The companions that arrived since the last call; the crew keeps them.
  std::vector<BandedPageSource*> takeArrived() {
    std::vector<BandedPageSource*> out;
    std::lock_guard<std::mutex> hold(lock_);
    for (; taken_ < arrived_.size(); ++taken_) out.push_back(arrived_[taken_].get());
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<BandedPageSource>> arrived_;
  std::size_t taken_ = 0;
  tw::thread maker_;  // last: joined before the companions go
};

}  // namespace

bool printPdfPagesBanded(BandedPageSource& source, const QString& printerName, const QVector<int>& pages,
                         const QString& spoolDocName, int copies, bool duplex, bool grayscale,
                         const PrintProgress& progress) {
  QElapsedTimer job;
  job.start();
  // The question goes to the worker now and its answer, which waits for the
  // worker to have loaded the document, is taken when the first page needs
  // it: the spool job is set up meanwhile. Until then only that thread talks
  // to the worker.
  bool asksActual = false;
  tw::thread asking([&] { asksActual = source.asksActualSize(); });
  if (!asking.joinable()) asksActual = source.asksActualSize();
  struct JoinOnReturn {
    tw::thread& t;
    ~JoinOnReturn() {
      if (t.joinable()) t.join();
    }
  } joinOnReturn{asking};
  Crew crew(source, bandedRenderers(pages.size()));
  int previousMode = -1;
  bool firstBandLogged = false;
  bool runLength = false;  // the surface takes grey8 rows run-length coded

  // The renderers: a page is asked of an idle one as soon as the pages
  // before it are asked, at most one page ahead a renderer; bands are taken
  // in print order.
  struct Renderer {
    BandedPageSource* source;
    int busyWith;  // the print index it renders, -1: idle
    bool letGo;
  };
  std::vector<Renderer> renderers{{&source, -1, false}};
  struct AskedPage {
    int renderer = -1;  // -1: not asked yet, or its size or request failed
    PagePlacement place;
    QElapsedTimer clock;  // from its size question to its last band
    bool overdueLogged = false;
  };
  std::vector<AskedPage> asked(std::size_t(pages.size()));
  int nextToAsk = 0;
  int lastAsked = -1;  // the renderer asked for the last page

  auto pageOverdue = [&](int i) {
    AskedPage& a = asked[std::size_t(i)];
    if (a.clock.elapsed() < bandedPageLimitMs()) return false;
    if (!a.overdueLogged)
      logLine(Logger::WARN,
              QStringLiteral("[PdfRender] page %1 exceeded %2s - giving up on it")
                  .arg(pages.value(i, -1) + 1)
                  .arg(bandedPageLimitMs() / 1000),
              __LINE__);
    a.overdueLogged = true;
    return true;
  };
  // Each answer of the renderer for a page, its size and every band, is due
  // within what is left of the page's time and the job's: a worker that
  // trickles them holds the print thread no longer.
  auto limitAnswers = [&](BandedPageSource& s, const AskedPage& a) {
    const long long left = std::min(bandedPageLimitMs() - a.clock.elapsed(), jobLimitMs() - job.elapsed());
    s.setAnswerLimit(std::max<long long>(1, left));
  };
  // Asks print index i of renderer r: its size, its placement, its bands.
  auto ask = [&](int i, int r, const PageDevice& device) {
    AskedPage& a = asked[std::size_t(i)];
    a.clock.start();
    BandedPageSource& s = *renderers[std::size_t(r)].source;
    limitAnswers(s, a);
    const int page = pages.value(i, -1);
    double wPt = 0, hPt = 0;
    if (page < 0 || !s.pageSizePoints(page, &wPt, &hPt)) {
      pageOverdue(i);
      return;
    }
    a.place = placePdfPage(device, wPt, hPt, asksActual);
    const int mode = a.place.actualSize ? 1 : 0;
    if (i == 0 || mode != previousMode) {
      logLine(Logger::INFO,
              QStringLiteral("[PdfRender] page %1 scale=%2%3")
                  .arg(i + 1)
                  .arg(a.place.actualSize ? QStringLiteral("actual") : QStringLiteral("fit"))
                  .arg(asksActual && !a.place.actualSize
                           ? QStringLiteral(" (document asks for actual size; page does not fit the paper)")
                           : QString()),
              __LINE__);
    }
    previousMode = mode;
    if (a.place.width <= 0 || a.place.height <= 0) return;
    limitAnswers(s, a);
    s.takeRunLength(runLength);
    if (!s.beginPage(page, a.place.width, a.place.height, kMaxBandBytes, grayscale, grayscale)) {
      pageOverdue(i);
      return;
    }
    a.renderer = r;
    renderers[std::size_t(r)].busyWith = i;
  };
  auto askAhead = [&](int current, const PageDevice& device) {
    for (BandedPageSource* c : crew.takeArrived()) renderers.push_back({c, -1, false});
    // Until the first page is in, it renders alone: the job's first page
    // reaches CUPS no later for the pages behind it.
    const int horizon = current == 0 ? 1 : current + int(renderers.size());
    while (nextToAsk < pages.size() && nextToAsk < horizon) {
      // The idle renderer after the one asked last, so that each takes its
      // turn.
      int idle = -1;
      for (std::size_t k = 1; k <= renderers.size() && idle < 0; ++k) {
        const std::size_t r = (std::size_t(lastAsked + 1) + k - 1) % renderers.size();
        if (renderers[r].busyWith < 0 && !renderers[r].letGo) idle = int(r);
      }
      if (idle < 0) break;
      lastAsked = idle;
      ask(nextToAsk++, idle, device);
    }
    // A renderer with nothing left to do is let go while the job finishes.
    if (nextToAsk >= pages.size())
      for (Renderer& r : renderers)
        if (r.busyWith < 0 && !r.letGo) {
          r.letGo = true;
          r.source->noMorePages();
        }
  };

  PagePainter painter = [&](int i, platform::PrintSurface& surface, int width, int height) -> bool {
    if (asking.joinable()) asking.join();
    if (job.elapsed() > jobLimitMs()) {
      logLine(Logger::WARN,
              QStringLiteral("[PdfRender] abandoning the job after %1s - the document is taking too long to render")
                  .arg(job.elapsed() / 1000),
              __LINE__);
      return false;
    }
    PageDevice device = pageDeviceOf(surface);
    device.width = width;
    device.height = height;
    // Rows the worker coded go into a PDF as they are; raster takes pixels.
    runLength = surface.takesRunLength();
    askAhead(i, device);
    AskedPage& a = asked[std::size_t(i)];
    if (a.renderer < 0) return false;
    Renderer& renderer = renderers[std::size_t(a.renderer)];
    BandedPageSource& s = *renderer.source;
    const int page = pages.value(i, -1);
    const PagePlacement place = a.place;

    bool pageGood = true;
    PdfRender::BandSink sink = [&](const unsigned char* pixels, int stride, int firstRow, int rows,
                                   const PdfRender::PageGeometry& geometry) -> bool {
      if (pageOverdue(i)) {
        pageGood = false;
        return false;
      }
      // The worker is the untrusted side: only a band of the page asked for
      // is drawn.
      // A colour page's all-grey rows come as grey8, which either form of
      // the surface draws as they are.
      if (!bandFitsTarget(pixels, stride, firstRow, rows, geometry, place.width, place.height, grayscale, true,
                          runLength)) {
        logLine(Logger::WARN,
                QStringLiteral("[PdfRender] page %1 band at row %2 refused: it does not fit the page asked for")
                    .arg(page + 1)
                    .arg(firstRow),
                __LINE__);
        pageGood = false;
        return false;
      }
      if (!firstBandLogged) {
        firstBandLogged = true;
        logLine(Logger::INFO,
                QStringLiteral("[Timing] render %1x%2 dpi %3")
                    .arg(device.dpiX)
                    .arg(device.dpiY)
                    .arg(geometry.format != PdfRender::Bgrx ? QStringLiteral("grey8") : QStringLiteral("bgrx")),
                __LINE__);
      }
      const bool drawn =
          geometry.format == PdfRender::RunLengthGrey8
              ? surface.blitRunLength(place.left, place.top + firstRow, pixels, geometry.codedBytes, geometry.width,
                                      rows)
              : surface.blit(place.left, place.top + firstRow, pixels, geometry.width, rows, stride,
                             geometry.format == PdfRender::Grey8);
      if (!drawn) {
        logLine(Logger::WARN,
                QStringLiteral("[GDI-Print] Blit failed on page %1 band at row %2. error=%3")
                    .arg(page + 1)
                    .arg(firstRow)
                    .arg(surface.lastError()),
                __LINE__);
        pageGood = false;
        return false;
      }
      return true;
    };
    limitAnswers(s, a);
    const bool rendered = s.finishPage(sink);
    renderer.busyWith = -1;
    if (!rendered) pageOverdue(i);
    // The renderer starts on its next page before this one is closed.
    askAhead(i + 1, device);
    return rendered && pageGood;
  };
  return win32GdiPrintImages(printerName, QStringList(), spoolDocName, copies, duplex, grayscale, progress, pages.size(),
                             painter);
}

bool win32GdiPrintPdfBanded(const QString& printerName, const unsigned char* data, std::size_t length,
                            const QVector<int>& pages, const QString& spoolDocName, int copies, bool duplex,
                            bool grayscale, const PrintProgress& progress,
                            std::unique_ptr<RenderWorker::SandboxedDocument> ahead) {
  std::unique_ptr<RenderWorker::SandboxedDocument> worker =
      ahead ? std::move(ahead) : std::make_unique<RenderWorker::SandboxedDocument>(data, length);
  RenderWorker::SandboxedDocument& doc = *worker;
  if (!doc.started) {
    logLine(Logger::ERROR,
            QStringLiteral("[PdfRender] REFUSING TO RENDER: the sandboxed renderer is unavailable (%1). Documents are not "
                           "parsed outside it. Reinstall tarnwick to restore tarnwick_render.")
                .arg(QString::fromUtf8(doc.message)),
            __LINE__);
    return false;
  }
  logLine(Logger::INFO, QStringLiteral("[PdfRender] rendering in a sandboxed worker process"), __LINE__);
  WorkerSource source(doc, data, length);
  const bool ok = printPdfPagesBanded(source, printerName, pages, spoolDocName, copies, duplex, grayscale, progress);
  doc.shutdown();
  return ok;
}
