// The built-in self-test of the free-reprint rules and of the two books that
// keep reprint documents, on a fixed printed job.
#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "reprints/free_reprint.h"

namespace {

// Marks each line this test writes, the rule lines through check as well as the closing one, so
// that they can be told from the rest of the log.
constexpr const char* kTag = "[FreeReprintSelfTest]";
constexpr int kMiB = 1048576;
// Handed to the rule logger with every check and set back to 0 when a run starts, so a second run
// does not carry over old failures. It is a plain int without a lock, so only one run may be under
// way at a time.
int g_failures = 0;

// The sentence states the rule as it should hold, not the failure. The file and line passed on are
// those of this helper and are the same for every check, so the sentence is what identifies a rule
// in the log: keep each one distinct.
void check(bool ok, const std::string& sentence) {
  logSelfTestRule(ok, kTag, "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

// 64 lower-case characters. The variants compared with it below have the same length and differ
// only in case or content, except for the empty one, so each comparison isolates one difference.
const std::string kCheckA(64, 'a');

// The baseline that passes every eligibility rule. The tests copy it and change the few fields
// they are about, so a new refusal rule that this job trips would fail many checks at once.
PrintJobRecord printedJob() {
  PrintJobRecord r;
  r.token = QStringLiteral("#TRK-REPRINT");
  r.status = QStringLiteral("COMPLETED");
  r.totalPages = 10;
  r.docPages = 10;
  r.copies = 2;
  r.colorMode = QStringLiteral("Black & White");
  r.duplexMode = QStringLiteral("Double");
  r.selectedPagesStr = QStringLiteral("All");
  r.printStarted = true;
  return r;
}

// The document is a freshly allocated buffer with no other handle. A book that is given the hold
// is therefore its last holder, which is what lets the tests below expect exact counts of zeroed
// bytes.
ReprintHold holdOf(const QString& token, int bytes, qint64 atMs) {
  ReprintHold h;
  h.record = printedJob();
  h.record.token = token;
  h.pages = {1};
  h.pagesText = QStringLiteral("1");
  h.bytes = QByteArray(bytes, 'x');
  h.atMs = atMs;
  return h;
}

// The pages are fixed and valid for the baseline job, so a refusal comes from the row or from the
// two flags. With parsed false the request is invalid even though the list is not empty.
ReprintRefusal judge(const PrintJobRecord& r, bool parsed = true, bool held = false) {
  return judgeReprintRequest(&r, {1, 2}, parsed, held);
}

void checkEligibility() {
  const PrintJobRecord job = printedJob();
  check(judge(job) == ReprintRefusal::None, "a printed job with valid pages is eligible");
  check(judgeReprintRequest(nullptr, {1}, true, false) == ReprintRefusal::UnknownJob,
        "a job without a stored row is unknown");
  PrintJobRecord r = job;
  r.status = QStringLiteral("collected ");
  check(judge(r) == ReprintRefusal::Collected, "a collected job is refused, whatever the letter case and blanks");
  // Every later reason is now present too: 8 requests used, a held request and unparsed pages. The
  // answer must still be Collected, so this check pins the order of the rules and not just the
  // rule itself.
  r.reprintRequests = 8;
  check(judge(r, false, true) == ReprintRefusal::Collected, "collected comes before the limit, the hold and the pages");
  r = job;
  // FAILED with printStarted set is eligible by itself, as a check further down shows, so the
  // refusal here can only come from the refund state.
  r.status = QStringLiteral("FAILED");
  r.refundState = QStringLiteral("pending");
  check(judge(r) == ReprintRefusal::Refunded, "a refund under way refuses the request");
  r = job;
  r.status = QStringLiteral("PAPER_OUT");
  check(judge(r) == ReprintRefusal::InProgress, "a stalled job is still in progress");
  // printStarted is still true from the baseline, so this also shows that the flag does not
  // override a status that is not final.
  r.status = QStringLiteral("AWAITING_PAYMENT");
  check(judge(r) == ReprintRefusal::InProgress, "a staged job is never given a free first print");
  r = job;
  r.status = QStringLiteral("FAILED");
  // For a failed job printStarted alone decides: false means nothing reached the printer and there
  // is nothing to reprint, true makes the same row eligible.
  r.printStarted = false;
  check(judge(r) == ReprintRefusal::NotPrinted, "a job that failed before the printer was never printed");
  r.printStarted = true;
  check(judge(r) == ReprintRefusal::None, "a job that failed at the printer is eligible");
  check(judge(job, true, true) == ReprintRefusal::PendingExists, "a held request refuses a second one");
  r = job;
  // On a stored row the count covers the earlier requests only: 7 used leaves room for the 8th, 8
  // used leaves none. A hold's record differs, as its count already includes the request being
  // held.
  r.reprintRequests = 7;
  const bool seventh = judge(r) == ReprintRefusal::None;
  r.reprintRequests = 8;
  check(seventh && judge(r) == ReprintRefusal::LimitReached, "the 8th request is allowed, a 9th is not");
  check(judge(job, false) == ReprintRefusal::PagesInvalid &&
            judgeReprintRequest(&job, {}, true, false) == ReprintRefusal::PagesInvalid,
        "unparsed pages or no pages are invalid");
  // One past the limit, so the plain subtraction would give 8 - 9 = -1; the result must stop at 0.
  r.reprintRequests = 9;
  PrintJobRecord fresh = job;
  check(reprintRequestsLeft(fresh) == 8 && reprintRequestsLeft(r) == 0, "requests left run from 8 down to 0");
}

void checkPages() {
  const PrintJobRecord job = printedJob();
  // The 42 is a marker. It must be gone after a success, which shows that the list is replaced and
  // not appended to.
  std::vector<int> out{42};
  check(parseReprintPages(QStringLiteral("1-3,5"), job, &out) && out == std::vector<int>({1, 2, 3, 5}),
        "a canonical selection parses to its pages");
  out = {42};
  bool anyAccepted = false;
  // In turn: a page beyond the 10 printed, descending order, neighbours that must be written as
  // the range 1-2, an empty text, and a blank after the comma. The results are gathered with |=,
  // which does not short-circuit, so every spelling is tried and one wrong acceptance is
  // remembered.
  for (const char* bad : {"11", "3,1", "1,2", "", "1-3, 5"})
    anyAccepted |= parseReprintPages(QString::fromLatin1(bad), job, &out);
  check(!anyAccepted && out == std::vector<int>({42}), "other spellings and pages outside the job fail, output untouched");
  PrintJobRecord uncounted = job;
  // A docPages of 0 means the pages were not counted, so the upper bound becomes totalPages: 4
  // passes and 5 fails. The null output asks for the verdict alone.
  uncounted.docPages = 0;
  uncounted.totalPages = 4;
  check(parseReprintPages(QStringLiteral("4"), uncounted, nullptr) &&
            !parseReprintPages(QStringLiteral("5"), uncounted, nullptr),
        "an uncounted document falls back to its total pages");
  PrintJobRecord some = job;
  some.selectedPagesStr = QStringLiteral("2, 4, 6");
  // Out of order and with 4 twice, while the result must be ascending without duplicates: 2, 4, 6.
  // The unchanged job says All and yields its 10 pages.
  some.selectedPages = {6, 2, 4, 4};
  check(reprintOriginalPages(some) == std::vector<int>({2, 4, 6}) && reprintOriginalPages(job).size() == 10,
        "the original pages come from the selection, or every page");
  // The range 2-4 fails although both its ends were printed, because it also covers page 3. Each
  // page inside a range has to belong to the original selection.
  check(parseReprintPages(QStringLiteral("2,6"), some, nullptr) && !parseReprintPages(QStringLiteral("3"), some, nullptr) &&
            !parseReprintPages(QStringLiteral("2-4"), some, nullptr),
        "only pages the job was printed with may be reprinted");
}

void checkArrivals() {
  const std::string upper(64, 'A');
  check(classifyReprintArrival(true, true, ControlVerdict::Allowed, kCheckA, upper) == ReprintArrival::Accepted,
        "the job's own phone with the job's document is accepted, in any letter case");
  // All the other inputs are bad as well, so this pins the digest test as the first one. A damaged
  // upload must not be reported as a permission or record problem.
  check(classifyReprintArrival(false, false, ControlVerdict::NoProof, "", "") == ReprintArrival::Corrupt,
        "a damaged upload is corrupt whatever else is wrong");
  // The two conditions are tested apart: a secret with the wrong verdict, then the right verdict
  // without a secret. The checks match in both cases, so a matching document does not make up for
  // either.
  check(classifyReprintArrival(true, true, ControlVerdict::OutletOnly, kCheckA, kCheckA) == ReprintArrival::NotAllowed &&
            classifyReprintArrival(true, false, ControlVerdict::Allowed, kCheckA, kCheckA) == ReprintArrival::NotAllowed,
        "no job secret or a verdict other than allowed is not allowed");
  check(classifyReprintArrival(true, true, ControlVerdict::Allowed, "", kCheckA) == ReprintArrival::NoRecord,
        "no stored check is no record");
  // An empty presented check is a mismatch and not NoRecord, which is kept for an empty stored
  // check. The side that is empty matters.
  check(classifyReprintArrival(true, true, ControlVerdict::Allowed, kCheckA, std::string(64, 'b')) ==
                ReprintArrival::DocumentMismatch &&
            classifyReprintArrival(true, true, ControlVerdict::Allowed, kCheckA, "") == ReprintArrival::DocumentMismatch,
        "another document, or none, is a mismatch");
  // Corrupt maps to None just as an accepted arrival does, so None from this mapping does not mean
  // the upload was accepted. Callers have to look at the arrival class itself.
  check(reprintArrivalRefusal(ReprintArrival::NotAllowed) == ReprintRefusal::NotAllowed &&
            reprintArrivalRefusal(ReprintArrival::NoRecord) == ReprintRefusal::NoRecord &&
            reprintArrivalRefusal(ReprintArrival::DocumentMismatch) == ReprintRefusal::DocumentMismatch &&
            reprintArrivalRefusal(ReprintArrival::Corrupt) == ReprintRefusal::None,
        "arrival classes map to their refusals; a corrupt upload is no refusal");
}

void checkFreeJobAndMessages() {
  // Each charge, ticket and refund field gets a value, because a field left at its default would
  // look cleared even if the copy had carried it over.
  PrintJobRecord paid = printedJob();
  paid.amount = 45;
  paid.paidPaise = 4500;
  paid.ticket = QStringLiteral("t");
  paid.ticketCode = QStringLiteral("ABCDEFGH");
  paid.refundState = QStringLiteral("failed");
  paid.refundReason = QStringLiteral("x");
  paid.orderSeq = 7;
  // This handle is kept so that isSharedWith can prove that the job refers to the same buffer. Qt
  // byte arrays share on copy, so the document is not duplicated in memory.
  const QByteArray bytes(16, 'd');
  const PendingPrint job = makeFreeReprintJob(paid, {6, 7, 8, 9, 10}, bytes);
  check(job.record.amount == 0.0 && job.record.paidPaise == 0 && job.record.ticket.isEmpty() &&
            job.record.ticketCode.isEmpty() && job.record.refundState.isEmpty() && job.record.refundReason.isEmpty(),
        "the free copy is not charged and carries no ticket or refund");
  // The pages are written singly with a comma and a blank, as in a stored selection, not as the
  // canonical range 6-10. The order number and the copies survive, so the reprint still belongs to
  // its order, and it is marked as a free reprint, not a jam reprint.
  check(job.record.selectedPagesStr == QLatin1String("6, 7, 8, 9, 10") && job.record.status == QLatin1String("QUEUED") &&
            job.record.orderSeq == 7 && job.record.copies == 2 && job.freeReprint && !job.jamReprint &&
            job.document.isSharedWith(bytes),
        "the free copy is queued with its pages written out and the same bytes");

  const QJsonObject refused =
      QJsonDocument::fromJson(reprintStateJson(QStringLiteral("#T"), ReprintState::Refused,
                                               ReprintRefusal::LimitReached, 0, QString())
                                  .toUtf8())
          .object();
  // The default of -1 tells a missing requestsLeft from a real 0, which must still be sent. The
  // pages text was empty, so its key must be absent.
  check(refused.value(QStringLiteral("type")).toString() == QLatin1String("REPRINT_STATE") &&
            refused.value(QStringLiteral("reason")).toString() == QLatin1String("limit_reached") &&
            refused.value(QStringLiteral("requestsLeft")).toInt(-1) == 0 && !refused.contains(QStringLiteral("pages")),
        "a refusal carries its reason and the requests left");
  // Busy is passed on purpose: outside the refused state a refusal must be dropped and not sent.
  const QString pending = reprintStateJson(QStringLiteral("#T"), ReprintState::Pending, ReprintRefusal::Busy, 5,
                                           QStringLiteral("1-3,5"));
  // Compared as exact text, so blanks, key order and extra keys all count. A new key in the
  // message changes this string.
  check(pending ==
            QLatin1String("{\"pages\":\"1-3,5\",\"requestsLeft\":5,\"state\":\"pending\",\"token\":\"#T\",\"type\":\"REPRINT_STATE\"}"),
        "a held request has no reason; the message is compact with sorted keys");
  // Pasted into the text unescaped, these characters would end the string early or start an escape
  // sequence. The -1 passed below means that the requests left are not sent.
  const QString odd = QStringLiteral("#T\"\\1");
  check(QJsonDocument::fromJson(reprintStateJson(odd, ReprintState::Refused, ReprintRefusal::NotAllowed, -1, QString())
                                    .toUtf8())
                    .object()
                    .value(QStringLiteral("token"))
                    .toString() == odd,
        "a token with a quote and a backslash parses back unchanged");
  // 8 and 14 are the first values past each enum. The casts are well defined because both enums
  // have int as their fixed underlying type, and both fallback words read as a refusal, so an
  // unknown value cannot pass for approval.
  check(std::string(reprintStateWire(static_cast<ReprintState>(8))) == "refused" &&
            std::string(reprintRefusalWire(static_cast<ReprintRefusal>(14))) == "not_allowed" &&
            std::string(reprintRefusalWire(ReprintRefusal::NeedDocument)) == "need_document" &&
            std::string(reprintRefusalWire(ReprintRefusal::None)).empty(),
        "the wire words are closed sets");
}

void checkSavedRows() {
  PrintJobRecord r = printedJob();
  r.status = QStringLiteral("PRINTING");
  // The flag is false although the status says PRINTING. The view of a job that is not live must
  // set it, or the job would be judged as never printed; for a live job the row stays in progress.
  r.printStarted = false;
  const PrintJobRecord unlive = reprintViewOfSavedJob(r, false);
  check(unlive.status == QLatin1String("FAILED") && unlive.printStarted &&
            judge(unlive) == ReprintRefusal::None && judge(reprintViewOfSavedJob(r, true)) == ReprintRefusal::InProgress,
        "a row a power cut left printing is eligible, one still printing here is in progress");
  // printStarted is still false here, since the view works on its own copy of the row. A queued
  // row reads as failed without the flag, hence NotPrinted and not InProgress.
  r.status = QStringLiteral("QUEUED");
  check(judge(reprintViewOfSavedJob(r, false)) == ReprintRefusal::NotPrinted, "a row left queued was never printed");
  r.status = QStringLiteral("AWAITING_DECISION");
  check(reprintViewOfSavedJob(r, false).status == QLatin1String("AWAITING_DECISION"),
        "a row awaiting a decision is left as stored");
}

void checkBanners() {
  PrintJobRecord r = printedJob();
  r.orderDay = QStringLiteral("2026-01-30");
  // Day 30 and sequence 7 come out as order 3007 in the sentence. The reprint count of 2 set below
  // is shown as it stands, because it already includes this request.
  r.orderSeq = 7;
  r.duplexMode = QStringLiteral("Single");
  r.reprintRequests = 2;
  // The en dash and the multiplication sign are built from their code points, so the expected text
  // does not depend on the encoding of the source.
  const QString dash = QString(QChar(0x2013));
  const QString times = QString(QChar(0x00D7));
  // Single-sided, each page takes one sheet: 5 pages times 2 copies give 10 sheets.
  check(reprintBannerText(r, {6, 7, 8, 9, 10}) == QStringLiteral("Order 3007 reports a print problem: reprint pages 6") +
                                                    dash + QStringLiteral("10 ") + times +
                                                    QStringLiteral(" 2 copies, B&W, single-sided (10 sheets). Request 2 "
                                                                   "of 8. Not charged."),
        "the banner of a single-sided black and white reprint");
  r.colorMode = QStringLiteral("Color");
  r.duplexMode = QStringLiteral("Double");
  r.reprintRequests = 8;
  // Sheets are rounded up per copy, as a copy starts on a new sheet: 5 pages need 3 sheets, times
  // 2 copies gives 6. Halving all 10 sides at once would give 5. Only the run 1 to 3 is joined
  // into a range.
  check(reprintBannerText(r, {1, 2, 3, 5, 9}) == QStringLiteral("Order 3007 reports a print problem: reprint pages 1") +
                                                    dash + QStringLiteral("3, 5, 9 ") + times +
                                                    QStringLiteral(" 2 copies, colour, double-sided (6 sheets). "
                                                                   "Request 8 of 8. Not charged."),
        "the banner of a double-sided colour reprint");
  PrintJobRecord plain;
  // The %1 is there because QString::arg would take it for a placeholder if later values were
  // filled in after the token. This record has no order day or number, and its counts of one call
  // for the singular words.
  plain.token = QStringLiteral("#TRK-%1X");
  plain.copies = 1;
  plain.colorMode = QStringLiteral("Black & White");
  plain.duplexMode = QStringLiteral("Double");
  plain.reprintRequests = 1;
  check(reprintBannerText(plain, {4}) == QStringLiteral("#TRK-%1X reports a print problem: reprint page 4 ") + times +
                                            QStringLiteral(" 1 copy, B&W, double-sided (1 sheet). Request 1 of 8. Not "
                                                           "charged."),
        "a job without an order number is named by its token, verbatim");
}

void checkReprintBook() {
  ReprintBook book;
  // 40 + 30 = 70 MiB is above the cap of 64, so the second hold is refused as busy and the first
  // stays as it was.
  check(book.add(holdOf(QStringLiteral("#A"), 40 * kMiB, 1000)) == ReprintRefusal::None &&
            book.add(holdOf(QStringLiteral("#B"), 30 * kMiB, 1000)) == ReprintRefusal::Busy &&
            book.holds().size() == 1,
        "the held documents stay within 64 MiB");
  // One byte would fit and only one hold is in the book, so the refusal comes from the token
  // alone. The newcomer is wiped, not the hold already there.
  check(book.add(holdOf(QStringLiteral("#A"), 1, 1000)) == ReprintRefusal::PendingExists &&
            book.bytesHeld() == 40 * kMiB,
        "a second request for a held job is refused and the held bytes stay");
  for (const char* t : {"#C", "#D", "#E"}) book.add(holdOf(QString::fromLatin1(t), 1, 1000));
  // The four holds take 40 MiB and 3 bytes, so there is room for another byte; it is the count
  // that refuses.
  check(book.holds().size() == 4 && book.add(holdOf(QStringLiteral("#F"), 1, 1000)) == ReprintRefusal::Busy,
        "the book holds at most 4 requests");
  // The pointer leads into the book's vector, so it is used at once and not kept across a call
  // that adds or removes holds.
  book.find(QStringLiteral("#E"))->phase = ReprintHold::Phase::Approved;
  std::vector<ReprintHold> lapsed;
  // All holds date from 1000, so they are 599999 ms old here and stay. At 601000 the age is
  // exactly 600000 ms, and that already lapses.
  book.expire(600999, &lapsed);
  const bool nothingYet = lapsed.empty();
  const qint64 before = reprintBytesZeroed();
  book.expire(601000, &lapsed);
  // The count is #A with 40 MiB plus one byte each for #C and #D; #E is approved and keeps its
  // byte. The lapsed holds still come out as entries, but with empty bytes.
  check(nothingYet && lapsed.size() == 3 && lapsed[0].bytes.isEmpty() && book.holds().size() == 1 &&
            book.find(QStringLiteral("#E")) && reprintBytesZeroed() - before == 40 * kMiB + 2,
        "pending holds lapse after 10 minutes, zeroed; an approved one stays");
  book.clear();
  book.add(holdOf(QStringLiteral("#G"), 8, 0));
  ReprintHold got;
  // The operands run from left to right: the first take must empty the slot before the find and
  // the second take look for it. The bytes now belong to the receiver and are not zeroed.
  check(book.take(QStringLiteral("#G"), &got) && got.bytes.size() == 8 && !book.find(QStringLiteral("#G")) &&
            !book.take(QStringLiteral("#G"), nullptr),
        "take hands the bytes over once");
  book.add(holdOf(QStringLiteral("#H"), 8, 0));
  // Read after the hold is added, so the difference covers the drop alone. The 8 bytes handed over
  // before are still alive in the receiver and do not count.
  const qint64 atDrop = reprintBytesZeroed();
  check(book.drop(QStringLiteral("#H")) && book.bytesHeld() == 0 && reprintBytesZeroed() - atDrop == 8 &&
            !book.drop(QStringLiteral("#H")),
        "a dropped request is zeroed");
}

void checkPrintedCopies() {
  PrintedCopyBook book;
  // The times run from 100 to 115 and fill the book to its limit of 16. The copy added at 200 then
  // pushes out the one from 100, and nothing else.
  for (int i = 0; i < 16; ++i) book.keep(QStringLiteral("#P%1").arg(i), QByteArray(1, 'c'), QString(), 100 + i);
  book.keep(QStringLiteral("#P16"), QByteArray(1, 'c'), QString(), 200);
  check(book.copies().size() == 16 && !book.find(QStringLiteral("#P0")) && book.find(QStringLiteral("#P1")) &&
            book.find(QStringLiteral("#P16")),
        "a 17th copy evicts only the oldest");
  book.clear();
  check(book.copies().empty(), "clear removes every copy");

  book.keep(QStringLiteral("#X"), QByteArray(30 * kMiB, 'c'), QString(), 1000);
  book.keep(QStringLiteral("#Y"), QByteArray(30 * kMiB, 'c'), QString(), 1000);
  // Both copies were kept at 1000; the touch makes #Y the least recently used. Adding 10 MiB to 60
  // would exceed 64, so #Y goes and 30 + 10 = 40 MiB remain.
  book.touch(QStringLiteral("#X"), 5000);
  book.keep(QStringLiteral("#Z"), QByteArray(10 * kMiB, 'c'), QString(), 6000);
  check(book.find(QStringLiteral("#X")) && !book.find(QStringLiteral("#Y")) && book.bytesHeld() == 40 * kMiB,
        "room is made by evicting the least recently used copy");
  book.clear();

  // Taken after the clear, which zeroes copies too and would otherwise be counted. The document is
  // one byte above the cap, and its size still fits an int.
  const qint64 before = reprintBytesZeroed();
  check(!book.keep(QStringLiteral("#BIG"), QByteArray(static_cast<int>(kPrintedCopyBytesCap) + 1, 'c'), QString(), 0) &&
            reprintBytesZeroed() - before == kPrintedCopyBytesCap + 1 && book.copies().empty(),
        "a document above the cap is refused and zeroed");
  check(!book.keep(QString(), QByteArray(4, 'c'), QString(), 0) && !book.keep(QStringLiteral("#E"), QByteArray(), QString(), 0),
        "an empty token or document keeps nothing");

  book.keep(QStringLiteral("#K"), QByteArray(5, 'k'), QStringLiteral("abc"), 0);
  std::vector<unsigned char> out;
  std::string docCheck;
  check(book.copyOut(QStringLiteral("#K"), &out, &docCheck) && out.size() == 5 && out[0] == 'k' && docCheck == "abc" &&
            book.find(QStringLiteral("#K")) && !book.copyOut(QStringLiteral("#Q"), &out, &docCheck),
        "copy-out hands out a copy and keeps its own");

  // This second handle outlives the release, so the book is not the last holder. Zeroing here
  // would destroy the contents for the handle that is still in use.
  const QByteArray shared(32, 's');
  book.keep(QStringLiteral("#S"), shared, QString(), 0);
  const qint64 atShared = reprintBytesZeroed();
  check(book.release(QStringLiteral("#S")) && reprintBytesZeroed() == atShared && shared == QByteArray(32, 's') &&
            !book.release(QStringLiteral("#S")),
        "releasing a shared copy zeroes nothing");
  book.keep(QStringLiteral("#R"), QByteArray(32, 'r'), QString(), 0);
  // Only the 32 bytes of the replaced copy may count. The 3 new ones stay in the book under the
  // same token.
  const qint64 atReplace = reprintBytesZeroed();
  book.keep(QStringLiteral("#R"), QByteArray(3, 'n'), QString(), 0);
  check(reprintBytesZeroed() - atReplace == 32 && book.find(QStringLiteral("#R"))->bytes.size() == 3,
        "a second copy of a job replaces the first, zeroed");
  // Copies kept at time 0 are still in the book and would expire in the next step as well,
  // upsetting its counts.
  book.clear();
  book.keep(QStringLiteral("#1"), QByteArray(1, 'a'), QString(), 1000);
  book.keep(QStringLiteral("#2"), QByteArray(1, 'a'), QString(), 2000);
  const int none = book.expire(1000 + 1799999);
  // At 1801000 the first copy is exactly 1800000 ms old and goes, while the second is 1799000 ms
  // old and stays. One millisecond earlier neither had expired.
  check(none == 0 && book.expire(1000 + 1800000) == 1 && !book.find(QStringLiteral("#1")) && book.find(QStringLiteral("#2")),
        "a copy expires 30 minutes after its last use");
}

void checkWiping() {
  QByteArray own(8, 'w');
  qint64 before = reprintBytesZeroed();
  wipeReprintBytes(own);
  check(own.isEmpty() && reprintBytesZeroed() - before == 8, "an unshared buffer is zeroed");
  QByteArray a(8, 'w');
  // Copying a QByteArray shares the buffer, so the wipe of one handle has to leave the contents to
  // the other.
  QByteArray b = a;
  before = reprintBytesZeroed();
  wipeReprintBytes(a);
  check(a.isEmpty() && b == QByteArray(8, 'w') && reprintBytesZeroed() == before,
        "one handle of a shared buffer is only released");
  static const char raw[] = "raw-bytes";
  // The view only points at the array, which it does not own. The 9 bytes counted are those of the
  // copy the wipe makes for itself; the terminating zero is not part of the view.
  QByteArray view = QByteArray::fromRawData(raw, 9);
  before = reprintBytesZeroed();
  wipeReprintBytes(view);
  check(view.isEmpty() && std::string(raw) == "raw-bytes" && reprintBytesZeroed() - before == 9,
        "raw data is copied into its own block before zeroing; the source stays");
  // The contents live in constant data of the program, where a write could crash, so the wipe must
  // let go of them without touching them and count nothing.
  QByteArray literal = QByteArrayLiteral("static");
  before = reprintBytesZeroed();
  wipeReprintBytes(literal);
  check(literal.isEmpty() && reprintBytesZeroed() == before, "a static buffer is only released");
}

}  // namespace

// Run it while nothing else wipes reprint documents: the byte counter is shared by the whole
// process, and the checks compare exact differences. It also needs memory for buffers of more than
// 64 MiB. Each group builds its own books and jobs, so the groups do not depend on their order.
int runFreeReprintSelfTest() {
  g_failures = 0;
  checkEligibility();
  checkPages();
  checkArrivals();
  checkFreeJobAndMessages();
  checkSavedRows();
  checkBanners();
  checkReprintBook();
  checkPrintedCopies();
  checkWiping();
  if (g_failures == 0)
    Logger::log(Logger::INFO, std::string(kTag) + " every free-reprint rule holds", __FILE__, __LINE__);
  else
    Logger::log(Logger::ERROR, std::string(kTag) + " " + std::to_string(g_failures) + " check(s) FAILED", __FILE__,
                __LINE__);
  return g_failures;
}
