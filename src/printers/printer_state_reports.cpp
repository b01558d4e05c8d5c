#include "printers/printer_state_reports.h"

#include "core/printer_node_app.h"
#include "printers/printer_identity.h"

void applyPrinterStateReply(PrinterNodeApp& node, const QByteArray& reply) {
  const std::optional<QSet<QString>> keys = switchedOffFromReply(reply);
  if (keys) node.setSwitchedOffKeys(*keys);
}
