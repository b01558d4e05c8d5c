#include "render/sandboxed_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"
#include "platform/program_dir.h"
#include "platform/shell_folders.h"
#include "render/render_channel.h"
#include "render/render_protocol.h"
#include "render/spare_workers.h"

namespace RenderWorker {
namespace {

constexpr int kQuitWaitMs = 3000;
// The longest any band stream may take in full unless the caller says less:
// no longer than a whole print job may.
constexpr long long kBandStreamLimitMs = 300000;
constexpr int kSelfTestWaitMs = 30000;
// Raised toward one band of the callers' size, so that a band rarely waits
// for the node to make room (the system caps what an unprivileged process may
// ask).
constexpr std::size_t kReplyPipeBytes = std::size_t(2) << 20;

std::mutex g_hookLock;
std::string g_workerPath;
std::vector<std::string> g_selfTestArguments;

// The worker program beside the node, or empty when there is none.
std::string workerPath() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    path = g_workerPath;
  }
  if (path.empty()) {
    const std::string dir = platform::programDir();
    if (dir.empty()) return {};
    path = dir + "/tarnwick_render";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return {};
  return path;
}

void reportSpawnFailure(const platform::SandboxFailure& failure) {
  std::fprintf(stderr, "[render-worker] sandbox step failed: %s\n", platform::sandboxStepName(failure.step));
  std::fprintf(stderr, "[render-worker] sandboxed spawn failed (%lu); the document is not rendered in the node\n",
               static_cast<unsigned long>(failure.error));
}

// A count or size from the worker as an int: only what an int holds, from
// min up; anything else (a huge, negative or not-a-number value) is invalid.
bool workerInt(double v, int min, int* out) {
  if (!(v >= double(min) && v < double(INT_MAX) + 1.0)) return false;
  *out = static_cast<int>(v);  // truncated toward zero
  return true;
}

RenderRequest plainRequest(RenderOp op, int page = 0) {
  RenderRequest r;
  r.op = op;
  r.page = page;
  return r;
}

}  // namespace

const std::vector<std::string>& documentEnvironment() {
  // Large blocks (a page image is tens of MB) in huge pages: far fewer page
  // faults for the worker, which starts with no memory of its own.
  static const std::vector<std::string> env = {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
  return env;
}

void setWorkerPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_workerPath = path;
}

void setSelfTestArgumentsForTest(const std::vector<std::string>& arguments) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_selfTestArguments = arguments;
}

namespace {

// Starts the worker program at path on the section with a fresh pair of
// pipes; false with *why, nothing of the pipes left open.
bool launchWorker(const std::string& path, int section, std::vector<std::string> arguments, int* requestPipe,
                  int* replyPipe, platform::SandboxProcess* process, const char** why) {
  // The worker's ends: handed to the child explicitly, closed here in any case.
  int requestRead = -1, replyWrite = -1;
  auto closeWorkerEnds = [&] {
    platform::closeFd(&requestRead);
    platform::closeFd(&replyWrite);
  };
  auto failed = [&](const char* text) {
    closeWorkerEnds();
    platform::closeFd(requestPipe);
    platform::closeFd(replyPipe);
    *why = text;
    return false;
  };
  if (!platform::makePipe(&requestRead, requestPipe) || !platform::makePipe(replyPipe, &replyWrite))
    return failed("pipe2 failed");
  platform::growPipe(*replyPipe, kReplyPipeBytes);
  if (path.empty()) return failed("tarnwick_render not found beside the node");
  platform::SandboxLaunch launch;
  launch.program = path;
  launch.arguments = std::move(arguments);
  launch.environment = documentEnvironment();
  launch.descriptors = {section, requestRead, replyWrite};
  platform::SandboxFailure failure;
  if (!platform::spawnSandboxed(launch, process, &failure)) {
    reportSpawnFailure(failure);
    return failed("sandboxed spawn failed");
  }
  closeWorkerEnds();
  return true;
}

// Asks the worker to quit and closes both pipes.
void askToQuit(int* requestPipe, int* replyPipe) {
  if (*requestPipe >= 0) {
    RenderRequest quit = plainRequest(kOpQuit);
    writeRecord(*requestPipe, &quit, sizeof quit);
    platform::closeFd(requestPipe);
  }
  // A worker still writing a band now fails its write and ends by itself.
  platform::closeFd(replyPipe);
}

// Asks the worker to quit, closes both pipes, waits at most kQuitWaitMs for
// it and kills what is left.
void endWorker(int* requestPipe, int* replyPipe, platform::SandboxProcess* process) {
  askToQuit(requestPipe, replyPipe);
  if (process->running()) {
    platform::waitSandboxed(*process, kQuitWaitMs);
    platform::endSandboxed(process);
  }
}

}  // namespace

std::unique_ptr<WaitingWorker> WaitingWorker::start() {
  auto w = std::unique_ptr<WaitingWorker>(new WaitingWorker);
  w->program = workerPath();
  if (w->program.empty() || !PdfRender::available()) return nullptr;
  w->section = platform::createEmptySection();
  const char* why = nullptr;
  if (w->section < 0 ||
      !launchWorker(w->program, w->section, {"--render-worker", "--await-document", "--sec=3", "--in=4", "--out=5"},
                    &w->requestPipe, &w->replyPipe, &w->process, &why))
    return nullptr;
  return w;
}

WaitingWorker::~WaitingWorker() {
  endWorker(&requestPipe, &replyPipe, &process);
  platform::closeFd(&section);
}

bool WaitingWorker::ended() const { return !process.running() || platform::waitSandboxed(process, 0); }

SandboxedDocument::SandboxedDocument(const unsigned char* data, std::size_t length) : length_(length) {
  if (!data || length == 0) {
    message = "empty document";
    return;
  }
  if (!PdfRender::available()) {
    message = "PDFium not available";
    return;
  }
  // Looked up once: a spare is asked for it, and a fresh start runs it.
  const std::string program = workerPath();
  if (takeWaitingWorker(program, data, length)) return;
  bool copyFailed = false;
  mapping = platform::createSection(data, length, &copyFailed);
  if (mapping < 0) {
    message = copyFailed ? "mmap failed" : "memfd_create failed";
    return;
  }
  const char* why = nullptr;
  if (!launchWorker(program, mapping,
                    {"--render-worker", "--sec=3", "--in=4", "--out=5", "--len=" + std::to_string(length)},
                    &requestPipe, &replyPipe, &process, &why)) {
    fail(why);
    return;
  }
  started = true;
  message = "";
}

bool SandboxedDocument::takeWaitingWorker(const std::string& program, const unsigned char* data,
                                          std::size_t length) {
  std::unique_ptr<WaitingWorker> w = spare_workers::take(program);
  if (!w) return false;
  // Sealed only now, with the document in it: from the take on, the worker
  // reads these bytes and nothing can change them. A worker that mapped its
  // empty section for writing makes the seal fail, and is not used.
  const RenderRequest take = plainRequest(kOpTakeDocument);
  if (!platform::fillAndSealSection(w->section, data, length) || !writeRecord(w->requestPipe, &take, sizeof take))
    return false;
  std::swap(process, w->process);
  std::swap(mapping, w->section);
  std::swap(requestPipe, w->requestPipe);
  std::swap(replyPipe, w->replyPipe);
  started = true;
  message = "";
  return true;
}

SandboxedDocument::~SandboxedDocument() { shutdown(); }

bool SandboxedDocument::fail(const char* why) {
  message = why;
  shutdown();
  return false;
}

void SandboxedDocument::shutdown() {
  endWorker(&requestPipe, &replyPipe, &process);
  platform::closeFd(&mapping);
  bands_.release();
  started = false;
}

void SandboxedDocument::letGo() {
  askToQuit(&requestPipe, &replyPipe);
  started = false;
}

void SandboxedDocument::setAnswerLimit(long long ms) { answerLimitMs_ = ms; }

long long SandboxedDocument::answerLimit(long long byDefault) const {
  return answerLimitMs_ < 0 ? byDefault : answerLimitMs_;
}

ChannelFault SandboxedDocument::ask(const RenderRequest& request, RenderReply* reply) {
  return exchange(requestPipe, replyPipe, request, reply, kReplyWaitMs, answerLimit(kReplyWaitMs));
}

int SandboxedDocument::pageCount() {
  if (!started) return -1;
  RenderReply reply;
  const ChannelFault fault = ask(plainRequest(kOpDocumentInfo), &reply);
  if (fault != ChannelFault::None) {
    fail(channelFaultText(fault));
    return -1;
  }
  int count = -1;
  if (!reply.ok || !workerInt(reply.value1, 0, &count)) return -1;
  if (count > 0 && !PdfRender::pageCountFits(count, length_)) return -1;
  return count;
}

bool SandboxedDocument::asksActualSize() {
  if (!started) return false;
  RenderReply reply;
  const ChannelFault fault = ask(plainRequest(kOpDocumentInfo), &reply);
  if (fault != ChannelFault::None) return fail(channelFaultText(fault));
  return reply.ok && reply.value2 == 1.0;
}

bool SandboxedDocument::pageSizePoints(int page, double* width, double* height) {
  if (!started || !width || !height) return false;
  RenderReply reply;
  const ChannelFault fault = ask(plainRequest(kOpPageSize, page), &reply);
  if (fault != ChannelFault::None) return fail(channelFaultText(fault));
  if (!reply.ok || !PdfRender::usablePageSize(reply.value1, reply.value2)) return false;
  *width = reply.value1;
  *height = reply.value2;
  return true;
}

bool SandboxedDocument::imageInfo(int* width, int* height) {
  if (!started || !width || !height) return false;
  RenderReply reply;
  const ChannelFault fault = ask(plainRequest(kOpImageInfo), &reply);
  if (fault != ChannelFault::None) return fail(channelFaultText(fault));
  int w = 0, h = 0;
  const bool fits = workerInt(reply.value1, INT_MIN, &w) && workerInt(reply.value2, INT_MIN, &h);
  *width = w;
  *height = h;
  return reply.ok && fits && w > 0 && h > 0;
}

bool SandboxedDocument::renderPageBanded(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey,
                                         const PdfRender::BandSink& sink, bool grey8Ok) {
  if (!sink) return false;
  return sendPageRequest(page, widthPx, heightPx, maxBandBytes, grey, grey8Ok) && receivePage(sink);
}

bool SandboxedDocument::sendPageRequest(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey,
                                        bool grey8Ok) {
  if (!started || pageSent_) return false;
  RenderRequest r = plainRequest(kOpRenderPage, page);
  r.width = widthPx;
  r.height = heightPx;
  r.maxBandBytes = static_cast<std::uint32_t>(maxBandBytes);
  r.format = requestFormat(grey, grey8Ok);
  if (runLength_ && r.format == kFormatColour) r.format = kFormatColourRunLength;
  if (runLength_ && r.format == kFormatGrey8) r.format = kFormatGrey8RunLength;
  if (!writeRecord(requestPipe, &r, sizeof r)) return fail(channelFaultText(ChannelFault::Died));
  sent_ = r;
  pageSent_ = true;
  return true;
}

bool SandboxedDocument::receivePage(const PdfRender::BandSink& sink) {
  if (!started || !pageSent_) return false;
  pageSent_ = false;
  const BandStreamResult result =
      readBandStream(replyPipe, sent_, sink, kReplyWaitMs, answerLimit(kBandStreamLimitMs), &bands_);
  return streamResult(result);
}

bool SandboxedDocument::decodeImageBanded(std::size_t maxBandBytes, bool grey, const PdfRender::BandSink& sink,
                                          bool grey8Ok) {
  if (!started || !sink) return false;
  int width = 0, height = 0;
  if (!imageInfo(&width, &height)) return false;
  RenderRequest r = plainRequest(kOpDecodeImage);
  r.width = width;
  r.height = height;
  r.maxBandBytes = static_cast<std::uint32_t>(maxBandBytes);
  r.format = requestFormat(grey, grey8Ok);
  return streamAnswer(r, sink);
}

bool SandboxedDocument::streamAnswer(const RenderRequest& request, const PdfRender::BandSink& sink) {
  return streamResult(streamBands(requestPipe, replyPipe, request, sink, kReplyWaitMs,
                                  answerLimit(kBandStreamLimitMs), &bands_));
}

bool SandboxedDocument::streamResult(const BandStreamResult& result) {
  if (result.fault != ChannelFault::None) return fail(channelFaultText(result.fault));
  // The rest of the stream is left in the pipe, where a later request would
  // take it for its answer.
  if (result.sinkStopped) return fail("band stream stopped early");
  return result.ok;
}

int runSandboxSelfTest() {
  const std::string path = workerPath();
  if (path.empty()) return -1;
  platform::SandboxLaunch launch;
  launch.program = path;
  launch.arguments = {"--render-worker", "--selftest"};
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    launch.arguments.insert(launch.arguments.end(), g_selfTestArguments.begin(), g_selfTestArguments.end());
  }
  // Only the folder its escape probe writes to.
  const std::string dataHome = platform::appDataDir();
  if (!dataHome.empty()) launch.environment.push_back("XDG_DATA_HOME=" + dataHome);
  platform::SandboxProcess worker;
  platform::SandboxFailure failure;
  if (!platform::spawnSandboxed(launch, &worker, &failure)) {
    reportSpawnFailure(failure);
    return -1;
  }
  const bool exited = platform::waitSandboxed(worker, kSelfTestWaitMs);
  const int code = platform::endSandboxed(&worker);
  if (!exited || code < 0 || code > 2) return -1;
  return code;
}

}  // namespace RenderWorker
