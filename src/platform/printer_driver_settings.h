#pragma once
// Driver settings blocks of the PC's printers (EnumPrintersW,
// DocumentPropertiesW and GetPrinterW level 2 on Windows). The Linux print
// system keeps no such blocks, so this layer reports no printers and the
// diagnostic that reads it logs only its "no printers" line.
#include "foundation/housekeeping.h"

namespace platform {

class PrinterDriverSettings final : public DevModeFactsSource {
 public:
  bool listPrinters(QStringList* names, unsigned long* error) override;
  bool openPrinter(const QString& name, unsigned long* error) override;
  long driverSettingsBytes(const QString& name) override;
  unsigned long storedDefaultBytes(const QString& name) override;
  void closePrinter(const QString& name) override;
};

}  // namespace platform
