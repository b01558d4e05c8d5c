#pragma once
// Whole numbers read from stored or received JSON.
#include <QJsonValue>
#include <QtGlobal>

// A JSON number as a 64-bit integer, truncated toward zero and held to the
// 64-bit range; 0 for anything that is not a finite number.
qint64 jsonInt64(const QJsonValue& v);
