// The node's signalling side. This build holds no signalling connection: the
// signalling thread parks while the node serves no outlet and otherwise only
// waits, the supervisor and the watchdog only wait, and a message that
// arrives is only counted.
#include "core/printer_node_app.h"

#include "core/node_events.h"
#include "foundation/logger.h"
#include "platform/tick_clock.h"

namespace {

constexpr std::int64_t kPassMs = 2000;
constexpr std::int64_t kParkMs = 2000;
constexpr std::int64_t kSupervisorPeriodMs = 15000;
constexpr std::int64_t kWatchdogPeriodMs = 5000;

}  // namespace

// The beat is stored before the loop is entered, so its age counts from this thread's start.
// signallingAlive drops only once connectSignaling has returned, whether the loop ended or the
// entry was refused.
void PrinterNodeApp::signallingThreadMain() {
  signallingAlive.store(true);
  loopBeatMs.store(liveClockMs());
  connectSignaling();
  signallingAlive.store(false);
}

void PrinterNodeApp::connectSignaling() {
  bool expected = false;
  // The exchange lets one thread in at a time. A refused caller returns without clearing
  // loopEntered, since the flag belongs to the thread inside.
  if (!loopEntered.compare_exchange_strong(expected, true)) {
    Logger::log(Logger::ERROR,
                "[NativeWS] a second thread tried to enter the signalling loop while one is already in it - refusing. "
                "The node stays on the connection the first thread owns; nothing is lost. If this repeats, the "
                "supervisor is mis-diagnosing a stalled thread as a dead one.",
                __FILE__, __LINE__);
    return;
  }
  while (running.load()) {
    if (activation() != 1) {
      parkWhileInactive();
      continue;
    }
    // Forgets the last announced reason, so that a node which was active and parks again for the
    // same reason tells the log and the window once more.
    lastParkAnnouncement = -1;
    markStage("waiting to retry");
    loopBeatMs.store(liveClockMs());
    if (!threads.sleepFor(kPassMs)) break;
  }
  // Both ways out of the loop come through here; without it a later start() would find its new
  // thread refused.
  loopEntered.store(false);
}

void PrinterNodeApp::parkWhileInactive() {
  std::int32_t state = 0;
  std::int32_t reason = 0;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = inactiveReasonCode;
  }
  // Suspension gets the code 100 whatever the stored reason. With state 0 and reason 3 the first
  // pass announces 3, later passes stay silent, and a change to state 2 announces 100.
  const std::int32_t announce = state == 2 ? 100 : reason;
  if (announce != lastParkAnnouncement) {
    lastParkAnnouncement = announce;
    const std::string line = activationStatusLine();
    const std::string word =
        state == 2 ? std::string("account_suspended") : inactiveReasonName(static_cast<InactiveReason>(reason));
    Logger::log(Logger::INFO, "[NativeWS] not connecting: " + word, __FILE__, __LINE__);
    if (NodeEvents* w = window) w->notifyConnectionState(false, line);
  }
  markStage(state == 2 ? "inactive: account suspended" : "inactive: not signed in");
  loopBeatMs.store(liveClockMs());

  std::unique_lock<std::mutex> lk(activationWaitersMutex);
  // The predicate is checked before waiting and at each wake, so a stop or an activation that came
  // first costs no delay. Otherwise the wait ends after 2000 ms and the caller's loop judges
  // again.
  activationWaiters.wait_for(lk, std::chrono::milliseconds(kParkMs),
                             [this] { return !running.load() || activation() == 1; });
}

void PrinterNodeApp::supervisorLoop() {
  while (running.load()) {
    if (!threads.sleepFor(kSupervisorPeriodMs)) break;
  }
}

void PrinterNodeApp::watchdogLoop() {
  while (running.load()) {
    if (!threads.sleepFor(kWatchdogPeriodMs)) break;
  }
}

void PrinterNodeApp::sendWebSocketMessage(const std::string& text) {
  // An installed hook takes the message whole: the socket is neither checked nor used.
  if (sendHook) {
    sendHook(text);
    return;
  }
  if (webSocket.connected.load()) webSocket.sendText(text);
  // Otherwise dropped: phones ask again when the node is back.
}

void PrinterNodeApp::handleWebSocketMessage(const std::string&, const std::vector<unsigned char>&, bool) {
  framesSeen.fetch_add(1);
  lastActivityMs.store(platform::monotonicMs());
}
