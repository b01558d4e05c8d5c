// Access tokens and the refresh rotation: one usable token handed out, renewed
// five minutes before its end, and the refresh token spent safely when replies
// get lost. Each refresh spends the token under a rotation id that is sealed
// to disk before the request leaves; an unanswered refresh goes again with the
// same token and id, which the service honours for 10 minutes.
#include "core/printer_node_app.h"

#include <QCryptographicHash>

#include <algorithm>

#include "core/json_text.h"
#include "core/node_events.h"
#include "foundation/base64.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "net/http_fetch.h"

namespace {

constexpr std::int64_t kRenewMarginMs = 300000;
// Refusals closer together than these 30 minutes count as repeats and lengthen the back-off.
constexpr std::int64_t kRefusalRepeatWindowMs = 1800000;
constexpr std::uint64_t kTokenReplyLimit = 4096;
constexpr int kTokenTimeoutMs = 20000;
// The refusal count stops here, and with it the growth of the back-off.
constexpr int kMaxRefusals = 5;

// A whole number of seconds written as a JSON number or string; false for
// anything else (missing, fractional, signed, absurdly long).
bool wholeSeconds(const std::string& text, std::int64_t* seconds) {
  // Twelve digits at most keep the later arithmetic in range: 999999999999 seconds times 1000 is
  // about 10^15 milliseconds, far below the 64-bit limit. The output is written only on success.
  if (text.empty() || text.size() > 12) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *seconds = v;
  return true;
}

}  // namespace

// The first 16 hex digits, 64 bits of the hash, let the rotation record say which token it belongs
// to without containing the token.
std::string PrinterNodeApp::refreshTokenRef(const std::string& token) {
  return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256)
      .toHex()
      .left(16)
      .toStdString();
}

// Packs the hex event id more tightly: six hex digits become three bytes, and those become four
// URL-safe characters. The alphabet has no space, which the sealed record uses to separate the id
// from the token reference.
std::string PrinterNodeApp::newRotationId() {
  const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(newOutboxEventId()));
  return base64::encodeUrl(reinterpret_cast<const unsigned char*>(raw.constData()),
                           static_cast<std::size_t>(raw.size()));
}

// A transport set here replaces the HTTP request in refreshOnce; it returns the status and the
// reply body, with status 0 for no answer. It is read without a lock, so set it before a refresh
// can run.
void PrinterNodeApp::setTokenTransport(std::function<std::pair<int, std::string>(const std::string& body)> transport) {
  tokenTransport = std::move(transport);
}

// The caller holds stateMutex. An unanswered rotation blocks the token even while it is fresh,
// which sends currentAccessToken on to the refresh path to settle that rotation first.
bool PrinterNodeApp::tokenServableLocked(std::int64_t now) const {
  if (accessToken.empty() || rotationUnanswered) return false;
  if (!accessTokenFresh(now, accessObtainedAt, accessExpiresAt, kRenewMarginMs)) return false;
  // A refused token is still handed out until its back-off is over.
  return !tokenRefused || !credGapElapsed(now, refusedAtMs, backoffUntilMs - refusedAtMs);
}

// Returns a token or an empty string. The quick path needs only stateMutex; the slow path lets one
// thread at a time refresh and may block for the length of a request.
std::string PrinterNodeApp::currentAccessToken() {
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    if (activationState != 1) return std::string();
    if (tokenServableLocked(credClockMs())) return accessToken;
  }
  std::string result;
  RefreshOutcome outcome = RefreshOutcome::Failed;
  std::uint64_t gen = 0;
  {
    // Locks are taken in the order refreshMutex, activationMutex, stateMutex throughout this path;
    // another order could deadlock.
    std::lock_guard<std::mutex> refresh(refreshMutex);
    const std::int64_t now = credClockMs();
    std::string kept;
    bool mayBackOff = false;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      if (activationState != 1) return std::string();
      // Looked at again because another thread may have finished a refresh while this one waited
      // for refreshMutex; without this, each waiting thread would go on to spend a refresh token.
      if (tokenServableLocked(now)) return accessToken;
      const bool fresh =
          !accessToken.empty() && accessTokenFresh(now, accessObtainedAt, accessExpiresAt, kRenewMarginMs);
      // The fallback while no new token can be had: still within its time, though possibly refused
      // or held back by an unanswered rotation. It stays empty when the old token is due for
      // renewal.
      if (fresh) kept = accessToken;
      mayBackOff = fresh && tokenRefused && !rotationUnanswered;
    }
    // Too soon after the last attempt, so the caller gets the fallback, perhaps empty, and no
    // request is made.
    if (!credGapElapsed(now, lastRefreshAttemptMs, refreshRetryGapMs(failedRefreshes.load()))) return kept;
    // Noted before the request, so that a failed attempt also starts the gap.
    lastRefreshAttemptMs = now;
    int status = 0;
    outcome = refreshOnce(&gen, &status);
    if (outcome == RefreshOutcome::Failed) {
      const int failures = failedRefreshes.fetch_add(1) + 1;
      Logger::log(Logger::WARN,
                  std::string("[Device] ") + (kept.empty() ? "no access token yet" : "keeping the current access token") +
                      "; next token refresh in " + std::to_string(refreshRetryGapMs(failures) / 1000) + "s",
                  __FILE__, __LINE__);
      // Status 0 means nothing was sent or no answer came, which says nothing about the token, so
      // the longer back-off needs a real status.
      if (mayBackOff && status != 0) {
        // The service answered, and still would not take the token: the
        // cause is not its age, so wait longer before asking again.
        std::int64_t backoff = -1;
        {
          std::lock_guard<std::mutex> lk(stateMutex);
          // stateMutex was free during the request. The back-off is recorded only if the sign-in
          // is still the one that was refreshed and its token is still marked as refused.
          if (generation == gen && tokenRefused) {
            refusalCount = std::min(refusalCount + 1, kMaxRefusals);
            refusedAtMs = now;
            backoffUntilMs = now + refusalBackoffMs(refusalCount);
            // Logged only when the count changes, so staying at the maximum does not repeat the
            // warning; backoff remains -1 when there is nothing to log.
            if (refusalCount != loggedRefusalCount) {
              loggedRefusalCount = refusalCount;
              backoff = backoffUntilMs - refusedAtMs;
            }
          }
        }
        if (backoff >= 0) {
          Logger::log(Logger::WARN,
                      "[Device] the refresh a refused access token asked for failed too; next refresh in " +
                          std::to_string(backoff / 60000) + " min",
                      __FILE__, __LINE__);
        }
      }
      result = kept;
    } else {
      failedRefreshes.store(0);
      // After a revocation or suspension the result stays empty, so the old token is not handed
      // out even if it was still fresh.
      if (outcome == RefreshOutcome::Refreshed) {
        std::lock_guard<std::mutex> lk(stateMutex);
        result = accessToken;
      }
    }
  }
  // Called with refreshMutex released, so deactivation and the window's notifications do not run
  // under it.
  applyRefreshOutcome(outcome, gen);
  return result;
}

// Marks the token as refused but does not refresh it; the next currentAccessToken call does that
// once the back-off is over. An empty argument means the caller does not say which token was
// refused.
void PrinterNodeApp::invalidateAccessToken(const std::string& presented) {
  tokenInvalidations.fetch_add(1);
  // The next refresh waits at most the shortest gap.
  failedRefreshes.store(0);
  std::int32_t logCount = -1;
  std::int64_t backoff = 0;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    // A late refusal of a token that has since been replaced must not mark its successor, and
    // several requests refused with the same token count once.
    if (accessToken.empty() || (!presented.empty() && presented != accessToken) || tokenRefused) return;
    const std::int64_t now = credClockMs();
    // Refused at minute 0, renewed, and refused again at minute 10, the count goes from 0 to 1. A
    // further refusal at minute 50 comes 40 minutes later and starts again at 0.
    if (credGapElapsed(now, lastRefusalMs, kRefusalRepeatWindowMs))
      refusalCount = 0;
    else
      refusalCount = std::min(refusalCount + 1, kMaxRefusals);
    lastRefusalMs = now;
    tokenRefused = true;
    refusedAtMs = now;
    backoffUntilMs = now + refusalBackoffMs(refusalCount);
    if (refusalCount != loggedRefusalCount) {
      loggedRefusalCount = refusalCount;
      logCount = refusalCount;
      backoff = backoffUntilMs - refusedAtMs;
    }
  }
  if (logCount == 0) {
    Logger::log(Logger::WARN,
                "[Device] the server refused our access token (cause unknown); refreshing it once, and keeping it "
                "until then",
                __FILE__, __LINE__);
  } else if (logCount > 0) {
    Logger::log(Logger::WARN,
                "[Device] the server refused a recently refreshed access token again, so the cause is not its age; "
                "next refresh in " +
                    std::to_string(backoff / 60000) + " min",
                __FILE__, __LINE__);
  }
}

// Makes one attempt: copies the credentials, records the rotation, sends, then stores the new
// pair. Both callers hold refreshMutex, so two attempts never share a rotation. gen must not be
// null; it receives the generation the credentials belong to, by which callers discard results of
// an earlier sign-in.
PrinterNodeApp::RefreshOutcome PrinterNodeApp::refreshOnce(std::uint64_t* gen, int* httpStatus) {
  if (httpStatus) *httpStatus = 0;
  std::string device, refresh, outlet;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    device = deviceId;
    refresh = deviceRefreshToken;
    outlet = outletCode;
    *gen = generation;
  }
  if (device.empty() || refresh.empty()) return RefreshOutcome::Failed;
  const std::string origin = apiOrigin();
  if (origin.empty()) return RefreshOutcome::Failed;

  // The rotation: resent with the same id while it spends the same token,
  // else a new id, sealed before anything is sent.
  const std::string ref = refreshTokenRef(refresh);
  std::string id;
  {
    // Held across the change in memory and the sealed write, so that the two stay together;
    // stateMutex is released before the disk is touched.
    std::lock_guard<std::mutex> activationLock(activationMutex);
    bool resend = false;
    bool wasUnanswered = false;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      // The sign-in may have changed since the credentials were copied; going on would record a
      // rotation for a token no longer in use.
      if (generation != *gen) return RefreshOutcome::Failed;
      if (!rotationId.empty() && rotationTokenRef == ref) {
        resend = true;
        wasUnanswered = rotationUnanswered;
      } else {
        rotationId = newRotationId();
        rotationTokenRef = ref;
      }
      // Set before sending. Until an answer arrives, it cannot be known whether the service has
      // already spent the token.
      rotationUnanswered = true;
      id = rotationId;
    }
    if (resend) {
      if (wasUnanswered) {
        Logger::log(Logger::INFO,
                    "[Device] resending token refresh " + id + " with the same token (the last attempt got no answer)",
                    __FILE__, __LINE__);
      }
    } else if (!storeSealed("rotationInFlight", id + " " + ref)) {
      // Unrecorded, a refresh whose answer is lost would be spent again
      // under a new id after a restart, and refused: nothing goes until the
      // record is stored (a full disk has room again), and the id is
      // forgotten, for nothing was sent under it.
      {
        std::lock_guard<std::mutex> lk(stateMutex);
        if (generation == *gen && rotationId == id) {
          rotationId.clear();
          rotationTokenRef.clear();
          // Nothing was sent, so no answer is outstanding, and a token that is still fresh may be
          // served again.
          rotationUnanswered = false;
        }
      }
      Logger::log(Logger::WARN,
                  "[Device] could not record token refresh " + id +
                      " before sending it; nothing was sent, and it is tried again later",
                  __FILE__, __LINE__);
      return RefreshOutcome::Failed;
    }
  }

  // The body and the identity offer are given the same text of the token, cut at 200 characters.
  const std::string spent = refresh.substr(0, 200);
  std::string body = "{\"device_id\":\"" + jsonString(device, 64) + "\",\"refresh_token\":\"" +
                     jsonString(spent, 200) + "\"";
  if (!id.empty()) body += ",\"rotation_id\":\"" + jsonString(id, 64) + "\"";
  // The identity is offered with each refresh until it is registered for this device. The closing
  // brace is added last because these fields are optional.
  if (!identityRegisteredFor(device)) body += identityOfferFields(outlet, spent);
  body += "}";

  int status = 0;
  bool success = false;
  std::string reply;
  std::string error;
  if (tokenTransport) {
    const std::pair<int, std::string> answer = tokenTransport(body);
    status = answer.first;
    reply = answer.second;
    success = status >= 200 && status <= 299;
  } else {
    const HttpFetch::Result r = HttpFetch::post(origin + "/api/node/token", body, "application/json",
                                                kTokenReplyLimit, kTokenTimeoutMs, std::string(), stopCheck());
    status = r.status;
    reply = r.body;
    success = r.ok;
    error = r.error;
  }
  if (httpStatus) *httpStatus = status;

  // rotationUnanswered stays true here, so the next attempt finds the same token reference and
  // resends under the same id.
  if (status == 0 && !success) {
    Logger::log(Logger::WARN,
                "[Device] token refresh " + id + " failed: " + (error.empty() ? std::string("no answer") : error) +
                    "; the same token and id go again",
                __FILE__, __LINE__);
    return RefreshOutcome::Failed;
  }
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    // An answer of any status ends the uncertainty, even an HTTP 500. The id is kept, so a later
    // attempt for the same token still reuses it.
    if (generation == *gen) rotationUnanswered = false;
  }

  if (success) {
    const std::string newRefresh = getJsonValue(reply, "refresh_token");
    const std::string newAccess = getJsonValue(reply, "access_token");
    std::int64_t seconds = 0;
    // A pair without a lifetime is never stored: the same token and id go
    // again.
    if (newRefresh.empty() || newAccess.empty() || !wholeSeconds(getJsonValue(reply, "expires_in"), &seconds)) {
      Logger::log(Logger::WARN,
                  "[Device] token refresh " + id + " failed: the reply lacks a token or a whole-second lifetime; the "
                  "same token and id go again",
                  __FILE__, __LINE__);
      return RefreshOutcome::Failed;
    }
    std::lock_guard<std::mutex> activationLock(activationMutex);
    bool stale = false;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      stale = generation != *gen;
      // The pair, its times and the rotation change under one lock, so a reader cannot see the new
      // access token with the old expiry.
      if (!stale) {
        deviceRefreshToken = newRefresh;
        accessToken = newAccess;
        accessObtainedAt = credClockMs();
        // A lifetime of 3600 seconds ends 3600000 ms after the reply was handled; with the
        // five-minute margin, renewal is due from minute 55.
        accessExpiresAt = accessObtainedAt + seconds * 1000;
        rotationId.clear();
        rotationTokenRef.clear();
        rotationUnanswered = false;
        // The refusal count is left as it is, so a refusal of this new token soon afterwards is
        // recognised as a repeat.
        tokenRefused = false;
      }
    }
    if (stale) {
      Logger::log(Logger::INFO, "[Device] a token refresh finished after the sign-in changed; discarded", __FILE__,
                  __LINE__);
      return RefreshOutcome::Failed;
    }
    // The record goes only once its successor is on disk: otherwise a
    // restart would spend the old token under a new id and be refused.
    if (storeSealed("deviceRefresh", newRefresh)) {
      eraseSealed("rotationInFlight");
    } else if (loadSealed("rotationInFlight", nullptr) == id + " " + ref) {
      Logger::log(Logger::ERROR,
                  "[Device] could not store the new refresh token; the token refresh record is kept so that a "
                  "restart resends it within the server's grace",
                  __FILE__, __LINE__);
    } else {
      // The record could not be stored before the request either: a restart
      // would spend the old token under a new id and be refused.
      Logger::log(Logger::ERROR,
                  "[Device] could not store the new refresh token, and no record of token refresh " + id +
                      " is stored either; a restart before a later refresh is stored will need a sign-in",
                  __FILE__, __LINE__);
    }
    // activationMutex is still held here, as it is until this branch returns.
    noteIdentityReply(reply, device, "token refresh");
    return RefreshOutcome::Refreshed;
  }
  if (status == 401) {
    Logger::log(Logger::ERROR,
                "[Device] " + jobRef(device) +
                    " was REFUSED and is no longer valid: the server refused this computer's credentials (a lost "
                    "reply, a copy of them elsewhere, or removal in the partner portal); refresh " +
                    id,
                __FILE__, __LINE__);
    // The caller passes this to applyRefreshOutcome, which deactivates the node.
    return RefreshOutcome::Revoked;
  }
  if (status == 403) {
    Logger::log(Logger::WARN, "[Device] " + jobRef(device) + " belongs to a suspended account; credentials kept",
                __FILE__, __LINE__);
    // The refresh token and the rotation id stay in place, so refreshing can continue once the
    // account is reinstated.
    return RefreshOutcome::AccountSuspended;
  }
  Logger::log(Logger::WARN,
              "[Device] token refresh " + id + " failed: HTTP " + std::to_string(status) + " (" +
                  std::to_string(reply.size()) + " bytes); the same token and id go again",
              __FILE__, __LINE__);
  return RefreshOutcome::Failed;
}

// Carries out what a refresh learned about the account. It takes stateMutex itself, so the caller
// must not hold it, and it ignores an outcome that belongs to an earlier sign-in.
void PrinterNodeApp::applyRefreshOutcome(RefreshOutcome outcome, std::uint64_t gen) {
  if (outcome == RefreshOutcome::Failed || currentGeneration() != gen) return;
  if (outcome == RefreshOutcome::Revoked) {
    deactivate(InactiveReason::revoked);
    return;
  }
  if (outcome == RefreshOutcome::AccountSuspended) {
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      // Only a serving node moves to the suspended state 2; a repeated 403 changes nothing and
      // notifies nobody.
      if (activationState != 1) return;
      activationState = 2;
      accessToken.clear();
      accessExpiresAt = 0;
    }
    suspendedSinceMs.store(steadyMs());
    Logger::log(Logger::WARN, "[Identity] the partner account is suspended; not serving until it is reinstated",
                __FILE__, __LINE__);
    // The connection is closed and the waiters woken after stateMutex is released, when they can
    // already see the new state.
    webSocket.close();
    wakeActivationWaiters();
    if (NodeEvents* w = window) {
      w->notifyConnectionState(false, suspendedStatusLine());
      w->notifyActivationChanged(false, suspendedStatusLine());
    }
    return;
  }
  std::string outlet;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    // An ordinary refresh of a serving node ends here. Only a suspended one goes back to state 1
    // and announces it.
    if (activationState != 2) return;
    activationState = 1;
    outlet = outletCode;
  }
  Logger::log(Logger::INFO, "[Identity] the account is no longer suspended; serving shop '" + outlet + "' again",
              __FILE__, __LINE__);
  wakeActivationWaiters();
  if (NodeEvents* w = window) w->notifyActivationChanged(true, std::string());
}

// Refreshes at once, without the retry gap and whatever the activation state. That lets a
// suspended node find out that it is reinstated, since currentAccessToken returns early in that
// state.
bool PrinterNodeApp::refreshAccess() {
  RefreshOutcome outcome = RefreshOutcome::Failed;
  std::uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> refresh(refreshMutex);
    // Recorded here too, so the gap in currentAccessToken also counts from this attempt.
    lastRefreshAttemptMs = credClockMs();
    outcome = refreshOnce(&gen, nullptr);
    // A revocation or suspension is an answer, not a failed attempt, so it resets the count that
    // sets the retry gap.
    if (outcome == RefreshOutcome::Failed)
      failedRefreshes.fetch_add(1);
    else
      failedRefreshes.store(0);
  }
  applyRefreshOutcome(outcome, gen);
  return outcome == RefreshOutcome::Refreshed;
}
