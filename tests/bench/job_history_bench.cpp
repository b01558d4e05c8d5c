// One keystroke in the history search box over 2,000 rows: the filter runs on
// the GUI thread while the person types.
#include <benchmark/benchmark.h>

#include "window/job_history.h"
#include "window/print_job_model.h"

static void BM_HistorySearchKeystrokeOver2000Rows(benchmark::State& state) {
  PrintJobModel history;
  for (int i = 0; i < 2000; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-%1").arg(1000000000 + i);
    r.fileName = (i % 7 == 0) ? QStringLiteral("Invoice %1.pdf").arg(i) : QStringLiteral("Scan %1.pdf").arg(i);
    r.status = QStringLiteral("COMPLETED");
    history.addOrUpdateJob(r);
  }
  HistorySearchFilter filter;
  filter.setSourceModel(&history);
  const QString texts[] = {QStringLiteral("in"), QStringLiteral("inv")};
  int n = 0;
  for (auto _ : state) {
    filter.setSearchText(texts[n++ % 2]);
    benchmark::DoNotOptimize(filter.rowCount());
  }
}
BENCHMARK(BM_HistorySearchKeystrokeOver2000Rows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
