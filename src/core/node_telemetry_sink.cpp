// The node's telemetry sender: each event body is posted to the service on a
// thread of its own that holds only copies, so that filing an event never
// waits for the network and no post touches the node.
#include "core/printer_node_app.h"

#include <mutex>

#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "net/http_fetch.h"

namespace {

constexpr const char kTelemetryVersion[] = TW_VERSION;

void postTelemetryBody(const std::string& url, const std::string& body) {
  (void)HttpFetch::post(url, body, "application/json", 4096, 8000);
}

}  // namespace

void PrinterNodeApp::installTelemetry() {
  // The one origin every HTTP caller uses.
  const std::string origin = apiOrigin();
  if (origin.empty()) return;
  const std::string url = origin + "/api/telemetry";

  NodeTelemetry::install(
      [url](const std::string& body) {
        tw::thread post([url, body] { postTelemetryBody(url, body); });
        post.detach();
      },
      kTelemetryVersion);
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    telemetryInstalled = true;
    NodeTelemetry::setShopcode(outletCode);
  }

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
