// The tracking claims, hand-backs and the undelivered latch, the USB ports of
// a port string, and the spooler self-tests in the full self-test run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/print_spooler_cups.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using P = PortDevicePresence;

// The latch, like the hand-backs and claims below, outlives a single call and is found by name, so
// each step here depends on the ones before it.
TEST(UndeliveredLatch, HoldsUntilTheDeviceIsSeenOrTheUnprobedHoldExpires) {
  tw_test::LogCapture log;
  const std::string printer = "Front Desk";
  EXPECT_FALSE(undeliveredLatchBlocks(printer, P::Absent, 1000000)) << "not latched";

  latchPrinterUndelivered(printer, 1000000);
  EXPECT_TRUE(log.has(Logger::WARN, "[PrintSpooler] 'Front Desk' took no data for a job: holding it NOT READY until the "
                                    "printer is seen on its port again."));
  struct Step {
    const char* printer;
    P presence;
    int64_t now;
    bool holds;
  };
  // An absent device still holds after an hour (4600000 - 1000000 ms), and other names, even in
  // another case, are not held. Present releases the latch for good, which is why the last step, a
  // millisecond later, is free although NotProbed held before.
  const Step steps[] = {
      {"Front Desk", P::Absent, 4600000, true},     {"Front Desk", P::Unknown, 1001000, true},
      {"Front Desk", P::NotProbed, 1001000, true},  {"Back Office", P::Absent, 1001000, false},
      {"front desk", P::Absent, 1001000, false},    {"Front Desk", P::Present, 1002000, false},
      {"Front Desk", P::NotProbed, 1002001, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(undeliveredLatchBlocks(s.printer, s.presence, s.now), s.holds) << s.printer << " at " << s.now;
  }
  EXPECT_TRUE(log.has(Logger::INFO, "[PrintSpooler] 'Front Desk' is reachable again (device seen on its port); "
                                    "releasing the not-ready hold."));

  latchPrinterUndelivered(printer, 1000000);
  // A port that cannot be probed would never show its device, so its hold ends by time: 59999 ms
  // after latching it still blocks, at 60000 ms it lets go.
  EXPECT_TRUE(undeliveredLatchBlocks(printer, P::NotProbed, 1059999));
  EXPECT_FALSE(undeliveredLatchBlocks(printer, P::NotProbed, 1060000));
  EXPECT_TRUE(log.has(Logger::INFO, "[PrintSpooler] 'Front Desk' is reachable again (no probe for this port; hold "
                                    "expired); releasing the not-ready hold."));
  // The expiry removed the latch, so an unknown presence finds nothing to hold and no third
  // release is logged.
  EXPECT_FALSE(undeliveredLatchBlocks(printer, P::Unknown, 1060001));
  EXPECT_EQ(log.count("is reachable again"), 2);

  // An empty name is neither latched nor logged; the count of 2 comes from the two latchings
  // above.
  latchPrinterUndelivered("", 1000000);
  EXPECT_FALSE(undeliveredLatchBlocks("", P::Absent, 1000000));
  EXPECT_EQ(log.count("took no data"), 2);
}

TEST(UndeliveredLatch, ReadsTheSpoolerClock) {
  // While this object lives the spooler's clock is the scripted one, and sleepMs moves it forward
  // without waiting, so the minute of the hold passes at once.
  spooler_clock::ScriptedClock clock(5000000);
  EXPECT_EQ(undeliveredLatchNowMs(), 5000000);
  latchPrinterUndelivered("Scripted", undeliveredLatchNowMs());
  spooler_clock::sleepMs(60000);
  EXPECT_FALSE(undeliveredLatchBlocks("Scripted", P::NotProbed, undeliveredLatchNowMs()));
}

TEST(SpoolerHandBacks, TakenOncePerFilingAndBounded) {
  EXPECT_FALSE(takeSpoolerResubmit("hb-a"));
  EXPECT_EQ(spoolerResubmitCount("hb-a"), 0);
  // Each filing can be taken once, but the count is not used up by taking: after the second filing
  // it stands at 2. That running count is what a limit on tries can be built on.
  for (int filing = 1; filing <= 2; ++filing) {
    noteSpoolerResubmit("hb-a");
    EXPECT_EQ(spoolerResubmitCount("hb-a"), filing);
    EXPECT_TRUE(takeSpoolerResubmit("hb-a"));
    EXPECT_FALSE(takeSpoolerResubmit("hb-a"));
  }
  noteSpoolerResubmit("hb-b");
  // A filing for one token does not arm another.
  EXPECT_FALSE(takeSpoolerResubmit("hb-a"));
  EXPECT_EQ(spoolerResubmitCount("hb-b"), 1);
  noteSpoolerResubmit("");
  EXPECT_FALSE(takeSpoolerResubmit(""));

  // The store keeps 64 tokens and drops the oldest first. The 65th filing pushes out hb-bulk-0,
  // leaving 1 to 64, and the older hb-a and hb-b have gone before it.
  for (int i = 0; i < 65; ++i) noteSpoolerResubmit("hb-bulk-" + std::to_string(i));
  EXPECT_EQ(spoolerResubmitCount("hb-bulk-0"), 0);
  EXPECT_FALSE(takeSpoolerResubmit("hb-bulk-0"));
  for (int i = 1; i < 65; ++i) EXPECT_TRUE(takeSpoolerResubmit("hb-bulk-" + std::to_string(i))) << i;
  EXPECT_EQ(spoolerResubmitCount("hb-b"), 0) << "pushed out by 64 newer tokens";
}

TEST(SpoolerHandBacks, UndeliveredEndingTable) {
  // The one state that counts as undelivered. Each row below starts from a copy and changes one
  // thing, so a different result can be put down to that change.
  SpoolerEvidence zero;  // 0 bytes readable at the last look, nothing printed
  zero.mostBytesPrinted = 0;
  zero.bytesReadAtLastLook = true;
  struct Row {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*change)(SpoolerEvidence&);
    bool multiPass;
    int tries;
    int result;
  };
  // 1 hands the job back, 2 means it is undelivered but two hand-backs are already used up, and 0
  // means delivery cannot be ruled out. Bytes, a page or PRINTED show that something got through,
  // an unreadable count proves nothing, and with more than one pass an earlier one may be on
  // paper.
  const Row rows[] = {
      {"0 bytes, first try", [](SpoolerEvidence&) {}, false, 0, 1},
      {"0 bytes, second try", [](SpoolerEvidence&) {}, false, 1, 1},
      {"0 bytes, after two hand-backs", [](SpoolerEvidence&) {}, false, 2, 2},
      {"bytes sent", [](SpoolerEvidence& e) { e.mostBytesPrinted = 1; }, false, 0, 0},
      {"count unreadable at the last look", [](SpoolerEvidence& e) { e.bytesReadAtLastLook = false; }, false, 0, 0},
      {"count never readable", [](SpoolerEvidence& e) { e.mostBytesPrinted = -1; e.bytesReadAtLastLook = false; },
       false, 0, 0},
      {"PRINTED seen", [](SpoolerEvidence& e) { e.sawPrinted = true; }, false, 0, 0},
      {"a page counted", [](SpoolerEvidence& e) { e.mostPagesPrinted = 1; }, false, 0, 0},
      {"pass index 1", [](SpoolerEvidence& e) { e.passesBefore = 1; }, false, 0, 0},
      {"a multi-pass job", [](SpoolerEvidence&) {}, true, 0, 0},
  };
  for (const Row& r : rows) {
    SpoolerEvidence ev = zero;
    r.change(ev);
    EXPECT_EQ(decideUndeliveredEnding(ev, r.multiPass, r.tries), r.result) << r.what;
  }
}

// The string is split at commas; each part is trimmed, put in capitals and loses one closing
// colon. What is left must be USB followed by digits alone, so "USB001::" fails on its second
// colon and "USB0x1" on its letter.
TEST(SpoolerPorts, UsbPortsOfAPortString) {
  using V = std::vector<std::string>;
  EXPECT_EQ(usbPrinterPortsIn("USB001"), V{"USB001"});
  EXPECT_EQ(usbPrinterPortsIn(" usb002: ,LPT1:,USB003"), (V{"USB002", "USB003"}));
  EXPECT_EQ(usbPrinterPortsIn("\tusb010:\r\n"), V{"USB010"});
  for (const char* none : {"USB", "USBPRINT", "LPT1", "", ",", "USB001::", "USB0x1", "usb://HP/LaserJet?serial=1"}) {
    EXPECT_TRUE(usbPrinterPortsIn(none).empty()) << none;
  }
}

TEST(SpoolerClaims, ErroredJobSweep) {
  using spool::JOB_STATUS_ERROR;
  using spool::JOB_STATUS_PRINTING;
  const std::string ours = std::string(kOurDocPrefix) + "0a1b2c3d";
  const std::string alsoOurs = std::string(kOurDocPrefix) + "99999999";
  EXPECT_STREQ(kOurDocPrefix, "tarnwick - ");

  struct Row {
    const char* what;
    std::string name;
    uint32_t status;
    uint32_t id;
    bool cleared;
  };
  // The rows are judged against the claims alive at the moment of the call, so the same job can be
  // spared in one sweep and cleared in the next.
  auto sweep = [](const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(shouldClearErroredSpoolerJob(r.name, r.status, r.id), r.cleared) << r.what;
  };
  {
    // Until it knows its job's id, a claim protects by name, and so covers every job of that name.
    SpoolerTrackingClaim claim(ours);
    sweep({{"unidentified claim spares its name", ours, JOB_STATUS_ERROR, 9201, false},
           {"unidentified claim spares every namesake", ours, JOB_STATUS_ERROR, 9202, false},
           {"another job of ours nobody follows", alsoOurs, JOB_STATUS_ERROR, 9300, true}});
    // From here the claim protects id 9201 alone, which frees its namesake 9202 for clearing. A
    // job is cleared when its name starts with our prefix, blank included, it is in error, and no
    // claim covers it.
    claim.follow(9201);
    sweep({{"followed job", ours, JOB_STATUS_ERROR, 9201, false},
           {"namesake of a followed job", ours, JOB_STATUS_ERROR, 9202, true},
           {"another program's job", "invoice.pdf", JOB_STATUS_ERROR, 9400, false},
           {"our job not in error", alsoOurs, JOB_STATUS_PRINTING, 9301, false},
           {"the prefix without its blank", "tarnwick -0a1b2c3d", JOB_STATUS_ERROR, 9302, false}});
    // An identified claim goes by id, whatever the job is called now.
    EXPECT_TRUE(spoolerJobIsTracked(9201, "renamed by the driver"));
    EXPECT_FALSE(spoolerJobIsTracked(0, ours)) << "an identified claim never matches by name";
  }
  // The claim ended with the block above, so the job it spared there can now be cleared.
  sweep({{"the followed job once its claim has ended", ours, JOB_STATUS_ERROR, 9201, true}});
}

TEST(SpoolerSelfTests, PassAndInTheirSlotsOfTheFullRun) {
  EXPECT_EQ(runSpoolPassSelfTest(), 0);

  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runSpoolPassSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("runSpoolWatchSelfTest is not part of this build"), std::string::npos);
  // Searched from the end, to get the last line of the jobs database test, while the pass test is
  // searched from the start. The order check then covers everything those two logged.
  const std::size_t jobsDb = log.rfind("[JobsDbSelfTest]");
  const std::size_t pass = log.find("[INFO ] [spool_pass_selftest.cpp");
  const std::size_t passSummary = log.find("] [SpoolPassSelfTest] all multi-pass tracking rules hold\n");
  const std::size_t watchSummary = log.find("] [SpoolWatchSelfTest] all spooler-ending rules hold\n");
  const std::size_t jobCard = log.find("[JobCardSelfTest]");
  // These must stop the test, because npos is the largest value: a missing pass line would
  // otherwise satisfy the check that it comes after the jobs database.
  ASSERT_NE(jobsDb, std::string::npos);
  ASSERT_NE(pass, std::string::npos);
  ASSERT_NE(passSummary, std::string::npos);
  ASSERT_NE(watchSummary, std::string::npos);
  ASSERT_NE(jobCard, std::string::npos);
  EXPECT_LT(jobsDb, pass);
  EXPECT_LT(passSummary, watchSummary);
  EXPECT_LT(watchSummary, jobCard);
  EXPECT_EQ(log.find("[SpoolPassSelfTest] FAILED"), std::string::npos);
  EXPECT_EQ(log.find("[SpoolWatchSelfTest] FAILED"), std::string::npos);
}

}  // namespace
