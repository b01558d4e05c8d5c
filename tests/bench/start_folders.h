#pragma once
// The folders of a start benchmark: the node's data and settings in dir, the
// window offscreen, and the jobs store's process state forgotten.
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>

#include "jobs/jobs_db.h"

namespace tw_bench {

// The jobs file's path in the fresh data folder.
inline QString startInFolder(const QTemporaryDir& dir) {
  setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
  setenv("XDG_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  jobs_db_detail::resetProcessStateForTest();
  QDir().mkpath(nodeDataDir());
  return jobsDbPath();
}

}  // namespace tw_bench
