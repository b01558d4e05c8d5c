// A settings file Qt's reader throws on is moved aside, kept, and named in
// one ERROR; the readers carry on with empty settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <string>

#include "foundation/node_settings.h"
#include "identity/secure_store.h"
#include "platform/shell_folders.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

std::string settingsFolder() { return platform::configDir() + "/tarnwick"; }

void plantDamagedSettings() {
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  ASSERT_TRUE(tw_test::writeFile(settingsFolder() + "/Node.conf",
                                 tw_test::readFile(tw_test::dataFile("hostile/settings_bad_variant.conf"))));
}

QStringList damagedCopies() {
  return QDir(QString::fromStdString(settingsFolder())).entryList({QStringLiteral("Node.conf.damaged-*")}, QDir::Files);
}

TEST(NodeSettings, DamagedFileIsMovedAsideAndReadersSeeEmptySettings) {
  plantDamagedSettings();
  const std::string original = tw_test::readFile(settingsFolder() + "/Node.conf");
  tw_test::LogCapture log;
  SecureStore::CredentialRead read = SecureStore::CredentialRead::Present;
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh", &read), "");
  EXPECT_EQ(read, SecureStore::CredentialRead::Absent);

  const QStringList copies = damagedCopies();
  ASSERT_EQ(copies.size(), 1) << "the damaged file is kept beside the store";
  EXPECT_TRUE(QRegExp(QStringLiteral("Node\\.conf\\.damaged-\\d{8}T\\d{6}Z")).exactMatch(copies[0]))
      << copies[0].toStdString();
  EXPECT_EQ(tw_test::readFile(settingsFolder() + "/" + copies[0].toStdString()), original);
  EXPECT_EQ(log.count(Logger::ERROR, "[Settings] "), 1);
  EXPECT_EQ(log.count(Logger::ERROR, node_settings::filePath().toStdString()), 1);
  EXPECT_EQ(log.count(Logger::ERROR, settingsFolder() + "/" + copies[0].toStdString()), 1);

  // The store works again: a credential is kept and read back, nothing more is logged.
  EXPECT_TRUE(SecureStore::storeCredential("deviceRefresh", "r1"));
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "r1");
  EXPECT_TRUE(node_settings::checkAtStart());
  EXPECT_EQ(log.count(Logger::ERROR, ""), 1);
}

TEST(NodeSettings, CheckAtStartMovesTheDamagedFileOnce) {
  plantDamagedSettings();
  tw_test::LogCapture log;
  EXPECT_FALSE(node_settings::checkAtStart());
  EXPECT_TRUE(node_settings::checkAtStart());
  EXPECT_EQ(damagedCopies().size(), 1);
  EXPECT_FALSE(tw_test::fileExists(settingsFolder() + "/Node.conf"));
  bool ran = false;
  EXPECT_TRUE(node_settings::use([&](QSettings& s) { ran = s.allKeys().isEmpty(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(log.count(Logger::ERROR, "[Settings] "), 1);
}

}  // namespace
