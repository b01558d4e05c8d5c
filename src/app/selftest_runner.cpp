/*
 * Runs the program's built-in self-tests one after another and adds up the failed rules they
 * report. One table, built on first use, pairs each test's name with a callable that returns its
 * failure count. Both public functions walk that table: one copies out the names, the other starts
 * the log, calls the tests and returns the sum. main reaches the run through --print-selftest,
 * once the QApplication exists but before any instance lock is taken or node is built, and turns
 * the sum into the exit status.
 */
#include "app/selftest_runner.h"

#include <functional>
#include <string>
#include <vector>

#include "app/crash_upload.h"
#include "app/job_outbox_selftest.h"
#include "core/printer_node_app.h"
#include "core/webrtc_manager.h"
#include "foundation/logger.h"
#include "foundation/secure_remove.h"
#include "health/node_health.h"
#include "health/node_telemetry.h"
#include "health/node_usage.h"
#include "health/version_ack.h"
#include "identity/claim_announcer.h"
#include "identity/device_code.h"
#include "identity/node_identity.h"
#include "identity/node_identity_key.h"
#include "identity/secure_store.h"
#include "jobs/job_card_rules.h"
#include "jobs/job_outbox.h"
#include "jobs/job_recovery.h"
#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "jobs/print_speed_rules.h"
#include "net/native_websocket_client.h"
#include "net/tls_ca_bundle.h"
#include "pipeline/direct_print.h"
#include "payments/claim_retry.h"
#include "payments/print_ticket_selftest.h"
#include "payments/staged_jobs.h"
#include "pipeline/job_intake.h"
#include "pipeline/print_prepare.h"
#include "pipeline/print_queue.h"
#include "printers/printer_choice.h"
#include "printers/printer_identity.h"
#include "printers/printer_reason.h"
#include "printers/printer_registry.h"
#include "reconcile/job_reconcile.h"
#include "reconcile/remote_decision.h"
#include "refunds/auto_refund.h"
#include "refunds/jam_remedy.h"
#include "refunds/refund_fixture_selftest.h"
#include "render/pdf_render.h"
#include "reprints/free_reprint.h"
#include "reprints/reprint_flow.h"
#include "spooler/spool_watch.h"
#include "spooler/spooler_books.h"
#include "updates/update_policy.h"
#include "updates/update_statement.h"
#include "window/active_job.h"
#include "window/gui_watchdog.h"

// Headers of the modules whose self-tests are listed below.

namespace {

// One row of the table. Wrapping each test in a lambda gives them all the same no-argument shape,
// although some need a fixture path, a flag or a setup call first.
struct SelfTestEntry {
  // Held as a bare pointer, so it must outlive the table. The string literals used below do; the
  // c_str() of a temporary string would dangle.
  const char* name;
  // Returns how many rules failed, 0 when all hold. The value goes straight into a sum, so a
  // negative one would cancel failures of other tests.
  std::function<int()> run;  // empty while the module is not part of this build
};

// The fixed order of the full run. Every entry runs even when earlier ones
// failed. An entry without a function counts as one failed rule, so the exit
// code never claims more than this build checks.
const std::vector<SelfTestEntry>& selfTests() {
  // Built once, on the first call, and then shared by reference, so the names and the run see the
  // same rows in the same order. A new test needs only a row here. Paths that start with ":/" are
  // Qt resources, read from inside the program and not from the disk, so those rows do not depend
  // on the working directory.
  static const std::vector<SelfTestEntry> list = {
      {"runPrintSelfTest", [] { return runPrintSelfTest(); }},

      {"runDirectPrintSelfTest", [] { return runDirectPrintSelfTest(); }},

      {"runPrintQueueSelfTest", [] { return runPrintQueueSelfTest(); }},

      {"runJobIntakeSelfTest", [] { return runJobIntakeSelfTest(); }},

      {"runJobsDbSelfTest", [] { return runJobsDbSelfTest(); }},

      {"runActiveJobSelfTest", [] { return runActiveJobSelfTest(); }},

      {"runSpoolPassSelfTest", [] { return runSpoolPassSelfTest(); }},

      {"runSpoolWatchSelfTest", [] { return runSpoolWatchSelfTest(); }},

      {"runJobCardSelfTest", [] { return runJobCardSelfTest(); }},

      {"runGuiWatchdogSelfTest", [] { return runGuiWatchdogSelfTest(); }},

      {"runJobStatusSelfTest", [] { return runJobStatusSelfTest(); }},

      {"runJamRemedySelfTest", [] { return runJamRemedySelfTest(); }},

      {"runStagedJobsSelfTest", [] { return runStagedJobsSelfTest(); }},

      {"NodeTelemetry::runNodeTelemetrySelfTest", [] { return NodeTelemetry::runNodeTelemetrySelfTest(); }},

      {"runPrinterChoiceSelfTest", [] { return runPrinterChoiceSelfTest(); }},

      {"runPrinterRegistrySelfTest", [] { return runPrinterRegistrySelfTest(); }},

      {"runPrinterIdentitySelfTest", [] { return runPrinterIdentitySelfTest(); }},

      {"PrinterNodeApp::runPrinterSwitchSelfTest", [] { return PrinterNodeApp::runPrinterSwitchSelfTest(); }},

      {"runAutoRefundSelfTest", [] { return runAutoRefundSelfTest(); }},

      {"runRefundFixtureSelfTest", [] { return runRefundFixtureSelfTest(); }},

      {"runOrderNumberFixtureSelfTest", [] { return runOrderNumberFixtureSelfTest(QStringLiteral(":/fixtures/order_numbers.json")); }},

      {"runPrintTicketSelfTest", [] { return runPrintTicketSelfTest(QStringLiteral(":/fixtures/print_ticket_vectors.json")); }},

      {"runClaimRetrySelfTest", [] { return runClaimRetrySelfTest(); }},

      {"runUpdatePolicySelfTest", [] { return runUpdatePolicySelfTest(); }},

      {"runUpdateStatementSelfTest", [] { return UpdateStatement::runUpdateStatementSelfTest(); }},

      {"VersionAck::runVersionAckSelfTest", [] { return VersionAck::runVersionAckSelfTest(); }},

      {"NodeUsage::runNodeUsageSelfTest", [] { return NodeUsage::runNodeUsageSelfTest(); }},

      {"runPrintSpeedRulesSelfTest", [] { return runPrintSpeedRulesSelfTest(); }},

      {"runJobRecoverySelfTest", [] { return runJobRecoverySelfTest(); }},

      {"runFreeReprintSelfTest", [] { return runFreeReprintSelfTest(); }},

      {"runReprintFlowSelfTest", [] { return runReprintFlowSelfTest(); }},

      {"runJobOutboxSelfTest", [] { return runJobOutboxSelfTest(); }},

      {"runRemoteDecisionSelfTest", [] { return runRemoteDecisionSelfTest(); }},

      {"runPrinterReasonFixtureSelfTest", [] { return runPrinterReasonFixtureSelfTest("windows", windowsPrinterReasons()); }},

      {"runJobReconcileSelfTest", [] { return runJobReconcileSelfTest(); }},

      {"PrinterNodeApp::runDeliveryLoopSelfTest", [] { return PrinterNodeApp::runDeliveryLoopSelfTest(); }},

      {"runNodeHealthSelfTest", [] { return runNodeHealthSelfTest(); }},

      {"Logger::runLogRedactionSelfTest", [] { return Logger::runLogRedactionSelfTest(); }},

      {"CrashReport::runCrashReportSelfTest", [] { return CrashReport::runCrashReportSelfTest(); }},

      {"SecureStore::runSelfTest", [] { return SecureStore::runSelfTest(); }},

      {"TlsCaBundle::runSelfTest", [] { return TlsCaBundle::runSelfTest(); }},

      {"IdentityKey::runSelfTest", [] { return IdentityKey::runSelfTest(); }},

      {"runDeviceCodeSelfTest", [] { return runDeviceCodeSelfTest(true); }},

      {"runClaimAnnouncerSelfTest",
       [] {
         // Must come before the test below, so that what it installs is in place when the test
         // runs. Keeping both calls in one row holds that order even if rows are moved.
         PrinterNodeApp::installClaimAdoptSelfTest();
         return runClaimAnnouncerSelfTest();
       }},

      {"runNodeIdentitySelfTest", [] { return runNodeIdentitySelfTest(); }},

      {"PrinterNodeApp::runActivationSelfTest", [] { return PrinterNodeApp::runActivationSelfTest(); }},

      {"PrinterNodeApp::runTokenRotationSelfTest", [] { return PrinterNodeApp::runTokenRotationSelfTest(); }},

      {"PrinterNodeApp::runRelayIdentitySelfTest", [] { return PrinterNodeApp::runRelayIdentitySelfTest(); }},

      {"PrinterNodeApp::runTransferBoundsSelfTest", [] { return PrinterNodeApp::runTransferBoundsSelfTest(); }},

      {"PrinterNodeApp::runCredentialClockSelfTest", [] { return PrinterNodeApp::runCredentialClockSelfTest(); }},

      {"PrinterNodeApp::runSignallingLivenessSelfTest", [] { return PrinterNodeApp::runSignallingLivenessSelfTest(); }},

      {"NativeWebSocketClient::runInboxSelfTest", [] { return NativeWebSocketClient::runInboxSelfTest(); }},

      {"runSecureRemoveSelfTest", [] { return runSecureRemoveSelfTest(); }},

      {"PdfRender::runBandFormatSelfTest", [] { return PdfRender::runBandFormatSelfTest(); }},

      {"runWebRtcManagerSelfTest", [] { return runWebRtcManagerSelfTest(); }},
  };
  return list;
}

}  // namespace

// Gives the names in run order as copies the caller owns. Rows with an empty function are listed
// too, since the run counts them.
std::vector<std::string> selfTestNames() {
  std::vector<std::string> names;
  for (const SelfTestEntry& t : selfTests()) names.push_back(t.name);
  return names;
}

// Returns the number of failed rules, not of failed tests: results of 0, 2 and 1 plus one row
// without a function give 4. The sum is not capped here, so a caller that uses it as an exit
// status must do that itself, as main does at 255. Nothing is caught: an exception from a test
// leaves this function, and the later tests and the total line are skipped.
int runAllSelfTests() {
  // On the self-test path main returns before its own Logger::init, so the log is started here,
  // ahead of the first test.
  Logger::init("tarnwick");
  int total = 0;
  for (const SelfTestEntry& t : selfTests()) {
    // An empty std::function tests as false. Calling it would throw std::bad_function_call and end
    // the run, so this check has to precede the call.
    if (!t.run) {
      Logger::log(Logger::ERROR, std::string("[SelfTest] ") + t.name + " is not part of this build: counted as one failure",
                  __FILE__, __LINE__);
      total += 1;
      continue;
    }
    // Added whatever its value, with no early exit, so one run reports the failures of every test.
    total += t.run();
  }
  // Logged for a total of 0 as well, so a passing run also leaves its result in the log.
  Logger::log(Logger::INFO, "[SelfTest] total failed rules: " + std::to_string(total), __FILE__, __LINE__);
  // main returns right after this call without flushing again, so the total is pushed out here.
  Logger::flush();
  return total;
}
