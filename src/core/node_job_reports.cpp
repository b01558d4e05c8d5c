// The node's job-event outbox. This build sends no events: the outbox keeps
// them on disk and its sender fails every batch, so they wait for a build
// that reports them.
#include "core/printer_node_app.h"

#include <QDir>

#include "foundation/logger.h"
#include "jobs/job_outbox.h"

JobOutbox* PrinterNodeApp::jobOutbox() {
  std::lock_guard<std::mutex> lk(outboxMutex);
  if (outbox) return outbox.get();
  const QString folder = stateDir();
  QDir().mkpath(folder);
  outbox = std::make_unique<JobOutbox>(
      folder + QStringLiteral("/job_outbox.jsonl"),
      [](const std::vector<OutboxEvent>&) { return OutboxSendResult{}; }, [](const OutboxVerdict&) {});
  const std::size_t n = outbox->load();
  if (n > 0) {
    Logger::log(Logger::INFO,
                "[Jobs] " + std::to_string(n) + " job event(s) from the last run are waiting for the server", __FILE__,
                __LINE__);
  }
  return outbox.get();
}

void PrinterNodeApp::flushJobJournal(bool) {
  // This build writes no job reports, so the journal holds nothing to send.
}
