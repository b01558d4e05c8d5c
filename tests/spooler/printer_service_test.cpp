// The printer change watch, hardware duplex, colour and the physical printer.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/print_spooler_port.h"
#include "platform/tick_clock.h"
#include "spooler/direct_switch.h"
#include "spooler/printer_service.h"
#include "spooler/spooler_clock.h"
#include "spooler/usb_presence.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/waiting.h"
#include "support/test_support.h"

using namespace spool;
using tw_test::FakeSpoolerPort;

namespace {

using tw_test::waitUntil;

// Qt reads the queues' drivers through its print support, which wants an application.
void needGuiApp() {
  // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these must
  // outlive this call; locals would leave it with dangling data.
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so later calls reuse the first. It is not
  // deleted and lasts until the process ends.
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

// One callback from the watch, stamped on arrival with spooler_clock time, which is scripted time
// in the tests that use a ScriptedClock.
struct Report {
  int64_t atMs;
  bool ready;
  QString reason, printer, code;
  bool jammed;
};

// Runs runPrinterChangeWatch() on its own thread and collects its reports. mutex_ guards reports_,
// which the watch thread fills while the test reads. Declare a Watch after the clock and the fake
// its thread uses, so that it is destroyed, and its thread joined, before they go.
class Watch {
 public:
  Watch() {
    thread_ = std::thread([this] {
      runPrinterChangeWatch(running_, [this](bool ready, const QString& reason, const QString& printer, bool jammed,
                                             const QString& code) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback passes jammed before code, while Report stores code before jammed; the
        // fields are filled by position, so keep this order.
        reports_.push_back(Report{spooler_clock::nowMs(), ready, reason, printer, code, jammed});
      });
    });
  }
  // A failed ASSERT leaves the test early; without the join here, destroying a thread that is
  // still joinable would end the whole process.
  ~Watch() { stop(); }
  void stop() {
    // The flag must be cleared before the join, or the join would wait on a watch that was never
    // told to end. The joinable() check lets a test call stop() and the destructor call it again.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can index it while the watch thread goes on adding.
    return reports_;
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<Report> reports_;
  std::thread thread_;
};

TEST(PrinterChangeWatch, QuietSpoolerProbesEveryFiveMinutes) {
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(0);
  FakeSpoolerPort fake;
  fake.addPrinter("Laser");
  Watch watch;
  // Three reports span at least ten minutes of scripted time, yet arrive within the ten seconds
  // allowed here.
  ASSERT_TRUE(waitUntil([&] { return watch.reports().size() >= 3; }, 10000));
  watch.stop();
  const auto r = watch.reports();
  EXPECT_EQ(r[0].printer, QStringLiteral("laser"));
  EXPECT_TRUE(r[0].ready);
  for (size_t i = 1; i < 3; ++i) {
    // Each gap must be five minutes or up to a second more, never less.
    EXPECT_GE(r[i].atMs - r[i - 1].atMs, 300000);
    EXPECT_LT(r[i].atMs - r[i - 1].atMs, 301000);
  }
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] subscribed to spooler change notifications"), 1);
  // At least three, because the watch may probe again before stop() takes effect.
  EXPECT_GE(log.count(Logger::INFO, "[Printers] probe after change: ready"), 3);
  // No change was raised, so the probes above came from the quiet interval alone.
  EXPECT_EQ(log.count("spooler reported a change"), 0);
}

TEST(PrinterChangeWatch, StoppedQueueIsProbedAfterTheChangeAndRepaired) {
  // The repair remembers state between calls, so what an earlier test left must not decide this
  // one.
  resetWorkOfflineRepairForTest();
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(1000000);
  FakeSpoolerPort fake;
  fake.addPrinter("Laser", {{0, 0, PRINTER_ATTRIBUTE_WORK_OFFLINE, true, true}});  // CUPS stopped it
  // The change arrives while the watch waits for the first time.
  std::atomic<bool> raised{false};
  // Atomic because the sleep hook sets them during the watch's wait while the test thread reads
  // raisedAt.
  std::atomic<int64_t> raisedAt{0};
  clock.onSleep([&](int64_t now) {
    // exchange() returns the old value, so only the first sleep raises a change. The time is
    // stored before the change is raised, so the report that follows finds it set.
    if (!raised.exchange(true)) {
      raisedAt.store(now);
      fake.raiseChange("laser", PRINTER_CHANGE_SET_PRINTER);
    }
  });
  Watch watch;
  ASSERT_TRUE(waitUntil([&] { return !watch.reports().empty(); }, 5000));
  watch.stop();
  const Report first = watch.reports()[0];
  // The probe must let the change settle for at least 250 ms, yet come within a second of it.
  EXPECT_GE(first.atMs - raisedAt.load(), 250);
  EXPECT_LT(first.atMs - raisedAt.load(), 1000);
  EXPECT_TRUE(first.ready);  // repaired, read again
  // writtenAttributes() gives -1 when nothing was written. As -1 has every bit set, this also
  // fails if the repair never wrote, not only if it left the bit on.
  EXPECT_EQ(fake.writtenAttributes("Laser") & PRINTER_ATTRIBUTE_WORK_OFFLINE, 0);
  // 0x2 is PRINTER_CHANGE_SET_PRINTER, the flag raised in the hook.
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] spooler reported a change (flags 0x2)"), 1);
  EXPECT_EQ(log.count("Cleared 'Use Printer Offline' on 'laser'"), 1);
}

// A cupsd of this test's own: a queue a person paused is reported paused
// after the change and left so, and a killed server's subscription is rebuilt.
TEST(PrinterChangeWatch, OwnServerRepairsAndRebuilds) {
  NEED_PRIVATE_CUPS();
  resetWorkOfflineRepairForTest();
  tw_test::LogCapture log;
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  const std::vector<std::string>& env = own.env();
  setenv("PRINTER", "own", 1);

  Watch watch;
  // The queue may be paused only once the watch is subscribed; a change made earlier could pass
  // without a notification.
  ASSERT_TRUE(waitUntil([&] { return log.count("subscribed to spooler change notifications") == 1; }, 5000));
  const int64_t stoppedAt = platform::monotonicMs();
  ASSERT_EQ(tw_test::runProgram("/usr/sbin/cupsdisable", {"own"}, env).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return !watch.reports().empty(); }, 5000));
  const Report first = watch.reports()[0];
  // stoppedAt is taken before the command runs, so the gap includes the command's own time and
  // only a lower limit can be checked. No clock is scripted here, so nowMs() and monotonicMs()
  // must count from the same origin.
  EXPECT_GE(first.atMs - stoppedAt, 250);
  EXPECT_FALSE(first.ready);
  EXPECT_TRUE(first.reason.contains(QStringLiteral("paused"))) << first.reason.toStdString();
  EXPECT_EQ(first.printer, QStringLiteral("own"));
  // A pause made by a person must not be undone; the line checked next says why the queue was left
  // alone.
  EXPECT_EQ(log.count("Cleared 'Use Printer Offline'"), 0);
  EXPECT_EQ(log.count(Logger::INFO, "[WorkOffline] 'own' was paused in CUPS by a person (\"Paused\")"), 1);

  // A stopped server is told at once, not after the rebuild's 30 s wait;
  // the rebuilt subscription reads the printer again.
  const std::size_t before = watch.reports().size();
  ASSERT_TRUE(own.kill());
  EXPECT_TRUE(waitUntil([&] { return log.count(Logger::WARN, "[Printers] printer change subscription lost; rebuilding") >= 1; },
                      5000));
  std::size_t down = 0;  // the report that the server is gone
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto r = watch.reports();
        // down is one past the index of the latest not-ready report, and 0 means none yet. With
        // before = 1 and the report at index 1, down becomes 2, and the later wait for size() >
        // down needs a third report.
        for (std::size_t i = before; i < r.size(); ++i)
          if (!r[i].ready) down = i + 1;
        return down > 0;
      },
      5000));
  ASSERT_EQ(own.restart(), "");
  // The limit has to exceed the 30 s rebuild wait. The count includes the first subscription, so 2
  // means rebuilt.
  EXPECT_TRUE(waitUntil([&] { return log.count("subscribed to spooler change notifications") >= 2; }, 45000));
  EXPECT_TRUE(waitUntil([&] { return watch.reports().size() > down; }, 5000)) << "not read again";
  // Stopped before the variable is removed, because changing the environment while another thread
  // may read it is not safe.
  watch.stop();
  unsetenv("PRINTER");
}

TEST(PrinterDuplex, ModelNamesAndTheCache) {
  needGuiApp();
  tw_test::LogCapture log;
  FakeSpoolerPort fake;  // answers -1 for sides-supported
  struct Row {
    const char* name;
    bool want;
  };
  // None of these is added to the fake, so the name alone must decide. "Desk SP 230DNw" shows that
  // the letters DN inside a model name are not enough.
  const Row rows[] = {
      {"Counter Laser M404dn", true}, {"Office L2350DW series", true}, {"Front Desk C332dn", true},
      {"Back Office 4200d", true},    {"Office Duplexer 2", true},     {"Laser-DNX 100", true},
      {"Store L2710FDWX", true},      {"Desk SP 230DNw", false},       {"Lobby LBP6030", false},
      {"Kiosk L3150 Series", false},
  };
  QMap<QString, bool> cache;
  for (const Row& row : rows) {
    const QString name = QString::fromLatin1(row.name);
    EXPECT_EQ(printerHasHardwareDuplex(name, &cache), row.want) << row.name;
    const std::string line = row.want ? "[DuplexDetect] Model name heuristic detected hardware duplex support for '"
                                      : "[DuplexDetect] Hardware duplex NOT supported for '";
    EXPECT_EQ(log.count(Logger::INFO, line + row.name + "'."), 1) << row.name;
  }
  const int lines = log.size();
  // Another case and outer spaces must reach the same cache entry. The unchanged log size shows
  // that detection did not run again.
  EXPECT_TRUE(printerHasHardwareDuplex(QStringLiteral(" counter LASER M404DN "), &cache));
  EXPECT_EQ(log.size(), lines);

  // sides-supported through the port.
  fake.addPrinter("Plain Box");
  fake.setCapabilities("Plain Box", 1, 1);
  EXPECT_TRUE(printerHasHardwareDuplex(QStringLiteral("Plain Box"), &cache));
  // This line shows that the port gave the answer, not the model name.
  EXPECT_EQ(log.count(Logger::INFO, "[DuplexDetect] CUPS sides-supported returned 1 for 'Plain Box'."), 1);
}

TEST(PrinterDuplex, CaptureAndColourOnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  needGuiApp();
  tw_test::LogCapture log;
  QMap<QString, bool> cache;
  EXPECT_TRUE(printerHasHardwareDuplex(QStringLiteral("capture"), &cache));
  EXPECT_EQ(log.count(Logger::INFO, "[DuplexDetect] QPrinterInfo detected hardware duplex support for 'capture'."), 1);

  std::string ppd = tw_test::readFile(std::string(TW_SOURCE_DIR) + "/tests/cups/passthru.ppd");
  const std::string colour = "*ColorDevice: True";
  // Must stop the test here: replace() with npos as its position would throw.
  ASSERT_NE(ppd.find(colour), std::string::npos);
  // Only this line differs from the project's PPD, so the colour setting alone can make the queue
  // monochrome.
  ppd.replace(ppd.find(colour), colour.size(), "*ColorDevice: False");
  const std::string monoPpd = tw_test::makeTempDir("mono-ppd") + "/mono.ppd";
  ASSERT_TRUE(tw_test::writeFile(monoPpd, ppd));
  tw_test::OwnQueue mono("ps-mono", "simfault:/ok", {"-P", monoPpd});
  ASSERT_TRUE(mono.ok());
  EXPECT_TRUE(printerIsMonochrome(QStringLiteral("ps-mono")));
  // An empty or unknown name counts as not monochrome, the same answer as for the "capture" queue.
  for (const char* name : {"", "no-such-queue", "capture"}) EXPECT_FALSE(printerIsMonochrome(QString::fromLatin1(name))) << name;
}

// An equal name (ignoring case) wins over an earlier listed one that only
// contains it; a part of a name finds the first listed holding it.
TEST(PrinterLookup, QtListedNameOnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  needGuiApp();
  // Contains "lookup-box" when case is ignored and sorts before it, so taking the first partial
  // match for "LOOKUP-BOX" would give this queue.
  tw_test::OwnQueue earlier("aa-Lookup-Box", "simfault:/ok");
  tw_test::OwnQueue exact("lookup-box", "simfault:/ok");
  ASSERT_TRUE(earlier.ok() && exact.ok());
  const struct {
    const char* asked;
    const char* found;
  } cases[] = {{"LOOKUP-BOX", "lookup-box"}, {"lookup-b", "aa-Lookup-Box"}, {"capture", "capture"},
               {"no-such-queue", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(qtListedPrinterName(QString::fromLatin1(c.asked)).toStdString(), c.found) << c.asked;
}

TEST(PhysicalPrinter, ChosenAndRestored) {
  spooler_clock::ScriptedClock clock(1000);
  FakeSpoolerPort fake;
  fake.addPrinter("Office PDF");
  fake.addPrinter("Laser");
  fake.setDefaultPrinter("Office PDF");
  // The default is virtual, so the choice must fall to the other installed printer; below, the
  // default itself is physical and is taken.
  EXPECT_EQ(choosePhysicalPrinter(), QStringLiteral("laser"));
  fake.setDefaultPrinter("Laser");
  EXPECT_EQ(choosePhysicalPrinter(), QStringLiteral("laser"));
  EXPECT_TRUE(restoreSpoolingOnPhysicalPrinters());
  EXPECT_EQ(fake.writtenAttributes("Laser"), -1);  // it spools: nothing written
}

TEST(PhysicalPrinter, RestoreWritesNothingOnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  // Which printer is chosen depends on the queues present at the moment, so only finding one is
  // checked.
  EXPECT_FALSE(choosePhysicalPrinter().isEmpty());
  // Other tests add and delete queues of their own on the shared server
  // meanwhile (one listed and gone before it is read gives false), so the run
  // over every printer is only made, and the standing queues are judged.
  restoreSpoolingOnPhysicalPrinters();
  for (const char* queue : {"capture", "plain", "jam", "empty", "door"})
    EXPECT_TRUE(restoreSpoolingIfWeChangedIt(QString::fromLatin1(queue))) << queue;
}

}  // namespace
