// Pages per second and peak memory of printing a text PDF band by band onto
// the CUPS print surface, through the confined render worker, into the
// private server's capture queue (CUPS_SERVER must point at it: start it with
// scripts/test.d/cups.sh). 300 and 600 dpi (a queue whose driver runs at 600),
// colour and grey, 10 and 50 pages, each run in a child process so that its
// peak resident size is its own. BM_PrintPathVsPdftoppm puts the print path
// beside poppler's pdftoppm on the same pages in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/print_gdi.h"
#include "render/pdf_render.h"
#include "render/spare_workers.h"
#include "support/child_run.h"
#include "support/printing_app.h"
#include "support/text_pdf.h"

namespace {

const char* queueFor(int dpi) { return dpi == 600 ? "bench600" : "capture"; }

// A queue whose driver runs at 600 dpi; false when it could not be added.
bool add600DpiQueue() {
  const std::string add = std::string("lpadmin -p bench600 -E -v simfault:/ok -P ") + TW_SOURCE_DIR +
                          "/tests/data/cups/resolutions.ppd >/dev/null 2>&1";
  return system(add.c_str()) == 0;
}

// range(0): pages, range(1): dpi (300: the capture queue, 600: a queue of
// that driver resolution), range(2): grey.
void BM_PrintPdfBandedToCups(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  const int pages = int(state.range(0));
  const int dpi = int(state.range(1));
  const bool grey = state.range(2) != 0;
  const std::string pdf = tw_test::textPdf(pages);
  const char* queue = queueFor(dpi);
  if (dpi == 600 && !add600DpiQueue()) {
    state.SkipWithError("could not add the 600-dpi queue");
    return;
  }
  tw_test::ChildRun last;
  double seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    last = tw_test::inChild([&] {
      const auto app = tw_test::startPrintingApp();
      QVector<int> list;
      for (int p = 0; p < pages; ++p) list.append(p);
      const bool ok = win32GdiPrintPdfBanded(QString::fromLatin1(queue), reinterpret_cast<const unsigned char*>(pdf.data()),
                                             pdf.size(), list, QStringLiteral("tarnwick - bench"), 1, false, grey,
                                             PrintProgress());
      return ok ? 0 : 1;
    });
    if (last.status != 0) {
      state.SkipWithError(("the print child failed with " + std::to_string(last.status)).c_str());
      break;
    }
    state.SetIterationTime(last.seconds);
    seconds += last.seconds;
    ++runs;
  }
  if (dpi == 600) (void)system("lpadmin -x bench600 >/dev/null 2>&1");
  state.counters["pages_per_s"] = seconds > 0 ? pages * runs / seconds : 0;
  state.counters["peak_rss_MiB"] = last.peakMiB;
}
BENCHMARK(BM_PrintPdfBandedToCups)
    ->ArgNames({"pages", "dpi", "grey"})
    ->Args({10, 300, 0})
    ->Args({50, 300, 0})
    ->Args({50, 300, 1})
    ->Args({50, 600, 0})
    ->Args({50, 600, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Starts one spare worker (up to 10 s) and gives it a second to warm up,
// as a node's spare has had long before a document comes.
bool waitForSpare() {
  spare_workers::setTimesForTest(0, -1);
  spare_workers::keep(1);
  for (int i = 0; i < 1000 && spare_workers::waiting() < 1; ++i) usleep(10000);
  usleep(1000000);
  // The spare taken is replaced after the node's own delay, not during the
  // print.
  spare_workers::setTimesForTest(-1, -1);
  return spare_workers::waiting() >= 1;
}

// What the print child sends back: its time, and the peaks of the node
// (itself) and of its render worker (its reaped child).
struct PrintChildFigures {
  double seconds = 0;
  double nodePeakMiB = 0;
  double workerPeakMiB = 0;
};

// The print path (the worker renders, the node encodes and hands the PDF to
// CUPS) beside pdftoppm rendering the same 20 pages at the same resolution
// and colour, in turns, in one run: print_vs_pdftoppm is the ratio of their
// page rates. The print path's time runs from the call to the job handed to
// CUPS whole (the worker's start included; the engine is loaded before, as a
// node's intake has it); pdftoppm's is its whole run, its pages thrown away.
// peak_rss_MiB is the larger of the node's and the worker's peaks;
// peak_sum_MiB adds them, which bounds what both held at any one moment.
void BM_PrintPathVsPdftoppm(benchmark::State& state) {
  if (!getenv("CUPS_SERVER")) {
    state.SkipWithError("CUPS_SERVER is not set: start the private server (scripts/test.d/cups.sh start)");
    return;
  }
  constexpr int kPages = 20;
  const int dpi = int(state.range(0));
  const bool grey = state.range(1) != 0;
  const bool spare = state.range(2) != 0;
  const std::string pdf = tw_test::textPdf(kPages);
  char dir[] = "/tmp/tw-printbench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(dir) + "/text.pdf";
  if (FILE* f = fopen(file.c_str(), "wb")) {
    fwrite(pdf.data(), 1, pdf.size(), f);
    fclose(f);
  }
  if (dpi == 600 && !add600DpiQueue()) {
    state.SkipWithError("could not add the 600-dpi queue");
    return;
  }
  const char* queue = queueFor(dpi);
  double printSeconds = 0, popplerSeconds = 0, peak = 0, peakSum = 0;
  int runs = 0;
  for (auto _ : state) {
    PrintChildFigures figures;
    const tw_test::ChildRun print = tw_test::inChildFilling(&figures, [&](PrintChildFigures* out) {
      const auto app = tw_test::startPrintingApp();
      // A node has the PDF engine loaded by the time it prints: the intake's
      // page count loaded it. With spare:1 a spare worker waits as well, as
      // one does in a node that has run a few seconds.
      PdfRender::available();
      if (spare && !waitForSpare()) return 2;
      QVector<int> list;
      for (int p = 0; p < kPages; ++p) list.append(p);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = win32GdiPrintPdfBanded(QString::fromLatin1(queue), reinterpret_cast<const unsigned char*>(pdf.data()),
                                             pdf.size(), list, QStringLiteral("tarnwick - bench"), 1, false, grey,
                                             PrintProgress());
      out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      struct rusage self {}, worker {};
      getrusage(RUSAGE_SELF, &self);
      getrusage(RUSAGE_CHILDREN, &worker);
      out->nodePeakMiB = self.ru_maxrss / 1024.0;
      out->workerPeakMiB = worker.ru_maxrss / 1024.0;
      return ok ? 0 : 1;
    });
    if (print.status != 0) {
      state.SkipWithError(("the print child failed with " + std::to_string(print.status) +
                           (print.status == 2 ? " (no spare worker started)" : ""))
                              .c_str());
      break;
    }
    const double took = figures.seconds;
    const std::string r = std::to_string(dpi);
    const tw_test::ChildRun poppler = tw_test::inChild([&] {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      if (grey)
        execlp("pdftoppm", "pdftoppm", "-r", r.c_str(), "-gray", file.c_str(), (char*)nullptr);
      else
        execlp("pdftoppm", "pdftoppm", "-r", r.c_str(), file.c_str(), (char*)nullptr);
      return 127;
    });
    if (poppler.status != 0) {
      state.SkipWithError("pdftoppm failed or is not installed (poppler-utils)");
      break;
    }
    state.SetIterationTime(took);
    printSeconds += took;
    popplerSeconds += poppler.seconds;
    peak = std::max(peak, print.peakMiB);
    peakSum = std::max(peakSum, figures.nodePeakMiB + figures.workerPeakMiB);
    ++runs;
  }
  if (dpi == 600) (void)system("lpadmin -x bench600 >/dev/null 2>&1");
  unlink(file.c_str());
  rmdir(dir);
  const double printRate = printSeconds > 0 ? kPages * runs / printSeconds : 0;
  const double popplerRate = popplerSeconds > 0 ? kPages * runs / popplerSeconds : 0;
  state.counters["print_pages_per_s"] = printRate;
  state.counters["pdftoppm_pages_per_s"] = popplerRate;
  state.counters["print_vs_pdftoppm"] = popplerRate > 0 ? printRate / popplerRate : 0;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_sum_MiB"] = peakSum;
}
BENCHMARK(BM_PrintPathVsPdftoppm)
    ->ArgNames({"dpi", "grey", "spare"})
    ->Args({300, 0, 0})
    ->Args({300, 1, 0})
    ->Args({300, 0, 1})
    ->Args({300, 1, 1})
    ->Args({600, 0, 0})
    ->Args({600, 1, 0})
    ->Args({600, 0, 1})
    ->Args({600, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
