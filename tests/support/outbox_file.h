#pragma once
// What a node's job outbox file holds, one "kind token payload" text per
// event (payload as compact JSON, keys in order).
#include <QFile>
#include <QJsonDocument>
#include <string>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/job_outbox.h"

namespace tw_test {

inline std::vector<std::string> outboxFileEvents(PrinterNodeApp& node, std::size_t* unreadable = nullptr) {
  QFile f(node.stateDir() + QStringLiteral("/job_outbox.jsonl"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  std::size_t bad = 0;
  std::vector<std::string> out;
  for (const OutboxEvent& e : parseOutboxFile(f.readAll(), &bad))
    out.push_back(e.kind + " " + e.token + " " + QJsonDocument(e.payload).toJson(QJsonDocument::Compact).toStdString());
  if (unreadable) *unreadable = bad;
  return out;
}

}  // namespace tw_test
