// Documents through the confined worker: the same answers and pixels as
// rendering in this process, the escapes a hostile document would try, a
// start that fails closed, a worker that dies or lies, and nothing left over.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/luma.h"
#include "platform/render_sandbox.h"
#include "platform/run_length.h"
#include "render/image_decode.h"
#include "render/pdf_render.h"
#include "render/render_channel.h"
#include "render/render_protocol.h"
#include "render/sandboxed_document.h"
#include "support/image_writer.h"
#include "support/page_rows.h"
#include "support/pdf_writer.h"
#include "support/process_checks.h"
#include "support/test_support.h"
#include "support/text_pdf.h"
#include "support/tls_test_env.h"

using RenderWorker::SandboxedDocument;

namespace {

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The worker program for the test's documents, set back when the test ends.
struct WorkerProgram {
  explicit WorkerProgram(const std::string& path) { RenderWorker::setWorkerPathForTest(path); }
  ~WorkerProgram() {
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
    RenderWorker::setSelfTestArgumentsForTest({});
  }
};

class SandboxedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PdfRender::available()) << PdfRender::lastError();
    RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  }
  void TearDown() override { RenderWorker::setWorkerPathForTest(""); }
};

struct SandboxBand {
  int firstRow, rows, stride;
  PdfRender::BandFormat format;
};

// Every byte of a band stream, in order, and its bands.
// The page's rows (those sent as paper are paper here: see page()).
struct Collected {
  tw_test::PageRows rows;
  std::vector<SandboxBand> bands;
  int bgrxWidth = 0;  // above 0: a BGRx page, on which grey8 bands are widened
  PdfRender::BandSink sink() {
    return [this](const unsigned char* px, int stride, int firstRow, int n, const PdfRender::PageGeometry& g) {
      bands.push_back({firstRow, n, stride, g.format});
      if (g.format == PdfRender::RunLengthGrey8) {
        // Decoded, and padded as a grey8 band is.
        std::vector<unsigned char> decoded;
        EXPECT_TRUE(platform::runLengthDecode(px, g.codedBytes, decoded));
        EXPECT_EQ(decoded.size(), std::size_t(g.width) * std::size_t(n));
        decoded.resize(std::size_t(g.width) * std::size_t(n));
        const int padded = PdfRender::grey8Stride(g.width);
        std::vector<unsigned char> grey(std::size_t(padded) * std::size_t(n), 0);
        for (int r = 0; r < n; ++r)
          std::memcpy(grey.data() + std::size_t(r) * padded, decoded.data() + std::size_t(r) * g.width,
                      std::size_t(g.width));
        rows.add(grey.data(), padded, firstRow, n, true, bgrxWidth);
        return true;
      }
      rows.add(px, stride, firstRow, n, g.format == PdfRender::Grey8, bgrxWidth);
      return true;
    };
  }
  const std::vector<unsigned char>& page(int height, int stride) {
    rows.finish(height, stride);
    return rows.bytes;
  }
};

// What rendering in this process gives, packed to grey8 the way the worker
// packs it.
std::vector<unsigned char> renderBandsHere(const std::string& pdf, int page, int w, int h, std::size_t maxBand, bool grey,
                                      bool grey8) {
  PdfRender::Document doc(bytesOf(pdf), pdf.size());
  std::vector<unsigned char> all;
  EXPECT_TRUE(doc.renderPageBanded(page, w, h, maxBand, grey,
                                   [&](const unsigned char* px, int stride, int, int rows,
                                       const PdfRender::PageGeometry& g) {
                                     if (!grey8) {
                                       all.insert(all.end(), px, px + std::size_t(stride) * rows);
                                       return true;
                                     }
                                     std::vector<unsigned char> packed(std::size_t(PdfRender::grey8Stride(g.width)) * rows);
                                     PdfRender::packGrey8(px, stride, g.width, rows, packed.data());
                                     all.insert(all.end(), packed.begin(), packed.end());
                                     return true;
                                   }));
  return all;
}

// A page of text in the non-embedded Helvetica: drawn from a system font,
// which the worker must see inside its root.
const char* const kTextPage = "BT /F1 36 Tf 20 300 Td (Sandboxed fonts) Tj ET\n0 0 1 rg 20 20 100 60 re f\n";

bool hasInk(const std::vector<unsigned char>& bgrx) {
  for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4)
    if (bgrx[i] < 64 && bgrx[i + 1] < 64 && bgrx[i + 2] < 64) return true;
  return false;
}

// A listening Unix socket of the test, open to every user.
int unixListener(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) return -1;
  chmod(path.c_str(), 0777);
  return s;
}

// What the probe answers to its instruction: worked (1) or refused (0), with
// the errno; "died" when the worker was killed for trying.
struct Outcome {
  bool answered;
  double result, error;
  std::string message;
};
Outcome probe(const std::string& instruction) {
  SandboxedDocument doc(bytesOf(instruction), instruction.size());
  EXPECT_TRUE(doc.started) << doc.message;
  Outcome o{false, -1, -1, ""};
  // Straight over the pipes: the figures are the probe's, no page size.
  RenderWorker::RenderRequest request;
  request.op = RenderWorker::kOpPageSize;
  RenderWorker::RenderReply reply;
  const RenderWorker::ChannelFault fault = RenderWorker::exchange(doc.requestPipe, doc.replyPipe, request, &reply);
  o.answered = fault == RenderWorker::ChannelFault::None;
  if (o.answered) {
    o.result = reply.value1;
    o.error = reply.value2;
  }
  o.message = o.answered ? doc.message : RenderWorker::channelFaultText(fault);
  return o;
}

// A PNG that declares a huge size and holds it: one-bit grey rows of zeros,
// compressed (a few kilobytes), which decode to 4 bytes a pixel.
std::string hugePng(unsigned side) {
  auto be32 = [](unsigned v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    std::string c = type + body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data()), uInt(c.size()));
    return be32(unsigned(body.size())) + c + be32(unsigned(crc));
  };
  const std::size_t rowBytes = 1 + (side + 7) / 8;
  std::string idat;
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> row(rowBytes, 0), out(1 << 16);
  for (unsigned y = 0; y <= side; ++y) {
    const bool last = y == side;
    z.next_in = row.data();
    z.avail_in = last ? 0 : uInt(rowBytes);
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  const std::string ihdr = be32(side) + be32(side) + std::string{1, 0, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

}  // namespace

TEST_F(SandboxedDocumentTest, PdfAnswersAndBandsMatchInProcessRendering) {
  const std::string pdf =
      tw_test::pdfPages(300, 400, {kTextPage, "1 0 0 rg 0 0 150 200 re f 0 g 10 w 0 0 m 300 400 l S\n"},
                        "/ViewerPreferences << /PrintScaling /None >>");
  SandboxedDocument doc(bytesOf(pdf), pdf.size());
  ASSERT_TRUE(doc.started) << doc.message;
  EXPECT_STREQ(doc.message, "");
  EXPECT_EQ(doc.pageCount(), 2);
  EXPECT_TRUE(doc.asksActualSize());
  double w = 0, h = 0;
  EXPECT_TRUE(doc.pageSizePoints(1, &w, &h));
  EXPECT_EQ(w, 300.0);
  EXPECT_EQ(h, 400.0);
  // Past the end: refused, and the worker serves on.
  EXPECT_FALSE(doc.pageSizePoints(2, &w, &h));
  EXPECT_FALSE(doc.pageSizePoints(0, nullptr, &h));
  int iw = 0, ih = 0;
  EXPECT_FALSE(doc.imageInfo(&iw, &ih));
  EXPECT_TRUE(doc.started);

  struct Case {
    const char* name;
    int page;
    std::size_t maxBand;
    bool grey, grey8Ok;
    int stride;
    PdfRender::BandFormat format;
    bool runLength = false;  // grey8 rows may come run-length coded
  };
  const Case cases[] = {
      {"colour", 0, 100000, false, false, 4 * 601, PdfRender::Bgrx},
      {"grey as BGRx", 0, 2097152, true, false, 4 * 601, PdfRender::Bgrx},
      {"grey8", 1, 100000, true, true, 604, PdfRender::Grey8},
      {"grey8 not wanted in colour", 1, 2097152, false, true, 4 * 601, PdfRender::Bgrx},
      {"colour, its grey rows coded", 0, 100000, false, false, 4 * 601, PdfRender::Bgrx, true},
      {"grey8 coded", 1, 100000, true, true, 604, PdfRender::Grey8, true},
      {"grey as BGRx, never coded", 0, 2097152, true, false, 4 * 601, PdfRender::Bgrx, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    if (c.format == PdfRender::Bgrx) got.bgrxWidth = 601;
    doc.takeRunLength(c.runLength);
    EXPECT_TRUE(doc.renderPageBanded(c.page, 601, 800, c.maxBand, c.grey, got.sink(), c.grey8Ok));
    ASSERT_FALSE(got.bands.empty());
    int next = 0, coded = 0;
    for (const SandboxBand& b : got.bands) {
      EXPECT_GE(b.firstRow, next);
      if (b.format == PdfRender::RunLengthGrey8) {
        // Only where grey8 may come, and only when asked.
        ++coded;
        EXPECT_TRUE(c.runLength && (c.format == PdfRender::Grey8 || !c.grey));
        EXPECT_EQ(b.stride, 601);
        next = b.firstRow + b.rows;
        continue;
      }
      // A colour page's all-grey rows come as grey8.
      const bool shrunk = !c.grey && b.format == PdfRender::Grey8;
      EXPECT_EQ(b.stride, shrunk ? 604 : c.stride);
      if (!shrunk) {
        EXPECT_EQ(b.format, c.format);
      }
      next = b.firstRow + b.rows;
    }
    // The text's rows and the flat shapes' runs pay for their code.
    if (c.runLength && (c.format == PdfRender::Grey8 || !c.grey)) {
      EXPECT_GT(coded, 0);
    }
    EXPECT_LE(next, 800);
    const std::vector<unsigned char>& page = got.page(800, c.stride);
    EXPECT_TRUE(page == renderBandsHere(pdf, c.page, 601, 800, c.maxBand, c.grey, c.format == PdfRender::Grey8));
    if (c.page == 0 && !c.grey) {
      EXPECT_TRUE(hasInk(page)) << "the text was not drawn";
    }
  }
  // An empty sink asks nothing and costs nothing.
  EXPECT_FALSE(doc.renderPageBanded(0, 10, 10, 1 << 20, false, PdfRender::BandSink(), false));
  EXPECT_TRUE(doc.started);
  doc.shutdown();
  EXPECT_FALSE(doc.started);
  EXPECT_EQ(doc.pageCount(), -1);
  doc.shutdown();  // a second time: nothing to do
  EXPECT_FALSE(doc.process.running());
  EXPECT_EQ(doc.mapping, -1);
  EXPECT_EQ(doc.requestPipe, -1);
  EXPECT_EQ(doc.replyPipe, -1);
}

TEST_F(SandboxedDocumentTest, APageOfTextComesWhollyCodedAndNoiseAsItIs) {
  // Small text at 300 dpi: a row through a line of glyphs may code to more
  // than half its bytes, the rows between the lines to next to nothing, and
  // bands judged on such a row came as they are. Noise at one pixel a sample
  // codes to more than its bytes, and is given up.
  std::string noise;
  std::uint32_t seed = 7;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 256 * 256; ++i) {
    seed = seed * 1664525u + 1013904223u;
    noise += hex[seed >> 28];
    noise += hex[(seed >> 24) & 15];
  }
  const std::string noisePdf =
      tw_test::pdfPages(256, 256, {"q 256 0 0 256 0 0 cm BI /W 256 /H 256 /CS /G /BPC 8 /F /AHx ID\n" + noise +
                                   ">\nEI Q\n"});
  struct Case {
    const char* name;
    std::string pdf;
    int width, height;
    bool grey;
    bool coded;  // every band with ink comes coded, or none does
  };
  const Case cases[] = {
      {"text in grey", tw_test::textPdf(1), 2480, 3508, true, true},
      {"text in colour", tw_test::textPdf(1), 2480, 3508, false, true},
      {"noise in grey", noisePdf, 256, 256, true, false},
      {"noise in colour", noisePdf, 256, 256, false, false},
  };
  constexpr std::size_t kBand = std::size_t(2) << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxedDocument doc(bytesOf(c.pdf), c.pdf.size());
    ASSERT_TRUE(doc.started) << doc.message;
    doc.takeRunLength(true);
    Collected got;
    if (!c.grey) got.bgrxWidth = c.width;
    ASSERT_TRUE(doc.renderPageBanded(0, c.width, c.height, kBand, c.grey, got.sink(), c.grey));
    int coded = 0, inked = 0, mostRows = 0;
    for (const SandboxBand& b : got.bands) {
      ++inked;
      if (b.format != PdfRender::RunLengthGrey8) continue;
      ++coded;
      mostRows = std::max(mostRows, b.rows);
      EXPECT_LE(std::size_t(b.rows) * std::size_t(c.width), kBand);
    }
    ASSERT_GT(inked, 0);
    EXPECT_EQ(coded, c.coded ? inked : 0) << inked << " bands with ink";
    // Coded rows that follow each other come as one record, past the rows
    // the worker draws at a time, and so do the short runs of paper between
    // them (the space between lines): only a long run of paper, or a record
    // as large as a band may be, ends one.
    if (c.coded) {
      EXPECT_GT(std::size_t(mostRows), kBand / (4 * std::size_t(c.width)));
      for (std::size_t i = 1; i < got.bands.size(); ++i) {
        const SandboxBand& a = got.bands[i - 1];
        const int gap = got.bands[i].firstRow - (a.firstRow + a.rows);
        EXPECT_TRUE(gap == 0 || gap >= 64 || std::size_t(a.rows + gap) * std::size_t(c.width) > kBand)
            << "rows " << a.firstRow << "-" << a.firstRow + a.rows << " and paper for " << gap << " rows";
      }
    }
    const int stride = c.grey ? PdfRender::grey8Stride(c.width) : 4 * c.width;
    EXPECT_TRUE(got.page(c.height, stride) == renderBandsHere(c.pdf, 0, c.width, c.height, kBand, c.grey, c.grey));
  }
}

TEST_F(SandboxedDocumentTest, A300DpiPageAndA50MBDocumentFitTheWorkersMemory) {
  // A4 at 300 dpi is 2480 x 3508, 35 MB as BGRx; the 50 MB of padding sit in
  // a stream no page uses. The document is mapped, not copied, in the worker.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.276 841.89] /Contents 5 0 R "
                                   "/Resources << /Font << /F1 3 0 R >> >> >>",
                                   tw_test::pdfStream("", kTextPage),
                                   tw_test::pdfStream("", std::string(std::size_t(50) << 20, 'x'))};
  const std::string pdf = tw_test::pdfFile(objs);
  ASSERT_GT(pdf.size(), std::size_t(50) << 20);
  SandboxedDocument doc(bytesOf(pdf), pdf.size());
  ASSERT_TRUE(doc.started) << doc.message;
  EXPECT_EQ(doc.pageCount(), 1);
  Collected got;
  got.bgrxWidth = 2480;
  ASSERT_TRUE(doc.renderPageBanded(0, 2480, 3508, 2097152, false, got.sink(), false)) << doc.message;
  const std::vector<unsigned char>& page = got.page(3508, 2480 * 4);
  EXPECT_EQ(page.size(), std::size_t(2480) * 3508 * 4);
  EXPECT_TRUE(page == renderBandsHere(pdf, 0, 2480, 3508, 2097152, false, false));
}

// A page of very many shapes (a plan, a map, a plot of many points): 400,000
// squares, a megabyte of PDF. Kept as a record of its drawing operations it
// would take over 400 MB, past what the worker may hold; drawn, it takes its
// pixels. It prints as it draws, in bands.
TEST_F(SandboxedDocumentTest, APageOfVeryManyShapesPrintsAsItDraws) {
  std::string content;
  for (int i = 0; i < 400000; ++i) {
    char op[48];
    snprintf(op, sizeof op, "%.1f %.1f 0.6 0.6 re f\n", 10 + (i % 600) * 0.9, 10 + (i / 600) * 1.1);
    content += op;
  }
  uLongf packedSize = compressBound(uLong(content.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(content.data()),
                     uLong(content.size())),
            Z_OK);
  packed.resize(packedSize);
  const std::string pdf = tw_test::pdfFile({"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                                            tw_test::pdfStream("/Filter /FlateDecode", packed)});
  SandboxedDocument doc(bytesOf(pdf), pdf.size());
  ASSERT_TRUE(doc.started) << doc.message;
  const int w = 1275, h = 1650;  // Letter at 150 dpi
  Collected got;
  got.bgrxWidth = w;
  ASSERT_TRUE(doc.renderPageBanded(0, w, h, std::size_t(64) * w * 4, false, got.sink(), false)) << doc.message;
  EXPECT_GT(got.bands.size(), 10u);
  // Here, unconfined, in one band.
  EXPECT_TRUE(got.page(h, w * 4) == renderBandsHere(pdf, 0, w, h, std::size_t(w) * h * 4, false, false));
}

TEST_F(SandboxedDocumentTest, ImagesMatchTheDecoderInThisProcess) {
  tw_test::Rgba px;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      px.insert(px.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y), std::uint8_t(x < 320 ? 255 : 100)});
  const std::string jpeg = tw_test::withExifOrientation(tw_test::writeJpeg(640, 480, px, 80), 8, true);
  const std::string png = tw_test::writePng(640, 480, px);
  struct Case {
    const char* name;
    std::string bytes;
    int width, height, orientation;
  };
  for (const Case& c : {Case{"JPEG turned by EXIF 8", jpeg, 480, 640, 8}, Case{"PNG with alpha", png, 640, 480, 1}}) {
    SCOPED_TRACE(c.name);
    ImageDecode::DecodedImage here;
    ASSERT_TRUE(here.decode(bytesOf(c.bytes), c.bytes.size()));
    std::vector<unsigned char> expected(std::size_t(c.width) * c.height * 4);
    ImageDecode::orientedBgrxRows(here, c.orientation, 0, c.height, expected.data());
    std::vector<unsigned char> grey(expected.size());
    platform::lumaBgrx(expected.data(), grey.data(), std::size_t(c.width) * c.height);

    SandboxedDocument doc(bytesOf(c.bytes), c.bytes.size());
    ASSERT_TRUE(doc.started) << doc.message;
    EXPECT_EQ(doc.pageCount(), -1);
    EXPECT_FALSE(doc.asksActualSize());
    int w = 0, h = 0;
    EXPECT_TRUE(doc.imageInfo(&w, &h));
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_FALSE(doc.imageInfo(nullptr, &h));
    Collected colour, greyBands;
    EXPECT_TRUE(doc.decodeImageBanded(2097152, false, colour.sink(), false));
    EXPECT_TRUE(colour.rows.bytes == expected);
    // Image decoding asks grey as BGRx: grey8 only when both are wanted.
    EXPECT_TRUE(doc.decodeImageBanded(100000, true, greyBands.sink(), false));
    EXPECT_TRUE(greyBands.rows.bytes == grey);
    EXPECT_GT(greyBands.bands.size(), 1u);
    for (const SandboxBand& b : greyBands.bands) EXPECT_EQ(b.format, PdfRender::Bgrx);
  }
}

TEST_F(SandboxedDocumentTest, EscapesAreRefusedOrEndTheWorker) {
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  const std::string secret = tw_test::testRoot() + "/home/secret.txt";
  ASSERT_TRUE(tw_test::writeFile(secret, "the test's own file"));
  ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
  int port = 0;
  const int tcp = tw_test::silentListener(&port);
  ASSERT_GE(tcp, 0);
  const std::string socketPath = tw_test::testRoot() + "/tmp/listener.sock";
  const int unixSocket = unixListener(socketPath);
  ASSERT_GE(unixSocket, 0);
  struct Case {
    std::string instruction;
    int error;  // the refusal's errno; 0: the worker is killed for trying
  };
  const Case cases[] = {
      {"read " + secret, ENOENT},
      {"read /etc/passwd", ENOENT},
      {"create /tmp/escape", EACCES},
      {"create /proc/escape", EACCES},
      {"connect-inet " + std::to_string(port), EACCES},
      {"connect-unix " + socketPath, EACCES},
      {"environ " + std::to_string(getpid()), ENOENT},
      {"exec /bin/true", 0},
      {"fork", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    const Outcome o = probe(c.instruction);
    if (c.error == 0) {
      EXPECT_FALSE(o.answered);
      EXPECT_EQ(o.message, "worker died");
    } else {
      ASSERT_TRUE(o.answered) << o.message;
      EXPECT_EQ(o.result, 0.0) << "the attempt worked";
      EXPECT_EQ(o.error, double(c.error));
    }
  }
  // The controls: the probe can read what the worker may read, and the
  // listeners do take connections.
  EXPECT_EQ(probe("read /etc/ld.so.cache").result + probe("read /etc/fonts/fonts.conf").result, 2.0);
  const int s = tw_test::connectLoopback(port, 0);
  EXPECT_GE(s, 0);
  close(s);
  close(tcp);
  close(unixSocket);
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, TheWorkerGetsNoEnvironmentAndOnlyItsSixDescriptors) {
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  setenv("TARNWICK_TURN_CREDENTIAL", "turn-secret", 1);
  setenv("TARNWICK_TURN_USERNAME", "turn-user", 1);
  setenv("TW_SANDBOX_MARKER", "marker", 1);
  for (const char* name : {"TARNWICK_TURN_CREDENTIAL", "TARNWICK_TURN_USERNAME", "TW_SANDBOX_MARKER", "HOME"})
    EXPECT_EQ(probe(std::string("env ") + name).result, 0.0) << name;
  // Nothing but the fixed list.
  EXPECT_EQ(probe("envcount").result, double(RenderWorker::documentEnvironment().size()));
  for (const std::string& kv : RenderWorker::documentEnvironment())
    EXPECT_EQ(probe("env " + kv.substr(0, kv.find('='))).result, 1.0) << kv;

  // While a document is open, its worker holds exactly 0-5, and the node
  // nothing of it beyond its three ends and the pidfd.
  const int before = tw_test::openDescriptorCount();
  const std::string hold = "hold";
  SandboxedDocument doc(bytesOf(hold), hold.size());
  ASSERT_TRUE(doc.started) << doc.message;
  ASSERT_EQ(doc.pageCount(), 1);  // the probe's answer: it is up and locked down
  EXPECT_EQ(tw_test::descriptorsOf(doc.process.pid), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(tw_test::openDescriptorCount(), before + 4);
  doc.shutdown();
  EXPECT_EQ(tw_test::openDescriptorCount(), before);
  unsetenv("TARNWICK_TURN_CREDENTIAL");
  unsetenv("TARNWICK_TURN_USERNAME");
  unsetenv("TW_SANDBOX_MARKER");
}

TEST_F(SandboxedDocumentTest, EveryFailingStepFailsTheDocumentClosed) {
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  const std::string doc = "hold";
  for (int s = int(platform::SandboxStep::Namespaces); s <= int(platform::SandboxStep::Exec); ++s) {
    SCOPED_TRACE(platform::sandboxStepName(platform::SandboxStep(s)));
    platform::failSandboxStepForTest(platform::SandboxStep(s));
    testing::internal::CaptureStderr();
    const int before = tw_test::openDescriptorCount();
    {
      SandboxedDocument d(bytesOf(doc), doc.size());
      EXPECT_FALSE(d.started);
      EXPECT_STREQ(d.message, "sandboxed spawn failed");
      EXPECT_EQ(d.pageCount(), -1);
      EXPECT_EQ(tw_test::openDescriptorCount(), before);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    platform::failSandboxStepForTest(platform::SandboxStep::None);
    EXPECT_NE(err.find("[render-worker] sandboxed spawn failed (" + std::to_string(ECANCELED) +
                       "); the document is not rendered in the node\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(tw_test::childProcessCount(), 0);
  }
}

TEST_F(SandboxedDocumentTest, StartsThatCannotBeginLeaveNothingOpen) {
  const int before = tw_test::openDescriptorCount();
  SandboxedDocument empty(bytesOf("x"), 0);
  EXPECT_FALSE(empty.started);
  EXPECT_STREQ(empty.message, "empty document");
  EXPECT_EQ(empty.mapping, -1);
  SandboxedDocument none(nullptr, 10);
  EXPECT_STREQ(none.message, "empty document");
  EXPECT_EQ(tw_test::openDescriptorCount(), before);
  {
    WorkerProgram missing(tw_test::testRoot() + "/no/tarnwick_render");
    const std::string pdf = tw_test::pdfPages(100, 100, {""});
    SandboxedDocument d(bytesOf(pdf), pdf.size());
    EXPECT_FALSE(d.started);
    EXPECT_STREQ(d.message, "tarnwick_render not found beside the node");
    EXPECT_EQ(d.mapping, -1);
    EXPECT_EQ(d.requestPipe, -1);
    EXPECT_EQ(d.replyPipe, -1);
    EXPECT_EQ(tw_test::openDescriptorCount(), before);
    EXPECT_EQ(RenderWorker::runSandboxSelfTest(), -1);
  }
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, AWorkerKilledWhileRenderingIsDeadAtOnce) {
  const std::string pdf = tw_test::pdfPages(595, 842, {kTextPage});
  SandboxedDocument doc(bytesOf(pdf), pdf.size());
  ASSERT_TRUE(doc.started) << doc.message;
  int bands = 0;
  std::chrono::steady_clock::time_point killedAt;
  const bool ok = doc.renderPageBanded(
      0, 2480, 3508, 2097152, false,
      [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
        if (bands++ == 0) {
          kill(doc.process.pid, SIGKILL);
          killedAt = std::chrono::steady_clock::now();
        }
        return true;
      },
      false);
  const auto took = std::chrono::steady_clock::now() - killedAt;
  EXPECT_FALSE(ok);
  EXPECT_STREQ(doc.message, "worker died");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_LT(bands, 17);  // the page has 17 bands of 2 MiB
  EXPECT_FALSE(doc.started);
  EXPECT_EQ(doc.pageCount(), -1);
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, AWorkerThatLiesIsGivenUp) {
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  auto band = [](std::uint32_t tag, int firstRow, int rows, int stride, std::uint32_t byteCount) {
    RenderWorker::BandHeader b;
    b.tag = tag;
    b.firstRow = firstRow;
    b.rows = rows;
    b.stride = stride;
    b.byteCount = byteCount;
    return std::string(reinterpret_cast<const char*>(&b), sizeof b);
  };
  // The request: page 0 at 10 x 20 pixels, bands of at most 200 bytes
  // (five BGRx rows of 40 bytes).
  struct Case {
    const char* name;
    std::string reply;
    const char* message;
  };
  const Case cases[] = {
      {"no rows", band(10, 0, 0, 40, 0), "worker sent a malformed band"},
      {"rows past the height", band(10, 18, 5, 40, 200), "worker sent a malformed band"},
      {"more bytes than a band holds", band(10, 0, 6, 40, 240), "worker sent a malformed band"},
      {"a grey8 band of too short a stride", band(13, 0, 5, 8, 40), "worker sent a malformed band"},
      {"tag 99", std::string("\x63\0\0\0", 4) + std::string(16, '\0'), "worker sent an unknown tag"},
      {"a plain reply where a band is due", std::string("\x0c\0\0\0", 4) + std::string(20, '\0'),
       "worker sent an unknown tag"},
      {"silence, then the end of the pipe", "", "worker died"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = "raw " + c.reply;
    SandboxedDocument d(bytesOf(doc), doc.size());
    ASSERT_TRUE(d.started) << d.message;
    if (std::string(c.name) == "silence, then the end of the pipe") {
      // The probe answers nothing to its first request, then ends.
      kill(d.process.pid, SIGKILL);
    }
    int seen = 0;
    EXPECT_FALSE(d.renderPageBanded(0, 10, 20, 200, false,
                                    [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
                                      ++seen;
                                      return true;
                                    },
                                    false));
    EXPECT_EQ(seen, 0);
    EXPECT_STREQ(d.message, c.message);
    EXPECT_FALSE(d.started);
    // Given up: later calls fail at once, with the pipes already closed.
    EXPECT_EQ(d.requestPipe, -1);
    EXPECT_FALSE(d.process.running());
    EXPECT_EQ(d.pageCount(), -1);
    int w = 0, h = 0;
    EXPECT_FALSE(d.decodeImageBanded(200, false, [](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
      return true;
    }, false));
    EXPECT_FALSE(d.imageInfo(&w, &h));
    EXPECT_STREQ(d.message, c.message);
  }
  // Values no int holds, as the page count or an image size, count as no answer.
  RenderWorker::RenderReply huge;
  huge.ok = 1;
  huge.value1 = 1e300;
  huge.value2 = std::nan("");
  const std::string doc = "raw " + std::string(reinterpret_cast<const char*>(&huge), sizeof huge);
  SandboxedDocument a(bytesOf(doc), doc.size());
  EXPECT_EQ(a.pageCount(), -1);
  SandboxedDocument b(bytesOf(doc), doc.size());
  int w = 7, h = 7;
  EXPECT_FALSE(b.imageInfo(&w, &h));
}

TEST_F(SandboxedDocumentTest, ASinkThatStopsEndsTheDocumentsUse) {
  const std::string pdf = tw_test::pdfPages(100, 100, {kTextPage});
  SandboxedDocument doc(bytesOf(pdf), pdf.size());
  ASSERT_TRUE(doc.started);
  int bands = 0;
  EXPECT_FALSE(doc.renderPageBanded(0, 100, 1000, 4000, false,
                                    [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
                                      return ++bands < 3;
                                    },
                                    false));
  EXPECT_EQ(bands, 3);
  // The rest of the stream is still in the pipe: nothing more is asked.
  EXPECT_FALSE(doc.started);
  EXPECT_STREQ(doc.message, "band stream stopped early");
  EXPECT_EQ(doc.pageCount(), -1);
  EXPECT_FALSE(doc.process.running());
}

TEST_F(SandboxedDocumentTest, AWorkerLetGoEndsByItselfAndAnswersNothingMore) {
  const std::string pdf = tw_test::pdfPages(100, 100, {kTextPage});
  const int before = tw_test::openDescriptorCount();
  {
    SandboxedDocument doc(bytesOf(pdf), pdf.size());
    ASSERT_TRUE(doc.started);
    ASSERT_EQ(doc.pageCount(), 1);
    doc.letGo();
    EXPECT_FALSE(doc.started);
    EXPECT_EQ(doc.pageCount(), -1);
    // It quits on its own: no kill is needed to end it.
    EXPECT_TRUE(platform::waitSandboxed(doc.process, 20000));
    doc.shutdown();
    EXPECT_FALSE(doc.process.running());
  }
  EXPECT_EQ(tw_test::openDescriptorCount(), before);
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, ManyDocumentsAtOnceLeaveNothingBehind) {
  const std::string pdf = tw_test::pdfPages(100, 100, {kTextPage, ""});
  const std::string png = tw_test::writePng(3, 2, tw_test::Rgba(24, 200));
  const int before = tw_test::openDescriptorCount();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string& bytes = (t + i) % 2 ? png : pdf;
        SandboxedDocument d(bytesOf(bytes), bytes.size());
        int w = 0, h = 0;
        const bool right = &bytes == &pdf ? d.pageCount() == 2 : d.imageInfo(&w, &h) && w == 3 && h == 2;
        if (d.started && right) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(tw_test::openDescriptorCount(), before);
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, AHugeImageIsRefusedAndTheNodeUnharmed) {
  const std::string png = hugePng(20000);
  ASSERT_LT(png.size(), std::size_t(1) << 20);
  SandboxedDocument doc(bytesOf(png), png.size());
  ASSERT_TRUE(doc.started) << doc.message;
  int w = 0, h = 0;
  EXPECT_TRUE(doc.imageInfo(&w, &h));
  EXPECT_EQ(w, 20000);
  int bands = 0;
  EXPECT_FALSE(doc.decodeImageBanded(2097152, false,
                                     [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) {
                                       ++bands;
                                       return true;
                                     },
                                     false));
  EXPECT_EQ(bands, 0);
  // Refused by the decoder (the worker serves on), or the worker ended.
  const std::string message = doc.message;
  EXPECT_TRUE(message.empty() || message == "worker died") << message;
  if (message.empty()) {
    EXPECT_TRUE(doc.imageInfo(&w, &h));
  }
  // A small document right after is served as ever.
  const std::string small = tw_test::writePng(3, 2, tw_test::Rgba(24, 200));
  SandboxedDocument next(bytesOf(small), small.size());
  EXPECT_TRUE(next.imageInfo(&w, &h));
  EXPECT_EQ(w, 3);
}

TEST_F(SandboxedDocumentTest, TheSelfTestReportsTheWorkersCountOrNoAnswer) {
  // The real worker, confined: both probes fail though the folder is
  // writable and the listener live.
  const std::string dataHome = tw_test::makeTempDir("selftest-data");
  ASSERT_EQ(mkdir((dataHome + "/tarnwick").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dataHome.c_str(), 0777), 0);
  setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  int port = 0;
  const int l = tw_test::silentListener(&port);
  ASSERT_GE(l, 0);
  RenderWorker::setSelfTestArgumentsForTest({"--probe=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(RenderWorker::runSandboxSelfTest(), 0);
  close(l);
  EXPECT_FALSE(tw_test::fileExists(dataHome + "/tarnwick/sandbox_escape_test.tmp"));

  WorkerProgram fake(TW_SANDBOX_PROBE_EXE);
  struct Case {
    const char* argument;
    int result;
  };
  for (const Case& c : {Case{"--fake-exit=2", 2}, Case{"--fake-exit=1", 1}, Case{"--fake-exit=0", 0},
                        Case{"--fake-exit=3", -1}}) {
    RenderWorker::setSelfTestArgumentsForTest({c.argument});
    EXPECT_EQ(RenderWorker::runSandboxSelfTest(), c.result) << c.argument;
  }
  // A worker that hangs is given 30 s, then killed.
  RenderWorker::setSelfTestArgumentsForTest({"--fake-hang"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RenderWorker::runSandboxSelfTest(), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(29900));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST(SandboxSelfTestRunMode, TheNodeFindsItsWorkerAndReportsItContained) {
  // The worker beside the node, confined as for documents. Its network probe
  // never leaves: the worker has no network and may not even make a socket.
  const tw_test::RunResult r = tw_test::runProgram(TW_NODE_EXE, {"--sandbox-selftest"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[sandbox] CONTAINED: no escape succeeded\n"), std::string::npos) << r.err;
}

TEST_F(SandboxedDocumentTest, AWorkerTakesNoMoreMemoryOrThreadsThanItsBounds) {
  // What a worker running an attacker's code would grab, touched page by
  // page: none of it beyond the worker's bounds.
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  struct Case {
    const char* instruction;
    double result;  // 1 it got it, 0 refused
    int error;
  };
  const Case cases[] = {
      {"map-shared 300", 0, EPERM},     // shared anonymous memory is no data
      {"map-growsdown 300", 0, EPERM},  // nor is memory that grows down
      {"map-private 300", 0, ENOMEM},   // past the data limit
      {"reserve 2048", 0, ENOMEM},      // past the address-space limit, untouched
      {"map-exec", 0, EPERM},           // no new executable memory
      {"protect-exec", 0, EPERM},
      // Mapped without write access (no data), then made writable and filled:
      // the kernel skips its data check when the map is over half the address
      // limit.
      {"protect-write 700", 0, EPERM},
      {"populate-write 700", 0, EPERM},
      // glibc's own thread stacks are made writable after they are mapped.
      {"threads-glibc 1", 0, EPERM},
      // The controls: what a renderer does use.
      {"map-private 64", 1, 0},
      {"reserve 256", 1, 0},
      {"threads 2", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    const Outcome o = probe(c.instruction);
    ASSERT_TRUE(o.answered) << o.message;
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.error, double(c.error));
  }
  // Threads: no more than the task limit, the main one included, however
  // small their stacks.
  const Outcome t = probe("threads 200");
  ASSERT_TRUE(t.answered) << t.message;
  EXPECT_EQ(t.result, double(platform::kSandboxTaskLimit - 1));
  EXPECT_EQ(t.error, double(EAGAIN));
  EXPECT_EQ(tw_test::childProcessCount(), 0);
}

TEST_F(SandboxedDocumentTest, FiguresNoPageOrDocumentCouldHaveAreNoAnswer) {
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  auto reply = [](double v1, double v2) {
    RenderWorker::RenderReply r;
    r.ok = 1;
    r.value1 = v1;
    r.value2 = v2;
    return "raw " + std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  // Page sizes in points.
  struct Size {
    double w, h;
    bool usable;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Size& c : {Size{595, 842, true}, Size{1, 100000, true}, Size{std::nan(""), 842, false},
                        Size{595, std::nan(""), false}, Size{inf, 842, false}, Size{0, 842, false},
                        Size{-595, 842, false}, Size{0.5, 842, false}, Size{595, 1e300, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::string doc = reply(c.w, c.h);
    SandboxedDocument d(bytesOf(doc), doc.size());
    double w = -1, h = -1;
    EXPECT_EQ(d.pageSizePoints(0, &w, &h), c.usable);
    if (c.usable) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    } else {
      EXPECT_EQ(w, -1.0) << "an unusable figure is never handed on";
    }
    EXPECT_TRUE(d.started);  // a wrong figure is a failed page, not a dead worker
  }
  // A page count the document's bytes could not hold is no count. This
  // document is 28 bytes: at most 7 pages.
  struct Count {
    double pages;
    int counted;
  };
  for (const Count& c : {Count{7, 7}, Count{8, -1}, Count{2147483647, -1}, Count{0, 0}}) {
    SCOPED_TRACE(c.pages);
    const std::string doc = reply(c.pages, 0);
    ASSERT_EQ(doc.size(), 28u);
    SandboxedDocument d(bytesOf(doc), doc.size());
    EXPECT_EQ(d.pageCount(), c.counted);
  }
}

TEST_F(SandboxedDocumentTest, AWorkerThatTricklesItsAnswerIsGivenUpAtTheLimit) {
  // Valid bands, a byte every 10 ms: no single wait ever runs out, so only a
  // limit on the whole answer ends it.
  WorkerProgram probeWorker(TW_SANDBOX_PROBE_EXE);
  const std::string stall = "stall 10 10 20";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "an image" : "a page");
    SandboxedDocument d(bytesOf(stall), stall.size());
    ASSERT_TRUE(d.started) << d.message;
    d.setAnswerLimit(500);
    int bands = 0;
    auto sink = [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return ++bands > 0; };
    const auto start = std::chrono::steady_clock::now();
    const bool ok = image ? d.decodeImageBanded(2097152, false, sink, false)
                          : d.renderPageBanded(0, 10, 20, 2097152, false, sink, false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok);
    EXPECT_STREQ(d.message, "worker took too long to answer");
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_LT(bands, 20);
    EXPECT_FALSE(d.process.running());
  }
  // A plain reply trickled the same way (24 bytes, 240 ms) within its limit
  // is read; past it, the worker is given up.
  const std::string slowReply = "stall 10 595 842";
  for (long long limit : {2000LL, 100LL}) {
    SCOPED_TRACE(limit);
    SandboxedDocument d(bytesOf(slowReply), slowReply.size());
    d.setAnswerLimit(limit);
    double w = 0, h = 0;
    EXPECT_EQ(d.pageSizePoints(0, &w, &h), limit > 1000);
    EXPECT_EQ(d.started, limit > 1000);
  }
}
