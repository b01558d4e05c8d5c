// The node's document-delivery members. This build receives no documents: a
// frame is not kept, and a dropped upload is wiped.
#include "core/printer_node_app.h"

#include "jobs/jobs_db.h"

void PrinterNodeApp::handleIncomingFrame(const std::string&, const std::vector<unsigned char>&) {}

void PrinterNodeApp::dropTransfer(const std::string& key) {
  TransferState taken;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    auto it = transfers.find(key);
    if (it == transfers.end()) return;
    taken = std::move(it->second);
    transfers.erase(it);
  }
  // After the lock: the upload no longer counts against the budget.
  wipeBuffer(taken.buffer);
}

void PrinterNodeApp::seedDeliveryBook() {
  for (const PrintJobRecord& job : loadJobs()) {
    if (job.token.isEmpty()) continue;
    deliveryBook.set(job.token.toStdString(), DeliveryBook::stateAfterRestart(job));
  }
}

void PrinterNodeApp::onJobSaved(const PrintJobRecord&) {}
