#pragma once
// The "PRINT_PROGRESS" message a phone hears of its job. Each sender adds its
// own keys to it; a key inserted again replaces the first.
#include <QJsonObject>
#include <QString>

inline QJsonObject progressMessage(const QString& token, const QString& status, int percent,
                                   const QString& error = QString()) {
  QJsonObject o{{QStringLiteral("type"), QStringLiteral("PRINT_PROGRESS")},
                {QStringLiteral("token"), token},
                {QStringLiteral("jobId"), token},
                {QStringLiteral("status"), status},
                {QStringLiteral("percent"), percent}};
  if (!error.isEmpty()) o.insert(QStringLiteral("error"), error);
  return o;
}
