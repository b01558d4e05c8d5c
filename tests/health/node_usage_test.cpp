/*
 * Runs the CPU and memory reporter against a local HTTP server, with a virtual clock so that hours
 * of waiting pass at once. The reporter samples over a window, posts one body and takes the length
 * of the next window from the answer, so a list of answers steers a whole run. The clock is set up
 * before the reporter starts, so that the first wait is already virtual. The body builder and the
 * parsers of system files are also tested alone.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "health/node_usage.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/virtual_clock.h"
#include "support/waiting.h"

namespace {

using tw_test::Answer;

// A body that is not a JSON object gives an empty object, so a check on it fails by a missing key.
QJsonObject json(const tw_test::RecordedRequest& r) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

// Used for a single request, after which the next answer in the list takes over.
Answer once(int status, const std::string& body = std::string()) {
  Answer a = Answer::withStatus("/api/node/usage", status, body);
  a.times = 1;
  return a;
}

class NodeUsageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()) << svc.error(); }
  void TearDown() override { NodeUsage::stop(); }

  // serving(nowMs): whether the node serves at that virtual time.
  void start(std::function<bool(std::int64_t)> serving, const tw_test::VirtualClock& clock) {
    ReporterLink link;
    // Looks at the virtual time on each call, so the reporter's own waits decide when the node
    // starts or stops serving.
    link.activation = [serving, &clock] { return serving(clock.nowMs()) ? 1 : 0; };
    link.apiOrigin = [this] { return svc.baseUrl(); };
    link.accessToken = [] { return std::string("tok-u"); };
    link.invalidateToken = [](const std::string&) {};
    NodeUsage::startWith(link);
  }
  std::vector<int> windowLengths() {
    std::vector<int> out;
    for (const auto& r : svc.requests()) {
      // -1 marks a body without a window length, which no real window can have.
      if (r.path == "/api/node/usage") out.push_back(json(r).value("window_s").toInt(-1));
    }
    return out;
  }

  tw_test::StandIn svc;
};

TEST(NodeUsageBody, QtWritesLargeWholeNumbersAsPlainIntegers) {
  NodeUsage::Window w;
  // -1 marks a reading that was not taken. 2^50 bytes are 2^40 = 1099511627776 KB, which has to
  // appear in full digits and not with an exponent.
  w.add(NodeUsage::Sample{-1, -1, 1LL << 50, -1, -1});
  const QByteArray body = NodeUsage::buildBody("linux-x64", 60, 2, w);
  EXPECT_TRUE(body.contains("\"rss_kb_max\":1099511627776")) << body.toStdString();
  EXPECT_EQ(QJsonDocument(QJsonObject{{"t", qint64(1700000000123)}}).toJson(QJsonDocument::Compact),
            QByteArray("{\"t\":1700000000123}"));
}

TEST(NodeUsageParsers, RefuseWhatIsNotTheirLine) {
  // Starting at 7 shows that a refused line leaves the outputs as they were.
  unsigned long long a = 7, b = 7;
  long long t = 7, v = 7;
  EXPECT_FALSE(NodeUsage::parseProcStat("cpu  1 2 x 4\n", &a, &b));
  EXPECT_FALSE(NodeUsage::parseProcStat("", &a, &b));
  // After the name in brackets come the state and ten more fields, then the user and system times.
  // A negative time or one with a letter in it refuses the whole line.
  EXPECT_FALSE(NodeUsage::parseProcSelfStat("9 (x) R 1 2 3 4 5 6 7 8 9 10 -4 5", &a));
  EXPECT_FALSE(NodeUsage::parseProcSelfStat("9 (x) R 1 2 3 4 5 6 7 8 9 10 4x 5", &a));
  EXPECT_FALSE(NodeUsage::parseMeminfo("MemTotal: 100 kB\nMemAvailable: -5 kB\n", &t, &v));
  EXPECT_FALSE(NodeUsage::parseMeminfo("MemTotal: kB\nMemAvailable: 5 kB\n", &t, &v));
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(t, 7);
  // When a key is repeated the last one wins, so 9 and not 5.
  ASSERT_TRUE(NodeUsage::parseMeminfo("MemTotal: 100 kB\nMemAvailable: 5 kB\nMemAvailable: 9 kB\n", &t, &v));
  EXPECT_EQ(v, 9);
}

// Every outcome in one run of the reporter: each post's window length is the
// wait the previous answer asked for.
TEST_F(NodeUsageTest, EachAnswerSetsTheNextWindowAndLogsOncePerRun) {
  tw_test::VirtualClock clock;
  tw_test::LogCapture log;
  // The answers in order and the windows they lead to: 429 gives 300 s and 418 gives 1800 s. Five
  // times 503 gives 300, 600, 1200, then 1800 twice, doubling up to half an hour.
  std::vector<Answer> answers = {once(429), once(418)};
  for (int i = 0; i < 5; ++i) answers.push_back(once(503));
  // The wait asked for is kept between 60 and 3600 s, so 30 becomes 60 and 7200 becomes 3600.
  answers.push_back(once(200, R"({"next_s":30})"));
  answers.push_back(once(200, R"({"next_s":7200})"));
  // A string or a fraction is not accepted as a wait, so both of these fall back to 300 s. The 403
  // then ends the reporter.
  answers.push_back(once(200, R"({"next_s":"600"})"));
  answers.push_back(once(200, R"({"next_s":1.5})"));
  answers.push_back(once(403));
  svc.answer(answers);
  start([](std::int64_t) { return true; }, clock);

  const std::string gone =
      "[Usage] the server does not take usage reports (HTTP 403); not sending them again until the next start";
  ASSERT_TRUE(tw_test::waitUntil([&] { return log.countExact(Logger::WARN, gone) == 1; }, 30000));
  const std::vector<int> lengths = windowLengths();
  ASSERT_EQ(lengths.size(), 12u);
  // The first window has no answer to go by and its length varies between 2 and 3 minutes, so only
  // its range is checked.
  EXPECT_GE(lengths[0], 120);
  EXPECT_LE(lengths[0], 180);
  EXPECT_EQ(std::vector<int>(lengths.begin() + 1, lengths.end()),
            (std::vector<int>{300, 1800, 300, 600, 1200, 1800, 1800, 60, 3600, 300, 300}));
  // The hour-long window is sampled every 40 s.
  const std::vector<std::int64_t> waits = clock.waits();
  // 3600 / 40 = 90 samples, and no other window in this run uses that step.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 40000), 90);

  EXPECT_EQ(log.countExact(Logger::INFO, "[Usage] the server said too soon; waiting a window"), 1);
  EXPECT_EQ(log.countExact(Logger::WARN,
                           "[Usage] the server refused a usage report (HTTP 418); dropping it and trying a fresh "
                           "window later"),
            1);
  EXPECT_EQ(log.countExact(Logger::WARN,
                           "[Usage] could not report CPU and RAM (HTTP 503); dropping windows until it can"),
            1);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Usage] reporting CPU and RAM every 60 s"), 1);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Usage] reporting CPU and RAM every 3600 s"), 1);
  EXPECT_EQ(log.countExact(Logger::INFO, "[Usage] reporting CPU and RAM every 300 s"), 1);
  // One line each for 429, 418, the first 503, the three new intervals and 403. The repeated 503s
  // and the second 300 s window add none.
  EXPECT_EQ(log.count("[Usage]"), 7);

  // The ended reporter keeps its place: start does nothing until stop.
  const std::size_t waited = clock.waits().size();
  start([](std::int64_t) { return true; }, clock);
  // Virtual waits take no real time, so a reporter that had wrongly started would show within this
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clock.waits().size(), waited);
  EXPECT_EQ(windowLengths().size(), 12u);
  NodeUsage::stop();
  start([](std::int64_t) { return true; }, clock);
  EXPECT_GE(svc.waitForRequests("/api/node/usage", 13, 10000).size(), 13u);
}

TEST_F(NodeUsageTest, AFullBodyCarriesTheMachineReadings) {
  // Waits are counted from 0, so six of them pass. At 30 s each they cover 180 s, the longest
  // first window, and let out the one post this test reads.
  tw_test::VirtualClock clock([](std::int64_t, std::int64_t, std::size_t n) { return n >= 6; });
  start([](std::int64_t) { return true; }, clock);
  const auto got = svc.waitForRequests("/api/node/usage", 1, 10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-u");
  const QJsonObject body = json(got[0]);
  EXPECT_EQ(body.value("platform").toString(), "linux-x64");
  // One sample per 30 s, so the window length is a whole number of steps.
  EXPECT_EQ(body.value("samples").toInt() * 30, body.value("window_s").toInt());
  // The machine's CPU counters need not advance between virtual waits, so
  // "cpu_sys_*" may be left out here; the process time always reads.
  for (const char* key : {"cores", "cpu_proc_avg", "cpu_proc_max", "rss_kb_avg", "rss_kb_max", "mem_total_kb",
                          "mem_used_kb_avg", "mem_used_kb_max"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  EXPECT_GT(body.value("rss_kb_max").toDouble(), 0);
  EXPECT_LE(body.value("mem_used_kb_max").toDouble(), body.value("mem_total_kb").toDouble());
}

TEST_F(NodeUsageTest, AWindowCutByTheNodeStoppingIsDroppedAndANewFirstWindowBegins) {
  // Serving for the first 60 s, then not until 200 s; held from 600 s on.
  tw_test::VirtualClock clock([](std::int64_t, std::int64_t now, std::size_t) { return now >= 600000; });
  // After the first post the next window lasts an hour, so it cannot end before the clock holds at
  // 600 s and exactly one request arrives.
  svc.answer(Answer::ok("/api/node/usage", R"({"next_s":3600})"));
  start([](std::int64_t now) { return now < 60000 || now >= 200000; }, clock);
  ASSERT_TRUE(clock.waitHeld(20000));
  const auto got = svc.requests();
  ASSERT_EQ(got.size(), 1u);
  const QJsonObject body = json(got[0]);
  const int length = body.value("window_s").toInt();
  EXPECT_GE(length, 120);
  EXPECT_LE(length, 180);
  // Samples from the 60 s before the break would push the count above length / 30.
  EXPECT_EQ(body.value("samples").toInt(), length / 30);
  const std::vector<std::int64_t> waits = clock.waits();
  // While the node is not serving, the reporter looks again every 5 s.
  EXPECT_NE(std::find(waits.begin(), waits.end(), 5000), waits.end());
}

TEST(NodeUsageSelfTest, AllRulesHold) {
  tw_test::LogCapture log;
  EXPECT_EQ(NodeUsage::runNodeUsageSelfTest(), 0);
  EXPECT_EQ(log.count("[NodeUsageSelfTest] PASS "), 40);
  EXPECT_EQ(log.count("[NodeUsageSelfTest] FAILED"), 0);
}

}  // namespace
