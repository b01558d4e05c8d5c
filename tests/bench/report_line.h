#pragma once
// A finished job's journal line and an outbox event line, numbered n, as the
// benchmarks of long durable files write them.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <string>

#include "core/printer_node_app.h"
#include "core/report_journal.h"
#include "jobs/job_outbox.h"

namespace tw_bench {

inline std::string reportLine(int n) {
  PrinterNodeApp::JobReport r;
  r.token = "#TRK-" + std::to_string(n);
  r.pages = 3;
  r.copies = 2;
  r.durationMs = 4200;
  return jobReportLine(r, "relay");
}

// A "received" event for even n, a "finished" one for odd n, with its newline.
inline QByteArray outboxLine(int n) {
  OutboxEvent e;
  e.eventId = newOutboxEventId();
  e.token = "#TRK-" + std::to_string(n);
  e.kind = n % 2 ? "finished" : "received";
  e.at = 1760000000000LL + n;
  e.payload = n % 2 ? QJsonObject{{"pagesOut", 6}}
                    : QJsonObject{{"digest", QString(64, QLatin1Char('a'))}, {"pages", 3}, {"copies", 2},
                                  {"colorMode", "bw"}, {"duplex", false}, {"transport", "relay"}};
  return serializeOutboxEvent(e) + '\n';
}

}  // namespace tw_bench
