#pragma once
// The window side of sponsored pages: what the client is told of a finished
// job, and the test seam of the printer a sponsored page goes to.
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "jobs/print_job_record.h"
#include "sponsored/ad_client.h"

// The finished job's context over the window's job rows: every unfinished
// row counts as waiting; another owner is waiting when an unfinished row has
// a non-empty owner other than this one.
AdClient::JobContext adJobContext(const std::vector<PrintJobRecord>& rows, const QString& owner,
                                  const QString& token, bool failed);

// Tests: replace the spooler's default printer and printer list (empty
// functions: the spooler's own answers).
void setAdPrinterSourcesForTest(std::function<QString()> defaultPrinter, std::function<QStringList()> printers);
