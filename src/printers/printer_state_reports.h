#pragma once
// The service's reply to a printer-state report, applied to the node.
#include <QByteArray>

class PrinterNodeApp;

// Applies the switched-off keys the reply gives (none for a reply not to be
// believed, which keeps the set the node has).
void applyPrinterStateReply(PrinterNodeApp& node, const QByteArray& reply);
