// Reprint flow decisions over the window's holdings, the ending book and the
// rebroadcast.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <vector>

#include "reprints/reprint_flow.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Checks the decisions around a reprint by handing over queues, holds and rows and comparing the
// verdicts, token lists or messages that come back. ReprintBook holds the requests still open and
// ReprintEndingBook the ones that have ended; the last test joins both into the rebroadcast. The
// helpers build their rows, holds and queue entries with only the fields these rules need. Times
// are offsets from kFlowT, so each limit can be read off the number added to it.
constexpr qint64 kFlowT = 2000000000;
// held() takes a plain character string, so the tests repeat this text there. The two must stay
// equal, or a hold would belong to another job.
const QString kTok = QStringLiteral("#TRK-F");

// Counts as printed even with status FAILED, because printStarted is set; a test that needs a job
// which never started clears it.
PrintJobRecord row(const char* status = "COMPLETED") {
  PrintJobRecord r;
  r.token = kTok;
  r.status = QString::fromLatin1(status);
  r.totalPages = 10;
  r.printStarted = true;
  return r;
}

// pages and pagesText say the same thing in two forms, so change them together. One request is
// used by default, the one this hold stands for.
ReprintHold held(const char* token, ReprintHold::Phase phase, int used = 1) {
  ReprintHold h;
  h.record = row();
  h.record.token = QString::fromLatin1(token);
  h.record.reprintRequests = used;
  h.pages = {2, 3};
  h.pagesText = QStringLiteral("2-3");
  h.atMs = kFlowT;
  h.phase = phase;
  return h;
}

// With 0 bytes the document stays empty, which the displacement rules treat as nothing left to end
// or wipe.
PendingPrint entry(const QString& token, bool freeReprint, int bytes = 0) {
  PendingPrint p;
  p.record.token = token;
  p.freeReprint = freeReprint;
  if (bytes) p.document = QByteArray(bytes, 'd');
  return p;
}

QJsonObject flowJson(const QString& s) { return QJsonDocument::fromJson(s.toUtf8()).object(); }

TEST(ReprintFlow, SelfTestHolds) {
  tw_test::LogCapture log;
  EXPECT_EQ(runReprintFlowSelfTest(), 0);
  EXPECT_EQ(log.count("[ReprintFlowSelfTest] FAILED"), 0);
  EXPECT_GT(log.countPrefix(Logger::INFO, "[ReprintFlowSelfTest] PASS "), 30);
}

// Runs the whole self-test and reads its log, so it also notices a reprint self-test that was
// never called.
TEST(ReprintFlow, TheNodesSelfTestRunPassesTheReprintSelfTests) {
  const std::string log = tw_test::fullSelfTestRunLog();
  // Searching an empty log for failures finds none, so without this stop the loop below would
  // prove nothing.
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.find("[FreeReprintSelfTest] every free-reprint rule holds"), std::string::npos);
  EXPECT_NE(log.find("[JamRemedySelfTest] all jam-remedy rules hold"), std::string::npos);
  EXPECT_NE(log.find("[ReprintFlowSelfTest] PASS "), std::string::npos);
  for (const char* bad : {"[FreeReprintSelfTest] FAILED", "[ReprintFlowSelfTest] FAILED", "[JamRemedySelfTest] FAILED",
                          "runFreeReprintSelfTest is not part", "runReprintFlowSelfTest is not part"})
    EXPECT_EQ(log.find(bad), std::string::npos) << bad;
}

TEST(ReprintFlow, OwnFreeReprintNeverMakesTheJobLive) {
  ReprintBook book;
  book.add(held("#TRK-F", ReprintHold::Phase::Approved));
  std::deque<PendingPrint> queue;
  queue.push_back(entry(kTok, true));
  // The job's own reprint is queued, active and on the card all at once. None of the three may
  // count as the job being live, or its own reprint would make it look busy.
  const ReprintLiveView v = reprintLiveView(queue, entry(kTok, true), kTok, book);
  EXPECT_TRUE(v.queued.empty());
  EXPECT_TRUE(v.active.isEmpty());
  EXPECT_TRUE(v.card.isEmpty());
  EXPECT_FALSE(reprintJobLiveHere(kTok, v, false));
  // The last argument makes the job live by itself, whatever the view says.
  EXPECT_TRUE(reprintJobLiveHere(kTok, v, true));
  EXPECT_FALSE(reprintJobLiveHere(QString(), v, true));  // an empty token is never live

  // An ordinary entry for the same token does count, even with the free one still ahead of it in
  // the queue.
  queue.push_back(entry(kTok, false));
  EXPECT_TRUE(reprintJobLiveHere(kTok, reprintLiveView(queue, PendingPrint(), QString(), book), false));
  ReprintBook pendingOnly;
  pendingOnly.add(held("#TRK-F", ReprintHold::Phase::Pending));
  EXPECT_EQ(reprintLiveView({}, PendingPrint(), kTok, pendingOnly).card, kTok);  // a pending hold is not on the card
}

TEST(ReprintFlow, ApprovalAndRecheck) {
  PrintJobRecord r = row();
  // Eight used is the limit for a new request, but the one being approved is already among the
  // eight, so approval must not refuse it.
  r.reprintRequests = 8;
  EXPECT_EQ(judgeReprintApproval(&r, {1}), ReprintRefusal::None);
  EXPECT_EQ(judgeReprintApproval(&r, {}), ReprintRefusal::PagesInvalid);
  EXPECT_EQ(judgeReprintApproval(nullptr, {1}), ReprintRefusal::UnknownJob);

  struct Case {
    ReprintHold::Phase phase;
    const char* status;
    bool hasRow;
    ReprintRefusal want;
  };
  // A hold that is already printing is left alone, even when its job is collected or its row is
  // gone. Before that, a collected or refunded job ends the hold, and an approved hold without a
  // row is UnknownJob.
  for (const Case& c : std::vector<Case>{
           {ReprintHold::Phase::Approved, "COLLECTED", true, ReprintRefusal::Collected},
           {ReprintHold::Phase::Pending, "COLLECTED", true, ReprintRefusal::Collected},
           {ReprintHold::Phase::Pending, "REFUNDED", true, ReprintRefusal::Refunded},
           {ReprintHold::Phase::Printing, "COLLECTED", true, ReprintRefusal::None},
           {ReprintHold::Phase::Printing, "COLLECTED", false, ReprintRefusal::None},
           {ReprintHold::Phase::Approved, "COMPLETED", true, ReprintRefusal::None},
           {ReprintHold::Phase::Approved, "PRINTING", true, ReprintRefusal::None},  // in_progress does not stand
           {ReprintHold::Phase::Approved, "COMPLETED", false, ReprintRefusal::UnknownJob},
       }) {
    const PrintJobRecord rec = row(c.status);
    EXPECT_EQ(reprintHoldRecheck(held("#TRK-F", c.phase), c.hasRow ? &rec : nullptr), c.want)
        << static_cast<int>(c.phase) << " " << c.status << " " << c.hasRow;
  }
}

TEST(ReprintFlow, EndingMessages) {
  PrintJobRecord r = row();
  r.reprintRequests = 2;
  // Two messages go out: the reprint's own ending, then a progress message that puts the job's
  // status back on the phone. Two requests used leave 6.
  ReprintEndingPlan p = reprintEnding(kTok, true, &r, QStringLiteral("6-10"));
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_TRUE(p.counted);
  EXPECT_EQ(p.requestsLeft, 6);
  EXPECT_EQ(flowJson(p.messages[0]).value("state").toString(), QStringLiteral("printed"));
  EXPECT_EQ(flowJson(p.messages[0]).value("pages").toString(), QStringLiteral("6-10"));
  EXPECT_EQ(p.messages[1],
            QStringLiteral(R"({"jobId":"#TRK-F","percent":100,"status":"COMPLETED","token":"#TRK-F","type":"PRINT_PROGRESS"})"));
  // A row still saying PRINTING goes out as FAILED at 0 percent, so the phone is not left waiting.
  // The failed run is not counted.
  r.status = QStringLiteral("PRINTING");
  p = reprintEnding(kTok, false, &r, QString());
  EXPECT_FALSE(p.counted);
  EXPECT_EQ(flowJson(p.messages[1]).value("status").toString(), QStringLiteral("FAILED"));
  // The default of -1 tells a missing percent from a real 0.
  EXPECT_EQ(flowJson(p.messages[1]).value("percent").toInt(-1), 0);
  // Without a row there is no job status to send and no count to give, so only the ending goes
  // out, without requestsLeft and, for the empty text, without pages.
  p = reprintEnding(kTok, true, nullptr, QString());
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_FALSE(p.counted);
  EXPECT_FALSE(flowJson(p.messages[0]).contains("requestsLeft"));
  EXPECT_FALSE(flowJson(p.messages[0]).contains("pages"));
}

TEST(ReprintFlow, KeepingAndReleasingCopies) {
  // Upper-case hex is accepted as a check value; cutting it to 63 characters below is enough to
  // refuse the copy.
  const QString check(64, QLatin1Char('F'));
  PrintJobRecord failedEarly = row("FAILED");
  failedEarly.printStarted = false;
  const PrintJobRecord failedLate = row("FAILED");
  const PrintJobRecord done = row();
  // A copy is worth keeping only when a reprint could follow: the job ended as COMPLETED, or as
  // FAILED after printing had started. REFUNDED rules a reprint out, and SPOOLED is not an ending.
  EXPECT_TRUE(shouldKeepPrintedCopy(&done, QStringLiteral("COMPLETED"), false, check));
  EXPECT_TRUE(shouldKeepPrintedCopy(&failedLate, QStringLiteral("FAILED"), false, check));
  EXPECT_FALSE(shouldKeepPrintedCopy(&failedEarly, QStringLiteral("FAILED"), false, check));
  EXPECT_FALSE(shouldKeepPrintedCopy(&done, QStringLiteral("COMPLETED"), false, check.left(63)));
  EXPECT_FALSE(shouldKeepPrintedCopy(&done, QStringLiteral("REFUNDED"), false, check));
  EXPECT_FALSE(shouldKeepPrintedCopy(&done, QStringLiteral("SPOOLED"), false, check));

  struct Case {
    const char* status;
    const char* refundState;
    int used;
    const char* word;
  };
  // Seven used requests leave one, so the copy stays; the eighth releases it. " collected" shows
  // that spaces and case are ignored, and a refund state releases the copy even though the status
  // is COMPLETED.
  for (const Case& c : std::vector<Case>{{"COMPLETED", "", 7, "kept"},
                                         {" collected", "", 0, "collected"},
                                         {"REFUNDED", "", 0, "refunded"},
                                         {"COMPLETED", "server", 0, "refunded"},
                                         {"COMPLETED", "", 8, "limit_reached"}}) {
    PrintJobRecord r = row(c.status);
    r.refundState = QString::fromLatin1(c.refundState);
    r.reprintRequests = c.used;
    EXPECT_STREQ(printedCopyReleaseWord(printedCopyReleaseFor(&r)), c.word) << c.status;
  }
  EXPECT_STREQ(printedCopyReleaseWord(printedCopyReleaseFor(nullptr)), "deleted");
  // An unknown value reads as kept, so a bad cast never reports a release.
  EXPECT_STREQ(printedCopyReleaseWord(static_cast<PrintedCopyRelease>(-1)), "kept");
}

TEST(ReprintFlow, BackstopSignOutSuspend) {
  ReprintBook book;
  book.add(held("#AP", ReprintHold::Phase::Approved));
  book.add(held("#PR", ReprintHold::Phase::Printing));
  book.add(held("#PE", ReprintHold::Phase::Pending));
  QMap<QString, qint64> heard;
  // Hearing from #PR a minute after kFlowT moves its limit back by that minute. #AP was never
  // heard from, so its limit runs from the hold's own time.
  heard.insert(QStringLiteral("#PR"), kFlowT + 60000);
  EXPECT_TRUE(reprintHoldsPastBackstop(book, heard, kFlowT + 1679999).empty());
  // The limit is 1680000 ms, 28 minutes, and is reached exactly here for #AP. For #PR it is 60000
  // + 1680000 = 1740000, so one millisecond earlier it is not yet listed.
  EXPECT_EQ(reprintHoldsPastBackstop(book, heard, kFlowT + 1680000), std::vector<QString>{QStringLiteral("#AP")});
  EXPECT_EQ(reprintHoldsPastBackstop(book, heard, kFlowT + 1739999), std::vector<QString>{QStringLiteral("#AP")});
  EXPECT_EQ(reprintHoldsPastBackstop(book, heard, kFlowT + 1740000),
            (std::vector<QString>{QStringLiteral("#AP"), QStringLiteral("#PR")}));
  EXPECT_EQ(reprintHoldsPastBackstop(book, heard, kFlowT + 100000000).size(), 2u);  // never the pending hold

  // On sign-out a pending request expires and an approved one fails. The printing hold is in
  // neither list. Suspending ends only the pending one.
  const ReprintSignOut s = reprintSignOutEndings(book);
  EXPECT_EQ(s.expire, std::vector<QString>{QStringLiteral("#PE")});
  EXPECT_EQ(s.fail, std::vector<QString>{QStringLiteral("#AP")});
  EXPECT_EQ(reprintHoldsEndedOnSuspend(book), std::vector<QString>{QStringLiteral("#PE")});
}

TEST(ReprintFlow, TakingTheQueuedFreeReprint) {
  // The first entry has the wrong token and the second is the paid job itself; only the third
  // matches both the token and the free flag.
  std::deque<PendingPrint> q;
  q.push_back(entry(QStringLiteral("#OTHER"), true, 4));
  q.push_back(entry(kTok, false, 4));
  q.push_back(entry(kTok, true, 4));
  const qint64 before = reprintBytesZeroed();
  EXPECT_TRUE(takeQueuedFreeReprint(q, kTok));
  // Only the removed entry's 4 bytes are zeroed; the other two documents stay whole.
  EXPECT_EQ(reprintBytesZeroed() - before, 4);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].record.token, QStringLiteral("#OTHER"));
  EXPECT_FALSE(q[1].freeReprint);
  EXPECT_FALSE(takeQueuedFreeReprint(q, kTok));
  EXPECT_EQ(q.size(), 2u);
}

TEST(ReprintFlow, DisplacingTheActiveDocument) {
  // The active document waits for its ending only if it is a paid job's, is not empty, has a token
  // and is being replaced by a different job. Each line after this one takes away one of these
  // conditions.
  EXPECT_TRUE(activeDocumentAwaitsEnding(entry(kTok, false, 8), QStringLiteral("#NEXT")));
  EXPECT_FALSE(activeDocumentAwaitsEnding(entry(kTok, false, 0), QStringLiteral("#NEXT")));
  EXPECT_FALSE(activeDocumentAwaitsEnding(entry(kTok, false, 8), kTok));
  EXPECT_FALSE(activeDocumentAwaitsEnding(entry(kTok, true, 8), QStringLiteral("#NEXT")));
  EXPECT_FALSE(activeDocumentAwaitsEnding(entry(QString(), false, 8), QStringLiteral("#NEXT")));
  // A free reprint's document is wiped at once on displacement, the opposite of the paid case
  // above.
  EXPECT_TRUE(activeReprintWipedOnDisplace(entry(kTok, true, 8)));
  EXPECT_FALSE(activeReprintWipedOnDisplace(entry(kTok, true, 0)));
  EXPECT_FALSE(activeReprintWipedOnDisplace(entry(kTok, false, 8)));
}

TEST(ReprintEndingBook, NoteRulesAndBound) {
  ReprintEndingBook book;
  book.note(kTok, ReprintState::Refused, ReprintRefusal::Collected, 3, QString(), 10);
  // Asking for the document is not an ending, and neither are the three live states or an empty
  // token. None of them may overwrite the ending noted at 10.
  book.note(kTok, ReprintState::Refused, ReprintRefusal::NeedDocument, -1, QString(), 20);
  for (ReprintState live : {ReprintState::Pending, ReprintState::Approved, ReprintState::Printing})
    book.note(kTok, live, ReprintRefusal::None, 3, QString(), 30);
  book.note(QString(), ReprintState::Printed, ReprintRefusal::None, 3, QString(), 30);
  ASSERT_EQ(book.endings.size(), 1u);
  EXPECT_EQ(book.endings[0].refusal, ReprintRefusal::Collected);
  EXPECT_EQ(book.endings[0].atMs, 10);
  book.note(kTok, ReprintState::Declined, ReprintRefusal::Busy, 3, QString(), 40);  // a refusal only with refused
  ASSERT_EQ(book.endings.size(), 1u);
  EXPECT_EQ(book.endings[0].state, ReprintState::Declined);
  EXPECT_EQ(book.endings[0].refusal, ReprintRefusal::None);

  book.endings.clear();
  // 266 notes against a bound of 256 push out the ten oldest, #E0 to #E9, so #E10 is now first.
  for (int i = 0; i < 266; ++i)
    book.note(QStringLiteral("#E%1").arg(i), ReprintState::Expired, ReprintRefusal::None, 1, QString(), i);
  ASSERT_EQ(book.endings.size(), 256u);
  EXPECT_EQ(book.endings.front().token, QStringLiteral("#E10"));
  book.note(QStringLiteral("#E10"), ReprintState::Failed, ReprintRefusal::None, 1, QString(), 500);
  EXPECT_EQ(book.endings.size(), 256u);
  EXPECT_EQ(book.endings.back().token, QStringLiteral("#E10"));  // replaced, moved to the end
  EXPECT_EQ(book.endings.front().token, QStringLiteral("#E11"));
}

TEST(ReprintEndingBook, RebroadcastOrderAndResync) {
  ReprintBook holds;
  ReprintEndingBook endings;
  int calls = 0;
  // Stands in for the caller's status lookup and counts how often it is asked.
  const ReprintResync resync = [&calls](const QString&, QString* status) {
    ++calls;
    *status = QStringLiteral("COMPLETED");
    return true;
  };
  EXPECT_TRUE(reprintRebroadcast(holds, endings, kFlowT, resync).empty());

  endings.note(QStringLiteral("#P"), ReprintState::Printed, ReprintRefusal::None, 5, QStringLiteral("2-3"), kFlowT);
  endings.note(QStringLiteral("#D"), ReprintState::Declined, ReprintRefusal::None, 4, QString(), kFlowT);
  // This job also has a pending hold below. The open request wins, so its old failed ending is not
  // sent.
  endings.note(kTok, ReprintState::Failed, ReprintRefusal::None, -1, QString(), kFlowT);
  holds.add(held("#H", ReprintHold::Phase::Approved, 3));
  holds.add(held("#TRK-F", ReprintHold::Phase::Pending));
  std::vector<QString> sent = reprintRebroadcast(holds, endings, kFlowT + 60000, resync);
  // Two holds in the order they were added, then the endings: printed, its progress message, and
  // declined.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(flowJson(sent[0]).value("token").toString(), QStringLiteral("#H"));
  EXPECT_EQ(flowJson(sent[0]).value("state").toString(), QStringLiteral("approved"));
  // 8 minus the 3 used by the hold. For the printed ending the 5 is the number noted with it.
  EXPECT_EQ(flowJson(sent[0]).value("requestsLeft").toInt(), 5);
  EXPECT_EQ(flowJson(sent[1]).value("state").toString(), QStringLiteral("pending"));
  EXPECT_EQ(flowJson(sent[2]).value("state").toString(), QStringLiteral("printed"));
  EXPECT_EQ(flowJson(sent[2]).value("requestsLeft").toInt(), 5);
  EXPECT_EQ(flowJson(sent[3]).value("type").toString(), QStringLiteral("PRINT_PROGRESS"));
  EXPECT_EQ(flowJson(sent[4]).value("state").toString(), QStringLiteral("declined"));
  EXPECT_EQ(calls, 1);  // the hidden failed ending and the declined one ask nothing

  // It fills in a status but returns false. The return value decides, so no progress message is
  // sent and four remain; an empty callback has the same effect.
  const ReprintResync silent = [](const QString&, QString* status) {
    *status = QStringLiteral("COMPLETED");
    return false;
  };
  EXPECT_EQ(reprintRebroadcast(holds, endings, kFlowT + 60000, silent).size(), 4u);
  EXPECT_EQ(reprintRebroadcast(holds, endings, kFlowT + 60000, ReprintResync()).size(), 4u);
  // At 30 minutes the endings are left out although expire has not run yet; the age is checked
  // here as well.
  EXPECT_EQ(reprintRebroadcast(holds, endings, kFlowT + 1800000, resync).size(), 2u);  // only the holds

  // One millisecond early all three endings stay, including the one hidden behind the hold; at the
  // limit they all go.
  endings.expire(kFlowT + 1799999);
  EXPECT_EQ(endings.endings.size(), 3u);
  endings.expire(kFlowT + 1800000);
  EXPECT_TRUE(endings.endings.empty());
}

}  // namespace
