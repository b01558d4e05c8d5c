/*
 * Turns the free-text status of a print job into one phase and answers questions about the job
 * from it: whether it is over, stalled, still to be listed, how alarming it looks. The yes-or-no
 * helpers, the severity and the table rule all go through jobPhase, so a new spelling is added
 * there once. statusPhrase is the exception and matches spellings itself. billablePages works from
 * the page fields instead of the status. The functions keep no state, and the self-test holds the
 * vocabulary and the billing rules in place.
 */
#include "jobs/job_status.h"

#include <QStringList>
#include <initializer_list>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "jobs/print_job_record.h"

// Trims and upper-cases first, so "  Completed  " is read as COMPLETED. The match is on the whole
// word. ERROR counts as stalled, a printer that may recover, while FAILED is final; moving either
// to the other group changes what jobIsFinished says about it.
JobPhase jobPhase(const QString& status) {
  const QString s = status.trimmed().toUpper();
  if (s.isEmpty() || s == QLatin1String("IDLE")) return JobPhase::Idle;
  if (s == QLatin1String("QUEUED") || s == QLatin1String("PENDING") || s == QLatin1String("WAITING") ||
      s == QLatin1String("IN_QUEUE"))
    return JobPhase::Waiting;
  if (s == QLatin1String("PRINTING") || s == QLatin1String("SPOOLED")) return JobPhase::Printing;
  if (s == QLatin1String("PAUSED") || s == QLatin1String("PAPER_OUT") || s == QLatin1String("PAPER_JAM") ||
      s == QLatin1String("NEEDS_ATTENTION") || s == QLatin1String("OFFLINE") || s == QLatin1String("ERROR"))
    return JobPhase::Stalled;
  if (s == QLatin1String("COMPLETED") || s == QLatin1String("SUCCESS") || s == QLatin1String("PRINTED"))
    return JobPhase::Succeeded;
  if (s == QLatin1String("FAILED") || s == QLatin1String("CANCELLED") || s == QLatin1String("CANCELED"))
    return JobPhase::Failed;
  if (s == QLatin1String("REFUNDED")) return JobPhase::Refunded;
  if (s == QLatin1String("AWAITING_DECISION")) return JobPhase::AwaitingDecision;
  if (s == QLatin1String("AWAITING_PAYMENT")) return JobPhase::AwaitingPayment;
  // An unlisted spelling stays neither finished nor waiting, so a typing error in a status cannot
  // pass for a completed job.
  return JobPhase::Unknown;
}

bool jobSucceeded(const QString& status) { return jobPhase(status) == JobPhase::Succeeded; }

// Finished means no further outcome is expected, good or bad. A job awaiting a decision or a
// payment is left out, because it can still go either way.
bool jobIsFinished(const QString& status) {
  const JobPhase p = jobPhase(status);
  return p == JobPhase::Succeeded || p == JobPhase::Failed || p == JobPhase::Refunded;
}

bool jobIsStalled(const QString& status) { return jobPhase(status) == JobPhase::Stalled; }
bool jobAwaitsDecision(const QString& status) { return jobPhase(status) == JobPhase::AwaitingDecision; }
bool jobWasRefunded(const QString& status) { return jobPhase(status) == JobPhase::Refunded; }
bool jobAwaitsPayment(const QString& status) { return jobPhase(status) == JobPhase::AwaitingPayment; }

// Narrower than staysInWaitingTable: stalled jobs and those awaiting a decision or payment are not
// waiting in this sense.
bool jobIsWaiting(const QString& status) {
  const JobPhase p = jobPhase(status);
  return p == JobPhase::Waiting || p == JobPhase::Printing;
}

// Returns literals, to be compared by text and not by pointer. Idle, waiting, succeeded and
// unknown statuses share the default.
const char* statusSeverity(const QString& status) {
  switch (jobPhase(status)) {
    case JobPhase::Printing:
    case JobPhase::Refunded:
    case JobPhase::AwaitingPayment:
      return "warning";
    case JobPhase::Failed:
    case JobPhase::AwaitingDecision:
      return "danger";
    case JobPhase::Stalled:
      // PAUSED shares the Stalled phase with faults such as PAPER_JAM, so the phase alone cannot
      // separate them and the spelling is looked at again.
      return status.trimmed().compare(QLatin1String("PAUSED"), Qt::CaseInsensitive) == 0 ? "warning" : "danger";
    default:
      return "success";
  }
}

// Works on the spelling because one phase needs several texts: PAPER_OUT and PAPER_JAM are both
// Stalled but ask for different actions. A new status needs its own line here, or it reads as
// "Printing...".
QString statusPhrase(const QString& status) {
  const QString s = status.trimmed().toUpper();
  if (s == QLatin1String("PAUSED")) return QStringLiteral("Paused at the printer...");
  if (s == QLatin1String("PAPER_OUT"))
    return QStringLiteral("Out of paper - load paper, then press OK/Resume on the printer (not Cancel)");
  if (s == QLatin1String("PAPER_JAM"))
    return QStringLiteral("Paper jam - clear the stuck sheet and close the printer (not Cancel)");
  if (s == QLatin1String("AWAITING_DECISION")) return QStringLiteral("Paper jam - waiting for you to reprint or refund");
  if (s == QLatin1String("REFUNDED")) return QStringLiteral("Refunded after a paper jam");
  if (s == QLatin1String("NEEDS_ATTENTION"))
    return QStringLiteral("Printer needs attention - fix what it shows, then press OK/Resume");
  if (s == QLatin1String("OFFLINE")) return QStringLiteral("Printer is offline");
  if (s == QLatin1String("ERROR") || s == QLatin1String("FAILED")) return QStringLiteral("Printer reported an error");
  if (s == QLatin1String("QUEUED")) return QStringLiteral("Queued...");
  if (s == QLatin1String("SPOOLED")) return QStringLiteral("Sending to the printer...");
  return QStringLiteral("Printing...");
}

// The selection counts only when it has entries and its label is not exactly "All". Pages {2, 5}
// of a 40-page file bill 2; an empty selection falls back to totalPages, and a total of zero or
// less bills 1. The list's entries are counted as they are, so a page listed twice counts twice.
int billablePages(const PrintJobRecord& job) {
  if (!job.selectedPages.isEmpty() && job.selectedPagesStr != QLatin1String("All")) return job.selectedPages.size();
  return job.totalPages > 0 ? job.totalPages : 1;
}

namespace {

// Goes through jobPhase, so one wrong word fails the whole group and the logged sentence does not
// say which.
bool allAre(std::initializer_list<const char*> words, JobPhase phase) {
  for (const char* w : words) {
    if (jobPhase(QString::fromLatin1(w)) != phase) return false;
  }
  return true;
}

void jobStatusRule(bool ok, const char* sentence, int& failures) {
  logSelfTestRule(ok, "[JobStatusSelfTest]", "FAILED:", sentence, failures, __FILE__, __LINE__);
}

PrintJobRecord pagesJob(int total, const char* selection, QList<int> pages) {
  PrintJobRecord r;
  r.totalPages = total;
  r.selectedPagesStr = QString::fromLatin1(selection);
  r.selectedPages = pages;
  return r;
}

bool isSeverity(const char* status, const char* want) {
  return qstrcmp(statusSeverity(QString::fromLatin1(status)), want) == 0;
}

}  // namespace

// Returns the number of broken rules, carried in f through each jobStatusRule call.
int runJobStatusSelfTest() {
  int f = 0;
  const auto S = [](const char* s) { return QString::fromLatin1(s); };

  jobStatusRule(allAre({"COMPLETED", "SUCCESS", "PRINTED"}, JobPhase::Succeeded),
       "COMPLETED, SUCCESS and PRINTED all mean it printed", f);
  jobStatusRule(allAre({"FAILED", "CANCELLED", "CANCELED"}, JobPhase::Failed),
       "FAILED and both spellings of cancelled mean it did not", f);
  {
    bool ok = allAre({"PAUSED", "PAPER_OUT", "PAPER_JAM", "NEEDS_ATTENTION", "OFFLINE", "ERROR"}, JobPhase::Stalled);
    // The phase was checked just above; this loop checks that the two helpers built on it agree
    // for the same six words.
    for (const char* w : {"PAUSED", "PAPER_OUT", "PAPER_JAM", "NEEDS_ATTENTION", "OFFLINE", "ERROR"})
      ok = ok && jobIsStalled(S(w)) && !jobIsFinished(S(w));
    jobStatusRule(ok, "a printer that needs a human is stalled, not finished", f);
  }
  jobStatusRule(allAre({"PRINTING", "SPOOLED"}, JobPhase::Printing), "PRINTING and SPOOLED are both with the printer now", f);
  jobStatusRule(allAre({"QUEUED", "PENDING", "WAITING", "IN_QUEUE"}, JobPhase::Waiting),
       "and four spellings of waiting are all waiting", f);
  jobStatusRule(allAre({"IDLE", "", "   "}, JobPhase::Idle), "nothing, or IDLE, means there is no job", f);
  jobStatusRule(jobPhase(S("something else")) == JobPhase::Unknown && !jobIsFinished(S("something else")),
       "a spelling nobody has seen is Unknown, not quietly Done", f);
  jobStatusRule(jobSucceeded(S("completed")) && jobSucceeded(S("  Completed  ")),
       "case and surrounding space do not change what a status means", f);
  jobStatusRule(jobIsFinished(S("FAILED")) && !jobIsStalled(S("FAILED")), "FAILED is finished, never stalled", f);
  jobStatusRule(jobIsFinished(S("COMPLETED")) && jobIsFinished(S("FAILED")) && jobSucceeded(S("COMPLETED")) &&
           !jobSucceeded(S("FAILED")),
       "finished covers both outcomes; succeeded covers only one", f);
  jobStatusRule(!jobIsFinished(S("PAPER_OUT")) && !jobIsFinished(S("PRINTING")),
       "a job still in the outlet is not finished -- this is when the ledger is written", f);
  jobStatusRule(jobAwaitsDecision(S("AWAITING_DECISION")) && !jobIsFinished(S("AWAITING_DECISION")),
       "a jammed job is NOT finished -- nothing may bill or refund it until someone chooses", f);
  jobStatusRule(!jobIsWaiting(S("AWAITING_DECISION")) && !jobIsStalled(S("AWAITING_DECISION")),
       "and it is not waiting or stalled either: no refill or reconnect clears it", f);
  jobStatusRule(jobIsFinished(S("REFUNDED")) && jobWasRefunded(S("REFUNDED")) && !jobSucceeded(S("REFUNDED")),
       "a refund is finished, and is never a success", f);
  jobStatusRule(!jobAwaitsDecision(S("FAILED")) && !jobAwaitsDecision(S("PAPER_JAM")),
       "only AWAITING_DECISION awaits a decision -- a stall still clears itself", f);
  jobStatusRule(jobAwaitsPayment(S("AWAITING_PAYMENT")) && !jobIsFinished(S("AWAITING_PAYMENT")),
       "an unpaid document is not finished -- nothing may bill it", f);
  jobStatusRule(!jobIsWaiting(S("AWAITING_PAYMENT")) && !jobSucceeded(S("AWAITING_PAYMENT")),
       "and it is not in the print queue either: only a confirmed payment puts it there", f);
  jobStatusRule(!jobAwaitsPayment(S("QUEUED")) && !jobAwaitsPayment(S("AWAITING_DECISION")), "only AWAITING_PAYMENT awaits payment",
       f);
  jobStatusRule(jobIsWaiting(S("QUEUED")) && jobIsWaiting(S("PRINTING")) && !jobIsWaiting(S("COMPLETED")),
       "the waiting table holds queued and printing jobs, and nothing that is over", f);
  jobStatusRule(isSeverity("FAILED", "danger") && isSeverity("PAPER_OUT", "danger") && isSeverity("PAPER_JAM", "danger") &&
           isSeverity("AWAITING_DECISION", "danger") && isSeverity("OFFLINE", "danger"),
       "a stopped printer shows as danger, whatever stopped it", f);
  // REFUNDED shows as a warning, so this rule asks only that it is not danger.
  jobStatusRule(!isSeverity("REFUNDED", "danger"), "a refund is a closed job, not an alarm", f);
  {
    const QString jam = statusPhrase(S("PAPER_JAM"));
    const QString undecided = statusPhrase(S("AWAITING_DECISION"));
    jobStatusRule(jam.contains(QLatin1String("jam"), Qt::CaseInsensitive) && undecided.contains(QLatin1String("reprint")) &&
             undecided.contains(QLatin1String("refund")),
         "a jam reads as a jam, and an undecided one names both of its answers", f);
  }
  jobStatusRule(statusPhrase(S("  paper_out  ")) == statusPhrase(S("PAPER_OUT")) &&
           qstrcmp(statusSeverity(S("  paper_out  ")), statusSeverity(S("PAPER_OUT"))) == 0,
       "and the wording does not depend on case or surrounding space either", f);
  jobStatusRule(isSeverity("PRINTING", "warning") && isSeverity("PAUSED", "warning"),
       "and a job in progress, or merely paused, shows as a warning", f);
  jobStatusRule(isSeverity("COMPLETED", "success") && isSeverity("IDLE", "success"), "nothing wrong shows as success", f);
  jobStatusRule(billablePages(pagesJob(40, "2, 5", {2, 5})) == 2, "picking two pages of a forty-page file bills two, not forty", f);
  jobStatusRule(billablePages(pagesJob(40, "All", {})) == 40, "asking for the whole document bills the whole document", f);
  jobStatusRule(billablePages(pagesJob(0, "All", {})) == 1, "a job that printed bills at least one page, never zero", f);
  // The three selected pages are left over behind the "All" label. Testing the list alone would
  // bill 3 instead of 12.
  jobStatusRule(billablePages(pagesJob(12, "All", {1, 2, 3})) == 12,
       "a stale selection behind an \"All\" label does not undercharge the outlet", f);

  if (f == 0) {
    Logger::log(Logger::INFO, "[JobStatusSelfTest] all job-status rules hold", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::ERROR, QStringLiteral("[JobStatusSelfTest] %1 rule(s) FAILED").arg(f), __FILE__, __LINE__);
  }
  return f;
}

// Wider than jobIsWaiting: it also keeps jobs that need somebody to act, on the printer, on a
// decision or on a payment. Finished, idle and unknown statuses drop out. A phase added to
// JobPhase is left out of the table until it is listed here.
bool staysInWaitingTable(const QString& status) {
  switch (jobPhase(status)) {
    case JobPhase::Waiting:
    case JobPhase::Printing:
    case JobPhase::Stalled:
    case JobPhase::AwaitingDecision:
    case JobPhase::AwaitingPayment:
      return true;
    default:
      return false;
  }
}
