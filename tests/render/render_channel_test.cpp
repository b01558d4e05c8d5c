// The node's side of the render pipes against a scripted worker: the bytes a
// worker would send are written into the reply pipe beforehand.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/anonymous_pipe.h"
#include "platform/run_length.h"
#include "render/render_channel.h"
#include "support/waiting.h"

using namespace RenderWorker;

namespace {

// Both ends of one pipe, closed when a test's scope ends. A test that closes an end early passes
// this same field to closeFd by address, so the destructor works on the field as closeFd left it
// and not on an old copy of the number.
struct Pipe {
  int r = -1, w = -1;
  Pipe() { EXPECT_TRUE(platform::makePipe(&r, &w)); }
  ~Pipe() {
    platform::closeFd(&r);
    platform::closeFd(&w);
  }
  // Takes whatever lies in the pipe now. The zero wait makes readSome come back at once when the
  // pipe is empty, so this ends even while the write end is still open. The bytes are consumed: a
  // second call returns what was written since.
  std::string drain() {
    std::string out;
    char buf[4096];
    long n;
    while ((n = platform::readSome(r, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// The record's bytes as they lie in memory, which is also how writeRecord sends them. T has to be
// a plain record without pointers, since comparisons with drained pipes cover each byte of it.
template <typename T>
std::string bytesOf(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The number of pixel bytes follows byteCount and not rows x stride, so that a header can
// contradict itself: 2 rows of stride 20 with byteCount 39 gives a header and 39 bytes. The fill
// 'p' is what the sinks look for in the pixels.
std::string band(std::uint32_t tag, int firstRow, int rows, int stride, std::uint32_t byteCount, char fill = 'p') {
  BandHeader h;
  h.tag = tag;
  h.firstRow = firstRow;
  h.rows = rows;
  h.stride = stride;
  h.byteCount = byteCount;
  return bytesOf(h) + std::string(byteCount, fill);
}

// The end of a stream has the layout of a plain reply and differs in its tag. A failing end leaves
// both values at 0.
std::string end(bool ok, double v1 = 0, double v2 = 0) {
  RenderReply r;
  r.tag = kTagEnd;
  r.ok = ok;
  r.value1 = v1;
  r.value2 = v2;
  return bytesOf(r);
}

using tw_test::msSince;

// A page request for the tables' 5 x 3 page.
RenderRequest pageRequest(std::uint32_t format, std::uint32_t maxBandBytes) {
  // Fields not set here, the magic among them, keep the defaults of RenderRequest.
  RenderRequest r;
  r.op = kOpRenderPage;
  r.width = 5;
  r.height = 3;
  // One BGRx row of this page is 5 x 4 = 20 bytes, so 40 allows two rows a band, and 10 is less
  // than one row.
  r.maxBandBytes = maxBandBytes;
  r.format = format;
  return r;
}

}  // namespace

TEST(RenderChannel, ReadAllWaitsForEachPieceAndGivesUpOnSilence) {
  // A slow but steady stream is read whole although it takes longer than one
  // wait.
  Pipe p;
  // Eight pieces 60 ms apart take at least 480 ms, nearly twice the 250 ms allowed below. A limit
  // on the whole read would fail here, a limit on each piece does not.
  std::thread slow([&] {
    for (char c : std::string("abcdefgh")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // ASSERT_TRUE needs a function returning void, which this lambda is; a failed write ends the
      // thread early and the read then runs into its wait.
      ASSERT_TRUE(writeRecord(p.w, &c, 1));
    }
  });
  char got[8];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(readAll(p.r, got, sizeof got, 250));
  // 400 and not 480, because the thread may have slept for a while before t0 was taken.
  EXPECT_GE(msSince(t0), 400);
  // The thread uses p by reference and has to end before p does. The write end stays open
  // afterwards, which makes the next read meet silence and not the end of the pipe.
  slow.join();
  EXPECT_EQ(std::string(got, 8), "abcdefgh");

  // Silence: given up after the wait, not before.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(readAll(p.r, got, 4, 200));
  const long waited = msSince(t0);
  EXPECT_GE(waited, 200);
  // A wide upper bound: it catches a read that hangs, and a slow machine still passes.
  EXPECT_LT(waited, 5000);

  // The end of the pipe part-way: at once.
  ASSERT_TRUE(writeRecord(p.w, "xy", 2));
  // Two of the four bytes asked for are there. Closing the write end turns the missing two into an
  // end of the pipe, which has to be told from silence.
  platform::closeFd(&p.w);
  t0 = std::chrono::steady_clock::now();
  // No wait is given, so the default applies; the answer has to come from the closed end.
  EXPECT_FALSE(readAll(p.r, got, 4));
  EXPECT_LT(msSince(t0), 5000);
}

TEST(RenderChannel, WritingToAClosedPipeFailsWithoutTheSignal) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // With the default action a SIGPIPE that got through would kill the test program. Were the
  // signal ignored by whatever ran before, such a signal would go unnoticed.
  sigaction(SIGPIPE, &dfl, &old);
  Pipe p;
  platform::closeFd(&p.r);
  const RenderRequest r;
  EXPECT_FALSE(writeRecord(p.w, &r, sizeof r));
  RenderReply reply;
  // The request cannot be written, as the reading end is closed, and that alone makes the fault
  // Died. p.w also fills the place of the reply descriptor, where nothing could be read.
  EXPECT_EQ(exchange(p.w, p.w, r, &reply, 100), ChannelFault::Died);
  // A signal held back by blocking it and then left pending would not show in the results above,
  // but would strike as soon as it was unblocked. So the pending set is looked at too.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  sigaction(SIGPIPE, &old, nullptr);  // still alive to restore it
}

TEST(RenderChannel, PlainRepliesAreReadWithoutLookingAtTheirTag) {
  Pipe req, rep;
  RenderReply sent;
  // A stream's end tag in place of a reply's tag: exchange knows from its own call which record is
  // due, and takes it.
  sent.tag = kTagEnd;
  sent.ok = 1;
  sent.value1 = 12;
  sent.value2 = 1;
  // The reply is written before the question. It waits in the pipe, so no second thread is needed.
  ASSERT_TRUE(writeRecord(rep.w, &sent, sizeof sent));
  RenderRequest r;
  r.op = kOpDocumentInfo;
  RenderReply got;
  ASSERT_EQ(exchange(req.w, rep.r, r, &got), ChannelFault::None);
  EXPECT_EQ(got.ok, 1u);
  EXPECT_EQ(got.value1, 12.0);
  // The request crossed once, byte for byte, with nothing after it.
  EXPECT_EQ(req.drain(), bytesOf(r));
  // Half a reply, then the end of the pipe.
  ASSERT_TRUE(writeRecord(rep.w, &sent, 10));
  platform::closeFd(&rep.w);
  EXPECT_EQ(exchange(req.w, rep.r, r, &got), ChannelFault::Died);
}

TEST(RenderChannel, BandStreams) {
  // The request: a page 5 wide and 3 high, bands of at most 40 bytes (two
  // BGRx rows) unless a case says otherwise.
  struct Case {
    // Shown through SCOPED_TRACE when a check fails; one case is also picked out by it below.
    const char* name;
    std::uint32_t format;
    std::string worker;  // what the worker sends
    bool closeAfter;     // the worker's end closes after it
    ChannelFault fault;
    bool ok;
    // Rows of paper are absent here, since the sink is not called for them.
    std::vector<int> bandRows;     // rows of each band handed to the sink
    std::string leftUnread;        // what the reader must not consume
    std::uint32_t maxBand = 40;
  };
  // px2 covers rows 0 and 1 in 2 x 20 bytes and px1 covers row 2, so the two in this order make
  // the whole page.
  const std::string px2 = band(kTagBgrxBand, 0, 2, 20, 40), px1 = band(kTagBgrxBand, 2, 1, 20, 20);
  // A grey8 row of 5 pixels is padded to 8 bytes, the next multiple of four; two rows make 16.
  const std::string grey8 = band(kTagGrey8Band, 0, 2, 8, 16);
  const std::string pixels(40, 'q');
  // Rows and byte count agree with each other (0 x 20 = 0), so the row count alone is what gets it
  // refused.
  const std::string malformedRows0 = band(kTagBgrxBand, 0, 0, 20, 0);
  // The unread bytes show at which step a stream was refused. An unknown tag costs its own 4
  // bytes. A malformed band costs its header, and its pixels stay. In "a band sent again" row 2 is
  // due after px2, but the second header says row 0: its 40 pixels, px1 and the end record are
  // left.
  const Case cases[] = {
      {"two bands and the end", kFormatColour, px2 + px1 + end(true, 5, 3), false, ChannelFault::None, true, {2, 1}, ""},
      {"failure after a band", kFormatColour, px2 + end(false), false, ChannelFault::None, false, {2}, ""},
      {"no band", kFormatColour, end(false), false, ChannelFault::None, false, {}, ""},
      {"grey8 asked and sent", kFormatGrey8, grey8 + band(kTagGrey8Band, 2, 1, 8, 8) + end(true), false,
       ChannelFault::None, true, {2, 1}, ""},
      {"BGRx answering grey8", kFormatGrey8, px2 + px1 + end(true), false, ChannelFault::None, true, {2, 1}, ""},
      {"one row above the limit", kFormatColour,
       band(kTagBgrxBand, 0, 1, 20, 20) + band(kTagBgrxBand, 1, 1, 20, 20) + px1 + end(true), false,
       ChannelFault::None, true, {1, 1, 1}, "", 10},
      // The worker's word alone never makes a page: rows it did not send are
      // a failure, however good its end record.
      {"success claimed without a band", kFormatColour, end(true), false, ChannelFault::None, false, {}, ""},
      {"success claimed with a row missing", kFormatColour, px2 + end(true), false, ChannelFault::None, false, {2},
       ""},
      {"a band that skips rows", kFormatColour, px1 + end(true), false, ChannelFault::MalformedBand, false, {},
       std::string(20, 'p') + end(true)},
      {"a band sent again", kFormatColour, px2 + px2 + px1 + end(true), false, ChannelFault::MalformedBand, false,
       {2}, std::string(40, 'p') + px1 + end(true)},
      {"two rows above the limit", kFormatColour, band(kTagBgrxBand, 0, 2, 20, 40), false,
       ChannelFault::MalformedBand, false, {}, std::string(40, 'p'), 10},
      {"a plain reply tag", kFormatColour, bytesOf(RenderReply()), false, ChannelFault::UnknownTag, false, {},
       bytesOf(RenderReply()).substr(4)},
      {"tag 99", kFormatColour, std::string("\x63\0\0\0", 4) + pixels, false, ChannelFault::UnknownTag, false, {},
       pixels},
      {"rows 0", kFormatColour, malformedRows0 + end(true), false, ChannelFault::MalformedBand, false, {},
       end(true)},
      {"grey8 not asked", kFormatGreyBgrx, grey8, false, ChannelFault::MalformedBand, false, {},
       std::string(16, 'p')},
      // A colour page's rows whose every pixel is grey may come as grey8.
      {"grey8 rows of a colour page", kFormatColour, grey8 + px1 + end(true), false, ChannelFault::None, true, {2, 1},
       ""},
      {"past the page", kFormatColour, band(kTagBgrxBand, 2, 2, 20, 40), false, ChannelFault::MalformedBand, false,
       {}, std::string(40, 'p')},
      {"bytes not stride x rows", kFormatColour, band(kTagBgrxBand, 0, 2, 20, 39), false,
       ChannelFault::MalformedBand, false, {}, std::string(39, 'p')},
      {"pixels cut short", kFormatColour, px2.substr(0, 30), true, ChannelFault::Died, false, {}, ""},
      {"end record cut short", kFormatColour, px2 + end(true).substr(0, 12), true, ChannelFault::Died, false, {2},
       ""},
      {"nothing", kFormatColour, "", true, ChannelFault::Died, false, {}, ""},
      // Rows the page leaves paper white come as one record without pixels;
      // the sink never sees them, and they count as delivered.
      {"paper between bands", kFormatColour,
       band(kTagBgrxBand, 0, 1, 20, 20) + band(kTagPaperRows, 1, 1, 0, 0) + px1 + end(true), false,
       ChannelFault::None, true, {1, 1}, ""},
      {"a page of paper", kFormatGrey8, band(kTagPaperRows, 0, 3, 0, 0) + end(true), false, ChannelFault::None, true,
       {}, ""},
      {"paper that skips rows", kFormatColour, band(kTagPaperRows, 1, 2, 0, 0) + end(true), false,
       ChannelFault::MalformedBand, false, {}, end(true)},
      {"paper past the page", kFormatColour, px2 + band(kTagPaperRows, 2, 2, 0, 0) + end(true), false,
       ChannelFault::MalformedBand, false, {2}, end(true)},
      {"paper of no rows", kFormatColour, band(kTagPaperRows, 0, 0, 0, 0) + end(true), false,
       ChannelFault::MalformedBand, false, {}, end(true)},
      {"paper with pixels", kFormatColour, band(kTagPaperRows, 0, 1, 20, 20), false, ChannelFault::MalformedBand,
       false, {}, std::string(20, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe req, rep;
    // The whole stream goes in before anyone reads, which works because it is far smaller than
    // what a pipe holds. The second half of the condition lets the empty stream through, whatever
    // a write of no bytes reports.
    ASSERT_TRUE(writeRecord(rep.w, c.worker.data(), c.worker.size()) || c.worker.empty());
    // Turns a stream cut short into an end of the pipe. With the end left open the same bytes
    // would run into the 200 ms wait and give Overdue.
    if (c.closeAfter) platform::closeFd(&rep.w);
    const RenderRequest r = pageRequest(c.format, c.maxBand);
    std::vector<int> rows;
    int nextRow = 0;
    const BandStreamResult res =
        streamBands(req.w, rep.r, r,
                    [&](const unsigned char* px, int stride, int firstRow, int n, const PdfRender::PageGeometry& g) {
                      EXPECT_EQ(g.width, 5);
                      EXPECT_EQ(g.height, 3);
                      // At width 5 the stride tells the formats apart: 8 for grey8, 20 for BGRx.
                      EXPECT_EQ(g.format, stride == 8 ? PdfRender::Grey8 : PdfRender::Bgrx);
                      EXPECT_EQ(std::string(reinterpret_cast<const char*>(px), size_t(stride) * n),
                                std::string(size_t(stride) * n, 'p'));
                      // At least, not equal: paper rows are passed over silently. In "paper
                      // between bands" the sink ends at row 1 and is next called for row 2.
                      EXPECT_GE(firstRow, nextRow);
                      nextRow = firstRow + n;
                      rows.push_back(n);
                      return true;
                    },
                    200);
    EXPECT_EQ(res.fault, c.fault);
    EXPECT_EQ(res.ok, c.ok);
    // This sink takes every band, so a failed stream must not be reported as one the sink stopped.
    EXPECT_FALSE(res.sinkStopped);
    EXPECT_EQ(rows, c.bandRows);
    // Even a refused answer leads to one request and no second try.
    EXPECT_EQ(req.drain(), bytesOf(r));
    if (!c.closeAfter) {
      EXPECT_EQ(rep.drain(), c.leftUnread);
    }
    // The name is a plain char pointer, so it is compared as a string. This case alone has 5 and 3
    // in its end record.
    if (c.fault == ChannelFault::None && c.ok && c.name == std::string("two bands and the end")) {
      EXPECT_EQ(res.value1, 5.0);
      EXPECT_EQ(res.value2, 3.0);
    }
  }
}

// Grey8 rows run-length coded, asked by a node that writes them into a PDF
// as they come: the code must stand for exactly the rows it claims, since
// filters outside the sandbox read it.
TEST(RenderChannel, RunLengthCodedRows) {
  // byteCount is the length of the code, not of the rows it stands for. The stride is the unpadded
  // width, 5 for this page, unlike the 8 of grey8 bands.
  auto coded = [](int firstRow, int rows, int stride, const std::string& code) {
    BandHeader h;
    h.tag = kTagRunLengthGrey8;
    h.firstRow = firstRow;
    h.rows = rows;
    h.stride = stride;
    h.byteCount = std::uint32_t(code.size());
    return bytesOf(h) + code;
  };
  // In this coding a first byte n above 128 repeats the next byte 257 - n times, and 128 ends the
  // code: 257 - 247 = 10 and 257 - 242 = 15. That is two and three rows of five pixels. The
  // lengths are given outright as the strings are not plain text.
  const std::string tenP("\xF7p\x80", 3), fifteenP("\xF2p\x80", 3);
  const std::string px1 = band(kTagBgrxBand, 2, 1, 20, 20);
  struct Case {
    const char* name;
    std::uint32_t format;
    std::string worker;
    ChannelFault fault;
    bool ok;
    std::vector<std::string> got;  // each band the sink took: its rows' pixels, coded ones decoded
    std::string leftUnread;
    std::uint32_t maxBand = 40;
  };
  // Bad headers are refused with the code unread, while a code that does not fit its rows is found
  // after it was read, so nothing is left. Two rows need 10 bytes: runs of 257 - 248 = 9 and 257 -
  // 246 = 11 both fail. The literal code is 6 bytes, over half of 10, and is refused by its
  // header. Three rows are 15 bytes: a largest band of 15 takes them, 14 does not.
  const Case cases[] = {
      {"coded rows of a colour page, then BGRx", kFormatColourRunLength, coded(0, 2, 5, tenP) + px1 + end(true),
       ChannelFault::None, true, {std::string(10, 'p'), std::string(20, 'p')}, ""},
      {"a grey page coded whole", kFormatGrey8RunLength, coded(0, 3, 5, fifteenP) + end(true), ChannelFault::None,
       true, {std::string(15, 'p')}, ""},
      {"coded rows not asked", kFormatColour, coded(0, 2, 5, tenP), ChannelFault::UnknownTag, false, {},
       coded(0, 2, 5, tenP).substr(4)},
      {"coded rows of grey8 not asked so", kFormatGrey8, coded(0, 2, 5, tenP), ChannelFault::UnknownTag, false, {},
       coded(0, 2, 5, tenP).substr(4)},
      {"a code for fewer bytes than its rows", kFormatColourRunLength, coded(0, 2, 5, std::string("\xF8p\x80", 3)),
       ChannelFault::MalformedBand, false, {}, ""},
      {"a code for more bytes than its rows", kFormatColourRunLength, coded(0, 2, 5, std::string("\xF6p\x80", 3)),
       ChannelFault::MalformedBand, false, {}, ""},
      {"bytes after the code's end", kFormatColourRunLength, coded(0, 2, 5, tenP + std::string(1, '\0')),
       ChannelFault::MalformedBand, false, {}, ""},
      {"a code without its end", kFormatColourRunLength, coded(0, 2, 5, tenP.substr(0, 2)),
       ChannelFault::MalformedBand, false, {}, ""},
      {"a code over half its rows' bytes", kFormatColourRunLength, coded(0, 2, 5, std::string("\x04ppppp", 6)),
       ChannelFault::MalformedBand, false, {}, std::string("\x04ppppp", 6)},
      {"a padded stride", kFormatColourRunLength, coded(0, 2, 8, tenP), ChannelFault::MalformedBand, false, {}, tenP},
      {"coded rows past the page", kFormatColourRunLength, coded(2, 2, 5, tenP), ChannelFault::MalformedBand, false,
       {}, tenP},
      {"coded rows that skip rows", kFormatColourRunLength, coded(1, 2, 5, tenP), ChannelFault::MalformedBand, false,
       {}, tenP},
      // The worker joins coded rows up to the rows of the largest band.
      {"coded rows as many as the largest band", kFormatGrey8RunLength, coded(0, 3, 5, fifteenP) + end(true),
       ChannelFault::None, true, {std::string(15, 'p')}, "", 15},
      {"coded rows more than the largest band", kFormatGrey8RunLength, coded(0, 3, 5, fifteenP),
       ChannelFault::MalformedBand, false, {}, fifteenP, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe req, rep;
    ASSERT_TRUE(writeRecord(rep.w, c.worker.data(), c.worker.size()));
    const RenderRequest r = pageRequest(c.format, c.maxBand);
    std::vector<std::string> got;
    const BandStreamResult res = streamBands(
        req.w, rep.r, r,
        [&](const unsigned char* px, int stride, int firstRow, int n, const PdfRender::PageGeometry& g) {
          (void)firstRow;
          // BGRx bands may come between coded ones, so the format has to be looked at for each
          // band.
          if (g.format != PdfRender::RunLengthGrey8) {
            got.emplace_back(reinterpret_cast<const char*>(px), size_t(stride) * n);
            return true;
          }
          EXPECT_EQ(stride, 5);
          std::vector<unsigned char> rows;
          // The code's length comes from codedBytes. Stride x rows is the decoded size, 10 bytes
          // for a code of 3, and would read past the buffer.
          EXPECT_TRUE(platform::runLengthDecode(px, g.codedBytes, rows));
          got.emplace_back(rows.begin(), rows.end());
          return true;
        },
        200);
    EXPECT_EQ(res.fault, c.fault);
    EXPECT_EQ(res.ok, c.ok);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(rep.drain(), c.leftUnread);
  }
}

TEST(RenderChannel, AWholeAnswerIsDueWithinItsLimit) {
  // A worker that writes a byte every 20 ms: each wait (2 s, so that a busy
  // machine's late wake-up still meets it) is met, only the limit on the whole
  // answer ends it.
  auto trickle = [](int fd, const std::string& bytes) {
    // Descriptor and bytes are copied into the thread, since it goes on after this call and the
    // string passed in may be a temporary.
    return std::thread([fd, bytes] {
      for (char c : bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!writeRecord(fd, &c, 1)) return;  // the reader gave up and closed
      }
    });
  };
  constexpr int kPieceWaitMs = 2000;
  RenderRequest page;
  page.op = kOpRenderPage;
  page.width = 5;
  page.height = 3;
  page.maxBandBytes = 40;
  // The 60 pixel bytes alone take 1.2 s at 20 ms each, well past the 300 ms limit of the first
  // case, while no single wait comes near 2 s.
  const std::string stream = band(kTagBgrxBand, 0, 2, 20, 40) + band(kTagBgrxBand, 2, 1, 20, 20) + end(true);
  RenderReply plain;
  plain.ok = 1;
  plain.value1 = 7;
  struct Case {
    const char* name;
    bool bands;
    long long answerMs;
    ChannelFault fault;
  };
  // The first two cases have to end by the limit on the answer and the last two have to complete,
  // so a limit that is ignored and one that is applied where none was asked both show.
  for (const Case& c : {Case{"bands past the limit", true, 300, ChannelFault::Overdue},
                        Case{"a reply past the limit", false, 200, ChannelFault::Overdue},
                        Case{"a reply within the limit", false, 5000, ChannelFault::None},
                        Case{"bands without a limit", true, kNoAnswerLimit, ChannelFault::None}}) {
    SCOPED_TRACE(c.name);
    Pipe req, rep;
    std::thread worker = trickle(rep.w, c.bands ? stream : bytesOf(plain));
    const auto t0 = std::chrono::steady_clock::now();
    ChannelFault fault;
    if (c.bands) {
      const BandStreamResult res = streamBands(
          req.w, rep.r, page, [](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return true; },
          kPieceWaitMs, c.answerMs);
      fault = res.fault;
      // A stream cut off by the limit must not count as a page, although good bands may have
      // arrived before.
      EXPECT_EQ(res.ok, fault == ChannelFault::None);
    } else {
      RenderReply got;
      fault = exchange(req.w, rep.r, page, &got, kPieceWaitMs, c.answerMs);
      if (fault == ChannelFault::None) {
        EXPECT_EQ(got.value1, 7.0);
      }
    }
    const long took = msSince(t0);
    EXPECT_EQ(fault, c.fault);
    if (c.fault == ChannelFault::Overdue) {
      // Not before the limit, and at most 2 s after it, which leaves a busy machine time to wake
      // up.
      EXPECT_GE(took, c.answerMs);
      EXPECT_LT(took, c.answerMs + 2000);
    }
    // Closed before the join: the thread's next write then fails and it stops, where otherwise the
    // join would last until the rest had been trickled out.
    platform::closeFd(&rep.r);
    worker.join();
  }
  EXPECT_STREQ(channelFaultText(ChannelFault::Overdue), "worker took too long to answer");
}

TEST(RenderChannel, ASilentWorkerIsGivenUpAsLateNotDead) {
  // The worker keeps its end open and writes nothing (it spins, or hangs):
  // the wait for the next piece runs out. Only a pipe that ends is a death.
  RenderRequest page;
  page.op = kOpRenderPage;
  page.width = 5;
  page.height = 3;
  page.maxBandBytes = 40;
  for (bool bands : {false, true}) {
    SCOPED_TRACE(bands ? "a band stream" : "a reply");
    for (bool ends : {false, true}) {
      Pipe req, rep;
      // The closed end is the one difference between the two runs, so it alone decides between
      // Died and Overdue.
      if (ends) platform::closeFd(&rep.w);
      ChannelFault fault;
      if (bands) {
        fault = streamBands(req.w, rep.r, page,
                            [](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return true; },
                            100)
                    .fault;
      } else {
        RenderReply got;
        // Without a limit on the whole answer, Overdue can come from nothing but the 100 ms wait
        // for a piece.
        fault = exchange(req.w, rep.r, page, &got, 100, kNoAnswerLimit);
      }
      EXPECT_EQ(fault, ends ? ChannelFault::Died : ChannelFault::Overdue) << (ends ? "ended" : "silent");
    }
  }
}

TEST(RenderChannel, ASinkThatStopsLeavesTheRestUnread) {
  Pipe req, rep;
  // What lies behind the first band: the page's last row and a good end record.
  const std::string rest = band(kTagBgrxBand, 2, 1, 20, 20) + end(true);
  const std::string sent = band(kTagBgrxBand, 0, 2, 20, 40) + rest;
  ASSERT_TRUE(writeRecord(rep.w, sent.data(), sent.size()));
  RenderRequest r;
  // An image request this time; its bands are read by the same streamBands.
  r.op = kOpDecodeImage;
  r.width = 5;
  r.height = 3;
  r.maxBandBytes = 40;
  int calls = 0;
  // The first call makes calls 1, and 1 > 1 is false, which stops the stream. A second call would
  // return true and be seen in the count.
  auto stop = [&](const unsigned char*, int, int, int, const PdfRender::PageGeometry&) { return ++calls > 1; };
  const BandStreamResult res = streamBands(req.w, rep.r, r, stop, 200);
  EXPECT_TRUE(res.sinkStopped);
  // A sink that stops is no fault of the worker's, so the two are reported apart.
  EXPECT_EQ(res.fault, ChannelFault::None);
  EXPECT_EQ(calls, 1);
  // The remaining records are still in the pipe, where the next answer read from it would meet
  // them first.
  EXPECT_EQ(rep.drain(), rest);
  // Without a sink nothing is asked at all.
  EXPECT_TRUE(streamBands(req.w, rep.r, r, PdfRender::BandSink(), 200).sinkStopped);
  // Two calls were made but one request is found: the call with the empty sink returned before
  // writing.
  EXPECT_EQ(req.drain(), bytesOf(r));
}

TEST(RenderChannel, FormatsAndFaultTexts) {
  // The second flag counts when the first is set; without the first the format is 0 either way.
  EXPECT_EQ(requestFormat(false, false), 0u);
  EXPECT_EQ(requestFormat(false, true), 0u);
  EXPECT_EQ(requestFormat(true, false), 1u);
  EXPECT_EQ(requestFormat(true, true), 2u);
  EXPECT_STREQ(channelFaultText(ChannelFault::Died), "worker died");
  EXPECT_STREQ(channelFaultText(ChannelFault::MalformedBand), "worker sent a malformed band");
  EXPECT_STREQ(channelFaultText(ChannelFault::UnknownTag), "worker sent an unknown tag");
  // No fault gives an empty text, not a null pointer, which EXPECT_STREQ would tell apart.
  EXPECT_STREQ(channelFaultText(ChannelFault::None), "");
}
