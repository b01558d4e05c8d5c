// Pages per second and peak memory of printing a text PDF band by band onto
// the CUPS print surface, through the confined render worker, into the
// private server's capture queue (CUPS_SERVER must point at it: start it with
// scripts/test.d/cups.sh). 300 and 600 dpi (a queue whose driver runs at 600),
// colour and grey, 10 and 50 pages, each run in a child process so that its
// peak resident size is its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "pipeline/print_gdi.h"
#include "support/child_run.h"
#include "support/printing_app.h"
#include "support/text_pdf.h"

namespace {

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
  const char* queue = dpi == 600 ? "bench600" : "capture";
  if (dpi == 600) {
    const std::string add = std::string("lpadmin -p bench600 -E -v simfault:/ok -P ") + TW_SOURCE_DIR +
                            "/tests/data/cups/resolutions.ppd >/dev/null 2>&1";
    if (system(add.c_str()) != 0) {
      state.SkipWithError("could not add the 600-dpi queue");
      return;
    }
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

}  // namespace
