// Readiness and the printer queries, over the fake spooler and over the
// private CUPS server (own queues for every row that changes a queue).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/print_spooler_port.h"
#include "platform/tick_clock.h"
#include "spooler/printer_queries.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "spooler/usb_presence.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/waiting.h"

using namespace spool;
using tw_test::FakeSpoolerPort;

namespace {

using tw_test::waitUntil;

// What one row expects from a readiness check; reads() compares it with the actual
// PrinterReadiness. Rows build it through readyWant() and notReady(), so a row names just the
// reason and, where it matters, the jam.
struct Want {
  bool ready;
  PrinterReasonText why;  // ignored when ready
  bool jammed;
};

Want readyWant() { return Want{true, {"", ""}, false}; }
// The reason goes through cupsReasonFor() first, so rows name the WinPrinterReason constants while
// the CUPS wording is what must match. The jam is a separate argument because it can accompany
// another reason: row d wants kError together with jammed true.
Want notReady(const PrinterReasonText& why, bool jammed = false) { return Want{false, cupsReasonFor(why), jammed}; }

::testing::AssertionResult reads(const PrinterReadiness& r, const Want& w) {
  // A ready printer must give an empty sentence and an empty code. QString's == treats null and
  // empty as equal, so either form passes.
  const QString sentence = w.ready ? QString() : QString::fromLatin1(w.why.sentence);
  const QString code = w.ready ? QString() : QString::fromLatin1(w.why.code);
  if (r.ready == w.ready && r.reason == sentence && r.reasonCode == code && r.jammed == w.jammed)
    return ::testing::AssertionSuccess();
  // Prints only what was read; the caller's << adds which row it was.
  return ::testing::AssertionFailure() << "ready " << r.ready << " reason '" << r.reason.toStdString() << "' code '"
                                       << r.reasonCode.toStdString() << "' jammed " << r.jammed;
}

TEST(PrinterReadiness, StatusChecksInOrderWithTheFake) {
  using namespace WinPrinterReason;
  spooler_clock::ScriptedClock clock(1000);
  struct Row {
    const char* label;
    uint32_t status;
    uint32_t attributes;
    Want want;
  };
  // Rows with two conditions pin the order of the checks: a sets both paper out and work offline
  // and must report work offline. The last three rows hold the opposite rule, that these status
  // bits alone do not make a printer unready.
  const Row rows[] = {
      {"a: work offline wins over paper out", PRINTER_STATUS_PAPER_OUT, PRINTER_ATTRIBUTE_WORK_OFFLINE,
       notReady(kWorkOffline)},
      {"b: offline", PRINTER_STATUS_OFFLINE, 0, notReady(kOffline)},
      {"c: not available", PRINTER_STATUS_NOT_AVAILABLE, 0, notReady(kNotAvailable)},
      {"d: error wins over jam, still jammed", PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM, 0,
       notReady(kError, true)},
      {"e: jam", PRINTER_STATUS_PAPER_JAM, 0, notReady(kPaperJam, true)},
      {"f: paper out", PRINTER_STATUS_PAPER_OUT, 0, notReady(kPaperOut)},
      {"g: no toner", PRINTER_STATUS_NO_TONER, 0, notReady(kTonerOut)},
      {"h: door", PRINTER_STATUS_DOOR_OPEN, 0, notReady(kDoorOpen)},
      {"i: intervention", PRINTER_STATUS_USER_INTERVENTION, 0, notReady(kNeedsAttention)},
      {"j: out of memory", PRINTER_STATUS_OUT_OF_MEMORY, 0, notReady(kOutOfMemory)},
      {"paused only", PRINTER_STATUS_PAUSED, 0, readyWant()},
      {"toner low only", PRINTER_STATUS_TONER_LOW, 0, readyWant()},
      {"power save, bin full, manual feed", PRINTER_STATUS_POWER_SAVE | PRINTER_STATUS_OUTPUT_BIN_FULL |
                                                PRINTER_STATUS_MANUAL_FEED, 0, readyWant()},
  };
  for (const Row& row : rows) {
    // A new fake for each row, so "Laser" carries that row's bits and nothing from the row before.
    // The fake is not passed to the check; constructing it is enough to put it behind the query.
    FakeSpoolerPort fake;
    fake.addPrinter("Laser", {{0, row.status, row.attributes, true}});
    EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("Laser")), row.want)) << row.label;
  }
  FakeSpoolerPort fake;
  // Status and attributes are zero, as for a ready printer. The false in fourth place, true in the
  // rows above, is what must turn the answer into kNotResponding.
  fake.addPrinter("Mute", {{0, 0, 0, false}});
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("Mute")), notReady(kNotResponding)));
  // An absent USB device stops the check before the status bits: jammed stays false.
  fake.addPrinter("Usb", {{0, PRINTER_STATUS_PAPER_JAM, 0, true}});
  fake.setPortName("Usb", "usb://Test/Printer%20One?serial=TW0001");
  setUsbDeviceListFolder(tw_test::fakeUsbDeviceList(false));
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("Usb")), notReady(kUsbAbsent)));
  // Same printer, same status, only the device list changes: now the jam bit is reached and both
  // the reason and jammed follow it.
  setUsbDeviceListFolder(tw_test::fakeUsbDeviceList(true));
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("Usb")), notReady(kPaperJam, true)));
}

TEST(PrinterReadiness, OnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  using namespace WinPrinterReason;
  const std::string sim = "simfault:/";
  // The part after simfault:/ selects how the device behaves. stopped and rejecting use the ok
  // device because their state is set by the commands below. failstop has the stop-printer error
  // policy, so its failing job makes CUPS stop the queue.
  tw_test::OwnQueue stopped("rd-stopped", sim + "ok"), rejecting("rd-rejecting", sim + "ok"),
      jam("rd-jam", sim + "jam"), empty("rd-empty", sim + "empty"), door("rd-door", sim + "door"),
      toner("rd-toner", sim + "toner"), failstop("rd-failstop", sim + "fail", {"-o", "printer-error-policy=stop-printer"});
  for (const auto* q : {&stopped, &rejecting, &jam, &empty, &door, &toner, &failstop}) ASSERT_TRUE(q->ok()) << q->name();
  ASSERT_TRUE(stopped.run("/usr/sbin/cupsdisable"));
  ASSERT_TRUE(rejecting.run("/usr/sbin/cupsreject"));
  // These states come from the device, which runs only when a job is printed, so each queue gets
  // one. stopped and rejecting need none.
  for (const auto* q : {&jam, &empty, &door, &toner, &failstop})
    ASSERT_TRUE(tw_test::submitRawJob(q->name(), "tarnwick - readiness")) << q->name();

  struct Row {
    std::string queue;
    Want want;
  };
  // failstop wants kWorkOffline with jammed true, while stopped wants the same reason without a
  // jam: jammed tells a queue halted by its failed job from one disabled by command. toner is
  // checked separately below.
  const Row rows[] = {
      {"capture", readyWant()},
      {"", notReady(kNoPrinter)},
      {"no-such-queue", notReady(kNotConnected)},
      {stopped.name(), notReady(kWorkOffline)},
      {rejecting.name(), notReady(kNotAvailable)},
      {jam.name(), notReady(kPaperJam, true)},
      {empty.name(), notReady(kPaperOut)},
      {door.name(), notReady(kDoorOpen)},
      {failstop.name(), notReady(kWorkOffline, true)},
  };
  for (const Row& row : rows) {
    // Declared outside the lambda so that a timeout reports the last reading taken. Polling is
    // needed because the jobs above print in the background and the server shows their state some
    // time later.
    PrinterReadiness r;
    EXPECT_TRUE(waitUntil([&] { return reads(r = checkPrinterReadiness(QString::fromStdString(row.queue)), row.want); },
                        4000))
        << "'" << row.queue << "': " << reads(r, row.want).message();
  }
  // Toner low while its job prints: ready.
  ASSERT_TRUE(waitUntil([&] {
    // Waits on the raw status through the port. The readiness answer is "ready" with or without
    // the toner bit, so checking it before the bit appears would prove nothing.
    auto h = spoolerPort().openPrinter(toner.name());
    PrinterInfo pi;
    return h && spoolerPort().getPrinter(h.get(), &pi) && (pi.status & PRINTER_STATUS_TONER_LOW);
  }, 4000));
  EXPECT_TRUE(reads(checkPrinterReadiness(QString::fromStdString(toner.name())), readyWant()));

  // usbq is stopped and on a usb:// device.
  setUsbDeviceListFolder(tw_test::fakeUsbDeviceList(false));
  // The stopped queue reports the absent device first; only with the device listed does its
  // stopped state show, the same order as with the fake.
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("usbq")), notReady(kUsbAbsent)));
  setUsbDeviceListFolder(tw_test::fakeUsbDeviceList(true));
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("usbq")), notReady(kWorkOffline)));

  // Must stay after the table: from here on "capture" reads as undelivered, while the first row
  // needs it ready.
  latchPrinterUndelivered("capture", undeliveredLatchNowMs());
  EXPECT_TRUE(reads(checkPrinterReadiness(QStringLiteral("capture")), notReady(kUndelivered)));
  for (const auto* q : {&jam, &empty, &door, &toner}) q->clearFault();
}

TEST(PrinterQueries, DefaultPrinterIsReadAgainWhileEmpty) {
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(5000);
  FakeSpoolerPort fake;
  fake.addPrinter("Laser");
  // Two empty answers, then a name: the third read succeeds.
  fake.scriptDefaultAnswers({"", "", "Laser"});
  EXPECT_EQ(getWin32DefaultPrinterName(), QStringLiteral("Laser"));
  // Three reads have two waits between them, so 5000 + 2 * 100 = 5200 on the scripted clock.
  EXPECT_EQ(clock.now(), 5200);
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] default printer read succeeded on attempt 3 ('Laser'). CUPS was "
                                    "mid-change; the earlier empty answer was not 'no printer'."),
            1);
  fake.scriptDefaultAnswers({"", "", "", "", ""});
  EXPECT_TRUE(getWin32DefaultPrinterName().isEmpty());  // five empty reads
  // Five reads have four waits between them, 5200 + 4 * 100 = 5600; there is no wait after the
  // last one.
  EXPECT_EQ(clock.now(), 5600);

  // Virtual by its name, or because its device only writes files.
  fake.addPrinter("Office PDF");
  fake.setDefaultPrinter("Office PDF");
  EXPECT_TRUE(getWin32DefaultPrinterName().isEmpty());
  fake.addPrinter("Front");
  fake.setPortName("Front", "file:///tmp/front.out");
  fake.setDefaultPrinter("Front");
  EXPECT_TRUE(getWin32DefaultPrinterName().isEmpty());
  // Still the one line from the first part: neither giving up after five reads nor skipping a
  // virtual default logs an attempt.
  EXPECT_EQ(log.count("attempt"), 1);
}

// A spooler whose list names a printer twice.
class ListingTwice : public FakeSpoolerPort {
 public:
  std::vector<PrinterListEntry> enumPrinters() override {
    auto list = FakeSpoolerPort::enumPrinters();
    // The copy is needed because a vector must not be given a range of itself to insert. Three
    // printers become six entries, with each repeat three places after its first, so the repeats
    // are not neighbours.
    auto twice = list;
    list.insert(list.end(), twice.begin(), twice.end());
    return list;
  }
};

TEST(PrinterQueries, InstalledListPortAndQueueLength) {
  ListingTwice fake;
  fake.addPrinter("Laser");
  fake.addPrinter("Fax Line");
  fake.addPrinter("Front");
  fake.setPortName("Front", "file:///tmp/front.out");
  // Two devices in one port string, with stray spaces: the port query must return the first one,
  // trimmed.
  fake.setPortName("Laser", "  usb://A/B?serial=1 , usb://C/D ");
  // Six entries come down to one name: the repeats go, "Fax Line" is virtual by its name and
  // "Front" by its device. The name comes back in lower case.
  EXPECT_EQ(getWin32AvailablePrinterNames(), QStringList{QStringLiteral("laser")});

  QString port = QStringLiteral("stale");
  EXPECT_TRUE(getWin32PrinterPortName(QStringLiteral("Laser"), &port));
  EXPECT_EQ(port, QStringLiteral("usb://A/B?serial=1"));
  // port still holds Laser's address here, so this shows that a failed lookup empties the output
  // instead of leaving the old value.
  EXPECT_FALSE(getWin32PrinterPortName(QStringLiteral("Nobody"), &port));
  EXPECT_TRUE(port.isEmpty());
  // A null output pointer must be accepted, at least for an empty name.
  EXPECT_FALSE(getWin32PrinterPortName(QString(), nullptr));

  // 0 means a known printer with nothing queued; -1, below, means the printer could not be asked
  // about. Callers must not treat the two alike.
  EXPECT_EQ(spoolerQueuedJobCount(QStringLiteral("Laser")), 0);
  // Filed under "laser" and counted under "Laser": the case of the name must not matter.
  fake.addJob({"laser", "tarnwick - a", 0, 0, -1, INT64_MIN, false, {}, 0, {}});
  EXPECT_EQ(spoolerQueuedJobCount(QStringLiteral("Laser")), 1);
  EXPECT_EQ(spoolerQueuedJobCount(QStringLiteral("Nobody")), -1);
  EXPECT_EQ(spoolerQueuedJobCount(QString()), -1);
}

TEST(PrinterQueries, TheSixteenVirtualWords) {
  for (const char* word : {"pdf", "xps", "fax", "onenote", "virtual", "cutepdf", "foxit", "bullzip", "primopdf", "dopdf",
                           "nitro", "snagit", "document writer", "microsoft print to pdf",
                           "microsoft xps document writer", "root automated test"}) {
    // Puts each word in upper case in the middle of a name, as in "Shop PDF 2", so a match must
    // ignore case and position.
    EXPECT_TRUE(isVirtualPrinter(QStringLiteral("Shop ") + QString::fromLatin1(word).toUpper() + QStringLiteral(" 2")))
        << word;
  }
  // The same name pattern without a virtual word, to show that "Shop" and "2" are not what
  // matched.
  EXPECT_FALSE(isVirtualPrinter(QStringLiteral("Shop Laser 2")));
}

TEST(PrinterQueries, DefaultAndListOnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  struct Row {
    const char* printerEnv;
    const char* want;
  };
  for (const Row& row : {Row{"capture", "capture"}, Row{"plain", "plain"}, Row{"rawfile", ""}, Row{"pdf", ""}}) {
    // CUPS takes its default destination from PRINTER. The 1 overwrites the value set by the
    // previous row.
    setenv("PRINTER", row.printerEnv, 1);
    EXPECT_EQ(getWin32DefaultPrinterName(), QString::fromLatin1(row.want)) << row.printerEnv;
  }
  // The environment belongs to the whole process; left set, the last row's "pdf" would remain the
  // default for later tests.
  unsetenv("PRINTER");
  const QStringList names = getWin32AvailablePrinterNames();
  // Checks single names, not the whole list, because other tests may have queues of their own on
  // this server.
  EXPECT_TRUE(names.contains(QStringLiteral("capture")));
  EXPECT_FALSE(names.contains(QStringLiteral("pdf")));
  EXPECT_FALSE(names.contains(QStringLiteral("rawfile")));
  EXPECT_EQ(names.count(QStringLiteral("capture")), 1);
  QString port;
  EXPECT_TRUE(getWin32PrinterPortName(QStringLiteral("usbq"), &port));
  EXPECT_EQ(port, QStringLiteral("usb://Test/Printer%20One?serial=TW0001"));
  // Other tests may be printing to "capture", so the exact count is open; it only must not be -1.
  EXPECT_GE(spoolerQueuedJobCount(QStringLiteral("capture")), 0);
  EXPECT_EQ(spoolerQueuedJobCount(QStringLiteral("no-such-queue")), -1);
}

}  // namespace
