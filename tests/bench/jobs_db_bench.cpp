// saveJob into a database of 2,000 rows: the cost of one save on the GUI thread
// (target at most 8 ms), beside the durable write of a file that size alone,
// the floor a save cannot go below on this disk.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdlib>

#include "jobs/jobs_db.h"

static void BM_SaveJobInto2000Rows(benchmark::State& state) {
  QTemporaryDir dir;
  setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
  jobs_db_detail::resetProcessStateForTest();
  QJsonArray rows;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (int i = 0; i < 2000; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#B%1").arg(i);
    r.status = QStringLiteral("COMPLETED");
    r.fileName = QStringLiteral("x");
    r.receivedAtMs = now;
    rows.append(jobToJson(r));
  }
  QDir().mkpath(nodeDataDir());
  jobs_db_detail::writeJobsArray(jobsDbPath(), rows, false);
  PrintJobRecord job;
  job.token = QStringLiteral("#B1000");
  job.status = QStringLiteral("COMPLETED");
  job.receivedAtMs = now;
  int n = 0;
  for (auto _ : state) {
    job.copies = 1 + (n++ % 5);
    saveJob(job);
  }
}
BENCHMARK(BM_SaveJobInto2000Rows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

static void BM_DurableWriteOf2000RowFile(benchmark::State& state) {
  QTemporaryDir dir;
  QJsonArray rows;
  for (int i = 0; i < 2000; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#B%1").arg(i);
    r.status = QStringLiteral("COMPLETED");
    r.fileName = QStringLiteral("x");
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    rows.append(jobToJson(r));
  }
  const QByteArray text = QJsonDocument(rows).toJson(QJsonDocument::Compact);
  const QString path = dir.path() + QStringLiteral("/jobs_db.json");
  for (auto _ : state) jobs_db_detail::writeBytesTo(path, text);
}
BENCHMARK(BM_DurableWriteOf2000RowFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
