/*
 * Drives a PrinterNodeApp through its settings, threads, telemetry, network traffic and sign-in
 * state, and checks the helpers that move or wipe document buffers. Most tests build a node on
 * appConfig() with a scratch folder, act through its ordinary calls and use NodeTestAccess to
 * reach its inner state. Threads, the telemetry sender and standard output belong to the whole
 * process, so a test must leave no node or sender behind, or later counts go wrong. CountingWindow
 * records what a node tells its window, and CheckingAllocator inspects memory at the moment it is
 * released.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "health/node_telemetry.h"
#include "identity/node_identity_key.h"
#include "jobs/jobs_db.h"
#include "net/http_fetch.h"
#include "platform/process_threads.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::Clock;
using tw_test::msSince;
using tw_test::threadsNamed;
using tw_test::waitUntil;

// Nothing listens on port 1: a node with this configuration reaches no one.
NodeConfig appConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

QString scratchDir(const char* name) { return QString::fromStdString(tw_test::makeTempDir(name)); }

// Counts the threads of the whole process, not just the node's, so a test takes a baseline before
// it builds a node and compares with that.
std::size_t threadCount() { return platform::listProcessThreadIds().size(); }

// Counts every call; remembers one made while the test said none may come.
class CountingWindow : public NodeEvents {
 public:
  // These are atomic because the node may call the window from its own threads while the test
  // thread reads the counts.
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::atomic<int> lateCalls{0};

  // Each override comes through here, so one flag covers the whole interface. A call counts as
  // late only if closed is already set when it gets here; late calls are counted in calls too.
  void note() {
    calls.fetch_add(1);
    if (closed.load()) lateCalls.fetch_add(1);
  }
  void notifyFileReceived(const std::string&, const std::string&, const std::vector<unsigned char>&, double,
                          const std::string&, const std::string&, const std::string&, bool) override {
    note();
  }
  void notifyConnectionState(bool, const std::string&) override { note(); }
  void notifyStagedPaymentRecheck() override { note(); }
  void notifyJobCollected(QString) override { note(); }
  void notifyJamRemedyRequested(QString, QString, QString) override { note(); }
  void notifyStagedEdit(QString, QString, double) override { note(); }
  void notifyStagedDelete(QString) override { note(); }
  void notifyPaymentConfirmed(QStringList) override { note(); }
  std::string getAvailablePrintersJsonString() override {
    note();
    return "{}";
  }
  void broadcastPrinterAvailability() override { note(); }
  void handleManualDuplexContinue(const QString&) override { note(); }
  void requestQueueBroadcast() override { note(); }
  void notifyActivationChanged(bool, std::string) override { note(); }
};

// The hand-off copies a document out in steps while it gives the buffer's
// pages back: every byte must arrive, across the steps' and pages' edges, and
// nothing may stay behind in the buffer.
TEST(PrinterNodeApp, ATakenBufferArrivesWholeAndLeavesNothingBehind) {
  // Empty, one byte, one byte past a 4096-byte page, exactly 1 MiB, and 3 MiB plus 12345 bytes,
  // which is 3158073 and ends in the middle of a page.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4097), std::size_t(1) << 20,
                                 (std::size_t(3) << 20) + 12345}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> buffer;
    buffer.reserve(size + 777);  // storage past the size holds bytes too
    // The first term alone repeats every 256 bytes, so swapped pages would look the same. Mixing
    // in i >> 12 changes the pattern with each 4096-byte block: byte 0 is 0, while byte 4096 is 0
    // ^ 1 = 1.
    for (std::size_t i = 0; i < size; ++i) buffer.push_back(static_cast<unsigned char>((i * 131) ^ (i >> 12)));
    // The copy must be made before the hand-off, which empties the source.
    const std::vector<unsigned char> sent = buffer;
    const QByteArray taken = takeBuffer(buffer);
    // This has to stop the test on a mismatch, because the comparison below reads as many bytes
    // from the result as were sent.
    ASSERT_EQ(std::size_t(taken.size()), size);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reinterpret_cast<const unsigned char*>(taken.constData())));
    EXPECT_TRUE(buffer.empty());
    // Size zero is not enough: clear() would give that and still keep the storage. Capacity zero
    // shows the block itself was given up.
    EXPECT_EQ(buffer.capacity(), 0u);
  }
}

// An upload's buffer grows by the same stepwise move into a bigger block:
// the bytes already there must come first and whole, in their order, and
// the old block must be gone.
TEST(PrinterNodeApp, ABufferMovedIntoABiggerOneKeepsEveryByteInOrder) {
  for (const std::size_t size : {std::size_t(0), std::size_t(4097), (std::size_t(2) << 20) + 4095}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> buffer;
    buffer.reserve(size + 333);
    // Here the second term changes every 2048 bytes, so blocks put back in the wrong order show
    // up: byte 2048 is 0 ^ 1 = 1, where byte 0 is 0.
    for (std::size_t i = 0; i < size; ++i) buffer.push_back(static_cast<unsigned char>((i * 151) ^ (i >> 11)));
    const std::vector<unsigned char> sent = buffer;
    // One byte already sits in the target, so the moved bytes must be appended from index 1 on and
    // must not overwrite it.
    std::vector<unsigned char> bigger = {0xAB};
    // Room for the marker and the moved bytes together: for 4097 bytes this reserves at least 8195
    // and 4098 are needed. The append therefore has no reason to reallocate.
    bigger.reserve(2 * size + 1);
    // Taken after reserve, which may itself move the block; from here on the address must stay the
    // same.
    const unsigned char* storage = bigger.data();
    moveBufferInto(buffer, bigger);
    ASSERT_EQ(bigger.size(), size + 1);
    EXPECT_EQ(bigger.data(), storage) << "the reserved block was grown into, not replaced";
    EXPECT_EQ(bigger[0], 0xAB);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bigger.begin() + 1));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u);
  }
}

TEST(PrinterNodeApp, StateFolderNodeKeepsItsSettingsInItsOwnIniFiles) {
  const QString dir = scratchDir("node-state");
  const QString userStore = QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME")) + QStringLiteral("/tarnwick");
  {
    // The inner scope destroys the first node before the files are examined, so the second node
    // below can learn the values only from disk.
    PrinterNodeApp node(appConfig(), dir);
    EXPECT_EQ(node.stateDir(), dir);
    node.start();
    // nodeSettings() hands over an owned QSettings. The temporary dies at the end of the
    // statement, and its destructor writes the pending value out.
    node.nodeSettings()->setValue(QStringLiteral("probe"), QStringLiteral("node"));
    node.accountSettings()->setValue(QStringLiteral("email"), QStringLiteral("owner@example.org"));
    node.printerSwitchSettings()->setValue(QStringLiteral("shop"), QStringLiteral("outlet-1"));
    node.stop();
  }
  for (const char* file : {"node.ini", "account.ini", "printer_switch.ini"})
    EXPECT_TRUE(QFileInfo::exists(dir + "/" + file)) << file;
  // The user's key file that seals the node's credentials lives there; no
  // settings file may.
  const QStringList userFiles = QDir(userStore).entryList(QDir::Files | QDir::NoDotAndDotDot);
  EXPECT_TRUE(userFiles.isEmpty() || userFiles == QStringList{QStringLiteral("user_data.key")})
      << "the per-user store was touched: " << userFiles.join(',').toStdString();

  // A restart on the same folder reads what the first object wrote.
  PrinterNodeApp again(appConfig(), dir);
  EXPECT_EQ(again.nodeSettings()->value(QStringLiteral("probe")).toString(), QStringLiteral("node"));
  EXPECT_EQ(again.accountSettings()->value(QStringLiteral("email")).toString(), QStringLiteral("owner@example.org"));
  EXPECT_EQ(again.printerSwitchSettings()->value(QStringLiteral("shop")).toString(), QStringLiteral("outlet-1"));
  // Opening the folder a second time must leave the per-user store as the first node left it,
  // either empty or with the key file alone.
  EXPECT_EQ(QDir(userStore).entryList(QDir::Files | QDir::NoDotAndDotDot),
            userFiles.isEmpty() ? QStringList() : QStringList{QStringLiteral("user_data.key")});
}

TEST(PrinterNodeApp, NodeWithoutStateFolderUsesThePerUserStore) {
  PrinterNodeApp node(appConfig());
  EXPECT_EQ(node.stateDir(), nodeDataDir());
  {
    std::unique_ptr<QSettings> s = node.nodeSettings();
    s->setValue(QStringLiteral("probe"), 1);
    // QSettings may hold changes back, so the value is pushed to disk before the file is looked
    // for.
    s->sync();
  }
  const QString conf = QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME")) + QStringLiteral("/tarnwick/Node.conf");
  EXPECT_TRUE(QFileInfo::exists(conf)) << conf.toStdString();
  // A QSettings built independently from the organisation and application names finds the same
  // value, so the node uses Qt's ordinary per-user location and not merely a file of the same
  // name.
  EXPECT_EQ(QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).value(QStringLiteral("probe")).toInt(), 1);
  // For the other two stores the path is compared without writing anything.
  EXPECT_EQ(node.accountSettings()->fileName(),
            QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME")) + QStringLiteral("/tarnwick/Account.conf"));
  EXPECT_EQ(node.printerSwitchSettings()->fileName(),
            QString::fromLocal8Bit(std::getenv("XDG_CONFIG_HOME")) + QStringLiteral("/tarnwick/PrinterSwitch.conf"));
}

TEST(PrinterNodeApp, ConstructionStartsNothingAndSetsTheFixedInitialValues) {
  // The baseline comes before construction, so a thread started by the constructor would raise the
  // second count.
  const std::size_t before = threadCount();
  PrinterNodeApp node(appConfig(), scratchDir("node-fresh"));
  EXPECT_EQ(threadCount(), before);
  EXPECT_STREQ(NodeTestAccess::stage(node), "starting");
  EXPECT_EQ(NodeTestAccess::inFlightBudget(node), 268435456u);
  EXPECT_EQ(node.activation(), 0);
  EXPECT_FALSE(node.isActive());
  EXPECT_EQ(node.inactiveReason(), static_cast<int>(InactiveReason::never_set_up));
  EXPECT_EQ(node.shopcode(), "");
  EXPECT_EQ(node.currentAccessToken(), "");
  ASSERT_NE(node.getSpooler(), nullptr);
  EXPECT_EQ(node.getSpooler(), node.getSpooler());  // one shared tracker

  node.markStage("a static stage");
  EXPECT_STREQ(NodeTestAccess::stage(node), "a static stage");
}

TEST(PrinterNodeApp, StartLogsTheSignallingThreadWithItsSystemId) {
  // The capture must exist before start(), or the lines written during it would be missed.
  tw_test::LogCapture log;
  PrinterNodeApp node(appConfig(), scratchDir("node-tid"));
  node.start();
  const std::vector<std::string> lines = log.texts();
  auto creating = std::find(lines.begin(), lines.end(), "[NativeWS] creating the signalling thread");
  ASSERT_NE(creating, lines.end());
  const std::string prefix = "[NativeWS] signalling thread created, os tid ";
  // The search begins at the creating line, not at the top, so a created line logged too early is
  // not accepted. rfind with position 0 tests only the start of the text, which makes it a prefix
  // check.
  auto created = std::find_if(creating, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  ASSERT_NE(created, lines.end()) << "the created line follows the creating line";
  const std::string digits = created->substr(prefix.size());
  ASSERT_FALSE(digits.empty());
  // std::stoul would read "12x" as 12 without complaint, so the text is checked to be all digits
  // first.
  ASSERT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) << digits;
  const std::uint32_t tid = static_cast<std::uint32_t>(std::stoul(digits));
  // The list is taken while the node still runs; after stop() the thread would rightly be absent.
  const auto ids = platform::listProcessThreadIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), tid), ids.end()) << "tid " << tid << " is not a thread of this process";
  EXPECT_EQ(platform::threadName(tid), "tw-signalling");
  EXPECT_EQ(NodeTestAccess::signallingThreadId(node), tid);
  node.stop();
  EXPECT_TRUE(tw_test::threadGone(tid)) << "the signalling thread outlived stop";
}

// The node's threads name themselves once running, which may be a moment
// after start() returns: wait until each has, then count them exactly.
static void waitForTheNodesThreadsToBeNamed() {
  // Waiting for at least one, not exactly one, lets a surplus thread through to the caller's exact
  // count. The result is dropped, so a timeout shows only in what the caller checks next.
  tw_test::waitUntil([] { return threadsNamed("tw-reconcile") >= 1 && threadsNamed("tw-signalling") >= 1; }, 5000);
}

TEST(PrinterNodeApp, TwoStartsMakeOneReconciliationThreadAndStopEndsThemAll) {
  PrinterNodeApp node(appConfig(), scratchDir("node-twice"));
  node.start();
  node.start();
  waitForTheNodesThreadsToBeNamed();
  EXPECT_EQ(threadsNamed("tw-reconcile"), 1);
  node.stop();
  EXPECT_TRUE(tw_test::noThreadNamed("tw-reconcile"));
  EXPECT_TRUE(tw_test::noThreadNamed("tw-signalling"));
  EXPECT_TRUE(tw_test::noThreadNamed("tw-supervisor"));
  EXPECT_TRUE(tw_test::noThreadNamed("tw-watchdog"));
  node.stop();  // harmless
  node.start();  // a stopped node starts again
  waitForTheNodesThreadsToBeNamed();
  EXPECT_EQ(threadsNamed("tw-reconcile"), 1);
  EXPECT_EQ(threadsNamed("tw-signalling"), 1);
  node.stop();
  EXPECT_TRUE(tw_test::noThreadNamed("tw-reconcile"));
}

TEST(PrinterNodeApp, StopThenDestructorUninstallsTelemetryOnce) {
  // The sender below captures both by reference, so they are declared outside the node's scope and
  // outlive it. The lock covers a sender that is called on another thread.
  std::mutex mu;
  std::vector<std::string> bodies;
  {
    PrinterNodeApp node(appConfig(), scratchDir("node-telemetry"));
    node.start();
    node.stop();
    // Someone installs a sender after the stop; the destructor's second stop
    // must leave it alone.
    NodeTelemetry::install(
        [&](const std::string& body) {
          std::lock_guard<std::mutex> lk(mu);
          bodies.push_back(body);
        },
        "9.9.9");
  }
  NodeTelemetry::setShopcode("outlet-9");
  // Sent after the node is destroyed. Had the destructor removed the sender, this report would not
  // arrive and bodies would stay empty.
  NodeTelemetry::report("job_collected", NodeTelemetry::Fields(), false);
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "{\"event\":\"job_collected\",\"shopcode\":\"outlet-9\",\"version\":\"9.9.9\"}");
  }
  // The installed sender refers to this test's locals, so it must be removed before they go out of
  // scope.
  NodeTelemetry::uninstall();
}

TEST(PrinterNodeApp, RoundsOfStartAndStopLeaveNoThreadAndNoLateWindowCall) {
  const std::size_t before = threadCount();
  // Races between stopping and calling the window depend on timing, so one round proves little;
  // each round uses a fresh window and a fresh node.
  for (int round = 0; round < 20; ++round) {
    // Declared before the node, so it is destroyed after it and the node's window pointer stays
    // valid for the node's whole life.
    CountingWindow window;
    auto node = std::make_unique<PrinterNodeApp>(appConfig(), scratchDir("node-round"));
    node->setMainWindow(&window);
    node->start();
    // The parked signalling thread tells the window it is not connecting;
    // switching the sign-in makes it tell again, right up to the stop.
    ASSERT_TRUE(waitUntil([&] { return window.calls.load() > 0; }, 5000)) << round;
    std::atomic<bool> toggling{true};
    std::thread toggler([&] {
      while (toggling.load()) {
        node->activateForTest("outlet-r");
        node->deactivate(InactiveReason::signed_out);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    toggling.store(false);
    // The toggler is joined before stop(), so once the window is closed no thread of the test
    // calls into the node. A late call can then come only from the node itself.
    toggler.join();
    node->stop();
    // Set only once stop() has returned: calls made while it is still winding down are allowed.
    window.closed.store(true);
    // A stray thread needs some time to show itself. Nineteen short waits and one long one cost 19
    // * 10 + 300 = 490 ms, where a long wait in each round would cost 6 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 19 ? 300 : 10));
    // The node is destroyed before the check, so calls made from its destructor count as late too.
    node.reset();
    EXPECT_EQ(window.lateCalls.load(), 0) << round;
  }
  EXPECT_EQ(tw_test::threadCountSettledAt(before), before);
}

TEST(PrinterNodeApp, StopCutsARequestInFlightShort) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer hang;
  hang.path = "/api/node/jobs/batch";
  hang.action = tw_test::Answer::Hang;
  ASSERT_TRUE(svc.answer(hang));

  PrinterNodeApp node(appConfig(), scratchDir("node-stall"));
  node.start();
  HttpFetch::Result result;
  // Starts as true so that the false expected below must have been written by the request and is
  // not just a default.
  result.ok = true;
  std::atomic<bool> done{false};
  // The worker writes to result and done on this stack frame, which is sound only if stop() waits
  // for it; the check on done after the stop tests that.
  ASSERT_TRUE(node.startWorker([&] {
    result = HttpFetch::post(svc.url("/api/node/jobs/batch"), "{}", "application/json", 4096, 20000, "",
                             node.stopCheck());
    done.store(true);
  }));
  // Waits until the request has reached the server. Stopping earlier could end the worker before
  // it sent anything, and the test would then not cover a request in flight.
  ASSERT_EQ(svc.waitForRequests("/api/node/jobs/batch", 1, 5000).size(), 1u);
  const auto t0 = Clock::now();
  node.stop();
  EXPECT_LT(msSince(t0), 1200);
  EXPECT_TRUE(done.load()) << "stop returned before its worker ended";
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.status, 0);
  // A stopped node takes no further work.
  EXPECT_FALSE(node.startWorker([] {}));
}

TEST(PrinterNodeApp, SignallingTextsGoToTheHookElseTheSocketElseNowhere) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  PrinterNodeApp node(appConfig(), scratchDir("node-send"));
  // The node is never started here; the socket is connected by hand, so the texts sent below are
  // the only ones expected on it.
  NativeWebSocketClient& ws = NodeTestAccess::webSocket(node);
  ASSERT_TRUE(ws.connect("127.0.0.1", svc.port(), "/stand-in/ws", false, ""));

  std::vector<std::string> hooked;
  NodeTestAccess::setSendHook(node, [&](const std::string& t) { hooked.push_back(t); });
  node.sendWebSocketMessage("to the hook");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], "to the hook");

  NodeTestAccess::setSendHook(node, nullptr);
  node.sendWebSocketMessage("to the socket");
  std::vector<tw_test::RecordedRequest> frames;
  ASSERT_TRUE(waitUntil(
      [&] {
        frames.clear();
        for (auto& r : svc.requests())
          if (r.kind == "ws_frame") frames.push_back(r);
        return !frames.empty();
      },
      5000));
  // The wait above ends at the first frame. This pause gives a second, unwanted frame time to
  // arrive before the frames are collected again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  frames.clear();
  for (auto& r : svc.requests())
    if (r.kind == "ws_frame") frames.push_back(r);
  // If the hooked text had gone to the socket as well, there would be two frames here.
  ASSERT_EQ(frames.size(), 1u) << "the hooked text reached the socket";
  EXPECT_EQ(QByteArray::fromBase64(frames[0].json.value("payload_b64").toString().toLatin1()).toStdString(),
            "to the socket");

  ws.close();
  // The capture starts after the close, so lines the close may log are not counted. With neither
  // hook nor socket, the text must vanish without even a warning.
  tw_test::LogCapture log;
  node.sendWebSocketMessage("to nowhere");
  EXPECT_EQ(log.size(), 0);
}

TEST(PrinterNodeApp, AnswersGoUnsignedWhileNoOutletIsServed) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  PrinterNodeApp node(appConfig(), scratchDir("node-signer"));
  // With no outlet the result is an empty string, so the caller has nothing to add to its answer.
  EXPECT_EQ(NodeTestAccess::signAnswer(node, nonce, "v=0\r\n"), "");
  node.activateForTest("outlet-s");
  // Served: signed over the outlet, the nonce and exactly that answer.
  const std::string signedAnswer = NodeTestAccess::signAnswer(node, nonce, "v=0\r\n");
  // The result is a fragment of a JSON object, a key and its value without outer braces, so the
  // parts are cut out by position and not parsed.
  const std::string head = "\"idSig\":{\"kid\":\"";
  ASSERT_EQ(signedAnswer.rfind(head, 0), 0u) << signedAnswer;
  // The 7 skips the search text itself, quote, sig, quote, colon, quote. The 2 taken off in the
  // next line drops the closing quote and brace that end the fragment.
  const std::size_t sigAt = signedAnswer.find("\"sig\":\"") + 7;
  const std::string sig = signedAnswer.substr(sigAt, signedAnswer.size() - sigAt - 2);
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(node.identityPublicKeyB64()));
  const IdentityKey::Bytes point(raw.begin(), raw.end());
  EXPECT_TRUE(IdentityKey::verify(point, IdentityKey::sdpAnswer("outlet-s", nonce, "v=0\r\n"), sig));
  // A single changed character in the answer must make the same signature fail, which shows that
  // the answer's text is really part of what was signed.
  EXPECT_FALSE(IdentityKey::verify(point, IdentityKey::sdpAnswer("outlet-s", nonce, "v=1\r\n"), sig));
  node.deactivate(InactiveReason::signed_out);
  EXPECT_EQ(NodeTestAccess::signAnswer(node, nonce, "v=0\r\n"), "");
}

TEST(PrinterNodeApp, ShopCodeChangeRequestsAreRefused) {
  PrinterNodeApp node(appConfig(), scratchDir("node-shopcode"));
  tw_test::LogCapture log;
  // Three requests must give three warnings, so the empty code is refused aloud like the others
  // and not skipped.
  for (const std::string code : {"x", "", "outlet-2"}) node.reconnectWithShopcode(code);
  EXPECT_EQ(log.countExact(Logger::WARN,
                           "[Identity] ignored a request to change the shop code: codes are issued by the server at "
                           "sign-in"),
            3);
  EXPECT_EQ(node.shopcode(), "");
  EXPECT_EQ(node.activation(), 0);

  node.activateForTest("outlet-1");
  // An unchanged generation shows that the refusal did not sign the outlet out and in again behind
  // an unchanged shop code.
  const std::uint64_t gen = node.currentGeneration();
  node.reconnectWithShopcode("outlet-2");
  EXPECT_EQ(node.shopcode(), "outlet-1");
  EXPECT_EQ(node.currentGeneration(), gen);
}

TEST(PrinterNodeApp, ActivationInMemoryServesAndHandsOutTheToken) {
  CountingWindow window;
  PrinterNodeApp node(appConfig(), scratchDir("node-activate"));
  // Set before the activation so that its notice is counted. The node is never started, so no
  // signalling thread adds calls and the total below can be exact.
  node.setMainWindow(&window);
  node.activateForTest("outlet-a");
  EXPECT_TRUE(node.isActive());
  EXPECT_EQ(node.shopcode(), "outlet-a");
  EXPECT_TRUE(node.hasDeviceCredentials());
  EXPECT_FALSE(node.currentAccessToken().empty());
  EXPECT_EQ(node.activationStatusLine(), "");
  node.deactivate(InactiveReason::signed_out);
  EXPECT_FALSE(node.isActive());
  EXPECT_EQ(node.shopcode(), "");
  // The outlet is no longer served, but its code stays readable as the prior one after signing
  // out.
  EXPECT_EQ(node.priorShopcode(), "outlet-a");
  EXPECT_FALSE(node.hasDeviceCredentials());
  EXPECT_EQ(node.currentAccessToken(), "");
  // One step for the activation and one for the deactivation.
  EXPECT_EQ(node.currentGeneration(), 2u);
  EXPECT_EQ(window.calls.load(), 3);  // activated; connection line and deactivated
}

TEST(PrinterNodeApp, CommandsNudgeHandlerIsReplacedAndTheOldOneDestroyed) {
  PrinterNodeApp node(appConfig(), scratchDir("node-nudge"));
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  node.setCommandsNudgeHandler([token] {});
  // Drops the test's own reference, leaving the handler's captured copy as the only owner. From
  // here the weak pointer tells whether the node still holds the handler.
  token.reset();
  EXPECT_FALSE(watch.expired());
  node.setCommandsNudgeHandler(nullptr);
  EXPECT_TRUE(watch.expired());
}

TEST(PrinterNodeApp, DroppingAnUploadRemovesOnlyThatOne) {
  PrinterNodeApp node(appConfig(), scratchDir("node-drop"));
  TransferState a;
  a.token = "#TRK-A";
  a.buffer.assign(1000, 0x5A);
  NodeTestAccess::putTransfer(node, "peerA", std::move(a));
  NodeTestAccess::putTransfer(node, "ws-0000000b", TransferState());
  // An unknown key must be ignored and leave both transfers in place.
  node.dropTransfer("unknown");
  EXPECT_EQ(NodeTestAccess::transferCount(node), 2u);
  node.dropTransfer("peerA");
  EXPECT_EQ(NodeTestAccess::transferCount(node), 1u);
}

// Remembers whether every block it released held only zeros.
struct ZeroCheck {
  int released = 0;
  int dirty = 0;
};

// Lets a test look at a vector's memory at the last moment it may be read, just before it is
// freed. Copies share one ZeroCheck through a pointer, so the counts survive the container, and
// the ZeroCheck must outlive every copy.
template <class T>
struct CheckingAllocator {
  using value_type = T;
  ZeroCheck* check;
  explicit CheckingAllocator(ZeroCheck* c) : check(c) {}
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>& o) : check(o.check) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  // The vector passes back the element count it allocated, which is its capacity and not its size,
  // so the scan also covers bytes past the end. It must come before the delete, after which the
  // block may not be read.
  void deallocate(T* p, std::size_t n) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    if (std::any_of(b, b + n * sizeof(T), [](unsigned char c) { return c != 0; })) ++check->dirty;
    ++check->released;
    ::operator delete(p);
  }
  // Containers compare allocators to learn whether one may free the other's blocks; here that
  // holds when both report to the same ZeroCheck.
  template <class U>
  bool operator==(const CheckingAllocator<U>& o) const { return check == o.check; }
  template <class U>
  bool operator!=(const CheckingAllocator<U>& o) const { return check != o.check; }
};

TEST(PrinterNodeApp, WipeBufferZeroesTheWholeStorageBeforeReleasingIt) {
  ZeroCheck check;
  {
    std::vector<unsigned char, CheckingAllocator<unsigned char>> buf{CheckingAllocator<unsigned char>(&check)};
    buf.assign(4096, 0xA5);
    // Shrinking a vector keeps its block, so 4096 - 100 = 3996 bytes of 0xA5 remain where a wipe
    // limited to size() would miss them.
    buf.resize(100);  // the rest of the document still sits past the size
    wipeBuffer(buf);
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_EQ(buf.capacity(), 0u);
    // Checked while the vector is still alive, so the release came from wipeBuffer and not from
    // the vector's destructor.
    EXPECT_EQ(check.released, 1);
    EXPECT_EQ(check.dirty, 0);
    wipeBuffer(buf);  // an empty buffer is fine
  }
  // The same call must also work on a vector with the standard allocator.
  std::vector<unsigned char> plain(123, 7);
  wipeBuffer(plain);
  EXPECT_EQ(plain.size(), 0u);
  EXPECT_EQ(plain.capacity(), 0u);
}

// The banner test's child: a node prints its banner on start.
TEST(PrinterNodeAppChild, DISABLED_PrintBanner) {
  const char* dir = std::getenv("TW_NODE_BANNER_DIR");
  ASSERT_NE(dir, nullptr);
  PrinterNodeApp node(appConfig(), QString::fromLocal8Bit(dir));
  node.start();
  node.stop();
}

TEST(PrinterNodeApp, BannerIsWrittenExactlyOnStandardOutput) {
  char self[4096] = {0};
  // Finds the running test program so it can be launched again. readlink adds no terminating zero,
  // so the buffer is zero-filled and its last byte is held back.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string dir = tw_test::makeTempDir("node-banner");
  // A separate process gives the banner a standard output that can be captured whole, and the
  // filter limits the child to the one test that prints it.
  tw_test::RunResult r = tw_test::runProgram(
      self, {"--gtest_also_run_disabled_tests", "--gtest_filter=PrinterNodeAppChild.DISABLED_PrintBanner"},
      {"TW_NODE_BANNER_DIR=" + dir});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string esc = "\x1b";
  const std::string rule = esc + "[1;36m" + std::string(58, '=') + esc + "[0m\n";
  const std::string banner = rule + esc + "[1;32m [tarnwick] Native Desktop Printer Node Active!" + esc + "[0m\n" +
                             " Shop code      : " + esc + "[1;33m(none - not signed in)" + esc + "[0m\n" +
                             " Mode           : Native GUI Desktop Control Panel Window\n" + rule;
  // Searched for and not compared as a whole, because the test framework prints its own lines
  // around the banner. The banner's own bytes, colour codes included, must match exactly.
  EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
}

}  // namespace
