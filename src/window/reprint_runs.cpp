// Running an approved free reprint: starting it ahead of the queue, following
// its printer statuses apart from the job's own, ending it once, and keeping
// the documents of printed jobs in memory for later reprints.
#include <QJsonDocument>
#include <QJsonObject>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "refunds/auto_refund.h"
#include "reprints/reprint_flow.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"
#include "window/progress_message.h"

namespace {

// A status this late after a reprint ended still belongs to that reprint.
constexpr qint64 kLateReprintStatusMs = 1799999;

}  // namespace

// Moves the hold from Approved to Printing and hands the document to the printer. The exits that
// print nothing wipe the document and release the printer, which would otherwise stay taken by a
// reprint that never runs.
void PrinterNodeMainWindow::startFreeReprint(PendingPrint& started) {
  const QString token = started.record.token;
  ReprintHold* hold = reprintBook.find(token);
  if (!hold || hold->phase != ReprintHold::Phase::Approved) {
    TW_LOG(WARN, QStringLiteral("[Reprint] job %1: queued reprint has no hold; not printed").arg(jobRef(token)).toStdString());
    wipeReprintBytes(started.document);
    releasePrinter();
    return;
  }
  // Set before printing begins, because freeReprintStatusTaken would ignore a status as late, and
  // freeReprintFailed would turn a failure away, while the hold is in another phase.
  hold->phase = ReprintHold::Phase::Printing;
  reprintLastHeard[token] = nowMs();
  reportReprintToServer(*hold, ReprintState::Printing);
  if (choosePhysicalPrinter().isEmpty()) {
    TW_LOG(WARN, QStringLiteral("[Reprint] job %1: no physical printer; reprint failed").arg(jobRef(token)).toStdString());
    wipeReprintBytes(started.document);
    // Takes the hold out of the book, so the hold pointer must not be used after this.
    finishFreeReprint(token, false);
    releasePrinter();
    return;
  }
  setActiveDocument(started);
  sendReprintMessage(reprintStateJson(token, ReprintState::Printing, ReprintRefusal::None,
                                      reprintRequestsLeft(hold->record), hold->pagesText));
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: printing the free reprint").arg(jobRef(token)).toStdString());
  autoPrintToDefaultPrinter(started.record.fileName, started.document, token, started.record);
}

void PrinterNodeMainWindow::setActiveDocument(const PendingPrint& started) {
  // Given the active document itself, the moves and wipes below would empty the very document
  // about to be printed.
  if (&started == &activeDocument) return;
  const QString incoming = started.record.token;
  // A displaced document whose job still awaits its ending is parked, so that documentEnded can
  // find its bytes when that ending comes.
  if (activeDocumentAwaitsEnding(activeDocument, incoming)) {
    const QString parked = activeDocument.record.token;
    QByteArray bytes = std::move(activeDocument.document);
    activeDocument.document = QByteArray();
    if (parkedCopies.keep(parked, std::move(bytes), QString(), nowMs())) parkedCopyTokens.insert(parked);
  } else if (activeReprintWipedOnDisplace(activeDocument)) {
    wipeReprintBytes(activeDocument.document);
  }
  // The job printing as itself again: its statuses are its own, not a late reprint's.
  if (!started.freeReprint) reprintEndedAt.remove(incoming);
  activeDocument = started;
  activeDocumentToken = incoming;
  runningJamReprint = started.jamReprint;
}

void PrinterNodeMainWindow::removeJobFromDatabase(const QString& token) {
  ::removeJob(token);
  recheckPrintedCopies(token);
}

// True means the status belonged to a reprint and is dealt with, so the caller must not apply it
// to the job. False leaves it to the job's own handling.
bool PrinterNodeMainWindow::freeReprintStatusTaken(const QString& token, const QString& status, int currentPage,
                                                   int totalPages) {
  const qint64 now = nowMs();
  const auto ended = reprintEndedAt.constFind(token);
  // The limit is inclusive: a status 1799999 ms after the end is still the reprint's, one at
  // 1800000 ms is not.
  const bool endedRecently = ended != reprintEndedAt.constEnd() && reprintAgeMs(now, ended.value()) <= kLateReprintStatusMs;
  ReprintHold* hold = reprintBook.find(token);
  if (!hold && !endedRecently) return false;
  // A new request may already be held for the job while the printer still reports on the last
  // reprint. A Pending or Approved hold therefore swallows the status instead of moving on.
  if (!hold || hold->phase != ReprintHold::Phase::Printing) {
    TW_LOG(WARN, QStringLiteral("[Reprint] job %1: a late printer status after its reprint; ignored")
                     .arg(jobRef(token))
                     .toStdString());
    return true;
  }
  const bool onCard = !activeJob.token.isEmpty() && activeJob.token == token;
  if (jobIsFinished(status)) {
    // The verdict is the reprint's, never the job's: no refund or jam path sees it.
    PrintOutcome outcome;
    int pagesOut = 0;
    takeSpoolerVerdict(token.toUtf8().toStdString(), &outcome, &pagesOut);
    const bool printed = jobSucceeded(status);
    if (onCard) {
      stopJobProgressTimer(printed);
      updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
    }
    // Clears the active document before the ending is announced, so the queue update sent by
    // finishFreeReprint does not find the reprint still active.
    releaseActiveFreeReprint(token);
    finishFreeReprint(token, printed);
    // Off the card nothing else frees the printer the queue gave the reprint.
    if (!onCard) releasePrinterFor(token);
    return true;
  }
  reprintLastHeard[token] = now;
  QString shown = status;
  // Stays 0 for a reprint that is not on the card, since the estimate belongs to activeJob.
  int percent = 0;
  if (onCard) {
    const JobPhase phase = jobPhase(status);
    // With paperTurn set, a printing status is shown as PAUSED and the card counts as stalled,
    // though the printer itself reports progress.
    if (activeJob.paperTurn && phase == JobPhase::Printing) shown = QStringLiteral("PAUSED");
    setActiveJobStalled(activeJob.paperTurn || phase == JobPhase::Stalled);
    if (activeJob.estimateMs > 0) percent = activeJob.percentAt(now);
    // Noted before the card is shown, so the card does not tell the phone too.
    activeJob.lastPhonePercent = percent;
    activeJob.lastPhoneStatus = shown;
    // A total of 0 pages or copies is raised to 1 for the card.
    updateActiveJobCard(token, hold->record.fileName, shown, currentPage, std::max(1, totalPages),
                        std::max(1, hold->record.copies));
  }
  sendReprintMessage(QString::fromUtf8(QJsonDocument(progressMessage(token, shown, percent)).toJson(QJsonDocument::Compact)));
  return true;
}

// Taking the hold out of the book makes the ending happen once: a second call for the same
// reprint, whether printed or failed, finds none and returns.
void PrinterNodeMainWindow::finishFreeReprint(const QString& token, bool printed) {
  ReprintHold hold;
  if (!reprintBook.take(token, &hold)) return;
  wipeReprintBytes(hold.bytes);
  reportReprintToServer(hold, printed ? ReprintState::Printed : ReprintState::Failed);
  const qint64 now = nowMs();
  // From here on freeReprintStatusTaken can recognise late statuses although the hold is gone.
  reprintEndedAt[token] = now;
  reprintLastHeard.remove(token);
  {
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    printedCopies.touch(token, now);
  }
  PrintJobRecord row;
  const bool found = findSavedJob(token, &row);
  // Built from the row as it stands before reprintsPrinted goes up.
  const ReprintEndingPlan plan = reprintEnding(token, printed, found ? &row : nullptr, hold.pagesText);
  if (plan.counted && found) {
    // Separate from reprintRequests, which applyReprintRequest already raised when the request was
    // held; a failed reprint does not give that request back.
    row.reprintsPrinted += 1;
    saveJobToDatabase(row);
  }
  reprintEndings.note(token, plan.state, ReprintRefusal::None, plan.requestsLeft, hold.pagesText, now);
  for (const QString& message : plan.messages) sendReprintMessage(message);
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: reprint %2")
                   .arg(jobRef(token), printed ? QStringLiteral("printed") : QStringLiteral("failed"))
                   .toStdString());
  refreshReprintBanner();
  broadcastQueueUpdate();
}

// False means no reprint of this job is printing, so the failure is not a reprint's and the caller
// still has to handle it.
bool PrinterNodeMainWindow::freeReprintFailed(const QString& token, const QString& reason) {
  const ReprintHold* hold = reprintBook.find(token);
  if (!hold || hold->phase != ReprintHold::Phase::Printing) return false;
  if (!activeJob.token.isEmpty() && activeJob.token == token) {
    stopJobProgressTimer(false);
    updateActiveJobCard(QString(), QString(), QStringLiteral("IDLE"), 0, 0, 1);
  }
  releaseActiveFreeReprint(token);
  TW_LOG(WARN, QStringLiteral("[Reprint] job %1: the reprint did not print (%2)").arg(jobRef(token), reason).toStdString());
  finishFreeReprint(token, false);
  return true;
}

void PrinterNodeMainWindow::freeReprintAbandoned() {
  if (!activeDocument.freeReprint) return;
  // A copy, because releasing the reprint resets activeDocument and the token inside it.
  const QString token = activeDocument.record.token;
  // Without a Printing hold there is nothing to end, but the document must still be wiped and
  // cleared or it would stay active.
  if (!freeReprintFailed(token, QStringLiteral("the printer never reported it finished")))
    releaseActiveFreeReprint(token);
}

// The token check protects another job's document that has become active since. After the reset
// the blank record no longer matches, so a repeated call does nothing.
void PrinterNodeMainWindow::releaseActiveFreeReprint(const QString& token) {
  if (!activeDocument.freeReprint || activeDocument.record.token != token) return;
  wipeReprintBytes(activeDocument.document);
  activeDocument = PendingPrint();
}

// Looks for the document first as the active one, then among the parked ones, and either keeps it
// for later reprints or wipes it. A job with no bytes in either place is left alone.
void PrinterNodeMainWindow::documentEnded(const QString& token, const QString& status) {
  QByteArray bytes;
  bool freeReprint = false;
  // A blank activeDocument has an empty token too, so without the first test an empty token would
  // match it.
  if (!token.isEmpty() && activeDocument.record.token == token) {
    bytes = std::move(activeDocument.document);
    freeReprint = activeDocument.freeReprint;
    activeDocument = PendingPrint();
  } else if (const PrintedCopy* parked = parkedCopies.find(token)) {
    bytes = parked->bytes;  // shared: the release below drops the book's reference
    parkedCopies.release(token);
    parkedCopyTokens.erase(token);
  }
  if (bytes.isEmpty()) return;
  PrintJobRecord row;
  const bool found = findSavedJob(token, &row);
  QString check = found ? row.docCheck : QString();
  // The saved row's check comes first; the book is asked only when the row is missing or has none.
  if (check.isEmpty()) check = QString::fromStdString(jobDocCheckBook().get(token.toUtf8().toStdString()));
  if (!shouldKeepPrintedCopy(found ? &row : nullptr, status, freeReprint, check)) {
    wipeReprintBytes(bytes);
    return;
  }
  // Read before the bytes are moved away. The log rounds down, so 1500 bytes appear as 1 KB.
  const qint64 size = bytes.size();
  bool kept = false;
  qint64 held = 0;
  {
    // The same lock that the network threads take when they read a kept copy.
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    kept = printedCopies.keep(token, std::move(bytes), check, nowMs());
    held = printedCopies.bytesHeld();
  }
  if (!kept) return;
  printedCopyTokens.insert(token);
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: printed copy kept in RAM for a reprint (%2 KB; %3 KB held)")
                   .arg(jobRef(token))
                   .arg(size / 1024)
                   .arg(held / 1024)
                   .toStdString());
}
