#pragma once
// The node's side of the render pipes: whole-record writes, reads that give a
// silent worker up, and the band-stream reader that checks every record
// before it trusts it. The worker writes its records through the same calls.
#include <cstddef>
#include <cstdint>

#include "platform/secure_memory.h"
#include "render/pdf_render.h"
#include "render/render_protocol.h"

namespace RenderWorker {

// Longest wait for each piece of an answer: a slow but steady stream is never
// cut off; a worker silent this long is given up.
constexpr int kReplyWaitMs = 30000;
// No limit on a whole answer (each piece still has its wait).
constexpr long long kNoAnswerLimit = -1;

// Why the node gives a worker up.
enum class ChannelFault {
  None,
  Died,           // a write failed or the pipe ended
  MalformedBand,  // a band header did not fit the request
  UnknownTag,     // a band stream record began with another tag
  Overdue,        // the worker fell silent for a whole wait, or the whole answer missed its limit
};
// "worker died", "worker sent a malformed band", "worker sent an unknown tag",
// "worker took too long to answer"; empty for None.
const char* channelFaultText(ChannelFault fault);

// Writes a whole record; false when a write fails or writes nothing.
bool writeRecord(int fd, const void* record, std::size_t length);
// Reads exactly length bytes, waiting at most waitMs for each piece
// (negative: without limit). False on a failed read, the end of the pipe or
// a wait that expired.
bool readAll(int fd, void* data, std::size_t length, int waitMs = kReplyWaitMs);

// The format a request asks: grey8 only when the caller wants grey and
// accepts grey8 bands.
std::uint32_t requestFormat(bool grey, bool grey8Ok);

// Sends a request answered by one reply (document info, page size, image
// info) and reads the 24-byte reply; its tag is not looked at. The whole
// reply must arrive within answerMs (kNoAnswerLimit: none): a worker that
// trickles its bytes holds the caller no longer than that.
ChannelFault exchange(int requestFd, int replyFd, const RenderRequest& request, RenderReply* reply,
                      int waitMs = kReplyWaitMs, long long answerMs = kReplyWaitMs);

// How a band stream ended.
struct BandStreamResult {
  ChannelFault fault = ChannelFault::None;  // not None: the worker is dead
  bool sinkStopped = false;  // the sink refused a band; the rest is unread
  bool ok = false;           // the end record's ok, when it was read
  double value1 = 0;
  double value2 = 0;
};

// Sends a render or decode request and reads its answer record by record,
// checking every band header against the request (its width, height,
// maxBandBytes and format, and that it starts at the row after the last
// band) before reading the pixels, and handing each band to sink. A colour
// page also takes grey8 bands (rows whose every pixel is grey); rows sent as
// paper are never handed to sink. An end
// record that claims success before every row arrived is a failure: the
// worker's word alone never makes a blank page. The whole answer must arrive
// within answerMs (kNoAnswerLimit: none). The receive buffer is reused across
// bands and wiped at the end; with received, the caller's buffer is used
// instead and kept (so that page after page needs no fresh memory), and the
// caller wipes it.
BandStreamResult streamBands(int requestFd, int replyFd, const RenderRequest& request,
                             const PdfRender::BandSink& sink, int waitMs = kReplyWaitMs,
                             long long answerMs = kNoAnswerLimit, platform::WipedBuffer* received = nullptr);
// The same answer read for a request sent before (writeRecord), so that the
// worker renders while the caller does other work; the answer's limit runs
// from this call.
BandStreamResult readBandStream(int replyFd, const RenderRequest& request, const PdfRender::BandSink& sink,
                                int waitMs = kReplyWaitMs, long long answerMs = kNoAnswerLimit,
                                platform::WipedBuffer* received = nullptr);

}  // namespace RenderWorker
