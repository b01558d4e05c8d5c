#pragma once
// The name rules for a printer a customer asks for. They sit with the job
// words because the jobs file cleans a stored job's printer name with them;
// printer choice (printers/printer_choice.h) applies them to its lists.
#include <QString>

// 1 to 256 UTF-16 units, already trimmed, and no control, format or surrogate
// character nor U+FFFD (an unpaired surrogate reads as U+FFFD).
bool isAcceptablePrinterName(const QString& name);

// Empty for an empty or blank request (the node chooses); the trimmed name when
// it is acceptable; otherwise a marked, length-capped copy that always holds
// U+FFFD, so it matches no printer and is never read as the automatic choice.
QString sanitizeRequestedPrinterName(const QString& requested);
