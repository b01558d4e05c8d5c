// The render worker program, started for real with its carriers on
// descriptors 3, 4 and 5 and spoken to through the node's channel code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"
#include "render/image_decode.h"
#include "render/pdf_render.h"
#include "render/render_channel.h"
#include "render/render_protocol.h"
#include "support/image_writer.h"
#include "support/page_rows.h"
#include "support/pdf_writer.h"
#include "support/test_support.h"
#include "support/tls_test_env.h"
#include "support/waiting.h"
#include "support/worker_process.h"

using namespace RenderWorker;
using tw_test::WorkerProcess;

namespace {

// Compared whole with the error stream, so a changed word in the program's usage text has to be
// changed here too.
const char* const kUsage =
    "tarnwick_render: internal component, launched by the node.\nIt expects --render-worker and inherited handles.\n";

// Operations that need no page or size leave the rest at 0. The magic keeps the default of
// RenderRequest; a test that wants a wrong one sets it afterwards.
RenderRequest request(std::uint32_t op, int page = 0, int width = 0, int height = 0, std::uint32_t maxBandBytes = 0,
                      std::uint32_t format = 0) {
  RenderRequest r;
  r.op = op;
  r.page = page;
  r.width = width;
  r.height = height;
  r.maxBandBytes = maxBandBytes;
  r.format = format;
  return r;
}

// One band as the sink got it. The pixels are copied, padding included, so that tests can look at
// them after the stream has ended.
struct Band {
  int firstRow, rows, stride;
  PdfRender::BandFormat format;
  std::vector<unsigned char> pixels;
};

struct Stream {
  BandStreamResult result;
  std::vector<Band> bands;
  // All rows as sent, one after another; with height, rows sent as paper
  // are paper white here.
  int bgrxWidth = 0;  // a colour page's width: its grey8 bands are widened to BGRx
  // Without a height each band is put at the next free row, so gaps close up and a row sent as
  // paper is missing from the result. With a height each band goes to its own first row and finish
  // completes the page to that height. Tests that expect no paper use the first form: a missing
  // row then makes the comparison fail.
  std::vector<unsigned char> bytes(int height = -1) const {
    tw_test::PageRows page;
    for (const Band& b : bands)
      page.add(b.pixels.data(), b.stride, height >= 0 ? b.firstRow : page.nextRow, b.rows,
               b.format == PdfRender::Grey8, bgrxWidth);
    if (height >= 0) page.finish(height, 0);
    return page.bytes;
  }
};

// Sends one request and collects its bands. With stopAfter 1 the first band makes the size 1, 1 <
// 1 is false and the stream stops there; a negative value takes everything.
Stream stream(WorkerProcess& w, const RenderRequest& r, int stopAfter = -1) {
  Stream s;
  // Set for colour pages alone, where grey8 bands can stand between BGRx ones and have to be
  // widened to be comparable. In a grey8 request the width stays 0 and the rows remain one byte a
  // pixel.
  if (r.format == kFormatColour) s.bgrxWidth = r.width;
  s.result = streamBands(w.requestFd(), w.replyFd(), r,
                         [&](const unsigned char* px, int stride, int firstRow, int rows,
                             const PdfRender::PageGeometry& g) {
                           EXPECT_EQ(g.width, r.width);
                           EXPECT_EQ(g.height, r.height);
                           // Stride x rows bytes, the padding at the end of grey8 rows among them,
                           // which some tests check for zeros.
                           s.bands.push_back({firstRow, rows, stride, g.format,
                                              std::vector<unsigned char>(px, px + size_t(stride) * rows)});
                           return stopAfter < 0 || int(s.bands.size()) < stopAfter;
                         });
  return s;
}

RenderReply ask(WorkerProcess& w, const RenderRequest& r) {
  RenderReply reply;
  // Neither 0 nor 1, so a reply that was not filled in cannot pass for a refusal or a success.
  reply.ok = 99;
  EXPECT_EQ(exchange(w.requestFd(), w.replyFd(), r, &reply), ChannelFault::None);
  return reply;
}

// Starts a worker on a document with its true length among the arguments. The ASSERT leaves just
// this helper: after a failed start the calling test goes on and fails at its first exchange.
void startOn(WorkerProcess& w, const std::string& doc) {
  ASSERT_TRUE(w.start(TW_RENDER_EXE, doc, WorkerProcess::handleArgs(doc.size())));
}

// The worker wrote nothing more and closed its end, then exited with 0.
void expectQuietExit(WorkerProcess& w) {
  char c;
  // 0 is the end of the pipe; a 1 would mean that a byte was sent. The wait of 20 s keeps a worker
  // that hangs from blocking the test here.
  EXPECT_EQ(platform::readSome(w.replyFd(), &c, 1, 20000), 0) << "the worker answered";
  EXPECT_EQ(w.wait(), 0);
}

// Renders in this process what the worker is asked, with the grey8 packing
// the worker does.
std::vector<unsigned char> renderHere(const std::string& pdf, const RenderRequest& r) {
  // Serves as the expected value for the worker's bytes, so it has to pass the same page, size and
  // band limit to the renderer.
  EXPECT_TRUE(PdfRender::available()) << PdfRender::lastError();
  PdfRender::Document doc(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
  std::vector<unsigned char> all;
  const bool grey8 = r.format == kFormatGrey8;
  // Both grey formats are rendered in grey; they differ in how the rows are packed afterwards.
  EXPECT_TRUE(doc.renderPageBanded(r.page, r.width, r.height, r.maxBandBytes, r.format != kFormatColour,
                                   [&](const unsigned char* px, int stride, int, int rows,
                                       const PdfRender::PageGeometry& g) {
                                     if (!grey8) {
                                       // BGRx rows are taken as they come, grey or colour.
                                       all.insert(all.end(), px, px + size_t(stride) * rows);
                                       return true;
                                     }
                                     // Packing goes from four bytes a pixel to one, with each row
                                     // padded to grey8Stride: 3 pixels are 12 bytes before and 4
                                     // after.
                                     std::vector<unsigned char> packed(size_t(PdfRender::grey8Stride(g.width)) * rows);
                                     PdfRender::packGrey8(px, stride, g.width, rows, packed.data());
                                     all.insert(all.end(), packed.begin(), packed.end());
                                     return true;
                                   }));
  return all;
}

// A page of 100 x 600 that is hard to render alike by chance: hairlines, filled boxes and text.
// The last strip, from x 96 to 100 over the full height, touches each row.
std::string busyPage() {
  std::string c = "0 w 0 0 1 RG\n";
  // Line i runs from (5, 5 + 12.3 i) to (90, 11.7 i), so the slope changes from line to line and
  // the edges fall between pixels. The last ones lie above the page's 600 and are clipped.
  for (int i = 0; i < 60; ++i) c += "5 " + std::to_string(5 + i * 12.3) + " m 90 " + std::to_string(i * 11.7) + " l S\n";
  c += "1 0 0 rg 10 10 30 40 re f 0.2 0.8 0.1 rg 50 300 40 200 re f\n";
  c += "BT /F1 9 Tf 0 g 5 500 Td (band text) Tj ET\n";
  // Colour on every row, so that no row goes as paper or as grey.
  c += "0.5 0.2 0.2 rg 96 0 4 600 re f\n";
  return c;
}

// RGBA pixels in which red grows with x, green with y and blue with both, so a swapped channel,
// row or column changes the values. The casts wrap at 256: x = 9 gives 270 - 256 = 14.
std::vector<std::uint8_t> pattern(int w, int h) {
  tw_test::Rgba px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px.insert(px.end(), {std::uint8_t(x * 30), std::uint8_t(y * 50), std::uint8_t((x + y) * 15), 255});
  return px;
}

// Integer blend over white, rounded down: 200 at alpha 128 gives (25600 + 32385) / 255 = 227.
// Alpha 255 returns the colour itself and alpha 0 returns 255.
unsigned char overWhite(unsigned c, unsigned a) { return static_cast<unsigned char>((c * a + 255 * (255 - a)) / 255); }

// The BGRx bytes the worker should send for pixel (col, row) of the test's own
// decode of the same bytes.
std::vector<unsigned char> expectedPixel(const ImageDecode::DecodedImage& img, int col, int row) {
  // The decoder's pixels are RGBA without row padding, so pixel (col, row) starts at 4 x (row x
  // width + col).
  const unsigned char* s = img.rgba() + 4 * (size_t(row) * img.width() + col);
  // The order turns from red, green, blue to blue, green, red, and the fourth byte is 0 rather
  // than the alpha.
  return {overWhite(s[2], s[3]), overWhite(s[1], s[3]), overWhite(s[0], s[3]), 0};
}

// Good for BGRx streams in which every row was sent: the place is worked out at 4 bytes a pixel
// from the first row, and a row gone as paper would shift all that follow. It joins the bands anew
// on each call.
std::vector<unsigned char> pixelAt(const Stream& s, int width, int x, int y) {
  const std::vector<unsigned char> all = s.bytes();
  const size_t at = (size_t(y) * width + x) * 4;
  return std::vector<unsigned char>(all.begin() + at, all.begin() + at + 4);
}

// The caller owns the result and has to delete it. It is returned after a failed decode too, with
// the failure recorded in the test.
ImageDecode::DecodedImage* decodeHere(const std::string& bytes) {
  auto* img = new ImageDecode::DecodedImage;
  EXPECT_TRUE(img->decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return img;
}

// The worker loads the PDF library before it looks at the document, and the
// library says so on the error stream.
std::string withoutPdfLibraryLines(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    // Takes the newline into the piece, and lets a last piece without one run to the end, so the
    // text that is kept stays byte for byte as written.
    end = end == std::string::npos ? err.size() : end + 1;
    // 11 is the length of "[PdfRender]"; the comparison is at the start of a line, so the word
    // further inside a line does not remove it.
    if (err.compare(at, 11, "[PdfRender]") != 0) out += err.substr(at, end - at);
    at = end;
  }
  return out;
}


}  // namespace

TEST(RenderWorkerProgram, ExitCodesAndArguments) {
  int port = 0;
  // Opened to get a free port and closed again at once, so that the probe has a port number where
  // a connection is refused.
  const int l = tw_test::silentListener(&port);
  ASSERT_GE(l, 0);
  close(l);  // nothing listens there now
  const std::string closedProbe = "--probe=127.0.0.1:" + std::to_string(port);
  // The data folder exists but has no tarnwick folder in it, which leaves the self-test's file
  // nowhere to go.
  const std::string noFolder = "XDG_DATA_HOME=" + tw_test::makeTempDir("no-tarnwick-folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // the error stream, without the PDF library's own lines
  };
  // 1 is a start without the worker word, 2 an argument that is missing, zero or no number, 3 a
  // section that cannot be mapped. The last value of a repeated argument counts: --len=9 and then
  // --len=0 is a missing length, the reverse gets as far as mapping. 9 in the message is EBADF,
  // since descriptor 999 is not open.
  const Case cases[] = {
      {"no arguments", {}, 1, kUsage},
      {"no worker word", {"--sec=3", "--in=4", "--out=5", "--len=9"}, 1, kUsage},
      {"bare worker word", {"--render-worker"}, 2, "[render-worker] missing handles\n"},
      {"no length", {"--sec=3", "--in=4", "--render-worker", "--out=5"}, 2, "[render-worker] missing handles\n"},
      {"zero request pipe", {"--render-worker", "--sec=3", "--in=0", "--out=5", "--len=9"}, 2,
       "[render-worker] missing handles\n"},
      {"not a number", {"--render-worker", "--sec=x", "--in=4", "--out=5", "--len=9"}, 2,
       "[render-worker] missing handles\n"},
      {"a later zero wins", {"--render-worker", "--len=9", "--sec=999", "--in=4", "--out=5", "--len=0"}, 2,
       "[render-worker] missing handles\n"},
      {"a later length wins", {"--render-worker", "--len=0", "--sec=999", "--in=4", "--out=5", "--len=9"}, 3,
       "[render-worker] mmap failed: 9\n"},
      {"section not open", {"--render-worker", "--sec=999", "--in=4", "--out=5", "--len=9", "--unknown"}, 3,
       "[render-worker] mmap failed: 9\n"},
      {"self-test wins over handles",
       {"--render-worker", "--sec=3", "--in=4", "--out=5", "--len=9", "--selftest", closedProbe}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = tw_test::runProgram(TW_RENDER_EXE, c.args, {noFolder});
    EXPECT_EQ(r.exitCode, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(withoutPdfLibraryLines(r.err), c.err) << c.name;
  }
  // Index 9 is the self-test, the last row of the table; a row put in before it moves it.
  auto selftest = tw_test::runProgram(TW_RENDER_EXE, cases[9].args, {noFolder});
  EXPECT_NE(selftest.out.find("SANDBOX OK: neither escape succeeded."), std::string::npos) << selftest.out;

  // A section shorter than the length it is said to have cannot be mapped.
  WorkerProcess w;
  // Five bytes with a length of 6. Mapped all the same, the missing part would have to be caught
  // while reading it, so the worker ends with 3 at the start.
  ASSERT_TRUE(w.start(TW_RENDER_EXE, "12345", WorkerProcess::handleArgs(6)));
  EXPECT_EQ(w.wait(), 3);
}

TEST(RenderWorkerProgram, QuitUnknownOpsWrongMagicAndClosedPipeEndQuietly) {
  const std::string pdf = tw_test::pdfPages(200, 100, {""});
  struct Case {
    const char* name;
    std::uint32_t magic, op;
    bool closeOnly;
  };
  // The wrong magic comes with an operation that would otherwise be answered, so the magic alone
  // can be why the worker ends.
  const Case cases[] = {{"quit", kRequestMagic, kOpQuit, false},
                        {"op 7", kRequestMagic, 7, false},
                        {"op 0", kRequestMagic, 0, false},
                        {"wrong magic", 0x46525754, kOpDocumentInfo, false},
                        {"request pipe closed", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess w;
    startOn(w, pdf);
    // The end of the request pipe is a normal way to finish, with exit code 0 like quit.
    if (c.closeOnly) {
      w.closeRequest();
    } else {
      RenderRequest r = request(c.op);
      r.magic = c.magic;
      ASSERT_TRUE(writeRecord(w.requestFd(), &r, sizeof r));
    }
    expectQuietExit(w);
  }
}

// A worker started before its document: it takes only a sealed section, and
// only as its first request; anything else ends it without an answer.
TEST(RenderWorkerProgram, AnAwaitingWorkerTakesOnlyASealedDocumentFirst) {
  const std::string pdf = tw_test::pdfPages(200, 100, {"", "", ""});
  // There is no --len among these: the document does not exist yet when the worker starts, and its
  // length has to come from the section later.
  const std::vector<std::string> args = {"--render-worker", "--await-document", "--sec=3", "--in=4", "--out=5"};
  struct Case {
    const char* name;
    bool seal;
    std::uint32_t firstOp;  // 0: the request pipe is closed instead
    int code;
  };
  const Case cases[] = {{"sealed, then taken", true, kOpTakeDocument, 0},
                        {"written but not sealed", false, kOpTakeDocument, 3},
                        {"a question before the take", true, kOpDocumentInfo, 0},
                        {"quit before the take", true, kOpQuit, 0},
                        {"closed before the take", true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One section for each case, as a sealed section cannot be filled again.
    int section = platform::createEmptySection();
    ASSERT_GE(section, 0);
    WorkerProcess w;
    // The worker starts on the empty section and the document is written afterwards, the order
    // this way of starting is for.
    ASSERT_TRUE(w.startOnSection(TW_RENDER_EXE, section, args));
    if (c.seal) {
      ASSERT_TRUE(platform::fillAndSealSection(section, pdf.data(), pdf.size()));
    } else {
      // The same bytes as in the sealed case. The seal is the one thing missing, so exit code 3 is
      // owed to that and not to the content. pwrite leaves the file position where it was.
      ASSERT_EQ(pwrite(section, pdf.data(), pdf.size(), 0), ssize_t(pdf.size()));
    }
    // The worker holds a descriptor of its own, so the section lives on without this one.
    platform::closeFd(&section);
    if (c.firstOp == 0) {
      w.closeRequest();
      expectQuietExit(w);
      continue;
    }
    const RenderRequest first = request(c.firstOp);
    ASSERT_TRUE(writeRecord(w.requestFd(), &first, sizeof first));
    // Everything but a good take ends the worker. The unsealed section is seen by its exit code 3,
    // the others by a quiet end with 0.
    if (c.firstOp != kOpTakeDocument || c.code != 0) {
      if (c.code == 0) expectQuietExit(w);
      else EXPECT_EQ(w.wait(), c.code);
      continue;
    }
    // The whole document, whatever length it was started without.
    EXPECT_EQ(ask(w, request(kOpDocumentInfo)).value1, 3.0);
    EXPECT_EQ(ask(w, request(kOpPageSize, 2)).value1, 200.0);
    // A second take is no request of a worker that has its document.
    const RenderRequest again = request(kOpTakeDocument);
    ASSERT_TRUE(writeRecord(w.requestFd(), &again, sizeof again));
    expectQuietExit(w);
  }
}

TEST(RenderWorkerPdf, DocumentInfoAndPageSizes) {
  struct Case {
    std::string catalog;
    double actual;
  };
  // value2 is 1 when the document asks to be printed without scaling and 0 when it says nothing
  // about it.
  for (const Case& c : {Case{"/ViewerPreferences << /PrintScaling /None >>", 1.0}, Case{"", 0.0}}) {
    const std::string pdf = tw_test::pdfPages(200, 100, {"", "", ""}, c.catalog);
    WorkerProcess w;
    startOn(w, pdf);
    RenderReply info = ask(w, request(kOpDocumentInfo));
    EXPECT_EQ(info.tag, kTagReply);
    EXPECT_EQ(info.ok, 1u);
    EXPECT_EQ(info.value1, 3.0);
    EXPECT_EQ(info.value2, c.actual);
    // Pages are counted from 0, so 2 is the last of three.
    RenderReply size = ask(w, request(kOpPageSize, 2));
    EXPECT_EQ(size.ok, 1u);
    EXPECT_EQ(size.value1, 200.0);
    EXPECT_EQ(size.value2, 100.0);
    // Past the end: refused, and the worker goes on serving.
    EXPECT_EQ(ask(w, request(kOpPageSize, 3)).ok, 0u);
    EXPECT_EQ(ask(w, request(kOpPageSize, -1)).ok, 0u);
    // The full answer again after two refusals: a bad page number does not harm the open document.
    EXPECT_EQ(ask(w, request(kOpDocumentInfo)).value1, 3.0);
    RenderRequest quit = request(kOpQuit);
    ASSERT_TRUE(writeRecord(w.requestFd(), &quit, sizeof quit));
    expectQuietExit(w);
  }
}

TEST(RenderWorkerPdf, ImageDocumentsAnswerThePdfOpsAsNotOpen) {
  // 7 x 5 differs in its two sides, so a width and height mixed up would show.
  const std::string png = tw_test::writePng(7, 5, pattern(7, 5));
  WorkerProcess w;
  startOn(w, png);
  RenderReply info = ask(w, request(kOpDocumentInfo));
  EXPECT_EQ(info.ok, 0u);
  // -1 pages, which sets a document that is not open apart from an open one without pages.
  EXPECT_EQ(info.value1, -1.0);
  EXPECT_EQ(info.value2, 0.0);
  EXPECT_EQ(ask(w, request(kOpPageSize, 0)).ok, 0u);
  Stream page = stream(w, request(kOpRenderPage, 0, 10, 10, 1 << 20));
  // The refusal comes as an end record that says no, not as a broken stream, so the channel stays
  // usable for the next request.
  EXPECT_EQ(page.result.fault, ChannelFault::None);
  EXPECT_FALSE(page.result.ok);
  EXPECT_TRUE(page.bands.empty());
  // The image operations still work on the same document.
  RenderReply size = ask(w, request(kOpImageInfo));
  EXPECT_EQ(size.ok, 1u);
  EXPECT_EQ(size.value1, 7.0);
  EXPECT_EQ(size.value2, 5.0);
  Stream img = stream(w, request(kOpDecodeImage, 0, 7, 5, 1 << 20));
  EXPECT_TRUE(img.result.ok);
  // 7 x 5 x 4 = 140 bytes fit into one band of 1 MiB.
  EXPECT_EQ(img.bands.size(), 1u);
}

TEST(RenderWorkerPdf, BandsMatchTheInProcessRenderByteForByte) {
  const std::string pdf = tw_test::pdfPages(100, 600, {busyPage()});
  struct Case {
    const char* name;
    int width, height;
    std::uint32_t maxBand, format;
    int bands, rowsEach, stride;
  };
  // Rows a band are the band limit divided by width x 4, rounded down, but at least one. 100000 /
  // 400 = 250 rows gives 4 bands of 1000 rows. A limit of 1 still sends single rows. Width 3 has
  // 100 / 12 = 8 rows, so 5 bands for 40 rows, although a grey8 row takes just 4 bytes.
  const Case cases[] = {
      {"2 MiB, one band", 100, 1000, 2097152, kFormatColour, 1, 1000, 400},
      {"100000 bytes", 100, 1000, 100000, kFormatColour, 4, 250, 400},
      {"below one row", 100, 1000, 1, kFormatColour, 1000, 1, 400},
      {"grey as BGRx", 100, 1000, 100000, kFormatGreyBgrx, 4, 250, 400},
      // Rows per band come from the BGRx row (12 bytes), not the grey8 one.
      {"grey8 at width 3", 3, 40, 100, kFormatGrey8, 5, 8, 4},
      {"grey8 at width 1", 1, 10, 4, kFormatGrey8, 10, 1, 4},
      {"colour at width 1", 1, 10, 4, kFormatColour, 10, 1, 4},
  };
  // One worker answers all the cases in turn, so a stream that left something in the pipe would
  // spoil the next.
  WorkerProcess w;
  startOn(w, pdf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderRequest r = request(kOpRenderPage, 0, c.width, c.height, c.maxBand, c.format);
    Stream s = stream(w, r);
    ASSERT_EQ(s.result.fault, ChannelFault::None);
    EXPECT_TRUE(s.result.ok);
    ASSERT_EQ(int(s.bands.size()), c.bands);
    int next = 0;
    for (const Band& b : s.bands) {
      // Each band starts where the one before ended. With the total checked after the loop, no row
      // is missing or sent twice.
      EXPECT_EQ(b.firstRow, next);
      EXPECT_EQ(b.rows, std::min(c.rowsEach, c.height - next));
      EXPECT_EQ(b.stride, c.stride);
      EXPECT_EQ(b.format, c.format == kFormatGrey8 ? PdfRender::Grey8 : PdfRender::Bgrx);
      next += b.rows;
      if (c.format == kFormatGrey8) {
        // The padding from the width to the stride has to be zero: at width 3 that is byte 3 of
        // each row. It crosses the pipe and would otherwise carry leftover memory.
        for (int y = 0; y < b.rows; ++y)
          for (int x = c.width; x < b.stride; ++x) EXPECT_EQ(b.pixels[size_t(y) * b.stride + x], 0) << y;
      }
    }
    EXPECT_EQ(next, c.height);
    // Joined without a height, so rows that had gone as paper would be missing here and fail the
    // comparison.
    EXPECT_TRUE(s.bytes() == renderHere(pdf, r));
  }
  const Stream one = stream(w, request(kOpRenderPage, 0, 100, 1000, 2097152, kFormatColour));
  ASSERT_EQ(one.bands.size(), 1u);
  EXPECT_EQ(one.bands[0].pixels.size(), 400000u);
  // A page that cannot be loaded: no band, the end says so, the worker lives.
  Stream bad = stream(w, request(kOpRenderPage, 1, 100, 100, 2097152, kFormatColour));
  EXPECT_EQ(bad.result.fault, ChannelFault::None);
  EXPECT_FALSE(bad.result.ok);
  EXPECT_TRUE(bad.bands.empty());
  // A width of 0 is refused in the same way as a missing page.
  Stream zero = stream(w, request(kOpRenderPage, 0, 0, 100, 2097152, kFormatColour));
  EXPECT_FALSE(zero.result.ok);
  EXPECT_EQ(ask(w, request(kOpDocumentInfo)).value1, 1.0);
}

TEST(RenderWorkerPdf, RowsLeftPaperWhiteCrossAsRecordsWithoutPixels) {
  // Ink at the top and the bottom of the page, paper between; a grey bar
  // of a few rows, too short to go as paper, in the middle of the paper.
  const std::string pdf = tw_test::pdfPages(
      100, 600, {"0 0 1 rg 10 560 80 30 re f 0.4 g 10 10 80 30 re f 0.7 g 0 299 100 1 re f"});
  // 600 units become 1000 rows. The blue box, from 560 to 590, lands near rows 17 to 67, the bar
  // of one unit near 500 to 502, and the lower box near 933 to 983. That is little more than 100
  // rows of ink.
  WorkerProcess w;
  startOn(w, pdf);
  for (const std::uint32_t format : {kFormatColour, kFormatGreyBgrx, kFormatGrey8}) {
    SCOPED_TRACE(format);
    const RenderRequest r = request(kOpRenderPage, 0, 100, 1000, 2097152, format);
    Stream s = stream(w, r);
    ASSERT_EQ(s.result.fault, ChannelFault::None);
    EXPECT_TRUE(s.result.ok);
    // Counts the rows that came with pixels; the rest of the 1000 came as paper.
    int sent = 0;
    for (const Band& b : s.bands) sent += b.rows;
    EXPECT_EQ(s.bands.size(), 3u) << "the top, the bar and the bottom";
    EXPECT_LT(sent, 300) << "most rows went as paper";
    // In the two grey requests the format is the same for the whole page, so the choice band by
    // band is checked for colour alone.
    if (format == kFormatColour) {
      // The grey bar and the grey bottom of a colour page go as grey8.
      EXPECT_EQ(s.bands[0].format, PdfRender::Bgrx);
      EXPECT_EQ(s.bands[1].format, PdfRender::Grey8);
      EXPECT_EQ(s.bands[2].format, PdfRender::Grey8);
    }
    // The height is passed here to put the bands at their own rows and fill the gaps with white.
    // The local render has all its rows, so this also proves that the paper rows were really
    // white.
    EXPECT_TRUE(s.bytes(r.height) == renderHere(pdf, r));
  }
  // A page of paper alone is a whole page without a band.
  WorkerProcess blank;
  startOn(blank, tw_test::pdfPages(100, 100, {""}));
  // Success with no band at all is told from a failed page by ok alone.
  const Stream s = stream(blank, request(kOpRenderPage, 0, 50, 50, 2097152, kFormatColour));
  EXPECT_TRUE(s.result.ok);
  EXPECT_TRUE(s.bands.empty());
}

TEST(RenderWorkerImages, EveryFormatDecodesAsTheDecoderSeesIt) {
  const int W = 7, H = 5;
  const auto px = pattern(W, H);
  struct Case {
    const char* name;
    std::string bytes;
    bool lossless;
  };
  // The two marked as not lossless change the colours on writing, JPEG by its compression and GIF
  // by its palette, so they are compared with a decode and not with the pattern.
  const Case cases[] = {
      {"PNG", tw_test::writePng(W, H, px), true},   {"JPEG", tw_test::writeJpeg(W, H, px), false},
      {"BMP", tw_test::writeBmp(W, H, px), true},   {"GIF", tw_test::writeGif(W, H, px), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess w;
    startOn(w, c.bytes);
    RenderReply size = ask(w, request(kOpImageInfo));
    EXPECT_EQ(size.ok, 1u);
    EXPECT_EQ(size.value1, double(W));
    EXPECT_EQ(size.value2, double(H));
    // Bands of two rows: 28-byte rows, 60 bytes a band at most.
    Stream s = stream(w, request(kOpDecodeImage, 0, W, H, 60));
    // 60 / 28 = 2 rows a band, so five rows come as 2, 2 and 1.
    ASSERT_TRUE(s.result.ok);
    EXPECT_EQ(s.result.value1, double(W));
    EXPECT_EQ(s.result.value2, double(H));
    ASSERT_EQ(s.bands.size(), 3u);
    EXPECT_EQ(s.bands[2].rows, 1);
    // Decoded in this process from the same bytes; the unique_ptr takes over what decodeHere
    // allocated.
    std::unique_ptr<ImageDecode::DecodedImage> own(decodeHere(c.bytes));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        EXPECT_EQ(pixelAt(s, W, x, y), expectedPixel(*own, x, y)) << x << "," << y;
        // For lossless formats the source pixels have to come back exactly. This also catches an
        // error that the worker and the local decode would share.
        if (c.lossless) {
          const std::uint8_t* p = &px[(size_t(y) * W + x) * 4];
          EXPECT_EQ(pixelAt(s, W, x, y), (std::vector<unsigned char>{p[2], p[1], p[0], 0})) << x << "," << y;
        }
      }
  }
  // The GIF's first four colours survive exactly.
  const tw_test::Rgba four = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
  WorkerProcess g;
  startOn(g, tw_test::writeGif(2, 2, four));
  Stream s = stream(g, request(kOpDecodeImage, 0, 2, 2, 1 << 20));
  ASSERT_TRUE(s.result.ok);
  // Blue, green, red and 0 for each pixel: the red one becomes 0, 0, 255, 0 and the grey one stays
  // 9, 9, 9, 0.
  EXPECT_EQ(s.bytes(), (std::vector<unsigned char>{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 9, 9, 9, 0}));
}

TEST(RenderWorkerImages, TransparencyComposesOverWhite) {
  // Half transparent, fully transparent and opaque. The middle pixel has a colour of its own,
  // which must not come through.
  const tw_test::Rgba px = {200, 100, 50, 128, 10, 20, 30, 0, 10, 20, 30, 255};
  WorkerProcess w;
  startOn(w, tw_test::writePng(3, 1, px));
  Stream s = stream(w, request(kOpDecodeImage, 0, 3, 1, 1 << 20));
  ASSERT_TRUE(s.result.ok);
  // Blue 50 at alpha 128 gives (6400 + 32385) / 255 = 152, green 100 gives 177 and red 200 gives
  // 227. Alpha 0 gives white, and the opaque pixel is merely reordered.
  EXPECT_EQ(s.bytes(), (std::vector<unsigned char>{152, 177, 227, 0, 255, 255, 255, 0, 30, 20, 10, 0}));
}

TEST(RenderWorkerImages, ExifOrientationTurnsJpegsOnly) {
  const int W = 3, H = 2;
  const std::string jpeg = tw_test::writeJpeg(W, H, pattern(W, H));
  // The JPEG without a turn, decoded once. All the cases turn these same pixels, so JPEG losses
  // are equal on both sides.
  std::unique_ptr<ImageDecode::DecodedImage> own(decodeHere(jpeg));
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
    // Output (x, y) comes from decoded (col(x, y), row(x, y)).
    int (*col)(int x, int y);
    int (*row)(int x, int y);
  };
  // The functions go from the output back to the decoded image. For orientation 6 output (1, 2)
  // comes from column 2, row 2 - 1 - 1 = 0. Orientation 3 is a half turn: (0, 0) comes from (2,
  // 1). 9 lies outside the valid 1 to 8 and leaves the picture as it is. W and H are constants, so
  // the lambdas need no capture and can become plain function pointers.
  const Case cases[] = {
      {"6, little-endian", tw_test::withExifOrientation(jpeg, 6, true), 2, 3, [](int, int y) { return y; },
       [](int x, int) { return H - 1 - x; }},
      {"3, big-endian", tw_test::withExifOrientation(jpeg, 3, false), 3, 2, [](int x, int) { return W - 1 - x; },
       [](int, int y) { return H - 1 - y; }},
      {"9 is no orientation", tw_test::withExifOrientation(jpeg, 9, false), 3, 2, [](int x, int) { return x; },
       [](int, int y) { return y; }},
      {"none", jpeg, 3, 2, [](int x, int) { return x; }, [](int, int y) { return y; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess w;
    startOn(w, c.bytes);
    RenderReply size = ask(w, request(kOpImageInfo));
    // The size is reported as turned, and the decode request below has to ask for that same size.
    EXPECT_EQ(size.value1, double(c.width));
    EXPECT_EQ(size.value2, double(c.height));
    Stream s = stream(w, request(kOpDecodeImage, 0, c.width, c.height, 1 << 20));
    ASSERT_TRUE(s.result.ok);
    EXPECT_EQ(s.result.value1, double(c.width));
    EXPECT_EQ(s.result.value2, double(c.height));
    ASSERT_EQ(s.bands.size(), 1u);
    EXPECT_EQ(s.bands[0].rows, c.height);
    EXPECT_EQ(s.bands[0].stride, 4 * c.width);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        EXPECT_EQ(pixelAt(s, c.width, x, y), expectedPixel(*own, c.col(x, y), c.row(x, y))) << x << "," << y;
  }
  // Row 0 of orientation 6 holds decoded (0, 1) then (0, 0).
  WorkerProcess six;
  startOn(six, cases[0].bytes);
  Stream s = stream(six, request(kOpDecodeImage, 0, 2, 3, 1 << 20));
  EXPECT_EQ(pixelAt(s, 2, 0, 0), expectedPixel(*own, 0, 1));
  EXPECT_EQ(pixelAt(s, 2, 1, 0), expectedPixel(*own, 0, 0));

  // Stored 640 x 480 with orientation 8: 480 x 640 in the answer and the end.
  WorkerProcess big;
  // Orientations 5 to 8 swap the sides; this one is large enough to have many blocks in each
  // direction.
  startOn(big, tw_test::withExifOrientation(tw_test::writeJpeg(640, 480, pattern(640, 480), 50), 8, true));
  RenderReply size = ask(big, request(kOpImageInfo));
  EXPECT_EQ(size.value1, 480.0);
  EXPECT_EQ(size.value2, 640.0);
  Stream turned = stream(big, request(kOpDecodeImage, 0, 480, 640, 2097152));
  EXPECT_TRUE(turned.result.ok);
  EXPECT_EQ(turned.result.value1, 480.0);
  EXPECT_EQ(turned.result.value2, 640.0);
  ASSERT_EQ(turned.bands.size(), 1u);
  // 480 x 4 = 1920. The 640 rows make 1228800 bytes, below the limit of 2097152, hence one band.
  EXPECT_EQ(turned.bands[0].stride, 1920);

  // A PNG never consults EXIF, whatever its bytes hold.
  const std::string exifBlock = tw_test::withExifOrientation(jpeg, 6, true).substr(2, 40);
  WorkerProcess png;
  startOn(png, tw_test::writePng(W, H, pattern(W, H)) + exifBlock);
  RenderReply pngSize = ask(png, request(kOpImageInfo));
  EXPECT_EQ(pngSize.value1, 3.0);
  EXPECT_EQ(pngSize.value2, 2.0);
}

TEST(RenderWorkerImages, GreyFormats) {
  const int W = 5, H = 3;
  const tw_test::Rgba px = pattern(W, H);
  WorkerProcess w;
  startOn(w, tw_test::writePng(W, H, px));
  // The same picture in both grey formats from one worker; they have to agree on each luma value.
  Stream g8 = stream(w, request(kOpDecodeImage, 0, W, H, 1 << 20, kFormatGrey8));
  Stream gx = stream(w, request(kOpDecodeImage, 0, W, H, 1 << 20, kFormatGreyBgrx));
  ASSERT_TRUE(g8.result.ok && gx.result.ok);
  ASSERT_EQ(g8.bands.size(), 1u);
  // Five pixels padded to the next multiple of four.
  EXPECT_EQ(g8.bands[0].stride, 8);
  EXPECT_EQ(g8.bands[0].format, PdfRender::Grey8);
  EXPECT_EQ(gx.bands[0].format, PdfRender::Bgrx);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::uint8_t* p = &px[(size_t(y) * W + x) * 4];
      // The weights add up to 256, so the shift by 8 keeps white at 255. Pixel (1, 1) is red 30,
      // green 50, blue 30: 870 + 7500 + 2310 = 10680, and 10680 / 256 rounded down is 41.
      const unsigned char luma = static_cast<unsigned char>((29 * p[2] + 150 * p[1] + 77 * p[0]) >> 8);
      EXPECT_EQ(g8.bands[0].pixels[size_t(y) * 8 + x], luma);
      EXPECT_EQ(pixelAt(gx, W, x, y), (std::vector<unsigned char>{luma, luma, luma, 0}));
    }
    // The three padding bytes of each row are zero.
    for (int x = W; x < 8; ++x) EXPECT_EQ(g8.bands[0].pixels[size_t(y) * 8 + x], 0);
  }
}

TEST(RenderWorkerImages, UnreadableImagesAreRefusedAndTheWorkerServesOn) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first three are pictures in formats the worker does not take; it treats them like bytes
  // that are no image.
  const Case cases[] = {
      {"HDR", tw_test::writeHdr(4, 4, pattern(4, 4))},
      {"TGA", tw_test::writeTga(4, 4, pattern(4, 4))},
      {"PNM", tw_test::writePpm(4, 4, pattern(4, 4))},
      {"damaged PNG", tw_test::writePng(40, 40, pattern(40, 40)).substr(0, 60)},
      {"no image", std::string(300, 'x')},
      {"PDF", tw_test::pdfPages(200, 100, {""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerProcess w;
    startOn(w, c.bytes);
    // The cut at 60 bytes comes after the PNG's header, which ends at byte 33, so the size can be
    // told and the pixels cannot. A good size is therefore no promise that the decode works.
    const bool damaged = std::string(c.name) == "damaged PNG";  // its header still reads
    RenderReply size = ask(w, request(kOpImageInfo));
    EXPECT_EQ(size.ok, damaged ? 1u : 0u);
    if (!damaged) {
      EXPECT_EQ(size.value1, 0.0);
      EXPECT_EQ(size.value2, 0.0);
    }
    // 40 x 40 is the damaged PNG's own size, so its refusal comes from the pixels and not from a
    // size that does not match.
    Stream s = stream(w, request(kOpDecodeImage, 0, 40, 40, 1 << 20));
    EXPECT_EQ(s.result.fault, ChannelFault::None);
    EXPECT_FALSE(s.result.ok);
    EXPECT_TRUE(s.bands.empty());
    // The same answer as before the failed decode: the failure left nothing behind.
    EXPECT_EQ(ask(w, request(kOpImageInfo)).ok, size.ok);
  }
}

TEST(RenderWorkerImages, RowsWiderThanABandTravelOneAtATime) {
  // 530000 pixels across: one BGRx row is over 2 MiB.
  const int W = 530000, H = 3;
  // All white and opaque, so the one pixel changed below stands out wherever it lands.
  tw_test::Rgba px(size_t(W) * H * 4, 255);
  px[(size_t(1) * W + 7) * 4] = 0;  // pixel (7, 1) has no red
  WorkerProcess w;
  startOn(w, tw_test::writePng(W, H, px));
  // A row is 530000 x 4 = 2120000 bytes, more than the limit of 2097152. The limit gives way: a
  // band has at least one row.
  Stream s = stream(w, request(kOpDecodeImage, 0, W, H, 2097152));
  ASSERT_EQ(s.result.fault, ChannelFault::None);
  EXPECT_TRUE(s.result.ok);
  ASSERT_EQ(s.bands.size(), 3u);
  for (int y = 0; y < H; ++y) {
    EXPECT_EQ(s.bands[y].rows, 1);
    EXPECT_EQ(s.bands[y].stride, 4 * W);
  }
  // Red is the third byte in BGRx, and it is the one that is 0. The neighbour at x = 8 is still
  // white, so the place is right to the pixel.
  EXPECT_EQ(pixelAt(s, W, 7, 1), (std::vector<unsigned char>{255, 255, 0, 0}));
  EXPECT_EQ(pixelAt(s, W, 8, 1), (std::vector<unsigned char>{255, 255, 255, 0}));
}

TEST(RenderWorkerImages, NodeClosingTheReplyPipeMidDecodeEndsTheWorker) {
  const int W = 1000, H = 1000;
  WorkerProcess w;
  startOn(w, tw_test::writePng(W, H, pattern(W, H)));
  // One row a band: far more than the pipe holds, and less than the worker
  // writes ahead of the node's reading. The pipe closes only once the worker
  // has taken in all of it and waits: its writes no longer tell it.
  Stream s = stream(w, request(kOpDecodeImage, 0, W, H, 4 * W), 1);
  EXPECT_TRUE(s.result.sinkStopped);
  // Sleeping shows that the worker is done writing and waits for its next request. Closing earlier
  // would test a failing write instead.
  EXPECT_TRUE(tw_test::waitUntil([&] { return tw_test::processSleeps(w.pid()); }, 10000));
  w.closeReply();
  // The request pipe is still open, so the worker has to notice the closed reply pipe while it
  // waits. Otherwise this wait would not end.
  EXPECT_EQ(w.wait(), 0);
}

TEST(RenderWorkerSelfTest, ProbesRunLockedDownEvenWithoutTheSandbox) {
  // Started here without any confinement, with a writable folder and a live
  // listener: the worker's own lock-down alone refuses both probes (the
  // socket is refused before it exists, so there is no connection error).
  int port = 0;
  const int open = tw_test::silentListener(&port);
  ASSERT_GE(open, 0);
  const std::string writable = tw_test::makeTempDir("selftest-writable");
  // The folder the self-test writes to exists and is writable, so without the lock-down the file
  // would appear. A refusal is then owed to the lock-down and not to a missing folder.
  ASSERT_EQ(mkdir((writable + "/tarnwick").c_str(), 0700), 0);
  const std::string file = writable + "/tarnwick/sandbox_escape_test.tmp";
  auto r = tw_test::runProgram(TW_RENDER_EXE, {"--selftest", "--render-worker", "--probe=127.0.0.1:" + std::to_string(port)},
                               {"XDG_DATA_HOME=" + writable});
  EXPECT_EQ(r.exitCode, 0);
  // The whole output is compared. EACCES is the refusal of the file, and errno 0 says that no
  // connection was tried.
  EXPECT_EQ(r.out, "ok    file-write   denied (" + std::to_string(EACCES) + ") " + file +
                       "\nok    network      blocked (errno 0)\n\nSANDBOX OK: neither escape succeeded.\n");
  // Looks at the disk as well, not just at what the program says of itself.
  EXPECT_FALSE(tw_test::fileExists(file));
  // Without a usable data folder the file would go to the root of the file system.
  r = tw_test::runProgram(TW_RENDER_EXE, {"--render-worker", "--selftest", "--probe=127.0.0.1:" + std::to_string(port)},
                          {"XDG_DATA_HOME=" + std::string(260, 'a')});
  EXPECT_EQ(r.exitCode, 0);
  // The path printed shows where the file would have gone; the blank before the slash proves that
  // nothing stands in front of it.
  EXPECT_NE(r.out.find(" /sandbox_escape_test.tmp\n"), std::string::npos) << r.out;
  EXPECT_FALSE(tw_test::fileExists("/sandbox_escape_test.tmp"));
  // Kept open over both runs, so that neither could find the network blocked merely because nobody
  // listened.
  close(open);
}
