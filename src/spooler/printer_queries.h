#pragma once
// The questions the node asks the print spooler about printers, answered from
// scratch each time over the spooler port: is a printer ready now (and if not,
// why, in the closed reason vocabulary), which is the default, which physical
// printers are installed, a printer's port (its device URI) and how many jobs
// wait in its queue. Safe from any thread; nothing here throws or logs a
// failure.
#include <QString>
#include <QStringList>

#include "printers/printer_reason.h"
#include "spooler/printer_services.h"  // isVirtualPrinter

// First reason wins: no name, not known, unreadable, USB device absent, the
// undelivered latch, then the status bits. Reasons are worded as CUPS
// readings are.
PrinterReadiness checkPrinterReadiness(const QString& printer);

// The default printer, read up to five times 100 ms apart while the spooler
// answers empty; empty when there is none or it is virtual (by its name or
// because its device only writes files).
QString getWin32DefaultPrinterName();

// The installed printers in the spooler's order, each once, without virtual
// printers (by name or by device). answered (when given) says whether the
// print service answered at all, so an empty list can be told from a print
// service that is down.
QStringList getWin32AvailablePrinterNames(bool* answered = nullptr);

// The printer's port (its device URI), up to the first comma and trimmed;
// port is set to empty first. False when the printer cannot be read.
bool getWin32PrinterPortName(const QString& printer, QString* port = nullptr);

// Jobs in the printer's queue; -1 when the printer cannot be read.
int spoolerQueuedJobCount(const QString& printer);
