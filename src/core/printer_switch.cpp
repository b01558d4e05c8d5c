// The owner's printer switch: the printers the service says are switched off
// for its customers, kept per outlet across restarts, and the key salt the
// window's printer keys are made with, kept once per PC.
#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/selftest_rule.h"
#include "jobs/job_outbox.h"
#include "printers/printer_identity.h"
#include "printers/printer_state_reports.h"

namespace {

// Only well-formed keys count towards this cap. Both loops that use it test the size before each
// insert and stop at 64 kept keys, so a malformed text takes no place.
constexpr int kMaxSwitchedOff = 64;
// A salt, an outlet code and at most kMaxSwitchedOff keys of 64 characters.
constexpr qint64 kMaxSwitchFileBytes = 64 * 1024;

// A store without a salt gives an empty string, which fails here on its length. That failure is
// what makes loadPrinterSwitchLocked create a salt.
bool isKeySalt(const QString& s) {
  if (s.size() != 32) return false;
  for (QChar c : s)
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  return true;
}

// A QSet has no fixed iteration order. Sorting makes the same set come out as the same list,
// whatever order the keys arrived in.
QStringList sortedKeys(const QSet<QString>& keys) {
  QStringList list(keys.begin(), keys.end());
  std::sort(list.begin(), list.end());  // QString's operator< compares code units: case-sensitive
  return list;
}

}  // namespace

// Fills keySalt, switchShop and switchedOff on first use. It takes no lock itself, so the caller
// must already hold switchMutex, as switchedOffKeys, printerKeySalt and setSwitchedOffKeys do.
void PrinterNodeApp::loadPrinterSwitchLocked() const {
  if (switchLoaded) return;
  // Set before the read, so one node object reads its store once. From then on the fields in
  // memory are what counts, and a later edit of the file is not seen until a new node is made.
  switchLoaded = true;
  // An oversized or damaged file is set aside before Qt reads all of it.
  node_settings::checkFile(printerSwitchFile(), kMaxSwitchFileBytes,
                           QStringLiteral("the printers only this computer knows get new keys, and the owner's switch "
                                          "starts with every printer on"));
  std::unique_ptr<QSettings> store = printerSwitchSettings();
  keySalt = store->value(QStringLiteral("keySalt")).toString();
  if (!isKeySalt(keySalt)) {
    // The new id must itself satisfy isKeySalt, or the next start would reject it and make
    // another. It is synced at once because printer keys made with it have to match again after a
    // restart.
    keySalt = QString::fromStdString(newOutboxEventId());
    store->setValue(QStringLiteral("keySalt"), keySalt);
    store->sync();
  }
  switchShop = store->value(QStringLiteral("shop")).toString().toStdString();
  switchedOff.clear();
  const QStringList stored = store->value(QStringLiteral("switchedOff")).toStringList();
  // The stored list is filtered like a list from the service: malformed texts are skipped and
  // duplicates merge in the set. A stored k1, "x", k1 becomes just k1.
  for (const QString& key : stored) {
    if (switchedOff.size() >= kMaxSwitchedOff) break;
    if (isPrinterKey(key)) switchedOff.insert(key);
  }
}

// The set applies only while the node serves the outlet it was stored for. With a set stored for
// outlet-s1 and the node serving outlet-other the result is empty, yet the stored set stays and
// applies again if the node goes back to outlet-s1 before another set replaces it.
QSet<QString> PrinterNodeApp::switchedOffKeys() const {
  const std::string outlet = shopcode();  // the state mutex, never under the switch mutex
  std::lock_guard<std::mutex> lk(switchMutex);
  loadPrinterSwitchLocked();
  if (!outlet.empty() && outlet == switchShop) return switchedOff;
  return QSet<QString>();
}

// Works without an outlet, since the salt is not tied to one. The first call may create the salt
// and write it to disk.
QString PrinterNodeApp::printerKeySalt() const {
  std::lock_guard<std::mutex> lk(switchMutex);
  loadPrinterSwitchLocked();
  return keySalt;
}

// The given set replaces the old one and is not merged into it, so leaving a key out switches that
// printer back on: {k1, k2, k3} followed by {k1, k2} frees k3.
void PrinterNodeApp::setSwitchedOffKeys(const QSet<QString>& keys) {
  const std::string outlet = shopcode();
  if (outlet.empty()) return;  // a node that serves no outlet takes no switch
  QSet<QString> wanted;
  for (const QString& key : keys) {
    if (wanted.size() >= kMaxSwitchedOff) break;
    if (isPrinterKey(key)) wanted.insert(key);
  }
  bool unchanged = false;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lk(switchMutex);
    loadPrinterSwitchLocked();
    // A set stored for another outlet counts as empty here, because that is what switchedOffKeys
    // reported for this outlet until now. The handler is told about changes the window could see.
    const QSet<QString> current = switchShop == outlet ? switchedOff : QSet<QString>();
    unchanged = current == wanted;
    // Wider than the test for unchanged. If the outlet is new and the wanted set is empty, nothing
    // visible changes and no handler runs, but the store must still be rewritten under the new
    // outlet.
    if (switchShop != outlet || switchedOff != wanted) {
      switchedOff = wanted;
      switchShop = outlet;
      std::unique_ptr<QSettings> store = printerSwitchSettings();
      store->setValue(QStringLiteral("shop"), QString::fromStdString(outlet));
      store->setValue(QStringLiteral("switchedOff"), sortedKeys(wanted));
      store->sync();
    }
    // Copied under the lock and called after its release. std::mutex is not recursive, so a
    // handler that asks for switchedOffKeys would deadlock if it ran inside this block.
    handler = switchedOffChanged;
  }
  if (unchanged) return;
  Logger::log(Logger::INFO,
              "[Printers] the owner's switch: " + std::to_string(wanted.size()) + " printer(s) switched off",
              __FILE__, __LINE__);
  if (handler) handler();
}

// Replaces the earlier handler; an empty function turns the call off. setSwitchedOffKeys calls a
// copy, so the former handler can still be running on another thread when this returns, and what
// it captures must live long enough.
void PrinterNodeApp::setSwitchedOffChangedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lk(switchMutex);
  switchedOffChanged = std::move(handler);
}

void PrinterNodeApp::setReportedPrintersProvider(std::function<QVector<ReportedPrinter>()> provider) {
  std::lock_guard<std::mutex> lk(switchMutex);
  reportedPrintersProvider = std::move(provider);
}

// No value means that no provider is set, which differs from a provider that returns an empty
// list. The provider runs outside switchMutex, so it may itself call printerKeySalt or
// switchedOffKeys.
std::optional<QVector<ReportedPrinter>> PrinterNodeApp::reportedPrinters() const {
  std::function<QVector<ReportedPrinter>()> provider;
  {
    std::lock_guard<std::mutex> lk(switchMutex);
    provider = reportedPrintersProvider;
  }
  if (!provider) return std::nullopt;
  return provider();
}

namespace {

const char kTag[] = "[PrinterSwitchSelfTest]";

void rule(int& failures, bool ok, const char* sentence) {
  logSelfTestRule(ok, kTag, "FAIL", sentence, failures, __FILE__, __LINE__);
}

NodeConfig switchTestConfig() {
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";  // nothing listens there
  c.apiUrl = "http://127.0.0.1:1";
  return c;
}

// The keys are put between quotes without escaping, so they must hold no quote or backslash. An
// empty list gives "switchedOff":[], which is a valid reply that switches everything on.
QByteArray replyWith(const QStringList& keys) {
  QByteArray out = "{\"success\":true,\"switchedOff\":[";
  for (int i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i].toUtf8() + "\"";
  return out + "]}";
}

}  // namespace

// Three nodes are built one after another over the same scratch directory, so the second and third
// start with what the first one stored. The order of the blocks therefore matters.
int PrinterNodeApp::runPrinterSwitchSelfTest() {
  int f = 0;
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_switch_XXXXXX"));
  if (!dir.isValid()) {
    rule(f, false, "a scratch directory for the switch test");
    return f;
  }
  const QString k1 = printerKey(QStringLiteral("net:printer-one"));
  const QString k2 = printerKey(QStringLiteral("net:printer-two"));
  const QString k3 = printerKey(QStringLiteral("net:printer-three"));
  QString salt;
  {
    PrinterNodeApp node(switchTestConfig(), dir.path());
    std::atomic<int> calls{0};
    node.setSwitchedOffChangedHandler([&calls] { ++calls; });

    // Sent before activateForTest on purpose: shopcode() is still empty, so setSwitchedOffKeys
    // returns before it touches the set or the store.
    applyPrinterStateReply(node, replyWith({k1, k2}));
    rule(f, node.switchedOffKeys().isEmpty() && calls == 0,
         "a node serving no outlet takes no switch: a reply listing keys changes nothing and calls no handler");

    node.activateForTest("outlet-s1");
    rule(f, node.switchedOffKeys().isEmpty(), "nothing is switched off before the service says so");

    applyPrinterStateReply(node, replyWith({k1, k2, k3}));
    rule(f, node.switchedOffKeys() == QSet<QString>({k1, k2, k3}) && calls == 1,
         "the keys of a reply are applied and the window's handler is called exactly once");

    // The reversed order shows that sets are compared, not lists.
    applyPrinterStateReply(node, replyWith({k3, k2, k1}));
    rule(f, calls == 1, "the same set again changes nothing and calls nobody");

    applyPrinterStateReply(node, QByteArray("<html>502</html>"));
    rule(f, node.switchedOffKeys().size() == 3 && calls == 1, "a malformed reply keeps the set the node has");

    applyPrinterStateReply(node, replyWith({k1, k2}));
    rule(f, node.switchedOffKeys() == QSet<QString>({k1, k2}) && calls == 2,
         "switching one printer back on is applied");

    salt = node.printerKeySalt();
    rule(f, isKeySalt(salt), "the key salt is 32 lower-case hexadecimal characters");

    // The upper-case variant and the plain text fail isPrinterKey, which leaves {k1, k2}. That
    // equals the current set, so calls stays at 2.
    node.setSwitchedOffKeys({k1, k1.toUpper(), QStringLiteral("not-a-key"), k2});
    rule(f, node.switchedOffKeys() == QSet<QString>({k1, k2}) && calls == 2,
         "only well-formed keys are ever stored: upper-case variants and other texts are dropped");

    bool noValue = !node.reportedPrinters().has_value();
    QVector<ReportedPrinter> list;
    ReportedPrinter p;
    p.key = k1;
    p.name = QStringLiteral("Front desk");
    p.ready = true;
    list.push_back(p);
    node.setReportedPrintersProvider([list] { return list; });
    const std::optional<QVector<ReportedPrinter>> got = node.reportedPrinters();
    rule(f, noValue && got && got->size() == 1 && got->front().key == k1 && got->front().name == p.name &&
                got->front().ready,
         "without a provider nothing is reported; with one, exactly the provider's list");
  }
  {
    // The first node is gone by now, so what this one knows of the switch and the salt comes from
    // the files in the directory.
    PrinterNodeApp node(switchTestConfig(), dir.path());
    node.activateForTest("outlet-s1");
    rule(f, node.switchedOffKeys() == QSet<QString>({k1, k2}),
         "the switched-off set survives a restart on the same store");
    rule(f, node.printerKeySalt() == salt, "the key salt is made once and kept across a restart");
  }
  {
    PrinterNodeApp node(switchTestConfig(), dir.path());
    node.activateForTest("outlet-other");
    rule(f, node.switchedOffKeys().isEmpty(), "another outlet's stored switches are never applied");
    rule(f, node.printerKeySalt() == salt, "the salt belongs to the PC, not to the outlet");
    std::atomic<int> calls{0};
    node.setSwitchedOffChangedHandler([&calls] { ++calls; });
    applyPrinterStateReply(node, QByteArray("{\"success\":true,\"serverTime\":1,\"decisionsWaiting\":0}"));
    rule(f, node.switchedOffKeys().isEmpty() && calls == 0,
         "a reply from an older service without a switched-off list switches nothing off");
  }
  logSelfTestSummary(kTag, "all printer switch rules hold", f, __FILE__, __LINE__);
  return f;
}
