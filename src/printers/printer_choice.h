#pragma once
// Printer choice: which printer a job prints on, the name rules for a printer
// a customer asks for, and the owner's printer switch over a printer list.
// Pure rules over the lists they are given.
#include <QSet>
#include <QString>
#include <QVector>

#include "jobs/printer_name.h"  // isAcceptablePrinterName, sanitizeRequestedPrinterName
#include "printers/job_printer.h"

// One listed printer.
struct PrinterOption {
  QString name;         // the queue name; compared exactly, case included
  bool ready = false;   // by its last reading
  QString reason;       // why it is not ready, for phones; may be empty
  bool isVirtual = false;  // produces no paper (a PDF writer, a fax ...)
  bool colour = false;  // prints colour; false when not known
  QString key;          // its printer key; empty when there is none
  bool switchedOff = false;  // switched off by the outlet's owner
};

// Not virtual, not switched off, with an acceptable name; ready or not.
bool isSelectablePrinter(const PrinterOption& option);

// The outlet takes no orders: at least one physical printer with an
// acceptable name, and every such printer switched off.
bool everyPrinterSwitchedOff(const QVector<PrinterOption>& list);

// Rewrites every option's switchedOff: true exactly when it has a key and the
// key is in the set.
void markSwitchedOff(QVector<PrinterOption>& list, const QSet<QString>& keys);

// The printer for a job. A named printer is used as it is or refused, never
// swapped for another; a job left to the node goes to the target when it fits,
// else to the first fitting printer of the list (colour jobs only to colour
// printers).
JobPrinter resolveJobPrinter(const QString& requested, bool colour, const QVector<PrinterOption>& list,
                             const QString& target);

// Why a job left to the node did not go to the target, for the owner: "is
// not ready (<reason>)", "prints black and white only", "is switched off in
// the partner portal", or "is not set up here". The target's option in the
// list, readiness as last read.
QString passedOverReason(const QVector<PrinterOption>& list, const QString& target, bool colour);

// "ok", "unknown" or "not_ready", for logs.
const char* printerVerdictName(PrinterVerdict verdict);

// Checks the choice rules; logs one line per rule and returns the failures.
int runPrinterChoiceSelfTest();
