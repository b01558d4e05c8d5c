#pragma once
// PDF access for the whole program: PDFium bound at run time, documents opened
// from memory and rendered in bands of bounded size, and the band vocabulary
// both ends of the render pipe share.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/secure_memory.h"

namespace PdfRender {

// Pixel format of a band.
enum BandFormat : int {
  Bgrx = 0,   // 4 bytes a pixel (blue, green, red, unused), stride 4 * width
  Grey8 = 1,  // 1 byte a pixel (luma), stride width rounded up to 4, padding zero
  // Grey8 rows without padding (stride: the width), run-length coded as
  // PDF's RunLengthDecode reads them, in codedBytes bytes.
  RunLengthGrey8 = 2,
};

struct PageGeometry {
  int width = 0;   // pixels of the whole page or image
  int height = 0;  // pixels
  BandFormat format = Bgrx;  // format of the band being delivered
  std::size_t codedBytes = 0;  // RunLengthGrey8: the bytes of the code
};

// Called once per band, top to bottom. pixels holds rows rows of stride bytes
// and is valid only during the call; false stops the producer.
using BandSink = std::function<bool(const unsigned char* pixels, int stride, int firstRow, int rows,
                                    const PageGeometry& geometry)>;

// Loads PDFium on the first call in the process; later calls give the same
// answer without trying again.
bool available();
// Opens and draws a small built-in page, so that what the first page of any
// document needs is set up already. For a worker that waits for its document.
void warmUp();
// Why loading failed, empty when it did not.
std::string lastError();
// Every log line goes to sink from now on (null: standard error).
void setLogSink(void (*sink)(const char*));
// The customer's sentence for the last document that failed to open.
std::string describeLoadFailure();
// Releases PDFium for good; available() is false afterwards.
void shutdown();
// Loads the library from this folder instead of the running program's own
// (tests point it at other builds). Only the first available() reads it.
void setLibraryFolder(const std::string& folder);

// The band bitmap a document keeps from page to page (no fresh memory to
// fault in for each), with PDFium's bitmap over it.
struct PageCanvas {
  platform::WipedBuffer pixels;
  void* bitmap = nullptr;  // PDFium's, over pixels
  int width = 0;
  int rows = 0;
};

// A PDF read from the caller's bytes in place: they must outlive it. Every call
// holds one process-wide lock, so PDFium is entered by one thread at a time.
class Document {
 public:
  Document(const unsigned char* data, size_t length);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  void close();
  bool isOpen() const;
  int pageCount() const;        // -1 when not open
  bool asksActualSize() const;  // the document asks to be printed unscaled
  bool pageSizePoints(int page, double* width, double* height) const;
  // Renders page (from 0) at width x height pixels in BGRx bands of at most
  // maxBandBytes (at least one row). The sink runs under the render lock and
  // must not call back into a Document. With grey8, the same rows come as
  // grey8 bands instead (the luma of the colour pixels, made as they are cut
  // from the page; grey is then implied).
  bool renderPageBanded(int page, int width, int height, size_t maxBandBytes, bool grey,
                        const BandSink& sink, bool grey8 = false) const;

 private:
  // Wiped when the document closes.
  mutable PageCanvas m_canvas;
  void* m_doc = nullptr;               // PDFium document
  void* m_form = nullptr;              // form-fill environment, null when none
  unsigned char* m_formInfo = nullptr; // the environment's information block
};

// Output stride of a grey8 band of this width.
inline int grey8Stride(int width) { return (width + 3) & ~3; }
// Every pixel of the row is paper white: grey8 255, or BGRx with blue,
// green and red 255 (the fourth byte ignored).
bool rowIsPaper(const unsigned char* row, int width, bool grey8);
// One luma byte a pixel, rows padded with zeros to grey8Stride(width).
void packGrey8(const unsigned char* bgrx, int srcStride, int width, int rows, unsigned char* out);
// Checks a band header against the request it answers: inside the page, the
// stride of its format, stride * rows bytes, and no more than maxBandBytes
// unless the band is one row (a row larger than the limit travels alone).
bool acceptBand(bool grey8Tag, bool grey8Asked, int pageWidth, int pageHeight, int firstRow, int rows, int stride,
                unsigned byteCount, size_t maxBandBytes, BandFormat* format);

// Page sides in points that the node can place: finite, at least 1 and at
// most 100000 (the format itself allows 3 to 14400; the margin keeps files
// that break it, and every placement figure stays far inside an int).
bool usablePageSize(double widthPt, double heightPt);

// The fewest bytes a page of a PDF takes: its own page object and a
// reference to it, however tightly packed (the tightest real layout, object
// streams and a cross-reference stream, measures about 7 bytes a page).
constexpr std::size_t kMinBytesPerPage = 4;
// A page count that a document of this many bytes could hold.
bool pageCountFits(long long pages, std::size_t documentBytes);

// Number of failed checks; logs one line per check.
int runBandFormatSelfTest();

}  // namespace PdfRender
