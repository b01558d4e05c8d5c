// The built-in self-test of the reprint flow decisions, the ending book and
// the rebroadcast, on made-up records, holds and queues.
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "foundation/selftest_rule.h"
#include "reprints/reprint_flow.h"

namespace {

constexpr const char* kReprintFlowTag = "[ReprintFlowSelfTest]";
// Fixed clock values handed to the functions in place of the real time, so limits can be checked
// to the exact millisecond. Holds start at kHeldAt and endings are noted at kEndedAt.
constexpr qint64 kHeldAt = 2000000000;
constexpr qint64 kEndedAt = 1000000000;
// Shared by all the checks. This code itself only resets and returns it, so the total relies on
// logSelfTestRule updating it.
int g_reprintFlowFailures = 0;

void reprintFlowCheck(bool ok, const std::string& sentence) {
  // __FILE__ and __LINE__ expand here, not at the caller, so every check passes the same position.
  // The sentence is what tells one failure from another and should stay distinct.
  logSelfTestRule(ok, kReprintFlowTag, "FAILED:", sentence, g_reprintFlowFailures, __FILE__, __LINE__);
}

const QString kToken = QStringLiteral("#TRK-FLOW");
// 64 hex digits, the form shouldKeepPrintedCopy demands. A letter is used rather than a digit so
// that toUpper really changes the text in the letter-case check.
const QString kCheck = QString(64, QLatin1Char('c'));

// The baseline row: completed, started and with no refund set, so its printed copy would be kept.
// Checks change one or two fields from here, which ties a wrong verdict to the field changed.
PrintJobRecord printedRow(const QString& token = kToken) {
  PrintJobRecord r;
  r.token = token;
  r.status = QStringLiteral("COMPLETED");
  r.totalPages = 10;
  r.printStarted = true;
  return r;
}

ReprintHold held(const QString& token, ReprintHold::Phase phase) {
  ReprintHold h;
  h.record = printedRow(token);
  // One request is already counted, as for a hold whose own request has been added to the row.
  h.record.reprintRequests = 1;
  // The list and the text below describe the same pages and must be changed together: the
  // duplicate check compares the list, while messages carry the text.
  h.pages = {2, 3};
  h.pagesText = QStringLiteral("2-3");
  h.docCheck = kCheck;
  h.atMs = kHeldAt;
  h.phase = phase;
  // Only a pending hold is given document bytes; approved and printing ones are built without
  // them.
  if (phase == ReprintHold::Phase::Pending) h.bytes = QByteArray(16, 'h');
  return h;
}

// With bytes left at 0 the document stays empty, which the displacement functions read as nothing
// to park or wipe.
PendingPrint entry(const QString& token, bool freeReprint, int bytes = 0) {
  PendingPrint p;
  p.record.token = token;
  p.freeReprint = freeReprint;
  if (bytes > 0) p.document = QByteArray(bytes, 'd');
  return p;
}

// Text that is not a JSON object gives an empty object, so a broken message shows up as a failed
// comparison on missing values.
QJsonObject parsed(const QString& message) { return QJsonDocument::fromJson(message.toUtf8()).object(); }

void checkLive() {
  ReprintBook book;
  std::deque<PendingPrint> queue;
  // Its token is empty, so the view reports no active document.
  const PendingPrint none;
  ReprintLiveView v = reprintLiveView(queue, none, QString(), book);
  reprintFlowCheck(!reprintJobLiveHere(kToken, v, false) && reprintJobLiveHere(kToken, v, true),
        "live: a job nothing holds is not live; one held elsewhere is");
  // The other job goes first so that finding kToken proves the search looks past the front of the
  // queue.
  queue.push_back(entry(QStringLiteral("#OTHER"), false));
  queue.push_back(entry(kToken, false));
  reprintFlowCheck(reprintJobLiveHere(kToken, reprintLiveView(queue, none, QString(), book), false),
        "live: a job queued behind another is live");
  queue.clear();
  // Same token as before with only the flag changed, so the opposite answer comes from freeReprint
  // alone.
  queue.push_back(entry(kToken, true));
  reprintFlowCheck(!reprintJobLiveHere(kToken, reprintLiveView(queue, none, QString(), book), false),
        "live: the job's own queued free reprint does not make it live");
  reprintFlowCheck(reprintJobLiveHere(kToken, reprintLiveView({}, entry(kToken, false), QString(), book), false) &&
            !reprintJobLiveHere(kToken, reprintLiveView({}, entry(kToken, true), QString(), book), false),
        "live: the active document is live, an active free reprint is not");
  reprintFlowCheck(reprintJobLiveHere(kToken, reprintLiveView({}, none, kToken, book), false), "live: the job on the card is live");
  // Must follow the card check above, which needs an empty book. The card and token stay the same,
  // and the approved hold alone turns the answer to not live.
  book.add(held(kToken, ReprintHold::Phase::Approved));
  reprintFlowCheck(!reprintJobLiveHere(kToken, reprintLiveView({}, none, kToken, book), false),
        "live: a card showing the job's approved reprint does not make it live");
  PrintJobRecord row = printedRow();
  row.status = QStringLiteral("PRINTING");
  // Viewed as not live, the PRINTING row no longer blocks a request, while the raw row still gives
  // InProgress. Both go to the same judge with the same pages, so the view makes the difference.
  const PrintJobRecord unlive = reprintViewOfSavedJob(row, false);
  reprintFlowCheck(judgeReprintRequest(&unlive, {1}, true, false) == ReprintRefusal::None &&
            judgeReprintRequest(&row, {1}, true, false) == ReprintRefusal::InProgress,
        "live: a saved PRINTING row nothing holds is not refused; while printing here it is in progress");
}

void checkDuplicate() {
  const ReprintHold h = held(kToken, ReprintHold::Phase::Pending);
  reprintFlowCheck(reprintArrivalIsDuplicate(h, kCheck, {2, 3}, true) && reprintArrivalIsDuplicate(h, kCheck.toUpper(), {2, 3}, true),
        "duplicate: the same document and pages, in any letter case");
  // Each call spoils one argument of a match that succeeded above: the pages, the document check,
  // the validity flag, then the check left empty.
  reprintFlowCheck(!reprintArrivalIsDuplicate(h, kCheck, {2}, true) &&
            !reprintArrivalIsDuplicate(h, QString(64, QLatin1Char('d')), {2, 3}, true) &&
            !reprintArrivalIsDuplicate(h, kCheck, {2, 3}, false) && !reprintArrivalIsDuplicate(h, QString(), {2, 3}, true),
        "duplicate: other pages, another document, unparsed pages or no check are not");
  ReprintHold three = h;
  // 8 requests less 3 leaves 5. The count is read from the hold's own record.
  three.record.reprintRequests = 3;
  reprintFlowCheck(reprintHoldState(h) == ReprintState::Pending &&
            reprintHoldState(held(kToken, ReprintHold::Phase::Printing)) == ReprintState::Printing &&
            reprintRequestsLeft(three.record) == 5,
        "duplicate: the hold's state is re-sent with its own count");
}

void checkApprove() {
  PrintJobRecord row = printedRow();
  // At the limit of 8 the request would be refused if its count were kept; judgeReprintApproval
  // clears it on a copy and returns None.
  row.reprintRequests = 8;
  reprintFlowCheck(judgeReprintApproval(&row, {1}) == ReprintRefusal::None, "approve: the 8th counted request is not over the limit");
  // The count stays at 8 while the status changes, so these cases also show that clearing the
  // count does not hide a collected or refunded job.
  row.status = QStringLiteral("COLLECTED");
  reprintFlowCheck(judgeReprintApproval(&row, {1}) == ReprintRefusal::Collected, "approve: a job collected since is refused");
  row.status = QStringLiteral("REFUNDED");
  reprintFlowCheck(judgeReprintApproval(&row, {1}) == ReprintRefusal::Refunded, "approve: a refunded job is refused");
  reprintFlowCheck(judgeReprintApproval(nullptr, {1}) == ReprintRefusal::UnknownJob, "approve: a row gone is unknown");
}

void checkEnd() {
  PrintJobRecord row = printedRow();
  // 8 less 2 gives the 6 expected in the message. A successful print does not use up a further
  // request.
  row.reprintRequests = 2;
  const ReprintEndingPlan printed = reprintEnding(kToken, true, &row, QStringLiteral("6-10"));
  // Falls back to an empty object when a message is absent, because indexing past the end of the
  // vector is undefined behaviour. The check then fails in the normal way.
  const QJsonObject first = printed.messages.empty() ? QJsonObject() : parsed(printed.messages[0]);
  const QJsonObject second = printed.messages.size() > 1 ? parsed(printed.messages[1]) : QJsonObject();
  reprintFlowCheck(printed.counted && printed.messages.size() == 2 && first.value(QStringLiteral("state")).toString() == "printed" &&
            first.value(QStringLiteral("requestsLeft")).toInt() == 6 &&
            first.value(QStringLiteral("pages")).toString() == "6-10" &&
            second.value(QStringLiteral("type")).toString() == "PRINT_PROGRESS" &&
            second.value(QStringLiteral("status")).toString() == "COMPLETED" &&
            second.value(QStringLiteral("percent")).toInt() == 100,
        "end: a printed reprint is counted and resyncs the job as completed");
  const ReprintEndingPlan failed = reprintEnding(kToken, false, &row, QString());
  // The size is tested first, so messages[1] is read only when it exists. The row still says
  // COMPLETED, and that is what the second message repeats despite the failed reprint.
  reprintFlowCheck(failed.state == ReprintState::Failed && !failed.counted && failed.messages.size() == 2 &&
            parsed(failed.messages[1]).value(QStringLiteral("status")).toString() == "COMPLETED",
        "end: a failed reprint is not counted and leaves the job completed");
  row.status = QStringLiteral("PRINTING");
  const ReprintEndingPlan left = reprintEnding(kToken, false, &row, QString());
  // The default of -1 separates a missing percent from a real 0; a plain toInt() would return 0
  // for both.
  reprintFlowCheck(left.messages.size() == 2 && parsed(left.messages[1]).value(QStringLiteral("status")).toString() == "FAILED" &&
            parsed(left.messages[1]).value(QStringLiteral("percent")).toInt(-1) == 0,
        "end: a row left printing resyncs as failed");
  // With no row the plan keeps -1 for its own use, but the JSON leaves requestsLeft out
  // altogether, and no progress message follows.
  const ReprintEndingPlan gone = reprintEnding(kToken, true, nullptr, QString());
  reprintFlowCheck(!gone.counted && gone.requestsLeft == -1 && gone.messages.size() == 1 &&
            !parsed(gone.messages[0]).contains(QStringLiteral("requestsLeft")),
        "end: without a row there is one message and no count");
}

void checkTail() {
  int calls = 0;
  // Captures calls by reference to count how often the rebroadcast asks for a job's status. It
  // answers every token, so a missing resync message cannot be blamed on the callback.
  const ReprintResync resync = [&calls](const QString&, QString* status) {
    ++calls;
    *status = QStringLiteral("COMPLETED");
    return true;
  };
  ReprintEndingBook endings;
  ReprintBook book;
  reprintFlowCheck(reprintRebroadcast(book, endings, kEndedAt, resync).empty(), "tail: no holds and no endings send nothing");
  endings.note(kToken, ReprintState::Printed, ReprintRefusal::None, 5, QStringLiteral("2-3"), kEndedAt);
  // Same token and time as the Printed ending. note returns early for live states, so the entry
  // and its page text stay as they were.
  endings.note(kToken, ReprintState::Printing, ReprintRefusal::None, 5, QString(), kEndedAt);
  reprintFlowCheck(endings.endings.size() == 1 && endings.endings[0].state == ReprintState::Printed,
        "tail: a live state never replaces an ending");
  std::vector<QString> sent = reprintRebroadcast(book, endings, kEndedAt + 60000, resync);
  reprintFlowCheck(sent.size() == 2 && parsed(sent[0]).value(QStringLiteral("requestsLeft")).toInt() == 5 &&
            parsed(sent[1]).value(QStringLiteral("status")).toString() == "COMPLETED" && calls == 1,
        "tail: a printed ending is re-sent with its resync");
  // The book now runs kToken, #D, #C. The second note for #C asks for the document, which is no
  // ending, so the Collected refusal before it remains.
  endings.note(QStringLiteral("#D"), ReprintState::Declined, ReprintRefusal::None, 4, QString(), kEndedAt);
  endings.note(QStringLiteral("#C"), ReprintState::Refused, ReprintRefusal::Collected, 4, QString(), kEndedAt);
  endings.note(QStringLiteral("#C"), ReprintState::Refused, ReprintRefusal::NeedDocument, -1, QString(), kEndedAt);
  // Reset so the count covers just the next rebroadcast.
  calls = 0;
  sent = reprintRebroadcast(book, endings, kEndedAt + 60000, resync);
  // Four messages: the printed ending, its resync, #D, then #C at index 3. One call shows that
  // neither the declined nor the refused ending asked for a status.
  reprintFlowCheck(sent.size() == 4 && calls == 1 && parsed(sent[3]).value(QStringLiteral("reason")).toString() == "collected",
        "tail: declined and refused endings get no resync; need_document never replaces collected");
  // The new hold replaces two messages with one: the printed ending and its resync both go,
  // leaving pending, #D and #C, so 3.
  book.add(held(kToken, ReprintHold::Phase::Pending));
  sent = reprintRebroadcast(book, endings, kEndedAt + 60000, resync);
  reprintFlowCheck(sent.size() == 3 && parsed(sent[0]).value(QStringLiteral("state")).toString() == "pending",
        "tail: a hold hides its token's ending");
  // The hold has to go first, since holds are sent whatever their age. After this an empty result
  // can come only from the endings being too old.
  book.clear();
  reprintFlowCheck(reprintRebroadcast(book, endings, kEndedAt + 1800000, resync).empty(),
        "tail: an ending 30 minutes old is not re-sent, even before a sweep");
  // One millisecond short of the limit all three endings stay, and at 1800000 all three go. This
  // also empties the book for the count below.
  endings.expire(kEndedAt + 1799999);
  const bool kept = endings.endings.size() == 3;
  endings.expire(kEndedAt + 1800000);
  reprintFlowCheck(kept && endings.endings.empty(), "tail: endings are forgotten after 30 minutes");
  // 266 different tokens are 10 more than the book holds, so #E0 to #E9 are dropped and #E10
  // becomes the front. The shared timestamp shows that the trim goes by position, not by age.
  for (int i = 0; i < 266; ++i)
    endings.note(QStringLiteral("#E%1").arg(i), ReprintState::Expired, ReprintRefusal::None, 1, QString(), kEndedAt);
  reprintFlowCheck(endings.endings.size() == 256 && endings.endings.front().token == QLatin1String("#E10"),
        "tail: the book keeps the 256 newest endings");
}

void checkBackstop() {
  ReprintBook book;
  book.add(held(QStringLiteral("#AP"), ReprintHold::Phase::Approved));
  book.add(held(QStringLiteral("#PR"), ReprintHold::Phase::Printing));
  book.add(held(QStringLiteral("#PE"), ReprintHold::Phase::Pending));
  QMap<QString, qint64> heard;
  // Moves the start of the wait for #PR by 60000, so it is due at kHeldAt + 1740000. #AP is not in
  // the map and is timed from kHeldAt, so it is due at 1680000.
  heard.insert(QStringLiteral("#PR"), kHeldAt + 60000);
  const bool early = reprintHoldsPastBackstop(book, heard, kHeldAt + 1679999).empty();
  const std::vector<QString> at = reprintHoldsPastBackstop(book, heard, kHeldAt + 1680000);
  // #PE is as old as #AP but is never listed, because pending holds are skipped before their age
  // is looked at. The result follows the order of the book.
  const std::vector<QString> later = reprintHoldsPastBackstop(book, heard, kHeldAt + 1740000);
  reprintFlowCheck(early && at == std::vector<QString>{QStringLiteral("#AP")} &&
            later == std::vector<QString>({QStringLiteral("#AP"), QStringLiteral("#PR")}),
        "backstop: silent approved and printing reprints end after 28 minutes, pending ones never");
}

void checkCollected() {
  PrintJobRecord collected = printedRow();
  collected.status = QStringLiteral("COLLECTED");
  const PrintJobRecord open = printedRow();
  reprintFlowCheck(reprintHoldRecheck(held(kToken, ReprintHold::Phase::Approved), &collected) == ReprintRefusal::Collected &&
            reprintHoldRecheck(held(kToken, ReprintHold::Phase::Pending), &collected) == ReprintRefusal::Collected,
        "collected: a pending or approved hold of a collected job ends");
  // Three ways out of the recheck: printing returns before the row is read, a completed row gives
  // no reason to end, and a missing row gives UnknownJob.
  reprintFlowCheck(reprintHoldRecheck(held(kToken, ReprintHold::Phase::Printing), &collected) == ReprintRefusal::None &&
            reprintHoldRecheck(held(kToken, ReprintHold::Phase::Approved), &open) == ReprintRefusal::None &&
            reprintHoldRecheck(held(kToken, ReprintHold::Phase::Approved), nullptr) == ReprintRefusal::UnknownJob,
        "collected: a printing hold finishes, an uncollected one stays, a row gone lets it go");
  std::deque<PendingPrint> queue;
  // The job's own entry comes first with the same token, so a match on the token alone would take
  // the wrong one. The two reprints behind it show that a call removes just one.
  queue.push_back(entry(kToken, false, 8));
  queue.push_back(entry(kToken, true, 8));
  queue.push_back(entry(kToken, true, 8));
  // reprintBytesZeroed is a running total, so only its rise counts. 8 bytes means one of the two
  // reprint buffers was wiped, not both.
  const qint64 before = reprintBytesZeroed();
  const bool took = takeQueuedFreeReprint(queue, kToken);
  reprintFlowCheck(took && queue.size() == 2 && !queue[0].freeReprint && queue[1].freeReprint && reprintBytesZeroed() - before == 8,
        "collected: one queued free reprint is taken and zeroed, the job's own entry stays");
  std::deque<PendingPrint> own;
  own.push_back(entry(kToken, false, 8));
  reprintFlowCheck(!takeQueuedFreeReprint(own, kToken) && own.size() == 1, "collected: without a free reprint nothing is taken");
}

void checkSignOut() {
  ReprintBook book;
  book.add(held(QStringLiteral("#PE"), ReprintHold::Phase::Pending));
  book.add(held(QStringLiteral("#AP"), ReprintHold::Phase::Approved));
  book.add(held(QStringLiteral("#PR"), ReprintHold::Phase::Printing));
  const ReprintSignOut out = reprintSignOutEndings(book);
  // #PR must be in neither list; comparing whole lists would also catch it turning up in one.
  reprintFlowCheck(out.expire == std::vector<QString>{QStringLiteral("#PE")} && out.fail == std::vector<QString>{QStringLiteral("#AP")},
        "sign-out: pending holds expire, approved ones fail, printing ones finish");
}

void checkCopy() {
  const PrintJobRecord row = printedRow();
  const QString complete = QStringLiteral("COMPLETED");
  // The accepted case comes first, so the refusals below can be put down to the one thing each of
  // them changes.
  reprintFlowCheck(shouldKeepPrintedCopy(&row, complete, false, kCheck), "copy: a completed original with a check is kept");
  PrintJobRecord used = row;
  used.reprintRequests = 8;
  // The 'g' string has the right length but is not hex, so it tests the digits apart from the
  // length. The last call differs only in having all 8 requests used.
  reprintFlowCheck(!shouldKeepPrintedCopy(&row, complete, false, QString()) &&
            !shouldKeepPrintedCopy(&row, complete, false, QString(64, QLatin1Char('g'))) &&
            !shouldKeepPrintedCopy(&row, complete, true, kCheck) && !shouldKeepPrintedCopy(nullptr, complete, false, kCheck) &&
            !shouldKeepPrintedCopy(&row, QStringLiteral("PRINTING"), false, kCheck) &&
            !shouldKeepPrintedCopy(&used, complete, false, kCheck),
        "copy: no check, a bad check, a free reprint, no row, an unfinished print or every request used keep nothing");
  PrintJobRecord failed = row;
  failed.status = QStringLiteral("FAILED");
  // printedRow sets this to true, so it must be cleared to describe a job that failed before
  // printing began.
  failed.printStarted = false;
  // Stored now because the same row is changed on the next line; the two verdicts then differ only
  // by printStarted.
  const bool before = shouldKeepPrintedCopy(&failed, failed.status, false, kCheck);
  failed.printStarted = true;
  reprintFlowCheck(!before && shouldKeepPrintedCopy(&failed, failed.status, false, kCheck),
        "copy: a failed job is kept only once it reached the printer");
}

void checkRelease() {
  PrintJobRecord row = printedRow();
  // Each verdict is stored before the row changes again, since all the cases reuse one row.
  const bool kept = printedCopyReleaseFor(&row) == PrintedCopyRelease::Kept;
  row.status = QStringLiteral("COLLECTED");
  const bool collected = printedCopyReleaseFor(&row) == PrintedCopyRelease::Collected;
  // Back to a completed status, so that Refunded can come only from refundState.
  row.status = QStringLiteral("COMPLETED");
  row.refundState = QStringLiteral("pending");
  const bool refunded = printedCopyReleaseFor(&row) == PrintedCopyRelease::Refunded;
  // Needed before the limit case: the refund is tested ahead of the count and would hide
  // LimitReached.
  row.refundState.clear();
  row.reprintRequests = 8;
  reprintFlowCheck(kept && collected && refunded && printedCopyReleaseFor(&row) == PrintedCopyRelease::LimitReached &&
            printedCopyReleaseFor(nullptr) == PrintedCopyRelease::Deleted,
        "release: a copy goes when the job is gone, collected, refunded or out of requests");
  // The enum has int as its fixed underlying type, so 5 is a valid value without a name. It
  // reaches the default branch and reads "kept".
  reprintFlowCheck(std::string(printedCopyReleaseWord(PrintedCopyRelease::LimitReached)) == "limit_reached" &&
            std::string(printedCopyReleaseWord(PrintedCopyRelease::Deleted)) == "deleted" &&
            std::string(printedCopyReleaseWord(static_cast<PrintedCopyRelease>(5))) == "kept",
        "release: the words are a closed set");
}

void checkDisplaced() {
  const PendingPrint original = entry(kToken, false, 16);
  // The same original is tried against another token and its own, then the flag is flipped, then
  // an empty entry is used. Only the first is parked.
  reprintFlowCheck(activeDocumentAwaitsEnding(original, QStringLiteral("#NEXT")) && !activeDocumentAwaitsEnding(original, kToken) &&
            !activeDocumentAwaitsEnding(entry(kToken, true, 16), QStringLiteral("#NEXT")) &&
            !activeDocumentAwaitsEnding(PendingPrint(), QStringLiteral("#NEXT")),
        "displaced: another job's original is parked; the same job, a free reprint or nothing is not");
  reprintFlowCheck(activeReprintWipedOnDisplace(entry(kToken, true, 16)) && !activeReprintWipedOnDisplace(original) &&
            !activeReprintWipedOnDisplace(PendingPrint()),
        "displaced: only a free reprint with bytes is wiped");
  // No other QByteArray shares this buffer, so the wipe may overwrite it and the total rises by
  // the full 4096.
  QByteArray alone(4096, 'z');
  qint64 before = reprintBytesZeroed();
  wipeReprintBytes(alone);
  reprintFlowCheck(alone.isEmpty() && reprintBytesZeroed() - before == 4096, "displaced: a buffer holding its last reference is zeroed in full");
  QByteArray one(4096, 'z');
  // Copying a QByteArray shares its buffer until one side is modified. The copy must therefore be
  // made before the wipe, with nothing writing to either in between.
  const QByteArray printing = one;
  before = reprintBytesZeroed();
  wipeReprintBytes(one);
  // Overwriting the shared buffer would destroy the bytes the other holder still prints from. So
  // the total must not move, and the second copy must still read as 4096 'z' characters.
  reprintFlowCheck(reprintBytesZeroed() == before && printing == QByteArray(4096, 'z'), "displaced: a shared buffer is only released");
}

void checkSuspend() {
  // Names all seven kinds, so a kind moved to the other side is noticed. A newly added kind needs
  // its own term here.
  reprintFlowCheck(suspendClearsRetention(RetainedKind::PrintedCopy) && suspendClearsRetention(RetainedKind::ParkedDocument) &&
            suspendClearsRetention(RetainedKind::PendingRequest) && !suspendClearsRetention(RetainedKind::QueuedJob) &&
            !suspendClearsRetention(RetainedKind::PrintingJob) && !suspendClearsRetention(RetainedKind::ApprovedReprint) &&
            !suspendClearsRetention(RetainedKind::PrintingReprint),
        "suspend: copies, parked documents and pending requests are wiped; jobs and approved reprints stay");
  ReprintBook book;
  // Taken before the holds are added, to show that an empty book ends nothing.
  const bool empty = reprintHoldsEndedOnSuspend(book).empty();
  book.add(held(QStringLiteral("#PE"), ReprintHold::Phase::Pending));
  book.add(held(QStringLiteral("#AP"), ReprintHold::Phase::Approved));
  reprintFlowCheck(empty && reprintHoldsEndedOnSuspend(book) == std::vector<QString>{QStringLiteral("#PE")},
        "suspend: exactly the pending holds end");
}

}  // namespace

int runReprintFlowSelfTest() {
  // Lets the self-test run again without carrying over old failures. The checks build their own
  // books and queues and compare the wiped-byte total by difference, so their order does not
  // affect the results.
  g_reprintFlowFailures = 0;
  checkLive();
  checkDuplicate();
  checkApprove();
  checkEnd();
  checkTail();
  checkBackstop();
  checkCollected();
  checkSignOut();
  checkCopy();
  checkRelease();
  checkDisplaced();
  checkSuspend();
  return g_reprintFlowFailures;
}
