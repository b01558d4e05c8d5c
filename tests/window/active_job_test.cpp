/*
 * Drives the progress record of the active print job with chosen times and checks the percentage
 * it gives. The time is passed in as an argument, so these progress tests need no waiting: a job
 * starts at kT0 and later calls get kT0 plus an offset. Stalls are booked by hand in the record's
 * fields, while pass changes and the last byte go through its methods. The rest covers the two
 * free helpers for pass boundaries and learned speed, and the self-test both alone and within the
 * node's full run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/log_capture.h"
#include "support/test_support.h"
#include "window/active_job.h"

namespace {

// Must not be 0, since a start time of 0 means the job has not started.
constexpr qint64 kT0 = 1767225600000;

ActiveJobProgress running(qint64 estimateMs) {
  ActiveJobProgress c;
  c.token = QStringLiteral("#TRK-1");
  c.startedAtMs = kT0;
  c.estimateMs = estimateMs;
  return c;
}

qint64 at(qint64 ms) { return kT0 + ms; }

TEST(ActiveJobProgress, StartsCleared) {
  const ActiveJobProgress c;
  EXPECT_TRUE(c.token.isEmpty() && c.fileName.isEmpty() && c.printerName.isEmpty() && c.owner.isEmpty());
  EXPECT_EQ(c.sheets, 0);
  EXPECT_EQ(c.copies, 1);
  EXPECT_EQ(c.pagesHandedOver, -1);
  EXPECT_EQ(c.lastPhonePercent, -1);
  EXPECT_EQ(c.startedAtMs + c.estimateMs + c.stalledMs + c.stallStartedAtMs + c.lastByteElapsedMs, 0);
  EXPECT_TRUE(c.passPages.empty());
  EXPECT_FALSE(c.paperTurn || c.duplex);
  EXPECT_EQ(c.msPerSheet, 0.0);
  EXPECT_EQ(c.percentAt(at(5000)), 0);
}

TEST(ActiveJobProgress, OnePassFollowsTheClockUpTo95) {
  // The percentage is elapsed time over the estimate, held at 95: 9999 of 10000 ms would be 99 but
  // gives 95. A clock that reads earlier than the start gives 0.
  const ActiveJobProgress c = running(10000);
  const struct {
    qint64 ms;
    int want;
  } cases[] = {{0, 0}, {2500, 25}, {5000, 50}, {9999, 95}, {10000, 95}, {600000, 95}, {-5000, 0}};
  for (const auto& k : cases) EXPECT_EQ(c.percentAt(at(k.ms)), k.want) << k.ms;
  // Truncated, not rounded: 1999 ms of 10000 is 19.99 %.
  EXPECT_EQ(c.percentAt(at(1999)), 19);
  // Without an estimate there is nothing to measure against, and an empty token means no job, so
  // both stay at 0.
  EXPECT_EQ(running(0).percentAt(at(5000)), 0);
  ActiveJobProgress idle = running(10000);
  idle.token.clear();
  EXPECT_EQ(idle.percentAt(at(5000)), 0);
}

TEST(ActiveJobProgress, AStallHoldsTheBarAndItResumesWithoutAJump) {
  ActiveJobProgress c = running(10000);
  c.stallStartedAtMs = at(2000);
  EXPECT_EQ(c.percentAt(at(2000)), 20);
  EXPECT_EQ(c.percentAt(at(9000)), 20);
  // Ending a stall takes both steps: add its length to stalledMs, then zero its start. Adding 7000
  // leaves 2000 ms of running time at 9000, still 20 %, and 4000 ms at 11000, so 40 %.
  c.stalledMs += at(9000) - c.stallStartedAtMs;
  c.stallStartedAtMs = 0;
  EXPECT_EQ(c.stalledMs, 7000);
  EXPECT_EQ(c.percentAt(at(9000)), 20);
  EXPECT_EQ(c.percentAt(at(11000)), 40);
}

TEST(ActiveJobProgress, PlansOfFewerThanTwoPassesOrNoPagesAreOnePass) {
  // None of these has two passes with pages to share out, so the plan is dropped and the job keeps
  // one span from 0 to 100.
  for (const std::vector<int>& plan : {std::vector<int>{4}, std::vector<int>{}, std::vector<int>{0, 0},
                                       std::vector<int>{-3, 0}}) {
    ActiveJobProgress c = running(10000);
    c.planPasses(plan);
    EXPECT_TRUE(c.passPages.empty()) << plan.size();
    EXPECT_EQ(c.percentAt(at(2500)), 25);
    EXPECT_EQ(c.passFromPercent(), 0);
    EXPECT_EQ(c.passToPercent(), 100);
  }
  // A plan with one negative entry still counts its positive pages.
  ActiveJobProgress c = running(10000);
  c.planPasses({-1, 2});
  EXPECT_EQ(c.passPages.size(), 2u);
}

TEST(ActiveJobProgress, ManualDuplexTwoAndTwo) {
  ActiveJobProgress c = running(10000);
  // Each pass gets a share of the bar and of the estimate by its pages: 2 of 4 is 0 to 50 and 5000
  // ms. So 2500 ms is half the fronts, 25 %, and stopping at 95 % of the pass gives 47.
  c.planPasses({2, 2});
  EXPECT_EQ(c.percentAt(at(2500)), 25);
  EXPECT_EQ(c.percentAt(at(60000)), 47);  // the fronts never reach the boundary on the clock alone
  c.lastDataSent(at(4000));               // the fronts' last byte is not the job's
  EXPECT_EQ(c.lastByteElapsedMs, 0);
  c.passLeftSpooler(1, at(6000));
  c.stallStartedAtMs = at(6000);  // the paper turn
  EXPECT_EQ(c.currentPass, 1);
  EXPECT_EQ(c.passFromPercent(), 50);
  EXPECT_EQ(c.percentAt(at(6000)), 50);
  EXPECT_EQ(c.percentAt(at(300000)), 50);
  c.stalledMs += at(300000) - c.stallStartedAtMs;
  c.stallStartedAtMs = 0;
  // The turn took 294000 ms, so 8500 ms have run. The backs began at 6000, which leaves 2500 of
  // their 5000 ms: half of the span from 50 to 100, so 75.
  EXPECT_EQ(c.percentAt(at(302500)), 75);
  // None of these reports moves the job: a repeated 1 must not restart the backs, and no pass
  // follows the last one.
  c.passLeftSpooler(1, at(302500));
  c.passLeftSpooler(2, at(302500));
  c.passLeftSpooler(9, at(302500));
  EXPECT_EQ(c.currentPass, 1);
  EXPECT_EQ(c.percentAt(at(302500)), 75);
  EXPECT_EQ(c.percentAt(at(900000)), 95);
  // On the last pass the last byte does count for the job and lifts the bar to 95; the clock alone
  // would give 80 here.
  c.lastDataSent(at(303000));
  EXPECT_EQ(c.percentAt(at(303000)), 95);
}

TEST(ActiveJobProgress, TwoAndOneSplitAt66) {
  ActiveJobProgress c = running(9000);
  c.planPasses({2, 1});
  c.passLeftSpooler(1, at(7000));
  // 2 of 3 pages is 66.67 %, truncated, and the second pass starts exactly at that edge.
  EXPECT_EQ(c.passFromPercent(), 66);
  EXPECT_EQ(c.percentAt(at(7000)), 66);
}

TEST(ActiveJobProgress, TheLastByteSetsTheBarAndTheLearnedDuration) {
  ActiveJobProgress c = running(30000);
  EXPECT_EQ(c.percentAt(at(6000)), 20);
  EXPECT_EQ(c.learnableElapsedMs(at(4000)), 4000);
  c.lastDataSent(at(6000));
  EXPECT_EQ(c.percentAt(at(6000)), 95);
  // Only the first report counts, so 6000 stays and the wait up to 26000 is kept out of the
  // learned time.
  c.lastDataSent(at(20000));
  EXPECT_EQ(c.lastByteElapsedMs, 6000);
  EXPECT_EQ(c.learnableElapsedMs(at(26000)), 6000);

  ActiveJobProgress early = running(30000);
  early.lastDataSent(at(0));  // at once: still "sent", never 0
  EXPECT_EQ(early.lastByteElapsedMs, 1);

  ActiveJobProgress unstarted = running(30000);
  unstarted.startedAtMs = 0;
  EXPECT_EQ(unstarted.learnableElapsedMs(at(4000)), 0);
  ActiveJobProgress idle;
  idle.lastDataSent(at(4000));
  EXPECT_EQ(idle.lastByteElapsedMs, 0);
  EXPECT_EQ(idle.learnableElapsedMs(at(4000)), 0);
}

TEST(ActiveJobProgress, ClearLeavesNothingOfTheJob) {
  ActiveJobProgress c = running(10000);
  c.owner = QStringLiteral("phone-1");
  c.duplex = true;
  c.msPerSheet = 2500;
  c.planPasses({2, 2});
  c.stalledMs = 500;
  // The job must be on its last pass before lastDataSent records anything; in the other order that
  // field would still be 0 and prove nothing about clear.
  c.passLeftSpooler(1, at(5000));
  c.lastDataSent(at(8000));
  c.paperTurn = true;
  c.lastPhonePercent = 42;
  c.lastPhoneStatus = QStringLiteral("PAUSED");
  c.stallStartedAtMs = at(9000);
  c.clear();
  EXPECT_TRUE(c.token.isEmpty() && c.owner.isEmpty() && c.lastPhoneStatus.isEmpty() && c.passPages.empty());
  EXPECT_EQ(c.pagesHandedOver, -1);
  EXPECT_EQ(c.lastPhonePercent, -1);
  EXPECT_EQ(c.stalledMs + c.stallStartedAtMs + c.lastByteElapsedMs + c.passStartElapsedMs, 0);
  EXPECT_EQ(c.currentPass, 0);
  EXPECT_FALSE(c.paperTurn || c.duplex);
  EXPECT_EQ(c.msPerSheet, 0.0);
  EXPECT_EQ(c.percentAt(at(5000)), 0);
}

TEST(ActiveJobProgress, PassBoundaries) {
  // The share of pages done, truncated: 4 of 7 is 57. Results are held to 0 and 100, and a total
  // of 0 or less gives 0. The last row needs wide arithmetic, as 100 times that count overflows an
  // int.
  const struct {
    int done, total, want;
  } cases[] = {{2, 4, 50}, {4, 7, 57}, {3, 0, 0}, {0, 4, 0}, {9, 4, 100}, {-1, 4, 0}, {2, -4, 0},
               {2147483647, 2147483647, 100}};
  for (const auto& k : cases) EXPECT_EQ(passBoundaryPercent(k.done, k.total), k.want) << k.done << "/" << k.total;
}

TEST(ActiveJobProgress, BlendedSpeeds) {
  // The result is 0.7 of the old speed plus 0.3 of the measured time per sheet, held between 800
  // and 25000: 20000 ms over 4 sheets is 5000, so 1750 + 1500 = 3250. Fewer than one sheet counts
  // as one. The sample itself is not limited: 27000 enters whole and gives 16800 + 8100 = 24900.
  const struct {
    double old;
    qint64 elapsed;
    int sheets;
    double want;
  } cases[] = {{2500, 10000, 4, 2500}, {2500, 20000, 4, 3250},      {2500, 1, 1, 1750.3},
               {1000, 0, 1, 800},      {20000, 100000, 1, 25000},   {2500, 5000, 0, 3250},
               {2500, 5000, -3, 3250}, {24000, 27000, 1, 24900}};
  for (const auto& k : cases)
    EXPECT_NEAR(blendLearnedSpeed(k.old, k.elapsed, k.sheets), k.want, 1e-9) << k.old << " " << k.elapsed;
  // An old value that is not a number comes out as the upper limit and does not spread into later
  // blends.
  EXPECT_EQ(blendLearnedSpeed(std::nan(""), 1000, 1), 25000.0);
}

TEST(ActiveJobSelfTest, EveryRuleHolds) {
  tw_test::LogCapture log;
  EXPECT_EQ(runActiveJobSelfTest(), 0);
  EXPECT_EQ(log.count("[ActiveJobSelfTest] FAILED: "), 0);
  // An exact count, so a check added to or removed from the self-test must change it too.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[ActiveJobSelfTest] PASS "), 28);
  for (const char* sentence :
       {"reaching the estimate stops at 95%", "and the bar does NOT jump forward to catch up",
        "the fronts stop short of 50 on the clock alone: only the spooler says they are out",
        "and the last pass is never advanced past: COMPLETED is what reaches 100",
        "the speed is learned to the last byte sent (6 s), not to COMPLETED (26 s)",
        "a boundary never divides by zero or passes 100"})
    EXPECT_TRUE(log.has(Logger::INFO, std::string("[ActiveJobSelfTest] PASS ") + sentence)) << sentence;
  EXPECT_TRUE(log.has(Logger::INFO, "[ActiveJobSelfTest] all progress-pacing rules hold"));
}

// The node's full run carries it in its place, after the jobs database's.
TEST(ActiveJobSelfTest, WiredIntoTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runActiveJobSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[ActiveJobSelfTest] FAILED"), std::string::npos);
  const std::size_t jobsDb = log.find("[JobsDbSelfTest] a job survives the round trip");
  const std::size_t summary = log.find("[ActiveJobSelfTest] all progress-pacing rules hold");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // summary would otherwise pass as coming later.
  ASSERT_NE(jobsDb, std::string::npos);
  ASSERT_NE(summary, std::string::npos);
  EXPECT_LT(jobsDb, summary);
}

}  // namespace
