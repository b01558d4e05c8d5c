// The window's job tables, as far as this build keeps them: one model of the
// job records the window knows, saved through the jobs database.
#include "jobs/jobs_db.h"
#include "window/main_window.h"

bool PrinterNodeMainWindow::findJobRecord(const QString& token, PrintJobRecord* out) const {
  for (const PrintJobRecord& r : jobsModel.jobs()) {
    if (r.token != token) continue;
    if (out) *out = r;
    return true;
  }
  return false;
}

void PrinterNodeMainWindow::saveJobToDatabase(const PrintJobRecord& record) { saveJob(record); }

void PrinterNodeMainWindow::updateJobRow(const PrintJobRecord& record) { jobsModel.addOrUpdateJob(record); }
