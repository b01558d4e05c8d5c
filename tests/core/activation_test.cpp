/*
 * Drives PrinterNodeApp through sign-in, sign-out and restart, checking what the node reports
 * against what lands in node.ini. A restart is played by building a second node on the same
 * scratch folder, so state passes between the two through the stored files. Configurations point
 * at port 1 on the loopback and the credentials are literals, so no service takes part. The key
 * file that seals the refresh token lies outside the scratch folder: the tests that delete or
 * spoil it change it for whatever runs next in the same home, and have to leave a usable one
 * behind.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "identity/secure_store.h"
#include "jobs/job_outbox.h"
#include "platform/data_protection.h"
#include "support/folder_syncs.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// A node meant to resume a stored sign-in is given its outlet code in shop; left empty, the
// configuration names no outlet.
NodeConfig activationConfig(const std::string& api = "http://127.0.0.1:1", const std::string& shop = std::string()) {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  c.apiUrl = api;
  c.shopcode = shop;
  return c;
}

QString scratch(const char* name) { return QString::fromStdString(tw_test::makeTempDir(name)); }

// A missing key reads as an empty string here, the same as a stored empty value, so checks for
// absence use iniHas.
QString iniValue(const QString& dir, const char* key) {
  return QSettings(dir + "/node.ini", QSettings::IniFormat).value(QLatin1String(key)).toString();
}

bool iniHas(const QString& dir, const char* key) {
  return QSettings(dir + "/node.ini", QSettings::IniFormat).contains(QLatin1String(key));
}

TEST(Activation, ApiOriginTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h:8443/x", "https://h:8443"}, {"wss://h/api/ws", "https://h"}, {"ws://h", "http://h"},
      {"HTTPS://h", "https://h"},             {"WsS://h/y", "https://h"},      {"h:80", ""},
      {"http:///x", ""},
  };
  for (const auto& c : cases) {
    NodeConfig cfg;
    cfg.apiUrl = c.first;
    EXPECT_EQ(PrinterNodeApp(cfg, scratch("origin")).apiOrigin(), c.second) << c.first;
  }
  // With apiUrl left unset the origin is derived from the signalling address, under the same
  // scheme mapping.
  NodeConfig fallback;
  fallback.signalingUrl = "WSS://svc.example/api/ws";
  EXPECT_EQ(PrinterNodeApp(fallback, scratch("origin")).apiOrigin(), "https://svc.example");
}

TEST(Activation, BuiltInTestCredentialsAreRefusedWithoutAScratchFolder) {
  tw_test::LogCapture log;
  // No folder is passed, so this node works on the user's own settings; the last check below reads
  // those to show that the refusal came before anything was written.
  PrinterNodeApp node(activationConfig());
  node.activateForTest("outlet-a");
  EXPECT_EQ(node.activation(), 0);
  EXPECT_FALSE(node.hasDeviceCredentials());
  EXPECT_EQ(log.countExact(Logger::ERROR,
                           "[Identity] activateForTest refused: this node has no scratch state folder"),
            1);
  EXPECT_FALSE(QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).contains(QStringLiteral("deviceId")));
}

TEST(Activation, NothingStoredIsNeverSetUpAndActivateStoresSealed) {
  const QString dir = scratch("act-store");
  PrinterNodeApp node(activationConfig(), dir);
  EXPECT_EQ(node.activation(), 0);
  EXPECT_EQ(node.inactiveReason(), static_cast<int>(InactiveReason::never_set_up));
  EXPECT_EQ(node.currentAccessToken(), "");
  node.activate("outlet-a", "dev-1", "refresh-secret-1", "access-1", 1800000);
  EXPECT_EQ(iniValue(dir, "shopcode"), "outlet-a");
  EXPECT_EQ(iniValue(dir, "deviceId"), "dev-1");
  EXPECT_TRUE(iniHas(dir, "deviceRefresh_dpapi"));
  EXPECT_FALSE(iniHas(dir, "deviceRefresh"));
  // The raw bytes are searched because a key lookup would miss the secret if it were written in
  // plain text under some other name.
  QFile ini(dir + "/node.ini");
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  EXPECT_FALSE(ini.readAll().contains("refresh-secret-1"));
  EXPECT_EQ(node.loadSealed("deviceRefresh", nullptr), "refresh-secret-1");
  EXPECT_EQ(node.signInRefusal(), "This printer is already signed in. Sign out first.");

  // A restart with the outlet configured serves it without any action.
  PrinterNodeApp again(activationConfig("http://127.0.0.1:1", "outlet-a"), dir);
  EXPECT_EQ(again.activation(), 1);
  EXPECT_EQ(again.shopcode(), "outlet-a");
}

TEST(Activation, SignOutIsRefusedWhileThisOutletsEventsWaitAndForgetsTheAccount) {
  const QString dir = scratch("act-signout");
  PrinterNodeApp node(activationConfig(), dir);
  node.activateForTest("outlet-a");
  node.accountSettings()->setValue(QStringLiteral("email"), QStringLiteral("o@example.org"));
  node.accountSettings()->setValue(QStringLiteral("shopName"), QStringLiteral("Shop"));
  // With no service to deliver to, this event stays queued under outlet-a, and that is what makes
  // the sign-out below refuse.
  node.reportJobStarted("#TRK-1");
  tw_test::LogCapture log;
  std::string refusal;
  EXPECT_FALSE(node.signOut(&refusal));
  EXPECT_EQ(refusal, "Finish or refund the jobs in the queue first");
  EXPECT_EQ(log.countExact(Logger::WARN, "[Identity] sign-out refused: job events are waiting for the server"), 1);
  EXPECT_EQ(node.activation(), 1);

  // Events stamped for another outlet never block.
  node.activateForTest("outlet-b");
  EXPECT_TRUE(node.signOut(&refusal));
  EXPECT_EQ(node.activation(), 0);
  EXPECT_EQ(node.priorShopcode(), "outlet-b");
  EXPECT_FALSE(node.hasDeviceCredentials());
  for (const char* key : {"shopcode", "deviceId", "deviceRefresh_dpapi", "deviceRefresh"})
    EXPECT_FALSE(iniHas(dir, key)) << key;
  // The outlet code moves to priorShopcode instead of vanishing, so the node still knows whom it
  // served after the sign-in keys are gone.
  EXPECT_EQ(iniValue(dir, "priorShopcode"), "outlet-b");
  QSettings account(dir + "/account.ini", QSettings::IniFormat);
  EXPECT_FALSE(account.contains(QStringLiteral("email")));
  EXPECT_FALSE(account.contains(QStringLiteral("shopName")));
  EXPECT_EQ(node.signInRefusal(), "");
}

TEST(Activation, StoredStateLegacyPlainOtherKeyAndStaleRecord) {
  const NodeConfig cfg = activationConfig("http://127.0.0.1:1", "outlet-a");
  {
    // A refresh token an older build left in plain text is served and sealed.
    const QString dir = scratch("act-legacy");
    {
      // The inner scope matters: QSettings writes its values out when destroyed, so node.ini is
      // complete before the node opens it.
      QSettings s(dir + "/node.ini", QSettings::IniFormat);
      s.setValue(QStringLiteral("deviceId"), QStringLiteral("dev-9"));
      s.setValue(QStringLiteral("deviceRefresh"), QStringLiteral("plain-refresh-9"));
      // The record is an id, a space and a reference computed from a refresh token. This one
      // refers to "older-token" while the stored token is "plain-refresh-9", so it cannot belong
      // to the current sign-in.
      s.setValue(QStringLiteral("rotationInFlight"), QStringLiteral("someid ") +
                                                           QString::fromStdString(
                                                               PrinterNodeApp::refreshTokenRef("older-token")));
    }
    PrinterNodeApp node(cfg, dir);
    EXPECT_EQ(node.activation(), 1);
    EXPECT_TRUE(node.hasDeviceCredentials());
    EXPECT_FALSE(iniHas(dir, "deviceRefresh"));
    EXPECT_TRUE(iniHas(dir, "deviceRefresh_dpapi"));
    // A record bound to another token is erased at start-up.
    EXPECT_FALSE(iniHas(dir, "rotationInFlight"));
    EXPECT_FALSE(iniHas(dir, "rotationInFlight_dpapi"));
  }
  {
    // A copy sealed under another key file does not open and stays as it is.
    const QString dir = scratch("act-otherkey");
    {
      PrinterNodeApp node(cfg, dir);
      node.activate("outlet-a", "dev-2", "refresh-2", "access-2", 1800000);
    }
    // Taken before the key is replaced, to show later that the failed start neither rewrote nor
    // erased the sealed copy.
    const QString sealed = iniValue(dir, "deviceRefresh_dpapi");
    const std::string keyPath = platform::userDataKeyPath();
    ASSERT_EQ(::unlink(keyPath.c_str()), 0);
    std::string other;
    ASSERT_TRUE(platform::protectData("x", "y", &other, nullptr));  // makes a new key file
    PrinterNodeApp node(cfg, dir);
    EXPECT_EQ(node.activation(), 0);
    EXPECT_EQ(node.inactiveReason(), static_cast<int>(InactiveReason::credentials_unreadable));
    // Starts as Absent so that the Unreadable expected below can only have been set by loadSealed;
    // an empty return alone does not tell the two apart.
    SecureStore::CredentialRead read = SecureStore::CredentialRead::Absent;
    EXPECT_EQ(node.loadSealed("deviceRefresh", &read), "");
    EXPECT_EQ(read, SecureStore::CredentialRead::Unreadable);
    EXPECT_EQ(iniValue(dir, "deviceRefresh_dpapi"), sealed);
    EXPECT_EQ(iniValue(dir, "deviceId"), "dev-2");
    // Truly unreadable: the owner signs in again.
    EXPECT_EQ(node.activationStatusLine(), inactiveStatusLine(InactiveReason::credentials_unreadable, "", 0));
  }
}

TEST(Activation, StampsFollowOnlyAnEmptyQueue) {
  const QString dir = scratch("act-stamp");
  PrinterNodeApp node(activationConfig(), dir);
  node.activateForTest("outlet-a");
  node.stampIfEmpty(true, false);
  EXPECT_FALSE(iniHas(dir, "outboxShopcode"));
  node.reportJobStarted("#TRK-S1");
  EXPECT_EQ(iniValue(dir, "outboxShopcode"), "outlet-a");
  node.activateForTest("outlet-b");
  // The queue still holds the outlet-a event, so this one does not move the stamp although
  // outlet-b is now active.
  node.reportJobStarted("#TRK-S2");
  EXPECT_EQ(node.outboxStampNow(), "outlet-a");
  node.deactivate(InactiveReason::never_set_up);
  node.stampIfEmpty(false, true);
  // The journal is stamped after deactivate, so the outlet code has to outlive the deactivation
  // for this to read outlet-b.
  EXPECT_EQ(iniValue(dir, "journalShopcode"), "outlet-b");
}

// The sign-in's values survive a power cut once activate returns: each write
// is followed by a sync of its folder, taken after the file was replaced.
TEST(Activation, TheSignInIsOnDiskWithItsFolderSyncedWhenActivateReturns) {
  const QString dir = scratch("durable");
  const std::string ini = dir.toStdString() + "/node.ini";
  std::vector<std::string> seen;  // node.ini as each sync of its folder found it
  std::string written;
  PrinterNodeApp node(activationConfig(), dir);
  {
    // Syncs of other folders are skipped. Each snapshot is what the folder held at that moment, so
    // a value missing from it had not yet been written when that sync ran.
    tw_test::FolderSyncs syncs([&](const std::string& folder) {
      if (folder == dir.toStdString()) seen.push_back(tw_test::readFile(ini));
    });
    node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
    written = tw_test::readFile(ini);
  }
  ASSERT_FALSE(seen.empty());
  // One snapshot must hold the device id without the token, which shows two separate writes, each
  // with its own sync; a single sync at the end would fail here.
  const auto sawDeviceBeforeToken = std::any_of(seen.begin(), seen.end(), [](const std::string& text) {
    return text.find("deviceId=dev-1") != std::string::npos && text.find("deviceRefresh_dpapi") == std::string::npos;
  });
  EXPECT_TRUE(sawDeviceBeforeToken);
  // The last sync saw the same text that activate left behind, so no write followed it unsynced.
  EXPECT_EQ(seen.back(), written);
  EXPECT_NE(written.find("deviceRefresh_dpapi="), std::string::npos);
}

// A key file that cannot be used as it stands (open to others, a link) is an
// ERROR that changes nothing stored; once it is put right the node starts
// signed in, with the outlet code read back from the settings as a start does.
TEST(Activation, AnUnusableKeyFileChangesNothingStoredAndTheNextStartIsSignedIn) {
  const std::string key = platform::userDataKeyPath();
  const std::string real = key + ".real";
  // Both steps act on the one key file that all cases share, so mend has to undo spoil exactly or
  // the next case starts with a broken key.
  struct Case {
    const char* what;
    std::function<bool()> spoil;
    std::function<bool()> mend;
  };
  // The key's bytes stay intact in both cases, and the link even leads to the genuine file; the
  // refusal is about how the file stands, not what it holds.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { return ::chmod(key.c_str(), 0644) == 0; }, [&] { return ::chmod(key.c_str(), 0600) == 0; }},
      {"a symbolic link", [&] { return std::rename(key.c_str(), real.c_str()) == 0 && ::symlink(real.c_str(), key.c_str()) == 0; },
       [&] { return ::unlink(key.c_str()) == 0 && std::rename(real.c_str(), key.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QString dir = scratch("act-key");
    {
      PrinterNodeApp node(activationConfig(), dir);
      // Signing in first seals a token, so there is a key file to spoil and a stored sign-in to
      // lose.
      node.activate("outlet-a", "dev-1", "refresh-1", "access-1", 1800000);
    }
    const std::string stored = tw_test::readFile(dir.toStdString() + "/node.ini");
    ASSERT_TRUE(c.spoil());
    {
      tw_test::LogCapture log;
      PrinterNodeApp node(activationConfig("http://127.0.0.1:1", iniValue(dir, "shopcode").toStdString()), dir);
      EXPECT_EQ(node.activation(), 0);
      EXPECT_EQ(node.inactiveReason(), static_cast<int>(InactiveReason::credentials_unreadable));
      EXPECT_EQ(log.count(Logger::ERROR, "[Identity] the saved sign-in of shop 'outlet-a' cannot be opened: the "
                                         "user's key file " + key + " cannot be used ("),
                1);
      // The window says the key file is the fault and the sign-in is kept.
      const std::string line = node.activationStatusLine();
      // rfind from position 0 compared with 0 is a starts-with test: the line must open with these
      // words, not merely contain them.
      EXPECT_EQ(line.rfind("This printer's saved sign-in is kept, but this user's key file " + key + " cannot be used (",
                           0),
                0u)
          << line;
      EXPECT_NE(line.find("(mode 0600, not a link), then restart the node."), std::string::npos) << line;
      EXPECT_EQ(line.find("Sign in again"), std::string::npos) << line;
    }
    // Comparing the whole file also catches a key added or reordered by the failed start, which
    // checks of single values would miss.
    EXPECT_EQ(tw_test::readFile(dir.toStdString() + "/node.ini"), stored);
    ASSERT_TRUE(c.mend());
    PrinterNodeApp again(activationConfig("http://127.0.0.1:1", iniValue(dir, "shopcode").toStdString()), dir);
    EXPECT_EQ(again.activation(), 1) << again.activationStatusLine();
    EXPECT_EQ(again.activationStatusLine(), "");
    // Opening the token again proves that the sealed copy and the key still match, beyond the node
    // merely reporting itself active.
    EXPECT_EQ(again.loadSealed("deviceRefresh", nullptr), "refresh-1");
  }
}

}  // namespace
