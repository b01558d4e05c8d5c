// Pages per second and peak memory of banded PDF rendering at 300 dpi, in
// process, through the confined render worker as the node starts it
// (SandboxedDocument) and through the same worker unconfined, beside poppler's
// own pdftoppm on the same file in the same run. Each in-process run is a
// child process, so its peak resident size is its own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "render/pdf_render.h"
#include "render/render_channel.h"
#include "render/sandboxed_document.h"
#include "render/spare_workers.h"
#include "support/pdf_writer.h"
#include "support/child_run.h"
#include "support/text_pdf.h"
#include "support/worker_process.h"

namespace {

// The text document is built with this many pages, and the benchmarks that render it check or loop
// over the same number. Runs::pagesPerSecond() multiplies by it too, so a run that rendered fewer
// pages would give a false rate.
constexpr int kPages = 20;
// BM_Pdftoppm300dpi passes its resolution as the literal "300", so a change here must be made
// there too or the ratios compare different work.
constexpr int kDpi = 300;
// 2 << 20 is 2,097,152 bytes, which fits the 32-bit maxBandBytes field it is cast to for the
// unconfined worker.
constexpr size_t kBandBytes = size_t(2) << 20;

using tw_test::readAll;

// Writes the document on the first call and returns the same path afterwards. The benchmarks call
// it in the parent before any child starts, so every child reads one file and the writing falls
// outside the measured time.
const std::string& pdfPath() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/tw_pdfbench.XXXXXX";
    if (!mkdtemp(dir)) abort();
    path = std::string(dir) + "/text20.pdf";
    const std::string bytes = tw_test::textPdf(kPages);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // atexit takes a plain function, so the lambda can capture nothing and reaches the folder
    // through this static. It is constructed before the handler is registered, so it is destroyed
    // only after the handler has run.
    static std::string folder = dir;
    atexit([] {
      // The file goes first, because rmdir removes only an empty folder.
      unlink((folder + "/text20.pdf").c_str());
      rmdir(folder.c_str());
    });
  }
  return path;
}

using tw_test::ChildRun;
using tw_test::inChild;

// The measured runs of one benchmark: each run's time, and pages per second
// over them all.
struct Runs {
  double seconds = 0;
  int count = 0;
  // Call it once per iteration: under UseManualTime the benchmark takes its time from
  // SetIterationTime alone.
  void add(benchmark::State& state, double runSeconds) {
    state.SetIterationTime(runSeconds);
    seconds += runSeconds;
    ++count;
  }
  // Total pages over total time, not a mean of the rates: three runs of 2 s each give 20 * 3 / 6 =
  // 10 pages per second. Without a measured run the result is 0, which the ratios in
  // BM_Pdftoppm300dpi take as "no figure".
  double pagesPerSecond() const { return seconds > 0 ? kPages * count / seconds : 0; }
};

// A sink that reads a byte of every 4 KiB of each band into *sum, so that
// the bands' pixels are really taken.
PdfRender::BandSink touchingSink(unsigned* sum) {
  return [sum](const unsigned char* px, int stride, int, int rows, const PdfRender::PageGeometry&) {
    // The product is formed in size_t so that a large band cannot overflow int. A full 2 MiB band
    // costs 512 reads, little beside the rendering.
    for (size_t i = 0; i < size_t(stride) * rows; i += 4096) *sum += px[i];
    return true;
  };
}

// Pages per second of the runs before pdftoppm's, colour [0] and grey [1].
double g_inProcessPagesPerSecond[2] = {0, 0};
// Like its two neighbours, this is indexed by the grey flag and stays 0 when its benchmark was
// filtered out or failed.
double g_workerPagesPerSecond[2] = {0, 0};
double g_unconfinedPagesPerSecond[2] = {0, 0};

// Renders in a child through PdfRender directly, with no worker or pipe. The rate covers all the
// runs, while the peak memory reported is the last child's.
void BM_PdfRenderBanded300dpi(benchmark::State& state) {
  const std::string path = pdfPath();
  const bool grey = state.range(0) != 0;
  ChildRun last;
  Runs runs;
  for (auto _ : state) {
    // Each failing step returns its own number, which becomes the child's status and appears in
    // the error text: 2 for no renderer, 3 for the document, 4 for a page size, 5 for a page.
    last = inChild([&] {
      if (!PdfRender::available()) return 2;
      const std::string bytes = readAll(path);
      // The document is given a pointer into bytes, which is declared first and so outlives it.
      PdfRender::Document doc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      if (!doc.isOpen() || doc.pageCount() != kPages) return 3;
      unsigned sum = 0;
      for (int p = 0; p < kPages; ++p) {
        double w = 0, h = 0;
        if (!doc.pageSizePoints(p, &w, &h)) return 4;
        // A point is 1/72 inch, so a page 595 points wide becomes 595 * 300 / 72 = 2479.2, rounded
        // to 2479 pixels.
        const int pw = int(std::lround(w * kDpi / 72)), ph = int(std::lround(h * kDpi / 72));
        const bool ok = doc.renderPageBanded(p, pw, ph, kBandBytes, grey, touchingSink(&sum));
        if (!ok) return 5;
      }
      benchmark::DoNotOptimize(sum);
      return 0;
    });
    if (last.status != 0) {
      state.SkipWithError(("render child failed with " + std::to_string(last.status)).c_str());
      return;
    }
    runs.add(state, last.seconds);
  }
  const double pagesPerSecond = runs.pagesPerSecond();
  g_inProcessPagesPerSecond[grey] = pagesPerSecond;
  state.counters["pages_per_s"] = pagesPerSecond;
  state.counters["peak_rss_MiB"] = last.peakMiB;
}
BENCHMARK(BM_PdfRenderBanded300dpi)->ArgName("grey")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The node's way: one confined worker for the document, started by
// SandboxedDocument, every page asked over the request pipe and read band by
// band from the reply pipe (2 MiB bands; grey as grey8, as PDF printing asks
// it). first_answer_ms: from the constructor to the page count.
void BM_SandboxedDocument300dpi(benchmark::State& state) {
  const std::string bytes = readAll(pdfPath());
  const bool grey = state.range(0) != 0;
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  Runs runs;
  double firstAnswerMs = 0;
  for (auto _ : state) {
    // The clock starts before the constructor and is read after shutdown(), so the worker's start
    // and end count in every run, as they do in the unconfined benchmark.
    const auto start = std::chrono::steady_clock::now();
    RenderWorker::SandboxedDocument doc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (doc.pageCount() != kPages) {
      state.SkipWithError((std::string("no page count from the worker: ") + doc.message).c_str());
      return;
    }
    firstAnswerMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    unsigned sum = 0;
    for (int p = 0; p < kPages; ++p) {
      double w = 0, h = 0;
      if (!doc.pageSizePoints(p, &w, &h)) {
        state.SkipWithError("no page size from the worker");
        return;
      }
      // The grey flag and the closing true are the pair that the unconfined benchmark hands to
      // requestFormat. Keep the two in step, or their difference is no longer the cost of the
      // sandbox alone.
      const bool ok = doc.renderPageBanded(
          p, int(std::lround(w * kDpi / 72)), int(std::lround(h * kDpi / 72)), kBandBytes, grey, touchingSink(&sum),
          true);
      if (!ok) {
        state.SkipWithError((std::string("the worker failed a page: ") + doc.message).c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(sum);
    doc.shutdown();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs.add(state, seconds);
  }
  const double pagesPerSecond = runs.pagesPerSecond();
  g_workerPagesPerSecond[grey] = pagesPerSecond;
  state.counters["pages_per_s"] = pagesPerSecond;
  state.counters["first_answer_ms"] = runs.count ? firstAnswerMs / runs.count : 0;
}
BENCHMARK(BM_SandboxedDocument300dpi)->ArgName("grey8")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One page from a worker started for the document beside one from a spare
// started before it (taken once it has settled), in turns: the page count's
// answer and the first page at 300 dpi, from the document's arrival.
void BM_OnePageFreshWorkerBesideSpare(benchmark::State& state) {
  const std::string bytes = tw_test::textPdf(1);
  RenderWorker::setWorkerPathForTest(TW_RENDER_EXE);
  spare_workers::setTimesForTest(0, 3600 * 1000);
  // Index 0 holds the fresh worker's times and index 1 the spare's.
  std::vector<double> answer[2], page[2];
  for (auto _ : state) {
    for (int spare = 0; spare < 2; ++spare) {
      // The loop index is also the number of spares to keep: none on the first turn, one on the
      // second.
      spare_workers::keep(spare);
      if (spare) {
        while (spare_workers::waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Both waits come before the clock starts, so the spare's own start-up neither counts in
        // its time nor competes with the measured work.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      const auto start = std::chrono::steady_clock::now();
      RenderWorker::SandboxedDocument doc(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      if (doc.pageCount() != 1) {
        state.SkipWithError((std::string("no page count from the worker: ") + doc.message).c_str());
        return;
      }
      answer[spare].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      double w = 0, h = 0;
      unsigned sum = 0;
      // The && makes sure that w and h are filled before the pixel size is worked out from them.
      const bool ok = doc.pageSizePoints(0, &w, &h) &&
                      doc.renderPageBanded(
                          0, int(std::lround(w * kDpi / 72)), int(std::lround(h * kDpi / 72)), kBandBytes, false,
                          touchingSink(&sum), true);
      if (!ok) {
        state.SkipWithError((std::string("the worker failed the page: ") + doc.message).c_str());
        return;
      }
      benchmark::DoNotOptimize(sum);
      // Measured from the same start as the answer, so it includes it: an answer at 40 ms and 60
      // ms of rendering are recorded as 100 ms.
      page[spare].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      doc.shutdown();
    }
    spare_workers::keep(0);
    // The benchmark's own time is the spare's page. The fresh worker's times appear only in the
    // counters.
    state.SetIterationTime(page[1].back() / 1000.0);
  }
  // Takes a copy, so sorting leaves the caller's order alone. Seven iterations give v[3], a time
  // really measured; an empty list gives -1.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  state.counters["fresh_count_ms"] = median(answer[0]);
  state.counters["spare_count_ms"] = median(answer[1]);
  state.counters["fresh_page_ms"] = median(page[0]);
  state.counters["spare_page_ms"] = median(page[1]);
  spare_workers::setTimesForTest(-1, -1);
}
BENCHMARK(BM_OnePageFreshWorkerBesideSpare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The same worker started without any confinement, with its carriers on
// descriptors 3, 4 and 5: what the sandbox costs.
void BM_RenderWorkerUnconfined300dpi(benchmark::State& state) {
  const std::string bytes = readAll(pdfPath());
  const bool grey = state.range(0) != 0;
  Runs runs;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tw_test::WorkerProcess w;
    if (!w.start(TW_RENDER_EXE, bytes, tw_test::WorkerProcess::handleArgs(bytes.size()))) {
      state.SkipWithError("the worker could not be started");
      return;
    }
    unsigned sum = 0;
    for (int p = 0; p < kPages; ++p) {
      RenderWorker::RenderRequest size;
      size.op = RenderWorker::kOpPageSize;
      size.page = p;
      RenderWorker::RenderReply points;
      // Two separate failures: the exchange over the pipes broke, or the worker answered that it
      // could not do it.
      if (RenderWorker::exchange(w.requestFd(), w.replyFd(), size, &points) != RenderWorker::ChannelFault::None ||
          !points.ok) {
        state.SkipWithError("no page size from the worker");
        return;
      }
      RenderWorker::RenderRequest page;
      page.op = RenderWorker::kOpRenderPage;
      page.page = p;
      // value1 and value2 are the page's width and height in points.
      page.width = int(std::lround(points.value1 * kDpi / 72));
      page.height = int(std::lround(points.value2 * kDpi / 72));
      page.maxBandBytes = std::uint32_t(kBandBytes);
      page.format = RenderWorker::requestFormat(grey, true);
      const auto res = RenderWorker::streamBands(
          w.requestFd(), w.replyFd(), page, touchingSink(&sum));
      if (res.fault != RenderWorker::ChannelFault::None || !res.ok) {
        state.SkipWithError("the worker failed a page");
        return;
      }
    }
    benchmark::DoNotOptimize(sum);
    RenderWorker::RenderRequest quit;
    quit.op = RenderWorker::kOpQuit;
    // The worker is told to quit before wait() collects its exit status, and both lie inside the
    // measured time.
    RenderWorker::writeRecord(w.requestFd(), &quit, sizeof quit);
    if (w.wait() != 0) {
      state.SkipWithError("the worker did not end cleanly");
      return;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runs.add(state, seconds);
  }
  const double pagesPerSecond = runs.pagesPerSecond();
  g_unconfinedPagesPerSecond[grey] = pagesPerSecond;
  state.counters["pages_per_s"] = pagesPerSecond;
}
BENCHMARK(BM_RenderWorkerUnconfined300dpi)->ArgName("grey8")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Pdftoppm300dpi(benchmark::State& state) {
  const std::string path = pdfPath();
  const bool grey = state.range(0) != 0;
  ChildRun last;
  Runs runs;
  for (auto _ : state) {
    // The child turns into pdftoppm through exec, so the time and the peak memory are those of the
    // program itself.
    last = inChild([&] {
      // PPM to standard output, thrown away.
      int devnull = open("/dev/null", O_WRONLY);
      // Descriptors survive exec, so both outputs must be redirected before it.
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (grey)
        execlp("pdftoppm", "pdftoppm", "-r", "300", "-gray", path.c_str(), (char*)nullptr);
      else
        execlp("pdftoppm", "pdftoppm", "-r", "300", path.c_str(), (char*)nullptr);
      // Reached only when exec failed, for instance because the program is not installed. The
      // non-zero status then skips the benchmark.
      return 127;
    });
    if (last.status != 0) {
      state.SkipWithError("pdftoppm failed or is not installed (poppler-utils)");
      return;
    }
    runs.add(state, last.seconds);
  }
  const double pagesPerSecond = runs.pagesPerSecond();
  state.counters["pages_per_s"] = pagesPerSecond;
  state.counters["peak_rss_MiB"] = last.peakMiB;
  // Above 1 means faster than pdftoppm: 30 pages per second against 20 gives 1.5. The earlier
  // figures exist only because those benchmarks are registered, and so run, before this one; a
  // figure still at 0 leaves its ratio out.
  if (pagesPerSecond > 0 && g_inProcessPagesPerSecond[grey] > 0)
    state.counters["in_process_vs_pdftoppm"] = g_inProcessPagesPerSecond[grey] / pagesPerSecond;
  if (pagesPerSecond > 0 && g_workerPagesPerSecond[grey] > 0)
    state.counters["worker_vs_pdftoppm"] = g_workerPagesPerSecond[grey] / pagesPerSecond;
  if (pagesPerSecond > 0 && g_unconfinedPagesPerSecond[grey] > 0)
    state.counters["unconfined_vs_pdftoppm"] = g_unconfinedPagesPerSecond[grey] / pagesPerSecond;
}
BENCHMARK(BM_Pdftoppm300dpi)->ArgName("grey")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
