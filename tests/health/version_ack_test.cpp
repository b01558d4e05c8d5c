/*
 * Checks how a node reports its version after a start, what it stores and how it retries. The
 * version last acknowledged is kept in the settings: without one the start event is "first_run",
 * with an older one it is "updated", and a successful answer to it stores the current version. The
 * local server plays out the answers while the virtual clock records the waits between attempts.
 * The reporter also remembers within a run what it has reported, so the fixture clears both
 * memories before each test.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/node_settings.h"
#include "health/version_ack.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"
#include "support/waiting.h"

namespace {

using tw_test::Answer;

QString acked() {
  QString v;
  // "<absent>" tells a missing key from a stored empty string.
  node_settings::use([&](QSettings& s) { v = s.value("version_ack/acked", "<absent>").toString(); });
  return v;
}

void setAcked(const QString& v) {
  node_settings::use([&](QSettings& s) {
    // A null string removes the key, which makes the next start a first run; an empty string that
    // is not null would be stored.
    if (v.isNull()) s.remove("version_ack/acked");
    else s.setValue("version_ack/acked", v);
    // Writes the change out at once, so that another settings object reads the new state.
    s.sync();
  });
}

// Serves one request, then the next answer in the list applies.
Answer ackOnce(int status) {
  Answer a = Answer::withStatus("/api/node/version", status);
  a.times = 1;
  return a;
}

QJsonObject ackJson(const tw_test::RecordedRequest& r) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

// One reporter run against the stand-in, as a fresh process would start it.
class VersionAckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    // Both memories outlive a single test. Left in place, a start that was already reported would
    // send nothing and the test would wait in vain.
    VersionAck::detail::forgetRunForTest();
    setAcked(QString());
  }
  // The callbacks in the link capture this, so the reporter has to stop while the members still
  // exist.
  void TearDown() override { VersionAck::stop(); }

  void start() {
    ReporterLink link;
    // The callbacks may run on the reporter's thread while the test reads or changes the same
    // state, hence the atomic here and the mutex around invalidated.
    link.activation = [this] { return serving.load(); };
    link.apiOrigin = [this] { return svc.baseUrl(); };
    link.accessToken = [] { return std::string("tok-1"); };
    link.invalidateToken = [this](const std::string& t) {
      std::lock_guard<std::mutex> lk(mu);
      invalidated.push_back(t);
    };
    VersionAck::startWith(link);
  }
  // The wait may run out with fewer than n reports, so callers check the size before they index.
  std::vector<tw_test::RecordedRequest> reports(std::size_t n) {
    return svc.waitForRequests("/api/node/version", n, 10000);
  }

  tw_test::StandIn svc;
  std::atomic<int> serving{1};
  std::mutex mu;
  std::vector<std::string> invalidated;
};

TEST_F(VersionAckTest, AnAcknowledgedStartIsStoredAndSentOncePerRun) {
  tw_test::VirtualClock clock;
  tw_test::LogCapture log;
  svc.answer(Answer::ok("/api/node/version", R"({"status":"current","latest":"0.34.0"})"));
  start();
  auto got = reports(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  const QJsonObject body = ackJson(got[0]);
  EXPECT_EQ(body.value("event").toString(), "first_run");
  // With nothing acknowledged before, the key is null rather than an empty version.
  EXPECT_TRUE(body.value("previous_version").isNull());
  EXPECT_EQ(body.value("platform").toString(), "linux-x64");
  EXPECT_EQ(body.value("version").toString(), TW_VERSION);
  EXPECT_EQ(body.value("os").toObject().value("name").toString(), "linux");
  // The server sees the request before the reporter has handled the answer, so the stored value is
  // polled for and not read at once.
  ASSERT_TRUE(tw_test::waitUntil([] { return acked() == TW_VERSION; }, 5000)) << acked().toStdString();
  EXPECT_TRUE(tw_test::waitUntil(
      [&] {
        return log.countExact(Logger::INFO, std::string("[Version] acknowledged ") + TW_VERSION +
                                                " (first run); server says current (latest 0.34.0)") == 1;
      },
      5000));
  EXPECT_EQ(VersionAck::lastStatus(), "current");

  // Stopping and starting again in the same run reports nothing more.
  VersionAck::stop();
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(svc.requests().size(), 1u);
  // Success needs no retry and the second start ends silently, so the clock has recorded no wait.
  EXPECT_TRUE(clock.waits().empty());
}

TEST_F(VersionAckTest, ARefusedStartIsNotRetriedButGoesAgainAtTheNextStart) {
  tw_test::VirtualClock clock;
  tw_test::LogCapture log;
  // A stored older version turns the start event into "updated".
  setAcked("0.30.0");
  svc.answer(Answer::withStatus("/api/node/version", 403));
  start();
  ASSERT_EQ(reports(1).size(), 1u);
  const std::string refused =
      "[Version] the server refused the version report (HTTP 403); not sending it again until the next start";
  ASSERT_TRUE(tw_test::waitUntil([&] { return log.countExact(Logger::WARN, refused) == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(svc.requests().size(), 1u);
  // A refusal leaves the stored version alone. That is why the next start sends the same event
  // again with 0.30.0 as the previous version.
  EXPECT_EQ(acked(), "0.30.0");

  VersionAck::stop();
  // Makes the next start behave like that of a new process; stop alone keeps the memory of this
  // run.
  VersionAck::detail::forgetRunForTest();
  start();
  const auto got = reports(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ackJson(got[0]).value("event").toString(), "updated");
  EXPECT_EQ(ackJson(got[1]).value("event").toString(), "updated");
  EXPECT_EQ(ackJson(got[1]).value("previous_version").toString(), "0.30.0");
}

TEST_F(VersionAckTest, A401HandsTheTokenBackAndRetriesAfterAMinute) {
  tw_test::VirtualClock clock;
  svc.answer({ackOnce(401), Answer::ok("/api/node/version", "{}")});
  start();
  ASSERT_EQ(reports(2).size(), 2u);
  ASSERT_TRUE(tw_test::waitUntil([] { return acked() == TW_VERSION; }, 5000));
  // The callback fills this vector under the same lock. It must hold the token that was refused,
  // once, so that the retry can ask for another.
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(invalidated, std::vector<std::string>{"tok-1"});
  EXPECT_EQ(clock.waits(), std::vector<std::int64_t>{60000});
}

TEST_F(VersionAckTest, ServerErrorsBackOffDoublingToHalfAnHourWithOneWarningAndStopEndsTheWaitAtOnce) {
  // The ninth wait (the third of 30 minutes) is held until stop.
  tw_test::VirtualClock clock([](std::int64_t, std::int64_t, std::size_t n) { return n == 8; });
  tw_test::LogCapture log;
  svc.answer(Answer::withStatus("/api/node/version", 503));
  start();
  ASSERT_TRUE(clock.waitHeld(20000));
  // The wait doubles from 60 s: 120, 240, 480, 960. The next would be 1920 s and is capped at
  // 1800, where it stays. Each of the nine waits follows one failed request.
  EXPECT_EQ(clock.waits(),
            (std::vector<std::int64_t>{60000, 120000, 240000, 480000, 960000, 1800000, 1800000, 1800000, 1800000}));
  EXPECT_EQ(svc.requests().size(), 9u);
  // Nine failures give one warning, so a long outage does not fill the log.
  EXPECT_EQ(log.count("[Version]"), 1);
  EXPECT_EQ(log.countExact(Logger::WARN, std::string("[Version] could not report ") + TW_VERSION +
                                             " yet (HTTP 503); retrying in the background"),
            1);
  const auto t0 = tw_test::Clock::now();
  VersionAck::stop();
  // The held wait is half an hour of virtual time, and stop has to break it without waiting for
  // the clock.
  EXPECT_LT(tw_test::msSince(t0), 1000);
  EXPECT_EQ(acked(), "<absent>");
}

// Uses no virtual clock, so the reporter is in a real wait of a minute and only an interrupted
// wait can end within the second allowed.
TEST_F(VersionAckTest, StopEndsARealBackOffAtOnce) {
  tw_test::LogCapture log;
  svc.answer(Answer::withStatus("/api/node/version", 500));
  start();
  ASSERT_TRUE(tw_test::waitUntil([&] { return log.count(Logger::WARN, "[Version] could not report") == 1; }, 10000));
  // Gives the reporter time to get from the warning into its wait, which is what stop has to
  // interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = tw_test::Clock::now();
  VersionAck::stop();
  EXPECT_LT(tw_test::msSince(t0), 1000);
  // Stopping makes no last attempt.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST_F(VersionAckTest, ANodeNotServingIsCheckedEveryFiveSecondsSilently) {
  // Waits are counted from 0, so the fifth one is held and the list below is complete.
  tw_test::VirtualClock clock([](std::int64_t, std::int64_t, std::size_t n) { return n == 4; });
  tw_test::LogCapture log;
  serving = 0;
  start();
  ASSERT_TRUE(clock.waitHeld(10000));
  // Not serving is no failure, so the interval stays at 5 s and does not double.
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{5000, 5000, 5000, 5000, 5000}));
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(log.count("[Version]"), 0);
}

TEST_F(VersionAckTest, AHealthyRequestWaitsForTheStartEventAndStoresNothing) {
  tw_test::VirtualClock clock;
  setAcked("0.30.0");
  // Asked for twice and before the start: the requests are kept and merged, so only one "healthy"
  // report follows the start event.
  VersionAck::reportHealthy();
  VersionAck::reportHealthy();
  // The start event is refused, yet the healthy report still goes out after it.
  svc.answer({ackOnce(403), Answer::ok("/api/node/version", R"({"status":"ok"})")});
  start();
  const auto got = reports(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ackJson(got[0]).value("event").toString(), "updated");
  EXPECT_EQ(ackJson(got[1]).value("event").toString(), "healthy");
  EXPECT_EQ(ackJson(got[1]).value("previous_version").toString(), "0.30.0");
  ASSERT_TRUE(tw_test::waitUntil([] { return VersionAck::lastStatus() == "ok"; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(svc.requests().size(), 2u);
  // A successful healthy report does not count as an acknowledged start. Storing the version here
  // would keep the next start from sending "updated" again.
  EXPECT_EQ(acked(), "0.30.0");
}

TEST(VersionAckSelfTest, AllRulesHoldInTheirPlaceInTheFullRun) {
  {
    // The capture ends with this block, so its counts cover the direct run and not the full run
    // read below.
    tw_test::LogCapture log;
    EXPECT_EQ(VersionAck::runVersionAckSelfTest(), 0);
    EXPECT_EQ(log.count("[VersionAckSelfTest] PASS "), 20);
    EXPECT_EQ(log.count("[VersionAckSelfTest] FAILED"), 0);
    EXPECT_EQ(log.count("[VersionAckSelfTest] PASS collectOsInfo only returns sanitized fields"), 1);
  }
  const std::string run = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(run.empty());
  const std::size_t policy = run.find("[UpdatePolicySelfTest] all update rules hold");
  // The two labels mark the beginning and end of this block. Comparing both with the neighbours
  // shows that the block lies after the update rules and before the usage rules, with nothing out
  // of place at either end.
  const std::size_t first = run.find("[VersionAckSelfTest] PASS no stored ack is a first run");
  const std::size_t last = run.find("[VersionAckSelfTest] PASS collectOsInfo names the CPU architecture");
  const std::size_t usage = run.find("[NodeUsageSelfTest] PASS ");
  ASSERT_NE(policy, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(usage, std::string::npos);
  EXPECT_LT(policy, first);
  EXPECT_LT(first, last);
  EXPECT_LT(last, usage);
  EXPECT_EQ(run.find("[VersionAckSelfTest] FAILED"), std::string::npos);
  EXPECT_EQ(run.find("[NodeUsageSelfTest] FAILED"), std::string::npos);
  EXPECT_EQ(run.find("runVersionAckSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(run.find("runNodeUsageSelfTest is not part of this build"), std::string::npos);
}

}  // namespace
