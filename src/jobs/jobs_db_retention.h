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

// What retention looks at in a row. skewMs: how far the wall clock stood
// beyond real time when the row was first saved ("clockSkewMs", written only
// when not 0), so that the row's time on the real time line is
// receivedAtMs - skewMs.
struct RetentionFacts {
  QString token;
  qint64 receivedAtMs = 0;
  qint64 skewMs = 0;
  bool pinned = false;
  qint64 realAt() const { return receivedAtMs > 0 ? receivedAtMs - skewMs : 0; }
};

RetentionFacts retentionFactsOf(const QJsonObject& row);

// What a retention pass left out, for its log line.
struct Pruned {
  QStringList byAge, byCap;
  int jumped = 0;  // finished rows older than the retention age kept for a time that jumped
};

// Which rows stay: the age pass (when byAge) and then the row cap, in order.
// Times are on the real time line (the wall clock less the jumps it made,
// nowMs too). Ages are measured from the newest row that is not ahead of the
// clock, so a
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
      const qint64 at = factsAt(i).realAt();
      if (at > 0 && at <= nowMs) newest = std::max(newest, at);
    }
    for (std::size_t i = 0; newest > 0 && i < n; ++i) {
      const RetentionFacts& f = factsAt(i);
      const qint64 at = f.realAt();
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

// More rows than this pruned at once is a WARN: a history that empties
// should say so.
constexpr int kFewPrunedRows = 3;
void logPruned(const Pruned& p);
// The wall clock ages are measured by (the test's, when one is set).
qint64 retentionNowMs();

// A wall clock step of less than this is not taken for a jump (a clock set
// by hand, or put right by the network, moves by seconds to minutes).
constexpr qint64 kClockStepMs = 60LL * 60 * 1000;

// How far the wall clock (at wallNow) stands beyond real time: the sum of the
// jumps it made that real time did not, seen through the boot-time clock
// within each boot of the machine (a restart between two saves cannot be told
// from a clock that moved, and adds nothing). Kept in a small note beside the
// jobs file (path + ".clock"), written when the sum changes or the machine
// restarted, so another run of the node in the same boot sees the jumps too.
// Under the store's mutex.
qint64 clockSkewLocked(const QString& jobsPath, qint64 wallNow);
// Forgets what the process read of the note.
void resetClockSkew();

}  // namespace jobs_db_detail
