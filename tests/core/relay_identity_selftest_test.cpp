#include <gtest/gtest.h>

#include <string>

#include "core/printer_node_app.h"
#include "support/log_capture.h"

TEST(RelayIdentitySelfTest, AllRulesHoldOnAScratchNode) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runRelayIdentitySelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[RelayIdentitySelfTest] PASS "), 21);
  for (const std::string& line : log.texts())
    EXPECT_EQ(line.rfind("[RelayIdentitySelfTest] FAIL ", 0), std::string::npos) << line;
  EXPECT_EQ(log.count("[RelayIdentitySelfTest] PASS E2EE_READY carries an idSig over P1"), 1);
}
