#pragma once
// Open-jobs reconciliation: the pure comparison of the node's view of its
// open jobs (jobs database rows and the delivery book) with the service's
// open-jobs list. It yields the repair steps; the reconcile loop carries them
// out. No file, clock or network here.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jobs/job_outbox.h"
#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/print_job_record.h"

struct ReconcileInputs {
  std::vector<PrintJobRecord> localJobs;
  std::map<std::string, DeliveryState> book;  // only tokens whose state is known
  std::vector<ServerOpenJob> serverJobs;
  std::set<std::string> interruptedAtRestart;  // rows PRINTING or SPOOLED at the first load
  std::set<std::string> interruptionsFiled;    // of those, the ones already reported
  std::set<std::string> pendingTokens;         // left alone in this pass
};

enum class ReconcileActionKind : int {
  ExpectResend = 0,
  DropRamCopy = 1,
  MarkDoneLocally = 2,
  ReportInterrupted = 3,
  ReportLost = 4,
  RereportReceived = 5,
  ReportEnding = 6,
};

struct ReconcileAction {
  ReconcileActionKind kind = ReconcileActionKind::ExpectResend;
  std::string token;
  std::string digest;       // only for ExpectResend
  std::string serverState;  // empty when the service does not list the token
  JobPhase phase = JobPhase::Unknown;  // ending phase (ReportEnding), row phase (MarkDoneLocally)
};

// The step's word; "unknown" outside the seven.
const char* reconcileActionName(ReconcileActionKind kind);

// Every non-empty row token and open-job token once, in byte order.
std::vector<std::string> reconcileTokens(const std::vector<PrintJobRecord>& rows,
                                         const std::vector<ServerOpenJob>& openJobs);

// The book's state of each token, unknown ones left out.
std::map<std::string, DeliveryState> bookSnapshot(const DeliveryBook& book, const std::vector<std::string>& tokens);

// The plan: at most one step per token, in token order.
std::vector<ReconcileAction> reconcile(const ReconcileInputs& in);
std::vector<ReconcileAction> reconcile(const std::vector<PrintJobRecord>& rows,
                                       const std::map<std::string, DeliveryState>& book,
                                       const std::vector<ServerOpenJob>& openJobs);

// Whether a server "drop" may clear a held book entry the window has no job
// for: only when the service lists nothing or a state it will not refund on.
bool dropMayClearHeldBook(const std::string& serverState);

// Returns the number of failed rules; one line per rule, no summary.
int runJobReconcileSelfTest();
