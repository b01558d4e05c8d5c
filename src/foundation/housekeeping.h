#pragma once
// Start-up diagnostics of the printers' driver settings blocks. Reads only.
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

// Logs, per printer, the driver's settings size next to the stored default's.
void logDevModeSizes();
void logDevModeSizes(DevModeFactsSource& source);
