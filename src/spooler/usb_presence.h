#pragma once
// Our own answer to whether a printer device is attached to a queue's USB
// port (CUPS keeps a queue, often with a clean state, for a printer that is
// switched off or unplugged), and the careful repair of a queue that stays
// stopped ("Use Printer Offline") while its printer is idle, fault-free and
// present.
#include <QString>
#include <string>

#include "spooler/spooler_books.h"

// A usb:// device URI is the printer's one USB port, looked for in the
// kernel's USB device list; any other port text gives NotProbed. Logs each
// change of the answer per printer.
PortDevicePresence probeQueuePorts(const QString& printer, const std::string& portText);

// Where the kernel's USB device list is read ("/sys/bus/usb/devices" unless a
// test points elsewhere). Set before probes run.
void setUsbDeviceListFolder(const std::string& folder);

// Starts a queue CUPS stopped by itself after a backend error (never one a
// person paused) whose device is idle, present and without a fault;
// at most once per five minutes and four times in a row until the printer has
// read ready. True when the queue was started now.
bool clearWorkOfflineIfStuck(const QString& printer);
// The printer read ready: the count of repairs in a row starts again.
void notePrinterReady();
// Forgets the repairs made so far (tests only).
void resetWorkOfflineRepairForTest();
