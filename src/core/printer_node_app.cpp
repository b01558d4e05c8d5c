#include "core/printer_node_app.h"

#include <QSettings>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "core/node_events.h"
#include "core/relay_policy.h"
#include "core/webrtc_manager.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "health/node_telemetry.h"
#include "health/node_usage.h"
#include "health/version_ack.h"
#include "identity/node_identity_key.h"
#include "jobs/job_outbox.h"
#include "jobs/jobs_db.h"
#include "platform/process_threads.h"
#include "platform/secure_memory.h"
#include "spooler/print_spooler.h"

namespace {

// Hands the bytes to put(at, bytes, n) front to back, 1 MiB at a time, and
// zeroes and gives back each step's pages once they are handed on, so that
// the bytes are never resident twice; then wipes what lies past the size and
// releases the storage without bringing the given-back pages back.
template <class Put>
void drainInSteps(std::vector<unsigned char>& buffer, Put put) {
  constexpr std::size_t kStep = std::size_t(1) << 20;
  const std::size_t n = buffer.size();
  for (std::size_t at = 0; at < n;) {
    const std::size_t step = std::min(kStep, n - at);
    put(at, buffer.data() + at, step);
    platform::wipeAndReleasePages(buffer.data() + at, step);
    at += step;
  }
  buffer.resize(buffer.capacity());
  if (buffer.size() > n) secureZeroBytes(buffer.data() + n, buffer.size() - n);
  std::vector<unsigned char>().swap(buffer);
}

}  // namespace

QByteArray takeBuffer(std::vector<unsigned char>& buffer) {
  const std::size_t n = buffer.size();
  QByteArray out;
  if (n > 0 && n <= std::size_t(INT_MAX)) {
    out.resize(int(n));
    drainInSteps(buffer, [&](std::size_t at, const unsigned char* bytes, std::size_t len) {
      std::memcpy(out.data() + at, bytes, len);
    });
  }
  wipeBuffer(buffer);
  return out;
}

void moveBufferInto(std::vector<unsigned char>& buffer, std::vector<unsigned char>& into) {
  if (&buffer == &into) return;
  drainInSteps(buffer, [&](std::size_t, const unsigned char* bytes, std::size_t len) {
    into.insert(into.end(), bytes, bytes + len);
  });
}

void secureZeroBytes(void* data, std::size_t n) {
  if (data && n) explicit_bzero(data, n);
}

PrinterNodeApp::PrinterNodeApp(const NodeConfig& cfg, const QString& folder)
    : stateFolder(folder), config(cfg), spooler(std::make_shared<PrintSpooler>()) {
  loadIdentityKey();
  loadStoredIdentity();

  // The callbacks run on library threads; each passes the gate, so none
  // reaches the node once stop() has closed it.
  std::shared_ptr<tw::CallGate> gate = callGate;
  webrtc = std::make_unique<WebRtcManager>(
      [this, gate](const std::string& text) {
        tw::CallGate::Pass pass(*gate);
        if (pass) sendWebSocketMessage(text);
      },
      [this, gate](const std::string& peerId, const std::vector<unsigned char>& bytes) {
        tw::CallGate::Pass pass(*gate);
        if (pass) handleIncomingFrame(peerId, bytes);
      },
      [this, gate](const std::string& peerId) {
        tw::CallGate::Pass pass(*gate);
        if (pass) dropTransfer(peerId);
      });
  webrtc->setAnswerSigner([this, gate](const std::string& idNonce, const std::string& answerSdp) -> std::string {
    tw::CallGate::Pass pass(*gate);
    if (!pass) return std::string();
    const std::string outlet = shopcode();
    // Without an outlet the answer goes out unsigned.
    if (outlet.empty()) return std::string();
    return identitySigFragment(IdentityKey::sdpAnswer(outlet, idNonce, answerSdp));
  });
}

PrinterNodeApp::PrinterNodeApp(const NodeConfig& cfg) : PrinterNodeApp(cfg, QString()) {}

PrinterNodeApp::~PrinterNodeApp() {
  stop();
  // The members go in reverse order of declaration: the WebRTC manager (its
  // peers closed with their callbacks removed) before the WebSocket client,
  // the received-event books before the outbox.
}

void PrinterNodeApp::start() {
  running.store(true);
  threads.restart();
  callGate->open();

  installTelemetry();
  if (stateFolder.isEmpty()) seedDeliveryBook();
  if (JobOutbox* box = jobOutbox()) box->start();

  std::shared_ptr<tw::CallGate> gate = callGate;
  setJobSavedHook([this, gate](const PrintJobRecord& record) {
    tw::CallGate::Pass pass(*gate);
    if (pass) onJobSaved(record);
  });

  {
    std::lock_guard<std::mutex> lk(reconcileMutex);
    reconcileRequested = true;
    reconcileStop = false;
    if (!reconcileThread) {
      auto body = [this] {
        platform::setCurrentThreadName("tw-reconcile");
        reconcileLoop();
      };
      tw::thread_id id = 0;
      reconcileThread = tw::detail::startThread(new tw::detail::Task<decltype(body)>(std::move(body)), &id);
      reconcileThreadId = reconcileThread ? id : 0;
    }
  }

  if (stateFolder.isEmpty()) {
    VersionAck::start(*this);
    NodeUsage::start(*this);
  }

  const std::string rule = "\x1b[1;36m" + std::string(58, '=') + "\x1b[0m";
  const std::string outlet = shopcode();
  const std::string lines[] = {
      rule,
      "\x1b[1;32m [tarnwick] Native Desktop Printer Node Active!\x1b[0m",
      " Shop code      : \x1b[1;33m" + (outlet.empty() ? std::string("(none - not signed in)") : outlet) + "\x1b[0m",
      " Mode           : Native GUI Desktop Control Panel Window",
      rule,
  };
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  std::fflush(stdout);

  // Installed once: the dispatcher may already be reading them on a second
  // start, and they do not change.
  if (!webSocket.onMessage) {
    webSocket.onMessage = [this, gate](const std::string& text, const std::vector<unsigned char>& bytes, bool binary) {
      tw::CallGate::Pass pass(*gate);
      if (pass) handleWebSocketMessage(text, bytes, binary);
    };
    webSocket.onActivity = [this, gate] {
      tw::CallGate::Pass pass(*gate);
      if (pass) lastActivityMs.store(steadyMs());
    };
    webSocket.onStage = [this, gate](const char* text) {
      tw::CallGate::Pass pass(*gate);
      if (pass) markStage(text);
    };
    // Each phone (and each relay transfer) its own share of the inbox.
    webSocket.senderOf = inboxSenderOf;
  }

  Logger::log(Logger::INFO, "[NativeWS] creating the signalling thread", __FILE__, __LINE__);
  signallingSpawnMs = liveClockMs();
  const tw::thread_id tid = threads.spawn([this] { signallingThreadMain(); }, "tw-signalling");
  signallingThreadId.store(tid);
  if (tid != 0) {
    Logger::log(Logger::INFO, "[NativeWS] signalling thread created, os tid " + std::to_string(tid), __FILE__,
                __LINE__);
  }
  threads.spawn([this] { supervisorLoop(); }, "tw-supervisor");
  threads.spawn([this] { watchdogLoop(); }, "tw-watchdog");
}

void PrinterNodeApp::stop() {
  // The flag ends the loops at their next check, wakes every sleep of the
  // node's threads and cuts their requests short.
  running.store(false);
  threads.requestStop();
  callGate->close();

  VersionAck::stop();
  NodeUsage::stop();

  bool uninstall = false;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    uninstall = telemetryInstalled;
    telemetryInstalled = false;
  }
  if (uninstall) NodeTelemetry::uninstall();

  wakeActivationWaiters();
  webSocket.close();
  setJobSavedHook(nullptr);

  {
    std::lock_guard<std::mutex> lk(reconcileMutex);
    reconcileStop = true;
  }
  reconcileWake.notify_all();
  if (reconcileThread) {
    tw::detail::joinThread(reconcileThread);
    tw::detail::closeThread(reconcileThread);
    reconcileThread = 0;
    reconcileThreadId = 0;
  }

  JobOutbox* box = nullptr;
  {
    std::lock_guard<std::mutex> lk(outboxMutex);
    box = outbox.get();
  }
  if (box) box->stop();

  // A loop that opened a connection just before the close above would hold
  // it: close again until every thread has left.
  threads.stopAndJoin([this] { webSocket.close(); });
}

void PrinterNodeApp::setMainWindow(NodeEvents* events) { window = events; }

std::shared_ptr<PrintSpooler> PrinterNodeApp::getSpooler() const { return spooler; }

QString PrinterNodeApp::stateDir() const { return stateFolder.isEmpty() ? nodeDataDir() : stateFolder; }

std::unique_ptr<QSettings> PrinterNodeApp::nodeSettings() const {
  if (!stateFolder.isEmpty()) return node_settings::open(stateFolder + QStringLiteral("/node.ini"));
  return node_settings::openStore();
}

std::unique_ptr<QSettings> PrinterNodeApp::accountSettings() const {
  if (!stateFolder.isEmpty()) return node_settings::open(stateFolder + QStringLiteral("/account.ini"));
  return node_settings::openNative(QStringLiteral("Account"));
}

std::unique_ptr<QSettings> PrinterNodeApp::printerSwitchSettings() const {
  if (!stateFolder.isEmpty()) return node_settings::open(stateFolder + QStringLiteral("/printer_switch.ini"));
  return node_settings::openNative(QStringLiteral("PrinterSwitch"));
}

QString PrinterNodeApp::printerSwitchFile() const {
  if (!stateFolder.isEmpty()) return stateFolder + QStringLiteral("/printer_switch.ini");
  return node_settings::nativeFilePath(QStringLiteral("PrinterSwitch"));
}

void PrinterNodeApp::reconnectWithShopcode(const std::string&) {
  Logger::log(Logger::WARN,
              "[Identity] ignored a request to change the shop code: codes are issued by the server at sign-in",
              __FILE__, __LINE__);
}

void PrinterNodeApp::setCommandsNudgeHandler(std::function<void()> handler) {
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> lk(commandsMutex);
    old = std::move(commandsNudge);
    commandsNudge = std::move(handler);
  }
  // The old handler is destroyed here, outside the lock.
}

void PrinterNodeApp::markStage(const char* text) {
  stage.store(text);
  stageAtMs.store(liveClockMs());
}

bool PrinterNodeApp::startWorker(std::function<void()> work, const char* name) {
  return threads.spawn(std::move(work), name) != 0;
}
