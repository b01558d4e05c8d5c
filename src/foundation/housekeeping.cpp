/*
 * Logs for each printer how many bytes its driver needs for its settings and how many the stored
 * default has. The facts come through a source object, so the same loop serves the real printers
 * and any other source passed in.
 */
#include "foundation/housekeeping.h"

#include "foundation/logger.h"
#include "platform/printer_driver_settings.h"

void logDevModeSizes(DevModeFactsSource& source) {
  QStringList names;
  unsigned long error = 0;
  if (!source.listPrinters(&names, &error)) {
    Logger::log(Logger::WARN, QStringLiteral("[GDI-Print] EnumPrintersW failed (%1)").arg(error), __FILE__, __LINE__);
    return;
  }
  if (names.isEmpty()) {
    Logger::log(Logger::WARN, "[GDI-Print] no printers to report DEVMODE sizes for", __FILE__, __LINE__);
    return;
  }
  for (const QString& name : names) {
    unsigned long openError = 0;
    if (!source.openPrinter(name, &openError)) {
      Logger::log(Logger::WARN,
                  QStringLiteral("[GDI-Print] cannot open '%1' to read DEVMODE sizes (%2)").arg(name).arg(openError),
                  __FILE__, __LINE__);
      // One printer that cannot be opened does not end the report for the others; it was not
      // opened, so it is not closed.
      continue;
    }
    const long driver = source.driverSettingsBytes(name);
    const unsigned long stored = source.storedDefaultBytes(name);
    source.closePrinter(name);
    QString note;
    // Both sizes are widened to a signed type first, so a smaller driver size gives a negative
    // difference: 200 against 220 gives -20, and no note.
    const long long diff = static_cast<long long>(driver) - static_cast<long long>(stored);
    if (driver > 0 && diff > 0) note = QStringLiteral("  <-- pre-0.3.48 overflowed by %1 bytes per print").arg(diff);
    Logger::log(Logger::INFO,
                QStringLiteral("[GDI-Print] DEVMODE sizes for '%1': driver needs %2 bytes, stored default is %3 bytes%4")
                    .arg(name)
                    .arg(driver)
                    .arg(stored)
                    .arg(note),
                __FILE__, __LINE__);
  }
}

void logDevModeSizes() {
  platform::PrinterDriverSettings facts;
  logDevModeSizes(facts);
}
