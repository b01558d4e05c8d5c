// The printed documents the window keeps for free reprints and the displaced
// documents it parks until their job ends: the rechecks that let go of every
// copy whose job no longer allows a reprint, and the wipe of them all.
#include "foundation/logger.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "reprints/reprint_flow.h"
#include "window/main_window.h"

namespace {

std::vector<QString> lookedAt(const std::set<QString>& index, const QString& token) {
  if (token.isEmpty()) return std::vector<QString>(index.begin(), index.end());
  if (index.count(token)) return {token};
  return {};
}

}  // namespace

void PrinterNodeMainWindow::recheckPrintedCopies(const QString& token) {
  for (const QString& t : lookedAt(printedCopyTokens, token)) {
    PrintJobRecord row;
    const bool found = findSavedJob(t, &row);
    const PrintedCopyRelease release = printedCopyReleaseFor(found ? &row : nullptr);
    if (release == PrintedCopyRelease::Kept) continue;
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(printedCopiesMutex);
      held = printedCopies.release(t);
    }
    printedCopyTokens.erase(t);
    if (held)
      TW_LOG(INFO, QStringLiteral("[Reprint] job %1: printed copy wiped (%2)")
                       .arg(jobRef(t), QString::fromUtf8(printedCopyReleaseWord(release)))
                       .toStdString());
  }
  for (const QString& t : lookedAt(parkedCopyTokens, token)) {
    PrintJobRecord row;
    if (findSavedJob(t, &row)) {
      const JobPhase phase = jobPhase(row.status);
      if (phase == JobPhase::Waiting || phase == JobPhase::Printing || phase == JobPhase::Stalled) continue;
    }
    parkedCopies.release(t);
    parkedCopyTokens.erase(t);
  }
  // Copies the books dropped by themselves (expiry, eviction) leave the index.
  std::vector<QString> dropped;
  {
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    for (const QString& t : printedCopyTokens)
      if (!printedCopies.find(t)) dropped.push_back(t);
  }
  for (const QString& t : dropped) printedCopyTokens.erase(t);
  for (auto it = parkedCopyTokens.begin(); it != parkedCopyTokens.end();)
    it = parkedCopies.find(*it) ? std::next(it) : parkedCopyTokens.erase(it);
}

void PrinterNodeMainWindow::clearPrintedCopies(bool log) {
  std::size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    held = printedCopies.copies().size();
    printedCopies.clear();
  }
  held += parkedCopies.copies().size();
  parkedCopies.clear();
  printedCopyTokens.clear();
  parkedCopyTokens.clear();
  if (log && held > 0)
    TW_LOG(INFO, QStringLiteral("[Reprint] %1 printed cop(ies) wiped").arg(held).toStdString());
}
