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
  const std::string base = !config.apiUrl.empty() ? config.apiUrl : config.signalingUrl;
  const std::size_t sep = base.find("://");
  if (sep == std::string::npos) return;
  const std::string scheme = base.substr(0, sep);
  const std::string rest = base.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return;
  const std::string url =
      ((scheme == "https" || scheme == "wss") ? "https://" : "http://") + authority + "/api/telemetry";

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
