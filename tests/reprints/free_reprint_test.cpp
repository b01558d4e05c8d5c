// Free-reprint rules (eligibility, pages, the free job, the phone's message,
// the counter's sentence) and the two books that keep reprint documents.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <string>
#include <vector>

#include "reprints/free_reprint.h"
#include "support/log_capture.h"

namespace {

// Checks the free-reprint rules with exact values: a stored job row goes in, and a refusal, page
// list, free job, message or banner sentence comes out. The rule tests mostly start from printed()
// and change the fields under test. The book tests fill ReprintBook and PrintedCopyBook and pass
// the time in as plain milliseconds, so lapse limits are checked to the millisecond without
// waiting. reprintBytesZeroed() is a running total that outlives the books, so each test reads it
// before a step and compares only the difference.
constexpr int kMiB = 1048576;

// The baseline that judgeReprintRequest accepts: finished, started, not refunded, no request used.
// No page selection is set, so all ten pages count as the original selection.
PrintJobRecord printed() {
  PrintJobRecord r;
  r.token = QStringLiteral("#TRK-1");
  r.status = QStringLiteral("COMPLETED");
  r.totalPages = 10;
  r.docPages = 10;
  r.printStarted = true;
  return r;
}

// The byte array is built here and ends up only in the hold. That matters for the counts below,
// because a wipe zeroes a document only when no other QByteArray shares its buffer. With the
// default atMs of 1000 a pending hold lapses at 601000.
ReprintHold reprintHold(const char* token, int bytes, qint64 atMs = 1000) {
  ReprintHold h;
  h.record = printed();
  h.record.token = QString::fromLatin1(token);
  h.pages = {1};
  h.bytes = QByteArray(bytes, 'x');
  h.atMs = atMs;
  return h;
}

// Text that does not parse gives an empty object, so a check that a key is absent would pass on
// it. Keep such checks next to one that reads a value.
QJsonObject json(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

TEST(FreeReprint, SelfTestHolds) {
  // The capture has to exist before the self-test runs, or its lines would be missed.
  tw_test::LogCapture log;
  EXPECT_EQ(runFreeReprintSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[FreeReprintSelfTest]"), 0);
  // A lower bound on the PASS lines catches a self-test that returns 0 without having checked
  // much; the zero result and the missing errors alone would not.
  EXPECT_GT(log.countPrefix(Logger::INFO, "[FreeReprintSelfTest] PASS "), 30);
  EXPECT_TRUE(log.has(Logger::INFO, "[FreeReprintSelfTest] every free-reprint rule holds"));
}

// Several rows give more than one ground for refusal, so they fix which ground wins and not just
// that the request is refused.
TEST(FreeReprint, JudgeInItsOrder) {
  struct Case {
    const char* status;
    const char* refundState;
    bool printStarted;
    int used;
    bool held;
    bool pagesOk;
    ReprintRefusal want;
  };
  // The third row is collected, at the limit, already held and has bad pages, yet the answer is
  // Collected. "collected " shows that case and outer spaces are ignored. An unstarted FAILED job
  // with a refund is Refunded, not NotPrinted. printStarted decides for FAILED, while COMPLETED
  // passes without it. Seven used requests still allow the eighth; eight used do not.
  const std::vector<Case> cases = {
      {"COLLECTED", "", true, 0, false, true, ReprintRefusal::Collected},
      {"collected ", "", true, 0, false, true, ReprintRefusal::Collected},
      {"COLLECTED", "", true, 8, true, false, ReprintRefusal::Collected},
      {"REFUNDED", "", true, 0, false, true, ReprintRefusal::Refunded},
      {"FAILED", "pending", true, 0, false, true, ReprintRefusal::Refunded},
      {"FAILED", "refunded", false, 0, false, true, ReprintRefusal::Refunded},
      {"AWAITING_DECISION", "", true, 0, false, true, ReprintRefusal::InProgress},
      {"QUEUED", "", false, 0, false, true, ReprintRefusal::InProgress},
      {"PRINTING", "", true, 0, false, true, ReprintRefusal::InProgress},
      {"SPOOLED", "", true, 0, false, true, ReprintRefusal::InProgress},
      {"PAPER_OUT", "", false, 0, false, true, ReprintRefusal::InProgress},
      {"AWAITING_PAYMENT", "", false, 0, false, true, ReprintRefusal::InProgress},
      {"FAILED", "", false, 0, false, true, ReprintRefusal::NotPrinted},
      {"FAILED", "", true, 0, false, true, ReprintRefusal::None},
      {"COMPLETED", "", false, 0, false, true, ReprintRefusal::None},
      {"COMPLETED", "", true, 0, true, true, ReprintRefusal::PendingExists},
      {"COMPLETED", "", true, 7, false, true, ReprintRefusal::None},
      {"COMPLETED", "", true, 8, false, true, ReprintRefusal::LimitReached},
      {"COMPLETED", "", true, 0, false, false, ReprintRefusal::PagesInvalid},
  };
  for (const Case& c : cases) {
    PrintJobRecord r = printed();
    r.status = QString::fromLatin1(c.status);
    r.refundState = QString::fromLatin1(c.refundState);
    r.printStarted = c.printStarted;
    r.reprintRequests = c.used;
    // The call takes pagesOk before held, the reverse of their order in Case. Both are bool, so
    // swapping them would still compile.
    EXPECT_EQ(judgeReprintRequest(&r, {1, 2}, c.pagesOk, c.held), c.want)
        << c.status << " refund=" << c.refundState << " started=" << c.printStarted << " used=" << c.used;
  }
  const PrintJobRecord r = printed();
  // An empty page list is refused even when the caller says the pages are valid.
  EXPECT_EQ(judgeReprintRequest(&r, {}, true, false), ReprintRefusal::PagesInvalid);
  // Without a row there is no status to judge, so a null record has its own answer.
  EXPECT_EQ(judgeReprintRequest(nullptr, {1}, true, false), ReprintRefusal::UnknownJob);
  EXPECT_STREQ(reprintRefusalWire(ReprintRefusal::UnknownJob), "unknown_job");
}

TEST(FreeReprint, RequestsLeftAndSavedRows) {
  PrintJobRecord r = printed();
  for (int used : {0, 1, 8, 9}) {
    r.reprintRequests = used;
    // The result stops at zero: 0 used leaves 8, 1 leaves 7, and both 8 and 9 leave 0, never -1.
    EXPECT_EQ(reprintRequestsLeft(r), used >= 8 ? 0 : 8 - used);
  }
  struct Case {
    const char* status;
    bool live;
    const char* wantStatus;
    bool wantStarted;
  };
  // A row saved in the middle of a job that is no longer live is seen as FAILED. PRINTING, SPOOLED
  // and PAPER_OUT also become started, so judgeReprintRequest would allow a reprint, while QUEUED
  // stays unstarted and would be NotPrinted. The two AWAITING states and COMPLETED pass through
  // unchanged, and so does PRINTING while the job is live.
  for (const Case& c : std::vector<Case>{{"PRINTING", false, "FAILED", true},
                                         {"PRINTING", true, "PRINTING", false},
                                         {"QUEUED", false, "FAILED", false},
                                         {"SPOOLED", false, "FAILED", true},
                                         {"PAPER_OUT", false, "FAILED", true},
                                         {"AWAITING_PAYMENT", false, "AWAITING_PAYMENT", false},
                                         {"AWAITING_DECISION", false, "AWAITING_DECISION", false},
                                         {"COMPLETED", false, "COMPLETED", false}}) {
    PrintJobRecord row = printed();
    row.status = QString::fromLatin1(c.status);
    // Cleared so that a true result can only come from the view itself, not from the baseline row.
    row.printStarted = false;
    const PrintJobRecord v = reprintViewOfSavedJob(row, c.live);
    EXPECT_EQ(v.status, QString::fromLatin1(c.wantStatus)) << c.status;
    EXPECT_EQ(v.printStarted, c.wantStarted) << c.status;
  }
}

TEST(FreeReprint, PagesAreCanonicalAndFromTheOriginalSelection) {
  const PrintJobRecord ten = printed();
  // The 99 is a marker: success must replace it and not append to it, and failure must leave it
  // alone.
  std::vector<int> out{99};
  ASSERT_TRUE(parseReprintPages(QStringLiteral("1-3,5"), ten, &out));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 5}));
  // Each text breaks one rule: page 11 of ten, descending order, neighbours not written as the
  // range 1-2, nothing at all, and a space after the comma.
  for (const char* bad : {"11", "3,1", "1,2", "", "1-3, 5"}) {
    out = {99};
    EXPECT_FALSE(parseReprintPages(QString::fromLatin1(bad), ten, &out)) << bad;
    EXPECT_EQ(out, std::vector<int>{99}) << bad;
  }
  // With docPages at 0 the page limit comes from totalPages, so page 4 is the last one accepted.
  PrintJobRecord uncounted = ten;
  uncounted.docPages = 0;
  uncounted.totalPages = 4;
  EXPECT_TRUE(parseReprintPages(QStringLiteral("4"), uncounted, nullptr));
  EXPECT_FALSE(parseReprintPages(QStringLiteral("5"), uncounted, nullptr));

  PrintJobRecord some = ten;
  some.selectedPagesStr = QStringLiteral("2, 4, 6");
  // The stored list is unsorted, repeats 2 and holds 1001, which lies outside the ten pages. The
  // result is sorted, free of duplicates and within range.
  some.selectedPages = {6, 2, 4, 2, 1001};
  EXPECT_EQ(reprintOriginalPages(some), (std::vector<int>{2, 4, 6}));
  EXPECT_TRUE(parseReprintPages(QStringLiteral("2,6"), some, nullptr));
  EXPECT_FALSE(parseReprintPages(QStringLiteral("3"), some, nullptr));
  // Both ends of the range were selected, but it also covers page 3, which was not, so the whole
  // text is refused.
  EXPECT_FALSE(parseReprintPages(QStringLiteral("2-4"), some, nullptr));
  some.selectedPagesStr = QStringLiteral("All");  // the selection text "All" wins over a stale list
  EXPECT_EQ(reprintOriginalPages(some).size(), 10u);
}

TEST(FreeReprint, ArrivalClasses) {
  // The strings are 64 characters long like a SHA-256 in hex. The upper-case one must match the
  // lower-case one, so letter case does not count.
  const std::string a(64, 'a'), upper(64, 'A'), b(64, 'b');
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, a, upper), ReprintArrival::Accepted);
  // Everything else is wrong here too, so this fixes that Corrupt is decided first.
  EXPECT_EQ(classifyReprintArrival(false, false, ControlVerdict::ProofMismatch, "", ""), ReprintArrival::Corrupt);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::OutletOnly, a, a), ReprintArrival::NotAllowed);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::ProofMismatch, a, a), ReprintArrival::NotAllowed);
  EXPECT_EQ(classifyReprintArrival(true, false, ControlVerdict::Allowed, a, a), ReprintArrival::NotAllowed);
  // The fourth argument is the digest on record. When it is empty, or not hex as with the letter g
  // below, there is nothing to compare with and the answer is NoRecord. A missing fifth argument,
  // the arrived digest, is a DocumentMismatch instead.
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, "", a), ReprintArrival::NoRecord);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, std::string(64, 'g'), a),
            ReprintArrival::NoRecord);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, a, b), ReprintArrival::DocumentMismatch);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, a, ""), ReprintArrival::DocumentMismatch);
  EXPECT_EQ(classifyReprintArrival(true, true, ControlVerdict::Allowed, a, a.substr(0, 63) + "b"),
            ReprintArrival::DocumentMismatch);  // a difference in the last byte still counts
  // Corrupt maps to None, so a damaged arrival carries no refusal, unlike NotAllowed.
  EXPECT_EQ(reprintArrivalRefusal(ReprintArrival::Corrupt), ReprintRefusal::None);
  EXPECT_EQ(reprintArrivalRefusal(ReprintArrival::NotAllowed), ReprintRefusal::NotAllowed);
}

TEST(FreeReprint, FreeJobOfAPaidJob) {
  // The payment, ticket and refund fields are all filled in, so finding them empty in the new job
  // proves they were cleared and not merely never set.
  PrintJobRecord paid = printed();
  paid.amount = 45;
  paid.paidPaise = 4500;
  paid.ticket = QStringLiteral("ticket");
  paid.ticketCode = QStringLiteral("ABCDEFGH");
  paid.refundState = QStringLiteral("failed");
  paid.refundReason = QStringLiteral("queue_purged");
  paid.copies = 2;
  paid.colorMode = QStringLiteral("Black & White");
  paid.duplexMode = QStringLiteral("Double");
  paid.orderSeq = 12;
  paid.reprintRequests = 3;
  QByteArray bytes(64, 'd');
  // This second handle shares the buffer before the move. isSharedWith can then tell whether that
  // same buffer reached the job, which comparing contents could not.
  const QByteArray same = bytes;
  const PendingPrint job = makeFreeReprintJob(paid, {6, 7, 8, 9, 10}, std::move(bytes));
  EXPECT_EQ(job.record.amount, 0.0);
  EXPECT_EQ(job.record.paidPaise, 0);
  EXPECT_TRUE(job.record.ticket.isEmpty() && job.record.ticketCode.isEmpty() && job.record.refundState.isEmpty() &&
              job.record.refundReason.isEmpty());
  // The text and the number list both describe the selection and have to name the same pages. The
  // text lists every page, not the short 6-10 form.
  EXPECT_EQ(job.record.selectedPagesStr, QStringLiteral("6, 7, 8, 9, 10"));
  EXPECT_EQ(job.record.selectedPages, (QList<int>{6, 7, 8, 9, 10}));
  // The paid row said COMPLETED; the new job starts over as QUEUED under the same token and order
  // number.
  EXPECT_EQ(job.record.status, QStringLiteral("QUEUED"));
  EXPECT_EQ(job.record.token, paid.token);
  EXPECT_EQ(job.record.orderSeq, 12);
  EXPECT_EQ(job.record.copies, 2);
  EXPECT_EQ(job.record.duplexMode, QStringLiteral("Double"));
  // Building the job carries the count over as it is and does not use up a request.
  EXPECT_EQ(job.record.reprintRequests, 3);
  EXPECT_TRUE(job.document.isSharedWith(same));  // moved in, not copied
  EXPECT_TRUE(job.freeReprint);
  EXPECT_FALSE(job.jamReprint);
  // The chosen pages travel in the record only; the job's own page list and its digest stay empty.
  EXPECT_TRUE(job.pages.empty() && job.documentDigest.isEmpty());
}

TEST(FreeReprint, StateMessageKeys) {
  QJsonObject o = json(reprintStateJson(QStringLiteral("#T"), ReprintState::Refused, ReprintRefusal::LimitReached, 0,
                                        QString()));
  EXPECT_EQ(o.value("type").toString(), QStringLiteral("REPRINT_STATE"));
  EXPECT_EQ(o.value("state").toString(), QStringLiteral("refused"));
  EXPECT_EQ(o.value("reason").toString(), QStringLiteral("limit_reached"));
  EXPECT_EQ(o.value("requestsLeft").toInt(-1), 0);
  EXPECT_FALSE(o.contains("pages"));

  // QJsonObject keeps its keys sorted, so the whole text can be compared. Busy is passed in but no
  // reason appears, because a reason goes out only with the refused state.
  EXPECT_EQ(reprintStateJson(QStringLiteral("#T"), ReprintState::Pending, ReprintRefusal::Busy, 5,
                             QStringLiteral("1-3,5")),
            QStringLiteral(
                R"({"pages":"1-3,5","requestsLeft":5,"state":"pending","token":"#T","type":"REPRINT_STATE"})"));
  // A count of -1 means unknown: the key is left out, so the phone never sees a negative number.
  o = json(reprintStateJson(QStringLiteral("#T"), ReprintState::Refused, ReprintRefusal::NotAllowed, -1, QString()));
  EXPECT_FALSE(o.contains("requestsLeft"));
  EXPECT_EQ(o.value("reason").toString(), QStringLiteral("not_allowed"));
  // A state outside the known ones goes out as refused, and None adds no reason key.
  o = json(reprintStateJson(QStringLiteral("#T"), static_cast<ReprintState>(9), ReprintRefusal::None, 1, QString()));
  EXPECT_EQ(o.value("state").toString(), QStringLiteral("refused"));
  EXPECT_FALSE(o.contains("reason"));

  // The quote and the backslash must be escaped in the message, or the token would not come back
  // unchanged after parsing.
  const QString odd = QStringLiteral("#T\"\\x");
  EXPECT_EQ(json(reprintStateJson(odd, ReprintState::Printed, ReprintRefusal::None, 2, QString())).value("token").toString(),
            odd);
  // Both cast values still yield a word that can be sent, the same one NotAllowed uses.
  EXPECT_STREQ(reprintRefusalWire(static_cast<ReprintRefusal>(-1)), "not_allowed");
  EXPECT_STREQ(reprintRefusalWire(static_cast<ReprintRefusal>(14)), "not_allowed");
}

TEST(FreeReprint, BannerSentences) {
  const QString dash(QChar(0x2013)), times(QChar(0x00D7));
  PrintJobRecord r = printed();
  // The day of the month, 30, followed by the sequence number 7 as two digits makes order 3007.
  r.orderDay = QStringLiteral("2026-01-30");
  r.orderSeq = 7;
  r.copies = 2;
  r.colorMode = QStringLiteral("Black & White");
  r.duplexMode = QStringLiteral("Single");
  r.reprintRequests = 2;
  // Five pages on one side each, times two copies, is 10 sheets.
  EXPECT_EQ(reprintBannerText(r, {6, 7, 8, 9, 10}),
            "Order 3007 reports a print problem: reprint pages 6" + dash + "10 " + times +
                " 2 copies, B&W, single-sided (10 sheets). Request 2 of 8. Not charged.");
  r.colorMode = QStringLiteral("Color");
  r.duplexMode = QStringLiteral("Double");
  r.reprintRequests = 8;
  // Double-sided, five pages need three sheets because the last has an empty back; two copies make
  // 6. Pages 1 to 3 join into a range, while 5 and 9 stay single.
  EXPECT_EQ(reprintBannerText(r, {1, 2, 3, 5, 9}),
            "Order 3007 reports a print problem: reprint pages 1" + dash + "3, 5, 9 " + times +
                " 2 copies, colour, double-sided (6 sheets). Request 8 of 8. Not charged.");
  // With no order day or number the sentence names the token. Its %1 must come out as typed, so
  // the token must not act as a placeholder when the text is filled in. This row also covers the
  // singular page, copy and sheet.
  PrintJobRecord plain;
  plain.token = QStringLiteral("#TRK-%1X");
  plain.colorMode = QStringLiteral("Black & White");
  plain.duplexMode = QStringLiteral("Double");
  plain.reprintRequests = 1;
  EXPECT_EQ(reprintBannerText(plain, {4}),
            "#TRK-%1X reports a print problem: reprint page 4 " + times +
                " 1 copy, B&W, double-sided (1 sheet). Request 1 of 8. Not charged.");
}

TEST(ReprintBook, CapsHandOverAndLapse) {
  ReprintBook book;
  EXPECT_EQ(book.add(reprintHold("#A", 40 * kMiB)), ReprintRefusal::None);
  qint64 before = reprintBytesZeroed();
  // 40 + 30 MiB would pass the 64 MiB total.
  EXPECT_EQ(book.add(reprintHold("#B", 30 * kMiB)), ReprintRefusal::Busy);
  EXPECT_EQ(reprintBytesZeroed() - before, 30 * kMiB);  // the refused document is zeroed
  // One byte would fit, so it is the token already held that refuses this one. The 40 MiB document
  // stays as it was.
  EXPECT_EQ(book.add(reprintHold("#A", 1)), ReprintRefusal::PendingExists);
  EXPECT_EQ(book.bytesHeld(), 40 * kMiB);
  EXPECT_EQ(book.add(reprintHold("#C", 24 * kMiB)), ReprintRefusal::None);  // exactly 64 MiB in all
  EXPECT_EQ(book.add(reprintHold("#D", 1)), ReprintRefusal::Busy);
  book.clear();
  for (const char* t : {"#A", "#B", "#C", "#D"}) EXPECT_EQ(book.add(reprintHold(t, 1)), ReprintRefusal::None);
  // Only four bytes are held, so this refusal comes from the second cap, four holds at a time.
  EXPECT_EQ(book.add(reprintHold("#E", 1)), ReprintRefusal::Busy);

  // Approval takes a hold out of the ten-minute lapse; #C has to outlive the other three, which
  // stay pending.
  book.find(QStringLiteral("#C"))->phase = ReprintHold::Phase::Approved;
  std::vector<ReprintHold> lapsed;
  // The holds were made at 1000 and last 600000 ms, so 600999 is one millisecond early and 601000
  // is the first moment they lapse.
  book.expire(600999, &lapsed);
  EXPECT_TRUE(lapsed.empty());
  before = reprintBytesZeroed();
  book.expire(601000, &lapsed);
  ASSERT_EQ(lapsed.size(), 3u);
  EXPECT_EQ(reprintBytesZeroed() - before, 3);
  // Lapsed holds are handed back with their record, so the caller can still tell whose they were,
  // but with the document already wiped.
  EXPECT_TRUE(lapsed[0].bytes.isEmpty());
  EXPECT_EQ(lapsed[0].record.token, QStringLiteral("#A"));
  ASSERT_EQ(book.holds().size(), 1u);
  EXPECT_EQ(book.holds()[0].record.token, QStringLiteral("#C"));

  ASSERT_EQ(book.add(reprintHold("#G", 8)), ReprintRefusal::None);
  ReprintHold got;
  // Old content in the target must be replaced: 8 bytes are expected, not these 3 and not 11.
  got.bytes = QByteArray(3, 'o');
  EXPECT_TRUE(book.take(QStringLiteral("#G"), &got));
  EXPECT_EQ(got.bytes.size(), 8);
  EXPECT_FALSE(book.take(QStringLiteral("#G"), &got));
  ASSERT_EQ(book.add(reprintHold("#H", 8)), ReprintRefusal::None);
  before = reprintBytesZeroed();
  // With nowhere to hand the document to, take still removes the hold and zeroes its 8 bytes.
  EXPECT_TRUE(book.take(QStringLiteral("#H"), nullptr));
  EXPECT_EQ(reprintBytesZeroed() - before, 8);
  EXPECT_FALSE(book.drop(QStringLiteral("#H")));
}

TEST(ReprintBook, DestructorZeroesWhatItHolds) {
  const qint64 before = reprintBytesZeroed();
  {
    ReprintBook book;
    book.add(reprintHold("#A", 100));
    PrintedCopyBook copies;
    copies.keep(QStringLiteral("#B"), QByteArray(50, 'c'), QString(), 0);
  }
  // Read after the scope has closed, so both destructors have run: 100 + 50 bytes.
  EXPECT_EQ(reprintBytesZeroed() - before, 150);
}

TEST(PrintedCopyBook, EvictionByLastUse) {
  PrintedCopyBook book;
  // Sixteen copies are the most the book holds. All get the same time, so the next one has to
  // settle a tie.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(book.keep(QStringLiteral("#%1").arg(i), QByteArray(1, 'c'), QString(), 5));
  ASSERT_TRUE(book.keep(QStringLiteral("#16"), QByteArray(1, 'c'), QString(), 5));
  ASSERT_EQ(book.copies().size(), 16u);
  EXPECT_FALSE(book.find(QStringLiteral("#0")));  // equal times: the first kept goes
  EXPECT_TRUE(book.find(QStringLiteral("#1")) && book.find(QStringLiteral("#16")));
  book.clear();

  ASSERT_TRUE(book.keep(QStringLiteral("#X"), QByteArray(30 * kMiB, 'c'), QString(), 1000));
  ASSERT_TRUE(book.keep(QStringLiteral("#Y"), QByteArray(30 * kMiB, 'c'), QString(), 1000));
  // Touching #X makes #Y the least recently used. #Z would bring the total to 70 MiB, so #Y goes
  // and 30 + 10 = 40 MiB remain.
  EXPECT_TRUE(book.touch(QStringLiteral("#X"), 2000));
  EXPECT_FALSE(book.touch(QStringLiteral("#none"), 2000));
  ASSERT_TRUE(book.keep(QStringLiteral("#Z"), QByteArray(10 * kMiB, 'c'), QString(), 3000));
  EXPECT_TRUE(book.find(QStringLiteral("#X")));
  EXPECT_FALSE(book.find(QStringLiteral("#Y")));
  EXPECT_EQ(book.bytesHeld(), 40 * kMiB);
}

TEST(PrintedCopyBook, RefusalsReplacementCopyOutAndExpiry) {
  PrintedCopyBook book;
  // A small witness: the oversized copy that follows must be refused without pushing this one out.
  book.keep(QStringLiteral("#K"), QByteArray(4, 'k'), QString(), 0);
  qint64 before = reprintBytesZeroed();
  EXPECT_FALSE(book.keep(QStringLiteral("#BIG"), QByteArray(static_cast<int>(kPrintedCopyBytesCap) + 1, 'c'),
                         QString(), 0));
  // A refused document is zeroed as well, so the caller does not get it back.
  EXPECT_EQ(reprintBytesZeroed() - before, kPrintedCopyBytesCap + 1);
  EXPECT_TRUE(book.find(QStringLiteral("#K")));  // evicts nothing
  // Neither an empty token nor an empty document is kept.
  EXPECT_FALSE(book.keep(QString(), QByteArray(4, 'c'), QString(), 0));
  EXPECT_FALSE(book.keep(QStringLiteral("#E"), QByteArray(), QString(), 0));

  book.keep(QStringLiteral("#R"), QByteArray(32, 'r'), QStringLiteral("check"), 0);
  before = reprintBytesZeroed();
  // Keeping the same token again replaces the copy; the old 32 bytes are zeroed, not the new 3.
  book.keep(QStringLiteral("#R"), QByteArray(3, 'n'), QStringLiteral("check2"), 0);
  EXPECT_EQ(reprintBytesZeroed() - before, 32);
  // Filled in beforehand to show that a miss leaves check alone and that a hit replaces the
  // contents of both and does not append.
  std::vector<unsigned char> out{1, 2};
  std::string check = "old";
  EXPECT_FALSE(book.copyOut(QStringLiteral("#none"), &out, &check));
  EXPECT_EQ(check, "old");
  ASSERT_TRUE(book.copyOut(QStringLiteral("#R"), &out, &check));
  EXPECT_EQ(out, (std::vector<unsigned char>{'n', 'n', 'n'}));
  EXPECT_EQ(check, "check2");
  // copyOut leaves the book's own document in place, so it can be reprinted again.
  EXPECT_EQ(book.find(QStringLiteral("#R"))->bytes, QByteArray(3, 'n'));

  book.clear();
  book.keep(QStringLiteral("#1"), QByteArray(1, 'a'), QString(), 1000);
  book.keep(QStringLiteral("#2"), QByteArray(1, 'a'), QString(), 2000);
  // A copy lasts 1800000 ms, 30 minutes, from its last use. #1 goes at 1801000, when #2 is still
  // 1000 ms short of that.
  EXPECT_EQ(book.expire(1000 + 1799999), 0);
  EXPECT_EQ(book.expire(1000 + 1800000), 1);
  EXPECT_FALSE(book.find(QStringLiteral("#1")));
  EXPECT_TRUE(book.find(QStringLiteral("#2")));
}

TEST(WipeReprintBytes, ZeroesOnlyTheLastHolder) {
  PrintedCopyBook book;
  const QByteArray other(32, 's');
  // The book and other now share one buffer. Zeroing it on release would destroy the text that
  // other still holds, so nothing is zeroed or counted.
  book.keep(QStringLiteral("#S"), other, QString(), 0);
  qint64 before = reprintBytesZeroed();
  EXPECT_TRUE(book.release(QStringLiteral("#S")));
  EXPECT_EQ(reprintBytesZeroed(), before);
  EXPECT_EQ(other, QByteArray(32, 's'));
  EXPECT_FALSE(book.release(QStringLiteral("#S")));
  book.keep(QStringLiteral("#O"), QByteArray(64, 'o'), QString(), 0);
  before = reprintBytesZeroed();
  EXPECT_TRUE(book.release(QStringLiteral("#O")));
  EXPECT_EQ(reprintBytesZeroed() - before, 64);

  static const char raw[] = "0123456789";
  // fromRawData makes no copy, so the array points straight at the constant text. Writing through
  // a QByteArray detaches it first, which is why raw survives although 10 bytes are counted.
  QByteArray view = QByteArray::fromRawData(raw, 10);
  before = reprintBytesZeroed();
  wipeReprintBytes(view);
  EXPECT_TRUE(view.isEmpty());
  EXPECT_EQ(std::string(raw), "0123456789");
  EXPECT_EQ(reprintBytesZeroed() - before, 10);

  // A literal is static data, not a buffer of its own: the array is emptied, but nothing is zeroed
  // and the count stays.
  QByteArray literal = QByteArrayLiteral("static!");
  before = reprintBytesZeroed();
  wipeReprintBytes(literal);
  EXPECT_TRUE(literal.isEmpty());
  EXPECT_EQ(reprintBytesZeroed(), before);
  QByteArray empty;
  wipeReprintBytes(empty);
  EXPECT_EQ(reprintBytesZeroed(), before);
}

}  // namespace
