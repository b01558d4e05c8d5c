#include "jobs/jobs_db_retention.h"

#include <QDateTime>
#include <QJsonArray>
#include <atomic>
#include <functional>
#include <mutex>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/job_status.h"
#include "jobs/json_number.h"
#include "jobs/order_number.h"

using namespace jobs_db_detail;

namespace {

void retentionLogInfo(const QString& s) { Logger::log(Logger::INFO, s, __FILE__, __LINE__); }
void retentionLogWarn(const QString& s) { Logger::log(Logger::WARN, s, __FILE__, __LINE__); }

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

}  // namespace

namespace jobs_db_detail {

RetentionFacts retentionFactsOf(const QJsonObject& row) {
  RetentionFacts f;
  f.token = row.value(QStringLiteral("token")).toString();
  f.receivedAtMs = jsonInt64(row.value(QStringLiteral("receivedAtMs")));
  f.pinned = jobsRowIsPinned(row);
  return f;
}

void logPruned(const Pruned& p) {
  if (!p.byAge.isEmpty()) {
    retentionLogInfo(QStringLiteral("[JobsDb] removed %1 finished job(s) received more than 30 days before the newest job: %2")
                .arg(p.byAge.size())
                .arg(someTokens(p.byAge)));
  }
  if (!p.byCap.isEmpty()) {
    retentionLogInfo(QStringLiteral("[JobsDb] removed %1 finished job(s) over the %2-row limit, oldest first: %3")
                .arg(p.byCap.size())
                .arg(kRowCap)
                .arg(someTokens(p.byCap)));
  }
  static std::atomic<bool> told{false};
  if (p.jumped > 0 && !told.exchange(true)) {
    retentionLogWarn(QStringLiteral("[JobsDb] %1 finished job(s) carry times so far behind the newest job that the clock "
                           "must have jumped; they are kept")
                .arg(p.jumped));
  }
}

qint64 retentionNowMs() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_retentionClock ? g_retentionClock() : QDateTime::currentMSecsSinceEpoch();
}

bool jobsRowIsPinned(const QJsonObject& row) {
  if (!jobIsFinished(row.value(QStringLiteral("status")).toString())) return true;
  const QString refund = row.value(QStringLiteral("refundState")).toString();
  return refund == QLatin1String("pending") || refund == QLatin1String("failed");
}

void setRetentionClockForTest(std::function<qint64()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_retentionClock = std::move(clock);
}

}  // namespace jobs_db_detail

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
