// PDFium's calls as the renderer uses them, answered by poppler-glib with cairo
// image surfaces. poppler's print rendering is used because it draws
// annotations and form fields the way they print (Print flag honoured, NoView
// ignored), which the other poppler front ends cannot do.
#include <glib.h>
#include <poppler.h>
#include <cairo.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <memory>
#include <string>

// poppler's own classes, to read a page's operations without drawing them.
#include <GlobalParams.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Stream.h>

#include "platform/luma.h"
#include "platform/secure_memory.h"
#include "platform/pdfium/fpdf_api.h"

namespace {

thread_local unsigned long t_lastError = FPDF_ERR_SUCCESS;
// poppler's messages are kept only while a document is being opened, to tell
// an unknown security handler from a missing password.
thread_local bool t_capture = false;
thread_local std::string t_messages;

// poppler-glib hands poppler's messages to GLib's log under its own domain;
// they are never shown.
void onPopplerMessage(const gchar*, GLogLevelFlags, const gchar* msg, gpointer) {
  if (t_capture && msg && t_messages.size() < 8192) {
    t_messages += msg;
    t_messages += '\n';
  }
}

// cairo image surfaces are limited to 32767 pixels a side.
constexpr int kCairoMaxSide = 32767;
// A recording keeps every drawing operation and every image it draws,
// decoded, and plays them back for each band. A page whose recording would
// pass this (a plan, a map, a plot of many points, large images) is drawn
// whole once instead, up to kMaxPageImageBytes, and its bands cut from that.
constexpr unsigned long long kMaxRecordingBytes = 80ull << 20;
constexpr size_t kMaxPageImageBytes = size_t(160) << 20;
// A page past cairo's side or past kMaxPageImageBytes, and not recorded,
// renders each band on its own, in tiles of at most this size, which bounds
// memory at the cost of exact band edges.
constexpr size_t kMaxTileBytes = size_t(16) << 20;

struct Doc {
  PopplerDocument* doc = nullptr;
  GBytes* bytes = nullptr;
  const void* data = nullptr;
  size_t size = 0;
  // The same bytes read by poppler's own classes, made when a page's
  // operations are first counted; null until then or when they failed.
  std::unique_ptr<PDFDoc> counted;
  bool countTried = false;
};

// The size, turn and flags a page was drawn at, kept with what was drawn.
struct DrawnAs {
  int width = 0, height = 0, rotate = -1, flags = -1;
  bool is(int sx, int sy, int turn, int f) const {
    return width == sx && height == sy && rotate == (turn & 3) && flags == f;
  }
  void set(int sx, int sy, int turn, int f) { *this = DrawnAs{sx, sy, turn & 3, f}; }
};

// The page's drawing as cairo records it: what poppler drew, on white paper,
// played back into each band in turn. The page's content is read once
// however it is banded, and no page-sized bitmap is ever made.
struct PageRecording {
  DrawnAs as;
  cairo_surface_t* surface = nullptr;
  void release() {
    if (surface) cairo_surface_destroy(surface);
    surface = nullptr;
    as = DrawnAs{};
  }
};

// A page too much to record, drawn whole once: its bands are cut from it.
struct PageImage {
  DrawnAs as;
  unsigned char* px = nullptr;
  size_t bytes = 0;
  void release() {
    platform::wipeAndFree(px, bytes);
    px = nullptr;
    bytes = 0;
    as = DrawnAs{};
  }
};

// Whether the page's recording stays small enough: Unknown until counted.
enum class Recordable { Unknown, Yes, No };

struct OpenPage {
  PopplerPage* page = nullptr;
  Doc* doc = nullptr;
  int index = 0;
  double width = 0, height = 0;  // points, /Rotate applied
  PageRecording recording;
  PageImage image;
  Recordable recordable = Recordable::Unknown;
};

struct Bitmap {
  int width = 0, height = 0, stride = 0;
  bool opaque = false;  // last filled whole with an opaque colour
  unsigned char* buf = nullptr;
  bool owned = false;
  // A fill of the whole bitmap, held until a render: a band is filled before
  // each render and then overwritten by it, so the fill is made only where
  // the render leaves the pixels as they were. The renderer reads a bitmap
  // only after rendering into it; until then a whole fill may not be there.
  bool fillHeld = false;
  unsigned char fill[4] = {0, 0, 0, 0};  // stored blue first
};

// Rows [y0, y1) from column x0 to x1 of the bitmap in one colour.
void fillPixels(Bitmap* B, const unsigned char px[4], long long x0, long long y0, long long x1, long long y1) {
  if (x1 <= x0) return;
  const bool oneByte = px[0] == px[1] && px[0] == px[2] && px[0] == px[3];  // white, black
  for (long long y = y0; y < y1; ++y) {
    unsigned char* row = B->buf + size_t(y) * B->stride;
    if (oneByte) {
      memset(row + 4 * x0, px[0], size_t(x1 - x0) * 4);
      continue;
    }
    for (long long x = x0; x < x1; ++x) memcpy(row + 4 * x, px, 4);
  }
}

// Makes a held fill everywhere.
void makeHeldFill(Bitmap* B) {
  if (!B->fillHeld) return;
  B->fillHeld = false;
  fillPixels(B, B->fill, 0, 0, B->width, B->height);
}

// Makes a held fill around [x0, x1) x [y0, y1), which the caller has drawn
// whole.
void makeHeldFillAround(Bitmap* B, long long x0, long long y0, long long x1, long long y1) {
  if (!B->fillHeld) return;
  B->fillHeld = false;
  fillPixels(B, B->fill, 0, 0, B->width, y0);
  fillPixels(B, B->fill, 0, y0, x0, y1);
  fillPixels(B, B->fill, x1, y0, B->width, y1);
  fillPixels(B, B->fill, 0, y1, B->width, B->height);
}

// Makes the held fill when the render ends: around the rectangle it drew
// whole, or everywhere when it drew nothing or failed on the way.
struct HeldFill {
  Bitmap* B;
  long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool drawn = false;
  ~HeldFill() { drawn ? makeHeldFillAround(B, x0, y0, x1, y1) : makeHeldFill(B); }
};

struct FormEnv {
  FPDF_DOCUMENT doc = nullptr;
};

// cairo keeps the last 256 scaled fonts that nobody uses any more, each with
// its glyph images, for a later render that asks for the same font. A closed
// document's fonts are never asked for again, and a hostile Type 3 font (no
// /FontMatrix: glyphs a thousand times too large) leaves tens of MiB in them,
// so a process that opens many documents would grow without bound. cairo has
// no call to empty that cache; 256 fresh tiny fonts, made and dropped at once,
// push every older one out (the user font face draws nothing and needs no
// font files).
constexpr int kCairoUnusedFontsKept = 256;

void releaseClosedFonts() {
  cairo_font_face_t* face = cairo_user_font_face_create();
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_matrix_t identity;
  cairo_matrix_init_identity(&identity);
  for (int i = 0; i < kCairoUnusedFontsKept; ++i) {
    cairo_matrix_t size;
    cairo_matrix_init_scale(&size, 1.0 + i / 1024.0, 1.0);
    cairo_scaled_font_destroy(cairo_scaled_font_create(face, &size, &identity, options));
  }
  cairo_font_options_destroy(options);
  cairo_font_face_destroy(face);
}

#ifndef TW_PDFIUM_NO_RENDER
// The page displayed at sx x sy, turned 90 x rotate degrees clockwise, drawn
// through cr from its origin.
void drawPage(OpenPage* P, cairo_t* cr, int sx, int sy, int rotate, int flags) {
  const double pw = P->width, ph = P->height;
  cairo_matrix_t m;
  switch (rotate & 3) {
    case 1: cairo_matrix_init(&m, 0, sy / pw, -sx / ph, 0, sx, 0); break;
    case 2: cairo_matrix_init(&m, -sx / pw, 0, 0, -sy / ph, sx, sy); break;
    case 3: cairo_matrix_init(&m, 0, -sy / pw, sx / ph, 0, 0, sy); break;
    default: cairo_matrix_init(&m, sx / pw, 0, 0, sy / ph, 0, 0); break;
  }
  cairo_transform(cr, &m);
  if (flags & FPDF_PRINTING) {
    poppler_page_render_for_printing_with_options(P->page, cr,
                                                  (flags & FPDF_ANNOT) ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT);
  } else {
    poppler_page_render(P->page, cr);
  }
}

// Counts what a recording of the page would keep, without drawing anything or
// decoding an image, and stops as soon as that is too much: cairo keeps each
// operation with its clip (about a KiB, measured), each path's points, each
// string's glyphs and each image decoded.
class OperationCount : public OutputDev {
 public:
  bool tooMuch() const { return bytes > kMaxRecordingBytes; }
  bool upsideDown() override { return true; }
  bool useDrawChar() override { return false; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return true; }
  // Function, axial and radial shadings are kept as one pattern; meshes are
  // counted as the fills poppler splits them into.
  bool useShadedFills(int type) override { return type >= 1 && type <= 3; }
  bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return operation(); }
  bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return operation(); }
  bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return operation(); }
  void stroke(GfxState* state) override { path(state); }
  void fill(GfxState* state) override { path(state); }
  void eoFill(GfxState* state) override { path(state); }
  void clip(GfxState* state) override { path(state); }
  void eoClip(GfxState* state) override { path(state); }
  void clipToStrokePath(GfxState* state) override { path(state); }
  void beginString(GfxState*, const GooString* s) override {
    operation();
    if (s) bytes += kBytesAPoint * (unsigned long long)std::max(0, s->getLength());
  }
  void drawImageMask(GfxState*, Object*, Stream*, int w, int h, bool, bool, bool) override { image(w, h); }
  void drawImage(GfxState*, Object*, Stream*, int w, int h, GfxImageColorMap*, bool, const int*, bool) override {
    image(w, h);
  }
  void drawMaskedImage(GfxState*, Object*, Stream*, int w, int h, GfxImageColorMap*, bool, Stream*, int mw, int mh,
                       bool, bool) override {
    image(w, h);
    image(mw, mh);
  }
  void drawSoftMaskedImage(GfxState*, Object*, Stream*, int w, int h, GfxImageColorMap*, bool, Stream*, int mw,
                           int mh, GfxImageColorMap*, bool) override {
    image(w, h);
    image(mw, mh);
  }
  static bool stop(void* self) { return static_cast<OperationCount*>(self)->tooMuch(); }

 private:
  static constexpr unsigned long long kBytesAnOperation = 1024, kBytesAPoint = 32;
  bool operation() {
    bytes += kBytesAnOperation;
    return true;
  }
  void path(GfxState* state) {
    operation();
    const GfxPath* p = state ? state->getPath() : nullptr;
    if (!p) return;
    for (int i = 0; i < p->getNumSubpaths(); ++i) bytes += kBytesAPoint * (unsigned long long)p->getSubpath(i)->getNumPoints();
  }
  void image(int w, int h) {
    operation();
    if (w > 0 && h > 0) bytes += 4ull * unsigned(w) * unsigned(h);
  }
  unsigned long long bytes = 0;
};

bool fitsARecording(OpenPage* P) {
  if (P->recordable != Recordable::Unknown) return P->recordable == Recordable::Yes;
  P->recordable = Recordable::No;
  Doc* D = P->doc;
  if (!D || !globalParams) return false;
  if (!D->countTried) {
    D->countTried = true;
    // Read in place, as poppler-glib reads them; the stream does not own
    // the bytes.
    auto* stream = new (std::nothrow)
        MemStream(static_cast<const char*>(D->data), 0, Goffset(D->size), Object(objNull));
    if (stream) {
      D->counted = std::make_unique<PDFDoc>(stream);
      if (!D->counted->isOk()) D->counted.reset();
    }
  }
  if (!D->counted || P->index + 1 > D->counted->getNumPages()) return false;
  OperationCount count;
  D->counted->displayPage(&count, P->index + 1, 72, 72, 0, false, true, true, OperationCount::stop, &count);
  if (!count.tooMuch()) P->recordable = Recordable::Yes;
  return P->recordable == Recordable::Yes;
}

// Runs draw(cr), which says whether it drew, with cr over the ARGB32 pixels
// at data (w x h, stride bytes a row). False when cairo refuses them.
template <typename Draw>
bool onPixels(unsigned char* data, int w, int h, int stride, Draw draw) {
  cairo_surface_t* s = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, w, h, stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  cairo_t* cr = cairo_create(s);
  const bool ok = draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  return ok;
}

// Draws the part (rx, ry, rw, rh) of the page displayed at sx x sy, with an
// extra clockwise rotation of 90 x rotate degrees, over the ARGB32 pixels at
// data (rw x rh, stride bytes a row, opaque). False when cairo refuses them.
bool drawRegion(OpenPage* P, int sx, int sy, int rotate, int flags, int rx, int ry, int rw, int rh, unsigned char* data,
                int stride) {
  return onPixels(data, rw, rh, stride, [&](cairo_t* cr) {
    cairo_translate(cr, -rx, -ry);
    drawPage(P, cr, sx, sy, rotate, flags);
    return true;
  });
}

// The page's recording at this size, made on the first band asked for.
cairo_surface_t* pageRecording(OpenPage* P, int sx, int sy, int rotate, int flags) {
  PageRecording& r = P->recording;
  if (r.surface && r.as.is(sx, sy, rotate, flags)) return r.surface;
  r.release();
  const cairo_rectangle_t extents = {0, 0, double(sx), double(sy)};
  cairo_surface_t* rec = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
  cairo_t* cr = cairo_create(rec);
  // The paper is the first thing recorded, so every band played back starts
  // white whatever its pixels held.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  drawPage(P, cr, sx, sy, rotate, flags);
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS && cairo_surface_status(rec) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (!ok) {
    cairo_surface_destroy(rec);
    return nullptr;
  }
  r.surface = rec;
  r.as.set(sx, sy, rotate, flags);
  return rec;
}

// Plays the part (rx, ry, rw, rh) of a recording over the ARGB32 pixels at
// data. Copied with the source operator, cairo replays the recording straight
// into the pixels, drawing only what reaches them, where any other operator
// would draw the part into a scratch image first. The recorded paper makes
// the two the same.
bool playRegion(cairo_surface_t* rec, int rx, int ry, int rw, int rh, unsigned char* data, int stride) {
  return onPixels(data, rw, rh, stride, [&](cairo_t* cr) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, rec, -rx, -ry);
    cairo_paint(cr);
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  });
}

// The part (rx, ry, rw, rh) on white paper, as a malloc'd colour image (BGRA,
// stride rw*4), or null; grey is made while copying it out.
unsigned char* renderRegion(OpenPage* P, int sx, int sy, int rotate, int flags, int rx, int ry, int rw, int rh,
                            size_t* bytesOut) {
  *bytesOut = 0;
  if (rw <= 0 || rh <= 0 || rw > kCairoMaxSide || rh > kCairoMaxSide) return nullptr;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, rw);
  if (stride <= 0) return nullptr;
  const size_t colourBytes = size_t(stride) * size_t(rh);
  unsigned char* colour = static_cast<unsigned char*>(malloc(colourBytes));
  if (!colour) return nullptr;
  // White paper first (opaque white is all ones in ARGB32): everything
  // poppler draws composites over it, so the alpha byte stays opaque and the
  // colours are not premultiplied. memset writes a page this size with
  // streaming stores, well ahead of painting it through cairo.
  memset(colour, 0xFF, colourBytes);
  if (!drawRegion(P, sx, sy, rotate, flags, rx, ry, rw, rh, colour, stride)) {
    platform::wipeAndFree(colour, colourBytes);
    return nullptr;
  }
  *bytesOut = colourBytes;
  return colour;
}
#endif

}  // namespace

extern "C" {

void FPDF_InitLibrary(void) {
  static bool once = false;
  if (!once) {
    once = true;
    g_log_set_handler("Poppler", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      onPopplerMessage, nullptr);
  }
}

void FPDF_DestroyLibrary(void) {}

unsigned long FPDF_GetLastError(void) { return t_lastError; }

FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, FPDF_BYTESTRING password) {
  if (!data || size == 0) {
    t_lastError = FPDF_ERR_FORMAT;
    return nullptr;
  }
  // The caller's bytes are read in place for the document's whole life.
  GBytes* bytes = g_bytes_new_static(data, size);
  GError* err = nullptr;
  t_messages.clear();
  t_capture = true;
  PopplerDocument* d = poppler_document_new_from_bytes(bytes, password, &err);
  t_capture = false;
  if (!d) {
    unsigned long code = FPDF_ERR_UNKNOWN;
    if (err && err->domain == POPPLER_ERROR) {
      switch (err->code) {
        case POPPLER_ERROR_ENCRYPTED:
          // poppler gives one code for a missing password and for a security
          // handler it does not know; only its message tells them apart.
          code = (t_messages.find("security handler") != std::string::npos ||
                  t_messages.find("invalid 'Filter' entry in encryption") != std::string::npos ||
                  t_messages.find("Unsupported version/revision") != std::string::npos)
                     ? FPDF_ERR_SECURITY
                     : FPDF_ERR_PASSWORD;
          break;
        case POPPLER_ERROR_OPEN_FILE:
          code = FPDF_ERR_FILE;
          break;
        // Damaged, unparsable and a broken catalog are one and the same to
        // poppler's caller here: all of them are the format error.
        case POPPLER_ERROR_INVALID:
        case POPPLER_ERROR_BAD_CATALOG:
        case POPPLER_ERROR_DAMAGED:
        default:
          code = FPDF_ERR_FORMAT;
          break;
      }
    }
    if (err) g_error_free(err);
    g_bytes_unref(bytes);
    t_messages.clear();
    t_lastError = code;
    return nullptr;
  }
  t_messages.clear();
  // poppler-glib hands out only documents that are open and unlocked, so the
  // pages of a returned document are safe to touch.
  Doc* D = new (std::nothrow) Doc;
  if (!D) {
    g_object_unref(d);
    g_bytes_unref(bytes);
    t_lastError = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  D->doc = d;
  D->bytes = bytes;
  D->data = data;
  D->size = size;
  t_lastError = FPDF_ERR_SUCCESS;
  return reinterpret_cast<FPDF_DOCUMENT>(D);
}

void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  Doc* D = reinterpret_cast<Doc*>(document);
  if (!D) return;
  g_object_unref(D->doc);
  g_bytes_unref(D->bytes);
  delete D;
  releaseClosedFonts();
}

int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  Doc* D = reinterpret_cast<Doc*>(document);
  return D ? poppler_document_get_n_pages(D->doc) : 0;
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
  Doc* D = reinterpret_cast<Doc*>(document);
  if (!D || index < 0 || index >= poppler_document_get_n_pages(D->doc)) return nullptr;
  PopplerPage* p = poppler_document_get_page(D->doc, index);
  if (!p) return nullptr;
  OpenPage* P = new (std::nothrow) OpenPage;
  if (!P) {
    g_object_unref(p);
    return nullptr;
  }
  P->page = p;
  P->doc = D;
  P->index = index;
  // poppler_page_get_size reports the crop box with /Rotate applied.
  poppler_page_get_size(p, &P->width, &P->height);
  return reinterpret_cast<FPDF_PAGE>(P);
}

void FPDF_ClosePage(FPDF_PAGE page) {
  OpenPage* P = reinterpret_cast<OpenPage*>(page);
  if (!P) return;
  P->recording.release();
  P->image.release();
  g_object_unref(P->page);
  delete P;
}

float FPDF_GetPageWidthF(FPDF_PAGE page) {
  OpenPage* P = reinterpret_cast<OpenPage*>(page);
  return P ? float(P->width) : 0.f;
}

float FPDF_GetPageHeightF(FPDF_PAGE page) {
  OpenPage* P = reinterpret_cast<OpenPage*>(page);
  return P ? float(P->height) : 0.f;
}

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if ((format != FPDFBitmap_BGRx && format != FPDFBitmap_BGRA) || width <= 0 || height <= 0) return nullptr;
  if (width > INT32_MAX / 4) return nullptr;
  if (first_scan) {
    if (stride < width * 4) return nullptr;
  } else {
    stride = width * 4;
  }
  Bitmap* B = new (std::nothrow) Bitmap;
  if (!B) return nullptr;
  B->width = width;
  B->height = height;
  B->stride = stride;
  B->buf = static_cast<unsigned char*>(first_scan);
  if (!B->buf) {
    B->buf = static_cast<unsigned char*>(calloc(size_t(stride), size_t(height)));
    if (!B->buf) {
      delete B;
      return nullptr;
    }
    B->owned = true;
  }
  return reinterpret_cast<FPDF_BITMAP>(B);
}

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  Bitmap* B = reinterpret_cast<Bitmap*>(bitmap);
  if (!B) return;
  if (B->owned) platform::wipeAndFree(B->buf, size_t(B->stride) * size_t(B->height));
  delete B;
}

FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color) {
  Bitmap* B = reinterpret_cast<Bitmap*>(bitmap);
  if (!B) return 0;
  const long long x0 = std::max<long long>(0, left), y0 = std::max<long long>(0, top);
  const long long x1 = std::min<long long>(B->width, (long long)left + width);
  const long long y1 = std::min<long long>(B->height, (long long)top + height);
  // 0xAARRGGBB, stored blue first.
  const unsigned char px[4] = {static_cast<unsigned char>(color & 0xff), static_cast<unsigned char>((color >> 8) & 0xff),
                               static_cast<unsigned char>((color >> 16) & 0xff),
                               static_cast<unsigned char>((color >> 24) & 0xff)};
  const bool whole = x0 == 0 && y0 == 0 && x1 == B->width && y1 == B->height;
  B->opaque = whole && px[3] == 0xFF;
#ifndef TW_PDFIUM_NO_RENDER
  if (whole) {
    memcpy(B->fill, px, 4);
    B->fillHeld = true;
    return 1;
  }
#endif
  makeHeldFill(B);
  fillPixels(B, px, x0, y0, x1, y1);
  return 1;
}

#ifndef TW_PDFIUM_NO_RENDER
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                           int rotate, int flags) {
  Bitmap* B = reinterpret_cast<Bitmap*>(bitmap);
  OpenPage* P = reinterpret_cast<OpenPage*>(page);
  if (!B) return;
  HeldFill held{B};
  if (!P || size_x <= 0 || size_y <= 0 || P->width <= 0 || P->height <= 0) return;
  // The part of the displayed page that lands inside the bitmap.
  const long long bx0 = std::max<long long>(0, start_x), by0 = std::max<long long>(0, start_y);
  const long long bx1 = std::min<long long>(B->width, (long long)start_x + size_x);
  const long long by1 = std::min<long long>(B->height, (long long)start_y + size_y);
  if (bx0 >= bx1 || by0 >= by1) return;
  held.x0 = bx0;
  held.y0 = by0;
  held.x1 = bx1;
  held.y1 = by1;
  const int rx = int(bx0 - start_x), ry = int(by0 - start_y);
  const int rw = int(bx1 - bx0), rh = int(by1 - by0);
  const bool grey = (flags & FPDF_GRAYSCALE) != 0;
  const bool fits = size_x <= kCairoMaxSide && size_y <= kCairoMaxSide;
  // cairo draws straight into pixels whose rows start on whole pixels.
  const bool direct = B->stride % 4 == 0 && reinterpret_cast<uintptr_t>(B->buf) % 4 == 0;
  unsigned char* const origin = B->buf + size_t(by0) * B->stride + size_t(bx0) * 4;
  // Grey is converted here, row by row, as each part is drawn or copied out.
  auto toGrey = [&]() {
    if (grey)
      for (int row = 0; row < rh; ++row) {
        unsigned char* px = origin + size_t(row) * B->stride;
        platform::lumaBgrx(px, px, size_t(rw));
      }
  };
  auto copyOut = [&](const unsigned char* img, size_t imgStride, int x, int y, int w, int h) {
    for (int row = 0; row < h; ++row) {
      unsigned char* dst = B->buf + size_t(by0 + y + row) * B->stride + size_t(bx0 + x) * 4;
      const unsigned char* src = img + size_t(row) * imgStride;
      if (grey) {
        platform::lumaBgrx(src, dst, size_t(w));
      } else {
        memcpy(dst, src, size_t(w) * 4);
      }
    }
  };

  if (fits && direct && rw == size_x && rh == size_y && B->opaque) {
    // The whole page in one colour bitmap filled opaque (cairo takes the
    // fourth byte for alpha): drawn straight over the fill, which is the
    // paper, as PDFium has it; no copy at all.
    makeHeldFill(B);
    if (!drawRegion(P, size_x, size_y, rotate, flags, 0, 0, rw, rh, origin, B->stride)) return;
    toGrey();
    return;
  }
  const size_t pageBytes = size_t(size_x) * size_t(size_y) * 4;
  if (fits && pageBytes <= kMaxPageImageBytes && rw == size_x && rh == size_y) {
    // The whole page in one bitmap: no reason to keep a copy or a recording.
    size_t n = 0;
    unsigned char* px = renderRegion(P, size_x, size_y, rotate, flags, 0, 0, size_x, size_y, &n);
    if (!px) return;
    copyOut(px, size_t(size_x) * 4, 0, 0, rw, rh);
    platform::wipeAndFree(px, n);
    held.drawn = true;
    return;
  }
  // Rows across the whole page on white paper, played from the page's
  // recording: pixel for pixel what a render of the whole page holds there,
  // so bands meet without a seam. A recording played from a point across
  // the page can move a glyph's edge, so a window that starts there is cut
  // from the page drawn whole instead.
  auto played = [&]() {
    if (!fits || rx != 0 || rw != size_x || !fitsARecording(P)) return false;
    cairo_surface_t* rec = pageRecording(P, size_x, size_y, rotate, flags);
    if (!rec) return false;
    if (direct) {
      if (!playRegion(rec, rx, ry, rw, rh, origin, B->stride)) return false;
      toGrey();
      held.drawn = true;
      return true;
    }
    // Pixels cairo cannot draw into are filled from bounded pieces.
    const int pieceRows = int(std::max<size_t>(1, std::min<size_t>(size_t(rh), kMaxTileBytes / (size_t(rw) * 4))));
    platform::WipedBuffer piece;
    if (!piece.grow(size_t(pieceRows) * size_t(rw) * 4)) return false;
    for (int y = 0; y < rh; y += pieceRows) {
      const int h = std::min(pieceRows, rh - y);
      if (!playRegion(rec, rx, ry + y, rw, h, piece.data(), rw * 4)) return false;
      copyOut(piece.data(), size_t(rw) * 4, 0, y, rw, h);
    }
    held.drawn = true;
    return true;
  };
  if (played()) return;
  if (fits && pageBytes <= kMaxPageImageBytes) {
    // Drawn once whole, its bands cut from that: rendering each band on its
    // own moves edges by a pixel at band boundaries and costs far more.
    PageImage& c = P->image;
    if (!c.px || !c.as.is(size_x, size_y, rotate, flags)) {
      c.release();
      size_t n = 0;
      unsigned char* px = renderRegion(P, size_x, size_y, rotate, flags, 0, 0, size_x, size_y, &n);
      if (!px) return;
      c.px = px;
      c.bytes = n;
      c.as.set(size_x, size_y, rotate, flags);
    }
    copyOut(c.px + size_t(ry) * size_t(size_x) * 4 + size_t(rx) * 4, size_t(size_x) * 4, 0, 0, rw, rh);
    held.drawn = true;
    return;
  }
  // A page past cairo's side, or larger than a page image may be, and not
  // recorded: the visible part is drawn in tiles of bounded size, each
  // rendered on its own. What a tile that fails leaves is the fill, as
  // before any tile.
  makeHeldFill(B);
  const int tileW = std::min(rw, kCairoMaxSide);
  const int tileH = int(std::max<size_t>(1, std::min<size_t>(size_t(rh), kMaxTileBytes / (size_t(tileW) * 4))));
  for (int ty = 0; ty < rh; ty += tileH) {
    const int th = std::min(tileH, rh - ty);
    for (int tx = 0; tx < rw; tx += tileW) {
      const int tw = std::min(tileW, rw - tx);
      size_t n = 0;
      unsigned char* px = renderRegion(P, size_x, size_y, rotate, flags, rx + tx, ry + ty, tw, th, &n);
      if (!px) return;
      copyOut(px, size_t(tw) * 4, tx, ty, tw, th);
      platform::wipeAndFree(px, n);
    }
  }
}
#endif

FPDF_BOOL FPDF_VIEWERREF_GetPrintScaling(FPDF_DOCUMENT document) {
  Doc* D = reinterpret_cast<Doc*>(document);
  if (!D) return 1;
  return poppler_document_get_print_scaling(D->doc) == POPPLER_PRINT_SCALING_NONE ? 0 : 1;
}

// Test builds leave out single functions (TW_PDFIUM_NO_*) to act as an older
// or smaller PDFium.
#ifndef TW_PDFIUM_NO_FORMS

FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* formInfo) {
  if (!document || !formInfo || formInfo->version < 1 || formInfo->version > 2) return nullptr;
  FormEnv* F = new (std::nothrow) FormEnv;
  if (!F) return nullptr;
  F->doc = document;
  return reinterpret_cast<FPDF_FORMHANDLE>(F);
}

void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE hHandle) { delete reinterpret_cast<FormEnv*>(hHandle); }

// The form environment keeps no per-page state: fields are drawn from the
// document itself when the page is rendered for printing.
void FORM_OnAfterLoadPage(FPDF_PAGE, FPDF_FORMHANDLE) {}
void FORM_OnBeforeClosePage(FPDF_PAGE, FPDF_FORMHANDLE) {}

// poppler's print rendering already draws every printable form field with its
// value (from its appearance stream, or generated from the value when there is
// none), so there is nothing to merge: the page is left as it is and the
// flatten is reported as done.
#ifndef TW_PDFIUM_NO_FLATTEN
int FPDFPage_Flatten(FPDF_PAGE page, int) { return page ? FLATTEN_SUCCESS : FLATTEN_FAIL; }
#endif

#endif

}  // extern "C"
