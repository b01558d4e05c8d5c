// The USB port probe and the repair of a queue left stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/print_spooler_port.h"
#include "platform/tick_clock.h"
#include "spooler/spooler_clock.h"
#include "spooler/usb_presence.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/waiting.h"
#include "support/test_support.h"

using namespace spool;

namespace {

using tw_test::waitUntil;

// The space is percent-encoded as CUPS writes it in a device URI.
constexpr char kUsbq[] = "usb://Test/Printer%20One?serial=TW0001";

// A queue that cannot be opened gives a default PrinterInfo rather than an error, so a mistyped
// name does not fail here.
PrinterInfo readQueue(const std::string& q) {
  PrinterInfo pi;
  auto h = spoolerPort().openPrinter(q);
  if (h) spoolerPort().getPrinter(h.get(), &pi);
  return pi;
}

// A stopped CUPS queue shows as the work-offline attribute, the same bit the repair clears, so
// this tells whether a repair took effect.
bool stoppedQueue(const std::string& q) { return (readQueue(q).attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0; }

TEST(UsbPresence, ProbeAnswersAndLogsEachChange) {
  tw_test::LogCapture log;
  const std::string present = tw_test::fakeUsbDeviceList(true), absent = tw_test::fakeUsbDeviceList(false);
  const QString printer = QStringLiteral("probe-one");
  struct Step {
    std::string list;
    std::string port;
    PortDevicePresence want;
    int lines;  // probe lines so far
  };
  // The steps share one printer name, and a line is logged when its answer differs from the last
  // one, so the counts add up from step to step. The network port logs here because it follows
  // other answers; as a first answer, further down, it stays silent.
  const Step steps[] = {
      {present, kUsbq, PortDevicePresence::Present, 1},
      {present, kUsbq, PortDevicePresence::Present, 1},  // no change, no line
      {absent, kUsbq, PortDevicePresence::Absent, 2},
      {present + "/gone", kUsbq, PortDevicePresence::Unknown, 3},
      {present, "socket://10.0.0.5:9100", PortDevicePresence::NotProbed, 4},  // a change back to not probed
  };
  for (const Step& s : steps) {
    setUsbDeviceListFolder(s.list);
    EXPECT_EQ(probeQueuePorts(printer, s.port), s.want) << s.port << " in " << s.list;
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[Printers] 'probe-one' USB port "), s.lines);
  }
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] 'probe-one' USB port " + std::string(kUsbq) + ": printer device ABSENT"), 1);
  EXPECT_EQ(log.count(Logger::WARN, "USB device list"), 1);  // the unreadable list, once
  // Another printer meets the same unreadable list, and the count stays at 1: the warning belongs
  // to the list, not to the printer.
  setUsbDeviceListFolder(present + "/gone");
  EXPECT_EQ(probeQueuePorts(QStringLiteral("probe-two"), kUsbq), PortDevicePresence::Unknown);
  EXPECT_EQ(log.count(Logger::WARN, "USB device list"), 1);

  // A network URI the first time: NotProbed and silent.
  const int before = log.size();
  EXPECT_EQ(probeQueuePorts(QStringLiteral("probe-net"), "ipp://10.0.0.7/ipp/print"), PortDevicePresence::NotProbed);
  EXPECT_EQ(probeQueuePorts(QStringLiteral("probe-net"), ""), PortDevicePresence::NotProbed);
  EXPECT_EQ(log.size(), before);
}

TEST(WorkOfflineRepair, RateLimitsAndFaultsWithTheFake) {
  // The attempts and their times are kept between calls, outside any object, so leftovers from
  // another test could refuse a repair here.
  resetWorkOfflineRepairForTest();
  notePrinterReady();
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(1000000);
  tw_test::FakeSpoolerPort fake;
  fake.addPrinter("Laser", {{0, PRINTER_STATUS_OFFLINE, PRINTER_ATTRIBUTE_WORK_OFFLINE, true, true}});
  fake.addPrinter("Jammed", {{0, PRINTER_STATUS_PAPER_JAM, PRINTER_ATTRIBUTE_WORK_OFFLINE, true, true}});
  // Owners differs from Again, added below, in nothing but its last value, and that decides
  // whether the stop was a person's or CUPS's own.
  fake.addPrinter("Owners", {{0, 0, PRINTER_ATTRIBUTE_WORK_OFFLINE, true, false}});

  EXPECT_FALSE(clearWorkOfflineIfStuck(QString()));
  // A person's pause is never undone, and said once.
  EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("Owners")));
  // The second call answers the same but adds no line, so polling does not fill the log.
  EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("Owners")));
  EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'Owners' was paused in CUPS by a person"), 1);
  // -1 shows that no attributes were written at all.
  EXPECT_EQ(fake.writtenAttributes("Owners"), -1);
  // CUPS stopped this queue itself, yet the jam still blocks the repair: starting it would send
  // jobs to a printer that cannot print.
  EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("Jammed")));
  EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'Jammed' is set to work offline and the device is also reporting a "
                                    "fault (status 0x8). Leaving the flag alone"),
            1);
  // OFFLINE alone is not a fault.
  EXPECT_TRUE(clearWorkOfflineIfStuck(QStringLiteral("Laser")));
  EXPECT_EQ(fake.writtenAttributes("Laser") & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0);
  // A refused start still counts for the spacing.
  fake.refuse(tw_test::FakeSpoolerPort::Op::SetPrinterAttributes, 0x401, 1);
  fake.addPrinter("Again", {{0, 0, PRINTER_ATTRIBUTE_WORK_OFFLINE, true, true}});
  clock.advance(300000);
  EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("Again")));
  EXPECT_EQ(log.count(Logger::WARN, "[WorkOffline] Could not clear 'Use Printer Offline' on 'Again' (error 1025). "
                                    "Start the queue in CUPS by hand."),
            1);
  // The refused try was at 1300000. At 1599999 the spacing of 300000 ms is one short and the call
  // does nothing; one more millisecond allows it.
  clock.advance(299999);
  const int lines = log.size();
  EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("Again")));
  EXPECT_EQ(log.size(), lines);  // refused silently
  clock.advance(1);
  EXPECT_TRUE(clearWorkOfflineIfStuck(QStringLiteral("Again")));
  EXPECT_EQ(log.count("Attempt 2 of 4."), 1);
}

TEST(WorkOfflineRepair, OnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  resetWorkOfflineRepairForTest();
  tw_test::LogCapture log;
  // A queue whose backend stops it (CUPS's own stop after a backend error).
  tw_test::OwnQueue q("wo-stopped", "simfault:/stop");
  ASSERT_TRUE(q.ok());
  const QString name = QString::fromStdString(q.name());
  tw_test::OwnQueue paused("wo-paused", "simfault:/ok");
  ASSERT_TRUE(paused.ok());
  {
    // The five-minute spacing is passed by moving this clock, while the CUPS server stops and
    // starts queues in real time. That is why queue states are waited for below, not read straight
    // away.
    spooler_clock::ScriptedClock clock(1000000);
    // The owner's pause, with and without a reason, stays: the queue is shown paused.
    for (const std::string reason : {"", "lunch"}) {
      std::vector<std::string> args;
      // The reason is an option of cupsdisable and goes before the queue name.
      if (!reason.empty()) args = {"-r", reason};
      args.push_back(paused.name());
      ASSERT_EQ(tw_test::runProgram("/usr/sbin/cupsdisable", args).exitCode, 0) << reason;
      ASSERT_NE(tw_test::submitRawJob(paused.name(), "tarnwick - waits"), 0u);
      EXPECT_FALSE(clearWorkOfflineIfStuck(QString::fromStdString(paused.name()))) << reason;
      EXPECT_TRUE(stoppedQueue(paused.name())) << reason;
      // CUPS puts "Paused" where no reason was given. Both messages have to be taken as a person's
      // pause.
      EXPECT_EQ(readQueue(paused.name()).stateMessage, reason.empty() ? std::string("Paused") : reason);
      // Steps past the spacing, so the refusal on the second round cannot be put down to a recent
      // try.
      clock.advance(300000);
    }
    EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'wo-paused' was paused in CUPS by a person"), 1);
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[WorkOffline] Cleared"), 0);

    // After a start, the job must run and fail before the queue stops again. Calling the repair
    // sooner would find a running queue, so both the stop and CUPS as its cause are waited for.
    auto stoppedByItsBackend = [&] {
      return waitUntil([&] { return stoppedQueue(q.name()) && readQueue(q.name()).stoppedByCups; }, 10000);
    };
    ASSERT_NE(tw_test::submitRawJob(q.name(), "tarnwick - stops"), 0u);
    ASSERT_TRUE(stoppedByItsBackend());
    ASSERT_TRUE(clearWorkOfflineIfStuck(name));
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[WorkOffline] Cleared 'Use Printer Offline' on 'wo-stopped' (0x"), 1);
    EXPECT_EQ(log.count("so CUPS was the only thing holding the shop offline. Attempt 1 of 4."), 1);

    // The job is tried again and stops the queue again. At once: refused
    // silently; five minutes later: allowed; the fifth in a row waits for a
    // ready reading.
    ASSERT_TRUE(stoppedByItsBackend());
    // No time has passed on the scripted clock since the first start, so the spacing refuses this
    // one without a line.
    const int lines = log.size();
    EXPECT_FALSE(clearWorkOfflineIfStuck(name));
    EXPECT_EQ(log.size(), lines);
    // With the first start above, these make four in a row, at 0, 5, 10 and 15 minutes. The
    // warning checked after the loop is already there before a fifth try.
    for (int attempt = 2; attempt <= 4; ++attempt) {
      clock.advance(300000);
      ASSERT_TRUE(stoppedByItsBackend()) << attempt;
      EXPECT_TRUE(clearWorkOfflineIfStuck(name)) << attempt;
    }
    EXPECT_EQ(log.count(Logger::WARN, "[WorkOffline] 'wo-stopped' has gone back offline 4 times without ever printing."),
              1);
    // The spacing is over again, so what refuses the fifth start is the limit of four.
    clock.advance(300000);
    ASSERT_TRUE(stoppedByItsBackend());
    EXPECT_FALSE(clearWorkOfflineIfStuck(name));
    EXPECT_TRUE(stoppedQueue(q.name()));
    // A ready reading ends the row of failed starts, so the next one is logged as attempt 1 again
    // and that line is counted twice.
    notePrinterReady();
    // The printer mended: started, the held job prints.
    ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-p", q.name(), "-v", "simfault:/ok"}).exitCode, 0);
    EXPECT_TRUE(clearWorkOfflineIfStuck(name));
    EXPECT_EQ(log.count("Attempt 1 of 4."), 2);
    // The job that kept stopping the queue was still held in it. With the backend changed to one
    // that succeeds, an empty queue shows that it went through.
    EXPECT_TRUE(waitUntil([&] { return readQueue(q.name()).jobs == 0; }, 10000));

    // A jam standing: the fault line, the queue stays stopped.
    tw_test::OwnQueue jam("wo-jam", "simfault:/fail", {"-o", "printer-error-policy=stop-printer"});
    ASSERT_TRUE(jam.ok());
    ASSERT_NE(tw_test::submitRawJob(jam.name(), "tarnwick - jam"), 0u);
    ASSERT_TRUE(waitUntil([&] { return stoppedQueue(jam.name()); }, 5000));
    clock.advance(300000);
    EXPECT_FALSE(clearWorkOfflineIfStuck(QString::fromStdString(jam.name())));
    EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'wo-jam' is set to work offline and the device is also reporting a "
                                      "fault (status 0x"),
              1);
    EXPECT_TRUE(stoppedQueue(jam.name()));

    // The set-up's own pause of the USB queue is a person's: left alone.
    setUsbDeviceListFolder(tw_test::fakeUsbDeviceList(false));
    clock.advance(300000);
    EXPECT_FALSE(clearWorkOfflineIfStuck(QStringLiteral("usbq")));
    EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'usbq' was paused in CUPS by a person"), 1);
    EXPECT_TRUE(stoppedQueue("usbq"));
  }
}

}  // namespace
