#include "render/render_channel.h"

#include <cstring>

#include "platform/anonymous_pipe.h"
#include "platform/secure_memory.h"

namespace RenderWorker {

const char* channelFaultText(ChannelFault fault) {
  switch (fault) {
    case ChannelFault::Died: return "worker died";
    case ChannelFault::MalformedBand: return "worker sent a malformed band";
    case ChannelFault::UnknownTag: return "worker sent an unknown tag";
    case ChannelFault::None: break;
  }
  return "";
}

bool writeRecord(int fd, const void* record, std::size_t length) { return platform::writeFully(fd, record, length); }

bool readAll(int fd, void* data, std::size_t length, int waitMs) {
  unsigned char* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    const long n = platform::readSome(fd, p, length, waitMs);
    if (n <= 0) return false;
    p += n;
    length -= std::size_t(n);
  }
  return true;
}

std::uint32_t requestFormat(bool grey, bool grey8Ok) {
  if (grey && grey8Ok) return kFormatGrey8;
  return grey ? kFormatGreyBgrx : kFormatColour;
}

ChannelFault exchange(int requestFd, int replyFd, const RenderRequest& request, RenderReply* reply, int waitMs) {
  if (!writeRecord(requestFd, &request, sizeof request)) return ChannelFault::Died;
  RenderReply got;
  if (!readAll(replyFd, &got, sizeof got, waitMs)) return ChannelFault::Died;
  *reply = got;
  return ChannelFault::None;
}

BandStreamResult streamBands(int requestFd, int replyFd, const RenderRequest& request,
                             const PdfRender::BandSink& sink, int waitMs) {
  BandStreamResult result;
  auto fail = [&](ChannelFault fault) {
    result.fault = fault;
    return result;
  };
  if (!sink) {
    // Nobody would take the bands: nothing is asked.
    result.sinkStopped = true;
    return result;
  }
  if (!writeRecord(requestFd, &request, sizeof request)) return fail(ChannelFault::Died);
  const bool grey8Asked = request.format == kFormatGrey8;
  PdfRender::PageGeometry geometry{request.width, request.height, PdfRender::Bgrx};
  platform::WipedBuffer pixels;
  for (;;) {
    std::uint32_t tag = 0;
    if (!readAll(replyFd, &tag, sizeof tag, waitMs)) return fail(ChannelFault::Died);
    if (tag == kTagEnd) {
      RenderReply end;
      end.tag = tag;
      if (!readAll(replyFd, reinterpret_cast<unsigned char*>(&end) + sizeof tag, sizeof end - sizeof tag, waitMs))
        return fail(ChannelFault::Died);
      result.ok = end.ok != 0;
      result.value1 = end.value1;
      result.value2 = end.value2;
      return result;
    }
    if (tag != kTagBgrxBand && tag != kTagGrey8Band) return fail(ChannelFault::UnknownTag);
    BandHeader band;
    band.tag = tag;
    if (!readAll(replyFd, reinterpret_cast<unsigned char*>(&band) + sizeof tag, sizeof band - sizeof tag, waitMs))
      return fail(ChannelFault::Died);
    PdfRender::BandFormat format = PdfRender::Bgrx;
    if (!PdfRender::acceptBand(tag == kTagGrey8Band, grey8Asked, request.width, request.height, band.firstRow,
                               band.rows, band.stride, band.byteCount, request.maxBandBytes, &format))
      return fail(ChannelFault::MalformedBand);
    if (!pixels.grow(band.byteCount)) return fail(ChannelFault::Died);
    if (!readAll(replyFd, pixels.data(), band.byteCount, waitMs)) return fail(ChannelFault::Died);
    geometry.format = format;
    if (!sink(pixels.data(), band.stride, band.firstRow, band.rows, geometry)) {
      result.sinkStopped = true;
      return result;
    }
  }
}

}  // namespace RenderWorker
