/*
 * Runs the app's own activation self-test and checks its return value and its log; the exact PASS
 * count catches a rule that silently stopped running.
 */
#include <gtest/gtest.h>

#include "core/printer_node_app.h"
#include "support/log_capture.h"

TEST(ActivationSelfTest, AllRulesHoldOnRealNodes) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runActivationSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[ActivationSelfTest] PASS "), 47);
  EXPECT_EQ(log.countPrefix("[ActivationSelfTest] FAIL "), 0);
  EXPECT_EQ(log.count("[ActivationSelfTest] PASS revoked: a leftover enrolment code is NOT spent"), 1);
}
