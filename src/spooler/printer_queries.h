#pragma once
// Questions the node asks the print spooler about printers. So far the least
// the direct-printing switch needs: the default printer and the installed
// physical printers.
#include <QString>
#include <QStringList>

// The default printer, or empty when there is none or it is a virtual one.
// Reads up to 5 times, 100 ms apart on the spooler clock, while the answer is
// empty (the default may be changing at that moment).
QString getWin32DefaultPrinterName();

// The installed printers that are not virtual (by name or by a device that
// only writes files), each name once, in the spooler's order.
QStringList getWin32AvailablePrinterNames();
