/*
 * Answers each question about a printer by a new read through the spooler port and keeps no result
 * between calls. Readiness is a chain that stops at the first failing step: open, read, probe the
 * port, ask the undelivered latch, then scan the status bits. The port name and job count share
 * one open-and-read helper and turn its failure into false or -1. The name queries start from the
 * spooler's own names and drop virtual printers by name and by device flag.
 */
#include "spooler/printer_queries.h"

#include <string>

#include "foundation/logger.h"
#include "platform/print_spooler_port.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "spooler/usb_presence.h"

namespace {

// Five reads have four sleeps between them, so an answer that stays empty costs about 400 ms
// before the caller gets an empty name.
constexpr int kDefaultReads = 5;
constexpr int64_t kDefaultRetryMs = 100;

// A queue that cannot be opened and one that cannot be read both give false here.
// checkPrinterReadiness opens the printer itself because it gives those two cases different
// reasons.
bool readPrinter(const QString& printer, spool::PrinterInfo* info) {
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::SpoolerPort::PrinterPtr handle = port.openPrinter(printer.toStdString());
  return handle && port.getPrinter(handle.get(), info);
}

void setReason(PrinterReadiness& r, const PrinterReasonText& why) { setReadinessReason(r, cupsReasonFor(why)); }

// Whether the listed queue of this name only writes files. CUPS queue names
// are not case-sensitive.
bool deviceOnlyWritesFiles(const std::vector<spool::PrinterListEntry>& list, const QString& name) {
  for (const spool::PrinterListEntry& e : list) {
    if (QString::fromStdString(e.name).compare(name, Qt::CaseInsensitive) == 0) return e.virtualDevice;
  }
  // A name missing from the list counts as a real device, so an empty listing does not turn the
  // default printer away.
  return false;
}

}  // namespace

PrinterReadiness checkPrinterReadiness(const QString& printer) {
  using namespace WinPrinterReason;
  PrinterReadiness r;
  if (printer.isEmpty()) {
    setReason(r, kNoPrinter);
    return r;
  }
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::PrinterInfo info;
  {
    spool::SpoolerPort::PrinterPtr handle = port.openPrinter(printer.toStdString());
    if (!handle) {
      setReason(r, kNotConnected);
      return r;
    }
    if (!port.getPrinter(handle.get(), &info)) {
      setReason(r, kNotResponding);
      return r;
    }
  }
  // Only a definite Absent ends the check here. The other answers go on to the latch, which uses
  // the same presence to decide whether its hold is over.
  const PortDevicePresence presence = probeQueuePorts(printer, info.portName);
  if (presence == PortDevicePresence::Absent) {
    setReason(r, kUsbAbsent);
    return r;
  }
  if (undeliveredLatchBlocks(printer.toStdString(), presence, undeliveredLatchNowMs())) {
    setReason(r, kUndelivered);
    return r;
  }
  // Kept apart from the reason: a printer both offline and jammed reports kOffline, yet jammed is
  // still true.
  r.jammed = (info.status & spool::PRINTER_STATUS_PAPER_JAM) != 0;
  struct Check {
    bool hit;
    const PrinterReasonText& why;
  };
  // The order is the priority, since the scan stops at the first hit: ERROR together with
  // PAPER_OUT reports kError.
  const Check checks[] = {
      {(info.attributes & spool::PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0, kWorkOffline},
      {(info.status & spool::PRINTER_STATUS_OFFLINE) != 0, kOffline},
      {(info.status & spool::PRINTER_STATUS_NOT_AVAILABLE) != 0, kNotAvailable},
      {(info.status & spool::PRINTER_STATUS_ERROR) != 0, kError},
      {(info.status & spool::PRINTER_STATUS_PAPER_JAM) != 0, kPaperJam},
      {(info.status & spool::PRINTER_STATUS_PAPER_OUT) != 0, kPaperOut},
      {(info.status & spool::PRINTER_STATUS_NO_TONER) != 0, kTonerOut},
      {(info.status & spool::PRINTER_STATUS_DOOR_OPEN) != 0, kDoorOpen},
      {(info.status & spool::PRINTER_STATUS_USER_INTERVENTION) != 0, kNeedsAttention},
      {(info.status & spool::PRINTER_STATUS_OUT_OF_MEMORY) != 0, kOutOfMemory},
  };
  for (const Check& c : checks) {
    if (c.hit) {
      setReason(r, c.why);
      break;
    }
  }
  r.ready = r.reason.isEmpty();
  return r;
}

QString getWin32DefaultPrinterName() {
  spool::SpoolerPort& port = spool::spoolerPort();
  QString name;
  int attempt = 1;
  for (;; ++attempt) {
    name = QString::fromStdString(port.defaultPrinterName());
    if (!name.isEmpty()) break;
    if (attempt == kDefaultReads) return QString();
    // The spooler may answer empty while its default is being changed.
    spooler_clock::sleepMs(kDefaultRetryMs);
  }
  if (attempt > 1) {
    TW_LOG(INFO, "[Printers] default printer read succeeded on attempt " + std::to_string(attempt) + " ('" +
                     name.toStdString() +
                     "'). CUPS was mid-change; the earlier empty answer was not 'no printer'.");
  }
  if (isVirtualPrinter(name) || deviceOnlyWritesFiles(port.enumPrinters(), name)) return QString();
  return name;
}

QStringList getWin32AvailablePrinterNames(bool* answered) {
  QStringList names;
  spool::SpoolerPort& port = spool::spoolerPort();
  const std::vector<spool::PrinterListEntry> entries = port.enumPrinters();
  // Read straight after the listing, before another port call, so that the code belongs to this
  // listing.
  if (answered) *answered = port.lastError().code == 0;
  for (const spool::PrinterListEntry& e : entries) {
    const QString name = QString::fromStdString(e.name);
    if (name.isEmpty()) break;
    if (names.contains(name) || isVirtualPrinter(name) || e.virtualDevice) continue;
    names.append(name);
  }
  return names;
}

bool getWin32PrinterPortName(const QString& printer, QString* port) {
  if (port) port->clear();
  if (printer.isEmpty()) return false;
  spool::PrinterInfo info;
  if (!readPrinter(printer, &info)) return false;
  const QString text = QString::fromStdString(info.portName);
  // "LPT1: ,USB001" gives "LPT1:". An empty port still returns true: the result says the queue was
  // read, not that it has a port.
  if (port) *port = text.section(QLatin1Char(','), 0, 0).trimmed();
  return true;
}

int spoolerQueuedJobCount(const QString& printer) {
  if (printer.isEmpty()) return -1;
  spool::PrinterInfo info;
  if (!readPrinter(printer, &info)) return -1;
  return info.jobs;
}
