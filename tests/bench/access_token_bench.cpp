// Handing out a fresh access token: what every device-API request and
// connection pays before it goes (one lock and one copy).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/printer_node_app.h"

namespace {

void BM_CurrentAccessTokenFresh(benchmark::State& state) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_token_XXXXXX"));
  NodeConfig cfg;
  cfg.apiUrl = "http://127.0.0.1:1";
  PrinterNodeApp node(cfg, dir.path());
  node.activate("outlet-b", "dev-b", "refresh-b", std::string(600, 'a'), 1800000);
  for (auto _ : state) benchmark::DoNotOptimize(node.currentAccessToken());
}
BENCHMARK(BM_CurrentAccessTokenFresh)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
