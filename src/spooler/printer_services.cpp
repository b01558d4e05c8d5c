#include "spooler/printer_services.h"

namespace {

// In this order; the first hit decides (later words that contain an earlier
// one never change the answer).
const char* const kVirtualWords[] = {
    "pdf",     "xps",   "fax",    "onenote",         "virtual",
    "cutepdf", "foxit", "bullzip", "primopdf",       "dopdf",
    "nitro",   "snagit", "document writer", "microsoft print to pdf", "microsoft xps document writer",
    "root automated test",
};

bool isPhysicalName(const QString& name) { return !name.isEmpty() && !isVirtualPrinter(name); }

}  // namespace

bool isVirtualPrinter(const QString& name) {
  if (name.isEmpty()) return false;
  const QString lower = name.toLower();
  for (const char* word : kVirtualWords) {
    if (lower.contains(QLatin1String(word))) return true;
  }
  return false;
}

QString pickPhysicalPrinter(const QString& defaultName, const QStringList& names) {
  if (isPhysicalName(defaultName)) return defaultName;
  for (const QString& name : names) {
    if (isPhysicalName(name)) return name;
  }
  return QString();
}
