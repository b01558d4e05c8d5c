/*
 * Runs the node's transfer bounds self-test and judges it by its returned failure count and its
 * logged PASS and FAIL lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/printer_node_app.h"
#include "support/log_capture.h"

namespace {

const char kPass[] = "[TransferBoundsSelfTest] PASS ";
const char kFail[] = "[TransferBoundsSelfTest] FAIL ";

TEST(TransferBoundsSelfTest, EveryBuiltRuleHoldsOnAScratchNode) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runTransferBoundsSelfTest(), 0);
  // An exact count, so adding or removing a rule in the self-test means changing this number too.
  EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), 21);
  for (const std::string& line : log.texts()) EXPECT_EQ(line.rfind(kFail, 0), std::string::npos) << line;
  EXPECT_EQ(log.count(std::string(kPass) + "E2EE_HELLO beyond MAX_LIVE_KEYS live sessions is answered E2EE_FAILED"), 1);
}

TEST(TransferBoundsSelfTest, NoScratchFolderIsOneFailureAndEndsTheTest) {
  // Copied into a string first, because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // A folder in which no one, root included, may make a folder.
  setenv("TMPDIR", "/proc", 1);
  tw_test::LogCapture log;
  const int failures = PrinterNodeApp::runTransferBoundsSelfTest();
  // Put back before the checks, so later code in this process does not inherit /proc.
  setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(log.count(Logger::ERROR, std::string(kFail) + "a scratch directory for the bounds test"), 1);
  EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), 4) << "only the rules before the node";
}

}  // namespace
