#include "spooler/printer_queries.h"

#include "foundation/logger.h"
#include "platform/print_spooler_port.h"
#include "spooler/printer_services.h"
#include "spooler/spooler_clock.h"

QString getWin32DefaultPrinterName() {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const QString name = QString::fromStdString(spool::spoolerPort().defaultPrinterName());
    if (!name.isEmpty()) {
      if (attempt > 1) {
        TW_LOG(INFO, QStringLiteral("[Printers] default printer read succeeded on attempt %1 ('%2'). CUPS was "
                                    "mid-change; the earlier empty answer was not 'no printer'.")
                         .arg(attempt)
                         .arg(name));
      }
      return isVirtualPrinter(name) ? QString() : name;
    }
    if (attempt < 5) spooler_clock::sleepMs(100);
  }
  return QString();
}

QStringList getWin32AvailablePrinterNames() {
  QStringList names;
  for (const spool::PrinterListEntry& e : spool::spoolerPort().enumPrinters()) {
    const QString name = QString::fromStdString(e.name);
    if (name.isEmpty() || e.virtualDevice || isVirtualPrinter(name) || names.contains(name)) continue;
    names << name;
  }
  return names;
}
