/*
 * Runs the node's built-in claim self-test on three data folders and checks both its return value,
 * 0 when the rules hold, and the PASS or FAILED lines it logs. A fresh folder gives a node with a
 * key, a folder whose key no longer opens gives a keyless one, and a null folder name counts as a
 * failure.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/printer_node_app.h"
#include "platform/data_protection.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/test_support.h"

namespace {

NodeConfig nowhere() { return NodeTestAccess::nowhereConfig(); }

}  // namespace

TEST(ClaimAdoptSelfTest, NodeWithAKeyHoldsRulesOneToNine) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runClaimAdoptSelfTest(nowhere(), QString::fromStdString(tw_test::makeTempDir("claim"))),
            0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[ClaimAnnouncerSelfTest] PASS "), 9);
  EXPECT_EQ(log.count("[ClaimAnnouncerSelfTest] PASS without an identity key"), 0);
}

TEST(ClaimAdoptSelfTest, KeylessNodeHoldsTheKeylessRule) {
  // The block below destroys the first node before the key file is renamed, and the self-test then
  // reuses the same folder.
  const QString dir = QString::fromStdString(tw_test::makeTempDir("claim"));
  { PrinterNodeApp sealer(nowhere(), dir); }
  // Another user key file: the sealed identity key no longer opens.
  ASSERT_EQ(std::rename(platform::userDataKeyPath().c_str(), (platform::userDataKeyPath() + ".old").c_str()), 0);
  // Capturing starts after the sealing node is gone, so its log lines are not counted.
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runClaimAdoptSelfTest(nowhere(), dir), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[ClaimAnnouncerSelfTest] PASS "), 2);
  EXPECT_EQ(log.count(Logger::INFO,
                      "[ClaimAnnouncerSelfTest] PASS without an identity key the node has no device code and signs "
                      "nothing"),
            1);
}

TEST(ClaimAdoptSelfTest, NoScratchFolderIsOneFailure) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runClaimAdoptSelfTest(nowhere(), QString()), 1);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[ClaimAnnouncerSelfTest] FAILED: "), 1);
}
