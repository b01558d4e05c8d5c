// The page rules and the print self-test that states them.
#include <gtest/gtest.h>

#include <string>

#include "jobs/order_number.h"
#include "pipeline/page_rules.h"
#include "pipeline/print_prepare.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Pins the self-test's result, the relative order of a few chosen rules and the total number that
// pass.
TEST(PrintSelfTest, AllRulesHoldInTheirOrder) {
  tw_test::LogCapture log;
  EXPECT_EQ(runPrintSelfTest(), 0);
  EXPECT_EQ(log.countPrefix("[PrintSelfTest] FAIL "), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[PrintSelfTest] 0 failure(s)"));
  const std::vector<std::string> order = {
      "no selection prints every page", "out-of-range numbers are ignored, not fatal",
      "the split follows the SELECTED list, not page numbers",
      "and pages that may be out are never refunded automatically",
      "a driver that reports no DPI falls back to fit-to-page"};
  // Carried from one sentence to the next, so the search only moves forward. A sentence that is
  // missing or out of order runs it to the end, and those after it fail too.
  size_t at = 0;
  const auto lines = log.lines();
  for (const std::string& sentence : order) {
    const std::string want = "[PrintSelfTest] PASS " + sentence;
    while (at < lines.size() && lines[at].second != want) ++at;
    EXPECT_LT(at, lines.size()) << "in order: " << sentence;
  }
  // An exact total: adding or removing a rule in the self-test means changing this number.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[PrintSelfTest] PASS "), 28);
}

TEST(PrintSelfTest, IsTheFirstSummaryOfTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runPrintSelfTest is not part of this build"), std::string::npos);
  const size_t summary = log.find("[PrintSelfTest] 0 failure(s)");
  ASSERT_NE(summary, std::string::npos);
  // Searching backwards from just before the summary leaves out its own " failure(s)" and finds
  // only an earlier one.
  EXPECT_EQ(log.rfind(" failure(s)", summary - 1), std::string::npos) << "no summary comes before it";
}

// Selections are page numbers counted from 1, so {4, -1, 1} gives "d" then "a", in the order
// asked.
TEST(PageRules, SelectionsAndSplits) {
  const QStringList doc = {"a", "b", "c", "d"};
  EXPECT_EQ(selectPages(doc, {3, 3}), QStringList({"c", "c"})) << "a repeated page prints twice";
  EXPECT_EQ(selectPages(doc, {-2, 5, 0}), doc) << "nothing in range means every page";
  EXPECT_EQ(selectPages(doc, {4, -1, 1}), QStringList({"d", "a"}));
  QStringList first = {"kept"}, second;
  // Sides alternate by position in the list: the first, third and fifth entries go to one, the
  // second and fourth to the other.
  splitForManualDuplex({"a", "b", "c", "d", "e"}, &first, &second);
  EXPECT_EQ(first, QStringList({"kept", "a", "c", "e"})) << "appended, not cleared";
  EXPECT_EQ(second, QStringList({"b", "d"}));
}

TEST(PageRules, AFailedPrintIsEndedByThePipelineOnlyBeforeAnyBatch) {
  const FailedAttemptVerdict none = classifyFailedPrintAttempt(0);
  EXPECT_TRUE(none.pipelineEnds);
  EXPECT_EQ(none.outcome, PrintOutcome::render_failed);
  EXPECT_EQ(none.pagesOut, 0);
  const FailedAttemptVerdict after = classifyFailedPrintAttempt(1);
  EXPECT_FALSE(after.pipelineEnds);
  // Compared as a number, so renumbering the outcomes fails here even if the names still match.
  EXPECT_EQ(static_cast<int>(after.outcome), 9);
  EXPECT_STREQ(printOutcomeName(after.outcome), "unknown");
  // Once a batch has gone out, the count is -1 rather than 0, which would claim that no page was
  // printed.
  EXPECT_EQ(after.pagesOut, -1);
  EXPECT_EQ(spoolDocName(QStringLiteral("tok")), QStringLiteral("tarnwick - ") + jobRef(QStringLiteral("tok")));
}

}  // namespace
