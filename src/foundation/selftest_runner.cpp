/*
 * Runs the program's self-tests one after another and adds up their failed rules. runAllSelfTests
 * walks the fixed list from selfTests, calls each function present and logs the total. A result of
 * zero therefore needs every entry to have a function and each function to return zero.
 */
#include "foundation/selftest_runner.h"

#include <functional>
#include <string>
#include <vector>

#include "foundation/logger.h"

// Headers of the modules whose self-tests are listed below.
#include "net/native_websocket_client.h"
#include "net/tls_ca_bundle.h"

namespace {

struct SelfTestEntry {
  // Used in the log line for an entry without a function, so it should match the name of the test
  // function.
  const char* name;
  std::function<int()> run;  // empty while the module is not part of this build
};

// The fixed order of the full run. Every entry runs even when earlier ones
// failed. An entry without a function counts as one failed rule, so the exit
// code never claims more than this build checks.
const std::vector<SelfTestEntry>& selfTests() {
  // Built once, on the first call. nullptr gives an empty std::function; to switch an entry on,
  // include its header and put a callable returning the number of failed rules in its place, as
  // the TlsCaBundle and NativeWebSocketClient entries do.
  static const std::vector<SelfTestEntry> list = {
      {"runPrintSelfTest", nullptr},

      {"runDirectPrintSelfTest", nullptr},

      {"runPrintQueueSelfTest", nullptr},

      {"runJobIntakeSelfTest", nullptr},

      {"runJobsDbSelfTest", nullptr},

      {"runActiveJobSelfTest", nullptr},

      {"runSpoolPassSelfTest", nullptr},

      {"runSpoolWatchSelfTest", nullptr},

      {"runJobCardSelfTest", nullptr},

      {"runGuiWatchdogSelfTest", nullptr},

      {"runJobStatusSelfTest", nullptr},

      {"runJamRemedySelfTest", nullptr},

      {"runStagedJobsSelfTest", nullptr},

      {"NodeTelemetry::runNodeTelemetrySelfTest", nullptr},

      {"runPrinterChoiceSelfTest", nullptr},

      {"runPrinterRegistrySelfTest", nullptr},

      {"runPrinterIdentitySelfTest", nullptr},

      {"PrinterNodeApp::runPrinterSwitchSelfTest", nullptr},

      {"runAutoRefundSelfTest", nullptr},

      {"runRefundFixtureSelfTest", nullptr},

      {"runOrderNumberFixtureSelfTest", nullptr},

      {"runPrintTicketSelfTest", nullptr},

      {"runClaimRetrySelfTest", nullptr},

      {"runUpdatePolicySelfTest", nullptr},

      {"runUpdateStatementSelfTest", nullptr},

      {"VersionAck::runVersionAckSelfTest", nullptr},

      {"NodeUsage::runNodeUsageSelfTest", nullptr},

      {"runPrintSpeedRulesSelfTest", nullptr},

      {"runJobRecoverySelfTest", nullptr},

      {"runFreeReprintSelfTest", nullptr},

      {"runReprintFlowSelfTest", nullptr},

      {"runJobOutboxSelfTest", nullptr},

      {"runRemoteDecisionSelfTest", nullptr},

      {"runPrinterReasonFixtureSelfTest", nullptr},

      {"runJobReconcileSelfTest", nullptr},

      {"PrinterNodeApp::runDeliveryLoopSelfTest", nullptr},

      {"runNodeHealthSelfTest", nullptr},

      {"Logger::runLogRedactionSelfTest", nullptr},

      {"CrashReport::runCrashReportSelfTest", nullptr},

      {"SecureStore::runSelfTest", nullptr},

      {"TlsCaBundle::runSelfTest", [] { return TlsCaBundle::runSelfTest(); }},

      {"IdentityKey::runSelfTest", nullptr},

      {"runDeviceCodeSelfTest", nullptr},

      {"runClaimAnnouncerSelfTest", nullptr},

      {"runNodeIdentitySelfTest", nullptr},

      {"PrinterNodeApp::runActivationSelfTest", nullptr},

      {"PrinterNodeApp::runTokenRotationSelfTest", nullptr},

      {"PrinterNodeApp::runRelayIdentitySelfTest", nullptr},

      {"PrinterNodeApp::runTransferBoundsSelfTest", nullptr},

      {"PrinterNodeApp::runCredentialClockSelfTest", nullptr},

      {"PrinterNodeApp::runSignallingLivenessSelfTest", nullptr},

      {"NativeWebSocketClient::runInboxSelfTest", [] { return NativeWebSocketClient::runInboxSelfTest(); }},

      {"runSecureRemoveSelfTest", nullptr},

      {"PdfRender::runBandFormatSelfTest", nullptr},

      {"runWebRtcManagerSelfTest", nullptr},
  };
  return list;
}

}  // namespace

// The logger is set up first because the tests report through it, and flushed last so that the
// lines are written out before the caller acts on the result.
int runAllSelfTests() {
  Logger::init("tarnwick");
  int total = 0;
  for (const SelfTestEntry& t : selfTests()) {
    // This test must come before the call, since calling an empty std::function throws
    // std::bad_function_call.
    if (!t.run) {
      Logger::log(Logger::ERROR, std::string("[SelfTest] ") + t.name + " is not part of this build: counted as one failure",
                  __FILE__, __LINE__);
      total += 1;
      continue;
    }
    // Adds failed rules, not failed tests: one test returning 3 and one missing function make 4.
    // Exceptions are not caught here, so a test has to report failure through its return value for
    // the later ones to run.
    total += t.run();
  }
  Logger::log(Logger::INFO, "[SelfTest] total failed rules: " + std::to_string(total), __FILE__, __LINE__);
  Logger::flush();
  return total;
}
