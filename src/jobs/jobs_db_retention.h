#pragma once
// Retention: which rows a save keeps (the age pass and the row cap) and what
// it says of the rows it leaves out.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <cstddef>
#include <vector>

namespace jobs_db_detail {

constexpr qint64 kRetentionMs = 2592000000LL;  // 30 days
constexpr int kRowCap = 2000;
// A row this far behind the newest one tells of a clock that jumped, not of
// an old job: a job that old would have gone at an earlier save.
constexpr qint64 kClockJumpMs = 3 * kRetentionMs;

// What retention looks at in a row.
struct RetentionFacts {
  QString token;
  qint64 receivedAtMs = 0;
  bool pinned = false;
};

RetentionFacts retentionFactsOf(const QJsonObject& row);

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

void logPruned(const Pruned& p);
// The wall clock ages are measured by (the test's, when one is set).
qint64 retentionNowMs();

}  // namespace jobs_db_detail
