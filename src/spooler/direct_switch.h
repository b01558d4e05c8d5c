#pragma once
// Putting a printer's spooling back after direct printing. The least the
// printer services need of it: the repair run over the physical printers at
// start. The switch itself and the saved originals come with direct printing.
#include <QString>

// True when the printer spools (or is left alone because a direct job is open
// on it); false for an empty name, a printer that cannot be read, or a refused
// switch back.
bool restoreSpoolingIfWeChangedIt(const QString& printer);
