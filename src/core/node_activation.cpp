// Activation state, device credentials and identity of the node. This build
// keeps them in memory only: nothing is read from or written to the settings,
// the node has no identity key, and it comes up never set up.
#include "core/printer_node_app.h"

#include <chrono>

#include "core/node_events.h"
#include "foundation/logger.h"
#include "identity/node_identity_key.h"
#include "jobs/order_number.h"

namespace {

// The credentials activateForTest serves with; never accepted by a service.
constexpr const char kTestDeviceId[] = "selftest-device";
constexpr const char kTestRefreshToken[] = "selftest-refresh-token";
constexpr const char kTestAccessToken[] = "selftest-access-token";
// Thirty minutes: 1800000 ms / 60000.
constexpr std::int64_t kTestAccessLifetimeMs = 1800000;
// The parked signalling loop looks again at least this often.
constexpr std::int64_t kParkMs = 2000;

}  // namespace

void PrinterNodeApp::loadIdentityKey() {
  // No identity key in this build: answers and proofs go out unsigned.
}

// Returns one JSON member without outer braces or a comma, so the caller places it inside an
// object. An empty payload, key, kid or signature gives "", which means no member at all.
std::string PrinterNodeApp::identitySigFragment(const std::string& payload) const {
  std::string key, kid;
  {
    // Key and kid are copied under one lock so that they belong together; signing then runs
    // without holding it.
    std::lock_guard<std::mutex> lk(identityMutex);
    key = identityKey;
    kid = identityKid;
  }
  if (payload.empty() || key.empty() || kid.empty()) return std::string();
  const std::string sig = IdentityKey::sign(key, payload);
  if (sig.empty()) return std::string();
  return "\"idSig\":{\"kid\":\"" + kid + "\",\"sig\":\"" + sig + "\"}";
}

// Only the trimmed shop code from the configuration goes into the classification. Its verdict is
// stored under a single lock, so readers see outlet, state and reason change together.
void PrinterNodeApp::loadStoredIdentity() {
  StoredIdentity stored;
  stored.shopcode = QString::fromStdString(config.shopcode).trimmed().toStdString();
  const StoredIdentityVerdict verdict = classifyStoredIdentity(stored);
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    outletCode = verdict.shopcode;
    priorOutletCode = verdict.hintShopcode;
    activationState = verdict.activation;
    inactiveReasonCode = static_cast<std::int32_t>(verdict.reason);
    pushTelemetryShopLocked();
  }
  if (verdict.activation == 1) {
    Logger::log(Logger::INFO, "[Identity] serving shop '" + verdict.shopcode + "'", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::INFO,
                std::string("[Identity] not serving a shop (") + inactiveReasonName(verdict.reason) +
                    "): nothing is sent until the owner signs in",
                __FILE__, __LINE__);
  }
}

// 1 means serving and 2 suspended; deactivate sets 0. It locks stateMutex, which is not recursive,
// so neither this nor isActive may be called with that mutex held.
int PrinterNodeApp::activation() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return activationState;
}

int PrinterNodeApp::inactiveReason() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return inactiveReasonCode;
}

bool PrinterNodeApp::isActive() const { return activation() == 1; }

bool PrinterNodeApp::hasDeviceCredentials() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return !deviceRefreshToken.empty();
}

// Both activate and deactivate raise this number, so a caller that kept an earlier value can tell
// that the activation changed in between, even if the same shop is served again.
std::uint64_t PrinterNodeApp::currentGeneration() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return generation;
}

std::string PrinterNodeApp::shopcode() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return outletCode;
}

// The shop served before: after deactivate from "A", activating "B" keeps "A" here, while
// activating "A" again clears it.
std::string PrinterNodeApp::priorShopcode() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return priorOutletCode;
}

// Empty only while serving without an identity conflict. The three values are copied under one
// lock and the text is built after it is released.
std::string PrinterNodeApp::activationStatusLine() const {
  std::int32_t state = 0;
  std::int32_t reason = 0;
  bool conflict = false;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = inactiveReasonCode;
    conflict = identityConflict;
  }
  if (state == 1) {
    return conflict ? "This printer's identity doesn't match the one on record. Sign in again to re-register it."
                    : std::string();
  }
  if (state == 2) return suspendedStatusLine();
  return inactiveStatusLine(static_cast<InactiveReason>(reason), std::string(), 0);
}

// Replaces outlet, credentials and refusal bookkeeping in one locked step, so no reader pairs the
// new outlet with the old token. Logging, waking and window calls follow once both locks are
// released.
void PrinterNodeApp::activate(const std::string& outlet, const std::string& newDeviceId,
                              const std::string& refreshToken, const std::string& newAccessToken,
                              std::int64_t accessLifetimeMs) {
  {
    // Taken before stateMutex, as in deactivate; the opposite order in one of them could deadlock
    // the two.
    std::lock_guard<std::mutex> activationLock(activationMutex);
    std::lock_guard<std::mutex> lk(stateMutex);
    ++generation;
    outletCode = outlet;
    deviceId = newDeviceId;
    deviceRefreshToken = refreshToken;
    accessToken = newAccessToken;
    accessObtainedAt = credClockMs();
    // Expiry is on the credClockMs scale: a token obtained at 5000 with a lifetime of 1800000
    // expires at 1805000.
    accessExpiresAt = accessObtainedAt + accessLifetimeMs;
    activationState = 1;
    inactiveReasonCode = 0;
    identityConflict = false;
    rotationId.clear();
    rotationTokenRef.clear();
    rotationUnanswered = false;
    tokenRefused = false;
    refusalCount = 0;
    // -1 differs from the refusal count of 0 set just above.
    loggedRefusalCount = -1;
    lastRefusalMs = 0;
    backoffUntilMs = 0;
    refusedAtMs = 0;
    if (priorOutletCode == outlet) priorOutletCode.clear();
    revokedHint = false;
    pushTelemetryShopLocked();
  }
  signInRefused.store(false);
  suspendedSinceMs.store(0);
  Logger::log(Logger::INFO,
              "[Identity] now serving shop '" + outlet + "' (device " +
                  jobRef(QString::fromStdString(newDeviceId)).toStdString() + ")",
              __FILE__, __LINE__);
  // Must run without stateMutex: the waiters' condition calls activation(), which locks it.
  wakeActivationWaiters();
  if (NodeEvents* w = window) w->notifyActivationChanged(true, std::string());
}

void PrinterNodeApp::activateForTest(const std::string& outlet) {
  activate(outlet, kTestDeviceId, kTestRefreshToken, kTestAccessToken, kTestAccessLifetimeMs);
}

// Stops serving and keeps the reason for the status line. The access token always goes, but the
// device credentials go only for some reasons, so hasDeviceCredentials can stay true afterwards.
void PrinterNodeApp::deactivate(InactiveReason reason) {
  std::string old;
  {
    std::lock_guard<std::mutex> activationLock(activationMutex);
    std::lock_guard<std::mutex> lk(stateMutex);
    ++generation;
    old = outletCode;
    // A second deactivate in a row finds no outlet and leaves the remembered one as it is.
    if (!old.empty()) priorOutletCode = old;
    outletCode.clear();
    accessToken.clear();
    accessExpiresAt = 0;
    // Signing out or being revoked ends the device's registration here, along with any rotation
    // under way; other reasons keep the device id and refresh token.
    if (reason == InactiveReason::signed_out || reason == InactiveReason::revoked) {
      deviceId.clear();
      deviceRefreshToken.clear();
      rotationId.clear();
      rotationTokenRef.clear();
      rotationUnanswered = false;
    }
    tokenRefused = false;
    revokedHint = false;
    activationState = 0;
    inactiveReasonCode = static_cast<std::int32_t>(reason);
    backoffUntilMs = 0;
    refusedAtMs = 0;
    pushTelemetryShopLocked();
  }
  Logger::log(Logger::WARN,
              "[Identity] no longer serving " + (old.empty() ? std::string("a shop") : "shop '" + old + "'") + " (" +
                  inactiveReasonName(reason) + ")",
              __FILE__, __LINE__);
  wakeActivationWaiters();
  const std::string line = inactiveStatusLine(reason, std::string(), 0);
  if (NodeEvents* w = window) {
    w->notifyConnectionState(false, line);
    w->notifyActivationChanged(false, line);
  }
}

// One pass of the signalling loop while not serving: close the socket, announce a changed state
// once, then wait up to kParkMs.
void PrinterNodeApp::parkWhileInactive() {
  // A node that no longer serves keeps no connection open.
  if (webSocket.connected.load()) webSocket.close();

  std::int32_t state = 0;
  std::int32_t reason = 0;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = inactiveReasonCode;
  }
  // Suspension gets its own number, 100, whatever reason is stored, so moving between suspended
  // and inactive is announced again while repeated passes stay quiet.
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
  // Ends early on shutdown or activation. The condition takes stateMutex while
  // activationWaitersMutex is held, so code holding stateMutex must not lock the waiters' mutex.
  activationWaiters.wait_for(lk, std::chrono::milliseconds(kParkMs),
                             [this] { return !running.load() || activation() == 1; });
}

void PrinterNodeApp::wakeActivationWaiters() {
  // Taken and released first, so that a waiter between its check and its
  // wait is not missed.
  { std::lock_guard<std::mutex> lk(activationWaitersMutex); }
  activationWaiters.notify_all();
}

// A token still stored in any state other than 1 is not handed out.
std::string PrinterNodeApp::currentAccessToken() {
  std::lock_guard<std::mutex> lk(stateMutex);
  return activationState == 1 ? accessToken : std::string();
}

void PrinterNodeApp::invalidateAccessToken(const std::string& presented) {
  // No token refresh in this build: the refused token is only marked, and
  // the next attempt presents it again.
  tokenInvalidations.fetch_add(1);
  failedRefreshes.store(0);
  std::lock_guard<std::mutex> lk(stateMutex);
  // An empty presented token counts as the current one. A different one is from before a
  // replacement, so the current token stays unmarked; the two counters above change either way.
  if (accessToken.empty() || (!presented.empty() && presented != accessToken)) return;
  tokenRefused = true;
}

bool PrinterNodeApp::hasIdentityKey() const {
  std::lock_guard<std::mutex> lk(identityMutex);
  return !identityKey.empty() && !identityKid.empty();
}

// Builds a fragment such as "&idp=k1.abc" for kid "k1" and signature "abc". The leading "&" means
// it must follow an existing query parameter; "" when anything needed is absent, so it can be
// appended unconditionally.
std::string PrinterNodeApp::identityProofQuery(const std::string& outlet, const std::string& token) const {
  if (outlet.empty() || token.empty()) return std::string();
  std::string key, kid;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    key = identityKey;
    kid = identityKid;
  }
  if (key.empty() || kid.empty()) return std::string();
  const std::string payload = IdentityKey::wsConnect(outlet, token);
  if (payload.empty()) return std::string();
  const std::string sig = IdentityKey::signUrl(key, payload);
  if (sig.empty()) return std::string();
  return "&idp=" + kid + "." + sig;
}

// Each output named here may be null. Status 0 goes with no request having been made, and the
// unnamed output is left untouched.
bool PrinterNodeApp::claimWithPhone(const QString&, const QString&, const QString&, const QString&,
                                    QString* refusal, QString*, QString* reasonWord, int* httpStatus) {
  if (refusal) *refusal = QStringLiteral("Signing in is not available in this build yet.");
  if (reasonWord) reasonWord->clear();
  if (httpStatus) *httpStatus = 0;
  return false;
}
