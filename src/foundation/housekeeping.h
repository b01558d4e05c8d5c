#pragma once
// Start-up diagnostics of the printers' driver settings blocks. Reads only.
#include "platform/printer_driver_settings.h"  // DevModeFactsSource, the facts read

// Logs, per printer, the driver's settings size next to the stored default's.
void logDevModeSizes();
void logDevModeSizes(DevModeFactsSource& source);
