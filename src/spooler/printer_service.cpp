/*
 * Turns spooler change notices into readiness reports, and answers questions about a physical
 * printer: which one to use, its duplex and its colour. The watch picks a printer, subscribes on
 * its handle and waits; a wake-up leads to one probe that settles, reads readiness and may repair
 * a stopped queue. When the chosen printer changes or the subscription is lost, the inner loop
 * ends and the outer one subscribes afresh. Duplex detection asks its sources in turn until one
 * says yes, and the result goes into the caller's cache.
 */
#include "spooler/printer_service.h"

#include <QPrinter>
#include <QPrinterInfo>
#include <QRegularExpression>
#include <string>

#include "foundation/logger.h"
#include "platform/print_spooler_port.h"
#include "spooler/direct_switch.h"
#include "spooler/printer_queries.h"
#include "spooler/spooler_clock.h"
#include "spooler/usb_presence.h"

namespace {

// Only changes to queues are asked for, none to jobs.
constexpr uint32_t kWatchedChanges =
    spool::PRINTER_CHANGE_ADD_PRINTER | spool::PRINTER_CHANGE_SET_PRINTER | spool::PRINTER_CHANGE_DELETE_PRINTER;
// A time-out leads to the same probe as a notice, so a change that sent none is still picked up at
// the next backstop.
constexpr int64_t kBackstopMs = 300000;
constexpr int64_t kSettleMs = 250;
constexpr int kRetryNaps = 60;
constexpr int kUnreachableNaps = 2;
constexpr int64_t kRetryNapMs = 500;

// 30 s in short naps, so that a stop is heard within half a second; a print
// service that cannot be reached is looked for again after a second, so that
// its return is seen at once (a connect that fails costs next to nothing).
void waitBeforeRetry(const std::atomic<bool>& running, int naps = kRetryNaps) {
  for (int i = 0; i < naps && running.load(); ++i) spooler_clock::sleepMs(kRetryNapMs);
}

// The printer it read.
QString probeAndReport(const std::function<void(bool, const QString&, const QString&, bool, const QString&)>& report) {
  // Readiness is read 250 ms after the notice, so that a change still under way has time to
  // finish.
  spooler_clock::sleepMs(kSettleMs);
  const QString printer = choosePhysicalPrinter();
  PrinterReadiness r = checkPrinterReadiness(printer);
  if (r.ready) {
    notePrinterReady();
  } else if (clearWorkOfflineIfStuck(printer)) {
    // The first reading is out of date once the queue has been repaired, so the report carries
    // this second one.
    r = checkPrinterReadiness(printer);
    if (r.ready) notePrinterReady();
  }
  TW_LOG(INFO, std::string("[Printers] probe after change: ") + (r.ready ? "ready" : "NOT ready") +
                   (r.ready ? std::string() : " (" + r.reason.toStdString() + ")"));
  // Runs on the watch thread: a slow callback delays the next wait.
  if (report) report(r.ready, r.reason, printer, r.jammed, r.reasonCode);
  return printer;
}

bool modelNameSaysDuplex(const QString& printer) {
  // The ending must close a word: "Laser M404dn" and "Laser 1320d" match, but "Laser M404d" does
  // not, because its digits do not begin the word.
  static const QRegularExpression kModel(
      QStringLiteral("(?:^|[^a-z0-9])([a-z0-9]*(?:dn|dw|fdw|cdw|duplex)|[0-9]{3,4}d)(?:$|[^a-z0-9])"));
  const QString lower = printer.toLower();
  if (kModel.match(lower).hasMatch()) return true;
  // Looser than the pattern: "m28fdw2" has no word ending in fdw, but is caught here by the plain
  // substring.
  for (const char* part : {"duplex", "-dn", "-dw", "fdw", "cdw", "dn ", "dw "}) {
    if (lower.contains(QLatin1String(part))) return true;
  }
  return false;
}

bool decideHardwareDuplex(const QString& printer) {
  const QString listed = qtListedPrinterName(printer);
  // When Qt lists no such printer, the driver question is skipped and CUPS is asked under the name
  // as given.
  if (!listed.isEmpty()) {
    for (QPrinter::DuplexMode mode : QPrinterInfo::printerInfo(listed).supportedDuplexModes()) {
      if (mode == QPrinter::DuplexAuto || mode == QPrinter::DuplexLongSide || mode == QPrinter::DuplexShortSide) {
        TW_LOG(INFO, "[DuplexDetect] QPrinterInfo detected hardware duplex support for '" +
                         listed.toStdString() + "'.");
        return true;
      }
    }
  }
  const std::string device = (listed.isEmpty() ? printer : listed).toStdString();
  const int sides = spool::spoolerPort().printerCanDuplex(device);
  TW_LOG(INFO, "[DuplexDetect] CUPS sides-supported returned " + std::to_string(sides) + " for '" + device + "'.");
  // Only 1 settles it. Any other answer goes on to the model name, so a queue that CUPS does not
  // confirm can still count as duplex.
  if (sides == 1) {
    TW_LOG(INFO, "[DuplexDetect] CUPS sides-supported confirmed hardware duplex support (two-sided) for '" + device +
                     "'.");
    return true;
  }
  // A queue has no driver-settings block to read here; the model name is last.
  if (modelNameSaysDuplex(printer)) {
    TW_LOG(INFO, "[DuplexDetect] Model name heuristic detected hardware duplex support for '" +
                     printer.toStdString() + "'.");
    return true;
  }
  TW_LOG(INFO, "[DuplexDetect] Hardware duplex NOT supported for '" + printer.toStdString() +
                   "'. Manual Duplexing will be used.");
  return false;
}

}  // namespace

void runPrinterChangeWatch(
    std::atomic<bool>& running,
    const std::function<void(bool, const QString&, const QString&, bool, const QString&)>& report,
    const std::function<void()>& listChanged) {
  spool::SpoolerPort& port = spool::spoolerPort();
  auto tellList = [&listChanged] {
    if (listChanged) listChanged();
  };
  // Survives the rounds in which no handle or subscription can be had, so the catch-up report
  // comes once the watch is back. A first subscription makes no report of its own; that waits for
  // the first wake-up.
  bool lostBefore = false;
  while (running.load()) {
    const QString printer = choosePhysicalPrinter();
    spool::SpoolerPort::PrinterPtr handle;
    if (!printer.isEmpty()) handle = port.openPrinter(printer.toStdString());
    // With no physical printer, or one that cannot be opened, the watch listens on the print
    // server instead, so that a queue added later can still wake it.
    if (!handle) handle = port.openPrintServer();
    if (!handle) {
      waitBeforeRetry(running, kUnreachableNaps);
      continue;
    }
    spool::SpoolerPort::ChangesPtr changes = port.findFirstPrinterChangeNotification(handle.get(), kWatchedChanges);
    if (!changes) {
      TW_LOG(WARN, "[Printers] could not subscribe to printer changes; falling back to the five-minute backstop only");
      handle.reset();
      waitBeforeRetry(running);
      continue;
    }
    TW_LOG(INFO, "[Printers] subscribed to spooler change notifications");
    QString watched = printer;
    // Back after a loss: whatever changed meanwhile sent no notice.
    if (lostBefore) {
      watched = probeAndReport(report);
      tellList();
    }
    lostBefore = false;
    while (running.load()) {
      const spool::ChangeWait woke = port.waitForPrinterChange(changes.get(), kBackstopMs, &running);
      // Tested before the result is looked at: a wait that ended because of a stop must not be
      // taken for a change or a lost subscription.
      if (!running.load()) break;
      // Stays 0 after a time-out, so the list is then reported as moved only if another printer is
      // chosen.
      uint32_t flags = 0;
      if (woke == spool::ChangeWait::Signalled) {
        port.findNextPrinterChangeNotification(changes.get(), &flags);
        TW_LOG(INFO, "[Printers] spooler reported a change (flags 0x" + QString::number(flags, 16).toStdString() + ")");
      } else if (woke != spool::ChangeWait::Timeout) {
        TW_LOG(WARN, "[Printers] printer change subscription lost; rebuilding");
        // A lost subscription is most often a print service that stopped:
        // the printer is read now, not after the rebuild's wait.
        probeAndReport(report);
        tellList();
        lostBefore = true;
        break;
      }
      const QString now = probeAndReport(report);
      const bool listMoved =
          (flags & (spool::PRINTER_CHANGE_ADD_PRINTER | spool::PRINTER_CHANGE_DELETE_PRINTER)) != 0;
      // A plain SET_PRINTER notice with the same printer chosen reports readiness but leaves the
      // list alone.
      if (listMoved || now != watched) tellList();
      // Another printer takes the jobs: the subscription follows it.
      if (now != watched) break;
    }
    // The subscription is released before the handle it was made on.
    changes.reset();
    handle.reset();
  }
}

bool printerHasHardwareDuplex(const QString& printer, QMap<QString, bool>* cache) {
  // " Laser A" and "laser a" share one entry. A no is stored like a yes, so the printer is not
  // asked again while its entry stays in the cache.
  const QString key = printer.toLower().trimmed();
  const auto known = cache->constFind(key);
  if (known != cache->constEnd()) return known.value();
  const bool yes = decideHardwareDuplex(printer);
  cache->insert(key, yes);
  return yes;
}

bool printerIsMonochrome(const QString& printer) {
  if (printer.isEmpty()) return false;
  return spool::spoolerPort().printerCanColour(printer.toStdString()) == 0;
}

QString choosePhysicalPrinter() {
  const QString def = getWin32DefaultPrinterName();
  if (!def.isEmpty() && !isVirtualPrinter(def)) return def;
  // def is empty by now, since the default query returns no virtual name; the first physical name
  // in the list is taken.
  return pickPhysicalPrinter(def, getWin32AvailablePrinterNames());
}

bool restoreSpoolingOnPhysicalPrinters() {
  bool all = true;
  for (const QString& name : getWin32AvailablePrinterNames()) {
    if (name.isEmpty() || isVirtualPrinter(name)) continue;
    // The call stands to the left of &&, so a failure on one printer does not skip the repair of
    // the next.
    all = restoreSpoolingIfWeChangedIt(name) && all;
  }
  return all;
}

QString qtListedPrinterName(const QString& name) {
  // Only the names: listing Qt's printers with their details reads every
  // queue's driver, which costs far more than the lookup.
  const QStringList names = QPrinterInfo::availablePrinterNames();
  // The whole list is searched for an equal name before a partial one may count: "Laser" finds
  // "laser" even when "Laser 2" is listed first.
  for (const QString& n : names)
    if (n.compare(name, Qt::CaseInsensitive) == 0) return n;
  for (const QString& n : names)
    if (n.contains(name, Qt::CaseInsensitive)) return n;
  return QString();
}
