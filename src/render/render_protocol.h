#pragma once
// The records the node and its render worker exchange over their two pipes:
// little-endian, packed, with the exact sizes and offsets below. One request
// at a time, answered in full before the next; no identifiers.
#include <cstddef>
#include <cstdint>

namespace RenderWorker {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the render records are little-endian and sent as they lie in memory"
#endif

constexpr std::uint32_t kRequestMagic = 0x54575246;

// What a request asks; 0 and anything above kOpDecodeImage end the worker as
// kOpQuit does, except kOpTakeDocument as the first request of a worker
// started with "--await-document".
enum RenderOp : std::uint32_t {
  kOpDocumentInfo = 1,  // one reply: page count, actual-size preference
  kOpPageSize = 2,      // one reply: page width and height in points
  kOpRenderPage = 3,    // a band stream
  kOpQuit = 4,          // no answer; the worker ends
  kOpImageInfo = 5,     // one reply: oriented image width and height
  kOpDecodeImage = 6,   // a band stream
  kOpTakeDocument = 7,  // no answer; the document section is filled and sealed
};

// Record tags.
enum RenderTag : std::uint32_t {
  kTagBgrxBand = 10,   // a BandHeader, then BGRx pixels
  kTagEnd = 11,        // the RenderReply that ends a band stream
  kTagReply = 12,      // a plain RenderReply
  kTagGrey8Band = 13,  // a BandHeader, then grey8 pixels (for a colour page: rows whose every pixel is grey)
  kTagPaperRows = 14,  // a BandHeader with no pixels (stride and byteCount 0): rows left paper white
  // A BandHeader (stride: the page's width), then grey8 rows run-length
  // coded as PDF's RunLengthDecode reads them: exactly rows x width bytes
  // without padding, the end mark last, in at most half of those bytes.
  kTagRunLengthGrey8 = 15,
};

// Pixel format a request asks for.
enum RenderFormat : std::uint32_t {
  kFormatColour = 0,
  kFormatGreyBgrx = 1,  // grey, delivered as BGRx
  kFormatGrey8 = 2,     // grey, delivered one byte a pixel
  // As kFormatColour and kFormatGrey8 (op 3 only), and grey8 rows may come
  // run-length coded (tag 15): for a node that writes them into a PDF so.
  kFormatColourRunLength = 3,
  kFormatGrey8RunLength = 4,
};

#pragma pack(push, 1)

// Node to worker. Fields an operation does not use are zero.
struct RenderRequest {
  std::uint32_t magic = kRequestMagic;
  std::uint32_t op = 0;
  std::int32_t page = 0;            // zero-based page (ops 2 and 3)
  std::int32_t width = 0;           // target width (op 3), image width (op 6)
  std::int32_t height = 0;          // target height (op 3), image height (op 6)
  std::uint32_t maxBandBytes = 0;   // largest pixel payload of a band (ops 3 and 6)
  std::uint32_t format = 0;         // RenderFormat (ops 3 and 6)
};

// Worker to node: the answer to ops 1, 2 and 5 (tag 12), or the end of a band
// stream (tag 11).
struct RenderReply {
  std::uint32_t tag = kTagReply;
  std::uint32_t ok = 0;  // 1 success, 0 failure
  double value1 = 0;
  double value2 = 0;
};

// Worker to node, followed by byteCount pixel bytes.
struct BandHeader {
  std::uint32_t tag = kTagBgrxBand;
  std::int32_t firstRow = 0;
  std::int32_t rows = 0;
  std::int32_t stride = 0;
  std::uint32_t byteCount = 0;  // stride * rows
};

#pragma pack(pop)

static_assert(sizeof(double) == 8, "the reply's values are IEEE 754 binary64");
static_assert(sizeof(RenderRequest) == 28, "request size");
static_assert(offsetof(RenderRequest, magic) == 0 && offsetof(RenderRequest, op) == 4 &&
                  offsetof(RenderRequest, page) == 8 && offsetof(RenderRequest, width) == 12 &&
                  offsetof(RenderRequest, height) == 16 && offsetof(RenderRequest, maxBandBytes) == 20 &&
                  offsetof(RenderRequest, format) == 24,
              "request layout");
static_assert(sizeof(RenderReply) == 24, "reply size");
static_assert(offsetof(RenderReply, tag) == 0 && offsetof(RenderReply, ok) == 4 && offsetof(RenderReply, value1) == 8 &&
                  offsetof(RenderReply, value2) == 16,
              "reply layout");
static_assert(sizeof(BandHeader) == 20, "band header size");
static_assert(offsetof(BandHeader, tag) == 0 && offsetof(BandHeader, firstRow) == 4 && offsetof(BandHeader, rows) == 8 &&
                  offsetof(BandHeader, stride) == 12 && offsetof(BandHeader, byteCount) == 16,
              "band header layout");

}  // namespace RenderWorker
