#pragma once
// Whole numbers read from stored or received JSON.
#include <QJsonValue>
#include <QtGlobal>

// A JSON number as a 64-bit integer, truncated toward zero and held to the
// 64-bit range; 0 for anything that is not a finite number.
qint64 jsonInt64(const QJsonValue& v);

// A JSON number that is a whole number inside the range of int, into *out;
// false (out untouched) for anything else: a fraction, a string of digits, a
// number past the int range. QJsonValue::toInt would truncate 7.5 or wrap 1e12.
bool jsonWholeInt(const QJsonValue& v, int* out);
