#include "foundation/node_settings.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "foundation/logger.h"
#include "platform/crash_support.h"

namespace node_settings {
namespace {

std::mutex g_recoverMutex;
bool g_unmovableLogged = false;

// Every value read once; the reason when that throws, else empty.
std::string readAllFails() {
  try {
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    for (const QString& key : s.allKeys()) (void)s.value(key);
    return std::string();
  } catch (const std::exception& e) {
    return e.what() && *e.what() ? e.what() : "an exception";
  } catch (...) {
    return "an unknown exception";
  }
}

QString utcStamp() {
  const platform::CivilTime t = platform::utcNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return QString::fromLatin1(buf);
}

// Under g_recoverMutex: moves a file that still fails to read aside. Another
// thread may have done it already, and then there is nothing left to do.
void moveAsideIfDamaged() {
  const std::string why = readAllFails();
  if (why.empty()) return;
  const QString path = filePath();
  QString target = path + QStringLiteral(".damaged-") + utcStamp();
  for (int n = 2; QFile::exists(target) && n < 100; ++n) {
    target = path + QStringLiteral(".damaged-") + utcStamp() + QStringLiteral("-%1").arg(n);
  }
  if (!QFile::rename(path, target)) {
    if (!g_unmovableLogged) {
      g_unmovableLogged = true;
      Logger::log(Logger::ERROR,
                  QStringLiteral("[Settings] the settings file %1 could not be read (%2) and could not be moved to %3; "
                                 "this node runs with empty settings until it is removed")
                      .arg(path, QString::fromStdString(why), target),
                  __FILE__, __LINE__);
    }
    return;
  }
  Logger::log(Logger::ERROR,
              QStringLiteral("[Settings] the settings file %1 could not be read (%2); it was moved to %3 and this node "
                             "starts with empty settings, like a new node: set it up again")
                  .arg(path, QString::fromStdString(why), target),
              __FILE__, __LINE__);
}

bool attempt(const std::function<void(QSettings&)>& fn) {
  try {
    QSettings s(QStringLiteral("tarnwick"), QStringLiteral("Node"));
    fn(s);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

QString filePath() {
  // Opening the store parses no value, so it does not throw.
  return QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).fileName();
}

bool use(const std::function<void(QSettings&)>& fn) {
  if (attempt(fn)) return true;
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    moveAsideIfDamaged();
  }
  return attempt(fn);
}

bool checkAtStart() {
  if (readAllFails().empty()) return true;
  std::lock_guard<std::mutex> lock(g_recoverMutex);
  moveAsideIfDamaged();
  return false;
}

}  // namespace node_settings
