// The payload of a job's "received" event, and the end of a job in the
// delivery book. The intake records themselves are not part of this build.
#include <QJsonObject>
#include <algorithm>

#include "core/printer_node_app.h"
#include "jobs/job_status.h"

QJsonObject PrinterNodeApp::receivedPayloadFor(const PrintJobRecord& record, const QJsonObject& extra) {
  QJsonObject o = extra;
  const QString mode = record.colorMode.trimmed().toLower();
  o.insert(QStringLiteral("pages"), billablePages(record));
  o.insert(QStringLiteral("copies"), std::max(1, record.copies));
  o.insert(QStringLiteral("colorMode"), mode == QLatin1String("black & white") || mode == QLatin1String("bw")
                                            ? QStringLiteral("bw")
                                            : QStringLiteral("color"));
  o.insert(QStringLiteral("duplex"), record.duplexMode == QLatin1String("Double"));
  o.insert(QStringLiteral("docPages"), std::max(0, record.docPages));
  return o;
}

void PrinterNodeApp::noteJobEnded(const std::string& token, bool failed) {
  if (token.empty()) return;
  deliveryBook.set(token, failed ? DeliveryFailed : DeliveryDone);
}
