#pragma once
#include <QJsonObject>
#include <QString>

// The paper-turn prompt sent to a phone during a manual-duplex print.
QJsonObject manualDuplexPromptMessage(const QString& token, const QString& printerName, int oddCount, int evenCount);
