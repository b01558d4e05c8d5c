// Start-up over a jobs file of 2,000 rows (the cap; target under 0.5 s) and
// over 160,000 rows (about 50 MB, a store that grew before the cap held;
// target under 2 s and 300 MB, also with 40% of the rows unfinished, which the
// cap keeps), and over 2,000 rows beside a previous copy of 160,000:
// the node's first load (the delivery book's seed) and the window's
// construction with its job tables, in a fresh child process so the
// first-read work and the peak memory are its own.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>

#include "jobs/jobs_db.h"
#include "support/child_run.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

// unfinishedPct of the rows (spread through the file) are jobs still waiting.
QByteArray jobsFileOf(int rows, int unfinishedPct = 0) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const char* statuses[] = {"COMPLETED", "FAILED", "COMPLETED", "REFUNDED"};
  QByteArray out = "[";
  for (int i = 0; i < rows; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-%1").arg(1000000000 + i);
    r.status = QString::fromLatin1(statuses[i % 4]);
    if (i % 4 == 3) r.refundState = QStringLiteral("done");
    if (i % 100 < unfinishedPct) r.status = QStringLiteral("QUEUED");
    r.fileName = QStringLiteral("x");
    r.format = QStringLiteral("PDF");
    r.fileSize = 123456;
    r.receivedAt = QStringLiteral("12:00:00");
    r.receivedAtMs = now - (rows - i) * 1000LL;
    r.controlHash = QString(32, QLatin1Char('c'));
    if (i) out += ',';
    out += QJsonDocument(jobToJson(r)).toJson(QJsonDocument::Compact);
  }
  return out + "]";
}

struct StartFigures {
  double seconds = 0;
  int rowsShown = 0;
};

void runStart(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int copyRows = static_cast<int>(state.range(1));
  const int unfinishedPct = static_cast<int>(state.range(2));
  // 1: the window converts the rows again, as it did before the node's
  // records were handed over (a load between the two takes them).
  const bool convertTwice = state.range(3) != 0;
  QTemporaryDir dir;
  setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
  setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  jobs_db_detail::resetProcessStateForTest();
  const QByteArray bytes = jobsFileOf(rows, unfinishedPct);
  QDir().mkpath(nodeDataDir());
  const QString path = jobsDbPath();
  if (copyRows > 0) {
    QFile copy(jobs_db_detail::backupPathFor(path));
    const QByteArray copyBytes = jobsFileOf(copyRows);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(copyBytes) != copyBytes.size()) {
      state.SkipWithError("could not write the previous copy");
      return;
    }
  }
  double peak = 0;
  for (auto _ : state) {
    {
      QFile f(path);
      if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        state.SkipWithError("could not write the jobs file");
        return;
      }
    }
    StartFigures figures;
    const tw_test::ChildRun run = tw_test::inChildFilling(&figures, [convertTwice](StartFigures* out) {
      static int argc = 1;
      static char name[] = "tarnwick_bench";
      static char* argv[] = {name, nullptr};
      QApplication app(argc, argv);
      WindowTestAccess::holdPrinterStarts(true);
      const auto start = std::chrono::steady_clock::now();
      const std::size_t seeded = loadJobs().size();
      if (convertTwice) (void)loadJobsQuietly();
      PrinterNodeMainWindow window{NodeConfig()};
      out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out->rowsShown = WindowTestAccess::jobs(window).rowCount();
      return seeded > 0 ? 0 : 3;
    });
    if (run.status != 0) {
      state.SkipWithError("the start-up child failed");
      return;
    }
    state.SetIterationTime(figures.seconds);
    state.counters["rows_shown"] = figures.rowsShown;
    peak = std::max(peak, run.peakMiB);
  }
  state.counters["file_MB"] = bytes.size() / 1e6;
  state.counters["peak_MiB"] = peak;
}

void BM_StartWithJobsFile(benchmark::State& state) { runStart(state); }

}  // namespace

BENCHMARK(BM_StartWithJobsFile)
    ->ArgNames({"rows", "copy_rows", "unfinished_pct", "convert_twice"})
    ->Args({2000, 0, 0, 0})
    ->Args({160000, 0, 0, 0})
    ->Args({2000, 160000, 0, 0})
    ->Args({160000, 0, 40, 1})
    ->Args({160000, 0, 40, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
