/*
 * Carries one request to the render worker over a pipe and reads its answer back, either as one
 * fixed-size reply or as a stream of tagged bands. Reads that belong to an answer go through
 * readWithin, which limits both the wait for each piece and the time for the whole answer. For a
 * stream, each header is checked against the request and the rows already received before its
 * pixels are read and handed to the sink. After a fault or a stopped sink, the unread rest of the
 * answer is still in the pipe, so the next read there would not start at a new answer.
 */
#include "render/render_channel.h"

#include <chrono>
#include <cstring>

#include "platform/anonymous_pipe.h"
#include "platform/run_length.h"
#include "platform/secure_memory.h"

namespace RenderWorker {

// The switch has no default, so a compiler can warn when a new fault lacks a sentence. None gives
// an empty string.
const char* channelFaultText(ChannelFault fault) {
  switch (fault) {
    case ChannelFault::Died: return "worker died";
    case ChannelFault::MalformedBand: return "worker sent a malformed band";
    case ChannelFault::UnknownTag: return "worker sent an unknown tag";
    case ChannelFault::Overdue: return "worker took too long to answer";
    case ChannelFault::None: break;
  }
  return "";
}

bool writeRecord(int fd, const void* record, std::size_t length) { return platform::writeFully(fd, record, length); }

namespace {

using Clock = std::chrono::steady_clock;

// The moment by which a whole answer must be in.
struct AnswerDeadline {
  // The clock starts at construction, so build this only once the request is written. A negative
  // answerMs means no limit, and the moment stored in at is then never looked at.
  explicit AnswerDeadline(long long answerMs)
      : limited(answerMs >= 0), at(Clock::now() + std::chrono::milliseconds(answerMs < 0 ? 0 : answerMs)) {}
  bool limited;
  Clock::time_point at;
};

// Reads exactly length bytes: each piece within waitMs, all of them before
// the deadline.
ChannelFault readWithin(int fd, void* data, std::size_t length, int waitMs, const AnswerDeadline& deadline) {
  // A worker that trickles bytes restarts waitMs with every piece, so only the deadline bounds the
  // total.
  unsigned char* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    int wait = waitMs;
    if (deadline.limited) {
      // Rounded up, so a remaining 0.4 ms counts as 1 ms and not as already overdue.
      const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
      if (left <= 0) return ChannelFault::Overdue;
      // The shorter limit wins: with waitMs 30000 and 1200 ms left, this read waits 1200. A
      // negative waitMs sets no limit per piece, so the time left takes its place.
      if (wait < 0 || left < wait) wait = int(left);
    }
    const long n = platform::readSome(fd, p, length, wait);
    // A worker silent for a whole wait is late, not dead: it may spin.
    if (n == platform::kReadTimedOut) return ChannelFault::Overdue;
    if (n <= 0) return ChannelFault::Died;
    p += n;
    length -= std::size_t(n);
  }
  return ChannelFault::None;
}

}  // namespace

bool readAll(int fd, void* data, std::size_t length, int waitMs) {
  return readWithin(fd, data, length, waitMs, AnswerDeadline(kNoAnswerLimit)) == ChannelFault::None;
}

// grey8Ok matters only together with grey; the run-length formats are not chosen here.
std::uint32_t requestFormat(bool grey, bool grey8Ok) {
  if (grey && grey8Ok) return kFormatGrey8;
  return grey ? kFormatGreyBgrx : kFormatColour;
}

ChannelFault exchange(int requestFd, int replyFd, const RenderRequest& request, RenderReply* reply, int waitMs,
                      long long answerMs) {
  if (!writeRecord(requestFd, &request, sizeof request)) return ChannelFault::Died;
  const AnswerDeadline deadline(answerMs);
  // Read into a local first, so the caller's reply stays untouched unless the whole answer
  // arrived. Its ok field is not examined here: None says only that a reply came.
  RenderReply got;
  const ChannelFault fault = readWithin(replyFd, &got, sizeof got, waitMs, deadline);
  if (fault != ChannelFault::None) return fault;
  *reply = got;
  return ChannelFault::None;
}

BandStreamResult streamBands(int requestFd, int replyFd, const RenderRequest& request,
                             const PdfRender::BandSink& sink, int waitMs, long long answerMs,
                             platform::WipedBuffer* received) {
  BandStreamResult result;
  if (!sink) {
    // Nobody would take the bands: nothing is asked.
    result.sinkStopped = true;
    return result;
  }
  if (!writeRecord(requestFd, &request, sizeof request)) {
    result.fault = ChannelFault::Died;
    return result;
  }
  return readBandStream(replyFd, request, sink, waitMs, answerMs, received);
}

BandStreamResult readBandStream(int replyFd, const RenderRequest& request, const PdfRender::BandSink& sink,
                                int waitMs, long long answerMs, platform::WipedBuffer* received) {
  BandStreamResult result;
  auto fail = [&](ChannelFault fault) {
    result.fault = fault;
    return result;
  };
  if (!sink) {
    result.sinkStopped = true;
    return result;
  }
  // One deadline covers the whole stream, so time spent inside the sink counts against it too.
  const AnswerDeadline deadline(answerMs);
  auto read = [&](void* data, std::size_t length) { return readWithin(replyFd, data, length, waitMs, deadline); };
  // Bands come top to bottom, each at the row after the last.
  int nextRow = 0;
  // A colour page's rows that are all grey may come as grey8.
  const bool runLengthAsked = request.op == kOpRenderPage && (request.format == kFormatColourRunLength ||
                                                              request.format == kFormatGrey8RunLength);
  const bool grey8Asked = request.format == kFormatGrey8 || runLengthAsked ||
                          (request.op == kOpRenderPage && request.format == kFormatColour);
  PdfRender::PageGeometry geometry{request.width, request.height, PdfRender::Bgrx};
  platform::WipedBuffer own;
  // Each band overwrites the one before in this buffer, so a sink that needs the pixels later must
  // copy them.
  platform::WipedBuffer& pixels = received ? *received : own;
  for (;;) {
    std::uint32_t tag = 0;
    ChannelFault fault = read(&tag, sizeof tag);
    if (fault != ChannelFault::None) return fail(fault);
    if (tag == kTagEnd) {
      RenderReply end;
      end.tag = tag;
      // The tag is already consumed, so only the remainder of the struct is read; this relies on
      // tag being its first field.
      fault = read(reinterpret_cast<unsigned char*>(&end) + sizeof tag, sizeof end - sizeof tag);
      if (fault != ChannelFault::None) return fail(fault);
      // The worker's own ok is not enough: if a 100-row page ends after row 80, the result is not
      // ok, though no fault is set.
      result.ok = end.ok != 0 && nextRow == request.height;
      result.value1 = end.value1;
      result.value2 = end.value2;
      return result;
    }
    if (tag != kTagBgrxBand && tag != kTagGrey8Band && tag != kTagPaperRows &&
        !(tag == kTagRunLengthGrey8 && runLengthAsked))
      return fail(ChannelFault::UnknownTag);
    BandHeader band;
    band.tag = tag;
    fault = read(reinterpret_cast<unsigned char*>(&band) + sizeof tag, sizeof band - sizeof tag);
    if (fault != ChannelFault::None) return fail(fault);
    if (tag == kTagPaperRows) {
      // Rows the page leaves blank are never drawn: paper is what shows there.
      if (band.firstRow != nextRow || band.rows <= 0 || band.rows > request.height - nextRow || band.stride != 0 ||
          band.byteCount != 0)
        return fail(ChannelFault::MalformedBand);
      nextRow += band.rows;
      continue;
    }
    if (tag == kTagRunLengthGrey8) {
      // The code goes into the PDF as it came, for filters outside the
      // sandbox to read: it must stand for exactly the rows it claims.
      const std::uint64_t rowBytes = std::uint64_t(request.width) * std::uint64_t(band.rows > 0 ? band.rows : 0);
      // The code may take at most half the raw size: 10 rows of 1000 pixels allow 5000 bytes.
      // maxBandBytes is held against the decoded size, not the code, and a single row may exceed
      // it. These checks bound byteCount before the buffer grows.
      if (band.firstRow != nextRow || band.rows <= 0 || band.rows > request.height - nextRow ||
          band.stride != request.width || band.byteCount == 0 || band.byteCount > rowBytes / 2 ||
          (rowBytes > request.maxBandBytes && band.rows != 1))
        return fail(ChannelFault::MalformedBand);
      if (!pixels.grow(band.byteCount)) return fail(ChannelFault::Died);
      fault = read(pixels.data(), band.byteCount);
      if (fault != ChannelFault::None) return fail(fault);
      std::size_t decoded = 0;
      if (!platform::runLengthDecodedSize(pixels.data(), band.byteCount, &decoded) || decoded != rowBytes)
        return fail(ChannelFault::MalformedBand);
      nextRow = band.firstRow + band.rows;
      geometry.format = PdfRender::RunLengthGrey8;
      geometry.codedBytes = band.byteCount;
      if (!sink(pixels.data(), band.stride, band.firstRow, band.rows, geometry)) {
        result.sinkStopped = true;
        return result;
      }
      // Cleared so that a plain band after this one does not carry a stale code length.
      geometry.codedBytes = 0;
      continue;
    }
    PdfRender::BandFormat format = PdfRender::Bgrx;
    // acceptBand knows only the page, so the order of bands, without gap or repeat, is checked
    // here.
    if (band.firstRow != nextRow ||
        !PdfRender::acceptBand(tag == kTagGrey8Band, grey8Asked, request.width, request.height, band.firstRow,
                               band.rows, band.stride, band.byteCount, request.maxBandBytes, &format))
      return fail(ChannelFault::MalformedBand);
    if (!pixels.grow(band.byteCount)) return fail(ChannelFault::Died);
    fault = read(pixels.data(), band.byteCount);
    if (fault != ChannelFault::None) return fail(fault);
    nextRow = band.firstRow + band.rows;
    geometry.format = format;
    if (!sink(pixels.data(), band.stride, band.firstRow, band.rows, geometry)) {
      result.sinkStopped = true;
      return result;
    }
  }
}

}  // namespace RenderWorker
