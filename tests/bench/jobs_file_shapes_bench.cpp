// The start over a jobs file of about 50 MB in each of two shapes: the node's
// own form (rows of orders with several documents, labelled as the store
// numbers them) and the same rows each labelled "document 1", as a row alone
// would be (another writer's file, or one of an older build): the read ahead
// on a thread, then the node's and the window's loads (window:1, the window
// built with its job tables between them, as the node starts), in a fresh
// child each time so the time and the peak memory are the start's own. Goal
// for both: under 2 s and under 300 MiB; relabelled_over_own is the second
// shape's child processor time over the first's in the same run (near 1: the
// labels cost no second read), rewrites counts the jobs file's writes at the
// start.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

#include "bench/start_folders.h"
#include "foundation/tw_thread.h"
#include "jobs/jobs_db.h"
#include "support/child_run.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

constexpr qint64 kShapeBytes = 50LL * 1000 * 1000;

// Rows of orders of four documents each, mostly finished, until the file
// holds kShapeBytes; numbered: labels as the store writes them.
QByteArray ordersFileOf(bool numbered) {
  const char* statuses[] = {"COMPLETED", "FAILED", "COMPLETED", "REFUNDED"};
  QJsonArray rows;
  qint64 size = 2;
  for (int i = 0; size < kShapeBytes; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-%1").arg(1000000000 + i);
    r.status = QString::fromLatin1(statuses[i % 4]);
    if (i % 4 == 3) r.refundState = QStringLiteral("done");
    r.fileName = QStringLiteral("x");
    r.format = QStringLiteral("PDF");
    r.fileSize = 123456;
    r.receivedAt = QStringLiteral("12:00:00");
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch() - 1000;
    r.controlHash = QString(32, QLatin1Char('c'));
    r.orderDay = QStringLiteral("2026-12-17");
    r.orderSeq = 1 + (i / 4) % 999999;
    const QJsonObject o = jobToJson(r);
    size += QJsonDocument(o).toJson(QJsonDocument::Compact).size() + 1;
    rows.append(o);
  }
  if (numbered) scrubStoredNames(&rows, nullptr);
  return QJsonDocument(rows).toJson(QJsonDocument::Compact);
}

struct ShapeFigures {
  double seconds = 0;
  long rows = 0;
  long rewrites = 0;
};

double g_ownCpu[2] = {0, 0};

void runShape(benchmark::State& state, bool numbered) {
  const bool window = state.range(0) != 0;
  QTemporaryDir dir;
  const QString path = tw_bench::startInFolder(dir);
  const QString source = dir.path() + QStringLiteral("/jobs_db.source");
  // Made in a child: a parent's copy would count in each start's memory.
  const tw_test::ChildRun made = tw_test::inChild([&] {
    const QByteArray bytes = ordersFileOf(numbered);
    QFile f(source);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? 0 : 1;
  });
  if (made.status != 0) {
    state.SkipWithError("could not write the jobs file");
    return;
  }
  double peak = 0, cpu = 0;
  ShapeFigures figures;
  for (auto _ : state) {
    QFile::remove(path);
    if (!QFile::copy(source, path)) {
      state.SkipWithError("could not copy the jobs file");
      return;
    }
    struct stat before {};
    ::stat(QFile::encodeName(path).constData(), &before);
    const tw_test::ChildRun run = tw_test::inChildFilling(&figures, [&path, before, window](ShapeFigures* out) {
      static int argc = 1;
      static char name[] = "tarnwick_bench";
      static char* argv[] = {name, nullptr};
      std::unique_ptr<QApplication> app;
      if (window) {
        app = std::make_unique<QApplication>(argc, argv);
        WindowTestAccess::holdPrinterStarts(true);
      }
      const auto start = std::chrono::steady_clock::now();
      tw::thread ahead([] { readJobsAhead(); });
      ahead.join();
      std::size_t shown = 0;
      std::unique_ptr<PrinterNodeMainWindow> built;
      if (window) {
        built = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
        shown = static_cast<std::size_t>(WindowTestAccess::jobs(*built).rowCount());
      } else {
        shown = loadJobsShared()->size();
      }
      const std::size_t node = loadJobsShared()->size();
      out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out->rows = static_cast<long>(shown);
      struct stat after {};
      ::stat(QFile::encodeName(path).constData(), &after);
      out->rewrites = after.st_ino != before.st_ino ? 1 : 0;
      return node == shown && node > 0 ? 0 : 3;
    });
    if (run.status != 0) {
      state.SkipWithError("the start-up child failed");
      return;
    }
    state.SetIterationTime(figures.seconds);
    peak = std::max(peak, run.peakMiB);
    cpu += run.cpuSeconds;
  }
  const double cpuPerStart = state.iterations() ? cpu / double(state.iterations()) : 0.0;
  if (numbered) g_ownCpu[window] = cpuPerStart;
  state.counters["file_MB"] = QFileInfo(source).size() / 1e6;
  state.counters["rows_kept"] = figures.rows;
  state.counters["rewrites"] = figures.rewrites;
  state.counters["peak_MiB"] = peak;
  state.counters["child_cpu_ms"] = cpuPerStart * 1000.0;
  if (!numbered && g_ownCpu[window] > 0) state.counters["relabelled_over_own"] = cpuPerStart / g_ownCpu[window];
}

void BM_StartWithOwnFormJobsFile(benchmark::State& state) { runShape(state, true); }
void BM_StartWithRelabelledJobsFile(benchmark::State& state) { runShape(state, false); }

void shapeRuns(benchmark::internal::Benchmark* b) {
  b->ArgName("window")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

// In this order: the second's ratio is to the first's figure.
BENCHMARK(BM_StartWithOwnFormJobsFile)->Apply(shapeRuns);
BENCHMARK(BM_StartWithRelabelledJobsFile)->Apply(shapeRuns);
