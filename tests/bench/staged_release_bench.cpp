// Peak resident growth while a 60 MiB document is staged, released by the
// phone's payment report and queued: the window moves the one copy it was
// handed from the staged book to the print queue (target: at most 1.25 times
// the document). Each run is a child process, so its peak is its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QJsonObject>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/child_peak.h"
#include "support/child_run.h"
#include "support/fake_spooler_port.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

constexpr int kDocumentBytes = 60 * 1024 * 1024;

using tw_bench::statusKiB;

int stageReleaseAndQueue(int fd) {
  tw_test::FakeSpoolerPort spooler;
  spooler.addPrinter("laser");
  spooler.setDefaultPrinter("laser");
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  h.attachNode();
  WindowTestAccess::setPipelineStarter(w, [](const AutoPrintRequest&, const PrintPipelineDeps&) {});
  WindowTestAccess::setReadinessReader(w, [](const QString&) {
    PrinterReadiness r;
    r.ready = true;
    return r;
  });
  WindowTestAccess::registry(w).setPrinterList({QStringLiteral("laser")}, {QString()}, QStringLiteral("laser"));
  // The outlet takes cash: the claim clears without a ticket.
  h.service().command(QJsonObject{{"cmd", "payment_mode"}, {"mode", "disabled"}});
  tw_test::WindowHarness::pump(200);
  const QString token = QStringLiteral("#TRK-BENCH60");
  const long baseline = statusKiB("VmRSS:");
  {
    QByteArray doc(kDocumentBytes, '\0');
    std::memcpy(doc.data(), "\x89PNG\r\n\x1a\n", 8);
    w.handleFileReceived(QStringLiteral("big.png"), doc, token, 10.0, QStringLiteral("{\"color\":\"bw\"}"),
                         QStringLiteral("dev_bench"), QString(64, QLatin1Char('a')), true);
  }
  if (!findStagedJob(WindowTestAccess::staged(w), token)) return 3;
  w.notifyPaymentConfirmed(QStringList{token});
  const bool queued = tw_test::WindowHarness::pumpUntil(
      [&] {
        const PrintQueueState& q = WindowTestAccess::printQueue(w);
        return !q.jobs.empty() || !WindowTestAccess::activeDocument(w).document.isEmpty();
      },
      60000);
  const long peak = statusKiB("VmHWM:");
  const long both[2] = {baseline, peak};
  if (::write(fd, both, sizeof both) != ssize_t(sizeof both)) return 7;
  h.destroy();
  return queued ? 0 : 8;
}

void BM_StagedReleaseQueue60MiB(benchmark::State& state) {
  double aboveMiB = 0;
  for (auto _ : state)
    if (!tw_bench::peakAboveBaselineMiB(state, stageReleaseAndQueue, &aboveMiB)) return;
  state.counters["document_MiB"] = kDocumentBytes / 1048576.0;
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
  state.counters["limit_MiB"] = 1.25 * kDocumentBytes / 1048576.0;
}

}  // namespace

BENCHMARK(BM_StagedReleaseQueue60MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
