#pragma once
// The node's handle on one customer document that is parsed only inside a
// confined render worker: constructing it starts the worker, its calls ask
// that worker over the render pipes, destroying it shuts the worker down.
// One thread at a time uses a document; any number of documents may be in
// use at once, each with its own worker.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/render_sandbox.h"
#include "platform/secure_memory.h"
#include "render/pdf_render.h"
#include "render/render_protocol.h"

namespace RenderWorker {

enum class ChannelFault;  // render_channel.h
struct BandStreamResult;

// A worker started before its document is known, confined as every worker
// is, with its library loaded and its first page's set-up done, waiting on an
// empty section. It has seen no document: the first SandboxedDocument made
// takes it over for its own (see spare_workers.h), and it serves that one only.
class WaitingWorker {
 public:
  // Null when the worker could not be started.
  static std::unique_ptr<WaitingWorker> start();
  ~WaitingWorker();
  WaitingWorker(const WaitingWorker&) = delete;
  WaitingWorker& operator=(const WaitingWorker&) = delete;
  // The worker has ended (or was never started).
  bool ended() const;

  std::string program;  // the worker program it runs
  platform::SandboxProcess process;
  int section = -1;      // empty and unsealed until the document is handed over
  int requestPipe = -1;
  int replyPipe = -1;

 private:
  WaitingWorker() = default;
};

class SandboxedDocument {
 public:
  // Starts a worker for a copy of the document. Afterwards the caller reads
  // started; when it is false, message says why.
  SandboxedDocument(const unsigned char* data, std::size_t length);
  ~SandboxedDocument();
  SandboxedDocument(const SandboxedDocument&) = delete;
  SandboxedDocument& operator=(const SandboxedDocument&) = delete;

  // Sends the quit request, closes both pipe ends, waits at most 3 s for the
  // worker, kills whatever is left, reaps it and closes the document. Safe to
  // call more than once.
  void shutdown();
  // No more requests will come: the quit request is sent and both pipe ends
  // closed, so that the worker ends while the caller finishes its own work;
  // shutdown() then only reaps it. Later requests fail.
  void letGo();

  // From now on every request's whole answer must arrive within ms, however
  // steadily the worker trickles it; negative: the defaults (30 s for a
  // reply, 300 s for a band stream). A worker past it is given up with
  // "worker took too long to answer".
  void setAnswerLimit(long long ms);

  // The PDF's page count; -1 when the worker is not running, the document is
  // not a PDF, or the count is more pages than the document's bytes could
  // hold.
  int pageCount();
  // The PDF asks to be printed at its actual size.
  bool asksActualSize();
  // Size of a zero-based page in points; false (the outputs untouched) also
  // when the worker's figures are no usable page size
  // (PdfRender::usablePageSize).
  bool pageSizePoints(int page, double* width, double* height);
  // Pixel size of an image document, after EXIF orientation.
  bool imageInfo(int* width, int* height);
  // Renders a zero-based page at widthPx x heightPx and hands the bands to
  // sink; true when the worker reports the whole page rendered. Grey8 bands
  // are asked only when both grey and grey8Ok are true.
  bool renderPageBanded(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey,
                        const PdfRender::BandSink& sink, bool grey8Ok);
  // renderPageBanded in two steps, so that the worker renders the page while
  // the caller does other work: the request goes now, its bands are read by
  // receivePage. Nothing else is asked of the worker in between.
  bool sendPageRequest(int page, int widthPx, int heightPx, std::size_t maxBandBytes, bool grey, bool grey8Ok);
  bool receivePage(const PdfRender::BandSink& sink);
  // From now on a page's grey8 rows may come run-length coded
  // (PdfRender::RunLengthGrey8) wherever grey8 may: for a sink that writes
  // them into a PDF as they are. Off at first.
  void takeRunLength(bool on) { runLength_ = on; }
  // Decodes the image, oriented, and hands the bands to sink; true when the
  // worker reports the whole image delivered.
  bool decodeImageBanded(std::size_t maxBandBytes, bool grey, const PdfRender::BandSink& sink, bool grey8Ok);

  // The worker was started and has not failed since. A sink that stops a
  // band stream leaves the rest of it in the pipe, so that, too, ends the
  // document's use.
  bool started = false;
  // Why the document is not usable (fixed text, never freed); empty after a
  // successful start.
  const char* message = "not started";
  // The worker. Its PID namespace holds nothing else, and killing it through
  // the pidfd ends everything it could have started.
  platform::SandboxProcess process;
  int mapping = -1;      // the sealed in-memory file that holds the document
  int requestPipe = -1;  // the node's (writing) end of the request pipe
  int replyPipe = -1;    // the node's (reading) end of the reply pipe

 private:
  // How long the next answer may take in full.
  long long answerLimit(long long byDefault) const;
  // Sends a plain request and reads its one reply within the answer limit.
  ChannelFault ask(const RenderRequest& request, RenderReply* reply);
  // Gives the worker up: message why, everything shut down; false.
  bool fail(const char* why);
  // Hands the document to a waiting worker, when one is kept for the same
  // program; false when none is (the caller starts one).
  bool takeWaitingWorker(const std::string& program, const unsigned char* data, std::size_t length);
  // Sends a band request and hands its bands to sink; true when the worker
  // reports every band delivered.
  bool streamAnswer(const RenderRequest& request, const PdfRender::BandSink& sink);
  // What a band stream's end means for the document: false, and the worker
  // given up when the stream broke or was stopped early.
  bool streamResult(const BandStreamResult& result);

  RenderRequest sent_{};           // the page request receivePage answers
  bool pageSent_ = false;
  bool runLength_ = false;
  std::size_t length_ = 0;         // the document's bytes
  platform::WipedBuffer bands_;    // receives every band stream's pixels
  long long answerLimitMs_ = -1;  // negative: the defaults
};

// The number of escapes a confined worker achieved in its self-test (0:
// confined), or -1 when no answer could be had (no worker, no confinement, an
// exit code that is no count, or no exit within 30 s, after which it is
// killed).
int runSandboxSelfTest();

// The whole environment of a document's worker: a fixed list, nothing of the
// node's own (its TURN credentials, its folders).
const std::vector<std::string>& documentEnvironment();

// Tests: the program started as the worker (empty: "tarnwick_render" in the
// program's folder), and arguments added to the self-test's.
void setWorkerPathForTest(const std::string& path);
void setSelfTestArgumentsForTest(const std::vector<std::string>& arguments);

}  // namespace RenderWorker
