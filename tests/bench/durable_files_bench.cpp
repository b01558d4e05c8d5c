// The journal's and the outbox's cost when they have grown long (a service
// out of reach for days): one flush attempt of the job-report journal, which
// reads only the head a batch needs, and the outbox's load at start, which
// parses no more events than the queue holds. Time and, in a child, the peak
// memory above the baseline.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <string>

#include "bench/child_peak.h"
#include "bench/report_line.h"
#include "core/printer_node_app.h"
#include "core/report_journal.h"
#include "jobs/job_outbox.h"

namespace {

using tw_bench::reportLine;

constexpr int kJournalLines = 200000;  // about 27 MB
constexpr int kOutboxEvents = 100000;  // about 16 MB, five times what the queue holds

// Generated once per run, in the temporary folder.
const QString& longJournal() {
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_durable_XXXXXX"));
  static const QString path = [] {
    const QString p = dir.path() + QStringLiteral("/journal.jsonl");
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) {
      QByteArray bytes;
      for (int n = 0; n < kJournalLines; ++n) bytes += QByteArray::fromStdString(reportLine(n)) + '\n';
      f.write(bytes);
    }
    return p;
  }();
  return path;
}

const QString& longOutbox() {
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_durable_XXXXXX"));
  static const QString path = [] {
    const QString p = dir.path() + QStringLiteral("/outbox.jsonl");
    QFile f(p);
    if (f.open(QIODevice::WriteOnly)) {
      QByteArray bytes;
      for (int n = 0; n < kOutboxEvents; ++n) bytes += tw_bench::outboxLine(n);
      f.write(bytes);
    }
    return p;
  }();
  return path;
}

// A node signed in whose service is out of reach, over a copy of the long
// journal: every flush attempt fails and leaves the journal as it is.
struct UnreachableNode {
  QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/tarnwick_bench_durable_XXXXXX")};
  std::unique_ptr<PrinterNodeApp> node;
  UnreachableNode() {
    QFile::copy(longJournal(), jobJournalPath(dir.path()));
    // Bound to the outlet, as the node leaves its journal: records of no
    // known shop would be kept apart at the start.
    {
      QFile shop(jobJournalPath(dir.path()) + QStringLiteral(".shop"));
      if (shop.open(QIODevice::WriteOnly)) shop.write("outlet-b\n");
    }
    NodeConfig cfg;
    cfg.apiUrl = "http://127.0.0.1:1";
    node = std::make_unique<PrinterNodeApp>(cfg, dir.path());
    node->activate("outlet-b", "dev-b", "refresh-b", "access-b", 1800000);
  }
};

void BM_JournalFlushAttemptLong(benchmark::State& state) {
  UnreachableNode n;
  for (auto _ : state) n.node->flushJobJournal(true);
  state.counters["journal_MB"] = QFile(longJournal()).size() / 1e6;
}
BENCHMARK(BM_JournalFlushAttemptLong)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

int flushOnceInChild(int fd) {
  UnreachableNode n;
  const long baseline = tw_bench::statusKiB("VmRSS:");
  n.node->flushJobJournal(true);
  const long both[2] = {baseline, tw_bench::statusKiB("VmHWM:")};
  return ::write(fd, both, sizeof both) == ssize_t(sizeof both) ? 0 : 7;
}

void BM_JournalFlushAttemptLongPeak(benchmark::State& state) {
  longJournal();
  double aboveMiB = 0;
  for (auto _ : state)
    if (!tw_bench::peakAboveBaselineMiB(state, flushOnceInChild, &aboveMiB)) return;
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
}
BENCHMARK(BM_JournalFlushAttemptLongPeak)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t loadCopy(const QString& path) {
  JobOutbox box(path, nullptr, nullptr);
  return box.load();
}

void BM_OutboxLoadLong(benchmark::State& state) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_durable_XXXXXX"));
  const QString path = dir.path() + QStringLiteral("/job_outbox.jsonl");
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(path);
    QFile::copy(longOutbox(), path);
    state.ResumeTiming();
    benchmark::DoNotOptimize(loadCopy(path));
  }
  state.counters["outbox_MB"] = QFile(longOutbox()).size() / 1e6;
}
BENCHMARK(BM_OutboxLoadLong)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

int loadInChild(int fd) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_durable_XXXXXX"));
  const QString path = dir.path() + QStringLiteral("/job_outbox.jsonl");
  QFile::copy(longOutbox(), path);
  const long baseline = tw_bench::statusKiB("VmRSS:");
  JobOutbox box(path, nullptr, nullptr);
  box.load();
  const long both[2] = {baseline, tw_bench::statusKiB("VmHWM:")};
  return ::write(fd, both, sizeof both) == ssize_t(sizeof both) ? 0 : 7;
}

void BM_OutboxLoadLongPeak(benchmark::State& state) {
  longOutbox();
  double aboveMiB = 0;
  for (auto _ : state)
    if (!tw_bench::peakAboveBaselineMiB(state, loadInChild, &aboveMiB)) return;
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
}
BENCHMARK(BM_OutboxLoadLongPeak)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
