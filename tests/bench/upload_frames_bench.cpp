// Reassembling one 8 MiB upload from 64 KiB chunk frames on a serving node,
// declared (reserved at the header) and undeclared (grown by doubling, each
// old block wiped), header to end frame.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "support/node_test_access.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTotal = 8 * 1024 * 1024;

void runUpload(benchmark::State& state, bool declared) {
  QTemporaryDir dir;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir.path());
  NodeTestAccess::setSendHook(node, [](const std::string&) {});
  node.activateForTest("outlet-b");
  const std::string json = declared ? "{\"token\":\"#TRK-B\",\"fileSize\":" + std::to_string(kTotal) + "}"
                                    : std::string("{\"token\":\"#TRK-B\"}");
  const std::string headerText = "\x01" + json;
  const Bytes header(headerText.begin(), headerText.end());
  std::vector<Bytes> chunks;
  for (std::uint32_t i = 0; i < kTotal / kChunk; ++i) {
    Bytes c{0x02, static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
            static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    c.insert(c.end(), kChunk, 0x37);
    chunks.push_back(std::move(c));
  }
  const Bytes end{0x03};
  for (auto _ : state) {
    node.handleIncomingFrame("peer-b", header);
    for (const Bytes& c : chunks) node.handleIncomingFrame("peer-b", c);
    if (NodeTestAccess::transferBuffer(node, "peer-b").size != kTotal) state.SkipWithError("bytes went missing");
    node.handleIncomingFrame("peer-b", end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTotal);
}

void BM_UploadDeclared8MiB(benchmark::State& state) { runUpload(state, true); }
void BM_UploadUndeclared8MiB(benchmark::State& state) { runUpload(state, false); }
BENCHMARK(BM_UploadDeclared8MiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_UploadUndeclared8MiB)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
