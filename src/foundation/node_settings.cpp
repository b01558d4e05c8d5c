#include "foundation/node_settings.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTextCodec>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "foundation/logger.h"
#include "platform/crash_support.h"
#include "platform/file_sync.h"

namespace node_settings {
namespace {

std::mutex g_recoverMutex;
bool g_unmovableLogged = false;

QString nodeConsequence() {
  return QStringLiteral("this node starts with empty settings, like a new node: set it up again");
}

// Every value of the file read once; the reason when that throws or the
// file does not parse, else empty.
QString qtReadFault(const QString& path) {
  try {
    QSettings s(path, QSettings::IniFormat);
    for (const QString& key : s.allKeys()) (void)s.value(key);
    if (s.status() == QSettings::FormatError) return QStringLiteral("it does not parse as settings");
    return QString();
  } catch (const std::exception& e) {
    return e.what() && *e.what() ? QString::fromLocal8Bit(e.what()) : QStringLiteral("an exception");
  } catch (...) {
    return QStringLiteral("an unknown exception");
  }
}

// Why the file is unfit to read, judged from its size and text first so that
// Qt never reads an oversized one; empty when it is fit or absent.
QString fileFault(const QString& path, qint64 maxBytes) {
  const QFileInfo info(path);
  if (!info.exists()) return QString();
  if (info.size() > maxBytes) {
    return QStringLiteral("it is %1 bytes, more than the %2 a settings file of this node holds")
        .arg(info.size())
        .arg(maxBytes);
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("it cannot be opened: %1").arg(file.errorString());
  const QByteArray text = file.read(maxBytes + 1);
  if (file.error() != QFileDevice::NoError) return QStringLiteral("it cannot be read: %1").arg(file.errorString());
  const QString fault = contentFault(text);
  return fault.isEmpty() ? qtReadFault(path) : fault;
}

QString utcStamp() {
  const platform::CivilTime t = platform::utcNow();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return QString::fromLatin1(buf);
}

// Under g_recoverMutex: moves a file found unfit (why) aside. Another thread
// may have done it already, and then there is nothing left to do.
void moveAside(const QString& path, const QString& why, const QString& consequence) {
  QString target = path + QStringLiteral(".damaged-") + utcStamp();
  for (int n = 2; QFile::exists(target) && n < 100; ++n) {
    target = path + QStringLiteral(".damaged-") + utcStamp() + QStringLiteral("-%1").arg(n);
  }
  if (!QFile::rename(path, target)) {
    if (!g_unmovableLogged) {
      g_unmovableLogged = true;
      Logger::log(Logger::ERROR,
                  QStringLiteral("[Settings] the settings file %1 could not be read (%2) and could not be moved to %3; "
                                 "remove or repair it by hand")
                      .arg(path, why, target),
                  __FILE__, __LINE__);
    }
    return;
  }
  // The move is what makes the next start see the file gone.
  platform::syncParentDir(path.toStdString());
  Logger::log(Logger::ERROR,
              QStringLiteral("[Settings] the settings file %1 could not be read (%2); it was moved to %3 and %4")
                  .arg(path, why, target, consequence),
              __FILE__, __LINE__);
}

// Under g_recoverMutex: moves the store's file aside if Qt's reader still
// throws on it.
void moveAsideIfThrows() {
  const QString path = filePath();
  if (!QFile::exists(path)) return;
  const QString why = qtReadFault(path);
  if (!why.isEmpty()) moveAside(path, why, nodeConsequence());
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

// The part of a line before its first "=", trimmed; empty when it has none.
QByteArray keyOf(const QByteArray& line) {
  const int eq = line.indexOf('=');
  return eq < 0 ? QByteArray() : line.left(eq).trimmed();
}

}  // namespace

QString contentFault(const QByteArray& text) {
  if (text.trimmed().isEmpty()) return QStringLiteral("it is empty");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) return QStringLiteral("it is not text");
  }
  QTextCodec::ConverterState state;
  (void)QTextCodec::codecForName("UTF-8")->toUnicode(text.constData(), text.size(), &state);
  if (state.invalidChars > 0) return QStringLiteral("it is not text");

  // Sections and keys as Qt's reader takes them; a line ending in an odd
  // number of backslashes goes on in the next one.
  QSet<QByteArray> seen;
  QByteArray section;
  bool continued = false;
  for (QByteArray line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    const bool partOfPrevious = continued;
    int backslashes = 0;
    for (int i = line.size() - 1; i >= 0 && line.at(i) == '\\'; --i) ++backslashes;
    continued = backslashes % 2 == 1;
    if (partOfPrevious) continue;
    const QByteArray t = line.trimmed();
    if (t.isEmpty() || t.startsWith(';')) continue;
    if (t.startsWith('[')) {
      const int end = t.indexOf(']');
      section = t.mid(1, end < 0 ? -1 : end - 1).trimmed();
      if (section.toLower() == "general") section.clear();
      continue;
    }
    const QByteArray key = keyOf(t);
    if (key.isEmpty()) continue;  // Qt's reader judges it
    const QByteArray full = section + '/' + key;
    if (seen.contains(full)) {
      const QString shown = QString::fromUtf8(key).left(64);
      return QStringLiteral("the key '%1' appears twice").arg(shown);
    }
    seen.insert(full);
  }
  return QString();
}

QString nativeFilePath(const QString& application) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/tarnwick/") +
         application + QStringLiteral(".conf");
}

QString filePath() { return nativeFilePath(QStringLiteral("Node")); }

bool use(const std::function<void(QSettings&)>& fn) {
  if (attempt(fn)) return true;
  {
    std::lock_guard<std::mutex> lock(g_recoverMutex);
    moveAsideIfThrows();
  }
  return attempt(fn);
}

bool checkFile(const QString& path, qint64 maxBytes, const QString& consequence) {
  std::lock_guard<std::mutex> lock(g_recoverMutex);
  const QString why = fileFault(path, maxBytes);
  if (why.isEmpty()) return true;
  moveAside(path, why, consequence);
  return false;
}

bool checkAtStart() { return checkFile(filePath(), kMaxFileBytes, nodeConsequence()); }

bool syncDurably(QSettings& s) {
  s.sync();
  if (s.status() != QSettings::NoError) return false;
  return platform::syncParentDir(s.fileName().toStdString());
}

}  // namespace node_settings
