/*
 * Checks how the window turns readiness answers from printers into the availability it keeps and
 * publishes. Most tests supply the answers themselves, by direct call or through a replaced reader
 * over a fake spooler, while the last two use real CUPS queues. An answer passes a debounce,
 * updates the window's current state and, when published, leaves through the node as a message
 * that a send hook collects. Probes run on worker threads and their results come back through the
 * event loop, so tests that start one pump events before reading the state.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "spooler/printer_service.h"
#include "support/event_pump.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/qt_text.h"
#include "support/test_support.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using tw_test::S;

using tw_test::pumpUntil;

// A window driven by hand over a scripted spooler, with a node core whose
// outbound messages are kept.
class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    // The fake spooler is a member and is not rebuilt when DebounceCases calls SetUp again, so the
    // same printers are then added to it a second time.
    fake.addPrinter("laser");
    fake.addPrinter("inkjet");
    fake.setDefaultPrinter("laser");
    dir = QString::fromStdString(tw_test::makeTempDir("controller"));
    node = std::make_unique<PrinterNodeApp>(NodeConfig(), dir);
    NodeTestAccess::setSendHook(*node, [this](const std::string& text) {
      // Messages may be sent from a thread other than the test's. The list is not emptied by
      // SetUp, so after a repeated SetUp it still holds the messages of earlier rounds.
      std::lock_guard<std::mutex> lk(sentMu);
      sent.push_back(text);
    });
    // Set before the window is built, so that its construction does not start printer workers that
    // would interfere with the scripted answers.
    WindowTestAccess::holdPrinterStarts(true);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    window->setNodeApp(node.get());
    // With printer starts held, the list is put into the registry by hand. Laser is the default
    // and therefore the printer that speaks for the outlet.
    WindowTestAccess::registry(*window).setPrinterList({S("laser"), S("inkjet")}, {}, S("laser"));
  }
  void TearDown() override {
    // The window holds a raw pointer to the node and has to go first.
    window.reset();
    node.reset();
    WindowTestAccess::holdPrinterStarts(false);
  }
  // The "PRINTER_AVAILABILITY" messages sent so far.
  std::vector<QJsonObject> availability() {
    std::lock_guard<std::mutex> lk(sentMu);
    std::vector<QJsonObject> out;
    for (const std::string& t : sent) {
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(t)).object();
      // Text that is not a JSON object parses to an empty one with no type, so it is skipped.
      // Matching messages keep the order in which they were sent.
      if (o.value("type").toString() == "PRINTER_AVAILABILITY") out.push_back(o);
    }
    return out;
  }
  // Hands the window one answer as a probe would. A ready answer carries an empty reason and code
  // whatever was passed in, and the jam flag is set only for a not-ready answer with the code
  // "paper_jam".
  void answer(const char* printer, bool ready, const char* code = "paper_jam",
              const char* reason = "Paper jam - clear the stuck sheet") {
    window->applyPrinterAvailability(ready, ready ? QString() : S(reason), S(printer), !ready && S(code) == "paper_jam",
                                     ready ? QString() : S(code));
  }

  int argc = 1;
  char name[12] = "controller";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  tw_test::FakeSpoolerPort fake;
  QString dir;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
  std::mutex sentMu;
  std::vector<std::string> sent;
};

// Walks through one full outage: ready, two answers absorbed, the third published, then ready
// again.
TEST_F(Controller, TheThirdNotReadyAnswerMarksDownAndOneReadyAnswerBringsItBack) {
  tw_test::LogCapture log;
  // A printer has to be seen ready first; without that, the first not-ready answer would be
  // believed at once. This answer is also the first published message.
  answer("laser", true);
  ASSERT_TRUE(window->currentAvailability().ready);
  answer("laser", false);
  answer("laser", false);
  EXPECT_TRUE(window->currentAvailability().ready);
  EXPECT_TRUE(window->currentAvailability().reason.isEmpty());
  // Still the one message from the ready answer, so the two absorbed answers did not reach the
  // phones either.
  EXPECT_EQ(availability().size(), 1u);
  answer("laser", false);
  const PrinterAvailabilityState down = window->currentAvailability();
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.reason, S("Paper jam - clear the stuck sheet"));
  EXPECT_EQ(down.reasonCode, S("paper_jam"));
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] PRINTER NOT CONNECTED: Paper jam - clear the stuck sheet"), 1);
  auto msgs = availability();
  ASSERT_EQ(msgs.size(), 2u);
  // Consecutive numbers show that no other availability message was issued between the two.
  EXPECT_EQ(msgs.back().value("seq").toInt(), msgs.front().value("seq").toInt() + 1);
  EXPECT_EQ(msgs.back().value("reason").toString(), S("Paper jam - clear the stuck sheet"));

  EXPECT_EQ(WindowTestAccess::heldRetries(*window), 1);  // the first ready answer
  answer("laser", true);
  EXPECT_TRUE(window->currentAvailability().ready);
  // Coming back retries the held jobs once more, without waiting for a second ready answer.
  EXPECT_EQ(WindowTestAccess::heldRetries(*window), 2);
  EXPECT_EQ(availability().size(), 3u);
}

TEST_F(Controller, DebounceCases) {
  struct Step {
    const char* printer;
    bool ready;
    const char* code;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Holds 1 for ready and 0 for down, with one entry for each step.
    std::vector<int> published;  // after each step
  };
  // In the flap row, two not-ready answers are followed by a ready one, twice over. That makes
  // four in all but never three in a row, because the ready answer resets the count. The other
  // rows show the cases that skip the debounce.
  const std::vector<Case> cases = {
      {"a flap never shows down",
       {{"laser", true, ""}, {"laser", false, "paper_out"}, {"laser", false, "paper_out"}, {"laser", true, ""},
        {"laser", false, "paper_out"}, {"laser", false, "paper_out"}, {"laser", true, ""}},
       {1, 1, 1, 1, 1, 1, 1}},
      {"switched_off is believed at once", {{"laser", true, ""}, {"laser", false, "switched_off"}}, {1, 0}},
      {"another printer starts afresh", {{"laser", true, ""}, {"inkjet", false, "offline"}}, {1, 0}},
      {"never seen ready: believed", {{"laser", false, "offline"}}, {0}},
  };
  for (const Case& c : cases) {
    // gtest has already run SetUp, so the pair is torn down first. Each case then starts with a
    // window that has seen no printer.
    TearDown();
    SetUp();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      answer(s.printer, s.ready, s.code, "Printer is offline");
      EXPECT_EQ(window->currentAvailability().ready ? 1 : 0, c.published[i]) << c.what << " step " << i;
    }
  }
  // The switched-off answer reaches the phones as such.
  TearDown();
  SetUp();
  answer("laser", false, "switched_off", "Not taking Tarnwick orders right now");
  // Messages from the earlier cases are still in the list, so only the last one is examined.
  ASSERT_FALSE(availability().empty());
  EXPECT_TRUE(availability().back().value("switchedOff").toBool());
}

TEST_F(Controller, AskersShareOneProbeAndAStuckProbeAnswersWithTheLastState) {
  // Both counters are atomic because the reader runs on a probe's thread while the test reads and
  // changes them.
  std::atomic<int> targetReads{0};
  std::atomic<int> holdMs{400};
  // Only reads of Laser are counted and delayed, so a probe that also looks at Inkjet does not
  // disturb the numbers. The lambda refers to locals of this test, so no probe may still be
  // calling it when the test returns.
  WindowTestAccess::setReadinessReader(*window, [&](const QString& name) {
    if (name == S("laser")) {
      targetReads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs.load()));
    }
    PrinterReadiness r;
    r.ready = true;
    return r;
  });
  std::string first, second;
  std::thread a([&] { first = window->getAvailablePrintersJsonString(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The second asker arrives about 200 ms into a read that takes 400 ms, so it has to join the
  // probe under way instead of starting its own.
  std::thread b([&] { second = window->getAvailablePrintersJsonString(); });
  a.join();
  b.join();
  EXPECT_EQ(targetReads.load(), 1);
  EXPECT_NE(first.find("PRINTER_LIST_RESPONSE"), std::string::npos);
  EXPECT_EQ(first, second);
  // The askers got their text on their own threads, but the window's state is updated through the
  // event loop, which has to be run here.
  ASSERT_TRUE(pumpUntil([&] { return window->currentAvailability().known; }, 3000));

  // Two seconds after the answer: served from it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  window->getAvailablePrintersJsonString();
  EXPECT_EQ(targetReads.load(), 1);

  // A probe held past 1500 ms: the asker gets the last answer in time, and
  // the late answer goes to the phones.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The last answer is now at least 1600 + 1500 = 3100 ms old and no longer reused, so the next
  // request starts a second read, this time of 2500 ms.
  holdMs.store(2500);
  const size_t before = availability().size();
  QElapsedTimer t;
  t.start();
  const std::string late = window->getAvailablePrintersJsonString();
  // The limit lies between the 1500 ms an asker waits and the 2500 ms the read takes, so passing
  // it proves that the asker did not wait for the probe.
  EXPECT_LT(t.elapsed(), 2200);
  EXPECT_EQ(targetReads.load(), 2);
  // The late result is published although the printer was ready before and still is, since the
  // asker was given an older answer.
  EXPECT_TRUE(pumpUntil([&] { return availability().size() > before; }, 8000));
}

// A probe closes a gate so that others join it. If its thread fails to start, nobody would open
// the gate again, and all later probes would be turned away.
TEST_F(Controller, AProbeWorkerThatCannotStartFreesTheGate) {
  tw::detail::setFailStartsForTest(true);
  window->startReadinessProbe(false);
  // Thread starts work again from here, so whether the second probe runs depends only on the gate.
  tw::detail::setFailStartsForTest(false);
  std::atomic<int> reads{0};
  WindowTestAccess::setReadinessReader(*window, [&](const QString&) {
    reads.fetch_add(1);
    return PrinterReadiness{true, QString(), false, QString()};
  });
  window->startReadinessProbe(false);
  // The state can become known only through the second probe, because the first one never ran.
  EXPECT_TRUE(pumpUntil([&] { return window->currentAvailability().known; }, 3000));
  EXPECT_GE(reads.load(), 1);
}

TEST_F(Controller, AChangeWatchReadingOfASwitchedOffPrinterIsNotPublished) {
  // The owner switched Laser off: its key is in the set.
  PrinterRegistry& reg = WindowTestAccess::registry(*window);
  // The salt goes into the registry before the facts are recorded, as the key read back below is
  // the one the switched-off set must contain.
  reg.setKeySalt(S("0123456789abcdef0123456789abcdef"));
  PrinterFacts f;
  // The port identifies the printer, and portRead marks it as actually read. The assertion on the
  // key below confirms that these facts were enough to produce one.
  f.port = S("usb://Maker/Laser?serial=1");
  f.portRead = true;
  reg.recordFacts({{S("laser"), f}}, S("laser"));
  const QString key = reg.snapshot().keys.value(S("laser"));
  ASSERT_FALSE(key.isEmpty());
  reg.setSwitchedOff({key});
  ASSERT_TRUE(reg.isSwitchedOff(S("laser")));
  std::atomic<int> reads{0};
  WindowTestAccess::setReadinessReader(*window, [&](const QString&) {
    reads.fetch_add(1);
    return PrinterReadiness{true, QString(), false, QString()};
  });
  // The watch starts now and the spooler reports a change on Laser.
  window->startPrinterChangeWatch();
  // Gives the watch time to start listening, since a change raised before that could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // All 32 bits are set, so the change matches whatever kinds of event the watch has asked for.
  fake.raiseChange("laser", 0xFFFFFFFFu);
  // The gated probe resolves the target afresh: Inkjet speaks for the outlet.
  ASSERT_TRUE(pumpUntil([&] { return window->currentAvailability().known; }, 5000));
  // Laser is still the default, and the reader would call it ready, but being switched off it must
  // not be the printer that is published.
  EXPECT_EQ(window->currentAvailability().printerName, S("inkjet"));
}

// One reading of a queue's colour: the facts that pick a printer for a
// colour job and the ticket gate agree. A raw queue declares no colour
// attribute and only the black-and-white bit of printer-type.
TEST(ReadinessOverCups, ThePrinterFactsAndTheGateReadColourAlike) {
  NEED_PRIVATE_CUPS();
  const struct {
    const char* queue;
    bool colour;
  } cases[] = {{"capture", true}, {"plain", false}, {"jam", false}};
  for (const auto& c : cases) {
    // Two separate functions answer the same question in opposite senses. If they disagreed, a
    // colour job could be routed to a printer that the ticket gate then refuses.
    EXPECT_EQ(PrinterNodeMainWindow::learnPrinterFacts(S(c.queue)).colour, c.colour) << c.queue;
    EXPECT_EQ(printerIsMonochrome(S(c.queue)), !c.colour) << c.queue;
  }
}

// Over a cupsd of the test's own whose default queue jams on its first job:
// the change watch and the re-probes mark it down at the third not-ready
// answer, and the cleared jam brings it back at once.
TEST(ReadinessOverCups, AJamIsPublishedAfterTheDebounceAndItsClearAtOnce) {
  NEED_PRIVATE_CUPS();
  int argc = 1;
  char name[5] = "cups";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
  // Declared before the queue, so the queue is removed while its server is still running.
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  tw_test::OwnQueue jam("jam", "simfault:/jam");
  ASSERT_TRUE(jam.ok());
  // CUPS takes the default destination from this variable, which makes the jamming queue the one
  // the window watches.
  setenv("PRINTER", "jam", 1);
  const std::string server = std::getenv("CUPS_SERVER");
  // Cuts the socket's path back to the server's root directory: /x/run/cups.sock becomes /x, and
  // the control directory is then /x/simfault.
  const std::string simfaultDir = server.substr(0, server.size() - std::string("/run/cups.sock").size()) + "/simfault";

  tw_test::LogCapture log;
  std::mutex sentMu;
  std::vector<QJsonObject> sent;
  // A local declared before the window. The window is also reset explicitly at the end, so the
  // node outlives it.
  PrinterNodeApp node(NodeConfig(), QString::fromStdString(tw_test::makeTempDir("cups-node")));
  NodeTestAccess::setSendHook(node, [&](const std::string& t) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(t)).object();
    std::lock_guard<std::mutex> lk(sentMu);
    if (o.value("type").toString() == "PRINTER_AVAILABILITY") sent.push_back(o);
  });
  // Copies the list under the lock, because the hook may add to it from another thread during the
  // checks.
  auto sentCopy = [&] {
    std::lock_guard<std::mutex> lk(sentMu);
    return sent;
  };
  WindowTestAccess::holdPrinterStarts(true);
  auto window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
  // Unlike in the fixture, the hold covers the window's construction alone; afterwards the watch
  // and the probes run for real.
  WindowTestAccess::holdPrinterStarts(false);
  window->setNodeApp(&node);
  window->applyPrinterList({S("jam"), S("own")}, S("jam"), {});
  window->startPrinterChangeWatch();
  window->checkPrinterAvailability();
  ASSERT_TRUE(pumpUntil([&] { return window->currentAvailability().known; }, 10000));
  ASSERT_TRUE(window->currentAvailability().ready) << window->currentAvailability().reason.toStdString();
  ASSERT_EQ(window->currentAvailability().printerName, S("jam"));
  // The subscription has to exist before the job is submitted, or the jam's notification could be
  // missed.
  ASSERT_TRUE(pumpUntil([&] { return log.count("subscribed to spooler change notifications") >= 1; }, 5000));
  const int retriesBefore = WindowTestAccess::heldRetries(*window);
  // The starting checks have already sent messages, so later counts are compared with this number.
  // It must be at least 1, as the last earlier message is read by index below.
  const size_t sentBefore = sentCopy().size();
  ASSERT_GE(sentBefore, 1u);

  // A job number of 0 means that the queue did not accept the job, and then no jam would follow.
  ASSERT_NE(tw_test::submitRawJob("jam", "tarnwick - jam"), 0u);
  ASSERT_TRUE(pumpUntil([&] { return !window->currentAvailability().ready; }, 30000));
  const PrinterAvailabilityState down = window->currentAvailability();
  EXPECT_EQ(down.reason, S("Paper jam - clear the stuck sheet"));
  EXPECT_EQ(down.reasonCode, S("paper_jam"));
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] PRINTER NOT CONNECTED: Paper jam - clear the stuck sheet"), 1);
  // Two answers were absorbed first: each asked for a re-probe.
  auto msgs = sentCopy();
  // Exactly one new message: the answers absorbed by the debounce were not published along the
  // way.
  ASSERT_EQ(msgs.size(), sentBefore + 1);
  EXPECT_EQ(msgs.back().value("reason").toString(), S("Paper jam - clear the stuck sheet"));
  EXPECT_EQ(msgs.back().value("seq").toInt(), msgs[sentBefore - 1].value("seq").toInt() + 1);

  // The file's presence tells the simulated printer to clear the jam; its content is empty.
  tw_test::writeFile(simfaultDir + "/clear-jam", "");
  ASSERT_TRUE(pumpUntil([&] { return window->currentAvailability().ready; }, 30000));
  // Coming back retries the held jobs: once for the published change, and
  // once more when a probe of the queue records the come-back before the
  // list's refresh has (which of the two reads the queue first depends on
  // the machine's load).
  EXPECT_GE(WindowTestAccess::heldRetries(*window), retriesBefore + 1);
  EXPECT_LE(WindowTestAccess::heldRetries(*window), retriesBefore + 2);
  // Destroyed here, while the node, the queue and the server it uses still exist.
  window.reset();
  // The variable belongs to the whole process and would otherwise change the default printer for
  // later tests.
  unsetenv("PRINTER");
}

}  // namespace
