#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "printers/printer_identity.h"
#include "printers/printer_state_reports.h"
#include "support/event_pump.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/qt_text.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/window_test_access.h"
#include "window/main_window.h"

namespace {

using tw_test::S;
const char* kPath = "/api/node/printer-state";
const QString kReportSalt = S("00112233445566778899aabbccddeeff");

using tw_test::pumpUntil;

// The check time is a constant, so two calls for the same printer give identical states, which the
// tests on repeated reports rely on.
PrinterAvailabilityState readyState(const char* printer) {
  PrinterAvailabilityState s;
  s.known = s.ready = true;
  s.printerName = S(printer);
  s.checkedAtMs = 1767225600000;
  return s;
}

// A node serving outlet-r against the stand-in, and a window over a scripted
// spooler with three USB printers, named and placed as the spooler lists them
// (lower case, their device URIs): a refresh of the window's list mid-test,
// which a probe may start, then changes no name and no key.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object per process, so one is created here just when none exists
    // yet.
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    ASSERT_TRUE(svc.start()) << svc.error();
    for (const char* n : {"laser", "inkjet", "plotter"}) {
      fake.addPrinter(n);
      fake.setPortName(n, std::string("usb://Maker/") + n + "?serial=" + n);
    }
    fake.setDefaultPrinter("laser");
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = svc.baseUrl();
    node = std::make_unique<PrinterNodeApp>(c, QString::fromStdString(tw_test::makeTempDir("reports")));
    node->activateForTest("outlet-r");
    // The hook takes the mutex because a message may be sent from a thread other than the test's;
    // the readers of the list take it too.
    NodeTestAccess::setSendHook(*node, [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(sentMu);
      sent.push_back(t);
    });
    // This switch is not tied to a window object, so it is set before the window is built and
    // TearDown puts it back after the window is gone.
    WindowTestAccess::holdPrinterStarts(true);
    window = std::make_unique<PrinterNodeMainWindow>(NodeConfig());
    PrinterRegistry& reg = WindowTestAccess::registry(*window);
    QMap<QString, PrinterFacts> facts;
    for (const char* n : {"laser", "inkjet", "plotter"}) {
      PrinterFacts f;
      f.port = S("usb://Maker/") + S(n) + S("?serial=") + S(n);
      f.portRead = true;
      facts.insert(S(n), f);
    }
    reg.recordFacts(facts, S("laser"));
  }
  void TearDown() override {
    // The window goes first, while the node whose raw pointer it was given by wire() still exists.
    window.reset();
    node.reset();
    WindowTestAccess::holdPrinterStarts(false);
  }
  // Kept out of SetUp so that a test can post before the node knows a window. Applying the list
  // also gives the registry the names that keyOf() looks up.
  void wire() {
    window->setNodeApp(node.get());
    node->setMainWindow(window.get());
    window->applyPrinterList({S("laser"), S("inkjet"), S("plotter")}, S("laser"), {});
  }
  // A name the registry does not know gives an empty string, so a test that builds a reply from
  // keys checks them first.
  QString keyOf(const char* name) { return WindowTestAccess::registry(*window).snapshot().keys.value(S(name)); }
  std::vector<tw_test::RecordedRequest> posts() {
    std::vector<tw_test::RecordedRequest> out;
    for (auto& r : svc.requests())
      if (r.path == kPath) out.push_back(r);
    return out;
  }
  int printerLists() {
    std::lock_guard<std::mutex> lk(sentMu);
    int n = 0;
    // The comparison adds 1 or 0, so a message counts once however often it holds the text.
    for (const std::string& t : sent) n += t.find("PRINTER_LIST_RESPONSE") != std::string::npos;
    return n;
  }
  std::string lastPrinterList() {
    std::lock_guard<std::mutex> lk(sentMu);
    // Searching from the back finds the newest list; with none sent the result is an empty string,
    // in which a search for a printer name also finds nothing. Callers therefore wait for a list
    // first.
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->find("PRINTER_LIST_RESPONSE") != std::string::npos) return *it;
    return {};
  }

  // QApplication keeps references to argc and argv, so they are members declared ahead of it and
  // are destroyed after it.
  int argc = 1;
  char name[8] = "reports";
  char* argv[1] = {name};
  std::unique_ptr<QApplication> app;
  tw_test::StandIn svc;
  tw_test::FakeSpoolerPort fake;
  std::unique_ptr<PrinterNodeApp> node;
  std::unique_ptr<PrinterNodeMainWindow> window;
  std::mutex sentMu;
  std::vector<std::string> sent;
};

TEST_F(Reports, TheBodyCarriesTheStateAndThePrintersKeyedFromTheirDevices) {
  svc.answer(tw_test::Answer::ok(kPath, "{\"success\":true}"));
  // No provider yet: no "printers".
  ASSERT_TRUE(postPrinterState(*node, readyState("laser")));
  // Wiring between the two posts is the one difference between them, so the extra field in the
  // second body comes from the window.
  wire();
  ASSERT_TRUE(postPrinterState(*node, readyState("laser")));
  const auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  // rfind with position 0 tests the start of the text alone: a bearer token must be sent, whatever
  // its value.
  EXPECT_EQ(reqs[0].header("Authorization").rfind("Bearer ", 0), 0u);
  const QJsonObject bare = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[0].body)).object();
  // QJsonObject returns its keys sorted, so comparing the whole list also proves that no further
  // field was sent.
  EXPECT_EQ(bare.keys(), QStringList({"checkedAtMs", "ready", "reason"}));
  const QJsonObject full = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[1].body)).object();
  EXPECT_EQ(full.keys(), QStringList({"checkedAtMs", "printers", "ready", "reason"}));
  std::set<QString> keys;
  for (const QJsonValue& p : full.value("printers").toArray()) keys.insert(p.toObject().value("key").toString());
  // The expected keys use the node's own salt, as a key made with another salt would not match
  // even for the same device. Sets are compared, so the order of printers in the body does not
  // matter.
  const QString salt = node->printerKeySalt();
  std::set<QString> want;
  for (const char* n : {"laser", "inkjet", "plotter"})
    want.insert(printerKey(identityFromDeviceUri(S("usb://Maker/") + S(n) + S("?serial=") + S(n), salt, S(n))));
  EXPECT_EQ(keys, want);
}

TEST_F(Reports, ARepliesSwitchedOffKeysReachTheWindowOnceAndDecisionsAreFetched) {
  wire();
  tw_test::LogCapture log;
  const QString laser = keyOf("laser"), inkjet = keyOf("inkjet");
  // Without these checks an empty key could end up in the reply below and the test would no longer
  // be about two real printers.
  ASSERT_TRUE(isPrinterKey(laser));
  ASSERT_TRUE(isPrinterKey(inkjet));
  const std::string reply = "{\"success\":true,\"decisionsWaiting\":3,\"switchedOff\":[\"" + laser.toStdString() +
                            "\",\"" + inkjet.toStdString() + "\"]}";
  svc.answer(tw_test::Answer::ok(kPath, reply));
  ASSERT_TRUE(postPrinterState(*node, readyState("laser")));
  EXPECT_EQ(log.count("[Decisions] fetching (printer_state)"), 1);
  EXPECT_EQ(node->switchedOffKeys(), QSet<QString>({laser, inkjet}));
  // The list is sent after events have run, so the wait has to pump the event loop; sleeping alone
  // would leave queued work on this thread undone.
  ASSERT_TRUE(pumpUntil([&] { return printerLists() == 1; }, 5000));
  // The search includes the quotation marks, so it matches the name as a complete JSON string. The
  // plotter must still be listed, which rules out an empty list passing the test.
  EXPECT_EQ(lastPrinterList().find("\"laser\""), std::string::npos);
  EXPECT_EQ(lastPrinterList().find("\"inkjet\""), std::string::npos);
  EXPECT_NE(lastPrinterList().find("\"plotter\""), std::string::npos);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Printers] the owner's switch: 2 of this PC's printer(s) switched off"), 1);

  // The same reply again changes nothing.
  ASSERT_TRUE(postPrinterState(*node, readyState("laser")));
  // A second list would need time to appear: the loop gives queued events up to 10 ms in each of
  // 20 rounds, and the sleep gives other threads a further 200 ms.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QThread::msleep(200);
  EXPECT_EQ(printerLists(), 1);
  // Neither the node core nor the window tells the owner's switch twice.
  EXPECT_EQ(log.count("[Printers] the owner's switch: 2 printer(s) switched off"), 1);
  EXPECT_EQ(log.count("[Printers] the owner's switch: 2 of this PC's printer(s) switched off"), 1);
}

TEST_F(Reports, FailuresAreLoggedOncePerOutcomeAndA401InvalidatesTheToken) {
  tw_test::LogCapture log;
  svc.answer(tw_test::Answer::withStatus(kPath, 500, "no"));
  // Three equal failures each return false but share one warning. The outcome is remembered
  // between calls, so a change to success below logs again, and once for two posts.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(postPrinterState(*node, readyState("laser")));
  EXPECT_EQ(log.count(Logger::WARN, "[Printers] could not tell the server the printer's state:"), 1);
  svc.clearAnswers();
  svc.answer(tw_test::Answer::ok(kPath, "{\"success\":true}"));
  EXPECT_TRUE(postPrinterState(*node, readyState("laser")));
  EXPECT_TRUE(postPrinterState(*node, readyState("laser")));
  EXPECT_EQ(log.count(Logger::INFO, "[Printers] server told the printer is ready"), 1);

  svc.clearAnswers();
  svc.answer(tw_test::Answer::withStatus(kPath, 401, "{}"));
  // The counter is compared with its value just before the post, so invalidations from earlier
  // steps do not matter.
  const int before = NodeTestAccess::tokenInvalidations(*node);
  EXPECT_FALSE(postPrinterState(*node, readyState("laser")));
  EXPECT_EQ(NodeTestAccess::tokenInvalidations(*node), before + 1);

  // A node that serves no outlet sends nothing.
  node->deactivate(InactiveReason::signed_out);
  const size_t sentBefore = posts().size();
  EXPECT_FALSE(postPrinterState(*node, readyState("laser")));
  EXPECT_EQ(posts().size(), sentBefore);
}

TEST_F(Reports, ASilentProbeIsReportedAsNotRespondingAndOnlyTheNewestWaitingStateIsPosted) {
  wire();
  // Applying a first availability sends a report by itself. It is waited for here and cleared
  // below, so that posts()[0] can later be the one caused by the tick.
  window->applyPrinterAvailability(true, QString(), S("laser"), false, QString());
  ASSERT_TRUE(tw_test::waitFor([&] { return !posts().empty(); }, 5000));  // the first answer is a change
  // The tick's probe never answers.
  WindowTestAccess::setReadinessReader(*window, [](const QString&) {
    QThread::msleep(3000);
    return PrinterReadiness{true, QString(), false, QString()};
  });
  svc.clearRequests();
  tw_test::Answer slow = tw_test::Answer::ok(kPath, "{\"success\":true}");
  // The delay holds a POST open for 600 ms, long enough for further states to be offered while it
  // is in flight.
  slow.delayMs = 600;
  svc.answer(slow);
  window->printerStateReportTick();  // starts the probe that hangs
  window->printerStateReportTick();  // the probe has not answered
  ASSERT_TRUE(tw_test::waitFor([&] { return !posts().empty(); }, 5000));
  const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(posts()[0].body)).object();
  EXPECT_FALSE(body.value("ready").toBool());
  EXPECT_EQ(body.value("reason").toString(), S("The printer is not responding."));

  // While that POST is in flight two states are offered: only the second goes.
  PrinterAvailabilityState a = readyState("laser"), b = readyState("laser");
  b.ready = false;
  b.reason = S("Out of paper - please refill the tray");
  b.reasonCode = S("paper_out");
  // Waiting longer than the 600 ms delay lets the sender finish, so the next state starts a new
  // POST instead of queueing behind this one.
  QThread::msleep(800);  // the not-responding POST has been answered
  svc.clearRequests();
  window->reportPrinterState(a);
  ASSERT_TRUE(tw_test::waitFor([&] { return posts().size() == 1; }, 5000));
  // With the first POST still open, b, a and b are offered in turn and each replaces the one
  // waiting. The total is therefore 2 requests, not 4, and the second carries b's reason.
  window->reportPrinterState(b);
  window->reportPrinterState(a);
  window->reportPrinterState(b);
  ASSERT_TRUE(tw_test::waitFor([&] { return posts().size() >= 2; }, 5000));
  // A third POST would show up within this pause, so the count below is more than a snapshot taken
  // as the second arrived.
  QThread::msleep(800);
  const auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  const QJsonObject last = QJsonDocument::fromJson(QByteArray::fromStdString(reqs[1].body)).object();
  EXPECT_EQ(last.value("reason").toString(), S("Out of paper - please refill the tray"));
}

TEST_F(Reports, TheTickTidiesTheHeldTokensAndReappliesAChangedSwitch) {
  wire();
  tw_test::LogCapture log;
  // Two of the three tokens get something to back them below, a staged job and a pending claim.
  // #gone gets neither, so the tick must drop it and keep the others.
  WindowTestAccess::heldForPrinter(*window) = {S("#staged"), S("#claim"), S("#gone")};
  {
    StagedJob staged;
    staged.record.token = S("#staged");
    WindowTestAccess::staged(*window).jobs.push_back(staged);
  }
  {
    PrintJobRecord held;
    held.token = S("#claim");
    WindowTestAccess::claimPending(*window).holdAfterTransient(held, QByteArray("x"), S("d"), 1, nullptr, nullptr);
  }
  // A change the handler never passed on (it was removed) is caught by the tick.
  node->setSwitchedOffChangedHandler({});
  // With the handler removed the node changes its own keys and the window hears nothing; the tick
  // has to compare the two and apply the difference.
  node->setSwitchedOffKeys({keyOf("plotter")});
  window->printerStateReportTick();
  EXPECT_EQ(WindowTestAccess::heldForPrinter(*window), QSet<QString>({S("#staged"), S("#claim")}));
  EXPECT_EQ(log.countExact(Logger::INFO, "[Printers] the owner's switch: 1 of this PC's printer(s) switched off"), 1);
  EXPECT_TRUE(WindowTestAccess::registry(*window).isSwitchedOff(S("plotter")));
}

TEST_F(Reports, ASenderThatCannotStartLetsTheNextOfferStartOne) {
  wire();
  svc.answer(tw_test::Answer::ok(kPath, "{\"success\":true}"));
  // If a failed start left the sender marked as running, the next offer would wait behind a thread
  // that does not exist and no POST would ever arrive.
  tw::detail::setFailStartsForTest(true);
  window->reportPrinterState(readyState("laser"));
  // Thread starts must work again before the second offer, and the switch would otherwise carry
  // over into later tests.
  tw::detail::setFailStartsForTest(false);
  window->reportPrinterState(readyState("laser"));
  EXPECT_TRUE(tw_test::waitFor([&] { return posts().size() == 1; }, 5000));
}

}  // namespace
