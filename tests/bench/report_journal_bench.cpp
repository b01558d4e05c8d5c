// The job-report journal: the append a finished job costs on the GUI thread,
// and the crash-safe rewrite of a long journal after an accepted batch.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "bench/report_line.h"
#include "core/printer_node_app.h"
#include "core/report_journal.h"

namespace {

using tw_bench::reportLine;

void BM_JournalJobAppend(benchmark::State& state) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_journal_XXXXXX"));
  NodeConfig cfg;
  cfg.apiUrl = "http://127.0.0.1:1";
  PrinterNodeApp node(cfg, dir.path());
  node.activate("outlet-b", "dev-b", "refresh-b", "access-b", 1800000);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(node.journalJob(reportLine(n++)));
}
BENCHMARK(BM_JournalJobAppend)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_JournalRewrite2000(benchmark::State& state) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_journal_XXXXXX"));
  const QString path = dir.path() + QStringLiteral("/pending_jobs.jsonl");
  std::vector<std::string> lines;
  for (int n = 0; n < 2000; ++n) lines.push_back(reportLine(n));
  for (auto _ : state) benchmark::DoNotOptimize(rewriteJournal(path, lines));
}
BENCHMARK(BM_JournalRewrite2000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
