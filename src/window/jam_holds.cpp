// Jobs parked with their document for the outlet's reprint-or-refund
// decision: the ways in, the customer's own ask, the sweep that ends holds
// nobody decided, and the close-out of holds a restart interrupted.
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include "foundation/logger.h"
#include "health/node_telemetry.h"
#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "window/gui_activity.h"
#include "window/jam_reports.h"
#include "window/main_window.h"

namespace {

// The two jam paths below pass this as the outcome, together with -1 evidence pages, because they
// have no print verdict of their own to hand to heldEvidence.
constexpr PrintOutcome kNoVerdict = static_cast<PrintOutcome>(9);
// One minute between sweeps, so a hold can outlast its decision window by up to about that long.
constexpr int kJamSweepMs = 60000;

}  // namespace

// Every way into a hold ends here. The hold is built and put in the book first, then stored, then
// reported, and the banner is drawn last. Holds that the parking itself ended are closed only
// after the new one has been announced.
void PrinterNodeMainWindow::parkJamForDecision(const PrintJobRecord& record, const QByteArray& document,
                                              const QString& reason, bool billed, int pagesOut, HoldCause cause,
                                              bool reachedPrinter, PrintOutcome outcome, int evidencePagesOut,
                                              const QString& documentDigest,
                                              const std::vector<int>& pages) {
  // The book, the record and the phone messages all find a job by its token, so a hold without one
  // could never be decided.
  if (record.token.isEmpty()) {
    TW_LOG(WARN, "[Jam] a jammed job arrived with no token; it cannot be parked for a decision");
    return;
  }
  JamHold hold;
  hold.record = record;
  hold.record.status = QStringLiteral("AWAITING_DECISION");
  hold.record.message.clear();
  hold.document = document;
  hold.reason = reason;
  hold.documentDigest = documentDigest;
  hold.billed = billed;
  hold.pagesOut = pagesOut;
  hold.cause = cause;
  hold.reachedPrinter = reachedPrinter;
  const bool carried = carryJamReprintPages(hold, pages);
  // The record and the evidence are taken before the hold is moved into the book; after the move
  // the local hold must not be read.
  const PrintJobRecord saved = hold.record;
  const HeldEvidence evidence = heldEvidence(hold, outcome, evidencePagesOut);
  // One reading of the clock serves both the parking and the progress fields, so the phone's
  // remaining time counts from the moment stored in the book.
  const qint64 now = nowMs();
  std::vector<JamHold> ended;
  parkJammedJob(jamHolds, std::move(hold), now, &ended);
  TW_LOG(WARN, QStringLiteral("[Jam] job %1 parked for a reprint-or-refund decision (%2, %3 KB held, %4 already billed)")
                   .arg(jobRef(saved.token), reason)
                   .arg(static_cast<qlonglong>(document.size() / 1024))
                   .arg(billed ? QStringLiteral("was") : QStringLiteral("was not"))
                   .toStdString());
  saveJobToDatabase(saved);
  updateJobRow(saved);
  // Other causes of a hold are not counted as a paper jam failure.
  if (cause == HoldCause::paper_jam) {
    NodeTelemetry::Fields fields;
    fields.outcome = "fail";
    fields.reason = "paper_jam";
    NodeTelemetry::report("job_failed", fields, false);
  }
  const std::string tokenUtf8 = saved.token.toStdString();
  if (nodeApp && evidence.reportable)
    nodeApp->reportJobHeld(tokenUtf8, printOutcomeName(evidence.outcome), evidence.pagesOut);
  // Looked up again because the hold now lives in the book. If it is not found, the phone still
  // gets the state, without the extra fields.
  const JamHold* parked = findJamHold(jamHolds, saved.token);
  // Page choices carried into this hold are reported again, so the service knows of them without
  // the customer asking twice. This is done only for a paper jam on a job paid online.
  if (parked && carried) {
    const QJsonObject payload = jamRequestPayload(*parked);
    if (nodeApp && parked->record.paidPaise > 0 && isPaperJamHold(*parked) && !payload.isEmpty())
      nodeApp->reportJamRequest(tokenUtf8, payload);
  }
  broadcastJamState(saved, QStringLiteral("AWAITING_DECISION"), reason,
                    parked ? jamProgressFields(*parked, now) : QJsonObject());
  if (!ended.empty()) abandonJamHolds(std::move(ended));
  refreshJamBanner();
}

// Decides whether a job that ended during a jam becomes a hold. True means the ending has been
// dealt with here and the document handed over; false means the caller must go on with the
// ordinary ending.
bool PrinterNodeMainWindow::jamForkTaken(const PrintJobRecord& record, const QString& token, const QString& status,
                                         bool recordFound) {
  if (!printerJammed) return false;
  // A reported success counts as well as a failure, since the printer can call a job finished
  // while its pages are stuck. Any status that is not an ending is left alone.
  if (jobPhase(status) != JobPhase::Failed && !jobSucceeded(status)) return false;
  // The empty-token test keeps a job without a token from matching an empty activeDocument.
  const bool activeIsThis = !token.isEmpty() && activeDocument.record.token == token;
  if (!recordFound || !activeIsThis || activeDocument.document.isEmpty()) {
    TW_LOG(WARN, QStringLiteral("[Jam] job %1 ended while the printer reported a jam, but it cannot be offered for "
                                "reprint or refund (record %2, document %3 bytes). Falling through to the ordinary "
                                "ending.")
                     .arg(jobRef(token), recordFound ? QStringLiteral("found") : QStringLiteral("MISSING"))
                     .arg(activeIsThis ? activeDocument.document.size() : 0)
                     .toStdString());
    return false;
  }
  // The progress card is reset only when it shows this job or none, so another job's progress
  // keeps running.
  if (activeJob.token.isEmpty() || activeJob.token == token) {
    stopJobProgressTimer(false);
    updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
  }
  const int handedOver = activeJob.pagesHandedOver;
  const PendingPrint document = activeDocument;
  // A success status makes the hold billed. Any negative page count becomes -1, meaning unknown,
  // while 0 stays a real count of no pages.
  parkJamForDecision(record, document.document, publishedReason, jobSucceeded(status), handedOver < 0 ? -1 : handedOver,
                     HoldCause::paper_jam, true, kNoVerdict, -1, document.documentDigest, document.pages);
  // Cleared only after parking, which has its own copy of the document.
  activeDocument = PendingPrint();
  return true;
}

// Empties the whole print queue into the hold book. None of these jobs reached the printer, so
// each is parked unbilled with no sheets out.
void PrinterNodeMainWindow::parkHeldJobsAsJam(const QString& reason) {
  if (printQueue.jobs.empty()) return;
  TW_LOG(WARN, QStringLiteral("[PrintQueue] %1 job(s) held %2 minutes by a paper jam; holding their documents for a "
                              "reprint-or-refund decision")
                   .arg(static_cast<qulonglong>(printQueue.jobs.size()))
                   .arg(10)
                   .toStdString());
  while (!printQueue.jobs.empty()) {
    // The job leaves the queue before it is parked, because parking sends the queue message and
    // would otherwise list it as both waiting and held.
    PendingPrint entry = std::move(printQueue.jobs.front());
    printQueue.jobs.pop_front();
    parkJamForDecision(entry.record, entry.document, reason, false, 0, HoldCause::paper_jam, false, kNoVerdict, -1,
                       entry.documentDigest, entry.pages);
  }
  broadcastQueueUpdate();
}

// On the window's thread the request is applied at once. From any other thread it travels as a
// signal, and startJamSweep makes that connection, so it must have run before such a request can
// arrive.
void PrinterNodeMainWindow::notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) {
  if (QThread::currentThread() == thread())
    applyJamRemedyRequest(jobId, remedy, pages);
  else
    emit jamRemedyRequestedSignal(jobId, remedy, pages);
}

// Only notes what the customer wants; the hold stays until the owner decides or the window runs
// out. Unknown words, jobs not held and bad pages are dropped without changing the book.
void PrinterNodeMainWindow::applyJamRemedyRequest(const QString& token, const QString& remedyWord,
                                                  const QString& pages) {
  if (token.isEmpty()) return;
  // Has no value until one of the two words matches; every other word returns before it is read.
  JamRemedy remedy;
  if (remedyWord.compare(QLatin1String("reprint"), Qt::CaseInsensitive) == 0) {
    remedy = JamRemedy::reprint;
  } else if (remedyWord.compare(QLatin1String("refund"), Qt::CaseInsensitive) == 0) {
    remedy = JamRemedy::refund;
  } else {
    TW_LOG(WARN, "[Jam] a phone asked for an unknown remedy; ignoring");
    return;
  }
  const QString ref = jobRef(token);
  const JamHold* held = findJamHold(jamHolds, token);
  if (!held) {
    TW_LOG(INFO, QStringLiteral("[Jam] a phone asked for a %1 on job %2, which is not held. Ignored.")
                     .arg(QString::fromLatin1(jamRemedyName(remedy)), ref)
                     .toStdString());
    return;
  }
  // Pages make sense only for a reprint, so a refund that names some is malformed. For a reprint
  // they are checked against the job's record, and the null arguments mean the parsed result is
  // not wanted here. An empty string passes and stands for no choice of pages.
  const bool pagesBad = !pages.isEmpty() && (remedy == JamRemedy::refund ||
                                             !parseJamRequestPages(pages, held->record, nullptr, nullptr));
  // Bad pages stop the test before requestJamRemedy, so they never reach the book.
  if (pagesBad || !requestJamRemedy(jamHolds, token, remedy, pages)) {
    TW_LOG(WARN, QStringLiteral("[Jam] a phone's jam remedy request for job %1 named pages that are not part of it; "
                                "refused as malformed")
                     .arg(ref)
                     .toStdString());
    return;
  }
  // Read afresh so that the log and the messages show the request as the book now holds it.
  const JamHold* asked = findJamHold(jamHolds, token);
  if (!asked) return;
  TW_LOG(INFO, QStringLiteral("[Jam] the customer asked for a %1%2 on job %3; waiting for the shop owner")
                   .arg(QString::fromLatin1(jamRemedyName(remedy)),
                        customerChoseReprintPages(*asked) ? QStringLiteral(" of chosen pages") : QString(), ref)
                   .toStdString());
  const QJsonObject payload = jamRequestPayload(*asked);
  if (nodeApp && asked->record.paidPaise > 0 && isPaperJamHold(*asked) && !payload.isEmpty())
    nodeApp->reportJamRequest(token.toStdString(), payload);
  sendJamAwaitingProgress(*asked);
  refreshJamBanner();
}

void PrinterNodeMainWindow::startJamSweep() {
  // The timer doubles as the mark that this has run. A second pass would connect the signal twice
  // and apply each phone request twice.
  if (jamSweepTimer) return;
  connect(this, &PrinterNodeMainWindow::jamRemedyRequestedSignal, this, &PrinterNodeMainWindow::applyJamRemedyRequest,
          Qt::QueuedConnection);
  jamSweepTimer = new QTimer(this);
  connect(jamSweepTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::sweepJamHolds);
  jamSweepTimer->start(kJamSweepMs);
}

// Holds past their window are moved out of the book into the local list before being closed, so
// nobody can decide on them while their endings are reported.
void PrinterNodeMainWindow::sweepJamHolds() {
  if (jamHolds.holds.empty()) return;
  GuiActivityScope activity("sweeping jam holds");
  std::vector<JamHold> ended;
  expireJamHolds(jamHolds, nowMs(), &ended);
  if (ended.empty()) return;
  abandonJamHolds(std::move(ended));
  refreshJamBanner();
}

// Gives each hold one of three endings: refund the customer, keep the charge, or close as failed
// and unbilled. The holds have already left the book, so the caller redraws the banner afterwards.
void PrinterNodeMainWindow::abandonJamHolds(std::vector<JamHold> endedHolds) {
  for (JamHold& hold : endedHolds) {
    const UnresolvedEnding ending = unresolvedHoldEnding(hold);
    reportJamRemedy("jam_expired", hold, nowMs());
    const QString ref = jobRef(hold.record.token);
    const qint64 minutes = holdDecisionWindowMs(hold) / 60000;
    if (ending == UnresolvedEnding::refund_customer) {
      TW_LOG(WARN, QStringLiteral("[Jam] nobody decided on paid job %1 in time (%2 minute window); refunding the "
                                  "customer (%3) and releasing its document")
                       .arg(ref)
                       .arg(minutes)
                       .arg(QString::fromUtf8(noShopDecisionRefundReason()))
                       .toStdString());
      // The refund needs only the record, so the document is released before it begins.
      hold.document = QByteArray();
      reportHoldDecision(hold.record, "refund", true);
      refundUnansweredHold(hold.record);
      // Skips the closing below, which would store the job as FAILED and report it as resolved
      // while its refund is only starting.
      continue;
    }
    const bool keep = ending == UnresolvedEnding::keep_charge;
    PrintJobRecord record = hold.record;
    record.status = keep ? QStringLiteral("COMPLETED") : QStringLiteral("FAILED");
    TW_LOG(WARN, QStringLiteral("[Jam] nobody decided on job %1 within %2 minutes; closing it as %3 and releasing its "
                                "document")
                     .arg(ref)
                     .arg(minutes)
                     .arg(keep ? QStringLiteral("printed (the spooler had already billed it)")
                               : QStringLiteral("failed and unbilled"))
                     .toStdString());
    saveJobToDatabase(record);
    updateJobRow(record);
    // Only a kept charge counts as a decision here; the failed ending is reported as resolved and
    // nothing more.
    if (keep) reportHoldDecision(record, "keep_charge", true);
    reportResolvedJam(record, JamRemedy::undecided, QString(), keep, false);
    broadcastJamState(record, record.status, keep ? QString() : tr("The paper jam was not resolved in time."),
                      QJsonObject());
    // Frees this document now rather than when the whole list has been worked through.
    hold.document = QByteArray();
  }
}

// Uses the tokens collected in jamsClosedAtRestart. Without nodeApp it returns before touching
// them, so a later call can still do the work.
void PrinterNodeMainWindow::closeOutJamsLostToRestart() {
  if (!nodeApp) return;
  std::vector<QString> tokens = std::move(jamsClosedAtRestart);
  // A moved-from vector has no promised content. Clearing it makes sure a second call finds
  // nothing and reports no job twice.
  jamsClosedAtRestart.clear();
  for (const QString& token : tokens) {
    if (token.isEmpty()) continue;
    const PrintJobRecord* found = nullptr;
    for (const PrintJobRecord& r : jobsModel.jobs())
      if (r.token == token) {
        found = &r;
        break;
      }
    if (!found) {
      TW_LOG(WARN, QStringLiteral("[Jam] job %1 was waiting on a decision before the restart but its record is gone; "
                                  "not reported rather than guessed at")
                       .arg(jobRef(token))
                       .toStdString());
      continue;
    }
    // This hold is never put in the book. It is built from the stored record only so that
    // unresolvedHoldEnding can apply the sweep's rule, with endedBy telling it that a restart was
    // the cause. It has no document, so nothing can be reprinted from it.
    JamHold hold;
    hold.record = *found;
    hold.endedBy = JamHold::EndedBy::node_restarted;
    const PrintJobRecord record = hold.record;
    // A refundState already on the record means a refund was begun earlier, and starting another
    // could pay twice. Such a job takes the other branch, as does one whose ending is not a
    // refund.
    if (record.refundState.isEmpty() && unresolvedHoldEnding(hold) == UnresolvedEnding::refund_customer) {
      TW_LOG(WARN, QStringLiteral("[Jam] paid job %1 was still waiting on a reprint-or-refund decision when the node "
                                  "last stopped; refunding the customer")
                       .arg(jobRef(token))
                       .toStdString());
      reportHoldDecision(record, "refund", true);
      refundUnansweredHold(record);
    } else {
      TW_LOG(WARN, QStringLiteral("[Jam] closing job %1 at Rs0: it was still waiting on a reprint-or-refund decision "
                                  "when the node last stopped")
                       .arg(jobRef(token))
                       .toStdString());
      reportResolvedJam(record, JamRemedy::undecided, QStringLiteral("paper_jam"), false, false);
    }
  }
}
