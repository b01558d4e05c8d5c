/*
 * Answers the printer queries with a successful but empty list and refuses each open, so a caller
 * that loops over the names has nothing to do.
 */
#include "platform/printer_driver_settings.h"

namespace platform {

bool PrinterDriverSettings::listPrinters(QStringList* names, unsigned long* error) {
  if (names) names->clear();
  if (error) *error = 0;
  return true;
}

bool PrinterDriverSettings::openPrinter(const QString&, unsigned long* error) {
  if (error) *error = 0;
  return false;
}

long PrinterDriverSettings::driverSettingsBytes(const QString&) { return 0; }
unsigned long PrinterDriverSettings::storedDefaultBytes(const QString&) { return 0; }
void PrinterDriverSettings::closePrinter(const QString&) {}

}  // namespace platform
