#pragma once
// Order numbers (the day of the order and its running number, as the service
// assigns them) and the short job references that log lines use instead of
// tokens.
#include <QJsonArray>
#include <QString>
#include <QtGlobal>
#include <string>

struct PrintJobRecord;

// True for an existing calendar day written exactly as "yyyy-MM-dd".
bool isOrderDay(const QString& day);

// The two day-of-month digits followed by the sequence (at least two digits),
// e.g. ("2026-01-30", 7) -> "3007"; empty for an invalid day or a sequence
// outside 1..1000000.
QString formatOrderNumber(const QString& day, qint64 seq);

// "Order " + the order number, or the job's token when it has none.
QString orderLabelFor(const PrintJobRecord& job);

// "-" for an empty token, else the first 8 lower-case hex characters of the
// SHA-256 of the token's UTF-8 bytes.
QString jobRef(const QString& token);
// The same, for a token held as UTF-8 bytes.
std::string jobRef(const std::string& token);
// A literal token, as a QString would take it.
inline QString jobRef(const char* token) { return jobRef(QString::fromUtf8(token)); }

// Checks the node's formatting against the shared fixture; returns the number
// of failed checks and logs one line per check.
int runOrderNumberFixtureSelfTest(const QString& fixturePath);

namespace order_number_detail {
// Logs one check and adds 1 to failures when it failed.
void report(bool ok, const QString& sentence, int& failures);
// Checks every row of the fixture's "format" array; returns the failures.
int checkFormat(const QJsonArray& rows);
// Checks the order label of a job record; returns the failures.
int checkLabels();
}  // namespace order_number_detail
