#pragma once
// Which pages a customer's selection means, how a selection splits into the
// two passes of manual duplex, the name every job of the node carries in a
// print queue, and how a print call that spooled nothing ends. Pure.
#include <QString>
#include <QStringList>

#include <vector>

#include "refunds/auto_refund.h"

// The entries to print for 1-based page numbers, in the customer's order;
// numbers outside the document are skipped, and a selection that takes
// nothing means every page.
QStringList selectPages(const QStringList& entries, const std::vector<int>& pageNumbers);

// Positions 0, 2, 4 ... go to the first pass (the fronts), 1, 3, 5 ... to the
// second (the backs); both lists are appended to.
void splitForManualDuplex(const QStringList& entries, QStringList* firstPass, QStringList* secondPass);

// "tarnwick - " and the job's reference.
QString spoolDocName(const QString& token);

// How a print call that reached no spooler ends the job.
struct FailedAttemptVerdict {
  bool pipelineEnds = false;  // false: the spooler tracker's evidence decides
  PrintOutcome outcome = static_cast<PrintOutcome>(9);  // 9 is no outcome ("unknown")
  int pagesOut = -1;
};
// acceptedBatches: batches of this job the spooler took before this call.
FailedAttemptVerdict classifyFailedPrintAttempt(int acceptedBatches);
