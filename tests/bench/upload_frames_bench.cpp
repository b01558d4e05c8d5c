// Reassembling one 8 MiB upload from 64 KiB chunk frames on a serving node,
// declared (claimed at the header) and undeclared, both grown by doubling
// (each old block wiped), header to end frame; and the cost of a repeated
// header by the size it declares.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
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

// A header repeated on one key, declaring 50 MiB against declaring 1000
// bytes, in one run: "large_over_small" is the ratio of their times (about 1
// when a header's cost does not depend on the size it declares).
void BM_RepeatedHeaderBySizeDeclared(benchmark::State& state) {
  QTemporaryDir dir;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir.path());
  NodeTestAccess::setSendHook(node, [](const std::string&) {});
  node.activateForTest("outlet-b");
  auto headerOf = [](const char* size) {
    const std::string text = std::string("\x01{\"token\":\"#TRK-B\",\"fileSize\":") + size + "}";
    return Bytes(text.begin(), text.end());
  };
  const Bytes large = headerOf("52428800"), small = headerOf("1000");
  auto timeHundred = [&](const Bytes& header) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) node.handleIncomingFrame("peer-h", header);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double largeS = 0, smallS = 0;
  for (auto _ : state) {
    largeS += timeHundred(large);
    smallS += timeHundred(small);
  }
  state.counters["large_ms_per_header"] = largeS * 1000.0 / (100.0 * static_cast<double>(state.iterations()));
  state.counters["small_ms_per_header"] = smallS * 1000.0 / (100.0 * static_cast<double>(state.iterations()));
  state.counters["large_over_small"] = smallS > 0 ? largeS / smallS : 0;
}
BENCHMARK(BM_RepeatedHeaderBySizeDeclared)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
