/*
 * Loads PDFium at run time and draws PDF pages into memory as horizontal bands, each passed to a
 * caller's sink. The first call to available() resolves the library's functions into one shared
 * table, and a Document then opens, measures and renders through that table. PDFium calls on
 * documents are serialised by one process-wide lock, which is held while the sink runs, so a sink
 * must not call back into a Document. The helpers at the end pack grey rows and check bands, page
 * sizes and page counts without needing PDFium.
 */
#include "render/pdf_render.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/luma.h"
#include "platform/pdfium/fpdf_api.h"
#include "platform/program_dir.h"
#include "platform/secure_memory.h"

namespace PdfRender {
namespace {

// dlopen does not look in the program's folder, so the library is loaded by
// its full path there.
const char* const kLibNames[] = {"libpdfium.so"};

struct Api {
  decltype(&FPDF_InitLibrary) InitLibrary = nullptr;
  decltype(&FPDF_DestroyLibrary) DestroyLibrary = nullptr;
  decltype(&FPDF_GetLastError) GetLastError = nullptr;
  decltype(&FPDF_LoadMemDocument64) LoadMemDocument64 = nullptr;
  decltype(&FPDF_CloseDocument) CloseDocument = nullptr;
  decltype(&FPDF_GetPageCount) GetPageCount = nullptr;
  decltype(&FPDF_LoadPage) LoadPage = nullptr;
  decltype(&FPDF_ClosePage) ClosePage = nullptr;
  decltype(&FPDF_GetPageWidthF) GetPageWidthF = nullptr;
  decltype(&FPDF_GetPageHeightF) GetPageHeightF = nullptr;
  decltype(&FPDFBitmap_CreateEx) BitmapCreateEx = nullptr;
  decltype(&FPDFBitmap_FillRect) BitmapFillRect = nullptr;
  decltype(&FPDFBitmap_Destroy) BitmapDestroy = nullptr;
  decltype(&FPDF_RenderPageBitmap) RenderPageBitmap = nullptr;
  decltype(&FPDFDOC_InitFormFillEnvironment) InitFormFillEnvironment = nullptr;
  decltype(&FPDFDOC_ExitFormFillEnvironment) ExitFormFillEnvironment = nullptr;
  decltype(&FORM_OnAfterLoadPage) OnAfterLoadPage = nullptr;
  decltype(&FORM_OnBeforeClosePage) OnBeforeClosePage = nullptr;
  decltype(&FPDFPage_Flatten) PageFlatten = nullptr;
  decltype(&FPDF_VIEWERREF_GetPrintScaling) GetPrintScaling = nullptr;
  // PageFlatten can stand for all five form functions because load() clears the whole group when
  // one is missing.
  bool hasForms() const { return PageFlatten != nullptr; }
};

Api g_api;
std::atomic<bool> g_loaded{false};
std::string g_error;
// Shared by all Documents: it keeps the code of the latest failed open, and a later successful
// open does not clear it.
std::atomic<unsigned long> g_lastLoadError{0};
std::mutex g_renderLock;
std::atomic<void (*)(const char*)> g_sink{nullptr};
// Made on first use and never deleted, so code that runs while the process exits can still lock
// it.
std::mutex* g_onceMutex = nullptr;
std::once_flag g_onceMutexMade;
bool g_tried = false;
std::string g_libraryFolder;  // empty: the running program's folder

// The size of the form-fill information block handed to PDFium: at least the
// FPDF_FORMFILLINFO of any PDFium release.
constexpr size_t kFormInfoBytes = 1032;
constexpr int kRenderFlags = FPDF_ANNOT | FPDF_RENDER_LIMITEDIMAGECACHE | FPDF_PRINTING;

void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text past 511 characters is cut off. The sink is read once into a local, so another thread
// clearing it between the test and the call cannot leave a null call.
void logLine(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (auto sink = g_sink.load()) {
    sink(buf);
  } else {
    fprintf(stderr, "%s\n", buf);
  }
}

// A missing symbol leaves the slot null and returns false, so the caller decides whether the
// function is required or optional.
template <typename T>
bool resolve(void* lib, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(platform::librarySymbol(lib, name));
  return *slot != nullptr;
}

// Runs at most once, from available() with its mutex held. Each failure path sets g_error and
// leaves g_loaded false, and the table is filled in a local copy so that g_api never holds a
// partly resolved set.
void load() {
  const std::string folder = g_libraryFolder.empty() ? platform::programDir() : g_libraryFolder;
  void* lib = nullptr;
  for (const char* name : kLibNames) {
    // Without this an unknown folder would turn the path into "/libpdfium.so" at the root of the
    // file system.
    if (folder.empty()) break;
    const std::string path = folder + "/" + name;
    lib = platform::loadLibrary(path.c_str());
    if (lib) break;
  }
  if (!lib) {
    g_error = "PDFium library not found next to the executable";
    return;
  }
  Api api;
  struct Required {
    const char* name;
    bool ok;
  };
  // Every lookup runs while the array is built; the loop below then reports the first missing name
  // in this order.
  const Required required[] = {
      {"FPDF_InitLibrary", resolve(lib, "FPDF_InitLibrary", &api.InitLibrary)},
      {"FPDF_DestroyLibrary", resolve(lib, "FPDF_DestroyLibrary", &api.DestroyLibrary)},
      {"FPDF_GetLastError", resolve(lib, "FPDF_GetLastError", &api.GetLastError)},
      {"FPDF_LoadMemDocument64", resolve(lib, "FPDF_LoadMemDocument64", &api.LoadMemDocument64)},
      {"FPDF_CloseDocument", resolve(lib, "FPDF_CloseDocument", &api.CloseDocument)},
      {"FPDF_GetPageCount", resolve(lib, "FPDF_GetPageCount", &api.GetPageCount)},
      {"FPDF_LoadPage", resolve(lib, "FPDF_LoadPage", &api.LoadPage)},
      {"FPDF_ClosePage", resolve(lib, "FPDF_ClosePage", &api.ClosePage)},
      {"FPDF_GetPageWidthF", resolve(lib, "FPDF_GetPageWidthF", &api.GetPageWidthF)},
      {"FPDF_GetPageHeightF", resolve(lib, "FPDF_GetPageHeightF", &api.GetPageHeightF)},
      {"FPDFBitmap_CreateEx", resolve(lib, "FPDFBitmap_CreateEx", &api.BitmapCreateEx)},
      {"FPDFBitmap_FillRect", resolve(lib, "FPDFBitmap_FillRect", &api.BitmapFillRect)},
      {"FPDFBitmap_Destroy", resolve(lib, "FPDFBitmap_Destroy", &api.BitmapDestroy)},
      {"FPDF_RenderPageBitmap", resolve(lib, "FPDF_RenderPageBitmap", &api.RenderPageBitmap)},
  };
  for (const Required& r : required) {
    if (!r.ok) {
      // The library stays loaded but is never used.
      g_error = std::string("PDFium is missing ") + r.name;
      return;
    }
  }
  bool forms = resolve(lib, "FPDFDOC_InitFormFillEnvironment", &api.InitFormFillEnvironment);
  forms = resolve(lib, "FPDFDOC_ExitFormFillEnvironment", &api.ExitFormFillEnvironment) && forms;
  forms = resolve(lib, "FORM_OnAfterLoadPage", &api.OnAfterLoadPage) && forms;
  forms = resolve(lib, "FORM_OnBeforeClosePage", &api.OnBeforeClosePage) && forms;
  forms = resolve(lib, "FPDFPage_Flatten", &api.PageFlatten) && forms;
  // The form functions are used as a set, so one missing entry drops them all. Documents still
  // open and render, but without a form environment.
  if (!forms) {
    api.InitFormFillEnvironment = nullptr;
    api.ExitFormFillEnvironment = nullptr;
    api.OnAfterLoadPage = nullptr;
    api.OnBeforeClosePage = nullptr;
    api.PageFlatten = nullptr;
    logLine("[PdfRender] this PDFium cannot flatten forms: filled fields will not print");
  }
  // Optional, so the result is ignored: asksActualSize() tests the pointer and answers false
  // without it.
  resolve(lib, "FPDF_VIEWERREF_GetPrintScaling", &api.GetPrintScaling);
  // The library is initialised before g_loaded is set, since a true g_loaded lets callers use the
  // table at once.
  api.InitLibrary();
  g_api = api;
  g_loaded = true;
  logLine("[PdfRender] PDFium loaded - PDFs rasterise in memory, in bands");
}

// Rows of a BGRx bitmap to the sink: as they are, or packed as grey8 into
// greyRows (room for the rows at the grey8 stride).
bool handOut(const unsigned char* px, int rowBytes, int first, int rows, const PageGeometry& geometry,
             unsigned char* greyRows, const BandSink& sink) {
  // BGRx rows go out without a copy, so the sink sees the canvas itself and must use or copy the
  // rows before it returns: the next band overwrites them.
  if (geometry.format != Grey8) return sink(px, rowBytes, first, rows, geometry);
  packGrey8(px, rowBytes, geometry.width, rows, greyRows);
  return sink(greyRows, grey8Stride(geometry.width), first, rows, geometry);
}

void dropBitmap(PageCanvas& canvas) {
  // The bitmap only borrows canvas.pixels, so destroying it leaves that memory to be reused or
  // released separately.
  if (canvas.bitmap) g_api.BitmapDestroy(static_cast<FPDF_BITMAP>(canvas.bitmap));
  canvas.bitmap = nullptr;
  canvas.width = canvas.rows = 0;
}

// The page drawn band by band into one bitmap of rowsPerBand rows, each band
// handed out as soon as it is drawn, while it is still in the cache: colour
// and grey BGRx straight from the bitmap, grey8 packed from it.
bool renderInBands(FPDF_PAGE p, int width, int height, size_t rowsPerBand, bool grey, bool grey8,
                   const BandSink& sink, PageCanvas& canvas) {
  const size_t rowBytes = 4 * size_t(width);
  const int bandRows = int(rowsPerBand);
  // A canvas of the same width and band height is reused, also from page to page. Otherwise the
  // bitmap goes first, because it points into the pixels that grow() may replace.
  if (canvas.bitmap && (canvas.width != width || canvas.rows != bandRows)) dropBitmap(canvas);
  if (!canvas.bitmap) {
    if (!canvas.pixels.grow(rowsPerBand * rowBytes)) return false;
    canvas.bitmap = g_api.BitmapCreateEx(width, bandRows, FPDFBitmap_BGRx, canvas.pixels.data(), int(rowBytes));
    if (!canvas.bitmap) return false;
    canvas.width = width;
    canvas.rows = bandRows;
  }
  platform::WipedBuffer greyRows;
  if (grey8 && !greyRows.grow(rowsPerBand * size_t(grey8Stride(width)))) return false;
  FPDF_BITMAP bmp = static_cast<FPDF_BITMAP>(canvas.bitmap);
  // Grey8 is the luma of the colour pixels: grey BGRx first would change none.
  const int flags = kRenderFlags | (grey && !grey8 ? FPDF_GRAYSCALE : 0);
  const PageGeometry geometry{width, height, grey8 ? Grey8 : Bgrx};
  for (int first = 0; first < height;) {
    const int rows = std::min(bandRows, height - first);
    // The whole bitmap is painted opaque white, even for a short last band, so nothing of the
    // previous band shows through where the page draws nothing.
    g_api.BitmapFillRect(bmp, 0, 0, width, bandRows, 0xFFFFFFFFul);
    // The page placed so that its row `first` is the bitmap's top row.
    g_api.RenderPageBitmap(bmp, p, 0, -first, width, height, 0, flags);
    // A sink that returns false ends the page here; the bands it already received are not taken
    // back.
    if (!handOut(canvas.pixels.data(), int(rowBytes), first, rows, geometry, greyRows.data(), sink)) return false;
    first += rows;
  }
  return true;
}

}  // namespace

void warmUp() {
  // One line of a standard font on a tiny page: opening it builds the
  // library's tables, drawing it sets up the font configuration and the font
  // engine, which every document's first page would otherwise wait for.
  static const char kPage[] =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 72]/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>endobj\n"
      "4 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
      "5 0 obj<</Length 31>>stream\nBT /F1 24 Tf 8 30 Td (Ag) Tj ET\nendstream endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  if (!available()) return;
  // The array's closing zero byte is not part of the PDF, hence the minus one.
  Document doc(reinterpret_cast<const unsigned char*>(kPage), sizeof kPage - 1);
  // The limit of 2304 bytes is exactly 24 rows of 96 bytes, so the page is drawn as a single band,
  // which the sink discards.
  doc.renderPageBanded(0, 24, 24, 24 * 24 * 4, false,
                       [](const unsigned char*, int, int, int, const PageGeometry&) { return true; }, false);
}

bool available() {
  std::call_once(g_onceMutexMade, [] { g_onceMutex = new std::mutex; });
  std::lock_guard<std::mutex> once(*g_onceMutex);
  // Marked as tried before loading, so a failed load is not repeated: later calls return the same
  // answer and g_error keeps the reason.
  if (!g_tried) {
    g_tried = true;
    load();
  }
  return g_loaded;
}

std::string lastError() {
  if (g_onceMutex) {
    std::lock_guard<std::mutex> once(*g_onceMutex);
    return g_error;
  }
  return g_error;
}

void setLogSink(void (*sink)(const char*)) { g_sink = sink; }

// Has an effect only before the first call to available(), as the folder is read once, during the
// load.
void setLibraryFolder(const std::string& folder) {
  std::call_once(g_onceMutexMade, [] { g_onceMutex = new std::mutex; });
  std::lock_guard<std::mutex> once(*g_onceMutex);
  g_libraryFolder = folder;
}

std::string describeLoadFailure() {
  switch (g_lastLoadError.load()) {
    case FPDF_ERR_FILE: return "This file could not be read.";
    case FPDF_ERR_FORMAT: return "This file is not a valid PDF, or it is damaged.";
    case FPDF_ERR_PASSWORD: return "This PDF is password-protected. Remove the password and send it again.";
    case FPDF_ERR_SECURITY: return "This PDF has security settings that prevent printing.";
    case FPDF_ERR_PAGE: return "A page in this PDF could not be read.";
    default: return "This PDF could not be opened.";
  }
}

// Documents must be closed first, because their close() calls into the library. g_tried stays set,
// so available() answers false from then on and PDFium is not loaded again.
void shutdown() {
  if (g_loaded) {
    g_api.DestroyLibrary();
    g_loaded = false;
  }
}

// On failure the object simply stays closed, which isOpen() tells. PDFium does not copy the data,
// so the caller's buffer must outlive the open document.
Document::Document(const unsigned char* data, size_t length) {
  if (!available() || !data || length == 0) return;
  std::lock_guard<std::mutex> lock(g_renderLock);
  FPDF_DOCUMENT doc = g_api.LoadMemDocument64(data, length, nullptr);
  if (!doc) {
    // Read under the same lock as the load, before another PDFium call can replace the
    // library-wide error code.
    const unsigned long code = g_api.GetLastError();
    g_lastLoadError = code;
    logLine("[PdfRender] could not parse the document (PDFium error %lu)", code);
    return;
  }
  m_doc = doc;
  if (g_api.hasForms()) {
    // Zeroed, so every callback in the block is null. PDFium keeps the pointer while the form
    // environment exists, which is why the block is a member and is deleted only after close().
    m_formInfo = new (std::nothrow) unsigned char[kFormInfoBytes]();
    if (m_formInfo) {
      const int version = 1;
      // The version is the structure's first field; the rest of the block stays zero.
      memcpy(m_formInfo, &version, sizeof version);
      m_form = g_api.InitFormFillEnvironment(doc, reinterpret_cast<FPDF_FORMFILLINFO*>(m_formInfo));
    }
  }
}

Document::~Document() {
  close();
  delete[] m_formInfo;
}

void Document::close() {
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (!m_doc) return;
  std::lock_guard<std::mutex> lock(g_renderLock);
  // The form environment refers to the document, so it has to end before the document is closed.
  if (m_form) g_api.ExitFormFillEnvironment(static_cast<FPDF_FORMHANDLE>(m_form));
  g_api.CloseDocument(static_cast<FPDF_DOCUMENT>(m_doc));
  // The bitmap is destroyed before the pixels it points into are released.
  dropBitmap(m_canvas);
  m_canvas.pixels.release();
  m_form = nullptr;
  m_doc = nullptr;
}

bool Document::isOpen() const { return m_doc != nullptr; }

int Document::pageCount() const {
  // -1 means no open document, which keeps it apart from a document that reports 0 pages.
  if (!m_doc) return -1;
  std::lock_guard<std::mutex> lock(g_renderLock);
  return g_api.GetPageCount(static_cast<FPDF_DOCUMENT>(m_doc));
}

bool Document::asksActualSize() const {
  if (!m_doc || !g_api.GetPrintScaling) return false;
  std::lock_guard<std::mutex> lock(g_renderLock);
  // PDFium answers false when the document asks for no print scaling, so the answer is inverted.
  return !g_api.GetPrintScaling(static_cast<FPDF_DOCUMENT>(m_doc));
}

bool Document::pageSizePoints(int page, double* width, double* height) const {
  if (!m_doc || !width || !height) return false;
  std::lock_guard<std::mutex> lock(g_renderLock);
  FPDF_PAGE p = g_api.LoadPage(static_cast<FPDF_DOCUMENT>(m_doc), page);
  if (!p) return false;
  *width = g_api.GetPageWidthF(p);
  *height = g_api.GetPageHeightF(p);
  g_api.ClosePage(p);
  // A page without a positive size returns false even though both outputs have been written.
  return *width > 0 && *height > 0;
}

bool Document::renderPageBanded(int page, int width, int height, size_t maxBandBytes, bool grey,
                                const BandSink& sink, bool grey8) const {
  if (!m_doc || width <= 0 || height <= 0 || !sink) return false;
  // The bitmap stride is an int: a wider row cannot be described to PDFium.
  if (width > INT_MAX / 4) return false;
  std::lock_guard<std::mutex> lock(g_renderLock);
  FPDF_DOCUMENT doc = static_cast<FPDF_DOCUMENT>(m_doc);
  FPDF_PAGE p = g_api.LoadPage(doc, page);
  if (p && m_form) {
    FPDF_FORMHANDLE form = static_cast<FPDF_FORMHANDLE>(m_form);
    // Flattening merges form fields into the page's own content. It has to run between these two
    // notifications, with the page loaded and known to the form environment.
    g_api.OnAfterLoadPage(p, form);
    const int flat = g_api.PageFlatten(p, FLAT_PRINT);
    g_api.OnBeforeClosePage(p, form);
    // After a failure the page already loaded is still open and is drawn as it is. Any other
    // result, including nothing to flatten, takes the reload below.
    if (flat == FLATTEN_FAIL) {
      logLine("[PdfRender] page %d: could not merge its form fields; printing the page without them", page + 1);
    } else {
      // Render what the flatten wrote into the page.
      g_api.ClosePage(p);
      p = g_api.LoadPage(doc, page);
    }
  }
  // Catches a failed first load as well as a failed reload after flattening.
  if (!p) {
    logLine("[PdfRender] could not load page %d", page + 1);
    return false;
  }
  // Bands hold the same rows in either format.
  const int rowBytes = 4 * width;
  // For a page 1000 wide and 1100 high with a limit of 1000000 bytes, a row takes 4000 bytes, so
  // bands hold 250 rows: four full ones and a last one of 100. A limit below one row still gives
  // bands of one row.
  size_t rowsPerBand = maxBandBytes / size_t(rowBytes);
  if (rowsPerBand == 0) rowsPerBand = 1;
  if (rowsPerBand > size_t(height)) rowsPerBand = size_t(height);
  const bool ok = renderInBands(p, width, height, rowsPerBand, grey, grey8, sink, m_canvas);
  g_api.ClosePage(p);
  return ok;
}

bool rowIsPaper(const unsigned char* row, int width, bool grey8) {
  if (width <= 0) return false;
  return platform::paperOnly(row, std::size_t(width) * (grey8 ? 1 : 4), !grey8);
}

void packGrey8(const unsigned char* bgrx, int srcStride, int width, int rows, unsigned char* out) {
  if (rows <= 0 || width <= 0) return;
  const int outStride = grey8Stride(width);
  for (int y = 0; y < rows; ++y) {
    unsigned char* d = out + size_t(y) * size_t(outStride);
    platform::lumaGrey8(bgrx + size_t(y) * size_t(srcStride), d, size_t(width));
    // Clears the padding at the end of each row, so earlier contents of the output buffer do not
    // travel with the pixels.
    for (int x = width; x < outStride; ++x) d[x] = 0;
  }
}

// Checks a band's description against the page before its bytes are used. The format is written
// only when every check passes, and may be null when the caller does not need it.
bool acceptBand(bool grey8Tag, bool grey8Asked, int pageWidth, int pageHeight, int firstRow, int rows, int stride,
                unsigned byteCount, size_t maxBandBytes, BandFormat* format) {
  if (pageWidth <= 0 || pageHeight <= 0) return false;
  if (rows <= 0 || firstRow < 0 || stride <= 0) return false;
  // Added in 64 bits, as two large int values could overflow and pass the test.
  if (int64_t(firstRow) + int64_t(rows) > int64_t(pageHeight)) return false;
  // Grey8 is accepted only when it was asked for, while a BGRx band is accepted either way.
  if (grey8Tag && !grey8Asked) return false;
  // Grey8 rows are rounded up to a multiple of 4 bytes: a width of 10 gives 12, against 40 for
  // BGRx. The stride must match exactly.
  const int64_t wantStride = grey8Tag ? ((int64_t(pageWidth) + 3) & ~int64_t(3)) : 4 * int64_t(pageWidth);
  if (int64_t(stride) != wantStride) return false;
  if (uint64_t(byteCount) != uint64_t(stride) * uint64_t(rows)) return false;
  // A row larger than the limit still travels, as a band of that one row.
  if (uint64_t(byteCount) > uint64_t(maxBandBytes) && rows != 1) return false;
  if (format) *format = grey8Tag ? Grey8 : Bgrx;
  return true;
}

bool usablePageSize(double widthPt, double heightPt) {
  constexpr double kMin = 1.0, kMax = 100000.0;
  // Written so that not-a-number fails every comparison.
  return widthPt >= kMin && widthPt <= kMax && heightPt >= kMin && heightPt <= kMax;
}

bool pageCountFits(long long pages, std::size_t documentBytes) {
  // Zero and negative counts fail first, so the cast to unsigned cannot turn them into huge
  // values. The division rounds down, so a document smaller than kMinBytesPerPage fits no page at
  // all.
  return pages >= 1 && std::uint64_t(pages) <= std::uint64_t(documentBytes) / kMinBytesPerPage;
}

}  // namespace PdfRender
