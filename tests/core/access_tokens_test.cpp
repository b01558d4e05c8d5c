#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>

#include <future>
#include <string>

#include "core/printer_node_app.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

struct ServiceFixture : ::testing::Test {
  tw_test::StandIn svc;
  QString dir;
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    dir = QString::fromStdString(tw_test::makeTempDir("tokens"));
  }
  NodeConfig config() const {
    NodeConfig c;
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = svc.baseUrl();
    c.shopcode = "outlet-a";
    return c;
  }
  void mode(const char* m, int delayMs = 0) {
    svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", m}, {"delay_ms", delayMs}});
  }
  bool iniHas(const char* key) const {
    return QSettings(dir + "/node.ini", QSettings::IniFormat).contains(QLatin1String(key));
  }
  std::vector<tw_test::RecordedRequest> tokenRequests() {
    std::vector<tw_test::RecordedRequest> out;
    for (auto& r : svc.requests())
      if (r.path == "/api/node/token") out.push_back(r);
    return out;
  }
};

TEST_F(ServiceFixture, BodyIsExactAndTheRecordIsSealedBeforeTheRequestLeaves) {
  PrinterNodeApp node(config(), dir);
  node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
  mode("hold", 1500);
  auto pending = std::async(std::launch::async, [&node] { return node.refreshAccess(); });
  ASSERT_EQ(svc.waitForRequests("/api/node/token", 1, 5000).size(), 1u);
  EXPECT_TRUE(iniHas("rotationInFlight_dpapi"));
  EXPECT_FALSE(iniHas("rotationInFlight"));
  EXPECT_TRUE(pending.get());
  const std::string body = tokenRequests().at(0).body;
  const QRegularExpression shape(QStringLiteral(
      "^\\{\"device_id\":\"dev-1\",\"refresh_token\":\"refresh-1\",\"rotation_id\":\"[A-Za-z0-9_-]{22}\"\\}$"));
  EXPECT_TRUE(shape.match(QString::fromStdString(body)).hasMatch()) << body;
  EXPECT_EQ(node.currentAccessToken(), "svc-access-1");
  EXPECT_EQ(node.loadSealed("deviceRefresh", nullptr), "svc-refresh-1");
  EXPECT_FALSE(iniHas("rotationInFlight_dpapi"));
}

TEST_F(ServiceFixture, DroppedReplyResendsTheSamePairAndARestartDoesToo) {
  {
    PrinterNodeApp node(config(), dir);
    node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
    mode("drop");
    EXPECT_FALSE(node.refreshAccess());
    mode("503");
    EXPECT_FALSE(node.refreshAccess());
    EXPECT_EQ(node.currentAccessToken(), "access-1");
  }
  mode("ok");
  PrinterNodeApp restarted(config(), dir);
  ASSERT_EQ(restarted.activation(), 1);
  EXPECT_TRUE(restarted.refreshAccess());
  const auto reqs = tokenRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(restarted.currentAccessToken(), "svc-access-1");
}

TEST_F(ServiceFixture, AnOversizedReplyOrAMissingLifetimeStoresNothing) {
  PrinterNodeApp node(config(), dir);
  node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
  mode("big");
  EXPECT_FALSE(node.refreshAccess());
  tw_test::Answer noLifetime =
      tw_test::Answer::ok("/api/node/token", "{\"refresh_token\":\"r2\",\"access_token\":\"a2\",\"expires_in\":\"1.5\"}");
  noLifetime.times = 1;
  svc.answer(noLifetime);
  EXPECT_FALSE(node.refreshAccess());
  EXPECT_EQ(node.loadSealed("deviceRefresh", nullptr), "refresh-1");
  EXPECT_TRUE(iniHas("rotationInFlight_dpapi"));
}

TEST_F(ServiceFixture, RefusalRevokesAndSuspensionParks) {
  PrinterNodeApp node(config(), dir);
  node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
  mode("suspended");
  EXPECT_FALSE(node.refreshAccess());
  EXPECT_EQ(node.activation(), 2);
  EXPECT_EQ(node.activationStatusLine(), "Account suspended — contact support");
  EXPECT_EQ(node.currentAccessToken(), "");
  EXPECT_EQ(node.signInRefusal(), "This printer is signed in to a suspended account. Sign out first.");
  mode("ok");
  EXPECT_TRUE(node.refreshAccess());
  EXPECT_EQ(node.activation(), 1);
  EXPECT_EQ(node.currentAccessToken(), "svc-access-1");

  svc.answer(tw_test::Answer::withStatus("/api/node/token", 401, "{\"error\":\"Unauthorized\"}"));
  node.reportJobStarted("#TRK-9");
  EXPECT_FALSE(node.refreshAccess());
  EXPECT_EQ(node.inactiveReason(), static_cast<int>(InactiveReason::revoked));
  EXPECT_FALSE(iniHas("deviceRefresh_dpapi"));
  EXPECT_FALSE(iniHas("rotationInFlight_dpapi"));
  EXPECT_EQ(QSettings(dir + "/node.ini", QSettings::IniFormat).value("revokedShopcode").toString(), "outlet-a");
  const std::string line = node.activationStatusLine();
  EXPECT_NE(line.find("Sign in with outlet code outlet-a to bring it back."), std::string::npos) << line;
  EXPECT_NE(line.find(" 1 job report is waiting to be sent; it goes when you sign in again."), std::string::npos);
  PrinterNodeApp restarted(config(), dir);
  EXPECT_EQ(restarted.activationStatusLine(), line);
  EXPECT_EQ(restarted.takeoverDefault(), "outlet-a");
}

}  // namespace
