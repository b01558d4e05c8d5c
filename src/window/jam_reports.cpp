// How a held job's ending reaches the service: its job report and the usage
// event of the remedy that ended the hold.
#include "window/jam_reports.h"

#include <algorithm>

#include "health/node_telemetry.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "window/main_window.h"

// Builds the part of a report that does not depend on how the job ended, and reportResolvedJam
// adds the ending on top. A copies value of 0 or below is reported as 1.
PrinterNodeApp::JobReport jobReportOf(const PrintJobRecord& record) {
  PrinterNodeApp::JobReport report;
  report.token = record.token.toStdString();
  report.pages = billablePages(record);
  report.copies = std::max(1, record.copies);
  // Only the two exact black-and-white words print without colour.
  report.color = record.colorMode != QLatin1String("Black & White") && record.colorMode != QLatin1String("bw");
  report.duplex = record.duplexMode == QLatin1String("Double");
  return report;
}

// The match is case-sensitive and needs the space: "Orders.pdf" becomes "Job Orders.pdf" at the
// start of a sentence.
QString jobCalled(const QString& name, bool capitalised) {
  if (name.startsWith(QLatin1String("Order "))) return name;
  return (capitalised ? QStringLiteral("Job ") : QStringLiteral("job ")) + name;
}

void reportJamRemedy(const char* choice, const JamHold& hold, qint64 nowMs) {
  NodeTelemetry::Fields fields;
  fields.choice = choice ? choice : "";
  // A hold without a parking time sends no duration. A clock set back meanwhile gives 0: parked at
  // 5000 and ended at 4000 would otherwise be -1000.
  if (hold.parkedAtMs > 0) fields.durationMs = std::max<qint64>(0, nowMs - hold.parkedAtMs);
  NodeTelemetry::report("jam_remedy", fields, false);
}

// A refund left to the server is reported as failed and any other refund as refunded. A remedy
// other than a refund is failed only when nothing printed; a printed one keeps the base report.
void PrinterNodeMainWindow::reportResolvedJam(const PrintJobRecord& record, JamRemedy remedy, const QString& reason,
                                              bool printed, bool refundLeftToServer) {
  if (!nodeApp) return;
  PrinterNodeApp::JobReport report = jobReportOf(record);
  report.pagesOut = -1;
  report.durationMs = 0;
  if (remedy == JamRemedy::refund) {
    // An empty reason counts as a paper jam, so the reason and the outcome below both follow that
    // word.
    const QString word = reason.isEmpty() ? QStringLiteral("paper_jam") : reason;
    report.reason = word.toStdString();
    if (refundLeftToServer) {
      report.failed = true;
      report.outcome = word == QLatin1String("paper_jam") ? printOutcomeName(PrintOutcome::jammed)
                                                          : printOutcomeName(static_cast<PrintOutcome>(9));
    } else {
      report.refunded = true;
    }
  } else if (!printed) {
    report.failed = true;
    report.reason = "paper_jam";
    report.outcome = printOutcomeName(PrintOutcome::jammed);
  }
  nodeApp->reportJobCompleted(report);
}
