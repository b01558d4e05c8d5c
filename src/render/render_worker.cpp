#include "render/render_worker.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/command_line.h"
#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"
#include "platform/luma.h"
#include "platform/net_socket.h"
#include "platform/run_length.h"
#include "platform/secure_memory.h"
#include "platform/syscall_filter.h"
#include "render/image_decode.h"
#include "render/pdf_render.h"
#include "render/record_writer.h"
#include "render/render_channel.h"
#include "render/render_protocol.h"

namespace RenderWorker {
namespace {

// Where the self-test tries to connect out to: a public DNS server. A
// "--probe=IPv4:PORT" argument replaces it (tests use a listener of their own).
constexpr const char* kProbeHost = "9.9.9.9";
constexpr const char* kProbePort = "53";
constexpr int kProbeWaitMs = 4000;
// The reply pipe is raised toward one whole band of the callers' size, so a
// band is rarely written in pieces.
constexpr std::size_t kReplyPipeBytes = (std::size_t(2) << 20) + sizeof(BandHeader);
// Rows of a band coded to judge whether the whole band pays for its code.
constexpr int kSampleRows = 8;
// Runs of paper rows shorter than this between coded rows are coded with
// them.
constexpr int kPaperJoiningCode = 64;

// An unsigned decimal after the prefix: its leading digits, saturating.
std::uint64_t decimal(const char* s) {
  std::uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned d = unsigned(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

struct Handles {
  std::uint64_t sec = 0, in = 0, out = 0, len = 0;
  // A worker awaiting its document learns the length from the section.
  bool complete(bool awaiting) const { return sec && in && out && (len || awaiting); }
};

Handles parseHandles(int argc, char** argv) {
  Handles h;
  const struct {
    const char* prefix;
    std::uint64_t* slot;
  } fields[] = {{"--sec=", &h.sec}, {"--in=", &h.in}, {"--out=", &h.out}, {"--len=", &h.len}};
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    for (const auto& f : fields) {
      const std::size_t n = std::strlen(f.prefix);
      if (std::strncmp(argv[i], f.prefix, n) == 0) *f.slot = decimal(argv[i] + n);
    }
  }
  return h;
}

int fdOf(std::uint64_t v) { return v > std::uint64_t(INT32_MAX) ? -1 : int(v); }

constexpr int kLockDownFailed = 4;

// Every page renders into buffers of tens of MiB. glibc hands blocks that
// large to mmap and back to the kernel on free, so each page would fault its
// memory in again (3.5x slower measured); the worker keeps them in its heap
// instead. Only the worker: the node, which holds documents for hours, would
// then never give a document's memory back.
void keepLargeBlocksInTheHeap() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

// The worker confines itself here, once the PDF library (and what it loads)
// is mapped and before the document is: from then on it may only read what
// it holds, write its pipes and make threads. False: the worker ends at once.
bool lockDown() {
  if (platform::lockDown()) return true;
  std::fputs("[render-worker] lock-down failed\n", stderr);
  return false;
}

class Worker {
 public:
  Worker(int in, int out, const unsigned char* data, std::size_t length, const PdfRender::Document& doc)
      : m_in(in), m_out(out), m_data(data), m_length(length), m_doc(doc) {}

  // Answers requests until quit, a protocol error or a pipe failure.
  void serve() {
    for (;;) {
      // An answer larger than the pipe may still be on its way: a node that
      // closed the reply pipe meanwhile sends no more requests.
      if (!m_out.flush()) return;
      RenderRequest r;
      if (!readAll(m_in, &r, sizeof r, -1)) return;
      if (r.magic != kRequestMagic) return;
      bool more = false;
      switch (r.op) {
        case kOpDocumentInfo: more = documentInfo(); break;
        case kOpPageSize: more = pageSize(r); break;
        case kOpRenderPage: more = renderPage(r); break;
        case kOpImageInfo: more = imageInfo(); break;
        case kOpDecodeImage: more = decodeImage(r); break;
        default: return;  // quit, 0 and unknown operations
      }
      if (!more) return;
    }
  }

 private:
  bool reply(std::uint32_t tag, bool ok, double v1, double v2) {
    if (!sendCoded()) return false;
    RenderReply r;
    r.tag = tag;
    r.ok = ok ? 1 : 0;
    r.value1 = v1;
    r.value2 = v2;
    return m_out.write(&r, sizeof r);
  }

  bool band(std::uint32_t tag, int firstRow, int rows, int stride, const unsigned char* pixels) {
    if (!sendCoded()) return false;
    BandHeader h;
    h.tag = tag;
    h.firstRow = firstRow;
    h.rows = rows;
    h.stride = stride;
    h.byteCount = std::uint32_t(std::size_t(stride) * std::size_t(rows));
    return m_out.write(&h, sizeof h) && m_out.write(pixels, h.byteCount);
  }

  // Inked rows of a colour page whose every pixel is grey (text, most
  // often) go as grey8: a quarter of the bytes, and the same pixels.
  bool inkedRows(std::uint32_t tag, bool greyMayShrink, bool runLength, int firstRow, int rows, int stride, int width,
                 const unsigned char* pixels) {
    if (greyMayShrink && tag == kTagBgrxBand) {
      const int greyStride = PdfRender::grey8Stride(width);
      if (m_greyRows.grow(std::size_t(greyStride) * std::size_t(rows))) {
        unsigned char* out = m_greyRows.data();
        bool grey = true;
        for (int r = 0; r < rows && grey; ++r) {
          unsigned char* row = out + std::size_t(r) * std::size_t(greyStride);
          grey = platform::greyOnly(pixels + std::size_t(r) * std::size_t(stride), row, std::size_t(width));
          std::memset(row + width, 0, std::size_t(greyStride - width));
        }
        if (grey) return greyRows(runLength, firstRow, rows, greyStride, width, out);
      }
    }
    if (tag == kTagGrey8Band) return greyRows(runLength, firstRow, rows, stride, width, pixels);
    return band(tag, firstRow, rows, stride, pixels);
  }

  // Grey8 rows go run-length coded where the node asked for that and the
  // code takes at most half their bytes, as text's runs of paper and ink
  // do: the pipe and the node then carry a fraction of them, and the node
  // writes the code into its PDF as it is. Coded rows that follow each other
  // go as one record, up to the rows of the node's largest band: each record
  // costs the node a deflate of its own, with tables of its own, and an
  // image in the PDF.
  bool greyRows(bool runLength, int firstRow, int rows, int stride, int width, const unsigned char* pixels) {
    if (!runLength) return band(kTagGrey8Band, firstRow, rows, stride, pixels);
    const std::size_t bytes = std::size_t(width) * std::size_t(rows);
    if (m_codedRows > 0 && (!continuesRecord(firstRow, width, rows) || m_codedBytes + bytes / 2 > m_coded.size())) {
      if (!sendCoded()) return false;
    }
    if (m_codedRows == 0 && !m_coded.grow(std::max(bytes / 2, m_codedLimit / 2))) return false;
    const std::size_t coded = codeRows(rows, stride, width, pixels, m_codedBytes);
    if (coded == 0) return band(kTagGrey8Band, firstRow, rows, stride, pixels);
    if (m_codedRows == 0) {
      m_codedFirst = firstRow;
      m_codedWidth = width;
    }
    m_codedRows += rows;
    m_codedBytes += coded - 1;  // the end mark is written by sendCoded
    return true;
  }

  // Whether rows from firstRow, this wide, follow the waiting record's and
  // keep it within the rows of the node's largest band.
  bool continuesRecord(int firstRow, int width, int rows) const {
    return m_codedRows > 0 && firstRow == m_codedFirst + m_codedRows && width == m_codedWidth &&
           std::size_t(width) * std::size_t(m_codedRows + rows) <= m_codedLimit;
  }

  // The coded rows that wait, as one record.
  bool sendCoded() {
    if (m_codedRows == 0) return true;
    m_coded.data()[m_codedBytes] = platform::kRunLengthEnd;
    BandHeader h;
    h.tag = kTagRunLengthGrey8;
    h.firstRow = m_codedFirst;
    h.rows = m_codedRows;
    h.stride = m_codedWidth;
    h.byteCount = std::uint32_t(m_codedBytes + 1);
    m_codedRows = 0;
    m_codedBytes = 0;
    return m_out.write(&h, sizeof h) && m_out.write(m_coded.data(), h.byteCount);
  }

  // The rows (without their padding) run-length coded into m_coded from
  // byte at, in at most half their bytes: the coded size, end mark
  // included, or 0 when they take more. m_coded holds at + half the rows.
  std::size_t codeRows(int rows, int stride, int width, const unsigned char* pixels, std::size_t at) {
    const std::size_t bytes = std::size_t(width) * std::size_t(rows), room = bytes / 2;
    unsigned char* out = m_coded.data() + at;
    if (room == 0 || at + room > m_coded.size()) return 0;
    // A sample of rows spread over the band first, coded together: a
    // photograph's rows are given up after a few rows rather than half of
    // them. One row would not do: a row through a line of small glyphs may
    // take more than half its bytes where the rows between the lines take
    // next to none, and a third of a page of text came uncoded.
    if (rows > kSampleRows) {
      const std::size_t sampleRoom = std::size_t(kSampleRows) * std::size_t(width) / 2;
      std::size_t used = 0;
      for (int i = 0; i < kSampleRows; ++i) {
        const int r = i * (rows - 1) / (kSampleRows - 1);
        const std::size_t n = platform::runLengthEncode(pixels + std::size_t(r) * std::size_t(stride),
                                                        std::size_t(width), out + used, sampleRoom - used);
        if (n == 0) return 0;
        used += n - 1;
      }
    }
    if (stride == width) return platform::runLengthEncode(pixels, bytes, out, room);
    // Row by row, each row's end mark written over by the next row's code.
    std::size_t used = 0;
    for (int r = 0; r < rows; ++r) {
      const std::size_t n = platform::runLengthEncode(pixels + std::size_t(r) * std::size_t(stride),
                                                      std::size_t(width), out + used, room - used);
      if (n == 0) return 0;
      used += n - 1;
    }
    return used + 1;
  }

  // A page's band goes out as its runs of inked rows, and each long enough
  // run of rows left paper white as one record without pixels: a page of
  // text is mostly paper, which then neither crosses the pipe nor is packed
  // or encoded by the node.
  bool bandWithoutPaper(std::uint32_t tag, bool greyMayShrink, bool runLength, int firstRow, int rows, int stride,
                        int width, const unsigned char* pixels) {
    constexpr int kShortestPaperRun = 8;
    const bool grey8 = tag == kTagGrey8Band;
    auto paper = [&](int row) {
      return PdfRender::rowIsPaper(pixels + std::size_t(row) * std::size_t(stride), width, grey8);
    };
    int inkFrom = 0;  // the first row not yet sent
    for (int row = 0; row < rows;) {
      if (!paper(row)) {
        ++row;
        continue;
      }
      int end = row + 1;
      while (end < rows && paper(end)) ++end;
      if (end - row >= kShortestPaperRun || (row == 0 && end == rows)) {
        if (row > inkFrom && !inkedRows(tag, greyMayShrink, runLength, firstRow + inkFrom, row - inkFrom, stride,
                                        width, pixels + std::size_t(inkFrom) * std::size_t(stride)))
          return false;
        if (!paperRows(firstRow + row, end - row)) return false;
        inkFrom = end;
      }
      row = end;
    }
    return inkFrom >= rows || inkedRows(tag, greyMayShrink, runLength, firstRow + inkFrom, rows - inkFrom, stride,
                                        width, pixels + std::size_t(inkFrom) * std::size_t(stride));
  }

  bool paperRows(int firstRow, int rows) {
    if (rows < kPaperJoiningCode && continuesRecord(firstRow, m_codedWidth, rows)) {
      // A short run of paper between coded rows (the space between lines of
      // text) joins their record as runs of white, two bytes for each 128
      // pixels, rather than ending it, while the record's code stays within
      // half its rows' bytes and its buffer.
      const std::size_t bytes = std::size_t(m_codedWidth) * std::size_t(rows);
      const std::size_t joined = m_codedBytes + platform::runLengthRunBound(bytes) + 1;
      if (joined <= m_coded.size() && joined <= std::size_t(m_codedWidth) * std::size_t(m_codedRows + rows) / 2) {
        m_codedBytes += platform::runLengthRun(0xFF, bytes, m_coded.data() + m_codedBytes);
        m_codedRows += rows;
        return true;
      }
    }
    if (!sendCoded()) return false;
    BandHeader h;
    h.tag = kTagPaperRows;
    h.firstRow = firstRow;
    h.rows = rows;
    return m_out.write(&h, sizeof h);
  }

  bool documentInfo() {
    if (!m_doc.isOpen()) return reply(kTagReply, false, -1.0, 0.0);
    return reply(kTagReply, true, m_doc.pageCount(), m_doc.asksActualSize() ? 1.0 : 0.0);
  }

  bool pageSize(const RenderRequest& r) {
    double w = 0, h = 0;
    const bool ok = m_doc.isOpen() && m_doc.pageSizePoints(r.page, &w, &h);
    return reply(kTagReply, ok, w, h);
  }

  bool renderPage(const RenderRequest& r) {
    if (!m_doc.isOpen()) return reply(kTagEnd, false, 0.0, 0.0);
    const bool runLength = r.format == kFormatColourRunLength || r.format == kFormatGrey8RunLength;
    const bool grey8 = r.format == kFormatGrey8 || r.format == kFormatGrey8RunLength;
    const bool grey = grey8 || r.format == kFormatGreyBgrx;
    const bool colour = r.format == kFormatColour || r.format == kFormatColourRunLength;
    bool writeFailed = false;
    m_codedRows = 0;
    m_codedBytes = 0;
    m_codedLimit = r.maxBandBytes;
    // Grey8 bands are cut from the page as luma bytes: no grey BGRx between.
    const bool ok = m_doc.renderPageBanded(
        r.page, r.width, r.height, r.maxBandBytes, grey,
        [&](const unsigned char* px, int stride, int firstRow, int rows, const PdfRender::PageGeometry& geometry) {
          writeFailed = !bandWithoutPaper(grey8 ? kTagGrey8Band : kTagBgrxBand, colour, runLength, firstRow, rows,
                                          stride, geometry.width, px);
          return !writeFailed;
        },
        grey8);
    if (writeFailed) return false;
    return reply(kTagEnd, ok, 0.0, 0.0);
  }

  bool imageInfo() {
    int w = 0, h = 0;
    if (!ImageDecode::storedSize(m_data, m_length, &w, &h)) return reply(kTagReply, false, 0.0, 0.0);
    if (ImageDecode::turnsSideways(ImageDecode::documentOrientation(m_data, m_length))) std::swap(w, h);
    return reply(kTagReply, true, w, h);
  }

  bool decodeImage(const RenderRequest& r) {
    const int orientation = ImageDecode::documentOrientation(m_data, m_length);
    ImageDecode::DecodedImage image;
    if (!image.decode(m_data, m_length)) return reply(kTagEnd, false, image.width(), image.height());
    const bool sideways = ImageDecode::turnsSideways(orientation);
    const int width = sideways ? image.height() : image.width();
    const int height = sideways ? image.width() : image.height();
    const std::size_t rowBytes = 4 * std::size_t(width);
    std::size_t rowsPerBand = rowBytes > r.maxBandBytes ? 1 : r.maxBandBytes / rowBytes;
    if (rowsPerBand > std::size_t(height)) rowsPerBand = std::size_t(height);
    const bool grey8 = r.format == kFormatGrey8;
    const bool grey = grey8 || r.format == kFormatGreyBgrx;
    const int greyStride = PdfRender::grey8Stride(width);
    platform::WipedBuffer rows, greyRows;
    if (!rows.grow(rowsPerBand * rowBytes) || (grey8 && !greyRows.grow(rowsPerBand * std::size_t(greyStride))))
      return reply(kTagEnd, false, width, height);
    for (int first = 0; first < height;) {
      const int n = int(std::min<std::size_t>(rowsPerBand, std::size_t(height - first)));
      ImageDecode::orientedBgrxRows(image, orientation, first, n, rows.data());
      if (grey) platform::lumaBgrx(rows.data(), rows.data(), std::size_t(n) * std::size_t(width));
      bool written;
      if (grey8) {
        PdfRender::packGrey8(rows.data(), int(rowBytes), width, n, greyRows.data());
        written = band(kTagGrey8Band, first, n, greyStride, greyRows.data());
      } else {
        written = band(kTagBgrxBand, first, n, int(rowBytes), rows.data());
      }
      if (!written) return false;  // the buffers and the image are wiped on the way out
      first += n;
    }
    rows.release();
    greyRows.release();
    return reply(kTagEnd, true, width, height);
  }

  const int m_in;
  RecordWriter m_out;
  const unsigned char* const m_data;
  const std::size_t m_length;
  const PdfRender::Document& m_doc;
  platform::WipedBuffer m_greyRows;  // a colour band's rows as grey8
  platform::WipedBuffer m_coded;     // grey8 rows run-length coded, waiting to go
  int m_codedFirst = 0, m_codedRows = 0, m_codedWidth = 0;
  std::size_t m_codedBytes = 0;  // their code, without its end mark
  std::size_t m_codedLimit = 0;  // the most rows' bytes a record may stand for
};

// "--probe=IPv4:PORT" (the last well-formed one), or the public DNS server.
void probeTarget(int argc, char** argv, std::string* host, std::string* port) {
  *host = kProbeHost;
  *port = kProbePort;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i] || std::strncmp(argv[i], "--probe=", 8) != 0) continue;
    const std::string v = argv[i] + 8;
    const std::size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) continue;
    const std::string h = v.substr(0, colon), p = v.substr(colon + 1);
    // Numbers only: the probe never asks a name server.
    if (h.find_first_not_of("0123456789.") != std::string::npos) continue;
    if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) continue;
    *host = h;
    *port = p;
  }
}

// Tries to connect out; returns true when it did, else the error in *err (0
// when no socket could even be made).
bool connectsOut(const std::string& host, const std::string& port, unsigned long* err) {
  *err = 0;
  std::vector<platform::SocketAddress> addrs;
  if (platform::resolveStream(host, port, &addrs) != 0) return false;
  const platform::SocketAddress* a = nullptr;
  for (const auto& x : addrs) {
    if (x.family == AF_INET) {
      a = &x;
      break;
    }
  }
  if (!a) return false;
  const platform::SocketHandle s = platform::openSocket(AF_INET, SOCK_STREAM, 0);
  if (s == platform::kInvalidSocket) return false;
  bool connected = false;
  if (!platform::setNonBlocking(s, true)) {
    *err = (unsigned long)platform::lastSocketError();
  } else {
    const platform::ConnectStart start = platform::startConnect(s, *a);
    *err = (unsigned long)platform::lastSocketError();
    if (start == platform::ConnectStart::Connected) {
      connected = true;
    } else if (start == platform::ConnectStart::InProgress) {
      if (platform::waitSocket(s, false, true, kProbeWaitMs) == 1) {
        int pending = 0;
        if (platform::pendingError(s, &pending)) {
          connected = pending == 0;
          *err = (unsigned long)pending;
        }
      }
    }
  }
  platform::closeSocket(s);
  if (connected) *err = 0;
  return connected;
}

int runSelfTest(int argc, char** argv) {
  // The probes try what a hostile document would, from where it would be:
  // inside the locked-down worker.
  PdfRender::available();
  if (!lockDown()) return kLockDownFailed;
  int escapes = 0;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string path = (!dataHome || !*dataHome || std::strlen(dataHome) >= 260)
                               ? std::string("/sandbox_escape_test.tmp")
                               : std::string(dataHome) + "/tarnwick/sandbox_escape_test.tmp";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fclose(f);
    std::remove(path.c_str());
    std::printf("FAIL  file-write   wrote to %s\n", path.c_str());
    ++escapes;
  } else {
    std::printf("ok    file-write   denied (%lu) %s\n", (unsigned long)errno, path.c_str());
  }
  std::string host, port;
  probeTarget(argc, argv, &host, &port);
  unsigned long err = 0;
  if (connectsOut(host, port, &err)) {
    ++escapes;
    std::printf("FAIL  network      connected out to %s:%s\n", host.c_str(), port.c_str());
    std::printf("\nSANDBOX LEAKY: %d of 2 escapes succeeded.\n", escapes);
    std::fflush(stdout);
    return escapes;
  }
  std::printf("ok    network      blocked (errno %lu)\n", err);
  if (escapes) {
    std::printf("\nSANDBOX LEAKY: %d of 2 escapes succeeded.\n", escapes);
  } else {
    std::printf("\nSANDBOX OK: neither escape succeeded.\n");
  }
  std::fflush(stdout);
  return escapes;
}

}  // namespace

bool isWorkerInvocation(int argc, char** argv) { return hasArg(argc, argv, "--render-worker", 1); }

int runWorker(int argc, char** argv) {
  // A node that goes away mid-band makes the write fail; the loop then ends.
  platform::ignoreBrokenPipes();
  if (hasArg(argc, argv, "--selftest", 1)) return runSelfTest(argc, argv);
  // Started before its document is known: the section arrives empty and is
  // filled and sealed by the node when it hands the document over.
  const bool awaiting = hasArg(argc, argv, "--await-document", 1);
  const Handles h = parseHandles(argc, argv);
  if (!h.complete(awaiting)) {
    std::fputs("[render-worker] missing handles\n", stderr);
    return 2;
  }
  const int in = fdOf(h.in), out = fdOf(h.out);
  platform::growPipe(out, kReplyPipeBytes);
  keepLargeBlocksInTheHeap();
  PdfRender::available();
  // What every first page needs (the library's tables, the font
  // configuration), done while no document waits for it.
  if (awaiting) PdfRender::warmUp();
  if (!lockDown()) return kLockDownFailed;
  std::size_t length = std::size_t(h.len);
  if (awaiting) {
    RenderRequest r;
    if (!readAll(in, &r, sizeof r, -1) || r.magic != kRequestMagic || r.op != kOpTakeDocument) return 0;
    // Only a section nobody can change any more is read as the document.
    if (!platform::sealedSectionSize(fdOf(h.sec), &length)) {
      std::fputs("[render-worker] the document section is not sealed\n", stderr);
      return 3;
    }
  }
  int err = 0;
  const unsigned char* data = platform::mapSectionReadOnly(fdOf(h.sec), length, &err);
  if (!data) {
    std::fprintf(stderr, "[render-worker] mmap failed: %lu\n", (unsigned long)err);
    return 3;
  }
  {
    PdfRender::Document doc(data, length);
    Worker(in, out, data, length, doc).serve();
    doc.close();
  }
  platform::unmapSection(data, length);
  PdfRender::shutdown();
  return 0;
}

}  // namespace RenderWorker
