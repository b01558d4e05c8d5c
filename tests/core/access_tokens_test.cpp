#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSettings>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "identity/secure_store.h"
#include "platform/shell_folders.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/stand_in.h"
#include "support/test_support.h"

namespace {

using tw_test::expectChildPasses;
using tw_test::fillUp;
using tw_test::mountSmallTmpfs;

// A node configured for outlet-a against the service at api.
NodeConfig outletConfig(const std::string& api) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = api;
  c.shopcode = "outlet-a";
  return c;
}

struct ServiceFixture : ::testing::Test {
  tw_test::StandIn svc;
  QString dir;
  void SetUp() override {
    ASSERT_TRUE(svc.start()) << svc.error();
    dir = QString::fromStdString(tw_test::makeTempDir("tokens"));
  }
  NodeConfig config() const { return outletConfig(svc.baseUrl()); }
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
      "^\\{\"device_id\":\"dev-1\",\"refresh_token\":\"refresh-1\",\"rotation_id\":\"[A-Za-z0-9_-]{22}\""
      // The key is not yet held for dev-1: the refresh offers it.
      ",\"identity_pub\":\"[A-Za-z0-9+/=]{88}\",\"identity_sig\":\"[A-Za-z0-9+/=]{88}\"\\}$"));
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

using tw_test::expectChildPasses;
using tw_test::fillUp;
using tw_test::mountSmallTmpfs;

const char kRecordKept[] =
    "[Device] could not store the new refresh token; the token refresh record is kept so that a restart resends it "
    "within the server's grace";

// Signs node in and refreshes its token while the folder under filler fills
// during the exchange, so that the new token cannot be stored; whether the
// refresh succeeded.
bool refreshWhileFilling(tw_test::StandIn& svc, PrinterNodeApp& node, const std::string& filler) {
  node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
  svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", "hold"}, {"delay_ms", 1500}});
  auto pending = std::async(std::launch::async, [&node] { return node.refreshAccess(); });
  EXPECT_EQ(svc.waitForRequests("/api/node/token", 1, 5000).size(), 1u);
  EXPECT_TRUE(fillUp(filler));
  return pending.get();
}

// Restarts the node as the child test restart, a new process in this one's
// namespaces that sees only what reached the disk: it resends the first
// refresh as it was, and the service issues one pair in all.
void expectRestartResends(tw_test::StandIn& svc, const std::string& restart, const std::vector<std::string>& env) {
  svc.command(QJsonObject{{"cmd", "token_mode"}, {"mode", "ok"}});
  expectChildPasses(restart, env);
  std::vector<std::string> bodies;
  for (const auto& req : svc.requests())
    if (req.path == "/api/node/token") bodies.push_back(req.body);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(svc.command(QJsonObject{{"cmd", "token_issued"}}).value("count").toInt(), 1);
}

// The child of the full-folder test: the state folder is a tmpfs that fills
// while the exchange is on the wire, so the new token cannot be stored.
TEST(TokenStoreChild, DISABLED_FullStateFolder) {
  const std::string dir = tw_test::makeTempDir("full-state");
  const std::string why = mountSmallTmpfs(dir);
  ASSERT_EQ(why, "");
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  const QString state = QString::fromStdString(dir);
  const std::string filler = dir + "/filler";
  {
    tw_test::LogCapture log;
    PrinterNodeApp node(outletConfig(svc.baseUrl()), state);
    EXPECT_TRUE(refreshWhileFilling(svc, node, filler));
    EXPECT_EQ(log.countExact(Logger::ERROR, kRecordKept), 1);
    EXPECT_EQ(node.currentAccessToken(), "svc-access-1");
    QSettings ini(state + "/node.ini", QSettings::IniFormat);
    EXPECT_TRUE(ini.contains(QStringLiteral("rotationInFlight_dpapi")));
  }
  // The folder cannot be filled again to the byte: free it before the restart.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  expectRestartResends(svc, "TokenStoreChild.DISABLED_RestartOnTheFolder",
                       {"TW_FULL_DIR=" + dir, "TW_FULL_API=" + svc.baseUrl()});
}

// The restarted node of the full-folder test.
TEST(TokenStoreChild, DISABLED_RestartOnTheFolder) {
  const char* dir = std::getenv("TW_FULL_DIR");
  const char* api = std::getenv("TW_FULL_API");
  ASSERT_TRUE(dir && api);
  const NodeConfig c = outletConfig(api);
  const QString state = QString::fromLocal8Bit(dir);
  PrinterNodeApp restarted(c, state);
  ASSERT_EQ(restarted.activation(), 1);
  EXPECT_TRUE(restarted.refreshAccess());
  EXPECT_EQ(restarted.currentAccessToken(), "svc-access-1");
  EXPECT_EQ(restarted.loadSealed("deviceRefresh", nullptr), "svc-refresh-1");
  EXPECT_FALSE(QSettings(state + "/node.ini", QSettings::IniFormat).contains(QStringLiteral("rotationInFlight_dpapi")));
}

TEST(TokenStore, AFullStateFolderKeepsTheRecordAndARestartResendsIt) {
  expectChildPasses("TokenStoreChild.DISABLED_FullStateFolder");
}

// The node's own settings folder (no state folder) as a small tmpfs; the
// user's key file is made there too.
std::string mountedSettingsFolder() {
  const std::string folder = platform::configDir() + "/tarnwick";
  if (!platform::makePath(folder, 0700)) return "";
  return mountSmallTmpfs(folder).empty() ? folder : "";
}

// The node's own settings fill while the exchange is on the wire: the token
// before stays stored and readable, also once space returns.
TEST(TokenStoreChild, DISABLED_FullSettingsFolder) {
  const std::string folder = mountedSettingsFolder();
  ASSERT_NE(folder, "");
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  const std::string filler = folder + "/filler";
  {
    tw_test::LogCapture log;
    PrinterNodeApp node(outletConfig(svc.baseUrl()));
    EXPECT_TRUE(refreshWhileFilling(svc, node, filler));
    EXPECT_EQ(log.countExact(Logger::ERROR, kRecordKept), 1);
    EXPECT_EQ(node.currentAccessToken(), "svc-access-1");
    EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "refresh-1");
  }
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  // A plain read with room again writes nothing of the failed store.
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "refresh-1");
  expectRestartResends(svc, "TokenStoreChild.DISABLED_RestartOnTheSettings", {"TW_FULL_API=" + svc.baseUrl()});
}

// The restarted node of the full-settings test.
TEST(TokenStoreChild, DISABLED_RestartOnTheSettings) {
  const char* api = std::getenv("TW_FULL_API");
  ASSERT_TRUE(api);
  PrinterNodeApp restarted(outletConfig(api));
  ASSERT_EQ(restarted.activation(), 1) << restarted.activationStatusLine();
  EXPECT_TRUE(restarted.refreshAccess());
  EXPECT_EQ(restarted.currentAccessToken(), "svc-access-1");
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "svc-refresh-1");
}

// The settings are full before the refresh: its record cannot be stored, so
// nothing is sent; once there is room again the refresh goes, recorded.
TEST(TokenStoreChild, DISABLED_FullBeforeTheRecord) {
  const std::string folder = mountedSettingsFolder();
  ASSERT_NE(folder, "");
  tw_test::StandIn svc;
  ASSERT_TRUE(svc.start()) << svc.error();
  const auto tokenRequests = [&svc] {
    int n = 0;
    for (const auto& r : svc.requests()) n += r.path == "/api/node/token";
    return n;
  };
  tw_test::LogCapture log;
  PrinterNodeApp node(outletConfig(svc.baseUrl()));
  node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
  ASSERT_TRUE(fillUp(folder + "/filler"));
  EXPECT_FALSE(node.refreshAccess());
  EXPECT_FALSE(node.refreshAccess());
  EXPECT_EQ(tokenRequests(), 0);
  EXPECT_EQ(log.count(Logger::WARN, "[Device] could not record token refresh "), 2);
  EXPECT_EQ(log.count(Logger::WARN, " before sending it; nothing was sent, and it is tried again later"), 2);
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "refresh-1");
  EXPECT_EQ(node.activation(), 1);

  ASSERT_EQ(::unlink((folder + "/filler").c_str()), 0);
  EXPECT_TRUE(node.refreshAccess());
  EXPECT_EQ(tokenRequests(), 1);
  EXPECT_EQ(node.currentAccessToken(), "svc-access-1");
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "svc-refresh-1");
  EXPECT_EQ(log.count(Logger::ERROR, "[Device] could not store the new refresh token"), 0);
}

TEST(TokenStore, AFullSettingsFolderKeepsThePreviousTokenAndARestartResendsIt) {
  expectChildPasses("TokenStoreChild.DISABLED_FullSettingsFolder");
}

TEST(TokenStore, AFullSettingsFolderBeforeTheRecordSendsNothingUntilThereIsRoom) {
  expectChildPasses("TokenStoreChild.DISABLED_FullBeforeTheRecord");
}

}  // namespace
