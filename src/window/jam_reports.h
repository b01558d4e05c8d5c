#pragma once
// What the jam-hold flow tells the service and the owner: the base of a job's
// report, the usage event of the remedy that ended a hold, and the way a job
// is named in the owner's sentences. GUI thread.
#include <QString>
#include <QtGlobal>

#include "core/printer_node_app.h"
#include "jobs/print_job_record.h"
#include "refunds/jam_remedy.h"

// Job id, billable pages, copies (at least 1), colour and duplex of a record.
PrinterNodeApp::JobReport jobReportOf(const PrintJobRecord& record);
// "Order 3007" stays as it is; any other name becomes "Job <name>" or "job <name>".
QString jobCalled(const QString& name, bool capitalised);
// Files the "jam_remedy" usage event; nowMs is the wall clock.
void reportJamRemedy(const char* choice, const JamHold& hold, qint64 nowMs);
