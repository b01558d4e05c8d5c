/*
 * Runs the node's relay identity self-test and judges it by its return value and by the log it
 * writes: no FAIL line, and 36 PASS lines at info level. The rule names are cut from the PASS
 * lines in log order, and a few fixed positions pin that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "support/log_capture.h"

TEST(RelayIdentitySelfTest, AllRulesHoldOnAScratchNodeInTheirOrder) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runRelayIdentitySelfTest(), 0);
  const std::string pass = "[RelayIdentitySelfTest] PASS ";
  std::vector<std::string> rules;
  for (const std::string& line : log.texts()) {
    EXPECT_EQ(line.rfind("[RelayIdentitySelfTest] FAIL ", 0), std::string::npos) << line;
    if (line.rfind(pass, 0) == 0) rules.push_back(line.substr(pass.size()));
  }
  EXPECT_EQ(log.countPrefix(Logger::INFO, pass), 36);
  // Stops the test here on a wrong count, before the fixed positions are read.
  ASSERT_EQ(rules.size(), 36u);
  // The scratch node first, then the sessions, the frame policy, and the
  // identity and sign-in rules last.
  EXPECT_EQ(rules.front(), "a scratch directory for the relay identity test");
  EXPECT_EQ(rules[1], "E2EE_READY carries an idSig over P1 (outlet, transfer, both ephemeral keys)");
  EXPECT_EQ(rules[19], "an unencrypted relay header is refused without its file name and holds no upload");
  EXPECT_EQ(rules[26], "the node makes an identity key and its sealed copy gives it back");
  EXPECT_EQ(rules.back(), "a later \"match\" clears the conflict and keeps the key recorded as held");
}
