#include "spooler/printer_service.h"

#include "spooler/direct_switch.h"
#include "spooler/printer_queries.h"

bool restoreSpoolingOnPhysicalPrinters() {
  bool all = true;
  for (const QString& name : getWin32AvailablePrinterNames()) {
    if (!restoreSpoolingIfWeChangedIt(name)) all = false;
  }
  return all;
}
