// The signalling loop: keeps the node's one WebSocket to the service open
// while the node runs and serves an outlet, pings it, declares it dead after
// a silence, backs off when another node holds the shop code, and beats for
// the supervisor and the watchdog.
#include "core/signalling_loop.h"

#include <cstdlib>
#include <limits>

#include "core/e2ee.h"
#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "core/webrtc_manager.h"
#include "foundation/logger.h"
#include "foundation/percent_encoding.h"
#include "health/node_telemetry.h"
#include "jobs/job_outbox.h"

namespace {

// Lowers only the letters of `a`, so `b` must be given in lower case. Both must end together:
// "WSS" matches "wss", while "ws" stops at i = 2 with an "s" left in `b` and does not.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && !b[i];
}

// The service closes with this code when another node took the shop code.
constexpr int kDisplacedCloseCode = 1012;

}  // namespace

SignallingEndpoint SignallingEndpoint::fromUrl(const std::string& url) {
  SignallingEndpoint ep;
  std::string rest = url;
  const std::size_t sep = url.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = url.substr(0, sep);
    // Compared without regard to case, so that "WSS://" never sends the
    // bearer token in the clear.
    ep.useTls = equalsIgnoringCase(scheme, "https") || equalsIgnoringCase(scheme, "wss");
    rest = url.substr(sep + 3);
  }
  // With no slash, find gives npos and the whole rest is kept. The URL's own path is not used;
  // attemptConnection builds the request path.
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    ep.host = rest.substr(0, colon);
    // Leading digits, as atoi reads them; held to a range that says "unusable"
    // rather than wrapping into a valid port.
    const long long port = std::strtoll(rest.c_str() + colon + 1, nullptr, 10);
    // "70000" becomes 65536, "-5" becomes 0 and text without digits reads as 0. A number too long
    // for strtoll saturates, so it also ends as 0 or 65536.
    ep.port = port < 0 ? 0 : port > 65535 ? 65536 : static_cast<int>(port);
  } else {
    ep.host = rest;
    ep.port = ep.useTls ? 443 : 80;
  }
  return ep;
}

// Holds the calling thread until the node stops. A pass parks while no outlet is served, otherwise
// keeps the open connection alive or tries once to open one, then does the shared upkeep in
// endOfPass and sleeps.
void PrinterNodeApp::connectSignaling() {
  bool expected = false;
  // Test and set are one atomic step, so two threads arriving together cannot both get in. The
  // refused one returns before `leave` exists and so cannot clear the flag of the thread inside.
  if (!loopEntered.compare_exchange_strong(expected, true)) {
    Logger::log(Logger::ERROR,
                "[NativeWS] a second thread tried to enter the signalling loop while one is already in it - refusing. "
                "The node stays on the connection the first thread owns; nothing is lost. If this repeats, the "
                "supervisor is mis-diagnosing a stalled thread as a dead one.",
                __FILE__, __LINE__);
    return;
  }
  // Every way out, an exception included, leaves the loop free again.
  struct Leave {
    std::atomic<bool>& entered;
    ~Leave() { entered.store(false); }
  } leave{loopEntered};

  const std::string url = config.signalingUrl;
  const SignallingEndpoint ep = SignallingEndpoint::fromUrl(url);
  if (!ep.valid()) {
    Logger::log(Logger::ERROR,
                "[NativeWS] the signalling URL '" + url +
                    "' has no usable host/port - not connecting. Fix --signaling-url.",
                __FILE__, __LINE__);
    if (NodeEvents* w = window) w->notifyConnectionState(false, "Signalling URL is invalid");
    // Retrying cannot help, since the URL was read once above. The thread stays and keeps beating,
    // so that it does not look dead, until the node stops.
    while (running.load()) {
      loopBeatMs.store(liveClockMs());
      markStage("no valid signalling URL");
      if (!threads.sleepFor(timings.badUrlBeatMs)) break;
    }
    return;
  }

  while (running.load()) {
    if (activation() != 1) {
      parkWhileInactive();
      continue;
    }
    lastParkAnnouncement = -1;

    std::string shop;
    std::uint64_t gen = 0;
    {
      // Shop and generation are copied under one lock so that they belong to the same sign-in;
      // attemptConnection relies on the pair to notice a later change.
      std::lock_guard<std::mutex> lk(stateMutex);
      shop = outletCode;
      gen = generation;
    }

    if (webSocket.connected.load() && static_cast<std::int64_t>(gen) != connectedGeneration) {
      Logger::log(Logger::INFO, "[NativeWS] the sign-in changed; reconnecting as the current shop", __FILE__, __LINE__);
      webSocket.close();
    }

    // Read again, not remembered from the test above, so a connection just closed for a changed
    // sign-in can be replaced in this same pass.
    if (webSocket.connected.load()) {
      keepAlive();
    } else {
      // False comes only when the node is stopping, so the loop is left without another attempt.
      if (!waitOutDisplacement(shop)) return;
      attemptConnection(shop, gen, ep.host, ep.port, ep.useTls);
    }
    endOfPass();
    if (!threads.sleepFor(timings.passMs)) break;
  }
}

void PrinterNodeApp::keepAlive() {
  const std::int64_t now = steadyMs();
  if (now - lastPingMs >= timings.pingMs) {
    lastPingMs = now;
    // A text frame, not a WebSocket ping: the service answers it with "pong".
    webSocket.sendText("ping");
    pingsSent.fetch_add(1);
  }
  // handleWebSocketMessage renews lastActivityMs for every frame, "pong" included, so a quiet but
  // living service stays below the limit. A frame landing after `now` was taken gives a negative
  // silence, which is harmless.
  const std::int64_t silence = now - lastActivityMs.load();
  if (silence > timings.silenceMs) {
    Logger::log(Logger::WARN,
                "[NativeWS] Nothing received for " + std::to_string(silence / 1000) +
                    "s - treating the signaling connection as dead and reconnecting (pings sent=" +
                    std::to_string(pingsSent.load()) + ", pongs seen=" + std::to_string(pongsSeen.load()) +
                    ", frames seen=" + std::to_string(framesSeen.load()) + ")",
                __FILE__, __LINE__);
    markStage("releasing a dead connection");
    // Only closes; the next pass finds the socket down and reconnects.
    webSocket.close();
    markStage("released a dead connection");
    Logger::log(Logger::INFO, "[NativeWS] Dead connection released", __FILE__, __LINE__);
  }
}

// Returns true at once unless the last close carried the displacement code, true after the full
// wait, and false when the node stops meanwhile.
bool PrinterNodeApp::waitOutDisplacement(const std::string& shop) {
  if (webSocket.closeCode.load() != kDisplacedCloseCode) return true;
  std::string reason;
  {
    std::lock_guard<std::mutex> lk(webSocket.closeReasonMutex);
    reason = webSocket.closeReason;
  }
  Logger::log(Logger::ERROR,
              "[NativeWS] ANOTHER NODE HAS CLAIMED SHOPCODE '" + shop + "'" +
                  (reason.empty() ? std::string() : " (" + reason + ")") +
                  ". Two nodes cannot serve one shopcode: each evicts the other and neither prints reliably. Give "
                  "this workstation its own shopcode, or stop the other node. Waiting " +
                  std::to_string(timings.conflictStepMs * timings.conflictSteps / 1000) + "s before trying again.",
              __FILE__, __LINE__);
  NodeTelemetry::report("shopcode_conflict", NodeTelemetry::Fields(), false);
  markStage("displaced by another node");
  for (int i = 0; i < timings.conflictSteps; ++i) {
    // The wait is cut into steps so that a stop is noticed early: 30 steps of 1000 ms would make
    // the 30 s announced in the log.
    if (!running.load() || !threads.sleepFor(timings.conflictStepMs) || !running.load()) return false;
  }
  return true;
}

void PrinterNodeApp::attemptConnection(const std::string& shop, std::uint64_t gen, const std::string& host, int port,
                                       bool useTls) {
  std::string status;
  if (!hasDeviceCredentials()) {
    status = "Not set up - open Set Up Printer and sign in";
  } else {
    status = activationStatusLine();
    if (status.empty())
      status = signInRefused.load() ? "Sign-in was refused - open Set Up Printer to sign in again"
                                    : "Connecting to Cloud Signaling...";
  }
  if (NodeEvents* w = window) w->notifyConnectionState(false, status);
  if (!running.load()) return;

  // Percent-encoded, so that a shop code holding "&" or "#" cannot add to or
  // cut the query; a valid code reads the same.
  std::string path = "/api/ws?shopcode=" + percentEncode(shop) + "&role=printer";
  const std::string token = currentAccessToken();
  // The shop was copied at the start of the pass, and the sign-in may have changed since. Going on
  // could pair one shop's code with another's token; returning lets the next pass read both
  // afresh.
  if (activation() != 1 || token.empty() || currentGeneration() != gen) return;
  path += identityProofQuery(shop, token);

  // Logs the fixed path, not `path`, which by now carries the identity proof.
  Logger::log(Logger::INFO,
              std::string("[NativeWS] Connecting to ") + (useTls ? "wss://" : "ws://") + host + ":" +
                  std::to_string(port) + "/api/ws (shop " + shop + ")",
              __FILE__, __LINE__);
  markStage("opening a new connection");
  // Taken before connecting, so that onConnected can tell sessions of the old connection from
  // those that begin on the new one.
  const std::int64_t connectStart = steadyMs();
  connectAttempts.fetch_add(1);

  bool ok = false;
  // An exception let through here would end the whole signalling loop, not just this attempt.
  try {
    ok = webSocket.connect(host, port, path, useTls, token);
  } catch (const std::exception& e) {
    Logger::log(Logger::ERROR,
                std::string("[NativeWS] connect threw: ") + e.what() + " - treating as a failed attempt and retrying",
                __FILE__, __LINE__);
    ok = false;
  } catch (...) {
    Logger::log(Logger::ERROR,
                "[NativeWS] connect threw a non-standard exception - treating as a failed attempt and retrying",
                __FILE__, __LINE__);
    ok = false;
  }

  if (!ok) {
    // The refused token is invalidated so the next attempt does not reuse it, and the flag changes
    // the status line shown until a connection succeeds.
    if (webSocket.httpStatus == 401) {
      signInRefused.store(true);
      if (!token.empty()) invalidateAccessToken(token);
    }
    threads.sleepFor(timings.failPauseMs);
    return;
  }
  onConnected(shop, gen, connectStart);
}

void PrinterNodeApp::onConnected(const std::string& shop, std::uint64_t gen, std::int64_t connectStartMs) {
  signInRefused.store(false);
  markStage("connected");
  // Stores the generation this attempt was made for, not the current one: if the sign-in changed
  // while connecting, the next pass sees the difference and closes.
  connectedGeneration = static_cast<std::int64_t>(gen);
  Logger::log(Logger::INFO, "[NativeWS] Connected to signaling for shop '" + shop + "'", __FILE__, __LINE__);

  dropRelaySessionsBefore(connectStartMs);
  NodeTelemetry::flushDeferred();
  if (NodeEvents* w = window) {
    w->notifyConnectionState(true, "Connected to Outlet: " + shop);
    w->notifyStagedPaymentRecheck();
  }
  {
    std::lock_guard<std::mutex> lk(outboxMutex);
    if (outbox) outbox->notifyReconnect();
  }
  requestReconcile();

  const std::int64_t now = steadyMs();
  // Without this restart the time spent offline would count as silence, and keepAlive could close
  // the new connection on its first pass.
  lastActivityMs.store(now);
  lastPingMs = now;
  pingsSent.store(0);
  pongsSeen.store(0);
  framesSeen.store(0);

  // Sent unasked, because sendWebSocketMessage drops messages while the socket is down.
  sendPrinterList();
}

void PrinterNodeApp::endOfPass() {
  const bool connected = webSocket.connected.load();
  if (!connected) {
    markStage("waiting to retry");
    Logger::log(Logger::WARN, "[NativeWS] Reconnect attempt failed; retrying in 2s", __FILE__, __LINE__);
  }

  // Shared by every run of the loop in the process; the first pass flushes
  // at once.
  static std::atomic<std::int64_t> lastLedgerFlushMs{0};
  const std::int64_t now = steadyMs();
  std::int64_t last = lastLedgerFlushMs.load();
  // With a gap of 60000 and a last flush at 100000, 160000 is too early and 160001 flushes. The
  // exchange lets one caller win if two runs get here together.
  if ((last == 0 || now - last > timings.journalFlushGapMs) && lastLedgerFlushMs.compare_exchange_strong(last, now)) {
    // Runs on a worker so that a slow flush does not hold up the loop's beat.
    startWorker([this] { flushJobJournal(true); }, "tw-journal");
  }

  // The uploads' own clock (the steady clock; tests move it).
  sweepIdleTransfers(E2EE::clockMs());
  if (webrtc) webrtc->closeUnconnected();

  markStage(webSocket.connected.load() ? "connected" : "waiting to retry");
  // Beats last, so a pass stuck in any step above leaves the beat old.
  loopBeatMs.store(liveClockMs());
}

// Ends everything held for the current shop, relay and peer uploads alike, whereas
// dropRelaySessionsBefore takes only older relay ones.
void PrinterNodeApp::dropShopConnections() {
  webSocket.close();
  if (webrtc) webrtc->closeAll();
  std::map<std::string, TransferState> taken;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    taken.swap(transfers);
  }
  // After the lock: the budget is free already, the bytes go now.
  for (auto& kv : taken) wipeBuffer(kv.second.buffer);
  // The largest possible time makes the age test cover the keys whatever their creation time.
  E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max());
  pruneE2eeOwners();
  shopDrops.fetch_add(1);
}

void PrinterNodeApp::dropRelaySessionsBefore(std::int64_t tMs) {
  std::vector<TransferState> taken;
  {
    std::lock_guard<std::mutex> lk(transfersMutex);
    for (auto it = transfers.begin(); it != transfers.end();) {
      // handleRelayFrame names relay peers "ws-" plus the session; other uploads do not depend on
      // this socket and stay. With tMs 5000, one created at 4999 goes and one at 5000 stays.
      if (it->first.compare(0, 3, "ws-") == 0 && it->second.createdMs < tMs) {
        taken.push_back(std::move(it->second));
        // The state is moved out before its entry is erased, and erase returns the next valid
        // iterator. The buffers are wiped after the lock is released.
        it = transfers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TransferState& t : taken) wipeBuffer(t.buffer);
  const std::size_t keys = E2EE::instance().forgetCreatedBefore(tMs).size();
  pruneE2eeOwners();
  if (!taken.empty() || keys != 0) {
    Logger::log(Logger::INFO,
                "[TRANSFER] reconnected: dropped " + std::to_string(taken.size()) +
                    " half-received relay upload(s) and " + std::to_string(keys) +
                    " relay key(s) from the old connection",
                __FILE__, __LINE__);
  }
}
