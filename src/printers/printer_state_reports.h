#pragma once
// The printer-state report to the service and its reply: one POST of the
// outlet's state with its physical printers, the owner's switched-off keys
// taken from the answer. Runs on the report sender thread.
#include <QByteArray>

#include "printers/printer_availability.h"

class PrinterNodeApp;

// True when the service took the report; nothing is sent (false) while the
// node serves no outlet or has no token. A run of equal outcomes is logged once.
bool postPrinterState(PrinterNodeApp& node, const PrinterAvailabilityState& state);

// Stores the reply's switched-off keys in the node core; a reply that cannot
// be read keeps the set the node has.
void applyPrinterStateReply(PrinterNodeApp& node, const QByteArray& reply);
