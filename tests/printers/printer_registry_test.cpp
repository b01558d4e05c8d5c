/*
 * Checks the registry that holds the printer list, the facts read about each printer, the numbers,
 * the keys and the owner's switched-off set. Most tests fill it with the same four printers,
 * change one input and read the result back through options, the JSON list, the target, the report
 * or a snapshot. Keys come from facts and salt together, and the switch works on keys, so both
 * must be set before a printer can be switched off. Display order, fresh readings, repeated names
 * and the empty registry have tests of their own. The last test lets one thread write while four
 * read, to show that a reader gets a consistent state.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonValue>
#include <atomic>
#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "printers/printer_registry.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

const QString kRegistryPdf = QStringLiteral("Microsoft Print to PDF");
const QString kRegistryHp = QStringLiteral("HP LaserJet P1606dn");
const QString kRegistryEpson = QStringLiteral("Epson L3150");
const QString kRegistryCanon = QStringLiteral("Canon G2010");
const QString kRegistrySalt = QStringLiteral("00112233445566778899aabbccddeeff");

// portRead false means the port could not be read, which is not the same as a port that was read
// and is empty: an unread port gives no new key.
PrinterFacts facts(bool isVirtual, bool colour, const QString& port, bool portRead = true) {
  PrinterFacts f;
  f.isVirtual = isVirtual;
  f.colour = colour;
  f.port = port;
  f.portRead = portRead;
  return f;
}

// The PDF writer is the one virtual printer. The network port gives its printer a key from the
// address, while the two USB ports give local keys that differ by printer name.
QMap<QString, PrinterFacts> factsR() {
  QMap<QString, PrinterFacts> f;
  f.insert(kRegistryPdf, facts(true, true, QStringLiteral("PORTPROMPT:")));
  f.insert(kRegistryHp, facts(false, false, QStringLiteral("IP_192.168.1.50")));
  f.insert(kRegistryEpson, facts(false, true, QStringLiteral("USB001")));
  f.insert(kRegistryCanon, facts(false, true, QStringLiteral("USB002")));
  return f;
}

// The registry R: four printers, Epson out of paper, the PDF writer as the
// default, HP as the physical target, Canon numbered 1.
void fillR(PrinterRegistry& r) {
  // Reasons match names by position, and an empty or absent one means ready. The third entry
  // therefore belongs to kRegistryEpson, and kRegistryCanon, beyond the end of the list, is ready.
  r.setPrinterList({kRegistryPdf, kRegistryHp, kRegistryEpson, kRegistryCanon}, {QString(), QString(), QStringLiteral("Out of paper")}, kRegistryPdf);
  r.setNumbers({{kRegistryCanon, 1}});
  r.setKeySalt(kRegistrySalt);
  // The second argument is the preferred physical printer. It differs from the default given
  // above, so the tests can tell the two apart.
  r.recordFacts(factsR(), kRegistryHp);
}

QStringList names(const QVector<PrinterOption>& list) {
  QStringList out;
  for (const PrinterOption& o : list) out.append(o.name);
  return out;
}

QStringList names(const QJsonArray& list) {
  QStringList out;
  for (const QJsonValue& v : list) out.append(v.toObject().value(QStringLiteral("name")).toString());
  return out;
}

// An unlisted name gives an empty object. Comparing one of its values with a real one then fails,
// but a check that a field is absent would pass, so the tests first check the names or a value in
// the same row.
QJsonObject row(const QJsonArray& list, const QString& name) {
  for (const QJsonValue& v : list) {
    if (v.toObject().value(QStringLiteral("name")).toString() == name) return v.toObject();
  }
  return {};
}

// Holds no state of its own: each test builds its registry, and the locale is set once before the
// first of them runs.
class PrinterRegistryTest : public ::testing::Test {
 protected:
  // Display order ties on locale-aware comparison: every case here runs under
  // the C locale.
  static void SetUpTestSuite() {
    // The variable is for code that reads the locale from the environment; setlocale below changes
    // the C library's locale at once. Both last for the rest of the process.
    qputenv("LC_ALL", "C.UTF-8");
    setlocale(LC_ALL, "C.UTF-8");
  }
};

TEST_F(PrinterRegistryTest, SelfTestLogsFiftySevenPassLinesInOrderAndNoSummary) {
  tw_test::LogCapture log;
  EXPECT_EQ(runPrinterRegistrySelfTest(), 0);
  std::vector<std::string> rules;
  // The registry logs ordinary lines while the rules run, so lines with its self-test tag are
  // picked out first.
  for (const std::string& t : log.texts()) {
    if (t.rfind("[PrinterRegistrySelfTest]", 0) == 0) rules.push_back(t);
  }
  // Asserted, not just expected, because fixed positions up to rules[55] are read below.
  ASSERT_EQ(rules.size(), 57u);
  for (const std::string& t : rules) EXPECT_EQ(t.rfind("[PrinterRegistrySelfTest] PASS ", 0), 0u) << t;
  EXPECT_EQ(rules.front(),
            "[PrinterRegistrySelfTest] PASS target: a PDF writer as the Windows default is skipped for the first "
            "physical printer");
  EXPECT_EQ(rules[5],
            "[PrinterRegistrySelfTest] PASS list: an unready printer stays listed, with ready:false and its reason "
            "(TW-0017)");
  EXPECT_EQ(rules[13],
            "[PrinterRegistrySelfTest] PASS fresh: a named printer that went down since the last probe is NotReady, "
            "with its own reason and the jam -- NOT Canon, NOT the target");
  EXPECT_EQ(rules[32], "[PrinterRegistrySelfTest] PASS ...and an Auto job too: no printer is asked");
  EXPECT_EQ(rules[55],
            "[PrinterRegistrySelfTest] PASS switch: no switch, no switchedOff key in the list (the message is as "
            "before TW-0085)");
  EXPECT_EQ(rules.back(),
            "[PrinterRegistrySelfTest] PASS switch: the registry takes the owner's set, says when it changed, and "
            "answers by name");
  // No summary line: the last self-test line is a rule.
  std::string last;
  // Matches the tag of any self-test, so a summary under a different tag would be noticed too.
  for (const std::string& t : log.texts()) {
    if (t.find("SelfTest]") != std::string::npos) last = t;
  }
  EXPECT_EQ(last, rules.back());
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[PrinterRegistrySelfTest]"), 0);
}

// The node's own full run holds the registry's rules in its slot: after
// printer choice, before printer identity.
TEST(PrinterRegistrySelfTest, InItsSlotOfTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  // A self-test left out of the build would log no FAILED line, so the notice of its absence is
  // checked as well.
  EXPECT_EQ(log.find("runPrinterRegistrySelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[PrinterRegistrySelfTest] FAILED: "), std::string::npos);
  int passes = 0;
  for (std::size_t at = log.find("[PrinterRegistrySelfTest] PASS "); at != std::string::npos;
       at = log.find("[PrinterRegistrySelfTest] PASS ", at + 1)) {
    ++passes;
  }
  EXPECT_EQ(passes, 57);
  const std::size_t choice = log.find("[PrinterChoiceSelfTest] all printer-choice rules hold");
  const std::size_t first = log.find("[PrinterRegistrySelfTest] PASS target:");
  // The last rule is compared with the first identity line, so the whole block has to fit in the
  // slot. It shares its prefix with the first rule, so finding that one means this one exists too.
  const std::size_t last = log.rfind("[PrinterRegistrySelfTest] PASS ");
  const std::size_t identity = log.find("[PrinterIdentitySelfTest]");
  // npos is larger than any real position, so a missing identity line would otherwise pass as
  // coming later.
  ASSERT_NE(choice, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(identity, std::string::npos);
  EXPECT_LT(choice, first);
  EXPECT_LT(last, identity);
}

// displayOrder returns positions in the input list, not names. With A numbered 2 and C numbered 1,
// the list A, B, C gives 2, 0, 1: C, then A, then the unnumbered B.
TEST_F(PrinterRegistryTest, DisplayOrderNumbersFirstThenLocaleOrderStable) {
  struct Case {
    QStringList names;
    QMap<QString, int> numbers;
    QList<int> want;
  };
  const std::vector<Case> cases = {
      {{kRegistryPdf, kRegistryHp, kRegistryEpson, kRegistryCanon}, {{kRegistryCanon, 1}}, {3, 2, 1, 0}},
      {{"A", "B", "C"}, {{"A", 2}, {"C", 1}}, {2, 0, 1}},
      // 0 and below count as no number.
      {{"B", "A", "C"}, {{"B", 0}, {"C", -3}}, {1, 0, 2}},
      // The same number: name order.
      {{"Zeta", "Alpha", "Mid"}, {{"Zeta", 4}, {"Alpha", 4}}, {1, 0, 2}},
      // Equal names keep their enumeration order.
      {{"Dup", "Aa", "Dup"}, {}, {1, 0, 2}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrinterRegistry::displayOrder(c.names, c.numbers), c.want) << c.names.join(',').toStdString();
  }
}

TEST_F(PrinterRegistryTest, RegistryROptionsListAndLog) {
  PrinterRegistry r;
  fillR(r);
  const QVector<PrinterOption> options = r.options();
  // The numbered printer leads and the other three follow by name. The PDF writer is among the
  // options, though the list for phones leaves it out.
  ASSERT_EQ(names(options), QStringList({kRegistryCanon, kRegistryEpson, kRegistryHp, kRegistryPdf}));
  EXPECT_TRUE(options[3].isVirtual);
  EXPECT_FALSE(options[1].ready);
  EXPECT_EQ(options[1].reason, QStringLiteral("Out of paper"));
  EXPECT_TRUE(options[0].colour && options[1].colour);
  EXPECT_FALSE(options[2].colour);
  // The virtual printer has a key as well; being left out of a list does not depend on lacking
  // one.
  for (const PrinterOption& o : options) EXPECT_FALSE(o.key.isEmpty()) << o.name.toStdString();

  tw_test::LogCapture log;
  // An empty function stands for no duplex information, and duplexSupported is then false for each
  // row.
  const QJsonArray list = r.toJson({});
  EXPECT_TRUE(log.has(Logger::INFO, "[Printers] answering GET_PRINTERS with 3 printer(s)"));
  ASSERT_EQ(names(list), QStringList({kRegistryCanon, kRegistryEpson, kRegistryHp}));
  // isDefault marks the registry's target, not the system default, which here is the PDF writer
  // and not in the list at all.
  EXPECT_EQ(row(list, kRegistryHp).value("isDefault"), QJsonValue(true));
  EXPECT_EQ(row(list, kRegistryCanon).value("isDefault"), QJsonValue(false));
  EXPECT_EQ(row(list, kRegistryCanon).value("displayNumber"), QJsonValue(1));
  // displayNumber and reason are left out when there is nothing to say, so a reader has to test
  // for the field before using it.
  EXPECT_FALSE(row(list, kRegistryHp).contains("displayNumber"));
  EXPECT_EQ(row(list, kRegistryEpson).value("ready"), QJsonValue(false));
  EXPECT_EQ(row(list, kRegistryEpson).value("reason"), QJsonValue("Out of paper"));
  EXPECT_FALSE(row(list, kRegistryHp).contains("reason"));
  EXPECT_EQ(row(list, kRegistryHp).value("colorSupported"), QJsonValue(false));
  for (const QJsonValue& v : list) {
    EXPECT_EQ(v.toObject().value("duplexSupported"), QJsonValue(false));
    EXPECT_EQ(v.toObject().value("supportsManualDuplex"), QJsonValue(true));
  }
  // With a duplex answer it is asked by name, outside the lock.
  const QJsonArray withDuplex = r.toJson([&](const QString& name) {
    r.snapshot();  // would deadlock if called under the registry's mutex
    return name == kRegistryHp;
  });
  EXPECT_EQ(row(withDuplex, kRegistryHp).value("duplexSupported"), QJsonValue(true));
  EXPECT_EQ(row(withDuplex, kRegistryCanon).value("duplexSupported"), QJsonValue(false));

  // Without facts a printer is offered as colour to phones but is not colour in the options.
  PrinterRegistry bare;
  bare.setPrinterList({kRegistryHp}, {}, kRegistryHp);
  EXPECT_EQ(row(bare.toJson({}), kRegistryHp).value("colorSupported"), QJsonValue(true));
  EXPECT_FALSE(bare.options()[0].colour);
}

TEST_F(PrinterRegistryTest, OwnerSwitchTargetsListsAndReports) {
  PrinterRegistry r;
  fillR(r);
  // The switch takes keys, not names, so they are read from a snapshot first. They exist because
  // fillR set both the salt and the facts.
  const QMap<QString, QString> keys = r.snapshot().keys;
  // A default state holds no reading, so the responses below show the registry's own data.
  const PrinterAvailabilityState unknown;
  EXPECT_FALSE(r.everySwitchedOff());
  EXPECT_FALSE(r.isSwitchedOff(kRegistryHp));
  EXPECT_EQ(r.target(), kRegistryHp);

  ASSERT_TRUE(r.setSwitchedOff({keys.value(kRegistryHp)}));
  // With the preferred printer off, the target moves to kRegistryCanon, the first in display
  // order.
  EXPECT_EQ(r.target(), kRegistryCanon);
  {
    tw_test::LogCapture log;
    const QJsonObject m = r.listResponse({}, unknown);
    EXPECT_TRUE(log.has(Logger::INFO, "[Printers] answering GET_PRINTERS with 2 printer(s)"));
    EXPECT_EQ(names(m.value("printers").toArray()), QStringList({kRegistryCanon, kRegistryEpson}));
    EXPECT_EQ(row(m.value("printers").toArray(), kRegistryCanon).value("isDefault"), QJsonValue(true));
    // The flag is about all printers being off; with two still on it is absent, and the printer
    // that is off is simply not listed.
    EXPECT_FALSE(m.contains("switchedOff"));
    EXPECT_EQ(m.value("anyReady"), QJsonValue(true));
  }
  // A preferred name is used as it is; a switched-off one gives way.
  EXPECT_EQ(r.targetPreferring(kRegistryEpson), kRegistryEpson);
  // A preferred name need not be ready or even listed: kRegistryEpson, out of paper, is kept, and
  // so is a name the registry does not know. A switched-off or empty name falls back to target().
  EXPECT_EQ(r.targetPreferring(QStringLiteral("Not Listed")), QStringLiteral("Not Listed"));
  EXPECT_EQ(r.targetPreferring(kRegistryHp), kRegistryCanon);
  EXPECT_EQ(r.targetPreferring(QString()), kRegistryCanon);
  EXPECT_EQ(r.target(), kRegistryCanon);  // the registry itself did not change

  // These are the three physical printers. The PDF writer is still on, but it does not count, so
  // everything is considered switched off.
  ASSERT_TRUE(r.setSwitchedOff({keys.value(kRegistryHp), keys.value(kRegistryEpson), keys.value(kRegistryCanon)}));
  EXPECT_TRUE(r.target().isEmpty());
  EXPECT_TRUE(r.everySwitchedOff());
  {
    tw_test::LogCapture log;
    const QJsonObject m = r.listResponse({}, unknown);
    EXPECT_TRUE(log.has(Logger::INFO,
                        "[Printers] answering GET_PRINTERS with 0 printer(s) (every printer switched off by the owner)"));
    // QJsonObject keeps its keys sorted, so the compact text has one fixed order and can be
    // compared byte for byte.
    EXPECT_EQ(QJsonDocument(m).toJson(QJsonDocument::Compact),
              QByteArray(R"({"anyReady":false,"printers":[],"switchedOff":true,"type":"PRINTER_LIST_RESPONSE"})"));
  }
  // The report ignores the switch: all three physical printers stay in it, in display order, while
  // the list for phones is empty.
  const QVector<ReportedPrinter> rep = r.reported();
  ASSERT_EQ(rep.size(), 3);
  EXPECT_EQ(rep[0].name, kRegistryCanon);
  EXPECT_EQ(rep[1].name, kRegistryEpson);
  EXPECT_EQ(rep[2].name, kRegistryHp);
  EXPECT_FALSE(rep[1].ready);

  // The result says whether the set changed, so clearing it a second time returns false.
  EXPECT_TRUE(r.setSwitchedOff({}));
  EXPECT_FALSE(r.setSwitchedOff({}));
  EXPECT_FALSE(r.listResponse({}, unknown).contains("switchedOff"));
}

TEST_F(PrinterRegistryTest, FreshAvailabilityPatchesTheTargetRowOnly) {
  PrinterRegistry r;
  fillR(r);
  // A reading applies when it is marked known, and to the row it names. Here that is
  // kRegistryEpson, which is stored as out of paper and is not the registry's target.
  PrinterAvailabilityState fresh;
  fresh.known = true;
  fresh.ready = true;
  fresh.printerName = kRegistryEpson;
  QJsonObject m = r.listResponse({}, fresh);
  // The patch replaces readiness and reason together; a leftover "Out of paper" on a ready row
  // would contradict it.
  EXPECT_EQ(row(m.value("printers").toArray(), kRegistryEpson).value("ready"), QJsonValue(true));
  EXPECT_FALSE(row(m.value("printers").toArray(), kRegistryEpson).contains("reason"));

  // Every printer down but the target's fresh reading: anyReady follows the patch.
  r.setPrinterList({kRegistryHp, kRegistryEpson}, {QString(), QStringLiteral("Offline")}, kRegistryHp);
  // The stored list has kRegistryHp ready and kRegistryEpson offline, which alone would make
  // anyReady true. The fresh jam takes away the one ready printer, so anyReady has to be worked
  // out after the patch.
  fresh.printerName = kRegistryHp;
  fresh.ready = false;
  fresh.reason = QStringLiteral("Paper jam");
  m = r.listResponse({}, fresh);
  EXPECT_EQ(row(m.value("printers").toArray(), kRegistryHp).value("reason"), QJsonValue("Paper jam"));
  EXPECT_EQ(m.value("anyReady"), QJsonValue(false));
}

TEST_F(PrinterRegistryTest, EmptyRegistryHasNothing) {
  PrinterRegistry r;
  EXPECT_TRUE(r.options().isEmpty());
  EXPECT_TRUE(r.target().isEmpty());
  EXPECT_TRUE(r.reported().isEmpty());
  // No printers is not the same as all printers off, so the message below carries no switchedOff
  // field.
  EXPECT_FALSE(r.everySwitchedOff());
  const QJsonObject m = r.listResponse({}, PrinterAvailabilityState());
  EXPECT_EQ(QJsonDocument(m).toJson(QJsonDocument::Compact),
            QByteArray(R"({"anyReady":false,"printers":[],"type":"PRINTER_LIST_RESPONSE"})"));
}

TEST_F(PrinterRegistryTest, KeysWindowsPortsAndLinuxDeviceUris) {
  QMap<QString, PrinterFacts> f;
  f.insert("Net", facts(false, false, "IP_192.168.1.50"));
  f.insert("Usb1", facts(false, false, "USB001"));
  f.insert("Usb2", facts(false, false, "USB002"));
  f.insert("Socket", facts(false, false, "socket://10.0.0.7:9100"));
  f.insert("Ipp", facts(false, false, "ipp://10.0.0.7/ipp/print"));
  f.insert("UsbSerial", facts(false, false, "usb://HP/LaserJet%20P1606dn?serial=ABC123"));
  f.insert("UsbSerial2", facts(false, false, "usb://HP/LaserJet%20P1606dn?serial=ABC123&interface=1"));
  f.insert("File", facts(true, false, "file:///dev/null"));
  f.insert("Unread", facts(false, false, QString(), false));

  // Without a salt no printer gets a key, not even those on the network, whose identity does not
  // contain the salt.
  EXPECT_TRUE(PrinterRegistry::keysFor(f, QString()).isEmpty());
  const QMap<QString, QString> k = PrinterRegistry::keysFor(f, kRegistrySalt);
  EXPECT_EQ(k.value("Net"), printerKey("net:192.168.1.50"));
  // A local key is the hash of "local:", the salt, a colon and the printer name. The port is not
  // part of it, and two USB printers differ through their names.
  EXPECT_EQ(k.value("Usb1"), printerKey("local:" + kRegistrySalt + ":Usb1"));
  EXPECT_NE(k.value("Usb1"), k.value("Usb2"));
  // One network printer reached by two queues or schemes is one printer.
  EXPECT_EQ(k.value("Socket"), printerKey("net:10.0.0.7"));
  EXPECT_EQ(k.value("Ipp"), k.value("Socket"));
  // The interface parameter is not part of the identity, so two queues for one device share a key.
  EXPECT_EQ(k.value("UsbSerial"), k.value("UsbSerial2"));
  EXPECT_NE(k.value("UsbSerial"), printerKey("local:" + kRegistrySalt + ":UsbSerial"));
  EXPECT_EQ(k.value("File"), printerKey("local:" + kRegistrySalt + ":File"));
  EXPECT_FALSE(k.contains("Unread"));
  for (const QString& key : k) EXPECT_TRUE(isPrinterKey(key));

  // A key follows the salt; facts that drop a printer drop its key.
  PrinterRegistry r;
  // Facts may come before the salt: nothing is keyed yet, and setKeySalt then builds the keys from
  // the facts already stored.
  r.recordFacts(f, QString());
  EXPECT_TRUE(r.snapshot().keys.isEmpty());
  r.setKeySalt(kRegistrySalt);
  EXPECT_EQ(r.snapshot().keys, k);
  QMap<QString, PrinterFacts> fewer = f;
  fewer.remove("Net");
  // Imitates a refresh in which the printer is still there but its port could not be read, in
  // contrast to Net, which is gone entirely.
  fewer["Socket"].portRead = false;
  fewer["Socket"].port.clear();
  r.recordFacts(fewer, "Ipp");
  const PrinterRegistry::Snapshot s = r.snapshot();
  EXPECT_FALSE(s.keys.contains("Net"));
  EXPECT_EQ(s.keys.value("Socket"), k.value("Socket"));  // a refresh that could not read the port keeps the key
  EXPECT_EQ(s.preferred, QStringLiteral("Ipp"));
}

TEST_F(PrinterRegistryTest, RecordProbesPadsReasonsAndSaysWhoCameBack) {
  PrinterRegistry r;
  // A starts offline and B, with no entry in the reasons, starts ready, so the two readings
  // reverse both.
  r.setPrinterList({"A", "B"}, {"Offline"}, "A");
  QMap<QString, PrinterReadiness> readings;
  PrinterReadiness ready;
  ready.ready = true;
  // Has a code and a jam but no sentence; the registry has to fill one in, because an empty stored
  // reason would mean ready.
  PrinterReadiness down;  // not ready, no reason
  down.jammed = true;
  down.reasonCode = "paper_jam";
  readings.insert("A", ready);
  readings.insert("B", down);
  bool changed = false;
  // The return value says that a printer came back, here A. The flag says that some stored reason
  // changed, which a printer going down would also cause.
  EXPECT_TRUE(r.recordProbes(readings, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(r.snapshot().reasons, QStringList({QString(), "That printer is not ready"}));
  // The same readings again bring nobody back and change nothing; a caller may also pass nullptr
  // when it does not need the flag.
  EXPECT_FALSE(r.recordProbes(readings, &changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(r.recordProbes(readings, nullptr));

  QMap<QString, PrinterReadiness> stranger;
  stranger.insert("Z", ready);
  // A reading for an unlisted name is ignored: it adds no row, and the stored reasons stay as they
  // were.
  EXPECT_FALSE(r.recordProbes(stranger, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(r.snapshot().reasons, QStringList({QString(), "That printer is not ready"}));

  // A repeated name: the first listed row takes the reading.
  r.setPrinterList({"A", "A"}, {"Offline", "Offline"}, "A");
  QMap<QString, PrinterReadiness> one;
  one.insert("A", ready);
  EXPECT_TRUE(r.recordProbes(one, &changed));
  // The second A keeps "Offline", since one reading is used for one row.
  EXPECT_EQ(r.snapshot().reasons, QStringList({QString(), "Offline"}));
}

TEST_F(PrinterRegistryTest, AssignNumberMovesItFromItsHolder) {
  PrinterRegistry r;
  r.setPrinterList({"A", "B"}, {}, "A");
  // Returns the name that lost the number, or an empty string when nobody held it.
  EXPECT_TRUE(r.assignNumber("A", 2).isEmpty());
  EXPECT_EQ(r.assignNumber("B", 2), QStringLiteral("A"));
  // A number has one holder at a time: once B has taken 2, A has none at all.
  EXPECT_EQ(r.snapshot().numbers, (QMap<QString, int>{{"B", 2}}));
  // Assigning 0 removes the printer's number and displaces nobody.
  EXPECT_TRUE(r.assignNumber("B", 0).isEmpty());
  EXPECT_TRUE(r.snapshot().numbers.isEmpty());
}

// One writer rewrites facts, salt and readings while four readers take
// options, lists and reports: every snapshot a reader sees is whole.
TEST_F(PrinterRegistryTest, ConcurrentWritersAndReadersSeeWholeSnapshots) {
  PrinterRegistry r;
  fillR(r);
  // One version has a port that could not be read and the other lacks a printer; alternating them
  // with the full facts keeps changing which keys are valid.
  QMap<QString, PrinterFacts> unreadHp = factsR();
  unreadHp[kRegistryHp].portRead = false;
  unreadHp[kRegistryHp].port.clear();
  QMap<QString, PrinterFacts> noCanon = factsR();
  noCanon.remove(kRegistryCanon);

  std::atomic<bool> stop{false};
  // The readers count broken rules here and the main thread checks the total once, after all
  // threads have ended.
  std::atomic<int> bad{0};
  std::thread writer([&] {
    PrinterReadiness ready;
    ready.ready = true;
    PrinterReadiness down;
    down.reason = "Offline";
    for (int i = 0; !stop.load(); ++i) {
      r.recordFacts(i % 2 ? noCanon : factsR(), kRegistryHp);
      // Every third round clears the salt and with it the keys, so a reader may find none, but may
      // not find keys beside facts that do not fit them.
      r.setKeySalt(i % 3 ? kRegistrySalt : QString());
      r.recordProbes({{kRegistryEpson, i % 2 ? ready : down}, {kRegistryHp, ready}}, nullptr);
      if (i % 5 == 0) r.recordFacts(unreadHp, kRegistryHp);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const PrinterAvailabilityState unknown;
      for (int i = 0; i < 400; ++i) {
        const PrinterRegistry::Snapshot s = r.snapshot();
        for (auto it = s.keys.cbegin(); it != s.keys.cend(); ++it) {
          // A key needs facts for the same printer with a port that was read. Keys from one write
          // mixed with facts from the next, such as a key for kRegistryCanon beside noCanon, would
          // be counted.
          if (!s.facts.contains(it.key()) || !s.facts.value(it.key()).portRead) ++bad;
        }
        const QVector<PrinterOption> options = r.options();
        // The writer does not touch the printer list, so four options and three listed printers
        // must hold in each pass, whatever facts are stored.
        if (options.size() != 4) ++bad;
        const QJsonArray printers = r.listResponse({}, unknown).value("printers").toArray();
        if (printers.size() != 3) ++bad;
        for (const ReportedPrinter& p : r.reported()) {
          // While the salt is cleared printers have no keys, so they must be missing from the
          // report and not appear with a blank key.
          if (!isPrinterKey(p.key)) ++bad;
        }
      }
    });
  }
  // The readers are joined before stop is set, so the writer keeps writing for as long as anyone
  // reads. It must then be joined as well, since destroying a running std::thread ends the
  // program.
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
