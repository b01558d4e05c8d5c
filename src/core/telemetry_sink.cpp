// The node's telemetry sender: each event body is posted to the service on a
// thread of its own that holds only copies, so that filing an event never
// waits for the network and no post touches the node. Also the counters of
// the node core's books for the health line.
#include <mutex>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "jobs/job_outbox.h"
#include "jobs/job_recovery.h"
#include "net/http_fetch.h"

namespace {

constexpr const char kTelemetryVersion[] = TW_VERSION;
constexpr std::uint64_t kTelemetryReplyMaxBytes = 4096;
constexpr int kTelemetryTimeoutMs = 8000;

// Never retried, queued or logged: telemetry may be lost, never in the way.
void postTelemetryBody(const std::string& url, const std::string& body) {
  (void)HttpFetch::post(url, body, "application/json", kTelemetryReplyMaxBytes, kTelemetryTimeoutMs,
                        std::string());
}

}  // namespace

void PrinterNodeApp::installTelemetry() {
  // The one origin every HTTP caller uses, so that an upper-case "HTTPS://"
  // is read as TLS here too.
  const std::string origin = apiOrigin();
  if (origin.empty()) return;
  const std::string url = origin + "/api/telemetry";

  NodeTelemetry::install(
      [url](const std::string& body) {
        // When the system gives no thread, this body is dropped.
        tw::thread post([url, body] { postTelemetryBody(url, body); });
        post.detach();
      },
      kTelemetryVersion);
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    telemetryInstalled = true;
    NodeTelemetry::setShopcode(outletCode);
  }

  // Once per process: a second node object replaces the sender only.
  static std::mutex startedMu;
  static bool startSent = false;
  std::lock_guard<std::mutex> lk(startedMu);
  if (!startSent) {
    startSent = true;
    NodeTelemetry::Fields fields;
    fields.choice = NodeTelemetry::platformChoice();
    NodeTelemetry::report("node_start", fields, true);
  }
}

void PrinterNodeApp::pushTelemetryShopLocked() {
  if (telemetryInstalled) NodeTelemetry::setShopcode(outletCode);
}

std::vector<HealthCounter> PrinterNodeApp::healthCounters() {
  // One lock at a time and no callback, so the GUI thread may call this while
  // network threads hold other locks of the node.
  std::int64_t transferCount = 0;
  std::int64_t transferBytes = 0;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    transferCount = static_cast<std::int64_t>(transfers.size());
    for (const auto& t : transfers) transferBytes += static_cast<std::int64_t>(t.second.buffer.capacity());
  }
  const auto e2ee = static_cast<std::int64_t>(E2EE::instance().keyCount());
  std::int64_t owners = 0;
  {
    std::lock_guard<std::mutex> lk(sessionOwnersMutex);
    owners = static_cast<std::int64_t>(sessionOwners.size());
  }
  const auto book = static_cast<std::int64_t>(deliveryBook.size());
  const auto bindings = static_cast<std::int64_t>(jobControlBook().size());
  std::int64_t waiting = 0;
  {
    std::lock_guard<std::mutex> lk(outboxMutex);
    if (outbox) waiting = static_cast<std::int64_t>(outbox->pendingCount());
  }
  std::int64_t known = 0;
  std::int64_t sent = 0;
  std::int64_t pending = 0;
  {
    std::lock_guard<std::mutex> lk(receivedMutex);
    known = static_cast<std::int64_t>(serverKnown.size());
    sent = static_cast<std::int64_t>(sentReceived.size());
    pending = static_cast<std::int64_t>(pendingReceived.size());
  }
  std::int64_t ledger = 0;
  std::int64_t transport = 0;
  {
    std::lock_guard<std::mutex> lk(ledgerMutex);
    ledger = static_cast<std::int64_t>(finishedLedger.size());
    transport = static_cast<std::int64_t>(relayTransport.size());
  }
  return {{"transfers", transferCount, false}, {"transfer_bytes", transferBytes, true},
          {"e2ee", e2ee, false},               {"e2ee_owners", owners, false},
          {"book", book, false},               {"bindings", bindings, false},
          {"outbox", waiting, false},          {"server_known", known, false},
          {"received_sent", sent, false},      {"received_pending", pending, false},
          {"ledger", ledger, false},           {"transport", transport, false}};
}
