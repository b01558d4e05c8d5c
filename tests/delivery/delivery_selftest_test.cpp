// The node's delivery-loop and reprint-arrival self-tests, through the log.
#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The trailing space belongs to the prefix, so cutting kPass.size() characters leaves the bare
// sentence the tests compare.
const std::string kPass = "[DeliveryLoopSelfTest] PASS ";
const std::string kFail = "[DeliveryLoopSelfTest] FAIL ";

// The sentences of the passed checks, in order.
std::vector<std::string> passed(const tw_test::LogCapture& log) {
  // rfind with position 0 matches only at the start of a text, so a line that merely quotes the
  // prefix further in is not collected.
  std::vector<std::string> lines;
  for (const std::string& t : log.texts())
    if (t.rfind(kPass, 0) == 0) lines.push_back(t.substr(kPass.size()));
  return lines;
}

TEST(DeliveryLoopSelfTest, ReprintArrivalsPassEveryCheckInOrder) {
  tw_test::LogCapture log;
  const int failed =
      PrinterNodeApp::runReprintArrivalSelfTest(QString::fromStdString(tw_test::makeTempDir("reprint-arrival")));
  EXPECT_EQ(failed, 0);
  // Passes are counted at INFO only, failures without naming a level. The return value, the pass
  // count and the absence of FAIL lines must all agree.
  EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), 33);
  EXPECT_EQ(log.countPrefix(kFail), 0);
  const std::vector<std::string> lines = passed(log);
  // Stops the test before front(), back() and lines[15], which need a filled vector; index 15 is
  // the sixteenth check.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines.front(), "a proved reprint reaches the window with its pages, bytes and docCheck");
  EXPECT_EQ(lines[15], "a FILE_HEADER with freeReprint reaches the window as a reprint, not a print");
  EXPECT_EQ(lines.back(), "and with no kept copy it is answered need_document without the two-call route");
}

TEST(DeliveryLoopSelfTest, TheLoopChecksThenTheReprintArrivals) {
  tw_test::LogCapture log;
  EXPECT_EQ(PrinterNodeApp::runDeliveryLoopSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), 43);
  EXPECT_EQ(log.countPrefix(kFail), 0);
  const std::vector<std::string> lines = passed(log);
  // 43 is 10 loop checks at indexes 0 to 9 followed by the 33 reprint checks, so index 10 holds
  // the sentence that comes first in the test above. A check added to either group shifts these
  // numbers.
  ASSERT_EQ(lines.size(), 43u);
  EXPECT_EQ(lines[0], "a staged job the server still lists is held, not dropped");
  EXPECT_EQ(lines[9], "a release after a print leaves it done");
  EXPECT_EQ(lines[10], "a proved reprint reaches the window with its pages, bytes and docCheck");
}

TEST(DeliveryLoopSelfTest, InItsSlotOfTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  // An empty log would satisfy both "not found" checks below, so it is ruled out first.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runDeliveryLoopSelfTest is not part of this build"), std::string::npos);
  EXPECT_NE(log.find(kPass + "a proved reprint reaches the window with its pages, bytes and docCheck"),
            std::string::npos);
  // Searches the whole run's text, not just line starts, so one failed check of this self-test
  // anywhere in it fails the test.
  EXPECT_EQ(log.find(kFail), std::string::npos);
}

}  // namespace
