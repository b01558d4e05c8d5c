#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>

#include <cstdio>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "identity/node_identity_key.h"
#include "platform/data_protection.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/relay_phone.h"
#include "support/test_support.h"

namespace {

NodeConfig nowhere() { return NodeTestAccess::nowhereConfig(); }

std::string iniText(const QString& dir) { return tw_test::readFile((dir + "/node.ini").toStdString()); }

IdentityKey::Bytes pointOf(const std::string& pubB64) {
  const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(pubB64));
  return IdentityKey::Bytes(raw.begin(), raw.end());
}

using tw_test::pythonVerifies;

// Base64url without padding back to standard base64.
std::string repadded(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return s;
}

}  // namespace

TEST(IdentityRegistration, FreshNodeSealsItsKeyAndARestartKeepsIt) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  std::string pub, key;
  {
    tw_test::LogCapture log;
    PrinterNodeApp node(nowhere(), dir);
    ASSERT_TRUE(node.hasIdentityKey());
    pub = node.identityPublicKeyB64();
    key = NodeTestAccess::identityKey(node);
    EXPECT_EQ(log.countPrefix(Logger::INFO, "[Identity] made a new identity key "), 1);
  }
  const std::string text = iniText(dir);
  EXPECT_NE(text.find("identityKey_dpapi="), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos) << "the key is stored in the clear";
  EXPECT_FALSE(QRegularExpression(QStringLiteral("=[0-9a-fA-F]{64}\\s*$"), QRegularExpression::MultilineOption)
                   .match(QString::fromStdString(text))
                   .hasMatch());

  tw_test::LogCapture log;
  PrinterNodeApp again(nowhere(), dir);
  EXPECT_EQ(again.identityPublicKeyB64(), pub);
  EXPECT_EQ(again.identityProofQuery("o", "t").substr(0, 22),
            "&idp=" + IdentityKey::kid(pointOf(pub)) + ".");
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[Identity] loaded the identity key "), 1);
}

TEST(IdentityRegistration, KeySealedUnderAnotherKeyFileLeavesTheNodeKeylessAndTheCopyUntouched) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  { PrinterNodeApp first(nowhere(), dir); }
  const QByteArray before = QSettings(dir + "/node.ini", QSettings::IniFormat).value("identityKey_dpapi").toByteArray();
  ASSERT_FALSE(before.isEmpty());
  // Another user key file: the sealed copy no longer opens.
  ASSERT_EQ(std::rename(platform::userDataKeyPath().c_str(), (platform::userDataKeyPath() + ".old").c_str()), 0);

  tw_test::LogCapture log;
  PrinterNodeApp node(nowhere(), dir);
  std::vector<std::string> sent;
  NodeTestAccess::setSendHook(node, [&sent](const std::string& t) { sent.push_back(t); });
  node.sendNodeCaps();
  EXPECT_FALSE(node.hasIdentityKey());
  EXPECT_EQ(node.identityOfferFields("outlet", "credential"), "");
  EXPECT_EQ(node.identityProofQuery("outlet", "token"), "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("id_sig"), std::string::npos);
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[Identity] the stored identity key could not be opened on this run."), 1);
  EXPECT_EQ(QSettings(dir + "/node.ini", QSettings::IniFormat).value("identityKey_dpapi").toByteArray(), before);
}

TEST(IdentityRegistration, StoredValueThatIsNotAKeyIsReplacedAndResealed) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  {
    PrinterNodeApp first(nowhere(), dir);
    ASSERT_TRUE(first.storeSealed("identityKey", "not-a-key"));
  }
  tw_test::LogCapture log;
  PrinterNodeApp node(nowhere(), dir);
  EXPECT_TRUE(node.hasIdentityKey());
  EXPECT_EQ(log.count(Logger::WARN, "[Identity] the stored identity key is not a valid key; making a new one"), 1);
  const std::string stored = node.loadSealed("identityKey", nullptr);
  EXPECT_EQ(stored, NodeTestAccess::identityKey(node));
  IdentityKey::Bytes point;
  EXPECT_TRUE(IdentityKey::publicRaw(stored, point));
  EXPECT_EQ(iniText(dir).find(stored), std::string::npos);
}

TEST(IdentityRegistration, ConnectProofCoversExactlyThePresentedToken) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  PrinterNodeApp node(nowhere(), dir);
  const std::string pub = node.identityPublicKeyB64();
  const std::string q = node.identityProofQuery("outlet-p", "access-token-1");
  const std::string kid = IdentityKey::kid(pointOf(pub));
  ASSERT_EQ(q.rfind("&idp=" + kid + ".", 0), 0u) << q;
  const std::string sig = q.substr(5 + kid.size() + 1);
  EXPECT_EQ(sig.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(pythonVerifies(pub, IdentityKey::wsConnect("outlet-p", "access-token-1"), repadded(sig)));
  EXPECT_FALSE(pythonVerifies(pub, IdentityKey::wsConnect("outlet-p", "access-token-2"), repadded(sig)));
  // A field holding "|" could be read as another split: no proof at all.
  EXPECT_EQ(node.identityProofQuery("out|let", "access-token-1"), "");
  EXPECT_EQ(node.identityOfferFields("out|let", "credential"), "");
}

TEST(IdentityRegistration, VerdictsRecordTheKeyAndMarkAConflictOncePerHour) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  PrinterNodeApp node(nowhere(), dir);
  node.activateForTest("outlet-v");
  tw_test::LogCapture log;
  const std::string kid = IdentityKey::kid(pointOf(node.identityPublicKeyB64()));

  EXPECT_FALSE(node.identityRegisteredFor("dev-v"));
  node.noteIdentityReply("{\"identity\":\"registered\"}", "dev-v", "sign-in");
  {
    QSettings ini(dir + "/node.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.value("identityRegisteredFor").toString(), "dev-v");
    EXPECT_EQ(ini.value("identityRegisteredKid").toString().toStdString(), kid);
  }
  EXPECT_TRUE(node.identityRegisteredFor("dev-v"));
  EXPECT_FALSE(node.identityRegisteredFor("dev-other"));
  EXPECT_EQ(node.identityOfferFields("outlet-v", "x").rfind(",\"identity_pub\":\"", 0), 0u);

  node.noteIdentityReply("{\"identity\":\"conflict\"}", "dev-v", "token refresh");
  EXPECT_EQ(node.activationStatusLine(),
            "This printer's identity doesn't match the one on record. Sign in again to re-register it.");
  const std::int64_t firstLog = NodeTestAccess::lastConflictLogMs(node);
  node.noteIdentityReply("{\"identity\":\"conflict\"}", "dev-v", "token refresh");
  EXPECT_EQ(log.count(Logger::ERROR, "[Identity] the server holds a DIFFERENT identity key for device "), 1);
  EXPECT_EQ(NodeTestAccess::lastConflictLogMs(node), firstLog);
  EXPECT_TRUE(node.identityRegisteredFor("dev-v"));  // the settings are left as they are

  node.noteIdentityReply("{\"identity\":\"match\"}", "dev-v", "token refresh");
  EXPECT_EQ(node.activationStatusLine(), "");
  EXPECT_EQ(log.count(Logger::INFO, "[Identity] the identity key conflict is resolved"), 1);

  node.noteIdentityReply("{\"identity\":\"invalid\"}", "dev-v", "enrolment");
  EXPECT_EQ(log.count(Logger::WARN, "[Identity] the server could not verify this printer's identity key (enrolment)"),
            1);
  const int lines = log.size();
  node.noteIdentityReply("{\"identity\":\"maybe\"}", "dev-v", "enrolment");
  node.noteIdentityReply("{}", "dev-v", "enrolment");
  EXPECT_EQ(log.size(), lines);
}

TEST(IdentityRegistration, RefreshOffersTheKeyOnlyUntilTheServiceHoldsIt) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("identity"));
  PrinterNodeApp node(nowhere(), dir);
  node.activate("outlet-r", "dev-r", "refresh-r1", "access-r1", 1800000);
  std::vector<std::string> bodies;
  node.setTokenTransport([&bodies](const std::string& body) {
    bodies.push_back(body);
    const std::string n = std::to_string(bodies.size() + 1);
    return std::make_pair(200, "{\"refresh_token\":\"refresh-r" + n + "\",\"access_token\":\"access-r" + n +
                                   "\",\"expires_in\":3600,\"identity\":\"registered\"}");
  });
  ASSERT_TRUE(node.refreshAccess());
  ASSERT_TRUE(node.refreshAccess());
  ASSERT_EQ(bodies.size(), 2u);
  const std::string& first = bodies[0];
  const std::size_t sigAt = first.find("\"identity_sig\":\"");
  ASSERT_NE(sigAt, std::string::npos) << first;
  const std::string sig = first.substr(sigAt + 16, 88);
  const IdentityKey::Bytes point = pointOf(node.identityPublicKeyB64());
  EXPECT_TRUE(IdentityKey::verify(point, IdentityKey::registerProofBound(point, "outlet-r", "refresh-r1"), sig));
  EXPECT_TRUE(node.identityRegisteredFor("dev-r"));
  EXPECT_EQ(bodies[1].find("identity_pub"), std::string::npos) << bodies[1];
}
