// Start-up over a jobs file of 2,000 rows (the cap; target under 0.5 s) and
// over 160,000 rows (about 50 MB, a store that grew before the cap held;
// target under 2 s and 300 MB, also with 40% of the rows unfinished, which the
// cap keeps), over 2,000 rows beside a previous copy of 160,000, and over the
// unfinished 160,000 beside a copy of 160,000, a long outbox and a long
// journal at once: the node's first load (the delivery book's seed), the
// outbox's load, and the window's construction with its job tables, in a
// fresh child process so the first-read work and the peak memory are its own
// (the parent holds none of the files while the child runs).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <cstdlib>

#include "bench/report_line.h"
#include "bench/start_folders.h"
#include "core/report_journal.h"
#include "foundation/tw_thread.h"
#include "jobs/job_outbox.h"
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

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A long outbox (100,000 events, about 16 MB) and a long journal (200,000
// reports, about 27 MB): a service out of reach for days.
bool writeDurableFiles(const QString& dir) {
  QByteArray outbox;
  for (int n = 0; n < 100000; ++n) outbox += tw_bench::outboxLine(n);
  QByteArray journal;
  for (int n = 0; n < 200000; ++n) journal += QByteArray::fromStdString(tw_bench::reportLine(n)) + '\n';
  return writeFile(dir + QStringLiteral("/job_outbox.jsonl"), outbox) && writeFile(jobJournalPath(dir), journal);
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
  // records were handed over (loads between them take them).
  const bool convertTwice = state.range(3) != 0;
  // 1: a long outbox and journal beside the files, the outbox loaded too.
  const bool durable = state.range(4) != 0;
  QTemporaryDir dir;
  const QString path = tw_bench::startInFolder(dir);
  // Generated once, and held only on disk: a parent's copy would count in
  // each child's resident memory.
  const QString source = dir.path() + QStringLiteral("/jobs_db.source");
  qint64 fileBytes = 0;
  {
    const QByteArray bytes = jobsFileOf(rows, unfinishedPct);
    fileBytes = bytes.size();
    if (!writeFile(source, bytes)) {
      state.SkipWithError("could not write the jobs file");
      return;
    }
  }
  if (copyRows > 0 && !writeFile(jobs_db_detail::backupPathFor(path), jobsFileOf(copyRows))) {
    state.SkipWithError("could not write the previous copy");
    return;
  }
  const QString outboxPath = nodeDataDir() + QStringLiteral("/job_outbox.jsonl");
  if (durable && !writeDurableFiles(nodeDataDir())) {
    state.SkipWithError("could not write the outbox and the journal");
    return;
  }
  double peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    QFile::remove(path);
    if (!QFile::copy(source, path)) {
      state.SkipWithError("could not write the jobs file");
      return;
    }
    StartFigures figures;
    const tw_test::ChildRun run = tw_test::inChildFilling(&figures, [convertTwice, durable, outboxPath](
                                                                        StartFigures* out) {
      static int argc = 1;
      static char name[] = "tarnwick_bench";
      static char* argv[] = {name, nullptr};
      QApplication app(argc, argv);
      WindowTestAccess::holdPrinterStarts(true);
      const auto start = std::chrono::steady_clock::now();
      // As the node starts: the jobs are read ahead while the node (here, its
      // outbox) is built, then the window fills its tables, then the node's
      // seed of the delivery book loads them again.
      tw::thread ahead([] { readJobsAhead(); });
      std::unique_ptr<JobOutbox> box;
      if (durable) {
        box = std::make_unique<JobOutbox>(outboxPath, nullptr, nullptr);
        box->load();
      }
      ahead.join();
      // Two loads before the window: the window converts the rows again.
      if (convertTwice) (void)loadJobsQuietly(), (void)loadJobsQuietly();
      PrinterNodeMainWindow window{NodeConfig()};
      const std::size_t seeded = loadJobsShared()->size();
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
    cpu += run.cpuSeconds;
  }
  state.counters["file_MB"] = fileBytes / 1e6;
  state.counters["peak_MiB"] = peak;
  // Per start, the child's processor time: steadier than the wall time on a
  // busy machine.
  state.counters["child_cpu_ms"] = state.iterations() ? cpu * 1000.0 / double(state.iterations()) : 0.0;
}

void BM_StartWithJobsFile(benchmark::State& state) { runStart(state); }

}  // namespace

BENCHMARK(BM_StartWithJobsFile)
    ->ArgNames({"rows", "copy_rows", "unfinished_pct", "convert_twice", "durable"})
    ->Args({2000, 0, 0, 0, 0})
    ->Args({160000, 0, 0, 0, 0})
    ->Args({2000, 160000, 0, 0, 0})
    ->Args({160000, 0, 40, 1, 0})
    ->Args({160000, 0, 40, 0, 0})
    ->Args({160000, 160000, 40, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
