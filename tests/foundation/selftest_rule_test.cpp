/*
 * Checks that the self-test logger writes a held rule at INFO and a broken one at ERROR, and that
 * only broken rules add to the caller's failure count.
 */
#include <gtest/gtest.h>

#include "foundation/selftest_rule.h"
#include "support/log_capture.h"

TEST(SelfTestRule, PassLogsInfoFailLogsErrorAndCounts) {
  tw_test::LogCapture log;
  int failures = 0;
  logSelfTestRule(true, "[XSelfTest]", "FAIL", "a held rule", failures, __FILE__, __LINE__);
  EXPECT_EQ(failures, 0);
  // The caller's failure word is printed as given, colon included; a held rule ignores it and
  // prints PASS.
  logSelfTestRule(false, "[XSelfTest]", "FAILED:", "a broken rule", failures, __FILE__, __LINE__);
  logSelfTestRule(false, "[XSelfTest]", "FAIL", "another", failures, __FILE__, __LINE__);
  EXPECT_EQ(failures, 2);
  const std::vector<tw_test::LogCapture::Line> want = {
      {Logger::INFO, "[XSelfTest] PASS a held rule"},
      {Logger::ERROR, "[XSelfTest] FAILED: a broken rule"},
      {Logger::ERROR, "[XSelfTest] FAIL another"},
  };
  EXPECT_EQ(log.lines(), want);
}
