// The owner's printer switch as the node core keeps it: the PC's key salt and
// the switched-off printer keys of the outlet served, in the printer-switch
// settings; the window's handler and the reported-printers provider.
#include <QSettings>
#include <QStringList>

#include "core/printer_node_app.h"
#include "foundation/hex.h"
#include "platform/system_random.h"
#include "printers/printer_identity.h"

namespace {

const int kMaxSwitchedOff = 64;

bool isSalt(const QString& s) {
  if (s.size() != 32) return false;
  for (QChar c : s)
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  return true;
}

QString switchKeyFor(const std::string& shop) {
  // One entry per outlet; a code never holds a path separator the store would read.
  QString code = QString::fromStdString(shop);
  code.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
  return QStringLiteral("switchedOff/") + code;
}

}  // namespace

QString PrinterNodeApp::printerKeySalt() {
  std::lock_guard<std::mutex> lk(switchMutex);
  if (isSalt(keySalt)) return keySalt;
  auto settings = printerSwitchSettings();
  QString stored = settings->value(QStringLiteral("keySalt")).toString();
  if (!isSalt(stored)) {
    unsigned char raw[16] = {};
    if (!platform::systemRandom(raw, sizeof raw)) return QString();
    stored = QString::fromStdString(lowerHex(raw, sizeof raw));
    settings->setValue(QStringLiteral("keySalt"), stored);
    settings->sync();
  }
  keySalt = stored;
  return keySalt;
}

QSet<QString> PrinterNodeApp::switchedOffKeys() {
  const std::string shop = shopcode();
  std::lock_guard<std::mutex> lk(switchMutex);
  if (!switchLoaded || switchShop != shop) {
    switchedOff.clear();
    if (!shop.empty()) {
      auto settings = printerSwitchSettings();
      for (const QString& k : settings->value(switchKeyFor(shop)).toStringList())
        if (isPrinterKey(k) && switchedOff.size() < kMaxSwitchedOff) switchedOff.insert(k);
    }
    switchShop = shop;
    switchLoaded = true;
  }
  return switchedOff;
}

void PrinterNodeApp::setSwitchedOffKeys(const QSet<QString>& keys) {
  const std::string shop = shopcode();
  if (shop.empty()) return;
  QSet<QString> kept;
  for (const QString& k : keys)
    if (isPrinterKey(k) && kept.size() < kMaxSwitchedOff) kept.insert(k);
  if (switchedOffKeys() == kept) return;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lk(switchMutex);
    switchedOff = kept;
    switchShop = shop;
    switchLoaded = true;
    QStringList list(kept.begin(), kept.end());
    list.sort();
    auto settings = printerSwitchSettings();
    settings->setValue(switchKeyFor(shop), list);
    settings->sync();
    handler = switchedOffChanged;
  }
  if (handler) handler();
}

void PrinterNodeApp::setSwitchedOffChangedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lk(switchMutex);
  switchedOffChanged = std::move(handler);
}

void PrinterNodeApp::setReportedPrintersProvider(std::function<QVector<ReportedPrinter>()> provider) {
  std::lock_guard<std::mutex> lk(switchMutex);
  reportedPrintersProvider = std::move(provider);
}

std::optional<QVector<ReportedPrinter>> PrinterNodeApp::reportedPrinters() {
  std::function<QVector<ReportedPrinter>()> provider;
  {
    std::lock_guard<std::mutex> lk(switchMutex);
    provider = reportedPrintersProvider;
  }
  if (!provider) return std::nullopt;
  return provider();
}
