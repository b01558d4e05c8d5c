/*
 * Checks how a node keeps the set of switched-off printers in printer_switch.ini, next to a
 * 32-digit hex salt and the shop the set belongs to. Each test that needs a store makes its own
 * state folder, starts a node on it and, where the set matters, signs it in with activateForTest.
 * The set is changed directly or through a service reply. The outcome is then read back from the
 * node, its change handler, the captured log or the ini file itself.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QStringList>

#include <atomic>
#include <string>

#include "core/printer_node_app.h"
#include "printers/printer_identity.h"
#include "printers/printer_state_reports.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Both addresses point at the loopback interface, so a connection attempt fails locally and the
// set changes through nothing but the calls a test makes.
NodeConfig loopbackConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";  // nothing listens there
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

// Equal numbers give equal keys, so a test can rebuild an expected key instead of storing it.
QString keyNo(int n) { return printerKey(QStringLiteral("net:printer-%1").arg(n)); }

// Writes the JSON by hand: a count of 2 gives {"switchedOff":["k0","k1"]} with the two keys in
// place, the comma going in front of every key but the first.
QByteArray replyOf(int count) {
  QByteArray out = "{\"switchedOff\":[";
  for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + keyNo(i).toUtf8() + "\"";
  return out + "]}";
}

QString iniPath(const QString& dir) { return dir + QStringLiteral("/printer_switch.ini"); }

TEST(PrinterSwitch, SelfTestPasses) { EXPECT_EQ(PrinterNodeApp::runPrinterSwitchSelfTest(), 0); }

// An oversized store is set aside before Qt reads it (Qt reads a settings
// file whole, again for every settings object): the node starts at once with
// a fresh salt, and the file is kept beside.
TEST(PrinterSwitch, AnOversizedStoreIsSetAsideBeforeItIsRead) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_big"));
  // The pad value alone is 64 * 1024 = 65536 bytes, so the other text puts the file over the
  // limit. Its salt is well formed on purpose: if the node read the file after all, that salt
  // would come back.
  const std::string big = "[General]\nkeySalt=0123456789abcdef0123456789abcdef\npad=" + std::string(64 * 1024, 'x') + "\n";
  ASSERT_TRUE(tw_test::writeFile(iniPath(dir).toStdString(), big));
  tw_test::LogCapture log;
  PrinterNodeApp node(loopbackConfig(), dir);
  const QString salt = node.printerKeySalt();
  EXPECT_TRUE(QRegExp(QStringLiteral("[0-9a-f]{32}")).exactMatch(salt)) << salt.toStdString();
  EXPECT_NE(salt, QStringLiteral("0123456789abcdef0123456789abcdef"));
  const QStringList kept = QDir(dir).entryList({QStringLiteral("printer_switch.ini.damaged-*")}, QDir::Files);
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(tw_test::readFile((dir + "/" + kept[0]).toStdString()), big);
  EXPECT_EQ(log.count(Logger::ERROR, "[Settings] the settings file " + iniPath(dir).toStdString() + " could not be read (it is " +
                                         std::to_string(big.size()) + " bytes, more than the 65536 a settings file of this node holds); it was moved to " +
                                         (dir + "/" + kept[0]).toStdString()),
            1);
}

TEST(PrinterSwitch, StoreHoldsSaltShopAndSortedList) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_store"));
  {
    // The inner scope ends the node before the file is opened, so the checks see what it left on
    // disk.
    PrinterNodeApp node(loopbackConfig(), dir);
    node.activateForTest("outlet-a");
    node.setSwitchedOffKeys({keyNo(1), keyNo(2), keyNo(3), keyNo(4)});
  }
  QSettings ini(iniPath(dir), QSettings::IniFormat);
  const QString salt = ini.value(QStringLiteral("keySalt")).toString();
  EXPECT_TRUE(QRegExp(QStringLiteral("[0-9a-f]{32}")).exactMatch(salt)) << salt.toStdString();
  EXPECT_EQ(ini.value(QStringLiteral("shop")).toString(), QStringLiteral("outlet-a"));
  QStringList want{keyNo(1), keyNo(2), keyNo(3), keyNo(4)};
  // Keys do not sort in the order of their numbers, so the expected list needs the same
  // case-sensitive sort as the stored one.
  want.sort(Qt::CaseSensitive);
  EXPECT_EQ(ini.value(QStringLiteral("switchedOff")).toStringList(), want);
}

TEST(PrinterSwitch, MalformedStoredSaltIsReplacedAndKept) {
  // The cases break the form in different ways, among them capital letters, 31 digits instead of
  // 32, and a g in the last place.
  for (const char* bad : {"", "ABCDEF0123456789abcdef0123456789", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdeg"}) {
    const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_salt"));
    {
      QSettings ini(iniPath(dir), QSettings::IniFormat);
      ini.setValue(QStringLiteral("keySalt"), QString::fromLatin1(bad));
    }
    QString salt;
    {
      PrinterNodeApp node(loopbackConfig(), dir);
      salt = node.printerKeySalt();
    }
    EXPECT_TRUE(QRegExp(QStringLiteral("[0-9a-f]{32}")).exactMatch(salt)) << bad;
    // The node is gone here, so a match means the new salt was stored and not just held in memory.
    QSettings ini(iniPath(dir), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("keySalt")).toString(), salt) << bad;
  }
}

TEST(PrinterSwitch, LoadKeepsTheFirst64WellFormedKeys) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_load"));
  QStringList stored;
  QSet<QString> want;
  for (int i = 0; i < 70; ++i) {
    // Bad entries go in before keys 5, 15, 25 and so on, two at a time. Twelve of them stand
    // before key 63, so a loader that counted them towards the 64 would stop too early.
    if (i % 10 == 5) stored << keyNo(i).toUpper() << QStringLiteral("junk");
    stored << keyNo(i);
    if (i < 64) want.insert(keyNo(i));
  }
  {
    QSettings ini(iniPath(dir), QSettings::IniFormat);
    ini.setValue(QStringLiteral("shop"), QStringLiteral("outlet-a"));
    ini.setValue(QStringLiteral("switchedOff"), stored);
  }
  PrinterNodeApp node(loopbackConfig(), dir);
  node.activateForTest("outlet-a");
  EXPECT_EQ(node.switchedOffKeys(), want);
}

TEST(PrinterSwitch, ReplyOverTheLimitIsNotApplied) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_limit"));
  PrinterNodeApp node(loopbackConfig(), dir);
  node.activateForTest("outlet-a");
  applyPrinterStateReply(node, replyOf(3));
  // One key too many refuses the whole reply: the three earlier keys stay, and the list is not cut
  // to 64. The reply of exactly 64 below is applied.
  applyPrinterStateReply(node, replyOf(65));
  EXPECT_EQ(node.switchedOffKeys().size(), 3);
  applyPrinterStateReply(node, replyOf(64));
  EXPECT_EQ(node.switchedOffKeys().size(), 64);
}

TEST(PrinterSwitch, HandlerMayReadTheStoreAndRunsOncePerChange) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_handler"));
  PrinterNodeApp node(loopbackConfig(), dir);
  node.activateForTest("outlet-a");
  std::atomic<int> calls{0};
  std::atomic<int> seen{-1};
  node.setSwitchedOffChangedHandler([&] {
    // The handler calls back into the node. If the node held a lock these readers need while
    // calling it, the test would hang. The size seen also shows that the new set is in place
    // before the call.
    seen = node.switchedOffKeys().size();
    (void)node.printerKeySalt();
    ++calls;
  });
  node.setSwitchedOffKeys({keyNo(1), keyNo(2)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 2);
  // Another order and a malformed upper-case key leave the set at keys 1 and 2, so nothing changed
  // and the handler stays quiet.
  node.setSwitchedOffKeys({keyNo(2), keyNo(1), keyNo(1).toUpper()});
  EXPECT_EQ(calls, 1);
  node.setSwitchedOffKeys({});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, 0);
  // An empty handler takes the old one off; the next change must then go through without a call.
  node.setSwitchedOffChangedHandler({});
  node.setSwitchedOffKeys({keyNo(3)});
  EXPECT_EQ(calls, 2);
}

TEST(PrinterSwitch, NewOutletsEmptySetRewritesShopQuietly) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_outlet"));
  {
    PrinterNodeApp node(loopbackConfig(), dir);
    node.activateForTest("outlet-a");
    node.setSwitchedOffKeys({keyNo(1)});
  }
  PrinterNodeApp node(loopbackConfig(), dir);
  node.activateForTest("outlet-b");
  std::atomic<int> calls{0};
  node.setSwitchedOffChangedHandler([&] { ++calls; });
  tw_test::LogCapture log;
  // The stored key belongs to outlet-a, so for outlet-b the set is already empty: no call and no
  // log line. The file must still be rewritten, or it would go on naming outlet-a and its key.
  node.setSwitchedOffKeys({});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(log.count("[Printers] the owner's switch"), 0);
  QSettings ini(iniPath(dir), QSettings::IniFormat);
  EXPECT_EQ(ini.value(QStringLiteral("shop")).toString(), QStringLiteral("outlet-b"));
  EXPECT_TRUE(ini.value(QStringLiteral("switchedOff")).toStringList().isEmpty());
}

TEST(PrinterSwitch, ChangeIsLoggedWithItsCount) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("switch_log"));
  PrinterNodeApp node(loopbackConfig(), dir);
  node.activateForTest("outlet-a");
  tw_test::LogCapture log;
  node.setSwitchedOffKeys({keyNo(1), keyNo(2)});
  EXPECT_TRUE(log.has(Logger::INFO, "[Printers] the owner's switch: 2 printer(s) switched off"));
}

}  // namespace
