/*
 * Picks and splits page entries by position alone and turns the number of accepted batches into a
 * verdict; the functions share no state.
 */
#include "pipeline/page_rules.h"

#include "jobs/order_number.h"

QStringList selectPages(const QStringList& entries, const std::vector<int>& pageNumbers) {
  QStringList taken;
  for (int number : pageNumbers) {
    // Repeats are kept: with 5 entries, {2, 9, 2} gives entry 2 twice.
    if (number >= 1 && number <= entries.size()) taken.append(entries.at(number - 1));
  }
  return taken.isEmpty() ? entries : taken;
}

void splitForManualDuplex(const QStringList& entries, QStringList* firstPass, QStringList* secondPass) {
  for (int i = 0; i < entries.size(); ++i) {
    QStringList* pass = (i % 2 == 0) ? firstPass : secondPass;
    if (pass) pass->append(entries.at(i));
  }
}

QString spoolDocName(const QString& token) { return QStringLiteral("tarnwick - ") + jobRef(token); }

FailedAttemptVerdict classifyFailedPrintAttempt(int acceptedBatches) {
  FailedAttemptVerdict v;
  // Nothing of the job was ever taken: it certainly printed nothing.
  if (acceptedBatches <= 0) {
    v.pipelineEnds = true;
    v.outcome = PrintOutcome::render_failed;
    v.pagesOut = 0;
  }
  // Otherwise the defaults stand and the tracker's evidence decides.
  return v;
}
