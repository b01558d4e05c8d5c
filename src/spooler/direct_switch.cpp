#include "spooler/direct_switch.h"

#include <string>

#include "foundation/logger.h"
#include "pipeline/direct_print.h"
#include "platform/print_spooler_port.h"

namespace {

std::string hex(uint32_t v) { return QString::number(v, 16).toStdString(); }

}  // namespace

bool restoreSpoolingIfWeChangedIt(const QString& printer) {
  if (printer.isEmpty()) return false;
  if (directSpoolGate().isOpen(printer)) return true;
  spool::SpoolerPort& port = spool::spoolerPort();
  const std::string name = printer.toStdString();
  spool::SpoolerPort::PrinterPtr handle = port.openPrinter(name);
  spool::PrinterInfo info;
  if (!handle || !port.getPrinter(handle.get(), &info)) return false;
  if (!(info.attributes & spool::PRINTER_ATTRIBUTE_DIRECT)) return true;
  const uint32_t back = (info.attributes & ~spool::PRINTER_ATTRIBUTE_DIRECT) | spool::PRINTER_ATTRIBUTE_DO_COMPLETE_FIRST;
  if (port.setPrinterAttributes(handle.get(), back, info.datatype)) {
    TW_LOG(INFO, "[Retention] '" + name + "': restored disk spooling (0x" + hex(info.attributes) + " -> 0x" +
                     hex(info.attributes & ~spool::PRINTER_ATTRIBUTE_DIRECT) +
                     "). Direct printing froze the GUI for the length of the job.");
    return true;
  }
  TW_LOG(WARN, "[Retention] Could not restore spooling on '" + name + "' (error " +
                   std::to_string(port.lastError().code) +
                   "). If printing hangs, clear 'Print directly to the printer' in the printer's Advanced properties by hand.");
  return false;
}
