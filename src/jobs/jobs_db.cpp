/*
 * Keeps the print jobs cached in g_cache and writes them back to jobs_db.json when one is saved or
 * removed. Loading, finding, saving and removing take g_dbMutex and ask cachedRowsLocked for the
 * state of the rows before using them; functions ending in Locked expect that mutex to be held. A
 * save merges the record into its stored row, prunes by retention, writes, and then tells the
 * hook. Loads hand out records in which jobs cut off by a restart read FAILED, while the stored
 * rows keep their status.
 */
#include "jobs/jobs_db.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/logger.h"
#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db_files.h"
#include "jobs/jobs_db_retention.h"
#include "jobs/jobs_db_row_cache.h"
#include "jobs/jobs_db_rows.h"
#include "jobs/jobs_db_scrub.h"
#include "jobs/order_number.h"
#include "platform/file_sync.h"
#include "platform/program_dir.h"
#include "platform/shell_folders.h"

using namespace jobs_db_detail;

namespace {

void storeLogInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }
void storeLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }

}  // namespace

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

// ---------------------------------------------------------------------------
// The store

namespace {

// Guards g_cache, the first-load flag and the interrupted set. jobsDbPath takes s_migrateMutex
// while its callers hold this one, so code under s_migrateMutex must not lock this mutex.
std::mutex g_dbMutex;
bool g_firstLoadDone = false;
std::set<std::string> g_interruptedAtRestart;
std::mutex g_hookMutex;
std::function<void(const PrintJobRecord&)> g_jobSavedHook;
std::mutex s_migrateMutex;
bool s_migrated = false;

enum class StartFixUp { None, InFlight, Jam };

StartFixUp startFixUpOf(const QString& status) {
  const QString u = status.toUpper();
  if (u == QLatin1String("PRINTING") || u == QLatin1String("SPOOLED")) return StartFixUp::InFlight;
  if (u == QLatin1String("AWAITING_DECISION")) return StartFixUp::Jam;
  return StartFixUp::None;
}

// The records of the cached rows with the restart fix-ups made.
std::shared_ptr<const std::vector<PrintJobRecord>> loadedRecordsLocked() {
  // Whoever changes g_cache.rows must reset loaded, or later loads would hand out old records. A
  // new vector is built instead of editing the last one, because callers of loadJobsShared may
  // still hold that.
  if (!g_cache.loaded) {
    auto out = std::make_shared<std::vector<PrintJobRecord>>();
    out->reserve(g_cache.rows.size());
    g_cache.fixedUp.clear();
    for (const CachedRow& c : g_cache.rows) {
      out->push_back(*c.record);
      if (startFixUpOf(c.record->status) == StartFixUp::None) continue;
      // Changes the copy alone; loadJobsImpl reads the stored status again to tell a jam from a
      // job in flight. The index fits both lists: if the third row is PRINTING, fixedUp holds 2.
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
        storeLogWarn(QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; its outcome is "
                               "unknown \u2014 marking it failed so it leaves the queue")
                    .arg(jobRef(r.token)));
      }
      // Noted by the first load alone, because a PRINTING row met later can belong to a job this
      // process started itself.
      if (first && !r.token.isEmpty()) g_interruptedAtRestart.insert(r.token.toStdString());
    } else if (fix == StartFixUp::Jam) {
      if (!quiet) {
        storeLogWarn(QStringLiteral(
            "[Jam] a jam was still waiting for a reprint-or-refund decision when the node last stopped. Its document "
            "did not survive the restart, so the job is closed as failed and unbilled."));
      }
      // Appended on each load that still finds the stored AWAITING_DECISION, since the fix-up is
      // not written back here. The caller's list is not cleared first.
      if (closedJams && !r.token.isEmpty()) closedJams->push_back(r.token);
    }
  }
  return loaded;
}

int wholeOrZero(const QJsonObject& o, const char* key) { return wholeIntOr(o.value(QLatin1String(key)), 0); }

}  // namespace

namespace jobs_db_detail {

// The row's own controlHash and docCheck win, then the value in the job's book, then the saved
// row's; without this, a record lacking them would erase them when saved. A null saved means the
// job has no row yet.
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
  // The mark outlives the status through the saved row: a job stored as Printing and later as
  // Failed still has printStarted true.
  if (phase == JobPhase::Printing || phase == JobPhase::Succeeded)
    row.insert(QStringLiteral("printStarted"), true);
  if (saved) {
    // The clock's stand when the row was first saved stays the row's.
    if (saved->contains(QStringLiteral("clockSkewMs")))
      row.insert(QStringLiteral("clockSkewMs"), saved->value(QStringLiteral("clockSkewMs")));
    if (!row.contains(QStringLiteral("controlHash")) && saved->value(QStringLiteral("controlHash")).isString())
      row.insert(QStringLiteral("controlHash"), saved->value(QStringLiteral("controlHash")));
    if (!row.contains(QStringLiteral("docCheck")) &&
        isDocCheckShape(saved->value(QStringLiteral("docCheck")).toString()))
      row.insert(QStringLiteral("docCheck"), saved->value(QStringLiteral("docCheck")));
    if (saved->value(QStringLiteral("printStarted")).toBool(false)) row.insert(QStringLiteral("printStarted"), true);
    for (const char* key : {"reprintRequests", "reprintsPrinted"}) {
      // The higher count wins, so a record read before a reprint cannot lower it: saved 2 and new
      // 1 give 2. When neither is above zero, the key is dropped.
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
    resetClockSkew();
  }
  std::lock_guard<std::mutex> lock(s_migrateMutex);
  s_migrated = false;
}

}  // namespace jobs_db_detail

namespace {

// A save killed between creating its temporary file and renaming it leaves
// "jobs_db.json.XXXXXX" (or the copy's) behind for good; no save of this
// process can be under way before the first use of the path.
void removeLeftoverWrites(const QString& dir) {
  // The six-character ending spares the real files that share the prefix: jobs_db.json.bak.a1B2c3
  // goes, while jobs_db.json.bak and a .damaged- copy with its longer, hyphenated ending stay.
  static const QRegularExpression leftover(QStringLiteral("^jobs_db\\.json(\\.bak|\\.clock)?\\.[A-Za-z0-9]{6}$"));
  int removed = 0;
  const QStringList names =
      QDir(dir).entryList(QStringList{QStringLiteral("jobs_db.json.*")}, QDir::Files | QDir::Hidden | QDir::System);
  for (const QString& name : names) {
    if (!leftover.match(name).hasMatch()) continue;
    if (QFile::remove(dir + QLatin1Char('/') + name)) ++removed;
  }
  if (removed > 0) {
    storeLogInfo(
        QStringLiteral("[JobsDb] removed %1 unfinished write(s) of the jobs file left by a save that was cut short")
            .arg(removed));
  }
}

}  // namespace

QString jobsDbPath() {
  const QString dir = nodeDataDir();
  const QString p = dir + QStringLiteral("/jobs_db.json");
  std::lock_guard<std::mutex> lock(s_migrateMutex);
  if (!s_migrated) {
    // Set before the work, so the move is tried once per process whether or not it succeeds.
    // Nothing below may call jobsDbPath, as this mutex is not recursive.
    s_migrated = true;
    QDir().mkpath(dir);
    removeLeftoverWrites(dir);
    const QString target = QFileInfo(p).absoluteFilePath();
    QStringList legacy;
    for (const QString& d : legacyReceivedFilesDirs()) {
      const QString lp = d + QStringLiteral("/jobs_db.json");
      // Without an app data folder the target itself lies in the working directory's
      // received_files, a legacy folder. Comparing absolute paths keeps the store from being
      // treated as its own leftover.
      if (QFileInfo(lp).absoluteFilePath() != target) legacy << lp;
    }
    if (migrateLegacyJobsDb(legacy, p))
      storeLogInfo(QStringLiteral("[JobsDb] moved the print history from the old working-directory location to the "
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
    // On equal times the node's own copy wins. The target then stays missing and readJobsRows
    // falls back to the .bak, which a legacy file moved into place would hide.
    if (!best.isEmpty() && haveOwn && own.lastModified() >= bestTime) {
      storeLogInfo(QStringLiteral("[JobsDb] kept the node's own previous copy of the print history; the older one at "
                                  "%1 stays where it is")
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

// Leaves g_firstLoadDone unset, so the first real load still collects the interrupted jobs.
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

// Gives the record as stored, without the restart fix-up: a job saved as PRINTING reads PRINTING
// here but FAILED from loadJobs. A false result leaves out untouched, and out may be null when
// only the job's existence matters.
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

namespace {

bool saveRowLocked(const QString& path, const PrintJobRecord& job) {
  g_cache.loaded.reset();
  std::vector<CachedRow>& rows = g_cache.rows;
  auto it = std::find_if(rows.begin(), rows.end(), [&job](const CachedRow& c) { return c.facts.token == job.token; });
  // Ages count real time: a wall clock that jumped while none passed ages nothing.
  const qint64 wallNow = retentionNowMs();
  const qint64 skew = clockSkewLocked(path, wallNow);
  if (it != rows.end()) {
    const QJsonObject saved = rowObject(*it);
    *it = cachedRow(mergeSavedRow(jobToJson(job), &saved));
  } else {
    QJsonObject row = mergeSavedRow(jobToJson(job), nullptr);
    if (skew != 0) row.insert(QStringLiteral("clockSkewMs"), double(skew));
    rows.push_back(cachedRow(row));
  }
  Pruned pruned;
  // Ages are measured against wallNow - skew: with a skew of 7200000 ms, retention sees a time two
  // hours before the wall clock's.
  const std::vector<bool> keep = rowsKept(
      rows.size(), [&rows](std::size_t i) -> const RetentionFacts& { return rows[i].facts; }, wallNow - skew,
      job.token, true, &pruned);
  // Closes the gaps in place and keeps the order: with keep true, false, true, the third row moves
  // to slot 1 and two rows remain. Equal indexes are skipped so that no row is moved onto itself,
  // which could empty it.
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
    // Any state but Current refuses the save: writing from rows that may not match the file could
    // drop jobs it holds.
    if (cachedRowsLocked(path) == RowsAre::Current) written = saveRowLocked(path, job);
    if (!written) storeLogWarn(QStringLiteral("[JobsDb] could not write the jobs database; the previous copy is kept"));
  }
  // The hook is copied out so that it runs with neither mutex held and may call the store or set
  // another hook without a deadlock. It is told of the job even when the write failed.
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
  // The copy must go too: with the primary missing, readJobsRows would take its rows and bring the
  // cleared jobs back. Sets already handed out by loadJobsShared live on with their holders.
  QFile::remove(backupPathFor(path));
  g_cache.valid = false;
  g_cache.loaded.reset();
}

// An empty function turns the notice off. A save that has already copied the former hook may still
// call it after this returns.
void setJobSavedHook(std::function<void(const PrintJobRecord&)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_jobSavedHook = std::move(hook);
}
