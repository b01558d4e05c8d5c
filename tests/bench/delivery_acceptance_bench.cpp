// One 50 MB document in 64 KiB chunk frames through a serving node, header
// to the phone's acknowledgement: reassembly, the digest check, the verdict,
// the acknowledgement and the hand-off, declared (reserved at the header) and
// undeclared (grown as it comes). Peak RSS is the process's; run this alone
// (--benchmark_filter=Delivery) for a figure of its own, and beside
// BM_RtcTransfer8MiB for the channel it has to keep up with.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/job_recovery.h"
#include "support/node_test_access.h"
#include "support/recording_window.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTotal = 50u * 1024 * 1024;
constexpr unsigned char kFill = 0x37;

double peakRssMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void runDelivery(benchmark::State& state, bool declared) {
  QTemporaryDir dir;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir.path());
  tw_test::RecordingWindow window;
  node.setMainWindow(&window);
  std::size_t acks = 0;
  NodeTestAccess::setSendHook(node, [&acks](const std::string& t) {
    if (t.find("\"DOC_ACK\"") != std::string::npos) ++acks;
  });
  node.activateForTest("outlet-b");
  const std::string digest = documentSha256Hex(QByteArray(static_cast<int>(kTotal), static_cast<char>(kFill)));
  // One chunk frame, its index patched for each send: the bench holds no
  // second copy of the document.
  Bytes chunk{0x02, 0, 0, 0, 0};
  chunk.insert(chunk.end(), kChunk, kFill);
  const Bytes end{0x03};
  int n = 0;
  for (auto _ : state) {
    std::string json = "{\"token\":\"#TRK-B" + std::to_string(n++) +
                       "\",\"jobSecret\":\"0123456789abcdef0123456789abcdef\",\"sha256\":\"" + digest + "\"";
    if (declared) json += ",\"fileSize\":" + std::to_string(kTotal);
    const std::string headerText = "\x01" + json + "}";
    node.handleIncomingFrame("peer-b", Bytes(headerText.begin(), headerText.end()));
    for (std::uint32_t i = 0; i < kTotal / kChunk; ++i) {
      chunk[1] = static_cast<unsigned char>(i >> 24);
      chunk[2] = static_cast<unsigned char>(i >> 16);
      chunk[3] = static_cast<unsigned char>(i >> 8);
      chunk[4] = static_cast<unsigned char>(i);
      node.handleIncomingFrame("peer-b", chunk);
    }
    node.handleIncomingFrame("peer-b", end);
  }
  if (acks != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a document was not acknowledged");
  node.stop();
  node.setMainWindow(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kTotal);
  state.counters["peakRssMB"] = peakRssMb();
  state.counters["docMB"] = static_cast<double>(kTotal) / (1024.0 * 1024.0);
}

void BM_DeliveryDeclared50MB(benchmark::State& state) { runDelivery(state, true); }
void BM_DeliveryUndeclared50MB(benchmark::State& state) { runDelivery(state, false); }
BENCHMARK(BM_DeliveryDeclared50MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeliveryUndeclared50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
