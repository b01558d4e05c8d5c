#include "jobs/jobs_db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/secure_remove.h"
#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"
#include "jobs/printer_name.h"
#include "platform/file_sync.h"
#include "platform/memory_advice.h"
#include "platform/program_dir.h"
#include "platform/shell_folders.h"

using namespace jobs_db_detail;

namespace {

constexpr qint64 kRetentionMs = 2592000000LL;  // 30 days
constexpr int kRowCap = 2000;
// A row this far behind the newest one tells of a clock that jumped, not of
// an old job: a job that old would have gone at an earlier save.
constexpr qint64 kClockJumpMs = 3 * kRetentionMs;
// Far beyond what the cap keeps (about 300 bytes a row), so only a file that
// grew without bound, or is not a jobs file at all, is refused.
constexpr qint64 kJobsFileReadMax = 64LL * 1024 * 1024;

int wholeIntOr(const QJsonValue& v, int fallback) {
  int n = 0;
  return jsonWholeInt(v, &n) ? n : fallback;
}

QString orderNumberOf(const PrintJobRecord& job) { return formatOrderNumber(job.orderDay, job.orderSeq); }

bool allDigits(const QString& s) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

void logInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }
void jobsDbLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }
void logError(const QString& s) { Logger::log(Logger::ERROR, s, __FILE__, __LINE__); }

}  // namespace

namespace jobs_db_detail {

// By hand: a regular expression per row costs more than the rest of a row's
// reading at start.
bool isTicketCodeShape(const QString& text) {
  if (text.size() != 8) return false;
  for (QChar c : text) {
    if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('2') && c <= QLatin1Char('7'))))
      return false;
  }
  return true;
}

bool isDocCheckShape(const QString& text) {
  if (text.size() != 64) return false;
  for (QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  }
  return true;
}

}  // namespace jobs_db_detail

// ---------------------------------------------------------------------------
// Rows and labels

namespace {

// The members a stored document label depends on (token and order), as jobFromJson reads them.
PrintJobRecord labelFieldsOf(const QJsonObject& row) {
  PrintJobRecord r;
  r.token = row.value(QStringLiteral("token")).toString();
  int seq = 0;
  const QString day = row.value(QStringLiteral("orderDay")).toString();
  if (jsonWholeInt(row.value(QStringLiteral("orderSeq")), &seq) && !formatOrderNumber(day, seq).isEmpty()) {
    r.orderDay = day;
    r.orderSeq = seq;
  }
  return r;
}

}  // namespace

QJsonObject jobToJson(const PrintJobRecord& job) {
  QJsonObject o;
  o.insert(QStringLiteral("token"), job.token);
  o.insert(QStringLiteral("fileName"), job.fileName.isEmpty() ? QString() : storedDocumentLabel(job, 1));
  o.insert(QStringLiteral("fileSize"), double(job.fileSize));
  o.insert(QStringLiteral("format"), job.format);
  o.insert(QStringLiteral("receivedAt"), job.receivedAt);
  if (job.receivedAtMs > 0) o.insert(QStringLiteral("receivedAtMs"), double(job.receivedAtMs));
  o.insert(QStringLiteral("status"), job.status);
  o.insert(QStringLiteral("amount"), job.amount);
  o.insert(QStringLiteral("totalPages"), job.totalPages);
  o.insert(QStringLiteral("copies"), job.copies);
  o.insert(QStringLiteral("colorMode"), job.colorMode);
  o.insert(QStringLiteral("duplexMode"), job.duplexMode);
  o.insert(QStringLiteral("selectedPagesStr"), job.selectedPagesStr);
  QJsonArray pages;
  for (int p : job.selectedPages) pages.append(p);
  o.insert(QStringLiteral("selectedPages"), pages);
  if (!job.printerName.isEmpty()) o.insert(QStringLiteral("printerName"), job.printerName);
  if (!job.controlHash.isEmpty()) o.insert(QStringLiteral("controlHash"), job.controlHash);
  if (job.paidPaise > 0) o.insert(QStringLiteral("paidPaise"), double(job.paidPaise));
  if (!orderNumberOf(job).isEmpty()) {
    o.insert(QStringLiteral("orderDay"), job.orderDay);
    o.insert(QStringLiteral("orderSeq"), job.orderSeq);
  }
  if (isTicketCodeShape(job.ticketCode)) o.insert(QStringLiteral("ticketCode"), job.ticketCode);
  if (!job.refundState.isEmpty()) o.insert(QStringLiteral("refundState"), job.refundState);
  if (!job.refundReason.isEmpty()) o.insert(QStringLiteral("refundReason"), job.refundReason);
  if (job.reprintRequests > 0) o.insert(QStringLiteral("reprintRequests"), job.reprintRequests);
  if (job.reprintsPrinted > 0) o.insert(QStringLiteral("reprintsPrinted"), job.reprintsPrinted);
  if (job.printStarted) o.insert(QStringLiteral("printStarted"), true);
  if (isDocCheckShape(job.docCheck)) o.insert(QStringLiteral("docCheck"), job.docCheck);
  if (job.cupsJobId > 0) o.insert(QStringLiteral("cupsJobId"), double(job.cupsJobId));
  return o;
}

namespace {

// Short texts that recur from row to row (statuses, modes, times of day),
// held once while a file is read: a big file's records then share them
// instead of each holding copies of its own.
class TextPool {
 public:
  QString take(QString text) {
    if (text.isEmpty()) return text;
    const auto it = texts_.constFind(text);
    if (it != texts_.constEnd()) return *it;
    texts_.insert(text);
    return text;
  }

 private:
  QSet<QString> texts_;
};

PrintJobRecord recordOfRow(const QJsonObject& row, TextPool* pool) {
  const auto shared = [pool](QString text) { return pool ? pool->take(std::move(text)) : text; };
  PrintJobRecord r;
  r.token = row.value(QStringLiteral("token")).toString();
  r.fileName = row.value(QStringLiteral("fileName")).toString();
  const double size = row.value(QStringLiteral("fileSize")).toDouble();
  r.fileSize = (std::isfinite(size) && size > 0 && size < 1.8e19) ? static_cast<quint64>(size) : 0;
  r.format = shared(row.value(QStringLiteral("format")).toString());
  r.receivedAt = shared(row.value(QStringLiteral("receivedAt")).toString());
  r.receivedAtMs = jsonInt64(row.value(QStringLiteral("receivedAtMs")));
  r.status = shared(row.value(QStringLiteral("status")).toString());
  if (row.contains(QStringLiteral("amount"))) r.amount = row.value(QStringLiteral("amount")).toDouble(r.amount);
  if (row.contains(QStringLiteral("totalPages")))
    r.totalPages = wholeIntOr(row.value(QStringLiteral("totalPages")), r.totalPages);
  if (row.contains(QStringLiteral("copies"))) r.copies = wholeIntOr(row.value(QStringLiteral("copies")), r.copies);
  if (row.contains(QStringLiteral("colorMode")))
    r.colorMode = shared(row.value(QStringLiteral("colorMode")).toString(r.colorMode));
  if (row.contains(QStringLiteral("duplexMode")))
    r.duplexMode = shared(row.value(QStringLiteral("duplexMode")).toString(r.duplexMode));
  if (row.contains(QStringLiteral("selectedPagesStr")))
    r.selectedPagesStr = shared(row.value(QStringLiteral("selectedPagesStr")).toString(r.selectedPagesStr));
  const QJsonValue pages = row.value(QStringLiteral("selectedPages"));
  if (pages.isArray()) {
    for (const QJsonValue& p : pages.toArray()) r.selectedPages.append(wholeIntOr(p, 0));
  }
  r.printerName = shared(sanitizeRequestedPrinterName(row.value(QStringLiteral("printerName")).toString()));
  r.controlHash = row.value(QStringLiteral("controlHash")).toString();
  r.paidPaise = jsonInt64(row.value(QStringLiteral("paidPaise")));
  r.refundState = shared(row.value(QStringLiteral("refundState")).toString());
  r.refundReason = shared(row.value(QStringLiteral("refundReason")).toString());
  const PrintJobRecord order = labelFieldsOf(row);
  r.orderDay = shared(order.orderDay);
  r.orderSeq = order.orderSeq;
  const QString code = row.value(QStringLiteral("ticketCode")).toString();
  if (isTicketCodeShape(code)) r.ticketCode = code;
  r.reprintRequests = qMax(0, wholeIntOr(row.value(QStringLiteral("reprintRequests")), 0));
  r.reprintsPrinted = qMax(0, wholeIntOr(row.value(QStringLiteral("reprintsPrinted")), 0));
  r.printStarted = row.value(QStringLiteral("printStarted")).toBool(false);
  const QString check = row.value(QStringLiteral("docCheck")).toString();
  if (isDocCheckShape(check)) r.docCheck = check;
  const qint64 cupsJob = jsonInt64(row.value(QStringLiteral("cupsJobId")));
  r.cupsJobId = cupsJob > 0 && cupsJob <= 0x7fffffff ? static_cast<quint32>(cupsJob) : 0;
  // A raw customer file name in an old row never reaches memory.
  if (!r.fileName.isEmpty() && !isStoredDocumentLabel(r)) r.fileName = storedDocumentLabel(r, 1);
  return r;
}

}  // namespace

PrintJobRecord jobFromJson(const QJsonObject& row) { return recordOfRow(row, nullptr); }

QString storedDocumentLabel(const PrintJobRecord& job, int place) {
  const QString order = orderNumberOf(job);
  if (!order.isEmpty()) return QStringLiteral("Order %1, document %2").arg(order).arg(place <= 0 ? 1 : place);
  if (!job.token.isEmpty()) return QStringLiteral("Job ") + job.token;
  return QStringLiteral("Document");
}

bool isStoredDocumentLabel(const PrintJobRecord& job) {
  const QString order = orderNumberOf(job);
  if (!order.isEmpty()) {
    const QString prefix = QStringLiteral("Order %1, document ").arg(order);
    if (!job.fileName.startsWith(prefix)) return false;
    const QString rest = job.fileName.mid(prefix.size());
    bool ok = false;
    const int n = rest.toInt(&ok);
    return allDigits(rest) && ok && n > 0;
  }
  return job.fileName == storedDocumentLabel(job, 1);
}

bool sameJobDocument(const PrintJobRecord& job, const QString& token, const QString& name) {
  if (job.token != token) return false;
  if (job.fileName == name) return true;
  if (isStoredDocumentLabel(job)) return true;
  PrintJobRecord named = job;
  named.fileName = name;
  return isStoredDocumentLabel(named);
}

const PrintJobRecord* findJobRow(const std::vector<PrintJobRecord>& jobs, const QString& token, const QString& name) {
  for (const PrintJobRecord& job : jobs) {
    if (name.isEmpty() ? job.token == token : sameJobDocument(job, token, name)) return &job;
  }
  return nullptr;
}

namespace {

// The name scrub of one row, numbering each order's documents in the order
// its rows come (places): true when the row changed.
bool scrubStoredRow(QJsonObject* row, QMap<QString, int>* placesByOrder, QStringList* names) {
  bool changed = false;
  if (row->contains(QStringLiteral("filePath"))) {
    const QString path = row->value(QStringLiteral("filePath")).toString();
    if (!path.isEmpty() && names) {
      QString normal = path;
      normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
      names->append(normal.section(QLatin1Char('/'), -1));
    }
    row->remove(QStringLiteral("filePath"));
    changed = true;
  }
  const QString old = row->value(QStringLiteral("fileName")).toString();
  if (!old.isEmpty()) {
    const PrintJobRecord r = labelFieldsOf(*row);
    const QString order = orderNumberOf(r);
    int place = 1;
    if (!order.isEmpty()) place = ++(*placesByOrder)[order];
    const QString label = storedDocumentLabel(r, place);
    if (old != label) {
      PrintJobRecord asOld = r;
      asOld.fileName = old;
      if (names && !isStoredDocumentLabel(asOld)) names->append(old);
      row->insert(QStringLiteral("fileName"), label);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool scrubStoredNames(QJsonArray* rows, QStringList* names) {
  if (!rows) return false;
  bool anyChanged = false;
  QMap<QString, int> placesByOrder;
  for (int i = 0; i < rows->size(); ++i) {
    if (!rows->at(i).isObject()) continue;
    QJsonObject row = rows->at(i).toObject();
    if (scrubStoredRow(&row, &placesByOrder, names)) {
      rows->replace(i, row);
      anyChanged = true;
    }
  }
  return anyChanged;
}

// ---------------------------------------------------------------------------
// Folders

QString nodeDataDir() {
  const std::string app = platform::appDataDir();
  if (app.empty()) return QDir::currentPath() + QStringLiteral("/received_files");
  return QDir::fromNativeSeparators(QString::fromStdString(app)) + QStringLiteral("/tarnwick");
}

QStringList legacyReceivedFilesDirs() {
  QStringList dirs;
  dirs << QDir::currentPath() + QStringLiteral("/received_files");
  const std::string prog = platform::programDir();
  if (!prog.empty()) dirs << QString::fromStdString(prog) + QStringLiteral("/received_files");
  return dirs;
}

namespace {
std::atomic<bool> g_purgeEnabled{true};
}

void jobs_db_detail::setLegacyPurgeEnabled(bool enabled) { g_purgeEnabled.store(enabled); }

void purgeLegacyDocumentCopies(const QString& name) {
  if (!g_purgeEnabled.load()) return;
  // Only a bare file name: a name with a separator (or a dot name) could reach outside the folder.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name == QLatin1String(".") || name == QLatin1String(".."))
    return;
  for (const QString& dir : legacyReceivedFilesDirs()) secureRemove(dir + QLatin1Char('/') + name);
}

// ---------------------------------------------------------------------------
// Files

namespace jobs_db_detail {

QSet<QString>& namelessPaths() {
  static QSet<QString> paths;
  return paths;
}

QString backupPathFor(const QString& path) { return path + QStringLiteral(".bak"); }

}  // namespace jobs_db_detail

namespace {

// A 64-bit mixing hash of a file's bytes, fed in pieces of any size, so a
// big file is told apart from another without holding all of it.
class ContentHash {
 public:
  void add(const char* data, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (fill_ == 0 && n >= 8) {
        quint64 v;
        std::memcpy(&v, data, 8);
        mix(v);
        data += 8;
        n -= 8;
        continue;
      }
      word_[fill_++] = static_cast<unsigned char>(*data++);
      --n;
      if (fill_ == 8) {
        quint64 v;
        std::memcpy(&v, word_, 8);
        mix(v);
        fill_ = 0;
      }
    }
  }
  quint64 value() const {
    quint64 h = h_;
    quint64 tail = 0;
    for (std::size_t k = 0; k < fill_; ++k) tail |= quint64(word_[k]) << (8 * k);
    mixInto(h, tail ^ (quint64(size_) << 3));
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 32);
  }
  qint64 size() const { return static_cast<qint64>(size_); }

 private:
  static void mixInto(quint64& h, quint64 v) {
    h ^= v * 0xBF58476D1CE4E5B9ULL;
    h = ((h << 31) | (h >> 33)) * 0x94D049BB133111EBULL;
  }
  void mix(quint64 v) { mixInto(h_, v); }
  quint64 h_ = 0x9E3779B97F4A7C15ULL;
  std::size_t size_ = 0;
  unsigned char word_[8] = {};
  std::size_t fill_ = 0;
};

constexpr int kPassingTries = 4;

// The file's bytes (into bytes, when given) and their hash (into hash, when
// given): a file only hashed is never held whole. A passing failure is tried
// again a few times, briefly.
JobsFileState readJobsBytes(const QString& path, QByteArray* bytes, int* error = nullptr,
                            ContentHash* hash = nullptr) {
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
  jobsDbLogWarn(QStringLiteral("[JobsDb] could not open the jobs file %1 for now (%2); it is left where it is and read "
                         "again on its next use")
              .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

}  // namespace

namespace jobs_db_detail {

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
    logError(QStringLiteral("[JobsDb] the jobs file %1 %2, and it could not be moved aside to %3").arg(path, reason, aside));
    return QString();
  }
  platform::syncParentDir(QFile::encodeName(aside).toStdString());
  namelessPaths().remove(path);
  logError(QStringLiteral("[JobsDb] the jobs file %1 %2; moved it aside to %3 so that nothing is written over it")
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

}  // namespace jobs_db_detail

namespace {

// Scrubs the rows of a file as read; when rewrite is set and a row changed,
// rewrites the file and hands its names to the purge. *settled: whether the
// file holds no names now (false only when a rewrite failed). True when the
// rows held names (an older build's file).
bool scrubRowsOfFile(const QString& path, QJsonArray* rows, bool rewrite, bool* settled = nullptr) {
  if (settled) *settled = true;
  QStringList names;
  if (!scrubStoredNames(rows, &names) || !rewrite) return !names.isEmpty();
  names.removeDuplicates();
  const bool ok = writeRowsTo(path, *rows);
  for (const QString& name : names) purgeLegacyDocumentCopies(name);
  if (ok) {
    logInfo(QStringLiteral("[JobsDb] replaced %1 stored customer file name(s) with order labels").arg(names.size()));
  } else {
    jobsDbLogWarn(QStringLiteral(
        "[JobsDb] could not rewrite an old jobs database without its file names; trying again on the next read"));
  }
  if (settled) *settled = ok;
  return !names.isEmpty();
}

// One parse serves the name scrub and the read: the rows of path as just read
// are scrubbed, and the file too the first time in this process. True when
// the file held names.
bool scrubReadRows(const QString& path, QJsonArray* rows) {
  const bool nameless = namelessPaths().contains(path);
  bool settled = true;
  const bool hadNames = scrubRowsOfFile(path, rows, !nameless, &settled);
  if (!nameless && settled) namelessPaths().insert(path);
  return hadNames;
}

// What tells one content of a file from another: its bytes' hash, not its
// size and time (a same-size write within one tick of a coarse clock keeps
// both).
struct FileMark {
  JobsFileState state = JobsFileState::Missing;
  qint64 size = -1;
  quint64 hash = 0;
  bool operator==(const FileMark& o) const { return state == o.state && size == o.size && hash == o.hash; }
  bool operator!=(const FileMark& o) const { return !(*this == o); }
};

FileMark markOfBytes(const QByteArray& bytes) {
  FileMark m;
  m.state = JobsFileState::Readable;
  m.size = bytes.size();
  ContentHash h;
  h.add(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  m.hash = h.value();
  return m;
}

// What retention looks at in a row.
struct RetentionFacts {
  QString token;
  qint64 receivedAtMs = 0;
  bool pinned = false;
};

RetentionFacts retentionFactsOf(const QJsonObject& row) {
  RetentionFacts f;
  f.token = row.value(QStringLiteral("token")).toString();
  f.receivedAtMs = jsonInt64(row.value(QStringLiteral("receivedAtMs")));
  f.pinned = jobsRowIsPinned(row);
  return f;
}

// One row as the store keeps it between operations: its text as written, what
// retention and the labels look at, and its record, made once when the row is
// read or saved. A row's parsed form is not kept (it takes about three times
// its text); the rare operation that needs it parses the row's text again.
struct CachedRow {
  QByteArray text;      // compact text
  bool object = true;   // false: a row that is not an object, written back as it was
  RetentionFacts facts;
  QString fileName;     // as stored
  // What a load gives of the row, before the restart fix-ups. Held apart so
  // that the rows move cheaply while they are gathered.
  std::unique_ptr<PrintJobRecord> record;
};

QByteArray compactText(const QJsonValue& value) {
  QByteArray text;
  if (value.isObject()) {
    text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
  } else {
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    text = wrapped.mid(1, wrapped.size() - 2);
  }
  text.squeeze();
  return text;
}

// Whether a row's text is already what compactText would make of it: the
// writer's own output (a file this store wrote) then need not be written
// again, which takes longer than the rest of a row's reading. Answers yes only
// for the plain texts the writer is known to leave as they are: an object of
// keys in the writer's (byte) order, no space, strings of printable ASCII
// without escapes, whole numbers of at most 15 digits, the three literals, and
// arrays of those. Anything else is written again, as before.
class StoreFormCheck {
 public:
  StoreFormCheck(const char* d, std::size_t n) : d_(d), n_(n) {}
  bool object() {
    if (!eat('{')) return false;
    if (eat('}')) return i_ == n_;
    const char* lastKey = nullptr;
    std::size_t lastSize = 0;
    for (;;) {
      const std::size_t keyStart = i_ + 1;
      if (!string()) return false;
      const std::size_t keySize = i_ - 1 - keyStart;
      if (lastKey) {
        const int cmp = std::memcmp(lastKey, d_ + keyStart, std::min(lastSize, keySize));
        if (cmp > 0 || (cmp == 0 && lastSize >= keySize)) return false;
      }
      lastKey = d_ + keyStart;
      lastSize = keySize;
      if (!eat(':') || !value(true)) return false;
      if (eat('}')) return i_ == n_;
      if (!eat(',')) return false;
    }
  }

 private:
  bool eat(char c) {
    if (i_ >= n_ || d_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    for (; i_ < n_; ++i_) {
      const unsigned char c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }
  bool number() {
    const bool minus = eat('-');
    const std::size_t digits = i_;
    while (i_ < n_ && d_[i_] >= '0' && d_[i_] <= '9') ++i_;
    const std::size_t count = i_ - digits;
    if (count == 0 || count > 15) return false;
    return !(d_[digits] == '0' && (count > 1 || minus));  // 01, -0
  }
  bool literal(const char* word) {
    const std::size_t len = std::strlen(word);
    if (n_ - i_ < len || std::memcmp(d_ + i_, word, len) != 0) return false;
    i_ += len;
    return true;
  }
  bool value(bool arrays) {
    if (i_ >= n_) return false;
    const char c = d_[i_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c != '[' || !arrays) return false;
    ++i_;
    if (eat(']')) return true;
    for (;;) {
      if (!value(false)) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }
  const char* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// piece: the row's text as read, when there is one.
CachedRow cachedRow(const QJsonValue& value, TextPool* pool = nullptr, const QByteArray* piece = nullptr) {
  CachedRow c;
  const QJsonObject row = value.toObject();
  c.object = value.isObject();
  if (piece && c.object && StoreFormCheck(piece->constData(), static_cast<std::size_t>(piece->size())).object())
    c.text = *piece;
  else
    c.text = compactText(value);
  c.record = std::make_unique<PrintJobRecord>(recordOfRow(row, pool));
  c.facts = retentionFactsOf(row);
  c.facts.token = c.record->token;  // the same text, held once
  c.fileName = row.value(QStringLiteral("fileName")).toString();
  if (c.fileName == c.record->fileName) c.fileName = c.record->fileName;
  return c;
}

// The row as an object again (an empty one for a row that is not an object).
QJsonObject rowObject(const CachedRow& c) {
  return c.object ? json_reader::parse(c.text).object() : QJsonObject();
}

// What a read of the jobs file and its copy found.
struct JobsRead {
  QJsonArray rows;
  JobsFileState primary = JobsFileState::Missing;
  bool stuck = false;        // the primary did not read and could not be moved aside
  bool unavailable = false;  // a passing failure: what the files hold is not known
  FileMark primaryMark;      // of the primary's bytes as read
};

JobsFileState readParsed(const QString& path, QJsonArray* rows, int* error, FileMark* mark = nullptr) {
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
      jobsDbLogWarn(QStringLiteral(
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
// the cap (a store that grew before the cap held) is never held whole.
class CappedRows {
 public:
  // A pinned row is kept whatever comes after it, so it is made the store's
  // row at once and its parsed form goes.
  // piece: the row's text as read, when known.
  void add(QJsonValue v, const char* piece = nullptr, std::size_t size = 0) {
    const bool pinned = jobsRowIsPinned(v.toObject());
    const QByteArray text = piece ? QByteArray(piece, static_cast<int>(size)) : QByteArray();
    if (pinned) {
      pinned_.emplace_back(total_, cachedRow(v, &pool_, piece ? &text : nullptr));
    } else {
      others_.push_back(Other{total_, std::move(v), text});
      if (others_.size() > static_cast<std::size_t>(kRowCap)) others_.pop_front();
    }
    ++total_;
  }
  void clear() { *this = CappedRows(); }
  std::size_t total() const { return total_; }
  std::vector<CachedRow> take() {
    if (total_ > static_cast<std::size_t>(kRowCap)) {
      const std::size_t room = pinned_.size() < static_cast<std::size_t>(kRowCap) ? kRowCap - pinned_.size() : 0;
      while (others_.size() > room) others_.pop_front();
    }
    std::vector<CachedRow> out;
    out.reserve(pinned_.size() + others_.size());
    auto p = pinned_.begin();
    auto o = others_.begin();
    while (p != pinned_.end() || o != others_.end()) {
      if (o == others_.end() || (p != pinned_.end() && p->first < o->index)) {
        out.push_back(std::move((p++)->second));
      } else {
        out.push_back(cachedRow(o->value, &pool_, o->text.isNull() ? nullptr : &o->text));
        ++o;
      }
    }
    clear();
    return out;
  }

 private:
  std::vector<std::pair<std::size_t, CachedRow>> pinned_;
  struct Other {
    std::size_t index;
    QJsonValue value;
    QByteArray text;  // as read; null when not known
  };
  std::deque<Other> others_;
  std::size_t total_ = 0;
  TextPool pool_;
};

// The start's read: a readable primary without names is read row by row,
// without a parsed document of the whole file; anything else (a file that
// does not read or parse, names to scrub, the copy) takes the whole-file way.
JobsRead readCappedRows(const QString& path, CappedRows* kept) {
  {
    QByteArray bytes;
    if (readJobsBytes(path, &bytes) == JobsFileState::Readable) {
      bool names = false;
      QMap<QString, int> places;
      const bool parsed = json_reader::readArrayElements(bytes, [&](QJsonValue v, const char* piece, std::size_t size) {
        if (!names && v.isObject()) {
          QJsonObject row = v.toObject();
          names = scrubStoredRow(&row, &places, nullptr);
        }
        kept->add(std::move(v), piece, size);
      });
      if (parsed && !names) {
        JobsRead out;
        out.primary = JobsFileState::Readable;
        out.primaryMark = markOfBytes(bytes);
        // As a whole-file read that found nothing to scrub.
        namelessPaths().insert(path);
        return out;
      }
      kept->clear();
    }
  }
  JobsRead out = readJobsRows(path);
  for (const QJsonValue& v : out.rows) kept->add(v);
  out.rows = QJsonArray();
  return out;
}

}  // namespace

namespace jobs_db_detail {

QJsonArray readJobsArray(const QString& path, bool* primaryOk) {
  const JobsRead read = readJobsRows(path);
  if (primaryOk) *primaryOk = read.primary == JobsFileState::Readable;
  return read.rows;
}

bool scrubParsedJobsFile(const QString& path, QJsonArray* rows) {
  bool settled = true;
  scrubRowsOfFile(path, rows, true, &settled);
  return settled;
}

bool scrubJobsFile(const QString& path) {
  QJsonArray rows;
  if (!parseJobsFile(path, &rows)) return true;
  return scrubParsedJobsFile(path, &rows);
}

void scrubJobsFileOnce(const QString& path) {
  if (namelessPaths().contains(path)) return;
  if (scrubJobsFile(path)) namelessPaths().insert(path);
}

}  // namespace jobs_db_detail

// ---------------------------------------------------------------------------
// The store

namespace {

std::mutex g_dbMutex;
bool g_firstLoadDone = false;
std::set<std::string> g_interruptedAtRestart;
std::mutex g_hookMutex;
std::function<void(const PrintJobRecord&)> g_jobSavedHook;
std::mutex s_migrateMutex;
bool s_migrated = false;

// What a retention pass left out, for its log line.
struct Pruned {
  QStringList byAge, byCap;
  int jumped = 0;  // finished rows older than the retention age kept for a time that jumped
};

// Which rows stay: the age pass (when byAge) and then the row cap, in order.
// Ages are measured from the newest row that is not ahead of the clock, so a
// clock set a year ahead (or corrected after running a year behind) does not
// age every row at once. A row ahead of the clock, and a row so far behind
// the newest that the clock rather than the row must have moved, are kept:
// the cap still bounds them.
template <typename FactsAt>
std::vector<bool> rowsKept(std::size_t n, FactsAt factsAt, qint64 nowMs, const QString& keepToken, bool byAge,
                           Pruned* pruned = nullptr) {
  std::vector<bool> keep(n, true);
  auto isKept = [&](const RetentionFacts& f) { return !keepToken.isEmpty() && f.token == keepToken; };
  std::size_t kept = n;
  if (byAge) {
    qint64 newest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const qint64 at = factsAt(i).receivedAtMs;
      if (at > 0 && at <= nowMs) newest = std::max(newest, at);
    }
    for (std::size_t i = 0; newest > 0 && i < n; ++i) {
      const RetentionFacts& f = factsAt(i);
      const qint64 at = f.receivedAtMs;
      if (at <= 0 || at >= newest - kRetentionMs || f.pinned || isKept(f)) continue;
      if (at < newest - kClockJumpMs) {
        if (pruned) ++pruned->jumped;
        continue;
      }
      keep[i] = false;
      --kept;
      if (pruned) pruned->byAge.append(f.token);
    }
  }
  long long excess = static_cast<long long>(kept) - kRowCap;
  for (std::size_t i = 0; i < n && excess > 0; ++i) {
    if (!keep[i]) continue;
    const RetentionFacts& f = factsAt(i);
    if (f.pinned || isKept(f)) continue;
    keep[i] = false;
    --excess;
    if (pruned) pruned->byCap.append(f.token);
  }
  return keep;
}

QString someTokens(const QStringList& tokens) {
  constexpr int kShown = 10;
  QStringList shown = tokens.mid(0, kShown);
  for (QString& t : shown) t = jobRef(t);
  QString out = shown.join(QStringLiteral(", "));
  if (tokens.size() > kShown) out += QStringLiteral(" and %1 more").arg(tokens.size() - kShown);
  return out;
}

void logPruned(const Pruned& p) {
  if (!p.byAge.isEmpty()) {
    logInfo(QStringLiteral("[JobsDb] removed %1 finished job(s) received more than 30 days before the newest job: %2")
                .arg(p.byAge.size())
                .arg(someTokens(p.byAge)));
  }
  if (!p.byCap.isEmpty()) {
    logInfo(QStringLiteral("[JobsDb] removed %1 finished job(s) over the %2-row limit, oldest first: %3")
                .arg(p.byCap.size())
                .arg(kRowCap)
                .arg(someTokens(p.byCap)));
  }
  static std::atomic<bool> told{false};
  if (p.jumped > 0 && !told.exchange(true)) {
    jobsDbLogWarn(QStringLiteral("[JobsDb] %1 finished job(s) carry times so far behind the newest job that the clock "
                           "must have jumped; they are kept")
                .arg(p.jumped));
  }
}

std::mutex g_clockMutex;
std::function<qint64()> g_retentionClock;

qint64 retentionNowMs() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_retentionClock ? g_retentionClock() : QDateTime::currentMSecsSinceEpoch();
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
// are the ones read or written. Guarded by g_dbMutex.
struct RowCache {
  bool valid = false;
  QString path;
  FileMark primary, backup;
  bool primaryOk = false;
  // The primary did not read, and it could not be moved aside.
  JobsFileState stuck = JobsFileState::Readable;
  // A remove writes the other rows as they are; the next read numbers them.
  bool relabel = false;
  std::vector<CachedRow> rows;
  // What a load gives of the rows (the restart fix-ups made), shared by the
  // loads until the rows change; made at the first load that wants it.
  std::shared_ptr<const std::vector<PrintJobRecord>> loaded;
  std::vector<std::size_t> fixedUp;  // the rows of loaded that a fix-up changed
};
RowCache g_cache;

// Current: the rows are what the files hold. LastKnown: the files could not be
// looked at for a passing reason; the rows are what they last held. Unknown:
// nothing is known, so nothing may be written.
enum class RowsAre { Current, LastKnown, Unknown };

// Numbers the documents of each order in row order, as scrubStoredNames does.
void labelCachedRows(std::vector<CachedRow>& rows) {
  QHash<QString, int> places;
  for (CachedRow& c : rows) {
    if (c.fileName.isEmpty()) continue;
    // The record holds the token and order as the label reads them.
    const QString order = orderNumberOf(*c.record);
    const int place = order.isEmpty() ? 1 : ++places[order];
    const QString label = storedDocumentLabel(*c.record, place);
    if (label == c.fileName) continue;
    QJsonObject row = rowObject(c);
    row.insert(QStringLiteral("fileName"), label);
    c = cachedRow(row);
  }
}

RowsAre cachedRowsLocked(const QString& path) {
  const bool have = g_cache.valid && g_cache.path == path;
  auto known = [&](RowsAre are) {
    if (g_cache.relabel) {
      labelCachedRows(g_cache.rows);
      g_cache.relabel = false;
      g_cache.loaded.reset();
    }
    return are;
  };
  int error = 0;
  // With nothing cached (the start), the read itself gives the mark.
  const FileMark primary = have ? markOf(path, &error) : FileMark();
  if (have && primary.state == JobsFileState::Unavailable) {
    warnUnavailable(path, error);
    return known(RowsAre::LastKnown);
  }
  if (have && primary == g_cache.primary) {
    if (g_cache.primaryOk) return known(RowsAre::Current);
    const FileMark backup = markOf(backupPathFor(path), &error);
    if (backup.state == JobsFileState::Unavailable) {
      warnUnavailable(backupPathFor(path), error);
      return known(RowsAre::LastKnown);
    }
    if (backup == g_cache.backup) return known(RowsAre::Current);
  }
  CappedRows kept;
  const JobsRead read = readCappedRows(path, &kept);
  if (read.unavailable) {
    g_cache.valid = false;
    return RowsAre::Unknown;
  }
  const std::size_t total = kept.total();
  g_cache.loaded.reset();
  g_cache.rows = kept.take();
  if (g_cache.rows.size() < total) {
    logInfo(QStringLiteral("[JobsDb] the jobs database holds %1 rows; only the newest %2 are kept, with every "
                           "unfinished job and owed refund")
                .arg(total)
                .arg(g_cache.rows.size()));
  }
  g_cache.path = path;
  g_cache.primaryOk = read.primary == JobsFileState::Readable;
  g_cache.stuck = read.stuck ? read.primary : JobsFileState::Readable;
  g_cache.relabel = false;
  // The mark of the bytes read: should the read have changed the file (a
  // scrub, a move aside), the next operation reads it once more.
  g_cache.primary = read.primaryMark;
  g_cache.backup = g_cache.primaryOk ? FileMark() : markOf(backupPathFor(path), &error);
  g_cache.valid = true;
  return RowsAre::Current;
}

QByteArray cachedRowsText(const std::vector<CachedRow>& rows) {
  std::size_t size = 2;
  for (const CachedRow& c : rows) size += static_cast<std::size_t>(c.text.size()) + 1;
  QByteArray out;
  out.reserve(static_cast<int>(size));
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].text;
  }
  out += ']';
  return out;
}

// Writes the cached rows; on failure the cache is dropped, so the next
// operation reads what the disk still holds.
bool writeCachedRowsLocked(const QString& path) {
  if (g_cache.stuck != JobsFileState::Readable) {
    // An unreadable primary is never written over: it is set aside first, and
    // while it cannot be, nothing is written.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
      if (moveJobsFileAside(path, g_cache.stuck).isEmpty()) {
        g_cache.valid = false;
        return false;
      }
    }
    g_cache.stuck = JobsFileState::Readable;
  }
  const QByteArray text = cachedRowsText(g_cache.rows);
  const bool ok = writeJobsText(path, text, g_cache.primaryOk);
  if (!ok) {
    g_cache.valid = false;
    return false;
  }
  g_cache.primaryOk = true;
  g_cache.primary = markOfBytes(text);
  g_cache.backup = FileMark();
  return true;
}

enum class StartFixUp { None, InFlight, Jam };

StartFixUp startFixUpOf(const QString& status) {
  const QString u = status.toUpper();
  if (u == QLatin1String("PRINTING") || u == QLatin1String("SPOOLED")) return StartFixUp::InFlight;
  if (u == QLatin1String("AWAITING_DECISION")) return StartFixUp::Jam;
  return StartFixUp::None;
}

// The records of the cached rows with the restart fix-ups made.
std::shared_ptr<const std::vector<PrintJobRecord>> loadedRecordsLocked() {
  if (!g_cache.loaded) {
    auto out = std::make_shared<std::vector<PrintJobRecord>>();
    out->reserve(g_cache.rows.size());
    g_cache.fixedUp.clear();
    for (const CachedRow& c : g_cache.rows) {
      out->push_back(*c.record);
      if (startFixUpOf(c.record->status) == StartFixUp::None) continue;
      out->back().status = QStringLiteral("FAILED");
      g_cache.fixedUp.push_back(out->size() - 1);
    }
    g_cache.loaded = std::move(out);
  }
  return g_cache.loaded;
}

std::shared_ptr<const std::vector<PrintJobRecord>> loadJobsImpl(std::vector<QString>* closedJams, bool quiet) {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  const bool first = !g_firstLoadDone;
  g_firstLoadDone = true;
  if (cachedRowsLocked(jobsDbPath()) == RowsAre::Unknown) return std::make_shared<std::vector<PrintJobRecord>>();
  std::shared_ptr<const std::vector<PrintJobRecord>> loaded = loadedRecordsLocked();
  // What each load says and notes of the rows it fixes up.
  for (std::size_t i : g_cache.fixedUp) {
    const PrintJobRecord& r = *g_cache.rows[i].record;
    const StartFixUp fix = startFixUpOf(r.status);
    if (fix == StartFixUp::InFlight) {
      if (!quiet) {
        jobsDbLogWarn(QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; its outcome is "
                               "unknown \u2014 marking it failed so it leaves the queue")
                    .arg(jobRef(r.token)));
      }
      if (first && !r.token.isEmpty()) g_interruptedAtRestart.insert(r.token.toStdString());
    } else if (fix == StartFixUp::Jam) {
      if (!quiet) {
        jobsDbLogWarn(QStringLiteral(
            "[Jam] a jam was still waiting for a reprint-or-refund decision when the node last stopped. Its document "
            "did not survive the restart, so the job is closed as failed and unbilled."));
      }
      if (closedJams && !r.token.isEmpty()) closedJams->push_back(r.token);
    }
  }
  return loaded;
}

int wholeOrZero(const QJsonObject& o, const char* key) { return wholeIntOr(o.value(QLatin1String(key)), 0); }

}  // namespace

namespace jobs_db_detail {

bool jobsRowIsPinned(const QJsonObject& row) {
  if (!jobIsFinished(row.value(QStringLiteral("status")).toString())) return true;
  const QString refund = row.value(QStringLiteral("refundState")).toString();
  return refund == QLatin1String("pending") || refund == QLatin1String("failed");
}

QJsonObject mergeSavedRow(QJsonObject row, const QJsonObject* saved) {
  const QString token = row.value(QStringLiteral("token")).toString();
  const std::string tok = token.toStdString();
  if (!row.contains(QStringLiteral("controlHash"))) {
    const std::string bound = jobControlBook().get(tok);
    if (!bound.empty()) row.insert(QStringLiteral("controlHash"), QString::fromStdString(bound));
  }
  if (!row.contains(QStringLiteral("docCheck"))) {
    const QString check = QString::fromStdString(jobDocCheckBook().get(tok));
    if (isDocCheckShape(check)) row.insert(QStringLiteral("docCheck"), check);
  }
  const JobPhase phase = jobPhase(row.value(QStringLiteral("status")).toString());
  if (phase == JobPhase::Printing || phase == JobPhase::Succeeded)
    row.insert(QStringLiteral("printStarted"), true);
  if (saved) {
    if (!row.contains(QStringLiteral("controlHash")) && saved->value(QStringLiteral("controlHash")).isString())
      row.insert(QStringLiteral("controlHash"), saved->value(QStringLiteral("controlHash")));
    if (!row.contains(QStringLiteral("docCheck")) &&
        isDocCheckShape(saved->value(QStringLiteral("docCheck")).toString()))
      row.insert(QStringLiteral("docCheck"), saved->value(QStringLiteral("docCheck")));
    if (saved->value(QStringLiteral("printStarted")).toBool(false)) row.insert(QStringLiteral("printStarted"), true);
    for (const char* key : {"reprintRequests", "reprintsPrinted"}) {
      const int n = qMax(wholeOrZero(*saved, key), wholeOrZero(row, key));
      if (n <= 0)
        row.remove(QLatin1String(key));
      else
        row.insert(QLatin1String(key), n);
    }
  }
  return row;
}

void resetProcessStateForTest() {
  {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    g_firstLoadDone = false;
    g_interruptedAtRestart.clear();
    namelessPaths().clear();
    g_cache = RowCache();
  }
  std::lock_guard<std::mutex> lock(s_migrateMutex);
  s_migrated = false;
}

void setRetentionClockForTest(std::function<qint64()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_retentionClock = std::move(clock);
}

}  // namespace jobs_db_detail

namespace {

// A save killed between creating its temporary file and renaming it leaves
// "jobs_db.json.XXXXXX" (or the copy's) behind for good; no save of this
// process can be under way before the first use of the path.
void removeLeftoverWrites(const QString& dir) {
  static const QRegularExpression leftover(QStringLiteral("^jobs_db\\.json(\\.bak)?\\.[A-Za-z0-9]{6}$"));
  int removed = 0;
  const QStringList names =
      QDir(dir).entryList(QStringList{QStringLiteral("jobs_db.json.*")}, QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : names) {
    if (!leftover.match(name).hasMatch()) continue;
    if (QFile::remove(dir + QLatin1Char('/') + name)) ++removed;
  }
  if (removed > 0) {
    logInfo(QStringLiteral("[JobsDb] removed %1 unfinished write(s) of the jobs file left by a save that was cut short")
                .arg(removed));
  }
}

}  // namespace

QString jobsDbPath() {
  const QString dir = nodeDataDir();
  const QString p = dir + QStringLiteral("/jobs_db.json");
  std::lock_guard<std::mutex> lock(s_migrateMutex);
  if (!s_migrated) {
    s_migrated = true;
    QDir().mkpath(dir);
    removeLeftoverWrites(dir);
    const QString target = QFileInfo(p).absoluteFilePath();
    QStringList legacy;
    for (const QString& d : legacyReceivedFilesDirs()) {
      const QString lp = d + QStringLiteral("/jobs_db.json");
      if (QFileInfo(lp).absoluteFilePath() != target) legacy << lp;
    }
    if (migrateLegacyJobsDb(legacy, p))
      logInfo(QStringLiteral("[JobsDb] moved the print history from the old working-directory location to the "
                             "node's data folder"));
  }
  return p;
}

bool migrateLegacyJobsDb(const QStringList& legacyPaths, const QString& target) {
  bool moved = false;
  if (!QFileInfo::exists(target)) {
    // The newest readable copy wins: the target's own previous copy (its
    // primary set aside, nothing saved since) beats an older legacy file.
    const QFileInfo own(backupPathFor(target));
    const bool haveOwn = own.isFile() && parseJobsFile(own.filePath(), nullptr);
    QString best;
    QDateTime bestTime;
    for (const QString& p : legacyPaths) {
      const QFileInfo fi(p);
      if (!fi.isFile() || fi.size() <= 0 || !parseJobsFile(p, nullptr)) continue;
      if (best.isEmpty() || fi.lastModified() > bestTime) {
        best = p;
        bestTime = fi.lastModified();
      }
    }
    if (!best.isEmpty() && haveOwn && own.lastModified() >= bestTime) {
      logInfo(QStringLiteral("[JobsDb] kept the node's own previous copy of the print history; the older one at %1 "
                             "stays where it is")
                  .arg(best));
      best.clear();
    }
    if (!best.isEmpty()) {
      QDir().mkpath(QFileInfo(target).absolutePath());
      moved = QFile::rename(best, target) || QFile::copy(best, target);
      if (moved) platform::syncParentDir(QFile::encodeName(target).toStdString());
    }
  }
  // Copies left behind lose their customer file names but keep their rows.
  for (const QString& p : legacyPaths) {
    scrubJobsFile(p);
    scrubJobsFile(backupPathFor(p));
  }
  return moved;
}

std::vector<PrintJobRecord> loadJobs(std::vector<QString>* closedJams) { return *loadJobsImpl(closedJams, false); }

std::vector<PrintJobRecord> loadJobsQuietly() { return *loadJobsImpl(nullptr, true); }

std::shared_ptr<const std::vector<PrintJobRecord>> loadJobsShared(std::vector<QString>* closedJams) {
  return loadJobsImpl(closedJams, false);
}

void readJobsAhead() {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  // The loads' records too, so that the first load makes no copy of its own.
  if (!g_firstLoadDone && cachedRowsLocked(jobsDbPath()) != RowsAre::Unknown) (void)loadedRecordsLocked();
}

std::set<std::string> jobsInterruptedAtRestart() {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  return g_interruptedAtRestart;
}

void forgetJobInterruptedAtRestart(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  g_interruptedAtRestart.erase(token);
}

bool findSavedJob(const QString& token, PrintJobRecord* out) {
  if (token.isEmpty()) return false;
  std::lock_guard<std::mutex> lock(g_dbMutex);
  if (cachedRowsLocked(jobsDbPath()) == RowsAre::Unknown) return false;
  for (const CachedRow& c : g_cache.rows) {
    if (c.facts.token == token) {
      if (out) *out = *c.record;
      return true;
    }
  }
  return false;
}

QJsonArray applyJobsRetention(const QJsonArray& rows, qint64 nowMs, const QString& keepToken) {
  std::vector<RetentionFacts> facts;
  facts.reserve(static_cast<std::size_t>(rows.size()));
  for (const QJsonValue& v : rows) facts.push_back(retentionFactsOf(v.toObject()));
  const std::vector<bool> keep = rowsKept(
      facts.size(), [&facts](std::size_t i) -> const RetentionFacts& { return facts[i]; }, nowMs, keepToken, true);
  QJsonArray kept;
  for (int i = 0; i < rows.size(); ++i) {
    if (keep[static_cast<std::size_t>(i)]) kept.append(rows.at(i));
  }
  return kept;
}

namespace {

bool saveRowLocked(const QString& path, const PrintJobRecord& job) {
  g_cache.loaded.reset();
  std::vector<CachedRow>& rows = g_cache.rows;
  auto it = std::find_if(rows.begin(), rows.end(), [&job](const CachedRow& c) { return c.facts.token == job.token; });
  if (it != rows.end()) {
    const QJsonObject saved = rowObject(*it);
    *it = cachedRow(mergeSavedRow(jobToJson(job), &saved));
  } else {
    rows.push_back(cachedRow(mergeSavedRow(jobToJson(job), nullptr)));
  }
  Pruned pruned;
  const std::vector<bool> keep = rowsKept(
      rows.size(), [&rows](std::size_t i) -> const RetentionFacts& { return rows[i].facts; }, retentionNowMs(),
      job.token, true, &pruned);
  std::size_t to = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    if (to != i) rows[to] = std::move(rows[i]);
    ++to;
  }
  rows.resize(to);
  labelCachedRows(rows);
  const bool written = writeCachedRowsLocked(path);
  if (written) logPruned(pruned);
  return written;
}

}  // namespace

bool saveJob(const PrintJobRecord& job) {
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    const QString path = jobsDbPath();
    if (cachedRowsLocked(path) == RowsAre::Current) written = saveRowLocked(path, job);
    if (!written) jobsDbLogWarn(QStringLiteral("[JobsDb] could not write the jobs database; the previous copy is kept"));
  }
  std::function<void(const PrintJobRecord&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_jobSavedHook;
  }
  if (hook) {
    try {
      hook(job);
    } catch (...) {
      // A failing listener must not disturb the save or its caller.
    }
  }
  return written;
}


void removeJob(const QString& token) {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  const QString path = jobsDbPath();
  std::vector<CachedRow>& rows = g_cache.rows;
  if (cachedRowsLocked(path) != RowsAre::Current || rows.empty()) return;
  g_cache.loaded.reset();
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&token](const CachedRow& c) { return c.facts.token == token; }),
             rows.end());
  // The other rows are written as they are; the next read numbers them.
  if (writeCachedRowsLocked(path)) g_cache.relabel = true;
}

void clearAllJobs() {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  const QString path = jobsDbPath();
  QFile::remove(path);
  QFile::remove(backupPathFor(path));
  g_cache.valid = false;
  g_cache.loaded.reset();
}

void setJobSavedHook(std::function<void(const PrintJobRecord&)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_jobSavedHook = std::move(hook);
}
