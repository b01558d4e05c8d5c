/*
 * Boils each stored row down to the facts the keep decision needs, applies that decision to a
 * whole array, words the log lines for rows left out, and tracks how far the wall clock has
 * strayed. The straying is summed in one process-wide note, mirrored to disk, by comparing wall
 * and boot clock movement since the note was made. The note has no lock of its own and relies on
 * the caller's; g_clockMutex covers only the replaceable clock.
 */
#include "jobs/jobs_db_retention.h"

#include <QDateTime>
#include <QJsonArray>
#include <atomic>
#include <functional>
#include <mutex>

#include <QFile>
#include <QJsonDocument>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/job_status.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"
#include "platform/boot_clock.h"

using namespace jobs_db_detail;

namespace {

void retentionLogInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }
void retentionLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }

// Twelve tokens give the first ten, each passed through jobRef, then " and 2 more".
QString someTokens(const QStringList& tokens) {
  constexpr int kShown = 10;
  QStringList shown = tokens.mid(0, kShown);
  for (QString& t : shown) t = jobRef(t);
  QString out = shown.join(QStringLiteral(", "));
  if (tokens.size() > kShown) out += QStringLiteral(" and %1 more").arg(tokens.size() - kShown);
  return out;
}

std::mutex g_clockMutex;
std::function<qint64()> g_retentionClock;

// The clock note as last read or written: the boot and both clocks at the
// moment it was made, and the jumps summed until then.
struct ClockNote {
  QString path;  // empty: not read yet
  std::string bootId;
  qint64 bootMs = -1;
  qint64 wallMs = 0;
  qint64 skewMs = 0;
  bool present = false;
};
ClockNote g_note;

QString notePathFor(const QString& jobsPath) { return jobsPath + QStringLiteral(".clock"); }

// A note that does not read is as none: it only ever adds what the wall clock
// alone cannot tell.
ClockNote readNote(const QString& jobsPath) {
  ClockNote n;
  // Set before the early returns, so a missing or unreadable note counts as read and is not opened
  // again at each call.
  n.path = jobsPath;
  QFile f(notePathFor(jobsPath));
  if (!f.open(QIODevice::ReadOnly)) return n;
  const QByteArray bytes = f.read(4096);
  QJsonObject o;
  if (!json_reader::readObject(bytes.toStdString(), &o)) return n;
  const QString id = o.value(QStringLiteral("bootId")).toString();
  const qint64 boot = jsonInt64(o.value(QStringLiteral("bootMs")));
  const qint64 wall = jsonInt64(o.value(QStringLiteral("wallMs")));
  // One bad field drops the whole note, its skew too.
  if (id.isEmpty() || boot <= 0 || wall <= 0) return n;
  n.bootId = id.toStdString();
  n.bootMs = boot;
  n.wallMs = wall;
  n.skewMs = jsonInt64(o.value(QStringLiteral("skewMs")));
  n.present = true;
  return n;
}

bool writeNote(const ClockNote& n) {
  QJsonObject o;
  o.insert(QStringLiteral("bootId"), QString::fromStdString(n.bootId));
  // JSON numbers are doubles, which hold whole milliseconds exactly up to 2^53, far beyond present
  // epoch times.
  o.insert(QStringLiteral("bootMs"), double(n.bootMs));
  o.insert(QStringLiteral("wallMs"), double(n.wallMs));
  o.insert(QStringLiteral("skewMs"), double(n.skewMs));
  return writeBytesTo(notePathFor(n.path), QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString spanText(qint64 ms) {
  const qint64 a = ms < 0 ? -ms : ms;
  // A unit is used from two of it upwards: 90 minutes stays "90.0 minutes", and -7200000 gives
  // "-2.0 hours".
  if (a >= 2 * 86400000LL) return QStringLiteral("%1 days").arg(double(ms) / 86400000.0, 0, 'f', 1);
  if (a >= 2 * 3600000LL) return QStringLiteral("%1 hours").arg(double(ms) / 3600000.0, 0, 'f', 1);
  if (a >= 120000LL) return QStringLiteral("%1 minutes").arg(double(ms) / 60000.0, 0, 'f', 1);
  return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
}

}  // namespace

namespace jobs_db_detail {

RetentionFacts retentionFactsOf(const QJsonObject& row) {
  RetentionFacts f;
  f.token = row.value(QStringLiteral("token")).toString();
  f.receivedAtMs = jsonInt64(row.value(QStringLiteral("receivedAtMs")));
  f.skewMs = jsonInt64(row.value(QStringLiteral("clockSkewMs")));
  f.pinned = jobsRowIsPinned(row);
  return f;
}

void logPruned(const Pruned& p) {
  // Both passes count together: two rows by age and two by the cap make four, so both lines are
  // warnings.
  const bool many = p.byAge.size() + p.byCap.size() > kFewPrunedRows;
  const auto say = [many](const QString& line) { many ? retentionLogWarn(line) : retentionLogInfo(line); };
  if (!p.byAge.isEmpty()) {
    say(QStringLiteral("[JobsDb] removed %1 finished job(s) received more than 30 days before the newest job: %2")
            .arg(p.byAge.size())
            .arg(someTokens(p.byAge)));
  }
  if (!p.byCap.isEmpty()) {
    say(QStringLiteral("[JobsDb] removed %1 finished job(s) over the %2-row limit, oldest first: %3")
            .arg(p.byCap.size())
            .arg(kRowCap)
            .arg(someTokens(p.byCap)));
  }
  // Rows kept for a jump turn up again at later passes, so this is told once per process. The
  // count is tested first, or a pass without such rows would use up the one warning.
  static std::atomic<bool> told{false};
  if (p.jumped > 0 && !told.exchange(true)) {
    retentionLogWarn(QStringLiteral("[JobsDb] %1 finished job(s) carry times so far behind the newest job that the "
                                    "clock must have jumped; they are kept")
                         .arg(p.jumped));
  }
}

qint64 retentionNowMs() {
  // Held while the set clock runs, so that function must not call back into this one or the
  // setter: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_retentionClock ? g_retentionClock() : QDateTime::currentMSecsSinceEpoch();
}

qint64 clockSkewLocked(const QString& jobsPath, qint64 wallNow) {
  if (g_note.path != jobsPath) g_note = readNote(jobsPath);
  const platform::BootReading boot = platform::readBootClock();
  // Without a boot reading the note stays as it was, so a later reading in the same boot still
  // measures from the old base.
  if (boot.bootId.empty() || boot.bootMs < 0) return g_note.skewMs;
  ClockNote next = g_note;
  next.bootId = boot.bootId;
  next.bootMs = boot.bootMs;
  next.wallMs = wallNow;
  if (g_note.present && g_note.bootId == boot.bootId) {
    const qint64 wallMoved = wallNow - g_note.wallMs;
    const qint64 realMoved = boot.bootMs - g_note.bootMs;
    // Wall moved 26 hours, boot clock 2: the jump is 24 hours, or 86400000 ms. A clock set back
    // gives a negative jump and lowers the sum.
    const qint64 jump = wallMoved - realMoved;
    // The base is not renewed here, so small steps add up: two of 40 minutes in one boot are
    // counted as 80 at the second.
    if (jump < kClockStepMs && jump > -kClockStepMs) return g_note.skewMs;
    next.skewMs = g_note.skewMs + jump;
    retentionLogWarn(QStringLiteral("[JobsDb] the wall clock moved %1 while %2 of real time passed; the ages of "
                                    "jobs keep to the time that passed")
                         .arg(spanText(wallMoved), spanText(realMoved)));
  }
  // A first note, a restart of the machine, or a jump: the note starts again here.
  next.present = true;
  g_note = next;
  writeNote(next);
  return next.skewMs;
}

void resetClockSkew() { g_note = ClockNote(); }

// Pinned rows are passed over by both the age pass and the cap: unfinished jobs, and finished ones
// whose refund is pending or failed.
bool jobsRowIsPinned(const QJsonObject& row) {
  if (!jobIsFinished(row.value(QStringLiteral("status")).toString())) return true;
  const QString refund = row.value(QStringLiteral("refundState")).toString();
  return refund == QLatin1String("pending") || refund == QLatin1String("failed");
}

void setRetentionClockForTest(std::function<qint64()> clock) {
  // An empty function brings the system clock back.
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_retentionClock = std::move(clock);
}

}  // namespace jobs_db_detail

// With the newest row at day 100, a finished row from day 60 goes, while one from day 5, over 90
// days behind, passes the age test as a clock jump. The order of the rows is kept and nothing is
// logged.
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
