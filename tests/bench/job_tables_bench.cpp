// The window's start-up load of the job tables over 2,000 stored rows: it runs
// on the GUI thread before the window shows (target under 500 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>

#include "jobs/jobs_db.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

// Stores 2,000 generated jobs in a temporary data folder, builds a real main window over them and
// times repeated reloads of its tables. The environment has to be redirected before the
// application, the paths and the window are created, since each depends on it. Building the window
// is not timed.
static void BM_LoadJobTablesFrom2000Rows(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Static because QApplication keeps a reference to argc and argv must stay valid as long as it
  // lives.
  static int argc = 1;
  static char name[] = "tarnwick_bench";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  QTemporaryDir dir;
  setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
  setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
  // Drops job state kept from an earlier benchmark or repetition, which belonged to another
  // folder.
  jobs_db_detail::resetProcessStateForTest();
  QJsonArray rows;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const char* statuses[] = {"COMPLETED", "FAILED", "COLLECTED", "QUEUED"};
  for (int i = 0; i < 2000; ++i) {
    PrintJobRecord r;
    r.token = QStringLiteral("#TRK-%1").arg(1000000000 + i);
    r.status = QString::fromLatin1(statuses[i % 4]);
    r.fileName = QStringLiteral("Scan %1.pdf").arg(i);
    // Rows lie one minute apart, so the last is 1,999 minutes old, about 33 hours.
    r.receivedAtMs = now - i * 60000LL;
    rows.append(jobToJson(r));
  }
  QDir().mkpath(nodeDataDir());
  jobs_db_detail::writeJobsArray(jobsDbPath(), rows, false);
  WindowTestAccess::holdPrinterStarts(true);
  {
    // The inner scope destroys the window before printer starts are released again.
    PrinterNodeMainWindow window{NodeConfig()};
    for (auto _ : state) window.loadJobsFromDatabase();
  }
  WindowTestAccess::holdPrinterStarts(false);
}
BENCHMARK(BM_LoadJobTablesFrom2000Rows)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
