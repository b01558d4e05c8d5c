// The settings check at start on a valid 50 MB Node.conf: judged by its size,
// it is set aside before Qt reads it (Qt read such a file for most of a minute
// and over a gigabyte, again for every settings object).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "foundation/node_settings.h"
#include "support/test_support.h"

static void BM_SettingsCheckAtStartOn50MBFile(benchmark::State& state) {
  QTemporaryDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
  const QString path = node_settings::filePath();
  QDir().mkpath(QFileInfo(path).path());
  std::string text = "[General]\ndeviceId=dev-1\nshopcode=outlet-a\n";
  for (int i = 0; text.size() < 50u * 1024 * 1024; ++i)
    text += "speed_" + std::to_string(i) + "=" + std::string(100, 'v') + "\n";
  if (!tw_test::writeFile(path.toStdString(), text)) {
    state.SkipWithError("could not write the settings file");
    return;
  }
  for (auto _ : state) {
    if (node_settings::checkAtStart()) {
      state.SkipWithError("the oversized file was read");
      return;
    }
    state.PauseTiming();
    const QStringList kept = QDir(QFileInfo(path).path()).entryList({QStringLiteral("Node.conf.damaged-*")});
    for (const QString& k : kept) QFile::rename(QFileInfo(path).path() + QStringLiteral("/") + k, path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SettingsCheckAtStartOn50MBFile)->Unit(benchmark::kMillisecond)->Iterations(5);
