// A settings file Qt's reader throws on is moved aside, kept, and named in
// one ERROR; the readers carry on with empty settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <string>
#include <vector>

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

// Files Qt's reader takes without a word: each is set aside at start with one
// ERROR that names both paths and why, so a sign-in is never lost silently.
TEST(NodeSettings, UnfitFilesAreMovedAsideAtStart) {
  struct Case {
    const char* what;
    std::string text;
    std::string why;
  };
  const std::string good = "[General]\ndeviceId=dev-1\nshopcode=outlet-a\n";
  std::vector<Case> cases = {
      {"zero length", "", "(it is empty)"},
      {"blank lines", "\n  \n\t\n", "(it is empty)"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "(it is not text)"},
      {"not UTF-8", "[General]\nshopName=caf\xe9\n", "(it is not text)"},
      {"no settings", "[General]\nthis is not a setting\n", "(it does not parse as settings)"},
      {"repeated key", good + "deviceId=dev-2\n", "(the key 'deviceId' appears twice)"},
      {"repeated across headers", good + "[General]\nshopcode=outlet-b\n", "(the key 'shopcode' appears twice)"},
  };
  const std::string oversized = good + "pad=" + std::string(node_settings::kMaxFileBytes, 'x') + "\n";
  cases.push_back({"oversized", oversized,
                   "(it is " + std::to_string(oversized.size()) +
                       " bytes, more than the 1048576 a settings file of this node holds)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const QString& old : damagedCopies()) QFile::remove(QString::fromStdString(settingsFolder() + "/") + old);
    QDir().mkpath(QString::fromStdString(settingsFolder()));
    ASSERT_TRUE(tw_test::writeFile(settingsFolder() + "/Node.conf", c.text));
    tw_test::LogCapture log;
    EXPECT_FALSE(node_settings::checkAtStart());
    const QStringList copies = damagedCopies();
    ASSERT_EQ(copies.size(), 1);
    const std::string kept = settingsFolder() + "/" + copies[0].toStdString();
    EXPECT_EQ(tw_test::readFile(kept), c.text);
    EXPECT_FALSE(tw_test::fileExists(settingsFolder() + "/Node.conf"));
    EXPECT_EQ(log.count(Logger::ERROR, ""), 1);
    EXPECT_EQ(log.count(Logger::ERROR, "[Settings] the settings file " + node_settings::filePath().toStdString() +
                                           " could not be read " + c.why + "; it was moved to " + kept),
              1);
  }
}

TEST(NodeSettings, FitFilesStayAsTheyAre) {
  const std::vector<std::string> fit = {
      // One key in two sections, a comment, a value carried on a second line.
      "[General]\ndeviceId=dev-1\n; deviceId=old\nnote=one\\\ndeviceId=two\n[speeds]\ndeviceId=dev-1\n",
      "[General]\nshopName=caf\xc3\xa9\r\n",
  };
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  for (const std::string& text : fit) {
    ASSERT_TRUE(tw_test::writeFile(settingsFolder() + "/Node.conf", text));
    tw_test::LogCapture log;
    EXPECT_TRUE(node_settings::checkAtStart()) << text;
    EXPECT_EQ(tw_test::readFile(settingsFolder() + "/Node.conf"), text);
    EXPECT_EQ(log.count(Logger::ERROR, ""), 0);
  }
  EXPECT_TRUE(damagedCopies().isEmpty());
  // The file is found without opening it, where Qt keeps it.
  EXPECT_EQ(node_settings::filePath(), QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).fileName());
}

}  // namespace
