// The jobs the last run left printing: CUPS's job outlives the node, so at
// the next start CUPS is asked how each one ended, by the CUPS job id kept
// with the job. Completed is printed (reported and billed as printed); still
// there is followed on; canceled, aborted and a job CUPS cannot account for
// stay as the load closed them (failed, outcome unknown).
#include <algorithm>

#include "foundation/logger.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "spooler/print_spooler.h"
#include "spooler/restart_close_out.h"
#include "window/jam_reports.h"
#include "window/main_window.h"

void PrinterNodeMainWindow::closeOutJobsCutOffByRestart() {
  if (!nodeApp) return;
  for (const std::string& t : jobsInterruptedAtRestart()) {
    const QString token = QString::fromStdString(t);
    PrintJobRecord record;
    if (!findJobRecord(token, &record) || record.cupsJobId == 0) continue;
    const CupsJobAnswer answer = askCupsHowJobEnded(record.cupsJobId, t);
    const QString ref = jobRef(token);
    const QString said = QString::fromStdString(answer.said);
    switch (answer.fate) {
      case CupsJobFate::printed: {
        forgetJobInterruptedAtRestart(t);
        record.status = QStringLiteral("COMPLETED");
        saveJobToDatabase(record);
        updateJobRow(record);
        TW_LOG(INFO, QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; %2: recorded as "
                                    "printed")
                         .arg(ref, said)
                         .toStdString());
        PrinterNodeApp::JobReport report = jobReportOf(record);
        report.failed = false;
        fillReportEvidence(report, token, true);
        nodeApp->reportJobCompleted(report);
        break;
      }
      case CupsJobFate::still_there: {
        std::shared_ptr<PrintSpooler> spooler = nodeApp->getSpooler();
        const std::string printer =
            !answer.printer.empty() ? answer.printer : record.printerName.toStdString();
        if (!spooler || printer.empty()) {
          TW_LOG(WARN, QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; %2, but it cannot "
                                      "be followed here: its outcome is unknown")
                           .arg(ref, said)
                           .toStdString());
          break;
        }
        forgetJobInterruptedAtRestart(t);
        nodeApp->noteJobFollowedOn(t);
        record.status = QStringLiteral("PRINTING");
        saveJobToDatabase(record);
        updateJobRow(record);
        TW_LOG(INFO, QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; %2: following it on")
                         .arg(ref, said)
                         .toStdString());
        spooler->submitMemoryJob(t, record.fileName.toStdString(), record.fileSize, spoolStatusCallback(),
                                 std::max(1, record.totalPages), printer, std::max(1, record.copies), nullptr, 0,
                                 record.cupsJobId);
        break;
      }
      case CupsJobFate::not_printed:
      case CupsJobFate::unknown:
        TW_LOG(WARN, QStringLiteral("[PrintQueue] job %1 was in flight when the node last stopped; %2: it stays failed")
                         .arg(ref, said)
                         .toStdString());
        break;
    }
  }
}
