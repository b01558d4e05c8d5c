// A settings file Qt's reader throws on is moved aside, kept, and named in
// one ERROR; the readers carry on with empty settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSettings>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/node_settings.h"
#include "identity/secure_store.h"
#include "platform/shell_folders.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

std::string settingsFolder() { return platform::configDir() + "/tarnwick"; }

void plantDamagedSettings() {
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  ASSERT_TRUE(tw_test::writeFile(settingsFolder() + "/Node.conf",
                                 tw_test::readFile(tw_test::dataFile("hostile/settings_bad_variant.conf"))));
}

// The Base64 text of a 40-byte blob, as a sealed copy is stored.
std::string wholeSealed() { return base64::encode(std::string(40, '\x5a')); }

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
      {"cut in a quoted value", good + "shopName=\"Caf",
       "(a quoted value runs to the end of the file: it was cut short)"},
      {"cut in a sealed value", good + "deviceRefresh_dpapi=" + wholeSealed().substr(0, 37) + "\n",
       "(the sealed value of 'deviceRefresh_dpapi' does not decode)"},
      {"sealed value too short for a blob", good + "identityKey_dpapi=QUJD\n",
       "(the sealed value of 'identityKey_dpapi' does not decode)"},
      // Stored objects Qt's reader would build from their bytes (21 bytes that
      // crash it), however the value spells the object's name.
      {"a stored variant", "=@Variant(\\0\\0\\0Gewi)",
       "(the value of '' is a stored @Variant, which this node never writes)"},
      {"a stored rectangle", good + "geometry=@Rect(0 0 10 10)\n",
       "(the value of 'geometry' is a stored @Rect, which this node never writes)"},
      {"stored bytes in a section", good + "[window]\nstate=@ByteArray(abc)  \n",
       "(the value of 'window/state' is a stored @ByteArray, which this node never writes)"},
      {"an escaped at sign", good + "printerSecret=\\x40Variant(\\0\\0\\0Gewi)\n",
       "(the value of 'printerSecret' is a stored @Variant, which this node never writes)"},
      {"a quoted item of a list", good + "switchedOff=a, \"@DateTime(\\0)\"\n",
       "(the value of 'switchedOff' is a stored @DateTime, which this node never writes)"},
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
    EXPECT_FALSE(node_settings::checkAtStart(SecureStore::sealedValueRule()));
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
      // A whole sealed value, and a quoted one over two lines.
      "[General]\ndeviceRefresh_dpapi=" + wholeSealed() + "\nnote=\"one\nnote=two\"\n",
  };
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  for (const std::string& text : fit) {
    ASSERT_TRUE(tw_test::writeFile(settingsFolder() + "/Node.conf", text));
    tw_test::LogCapture log;
    EXPECT_TRUE(node_settings::checkAtStart(SecureStore::sealedValueRule())) << text;
    EXPECT_EQ(tw_test::readFile(settingsFolder() + "/Node.conf"), text);
    EXPECT_EQ(log.count(Logger::ERROR, ""), 0);
  }
  EXPECT_TRUE(damagedCopies().isEmpty());
  // The file is found without opening it, where Qt keeps it.
  EXPECT_EQ(node_settings::filePath(), QSettings(QStringLiteral("tarnwick"), QStringLiteral("Node")).fileName());
}

// Every kind of value this node writes, as Qt writes it (a text led by '@',
// an empty list, a list, numbers, a flag), is fit: the judge leaves the file
// where it is and Qt reads the values back.
TEST(NodeSettings, TheValuesThisNodeWritesStayFit) {
  const std::vector<std::pair<const char*, QVariant>> values = {
      {"atFirst", QStringLiteral("@Variant(\\0\\0\\0Gewi)")},
      {"rectText", QStringLiteral("@Rect(0 0 1 1)")},
      {"email", QStringLiteral("owner@shop.example")},
      {"switchedOff", QStringList()},
      {"someOff", QStringList{QStringLiteral("@a"), QStringLiteral("b, c")}},
      {"quoted", QStringLiteral("\"(x)\"")},
      {"flag", true},
      {"count", 42},
      {"sinceMs", qlonglong(1790590509000)},
      {"floor", QVariant::fromValue<qulonglong>(18446744073709551615ULL)},
      {"speed", 2.5},
  };
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  QFile::remove(node_settings::filePath());
  {
    QSettings s(node_settings::filePath(), QSettings::IniFormat);
    node_settings::useUtf8(s);
    for (const auto& v : values) s.setValue(QLatin1String(v.first), v.second);
    s.sync();
  }
  const std::string written = tw_test::readFile(settingsFolder() + "/Node.conf");
  ASSERT_NE(written.find("@Invalid()"), std::string::npos) << written;
  tw_test::LogCapture log;
  EXPECT_TRUE(node_settings::checkAtStart(SecureStore::sealedValueRule())) << written;
  EXPECT_EQ(tw_test::readFile(settingsFolder() + "/Node.conf"), written);
  EXPECT_EQ(log.count(Logger::ERROR, ""), 0);
  QSettings back(node_settings::filePath(), QSettings::IniFormat);
  node_settings::useUtf8(back);
  for (const auto& v : values) {
    if (v.second.type() == QVariant::StringList)
      EXPECT_EQ(back.value(QLatin1String(v.first)).toStringList(), v.second.toStringList()) << v.first;
    else
      EXPECT_EQ(back.value(QLatin1String(v.first)).toString(), v.second.toString()) << v.first;
  }
  EXPECT_TRUE(damagedCopies().isEmpty());
}

// The judge and Qt read one file: for each text, the keys the judge finds
// are the keys Qt's reader keeps (as a lookup names them), and the judge
// refuses the texts where two lines set one key, a UTF-8 sequence is cut or a
// quote runs to the end.
TEST(NodeSettings, TheJudgeReadsTheKeysQtReads) {
  struct Case {
    const char* what;
    std::string text;
    bool fit;
  };
  const auto fixture = [](const char* name) {
    return tw_test::readFile(tw_test::dataFile(std::string("hostile/round4/settings/") + name));
  };
  const std::vector<Case> cases = {
      {"cr_dup.conf: a comment ended by a bare CR", fixture("cr_dup.conf"), false},
      {"pct_dup.conf: a percent escape", fixture("pct_dup.conf"), false},
      {"slash_dup.conf: a section and a slash", fixture("slash_dup.conf"), false},
      {"empty_key.conf: the empty key twice", fixture("empty_key.conf"), false},
      {"truncated_utf8_tail.conf", fixture("truncated_utf8_tail.conf"), false},
      {"quoted_refused.conf: one quoted value over two lines", fixture("quoted_refused.conf"), true},
      {"utf8.conf", fixture("utf8.conf"), true},
      {"a backslash in a key is a slash", "a\\b=1\na/b=2\n", false},
      {"general in any case", "[GENERAL]\nx=1\n[general]\nx=2\n", false},
      {"%General names a section", "[%General]\nx=1\n[General]\nx=2\n", true},
      {"keys differ in case", "A=1\na=2\n", true},
      {"blanks before the equals sign", "a = 1\na=2\n", false},
      {"a backslash carries the line on", "a=1\\\na=2\n", true},
      {"a backslash carries CR LF on", "a=1\\\r\na=2\r\n", true},
      {"the empty key of one section twice", "[s]\n=1\n[s]\n=2\n", false},
      {"doubled and leading slashes", "a//b=1\n/a/b=2\n", false},
      {"a four-digit escape", "%U0061=1\na=2\n", false},
      {"escapes as Qt's number reader takes them", "%+1=a\n% 1=b\n", false},
      {"a percent sign that is no escape", "50%off=1\n50%of=2\n", true},
      {"an equals sign in a quoted key", "\"a=b\"=1\na=2\n", true},
      {"a semicolon ends a line outside quotes", "a=1;a=2\nc=\"x;c=y\"\n", true},
      {"a section line ended by a semicolon", "[s];c\nk=1\n[t]\nk=2\n", true},
      {"bare CRs end lines", "a=1\r;x\ra=2\r", false},
      {"CR LF in two sections", "k=1\r\n[s]\r\nk=2\r\n", true},
      {"a quote open at the end", "a=\"open\n", false},
      {"a quote opened again after a closed one", "a=\"x\"y\"z\nb=2\n", false},
  };
  const std::string dir = tw_test::makeTempDir("judge");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/case" + std::to_string(i) + ".conf";
    ASSERT_TRUE(tw_test::writeFile(path, c.text));
    QSettings qt(QString::fromStdString(path), QSettings::IniFormat);
    node_settings::useUtf8(qt);
    QSet<QString> qtKeys;
    for (const QString& key : qt.allKeys())
      qtKeys.insert(key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/')));
    const QStringList judged = node_settings::keysAsRead(QByteArray::fromStdString(c.text));
    const QSet<QString> judgedKeys(judged.begin(), judged.end());
    EXPECT_EQ(judgedKeys, qtKeys) << judged.join(QLatin1Char('|')).toStdString();
    const QString fault = node_settings::contentFault(QByteArray::fromStdString(c.text));
    EXPECT_EQ(fault.isEmpty(), c.fit) << fault.toStdString();
  }
}

// Values are UTF-8 in the file, both ways, and a file written before (Qt
// escaped every character beyond ASCII) reads the same as it did.
TEST(NodeSettings, ValuesAreReadAndWrittenAsUtf8) {
  QDir().mkpath(QString::fromStdString(settingsFolder()));
  const std::string path = settingsFolder() + "/Node.conf";
  ASSERT_TRUE(tw_test::writeFile(path, tw_test::readFile(tw_test::dataFile("hostile/round4/settings/utf8.conf"))));
  ASSERT_TRUE(node_settings::checkAtStart());
  QString name;
  EXPECT_TRUE(node_settings::use([&](QSettings& s) { name = s.value(QStringLiteral("name")).toString(); }));
  EXPECT_EQ(name, QString::fromUtf8("caf\xc3\xa9"));

  // As an earlier build wrote it, without a codec.
  {
    QSettings old(QString::fromStdString(path), QSettings::IniFormat);
    old.setValue(QStringLiteral("shopName"), QString::fromUtf8("Caf\xc3\xa9 \xe6\x97\xa5"));
    old.sync();
  }
  const std::string oldText = tw_test::readFile(path);
  EXPECT_EQ(oldText.find('\xc3'), std::string::npos) << oldText;
  ASSERT_TRUE(node_settings::checkAtStart());
  QString shop;
  EXPECT_TRUE(node_settings::use([&](QSettings& s) { shop = s.value(QStringLiteral("shopName")).toString(); }));
  EXPECT_EQ(shop, QString::fromUtf8("Caf\xc3\xa9 \xe6\x97\xa5"));

  EXPECT_TRUE(node_settings::use([](QSettings& s) {
    s.setValue(QStringLiteral("shopName"), QString::fromUtf8("B\xc3\xa4" "ckerei"));
    EXPECT_TRUE(node_settings::syncDurably(s));
  }));
  EXPECT_NE(tw_test::readFile(path).find("shopName=B\xc3\xa4" "ckerei"), std::string::npos) << tw_test::readFile(path);
  EXPECT_TRUE(node_settings::checkAtStart());
  EXPECT_EQ(node_settings::openStore()->value(QStringLiteral("shopName")).toString(), QString::fromUtf8("B\xc3\xa4" "ckerei"));
}

// Without the capabilities that let root write anywhere, so that a folder's
// mode stops this process as it stops a shop's user.
bool dropFileCapabilities() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &head, data) == 0;
}

// A file with a repeated key in a folder that cannot be written: the judge
// cannot move it, so nothing reads it (its last value is not taken) and the
// first credential store does not write over it; once the folder is writable
// the move is tried again first, and the store goes into a fresh file.
TEST(NodeSettingsChild, DISABLED_AnUnfitFileThatCannotBeMovedIsNeverWrittenOver) {
  ASSERT_TRUE(dropFileCapabilities());
  const QString folder = QString::fromStdString(settingsFolder());
  QDir().mkpath(folder);
  for (const QString& old : damagedCopies()) QFile::remove(folder + QStringLiteral("/") + old);
  const std::string path = settingsFolder() + "/Node.conf";
  const std::string damaged = "[General]\nshopcode=outlet-a\ndeviceId=dev-1\nshopcode=outlet-b\n";
  ASSERT_TRUE(tw_test::writeFile(path, damaged));
  ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0500), 0);

  tw_test::LogCapture log;
  EXPECT_FALSE(node_settings::checkAtStart());
  EXPECT_EQ(log.count(Logger::ERROR, "could not be moved to"), 1);
  QString shopcode = QStringLiteral("unread");
  EXPECT_FALSE(node_settings::use([&](QSettings& s) { shopcode = s.value(QStringLiteral("shopcode")).toString(); }));
  EXPECT_EQ(shopcode, QStringLiteral("unread"));
  EXPECT_EQ(node_settings::openStore()->value(QStringLiteral("shopcode")).toString(), QString());
  EXPECT_FALSE(SecureStore::storeCredential("deviceRefresh", "r1"));
  {
    std::unique_ptr<QSettings> s = node_settings::openStore();
    s->setValue(QStringLiteral("shopcode"), QStringLiteral("outlet-c"));
    EXPECT_FALSE(node_settings::syncDurably(*s));
  }
  EXPECT_EQ(tw_test::readFile(path), damaged);
  EXPECT_TRUE(damagedCopies().isEmpty());

  ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0700), 0);
  EXPECT_TRUE(SecureStore::storeCredential("deviceRefresh", "r1"));
  const QStringList copies = damagedCopies();
  ASSERT_EQ(copies.size(), 1);
  EXPECT_EQ(tw_test::readFile(settingsFolder() + "/" + copies[0].toStdString()), damaged);
  EXPECT_EQ(SecureStore::loadCredential("deviceRefresh"), "r1");
  EXPECT_EQ(tw_test::readFile(path).find("shopcode"), std::string::npos) << tw_test::readFile(path);
  EXPECT_EQ(log.count(Logger::ERROR, "; it was moved to " + settingsFolder() + "/" + copies[0].toStdString()), 1);
}

TEST(NodeSettings, AnUnfitFileThatCannotBeMovedIsNeverWrittenOver) {
  tw_test::expectChildPasses("NodeSettingsChild.DISABLED_AnUnfitFileThatCannotBeMovedIsNeverWrittenOver");
}

// Every descriptor of the process taken: opening a fit Node.conf fails with
// EMFILE, which says nothing about the file. It stays where it is, byte for
// byte, nothing is set aside, nothing reads it meanwhile, one WARN says so;
// once descriptors are free again the next use reads it.
TEST(NodeSettingsChild, DISABLED_AFileThatCannotBeOpenedForNowIsLeftAsItIs) {
  const QString folder = QString::fromStdString(settingsFolder());
  QDir().mkpath(folder);
  for (const QString& old : damagedCopies()) QFile::remove(folder + QStringLiteral("/") + old);
  const std::string path = settingsFolder() + "/Node.conf";
  const std::string fit = "[General]\nshopcode=outlet-a\ndeviceId=dev-1\n";
  ASSERT_TRUE(tw_test::writeFile(path, fit));

  tw_test::LogCapture log;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit low = limit;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  int fd = -1;
  while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) taken.push_back(fd);
  const int exhausted = errno;
  // Nothing that may report a failure runs until the descriptors are free.
  const bool judgedFit = node_settings::checkAtStart();
  QString shopcode = QStringLiteral("unread");
  const bool used = node_settings::use([&](QSettings& s) { shopcode = s.value(QStringLiteral("shopcode")).toString(); });
  const bool judgedAgain = node_settings::checkAtStart();
  for (const int held : taken) ::close(held);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ASSERT_EQ(exhausted, EMFILE);
  EXPECT_FALSE(judgedFit);
  EXPECT_FALSE(used);
  EXPECT_FALSE(judgedAgain);
  EXPECT_EQ(shopcode, QStringLiteral("unread"));
  EXPECT_EQ(tw_test::readFile(path), fit);
  EXPECT_TRUE(damagedCopies().isEmpty()) << damagedCopies().join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(log.count(Logger::WARN, "cannot be opened now"), 1);
  EXPECT_EQ(log.count(Logger::ERROR, "could not be read"), 0);

  EXPECT_TRUE(node_settings::use([&](QSettings& s) { shopcode = s.value(QStringLiteral("shopcode")).toString(); }));
  EXPECT_EQ(shopcode, QStringLiteral("outlet-a"));
  EXPECT_EQ(node_settings::openStore()->value(QStringLiteral("deviceId")).toString(), QStringLiteral("dev-1"));
  EXPECT_TRUE(node_settings::checkAtStart());
  EXPECT_EQ(tw_test::readFile(path), fit);
  EXPECT_TRUE(damagedCopies().isEmpty());
}

TEST(NodeSettings, AFileThatCannotBeOpenedForNowIsLeftAsItIs) {
  tw_test::expectChildPasses("NodeSettingsChild.DISABLED_AFileThatCannotBeOpenedForNowIsLeftAsItIs");
}

}  // namespace
