#include "jobs/jobs_db_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "jobs/jobs_db_scrub.h"
#include "platform/file_sync.h"
#include "platform/memory_advice.h"

using namespace jobs_db_detail;

namespace {

void filesLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }
void filesLogError(const QString& s) { Logger::log(Logger::ERROR, s, __FILE__, __LINE__); }

constexpr int kPassingTries = 4;

}  // namespace

namespace jobs_db_detail {

QSet<QString>& namelessPaths() {
  static QSet<QString> paths;
  return paths;
}

QString backupPathFor(const QString& path) { return path + QStringLiteral(".bak"); }

JobsFileState readJobsBytes(const QString& path, QByteArray* bytes, int* error, ContentHash* hash) {
  const QByteArray name = QFile::encodeName(path);
  int last = 0;
  for (int attempt = 0; attempt < kPassingTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      last = errno;
      if (last == ENOENT) return JobsFileState::Missing;
      if (platform::isPassingFileError(last)) continue;
      if (error) *error = last;
      return JobsFileState::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      last = errno;
      ::close(fd);
      if (platform::isPassingFileError(last)) continue;
      if (error) *error = last;
      return JobsFileState::Unreadable;
    }
    // A file far beyond what the cap keeps is not read: it would hold up the start.
    if (S_ISREG(st.st_mode) && st.st_size > kJobsFileReadMax) {
      ::close(fd);
      return JobsFileState::TooLarge;
    }
    QByteArray data;
    if (bytes && S_ISREG(st.st_mode)) {
      data.reserve(static_cast<int>(st.st_size) + 1);
      platform::adviseLargePages(data.data(), static_cast<std::size_t>(data.capacity()));
    }
    if (hash) *hash = ContentHash();
    char chunk[65536];
    qint64 total = 0;
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        total += n;
        if (total > kJobsFileReadMax) {
          ::close(fd);
          return JobsFileState::TooLarge;
        }
        if (bytes) data.append(chunk, static_cast<int>(n));
        if (hash) hash->add(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      last = errno;
      failed = true;
      break;
    }
    ::close(fd);
    if (failed) {
      if (platform::isPassingFileError(last)) continue;
      if (error) *error = last;
      return JobsFileState::Unreadable;
    }
    if (bytes) *bytes = std::move(data);
    return JobsFileState::Readable;
  }
  if (error) *error = last;
  return JobsFileState::Unavailable;
}

bool parseJobsBytes(const QByteArray& bytes, QJsonArray* rows) {
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(bytes, &err);
  if (err.error != QJsonParseError::NoError || !doc.isArray()) return false;
  if (rows) *rows = doc.array();
  return true;
}

void warnUnavailable(const QString& path, int error) {
  filesLogWarn(QStringLiteral("[JobsDb] could not open the jobs file %1 for now (%2); it is left where it is and read "
                         "again on its next use")
              .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}


JobsFileState readJobsFile(const QString& path, QJsonArray* rows) {
  QByteArray bytes;
  const JobsFileState state = readJobsBytes(path, &bytes);
  if (state != JobsFileState::Readable) return state;
  return parseJobsBytes(bytes, rows) ? JobsFileState::Readable : JobsFileState::Unreadable;
}

bool parseJobsFile(const QString& path, QJsonArray* rows) {
  return readJobsFile(path, rows) == JobsFileState::Readable;
}

QString moveJobsFileAside(const QString& path, JobsFileState why) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
  QString aside = path + QStringLiteral(".damaged-") + stamp;
  for (int n = 2; QFileInfo::exists(aside); ++n) aside = path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
  const QString reason = why == JobsFileState::TooLarge
                             ? QStringLiteral("is larger than %1 MB").arg(kJobsFileReadMax / (1024 * 1024))
                             : QStringLiteral("could not be read");
  if (!QFile::rename(path, aside)) {
    filesLogError(
        QStringLiteral("[JobsDb] the jobs file %1 %2, and it could not be moved aside to %3").arg(path, reason, aside));
    return QString();
  }
  platform::syncParentDir(QFile::encodeName(aside).toStdString());
  namelessPaths().remove(path);
  filesLogError(QStringLiteral("[JobsDb] the jobs file %1 %2; moved it aside to %3 so that nothing is written over it")
               .arg(path, reason, aside));
  return aside;
}

bool writeBytesTo(const QString& path, const QByteArray& data) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (f.write(data) != data.size() || !f.flush()) {
    f.cancelWriting();
    f.commit();
    return false;
  }
  // The data must be on the disk before the rename makes it the file; QSaveFile
  // does not promise that, nor that the rename itself survives a power cut.
  if (!platform::syncFd(f.handle())) {
    f.cancelWriting();
    f.commit();
    return false;
  }
  if (!f.commit()) return false;
  platform::syncParentDir(QFile::encodeName(path).toStdString());
  return true;
}

bool writeRowsTo(const QString& path, const QJsonArray& rows) {
  return writeBytesTo(path, QJsonDocument(rows).toJson(QJsonDocument::Compact));
}

bool writeJobsText(const QString& path, const QByteArray& text, bool keepBackup) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  if (keepBackup && QFileInfo::exists(path)) {
    const QString bak = backupPathFor(path);
    QFile::remove(bak);
    if (QFileInfo(path).isSymLink()) {
      // A link to the file elsewhere: a second name would be a second link,
      // which reads the new version once the save replaces the target. The
      // copy must hold the bytes themselves.
      QByteArray old;
      QJsonArray rows;
      if (readJobsBytes(path, &old) == JobsFileState::Readable && parseJobsBytes(old, &rows)) {
        const bool nameless = namelessPaths().contains(path) || !scrubStoredNames(&rows, nullptr);
        if (nameless ? writeBytesTo(bak, old) : writeRowsTo(bak, rows)) namelessPaths().insert(bak);
      }
    } else if (namelessPaths().contains(path)) {
      // A second name, not a rename: the primary stays in place until the
      // new one replaces it, so a failed write leaves it readable.
      const std::string from = QFile::encodeName(path).toStdString();
      if (platform::hardLink(from, QFile::encodeName(bak).toStdString()) || QFile::rename(path, bak))
        namelessPaths().insert(bak);
    } else {
      QJsonArray old;
      if (parseJobsFile(path, &old)) {
        scrubStoredNames(&old, nullptr);
        if (writeRowsTo(bak, old)) namelessPaths().insert(bak);
      }
    }
  }
  if (!writeBytesTo(path, text)) return false;
  namelessPaths().insert(path);
  return true;
}

bool writeJobsArray(const QString& path, const QJsonArray& rows, bool keepBackup) {
  return writeJobsText(path, QJsonDocument(rows).toJson(QJsonDocument::Compact), keepBackup);
}


FileMark markOfBytes(const QByteArray& bytes) {
  FileMark m;
  m.state = JobsFileState::Readable;
  m.size = bytes.size();
  ContentHash h;
  h.add(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  m.hash = h.value();
  return m;
}

FileMark markOf(const QString& path, int* error) {
  ContentHash hash;
  FileMark m;
  m.state = readJobsBytes(path, nullptr, error, &hash);
  if (m.state != JobsFileState::Readable) return m;
  m.size = hash.size();
  m.hash = hash.value();
  return m;
}

// The rows of the file as last read or written in this process, valid while
// the bytes of the file (and of its copy, when the rows came from the copy)

JobsFileState readParsed(const QString& path, QJsonArray* rows, int* error, FileMark* mark) {
  QByteArray bytes;
  JobsFileState state = readJobsBytes(path, &bytes, error);
  if (mark) {
    *mark = FileMark();
    mark->state = state;
    if (state == JobsFileState::Readable) *mark = markOfBytes(bytes);
  }
  if (state == JobsFileState::Readable && !parseJobsBytes(bytes, rows)) state = JobsFileState::Unreadable;
  return state;
}

JobsRead readJobsRows(const QString& path) {
  JobsRead out;
  const QString bak = backupPathFor(path);
  int error = 0;
  out.primary = readParsed(path, &out.rows, &error, &out.primaryMark);
  if (out.primary == JobsFileState::Unavailable) {
    warnUnavailable(path, error);
    out.unavailable = true;
    return out;
  }
  if (out.primary == JobsFileState::Readable) {
    // The copy is not read while the primary reads. It holds names only when
    // it came from an older build, and then so did the primary.
    if (scrubReadRows(path, &out.rows)) scrubJobsFileOnce(bak);
    return out;
  }
  out.rows = QJsonArray();
  if (out.primary != JobsFileState::Missing && moveJobsFileAside(path, out.primary).isEmpty()) out.stuck = true;
  QJsonArray copy;
  const JobsFileState backup = readParsed(bak, &copy, &error);
  if (backup == JobsFileState::Unavailable) {
    warnUnavailable(bak, error);
    out.unavailable = true;
    return out;
  }
  if (backup == JobsFileState::Readable) {
    scrubReadRows(bak, &copy);
    if (out.primary != JobsFileState::Missing) {
      filesLogWarn(QStringLiteral(
          "[JobsDb] the jobs database did not parse (a write cut short?); reading the previous good copy instead"));
    }
    out.rows = copy;
    return out;
  }
  if (backup != JobsFileState::Missing) moveJobsFileAside(bak, backup);
  return out;
}

// What the read at start keeps of the rows, as they come: every pinned row
// and, of the others, the newest ones the row cap leaves room for, in file
// order (what the cap pass keeps when no age is looked at). A file far over

QJsonArray readJobsArray(const QString& path, bool* primaryOk) {
  const JobsRead read = readJobsRows(path);
  if (primaryOk) *primaryOk = read.primary == JobsFileState::Readable;
  return read.rows;
}

}  // namespace jobs_db_detail
