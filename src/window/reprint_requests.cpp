// The window's side of a free-reprint request: taking it from the network,
// judging and holding it for the outlet, the outlet's answer on the banner,
// and the few messages through which the whole reprint flow talks to the
// phone, the service and the counter.
#include "window/reprint_requests.h"

#include <QGroupBox>
#include <QLabel>
#include <QMetaObject>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "health/node_telemetry.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "reprints/reprint_flow.h"
#include "window/gui_activity.h"
#include "window/main_window.h"

// Customers' requests for a free reprint pass from the network threads to the window's thread,
// wait in reprintBook for the outlet's answer, and go to the front of the print queue once
// approved. Both ways in, with a document sent along or with the copy kept in memory, end in
// applyReprintRequest, which answers a repeat, refuses, or adds a Pending hold. approveFreeReprint
// and declineFreeReprint act only on a Pending hold, so a second answer changes nothing. A change
// in a hold is told to the server and the phone, while a request refused before it was held is
// told to the phone alone.
void reportReprintDecision(const char* choice, qint64 heldAtMs, qint64 nowMs) {
  NodeTelemetry::Fields fields;
  fields.choice = choice;
  // An age below 0, as after the clock is set back, is reported as 0.
  if (heldAtMs > 0) fields.durationMs = std::max<qint64>(0, reprintAgeMs(nowMs, heldAtMs));
  NodeTelemetry::report("reprint_decision", fields, false);
}

// --- Network threads: nothing here touches the window but the kept copies.
void PrinterNodeMainWindow::notifyReprintRequested(const std::string& jobId, const std::string& pages,
                                                   const std::vector<unsigned char>& bytes,
                                                   const std::string& docCheck) {
  // This constructor copies the bytes. The queued call runs later, when the caller's vector may be
  // gone.
  QByteArray document(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  const QString token = QString::fromStdString(jobId);
  const QString chosen = QString::fromStdString(pages);
  const QString check = QString::fromStdString(docCheck);
  // The lambda is mutable so that the document can be moved out of it; a const capture would be
  // copied instead.
  QMetaObject::invokeMethod(
      this, [this, token, chosen, document, check]() mutable { applyReprintRequest(token, chosen, std::move(document), check); },
      Qt::QueuedConnection);
}

// The bytes are copied out while the lock is held, so the caller's vector does not depend on how
// long the kept entry lives.
bool PrinterNodeMainWindow::retainedCopyFor(const std::string& jobId, std::vector<unsigned char>* bytes,
                                            std::string* docCheck) {
  const QString token = QString::fromStdString(jobId);
  std::lock_guard<std::mutex> lock(printedCopiesMutex);
  return printedCopies.copyOut(token, bytes, docCheck);
}

RetainedReprintResult PrinterNodeMainWindow::reprintFromRetainedCopy(const std::string& jobId,
                                                                     const std::string& pages) {
  const QString token = QString::fromStdString(jobId);
  QByteArray document;
  QString check;
  {
    // The pointer from find is used only under this lock, since the entry may be dropped once it
    // is released. The document taken here keeps its data alive through its own reference.
    std::lock_guard<std::mutex> lock(printedCopiesMutex);
    const PrintedCopy* copy = printedCopies.find(token);
    if (!copy || copy->bytes.isEmpty()) return RetainedReprintResult::NoCopyKept;
    document = copy->bytes;  // shared with the kept copy, not duplicated
    check = copy->docCheck;
  }
  const QString chosen = QString::fromStdString(pages);
  QMetaObject::invokeMethod(
      this, [this, token, chosen, document, check]() mutable { applyReprintRequest(token, chosen, std::move(document), check); },
      Qt::QueuedConnection);
  // Handled means only that the request was passed on. A refusal in applyReprintRequest reaches
  // the phone as a message, not this caller.
  return RetainedReprintResult::Handled;
}

// --- GUI thread.
bool PrinterNodeMainWindow::reprintJobLive(const QString& token) const {
  // Stays false for a job without a row, and for one whose row is not waiting, printing or
  // stalled.
  bool elsewhere = false;
  PrintJobRecord row;
  if (findJobRecord(token, &row)) {
    const JobPhase phase = jobPhase(row.status);
    elsewhere = phase == JobPhase::Waiting || phase == JobPhase::Printing || phase == JobPhase::Stalled;
  }
  // The row alone does not settle it: the job may still sit in a jam hold, among the staged jobs
  // or in a pending claim.
  if (!elsewhere)
    elsewhere = findJamHold(jamHolds, token) || findStagedJob(stagedBook, token) || claimPendingBook.holds(token);
  return reprintJobLiveHere(token, reprintLiveView(printQueue.jobs, activeDocument, activeJob.token, reprintBook),
                            elsewhere);
}

// A repeat is looked for first, then the saved job is judged, and only then is a hold made, saved
// and announced. Paths that turn the request away before a hold is built wipe the document.
void PrinterNodeMainWindow::applyReprintRequest(const QString& token, const QString& pages, QByteArray bytes,
                                                const QString& docCheck) {
  GuiActivityScope activity("holding a free reprint request");
  if (token.isEmpty()) {
    wipeReprintBytes(bytes);
    return;
  }
  // A request that differs from the one held is not dropped as a repeat; it goes on to
  // judgeReprintRequest, which is told that a hold exists.
  const bool held = reprintBook.find(token) != nullptr;
  if (const ReprintHold* hold = reprintBook.find(token)) {
    std::vector<int> parsed;
    const bool valid = parseReprintPages(pages, hold->record, &parsed);
    if (reprintArrivalIsDuplicate(*hold, docCheck, parsed, valid)) {
      wipeReprintBytes(bytes);
      // A repeat costs the customer nothing: the count is not raised, and the phone gets the
      // hold's present state again.
      sendReprintMessage(reprintStateJson(token, reprintHoldState(*hold), ReprintRefusal::None,
                                          reprintRequestsLeft(hold->record), hold->pagesText));
      TW_LOG(INFO, QStringLiteral("[Reprint] job %1: the same request arrived again; state re-sent")
                       .arg(jobRef(token))
                       .toStdString());
      return;
    }
  }
  PrintJobRecord row;
  const bool found = findSavedJob(token, &row);
  std::vector<int> parsed;
  ReprintRefusal verdict = ReprintRefusal::UnknownJob;
  // Goes out as the number of requests left when the job is not saved and there is no count to
  // work from.
  int left = -1;
  if (found) {
    // The view serves the judging only. The hold is built from the plain row, so nothing of the
    // view is written to the database.
    const PrintJobRecord view = reprintViewOfSavedJob(row, reprintJobLive(token));
    const bool valid = parseReprintPages(pages, view, &parsed);
    verdict = judgeReprintRequest(&view, parsed, valid, held);
    left = reprintRequestsLeft(row);
  } else {
    verdict = judgeReprintRequest(nullptr, parsed, false, held);
  }
  const auto refuse = [&](ReprintRefusal why) {
    sendReprintEnding(token, ReprintState::Refused, why, left, QString());
    TW_LOG(INFO, QStringLiteral("[Reprint] job %1: request refused (%2)")
                     .arg(jobRef(token), QString::fromLatin1(reprintRefusalWire(why)))
                     .toStdString());
  };
  if (verdict != ReprintRefusal::None) {
    wipeReprintBytes(bytes);
    refuse(verdict);
    return;
  }
  ReprintHold hold;
  hold.record = row;
  // Raised in the hold's copy first and saved only once the book has accepted it. With 2 requests
  // so far the copy says 3; if the book refuses, the saved row still says 2.
  hold.record.reprintRequests += 1;
  hold.pages = parsed;
  // Written anew from the parsed pages, so later messages do not repeat the text as the customer
  // sent it.
  hold.pagesText = QString::fromStdString(explicitPageRanges(parsed));
  hold.bytes = std::move(bytes);
  hold.docCheck = docCheck;
  hold.atMs = nowMs();
  hold.phase = ReprintHold::Phase::Pending;
  // Copied now because the hold is moved into the book on the next step.
  const PrintJobRecord counted = hold.record;
  const ReprintRefusal full = reprintBook.add(std::move(hold));
  if (full != ReprintRefusal::None) {
    refuse(full);
    return;
  }
  saveJobToDatabase(counted);
  const ReprintHold* kept = reprintBook.find(token);
  reportReprintToServer(*kept, ReprintState::Pending);
  sendReprintMessage(reprintStateJson(token, ReprintState::Pending, ReprintRefusal::None,
                                      reprintRequestsLeft(counted), kept->pagesText));
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: request %2 of %3 held for the shop's approval")
                   .arg(jobRef(token))
                   .arg(counted.reprintRequests)
                   .arg(8)
                   .toStdString());
  refreshReprintBanner();
  recheckPrintedCopies(token);
}

// The token is taken by value: a reference into the hold's own record would dangle once the hold
// is dropped.
void PrinterNodeMainWindow::approveFreeReprint(QString token) {
  ReprintHold* hold = reprintBook.find(token);
  if (!hold || hold->phase != ReprintHold::Phase::Pending) {
    refreshReprintBanner();
    return;
  }
  // The job is judged again from its saved row, because it may have been removed or become live
  // while the request waited.
  PrintJobRecord row;
  const bool found = findSavedJob(token, &row);
  PrintJobRecord view;
  if (found) view = reprintViewOfSavedJob(row, reprintJobLive(token));
  const ReprintRefusal verdict = judgeReprintApproval(found ? &view : nullptr, hold->pages);
  if (verdict != ReprintRefusal::None) {
    // Read, like the report after it, before the drop, which leaves the hold pointer invalid.
    const int left = reprintRequestsLeft(hold->record);
    reportReprintToServer(*hold, ReprintState::Refused);
    reprintBook.drop(token);
    sendReprintEnding(token, ReprintState::Refused, verdict, left, QString());
    TW_LOG(INFO, QStringLiteral("[Reprint] job %1: approval refused (%2)")
                     .arg(jobRef(token), QString::fromLatin1(reprintRefusalWire(verdict)))
                     .toStdString());
    refreshReprintBanner();
    return;
  }
  const qint64 heldAt = hold->atMs;
  const qint64 now = nowMs();
  // The document moves to the queue, so it is not held twice. The hold stays in the book without
  // it, to follow the run.
  PendingPrint free = makeFreeReprintJob(row, hold->pages, std::move(hold->bytes));
  hold->bytes = QByteArray();
  // Must be set before the queue is pumped: startFreeReprint does not print a queued reprint whose
  // hold is in another phase.
  hold->phase = ReprintHold::Phase::Approved;
  reprintLastHeard[token] = now;
  reportReprintToServer(*hold, ReprintState::Approved);
  reportReprintDecision("reprint_approve", heldAt, now);
  printQueue.jobs.push_front(std::move(free));
  sendReprintMessage(reprintStateJson(token, ReprintState::Approved, ReprintRefusal::None,
                                      reprintRequestsLeft(hold->record), hold->pagesText));
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: approved by the shop; queued first").arg(jobRef(token)).toStdString());
  refreshReprintBanner();
  // Comes last because the reprint may start inside this call and report Printing, which has to
  // follow the Approved message.
  pumpPrintQueue();
}

// The declined request stays counted, since its number was saved when it was held. What the ending
// message needs is copied out before the drop.
void PrinterNodeMainWindow::declineFreeReprint(QString token) {
  const ReprintHold* hold = reprintBook.find(token);
  if (!hold || hold->phase != ReprintHold::Phase::Pending) {
    refreshReprintBanner();
    return;
  }
  const int left = reprintRequestsLeft(hold->record);
  const QString pages = hold->pagesText;
  reportReprintDecision("reprint_decline", hold->atMs, nowMs());
  reportReprintToServer(*hold, ReprintState::Declined);
  reprintBook.drop(token);
  sendReprintEnding(token, ReprintState::Declined, ReprintRefusal::None, left, pages);
  TW_LOG(INFO, QStringLiteral("[Reprint] job %1: declined by the shop").arg(jobRef(token)).toStdString());
  refreshReprintBanner();
}

// Shows the first Pending hold in the book's order and counts the others: with three waiting, the
// hint speaks of 2 more. Approved and printing holds are passed over.
void PrinterNodeMainWindow::refreshReprintBanner() {
  if (!reprintBanner) return;
  const ReprintHold* shown = nullptr;
  int more = 0;
  for (const ReprintHold& hold : reprintBook) {
    if (hold.phase != ReprintHold::Phase::Pending) continue;
    if (shown)
      ++more;
    else
      shown = &hold;
  }
  if (!shown) {
    reprintBanner->setProperty("reprintToken", QString());
    reprintBanner->hide();
    return;
  }
  reprintBanner->setProperty("reprintToken", shown->record.token);
  if (reprintTitleLabel) reprintTitleLabel->setText(reprintBannerText(shown->record, shown->pages));
  QString hint = tr("Nothing is charged and nothing is added to earnings. If nobody answers within %1 minutes the "
                    "request expires; the customer can ask again.")
                     .arg(10);
  if (more > 0) hint += tr(" %1 more reprint request(s) waiting after this one.").arg(more);
  if (reprintHintLabel) reprintHintLabel->setText(hint);
  reprintBanner->show();
}

// Without a node the message is dropped, not kept for later.
void PrinterNodeMainWindow::sendReprintMessage(const QString& text) {
  if (nodeApp) nodeApp->sendWebSocketMessage(text.toUtf8().toStdString());
}

// The ending is noted as well as sent, because after it the book may have no hold from which the
// state could be told again.
void PrinterNodeMainWindow::sendReprintEnding(const QString& token, ReprintState state, ReprintRefusal refusal,
                                              int requestsLeft, const QString& pages) {
  reprintEndings.note(token, state, refusal, requestsLeft, pages, nowMs());
  sendReprintMessage(reprintStateJson(token, state, refusal, requestsLeft, pages));
}

void PrinterNodeMainWindow::reportReprintToServer(const ReprintHold& hold, ReprintState state) {
  if (nodeApp) nodeApp->reportReprint(hold, state);
}
