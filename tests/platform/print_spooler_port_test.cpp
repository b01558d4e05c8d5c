// The spooler port: CUPS unless a test installs another, and a handle of one
// port is no handle to another.
#include <gtest/gtest.h>

#include "platform/print_spooler_port.h"
#include "support/fake_spooler_port.h"
#include "support/private_cups.h"

using namespace spool;

TEST(SpoolerPort, CupsUnlessAnotherIsInstalled) {
  SpoolerPort* cups = &spoolerPort();
  {
    tw_test::FakeSpoolerPort fake;
    EXPECT_EQ(&spoolerPort(), &fake);
    fake.addPrinter("Desk");
    SpoolerPort::PrinterPtr desk = spoolerPort().openPrinter("desk");
    ASSERT_TRUE(desk);
    PrinterInfo info;
    EXPECT_FALSE(cups->getPrinter(desk.get(), &info));  // not a CUPS handle
    EXPECT_EQ(cups->lastError().code, kSpoolErrorInvalidHandle);
    EXPECT_TRUE(spoolerPort().getPrinter(desk.get(), &info));
    EXPECT_EQ(cups->jobBytesPrinted(desk.get(), 1), -1);
  }
  EXPECT_EQ(&spoolerPort(), cups);
}

TEST(SpoolerPort, CupsForwardsToTheServer) {
  NEED_PRIVATE_CUPS();
  SpoolerPort& port = spoolerPort();
  EXPECT_FALSE(port.openPrinter("no-such-queue"));
  EXPECT_NE(port.lastError().code, 0);
  SpoolerPort::PrinterPtr capture = port.openPrinter("capture");
  ASSERT_TRUE(capture) << port.lastError().text;
  PrinterInfo info;
  ASSERT_TRUE(port.getPrinter(capture.get(), &info));
  EXPECT_EQ(info.name, "capture");
  std::vector<JobInfo> jobs;
  EXPECT_TRUE(port.enumJobs(capture.get(), 0, 255, &jobs));
  EXPECT_EQ(port.defaultPrinterName(), "capture");
  EXPECT_EQ(port.printerCanDuplex("capture"), 1);
  // Bytes sent to the device are never readable on CUPS.
  EXPECT_EQ(port.jobBytesPrinted(capture.get(), 1), -1);
}
