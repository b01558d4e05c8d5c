/*
 * Compares the names returned by selfTestNames() with a literal list, entry by entry. It calls
 * none of the self-tests listed, so it guards the list itself and says nothing of their results.
 * Adding, dropping, renaming or moving a self-test needs the same change here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/selftest_runner.h"

// The full run's names and order are fixed: callers and logs rely on them.
TEST(SelfTestRunner, RunsTheFiftyFiveInTheirOrder) {
  // Some names carry a class or namespace prefix and others none. The prefix is part of the
  // compared string, so "SecureStore::runSelfTest" and "IdentityKey::runSelfTest" stay apart.
  const std::vector<std::string> expected = {
      "runPrintSelfTest", "runDirectPrintSelfTest", "runPrintQueueSelfTest", "runJobIntakeSelfTest",
      "runJobsDbSelfTest", "runActiveJobSelfTest", "runSpoolPassSelfTest", "runSpoolWatchSelfTest",
      "runJobCardSelfTest", "runGuiWatchdogSelfTest", "runJobStatusSelfTest", "runJamRemedySelfTest",
      "runStagedJobsSelfTest", "NodeTelemetry::runNodeTelemetrySelfTest", "runPrinterChoiceSelfTest",
      "runPrinterRegistrySelfTest", "runPrinterIdentitySelfTest", "PrinterNodeApp::runPrinterSwitchSelfTest",
      "runAutoRefundSelfTest", "runRefundFixtureSelfTest", "runOrderNumberFixtureSelfTest",
      "runPrintTicketSelfTest", "runClaimRetrySelfTest", "runUpdatePolicySelfTest", "runUpdateStatementSelfTest",
      "VersionAck::runVersionAckSelfTest", "NodeUsage::runNodeUsageSelfTest", "runPrintSpeedRulesSelfTest",
      "runJobRecoverySelfTest", "runFreeReprintSelfTest", "runReprintFlowSelfTest", "runJobOutboxSelfTest",
      "runRemoteDecisionSelfTest", "runPrinterReasonFixtureSelfTest", "runJobReconcileSelfTest",
      "PrinterNodeApp::runDeliveryLoopSelfTest", "runNodeHealthSelfTest", "Logger::runLogRedactionSelfTest",
      "CrashReport::runCrashReportSelfTest", "SecureStore::runSelfTest", "TlsCaBundle::runSelfTest",
      "IdentityKey::runSelfTest", "runDeviceCodeSelfTest", "runClaimAnnouncerSelfTest", "runNodeIdentitySelfTest",
      "PrinterNodeApp::runActivationSelfTest", "PrinterNodeApp::runTokenRotationSelfTest",
      "PrinterNodeApp::runRelayIdentitySelfTest", "PrinterNodeApp::runTransferBoundsSelfTest",
      "PrinterNodeApp::runCredentialClockSelfTest", "PrinterNodeApp::runSignallingLivenessSelfTest",
      "NativeWebSocketClient::runInboxSelfTest", "runSecureRemoveSelfTest", "PdfRender::runBandFormatSelfTest",
      "runWebRtcManagerSelfTest",
  };
  // Checks the literal before the node's list: an entry lost from it while editing stops the test
  // here, not as a puzzling mismatch below.
  ASSERT_EQ(expected.size(), 55u);
  // Vector equality needs the same length and the same string at each index, so two swapped names
  // fail although the set is unchanged.
  EXPECT_EQ(selfTestNames(), expected);
}
