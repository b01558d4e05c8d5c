#pragma once
// Printer services over the spooler. So far the least the start-up task
// needs: putting back the spooling an unfinished direct job left behind.

// restoreSpoolingIfWeChangedIt on every installed physical printer (each one
// tried even after a failure); true when all of them spool (true for none).
bool restoreSpoolingOnPhysicalPrinters();
