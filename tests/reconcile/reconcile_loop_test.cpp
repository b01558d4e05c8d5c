#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/reconcile_records.h"
#include "support/recording_window.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::jobRow;
using tw_test::openJob;

using tw_test::Clock;
using tw_test::msSince;
using tw_test::waitUntil;

NodeConfig configFor(const std::string& api) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";  // nothing listens there
  c.apiUrl = api;
  return c;
}

QString scratchDir(const char* name) { return QString::fromStdString(tw_test::makeTempDir(name)); }

// Time moves only when the test moves it; the wait polls the real condition
// variable in short slices, so a wake-up or a moved clock is seen at once.
struct VirtualClock {
  std::atomic<std::int64_t> mono{0};
  std::atomic<std::int64_t> wall{4000000000000};

  PrinterNodeApp::ReconcileClock seam() {
    PrinterNodeApp::ReconcileClock c;
    c.monotonicMs = [this] { return mono.load(); };
    c.wallMs = [this] { return wall.load(); };
    c.waitUntil = [](std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::int64_t) {
      cv.wait_for(lk, std::chrono::milliseconds(1));
    };
    return c;
  }
};

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

std::string lineFor(const std::string& token, const std::string& rest) {
  return "[Reconcile] job " + jobRef(token) + ": " + rest;
}

std::vector<std::string> outboxFile(PrinterNodeApp& node) {
  std::size_t unreadable = 0;
  std::vector<std::string> out = tw_test::outboxFileEvents(node, &unreadable);
  EXPECT_EQ(unreadable, 0u);
  return out;
}

std::vector<std::string> reconcileLines(const tw_test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.second.rfind("[Reconcile]", 0) == 0) out.push_back(l.second);
  return out;
}

std::string jobsBody(const std::vector<std::string>& tokens, const char* state, const char* directive) {
  QJsonArray jobs;
  for (const std::string& t : tokens)
    jobs.append(QJsonObject{{"token", QString::fromStdString(t)}, {"state", state}, {"directive", directive}});
  return QJsonDocument(QJsonObject{{"jobs", jobs}}).toJson(QJsonDocument::Compact).toStdString();
}

std::size_t openJobsAsked(tw_test::StandIn& svc) {
  std::size_t n = 0;
  for (const tw_test::RecordedRequest& r : svc.requests())
    if (r.path == "/api/node/jobs/open") ++n;
  return n;
}

}  // namespace

TEST(ReconcileLoop, PassesFollowTheIdleWaitTheRequestsAndTheSpacing) {
  PrinterNodeApp node(configFor("http://127.0.0.1:1"), scratchDir("reconcile-timing"));
  VirtualClock clock;
  node.setReconcileClock(clock.seam());
  auto passes = [&] { return NodeTestAccess::reconcilePasses(node); };

  node.start();
  ASSERT_TRUE(waitUntil([&] { return passes() == 1; }, 3000)) << "the first pass runs at once";
  clock.mono = 299999;
  settle();
  EXPECT_EQ(passes(), 1);
  clock.mono = 300000;
  ASSERT_TRUE(waitUntil([&] { return passes() == 2; }, 3000)) << "300 s after the last pass";

  // Two requests 5 s apart, long after the last pass: one pass at once, the
  // next 30 s after it began; a request during the spacing wait adds none.
  clock.mono = 500000;
  node.requestReconcile();
  ASSERT_TRUE(waitUntil([&] { return passes() == 3; }, 3000));
  clock.mono = 505000;
  node.requestReconcile();
  settle();
  EXPECT_EQ(passes(), 3);
  clock.mono = 510000;
  node.requestReconcile();
  clock.mono = 529999;
  settle();
  EXPECT_EQ(passes(), 3);
  clock.mono = 530000;
  ASSERT_TRUE(waitUntil([&] { return passes() == 4; }, 3000));
  clock.mono = 829999;
  settle();
  EXPECT_EQ(passes(), 4) << "the absorbed requests gave no further pass";

  // The clock stands still: only stop's wake-up can end the 300 s wait.
  const auto t0 = Clock::now();
  node.stop();
  EXPECT_LT(msSince(t0), 5000);
  EXPECT_TRUE(tw_test::noThreadNamed("tw-reconcile"));
}

TEST(ReconcileLoop, APassThatThrowsIsLoggedAndTheLoopGoesOn) {
  PrinterNodeApp node(configFor("http://127.0.0.1:1"), scratchDir("reconcile-throw"));
  VirtualClock clock;
  PrinterNodeApp::ReconcileClock seam = clock.seam();
  std::atomic<int> calls{0};
  // The pass reads the wall clock first while the service has no events endpoint.
  seam.wallMs = [&]() -> std::int64_t {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("clock gone");
    throw 7;
  };
  node.setReconcileClock(seam);
  NodeTestAccess::setEventsSupport(node, 2);
  tw_test::LogCapture log;
  node.start();
  ASSERT_TRUE(waitUntil([&] { return NodeTestAccess::reconcilePasses(node) == 1; }, 3000));
  clock.mono = 30000;
  node.requestReconcile();
  ASSERT_TRUE(waitUntil([&] { return NodeTestAccess::reconcilePasses(node) == 2; }, 3000));
  node.stop();
  EXPECT_EQ(log.countExact(Logger::ERROR, "[Reconcile] threw: clock gone"), 1);
  EXPECT_EQ(log.countExact(Logger::ERROR, "[Reconcile] threw a non-standard exception"), 1);
}

TEST(ReconcileLoop, StopDuringAPassWaitsForItsEnd) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer slow = tw_test::Answer::ok("/api/node/jobs/open", "{\"jobs\":[]}");
  slow.delayMs = 800;
  ASSERT_TRUE(svc.answer(slow));
  PrinterNodeApp node(configFor(svc.baseUrl()), scratchDir("reconcile-stop"));
  node.activateForTest("outlet-r1");
  node.start();
  ASSERT_EQ(svc.waitForRequests("/api/node/jobs/open", 1, 5000).size(), 1u);
  const auto t0 = Clock::now();
  node.stop();
  const long long took = msSince(t0);
  EXPECT_GE(took, 400) << "stop cut the pass short";
  EXPECT_LT(took, 5000);
  EXPECT_EQ(node.outboxServerSupport(), 1) << "the pass read the list before the thread ended";
  EXPECT_EQ(openJobsAsked(svc), 1u);
}

TEST(ReconcileLoop, NoEventsEndpointAsksOnceEveryHalfHour) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  PrinterNodeApp node(configFor(svc.baseUrl()), scratchDir("reconcile-404"));
  VirtualClock clock;
  node.setReconcileClock(clock.seam());
  node.activateForTest("outlet-r2");
  auto asked = [&] { return openJobsAsked(svc); };
  tw_test::LogCapture log;

  svc.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", "404"}});
  EXPECT_FALSE(node.reconcileOnce());
  EXPECT_EQ(node.outboxServerSupport(), 2);
  EXPECT_EQ(asked(), 1u);
  EXPECT_FALSE(node.reconcileOnce());
  EXPECT_EQ(asked(), 2u) << "no pass was let through yet in this process";
  clock.wall += 1799999;
  EXPECT_FALSE(node.reconcileOnce());
  EXPECT_EQ(asked(), 2u);
  clock.wall += 1;
  EXPECT_FALSE(node.reconcileOnce());
  EXPECT_EQ(asked(), 3u);
  EXPECT_TRUE(reconcileLines(log).empty()) << "a 404 logs nothing";

  svc.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", "empty"}});
  clock.wall += 1800000;
  EXPECT_TRUE(node.reconcileOnce());
  EXPECT_EQ(node.outboxServerSupport(), 1);
  EXPECT_TRUE(node.reconcileOnce());
  EXPECT_EQ(asked(), 5u);
}

TEST(ReconcileLoop, TheRequestAndTheFailuresThatChangeNothing) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  PrinterNodeApp node(configFor(svc.baseUrl()), scratchDir("reconcile-fail"));
  tw_test::RecordingWindow window;
  node.setMainWindow(&window);
  node.activateForTest("a b&c");
  NodeTestAccess::deliveryBook(node).set("#H1", DeliveryHeld);
  const std::string notRead = "[Reconcile] open jobs not read (";

  struct Row {
    const char* name;
    const char* mode;    // jobs_open_mode, or null: a scripted answer
    long long bodySize;  // for the scripted answer
    std::string reason;  // the exact reason, or "" when only the prefix is checked
    int invalidations;
  };
  const Row rows[] = {
      {"401", "unauthorized", 0, "", 1},
      {"html", "html", 0, "HTTP 200, 6 bytes", 0},
      {"500 jobs", "n500", 0, "", 0},
      {"over 1 MiB", nullptr, 1048577, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    node.activateForTest("a b&c");  // a fresh token after the 401
    window.clear();
    svc.clearAnswers();
    if (r.mode) {
      svc.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", r.mode}});
    } else {
      tw_test::Answer big = tw_test::Answer::ok("/api/node/jobs/open", "{\"jobs\":[]}");
      big.bodySize = r.bodySize;
      big.fill = ' ';
      svc.answer(big);
    }
    const int before = NodeTestAccess::tokenInvalidations(node);
    tw_test::LogCapture log;
    EXPECT_FALSE(node.reconcileOnce());
    EXPECT_EQ(NodeTestAccess::tokenInvalidations(node) - before, r.invalidations);
    ASSERT_EQ(log.countPrefix(Logger::WARN, notRead), 1);
    const auto lines = reconcileLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("); nothing changed"), std::string::npos) << lines[0];
    if (!r.reason.empty()) {
      EXPECT_EQ(lines[0], notRead + r.reason + "); nothing changed");
    }
    if (r.bodySize > 0) {
      EXPECT_EQ(lines[0].find("HTTP 200"), std::string::npos) << "the fetch's own error is given";
    }
    EXPECT_EQ(NodeTestAccess::deliveryBook(node).get("#H1"), DeliveryHeld);
    EXPECT_TRUE(outboxFile(node).empty());
    EXPECT_TRUE(window.calls().empty());
    EXPECT_EQ(node.outboxServerSupport(), 0);
  }

  node.activateForTest("a b&c");
  svc.clearAnswers();
  svc.clearRequests();
  svc.command(QJsonObject{{"cmd", "jobs_open_mode"}, {"mode", "n499"}});
  EXPECT_TRUE(node.reconcileOnce()) << "499 jobs are taken";
  const auto reqs = svc.waitForRequests("/api/node/jobs/open", 1, 1000);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rawPath, "/api/node/jobs/open?shopcode=a%20b%26c");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer selftest-access-token");
}

TEST(ReconcileLoop, TokensWithEventsQueuedBeforeOrDuringTheRequestAreLeftAlone) {
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  tw_test::Answer slow = tw_test::Answer::ok("/api/node/jobs/open", jobsBody({"#P1", "#P2", "#P3"}, "staged", "print"));
  slow.delayMs = 500;
  ASSERT_TRUE(svc.answer(slow));
  PrinterNodeApp node(configFor(svc.baseUrl()), scratchDir("reconcile-pending"));
  tw_test::RecordingWindow window;
  node.setMainWindow(&window);
  node.activateForTest("outlet-r3");
  for (const char* t : {"#P1", "#P2", "#P3"}) NodeTestAccess::deliveryBook(node).set(t, DeliveryHeld);
  node.enqueueJobEvent("#P1", "started", QJsonObject());

  bool read = false;
  std::thread pass([&] { read = node.reconcileOnce(); });
  EXPECT_EQ(svc.waitForRequests("/api/node/jobs/open", 1, 5000).size(), 1u);
  node.enqueueJobEvent("#P2", "started", QJsonObject());
  pass.join();
  EXPECT_TRUE(read);
  EXPECT_EQ(window.argsOf("onServerDirective"), std::vector<std::string>{"#P3|staged|print"});
}

TEST(ReconcileLoop, ApplyReconcileCarriesOutEachStep) {
  struct Case {
    const char* name;
    std::function<void(PrinterNodeApp&)> setup;
    std::vector<PrintJobRecord> rows;
    std::vector<ServerOpenJob> open;
    std::set<std::string> pending;
    std::vector<std::string> directives;  // over two passes
    std::vector<std::string> events;      // over two passes
    std::vector<std::string> lines;       // of the first pass
  };
  auto held = [](std::initializer_list<const char*> tokens) {
    std::vector<std::string> list(tokens.begin(), tokens.end());
    return [list](PrinterNodeApp& n) {
      for (const std::string& t : list) NodeTestAccess::deliveryBook(n).set(t, DeliveryHeld);
    };
  };
  PrintJobRecord queued = jobRow("#F", "QUEUED");
  queued.totalPages = 3;
  queued.copies = 2;
  queued.colorMode = QStringLiteral(" BW ");
  queued.duplexMode = QStringLiteral("Double");

  const std::vector<Case> cases = {
      {"a held copy the service drops is forwarded, every pass",
       held({"#A"}),
       {},
       {openJob("#A", "staged", "drop")},
       {},
       {"#A|staged|drop", "#A|staged|drop"},
       {},
       {lineFor("#A", "drop_ram_copy (server: staged)")}},
      {"a held copy the service knows but no longer lists",
       [](PrinterNodeApp& n) {
         NodeTestAccess::deliveryBook(n).set("#B", DeliveryHeld);
         n.noteServerKnows("#B");
       },
       {jobRow("#B", "QUEUED")},
       {},
       {},
       {"#B||drop", "#B||drop"},
       {},
       {lineFor("#B", "drop_ram_copy")}},
      {"a held copy the service never knew stays silent", held({"#C"}), {jobRow("#C", "QUEUED")}, {}, {}, {}, {}, {}},
      {"an unheld listed job dropped by the service",
       nullptr,
       {},
       {openJob("#D", "delivered", "drop")},
       {},
       {},
       {"dropped #D {}", "dropped #D {}"},
       {lineFor("#D", "drop_ram_copy (server: delivered)")}},
      {"the filed received payload is filed again unchanged, with the service's own word",
       [](PrinterNodeApp& n) {
         NodeTestAccess::deliveryBook(n).set("#E", DeliveryHeld);
         NodeTestAccess::fileReceived(n, "#E", QJsonObject{{"digest", "d1"}, {"staged", true}});
       },
       {},
       {openJob("#E", "awaiting_resend", "await_resend")},
       {},
       {"#E|awaiting_resend|await_resend", "#E|awaiting_resend|await_resend"},
       {"received #E {\"digest\":\"d1\",\"staged\":true}", "received #E {\"digest\":\"d1\",\"staged\":true}"},
       {lineFor("#E", "rereport_received (server: awaiting_resend)")}},
      {"the received payload is rebuilt from the row and the book's digest",
       [](PrinterNodeApp& n) {
         NodeTestAccess::deliveryBook(n).set("#F", DeliveryHeld);
         NodeTestAccess::deliveryBook(n).setDigest("#F", "d2");
       },
       {queued},
       {openJob("#F", "registered", "none")},
       {},
       {},
       {"received #F {\"colorMode\":\"bw\",\"copies\":2,\"digest\":\"d2\",\"docPages\":0,\"duplex\":true,\"pages\":3}",
        "received #F {\"colorMode\":\"bw\",\"copies\":2,\"digest\":\"d2\",\"docPages\":0,\"duplex\":true,\"pages\":3}"},
       {lineFor("#F", "rereport_received (server: registered)")}},
      {"no filed payload and no digest: nothing",
       held({"#G"}),
       {},
       {openJob("#G", "registered", "none")},
       {},
       {},
       {},
       {}},
      {"a refunded ending files nothing",
       nullptr,
       {jobRow("#H", "REFUNDED")},
       {openJob("#H", "delivered", "none")},
       {},
       {},
       {},
       {}},
      {"a failed ending",
       nullptr,
       {jobRow("#H2", "FAILED")},
       {openJob("#H2", "delivered", "none")},
       {},
       {},
       {"failed #H2 {\"outcome\":\"unknown\",\"pagesOut\":-1}", "failed #H2 {\"outcome\":\"unknown\",\"pagesOut\":-1}"},
       {lineFor("#H2", "report_ending (server: delivered)")}},
      {"an expected resend marks the copy lost",
       nullptr,
       {},
       {openJob("#I", "awaiting_resend", "await_resend", "ab")},
       {},
       {},
       {},
       {lineFor("#I", "expect_resend (server: awaiting_resend)")}},
      {"a row the service no longer lists is settled here",
       nullptr,
       {jobRow("#J", "PRINTING")},
       {},
       {},
       {"#J||settled", "#J||settled"},
       {},
       {lineFor("#J", "mark_done_locally")}},
      {"held listed copies get their own directive, never none",
       held({"#K", "#K2"}),
       {},
       {openJob("#K", "staged", "print"), openJob("#K2", "staged", "none")},
       {},
       {"#K|staged|print", "#K|staged|print"},
       {},
       {}},
      {"pending tokens get nothing",
       [](PrinterNodeApp& n) {
         NodeTestAccess::deliveryBook(n).set("#L1", DeliveryHeld);
         NodeTestAccess::deliveryBook(n).set("#L2", DeliveryHeld);
         NodeTestAccess::holdReceived(n, "#L2");
       },
       {},
       {openJob("#L1", "staged", "drop"), openJob("#L2", "staged", "hold")},
       {"#L1"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterNodeApp node(configFor("http://127.0.0.1:1"), scratchDir("reconcile-apply"));
    tw_test::RecordingWindow window;
    node.setMainWindow(&window);
    node.activateForTest("outlet-r4");
    if (c.setup) c.setup(node);
    tw_test::LogCapture log;
    node.applyReconcile(c.open, c.pending, c.rows, {});
    const std::vector<std::string> firstLines = reconcileLines(log);
    node.applyReconcile(c.open, c.pending, c.rows, {});
    EXPECT_EQ(firstLines, c.lines);
    EXPECT_EQ(window.argsOf("onServerDirective"), c.directives);
    EXPECT_EQ(outboxFile(node), c.events);
    for (const auto& l : log.lines()) EXPECT_EQ(l.second.find('#'), std::string::npos) << l.second;
    if (std::string(c.name).find("expected resend") != std::string::npos) {
      EXPECT_EQ(NodeTestAccess::deliveryBook(node).get("#I"), DeliveryLost);
      EXPECT_EQ(NodeTestAccess::deliveryBook(node).digestOf("#I"), "ab");
    }
    for (const ServerOpenJob& j : c.open) EXPECT_TRUE(node.serverKnows(j.token));
  }
}

// The service may still list a job as printing after it took our word that a
// restart interrupted it (its list and its events are read apart, and the
// event may be acknowledged between the two): the interruption is filed once.
TEST(ReconcileLoop, ARestartsInterruptionIsFiledOnceWhateverTheServiceStillLists) {
  PrinterNodeApp node(configFor("http://127.0.0.1:1"), scratchDir("reconcile-interrupted"));
  tw_test::RecordingWindow window;
  node.setMainWindow(&window);
  node.activateForTest("outlet-r5");
  const std::vector<PrintJobRecord> rows = {jobRow("#R", "FAILED"), jobRow("#S", "FAILED")};
  const std::vector<ServerOpenJob> open = {openJob("#R", "printing", "print"), openJob("#S", "printing", "print")};
  tw_test::LogCapture log;
  // #S's event is still queued on the first pass; taken on the second.
  node.applyReconcile(open, {"#S"}, rows, {"#R", "#S"});
  for (int pass = 0; pass < 3; ++pass) node.applyReconcile(open, {}, rows, {"#R", "#S"});
  EXPECT_EQ(outboxFile(node), (std::vector<std::string>{"interrupted #R {\"pagesOut\":-1}",
                                                         "interrupted #S {\"pagesOut\":-1}"}));
  EXPECT_EQ(log.count(lineFor("#R", "report_interrupted (server: printing)")), 1);
  EXPECT_EQ(log.count(lineFor("#S", "report_interrupted (server: printing)")), 1);
}
