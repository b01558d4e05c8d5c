/*
 * Drives the staging book with hand-built jobs and made-up clock times, so no test here waits on
 * the real clock. Jobs go in through stageJob, and the tests then read the refusal, the payment
 * looks that are due or the jobs an expiry hands back. Times are offsets from one fixed start, so
 * a limit can be tried one millisecond to either side. The module's own self-test is checked too,
 * both run alone and in the log of the full run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payments/staged_jobs.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

const std::int64_t kStagedT = 1789000000000LL;

// The payload really has the asked size, so a job at the cap allocates 70 MiB. The size must fit
// an int.
StagedJob jobOf(const char* token, std::int64_t size) {
  StagedJob j;
  j.record.token = QString::fromLatin1(token);
  j.record.docPages = 4;
  j.digest = QString(64, QLatin1Char('a'));
  j.bytes = QByteArray(int(size), 'x');
  return j;
}

TEST(StagedJobsSelfTest, AllRulesHoldAndTheFullRunLogsThem) {
  {
    tw_test::LogCapture log;
    EXPECT_EQ(runStagedJobsSelfTest(), 0);
    EXPECT_EQ(log.count("[StagedJobsSelfTest] FAILED"), 0);
    EXPECT_EQ(log.count(Logger::INFO, "[StagedJobsSelfTest] all staging rules hold"), 1);
    EXPECT_GT(log.count("[StagedJobsSelfTest] PASS "), 60);
  }
  const std::string run = tw_test::fullSelfTestRunLog();
  EXPECT_NE(run.find("[StagedJobsSelfTest] all staging rules hold"), std::string::npos);
  EXPECT_EQ(run.find("runStagedJobsSelfTest is not part of this build"), std::string::npos);
}

TEST(StagedBook, TheBudgetIsExactAndAStaleJobMakesRoom) {
  StagedBook empty;
  EXPECT_TRUE(stageJob(empty, jobOf("#TRK-CAP", kStagedByteCap), kStagedT));
  EXPECT_EQ(empty.bytesStaged(), 73400320);
  StagedBook other;
  EXPECT_FALSE(stageJob(other, jobOf("#TRK-OVER", kStagedByteCap + 1), kStagedT));
  EXPECT_EQ(canStage(other, QStringLiteral("#TRK-OVER"), 73400321), StageRefusal::OverCap);
  EXPECT_TRUE(other.jobs.empty());

  // A stale 60 MiB job is handed back by the next staging, which holds only the new one.
  StagedBook book;
  // Two jobs of 60 MiB exceed the 70 MiB cap, so the second staging can succeed only if the stale
  // job leaves before the budget is checked.
  ASSERT_TRUE(stageJob(book, jobOf("#TRK-OLD", 60 * 1048576), kStagedT));
  std::vector<StagedJob> expired;
  EXPECT_TRUE(stageJob(book, jobOf("#TRK-NEW", 60 * 1048576), kStagedT + kStagedGraceMs + 1, &expired));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].record.token, QStringLiteral("#TRK-OLD"));
  EXPECT_EQ(expired[0].bytes.size(), 60 * 1048576);
  ASSERT_EQ(book.jobs.size(), 1u);
  EXPECT_EQ(book.jobs[0].record.token, QStringLiteral("#TRK-NEW"));
}

// The book already holds 10 bytes, so a job of exactly the cap, which an empty book accepts, is
// refused here as OverCap.
TEST(StagedBook, RefusalsComeBeforeReadiness) {
  StagedBook book;
  ASSERT_TRUE(stageJob(book, jobOf("#TRK-A", 10), kStagedT));
  struct Case {
    const char* token;
    std::int64_t size;
    bool ready;
    StageRefusal want;
  } cases[] = {
      {"", 10, true, StageRefusal::NoToken},
      {"", 10, false, StageRefusal::NoToken},
      {"#TRK-A", 10, false, StageRefusal::AlreadyStaged},
      {"#TRK-B", kStagedByteCap, false, StageRefusal::OverCap},
      {"#TRK-B", 10, false, StageRefusal::PrinterNotReady},
      {"#TRK-B", 10, true, StageRefusal::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(canStageForShop(book, QString::fromLatin1(c.token), c.size, c.ready), c.want)
        << c.token << " " << c.size << " " << c.ready;
}

TEST(StagedBook, TheFirstLookIsDueAtTenSeconds) {
  StagedBook book;
  ASSERT_TRUE(stageJob(book, jobOf("#TRK-L", 10), kStagedT));
  EXPECT_TRUE(stagedPaymentChecksDue(book, kStagedT + 9999).empty());
  EXPECT_EQ(stagedPaymentChecksDue(book, kStagedT + 10000), std::vector<QString>{QStringLiteral("#TRK-L")});
}

TEST(StagedBook, AMaybeSpentJobIsHeldToTheCeilingEvenWithALookInFlight) {
  StagedBook book;
  ASSERT_TRUE(stageJob(book, jobOf("#TRK-M", 10), kStagedT));
  const QString t = QStringLiteral("#TRK-M");
  ASSERT_TRUE(beginStagedPaymentClaim(book, t));
  PaymentVerdict unanswered;
  unanswered.transient = true;
  unanswered.claimUnanswered = true;
  noteStagedPaymentAnswer(book, t, true, unanswered, stagedAskSent(book));
  abandonStagedPaymentClaim(book, t);
  ASSERT_TRUE(stagedClaimMayBeSpent(book, t));
  // This look starts 100 s before the ceiling and is still unanswered when it comes. At 1200000 ms
  // the job stays; one millisecond later it is lifted regardless.
  ASSERT_TRUE(beginStagedPaymentCheck(book, t, kStagedT + 1100000));

  std::vector<StagedJob> expired;
  expireStagedJobs(book, kStagedT + 1200000, &expired);
  EXPECT_TRUE(expired.empty());
  expireStagedJobs(book, kStagedT + 1200001, &expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].claimMaybeSpent);
  // The doubt about the claim outlives the job: the token is still known after the book has let it
  // go.
  EXPECT_TRUE(stagedLiftedMaybeSpent(book, t));
}

}  // namespace
