// Draining a long job-report journal: every batch accepted at once, until the
// journal is empty, in a child of its own: the time and the peak memory above
// the baseline. Two sizes in one run: the cost per line shows whether a drain
// costs in proportion to the journal.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <string>

#include "bench/child_peak.h"
#include "bench/report_line.h"
#include "core/report_journal.h"

namespace {

bool writeJournal(const QString& path, int lines) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  QByteArray bytes;
  for (int n = 0; n < lines; ++n) {
    bytes += QByteArray::fromStdString(tw_bench::reportLine(n)) + '\n';
    if (bytes.size() > (1 << 20)) {
      if (f.write(bytes) != bytes.size()) return false;
      bytes.clear();
    }
  }
  return f.write(bytes) == bytes.size();
}

// Head by head, as the flushes go when every batch is accepted.
std::size_t drainAll(const QString& path) {
  std::size_t sent = 0;
  for (;;) {
    JournalHead head;
    if (!readJournalHead(path, 20, &head) || head.empty()) return sent;
    if (!advanceJournalHead(path, head.to)) return sent;
    sent += head.whole.size();
  }
}

void BM_JournalDrain(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_drain_XXXXXX"));
  const QString path = dir.path() + QStringLiteral("/pending_jobs.jsonl");
  double aboveMiB = 0, seconds = 0, megabytes = 0;
  for (auto _ : state) {
    if (!writeJournal(path, lines)) {
      state.SkipWithError("could not write the journal");
      return;
    }
    megabytes = double(QFileInfo(path).size()) / 1e6;
    const auto start = std::chrono::steady_clock::now();
    const auto step = [&](int fd) {
      const long baseline = tw_bench::statusKiB("VmRSS:");
      if (drainAll(path) != static_cast<std::size_t>(lines)) return 3;
      const long both[2] = {baseline, tw_bench::statusKiB("VmHWM:")};
      return ::write(fd, both, sizeof both) == ssize_t(sizeof both) ? 0 : 7;
    };
    if (!tw_bench::peakAboveBaselineMiB(state, step, &aboveMiB)) return;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["journal_MB"] = megabytes;
  state.counters["us_per_line"] = seconds * 1e6 / lines;
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
  state.counters["lines"] = lines;
}
BENCHMARK(BM_JournalDrain)->Arg(50000)->Arg(500000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 40 MB line with no line break at the head, then 30 short lines: the
// flush's head read, whose peak must not follow the line's length.
void BM_JournalOverLongHeadLinePeak(benchmark::State& state) {
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_bench_drain_XXXXXX"));
  const QString path = dir.path() + QStringLiteral("/pending_jobs.jsonl");
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return state.SkipWithError("could not write the journal");
    f.write("{");
    for (int i = 0; i < 40; ++i) f.write(QByteArray(1 << 20, 'x'));
    f.write("\n");
    for (int n = 0; n < 30; ++n) f.write(QByteArray::fromStdString(tw_bench::reportLine(n)) + '\n');
  }
  double aboveMiB = 0;
  for (auto _ : state) {
    const auto step = [&](int fd) {
      const long baseline = tw_bench::statusKiB("VmRSS:");
      JournalHead head;
      if (!readJournalHead(path, 20, &head) || head.damaged != 1) return 3;
      const long both[2] = {baseline, tw_bench::statusKiB("VmHWM:")};
      return ::write(fd, both, sizeof both) == ssize_t(sizeof both) ? 0 : 7;
    };
    if (!tw_bench::peakAboveBaselineMiB(state, step, &aboveMiB)) return;
  }
  state.counters["peak_above_baseline_MiB"] = aboveMiB;
}
BENCHMARK(BM_JournalOverLongHeadLinePeak)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
