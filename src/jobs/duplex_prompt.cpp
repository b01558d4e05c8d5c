/*
 * Builds the JSON message that asks for the paper to be turned during manual duplex printing,
 * carrying the job's token and both counts, with "Default Printer" in place of an empty printer
 * name.
 */
#include "jobs/duplex_prompt.h"

QJsonObject manualDuplexPromptMessage(const QString& token, const QString& printerName, int oddCount, int evenCount) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("MANUAL_DUPLEX_PROMPT"));
  o.insert(QStringLiteral("token"), token);
  o.insert(QStringLiteral("printerName"), printerName.isEmpty() ? QStringLiteral("Default Printer") : printerName);
  o.insert(QStringLiteral("oddCount"), oddCount);
  o.insert(QStringLiteral("evenCount"), evenCount);
  o.insert(QStringLiteral("message"),
           QStringLiteral("One side printed turn the papers and insert again to printer other side or ask printer owner to do"));
  return o;
}
