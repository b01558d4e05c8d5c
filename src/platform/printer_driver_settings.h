#pragma once
// Driver settings blocks of the PC's printers (EnumPrintersW,
// DocumentPropertiesW and GetPrinterW level 2 on Windows). The Linux print
// system keeps no such blocks, so this layer reports no printers and the
// diagnostic that reads it logs only its "no printers" line.
#include <QString>
#include <QStringList>

// The facts the driver-settings diagnostic reads about the PC's printers.
class DevModeFactsSource {
 public:
  virtual ~DevModeFactsSource() = default;
  // Names of the local and connected printers, in the spooler's order.
  // False with *error set when the list could not be read.
  virtual bool listPrinters(QStringList* names, unsigned long* error) = 0;
  // False with *error set when the printer cannot be opened.
  virtual bool openPrinter(const QString& name, unsigned long* error) = 0;
  // Bytes of the driver's full settings block (0 or negative when the driver
  // fails the query).
  virtual long driverSettingsBytes(const QString& name) = 0;
  // dmSize + dmDriverExtra of the default block stored with the printer; 0
  // when there is none or it cannot be read.
  virtual unsigned long storedDefaultBytes(const QString& name) = 0;
  virtual void closePrinter(const QString& name) = 0;
};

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
