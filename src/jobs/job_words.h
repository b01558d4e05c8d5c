#pragma once
// The few shared job words the jobs store needs (status phases, order numbers,
// log references, scratch-file removal), kept private to the jobs folder until
// the shared vocabulary is in place.
#include <QString>

namespace jobwords {

enum class Phase { Waiting, Printing, Stalled, Succeeded, Failed, Refunded, AwaitingDecision, AwaitingPayment, Idle, Unknown };

// Trimmed and compared without regard to case.
Phase phaseOf(const QString& status);
// Succeeded, failed or refunded; an empty or unknown status is not finished.
bool isFinished(const QString& status);
// "yyyy-MM-dd" of a date that exists, written exactly so.
bool isOrderDay(const QString& day);
// Day of the month + sequence padded to two digits; empty when no order number.
QString formatOrderNumber(const QString& day, qint64 seq);
// First 8 hex digits of SHA-256(token); "-" for an empty token.
QString jobRef(const QString& token);
// Overwrites the file with zeros, then deletes it; true only when both worked.
bool secureRemove(const QString& path);

}  // namespace jobwords
