#pragma once
// Printer services over the print spooler that the rest of the node calls by
// name: the printer change watch, hardware duplex and colour, the physical
// printer to use when none is named, and the start-up repair of spooling.
#include <QMap>
#include <QString>
#include <atomic>
#include <functional>

#include "spooler/printer_services.h"  // pickPhysicalPrinter, isVirtualPrinter

// The body of the printer change watch thread: sleeps on the spooler's change
// subscription (with a five-minute backstop), probes the physical printer
// after every wake-up, repairs a stuck stopped queue, and reports (ready,
// reason, printer, jammed, reason code). listChanged (may be empty) is told
// when the printer list may differ from the last one read: a queue added or
// deleted, another printer taking the jobs (the default changed), the print
// service gone or back. While the print service cannot be reached it is
// looked for every second. Returns once running is false.
void runPrinterChangeWatch(
    std::atomic<bool>& running,
    const std::function<void(bool, const QString&, const QString&, bool, const QString&)>& report,
    const std::function<void()>& listChanged = {});

// Whether the printer prints both sides by itself: the queue's driver as Qt
// reads it, then CUPS sides-supported, then the model name. The answer is
// kept in the caller's cache (not null; no lock of its own).
bool printerHasHardwareDuplex(const QString& printer, QMap<QString, bool>* cache);

// The name of the printer Qt lists for the given one: the first equal to it
// ignoring case, else the first containing it ignoring case; empty when none.
QString qtListedPrinterName(const QString& name);

// True only when the queue says it has no colour (colour only where CUPS
// says so); an empty or unreadable printer counts as colour.
bool printerIsMonochrome(const QString& printer);

// The default printer when it is physical, else the first physical installed
// printer; empty when there is none.
QString choosePhysicalPrinter();

// Puts back the spooling of every physical printer a direct job left
// changed; true when every printer spools.
bool restoreSpoolingOnPhysicalPrinters();
