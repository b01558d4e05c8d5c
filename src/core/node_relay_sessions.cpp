// The node's side of the relay sessions: the answer to a phone's E2EE_HELLO
// and the table of which phone opened each relay transfer, so only that
// phone may re-key a live transfer.
#include <QJsonObject>

#include <algorithm>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "core/relay_policy.h"
#include "foundation/json_reader.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "identity/node_identity_key.h"

namespace {

constexpr std::uint64_t kIdLimit = 64;
constexpr std::uint64_t kSenderLimit = PrinterNodeApp::kSenderIdBytesMax;

using json_reader::stringMember;

// A session whose upload took bytes this recently is moving it; a phone
// keeps up to kMovingKept moving sessions whoever else wants one.
constexpr std::int64_t kMovingMs = 30000;
constexpr std::size_t kMovingKept = 4;

// With the table full, the session that gives way to a sender: among the
// sessions of the phones holding more than the sender, one that is not
// moving an upload its phone may keep, of the phone holding the most, idle
// longest. "" when none. Owners mutex held, owners pruned.
std::string sessionToShare(const std::map<std::string, std::string>& owners,
                           const std::map<std::string, E2EE::Use>& uses, const std::string& from,
                           std::int64_t nowMs) {
  std::map<std::string, std::size_t> held;
  for (const auto& kv : owners) ++held[kv.second];
  const std::size_t own = held[from];
  std::string victim;
  std::size_t victimHeld = 0;
  std::int64_t oldest = 0;
  for (const auto& kv : owners) {
    auto use = uses.find(kv.first);
    const std::size_t n = held[kv.second];
    if (use == uses.end() || n <= own) continue;
    const bool moving = use->second.progressed >= 0 && nowMs - use->second.progressed <= kMovingMs;
    if (moving && n <= kMovingKept) continue;
    if (victim.empty() || n > victimHeld || (n == victimHeld && use->second.lastUsed < oldest)) {
      victim = kv.first;
      victimHeld = n;
      oldest = use->second.lastUsed;
    }
  }
  return victim;
}

std::string refusal(const std::string& transferId, const std::string& from) {
  std::string text = "{\"type\":\"E2EE_FAILED\",\"transferId\":\"" + jsonString(transferId, kIdLimit) + "\"";
  if (!from.empty()) text += ",\"target\":\"" + jsonString(from, kSenderLimit) + "\"";
  return text + "}";
}

// Drops the owners whose transfers have no session (owners mutex held).
void pruneOwnersLocked(std::map<std::string, std::string>& owners) {
  const E2EE& table = E2EE::instance();
  for (auto it = owners.begin(); it != owners.end();) {
    if (table.hasKey(it->first))
      ++it;
    else
      it = owners.erase(it);
  }
}

}  // namespace

int PrinterNodeApp::judgeE2eeHello(const std::string& owner, bool live, const std::string& from) {
  if (from.empty()) return 1;
  if (!live) return 0;
  return owner == from ? 0 : 2;
}

std::string PrinterNodeApp::e2eeReadyMessage(const std::string& transferId, const std::string& phonePublicKey,
                                             const std::string& nodePublicKey, const std::string& from) const {
  std::string text = "{\"type\":\"E2EE_READY\",\"transferId\":\"" + jsonString(transferId, kIdLimit) +
                     "\",\"pub\":\"" + jsonString(nodePublicKey, kIdLimit * 2) + "\"";
  if (!from.empty()) text += ",\"target\":\"" + jsonString(from, kSenderLimit) + "\"";
  const std::string outlet = shopcode();
  if (!outlet.empty()) {
    const std::string sig =
        identitySigFragment(IdentityKey::e2eeReady(outlet, transferId, phonePublicKey, nodePublicKey));
    if (!sig.empty()) text += "," + sig;
  }
  return text + "}";
}

void PrinterNodeApp::handleE2eeHello(const std::string& text) {
  // Only top-level members count: a "from" nested in another member is the
  // phone's own text, not the relay's stamp.
  QJsonObject msg;
  json_reader::readObject(text, &msg);
  const std::string transferId = stringMember(msg, "transferId");
  const std::string pub = stringMember(msg, "pub");
  const std::string from = stringMember(msg, "from");
  if (transferId.empty() || pub.empty()) {
    TW_LOG_LIMITED(WARN, std::string("[E2EE] malformed E2EE_HELLO — ignoring"));
    return;
  }
  const std::string failed = refusal(transferId, from);
  if (!E2EE::validTransferId(transferId)) {
    logRelayPolicy(true, "refused an E2EE_HELLO whose transferId is not 8 lowercase hex characters");
    if (!from.empty()) sendWebSocketMessage(failed);
    return;
  }
  E2EE& table = E2EE::instance();
  std::string nodeKey;
  std::string shared, sharedOwner;  // the session that gave way, and its phone
  {
    // Held across the judgement and the key agreement: HELLOs are handled
    // one at a time. Owners before the table, never the other way round.
    std::unique_lock<std::mutex> lk(sessionOwnersMutex);
    pruneOwnersLocked(sessionOwners);
    const auto found = sessionOwners.find(transferId);
    const std::string owner = found == sessionOwners.end() ? std::string() : found->second;
    const bool live = table.hasKey(transferId);
    switch (judgeE2eeHello(owner, live, from)) {
      case 1:
        lk.unlock();
        TW_LOG_LIMITED(WARN, std::string("[E2EE] E2EE_HELLO with no sender id — ignoring"));
        return;
      case 2:
        lk.unlock();
        logRelayPolicy(true, "refused an E2EE_HELLO for a transfer another phone already holds");
        sendWebSocketMessage(failed);
        return;
      default:
        break;
    }
    // A key agreement is the costly part of a HELLO: each phone gets a few
    // at once, then one a second, re-keys included.
    const std::int64_t now = E2EE::clockMs();
    if (!helloRate.admit(from, now)) {
      lk.unlock();
      logRelayPolicy(true, "refused an E2EE_HELLO: its phone asked for key agreements faster than one a second");
      sendWebSocketMessage(failed);
      return;
    }
    // Phones share the table only when it is full: then a new transfer takes
    // the session idle longest of the phone holding the most, if that is
    // more than this phone holds and it is not moving an upload its phone
    // may keep; otherwise the table refuses it. Sessions change hands at a
    // bounded rate, however many new phones ask.
    // Only for a key that can be agreed: a HELLO that cannot get a session
    // takes none from another phone either.
    if (!live && table.keyCount() >= E2EE::kMaxSessions && E2EE::usablePhoneKey(pub)) {
      shared = sessionToShare(sessionOwners, table.uses(), from, now);
      if (!shared.empty() && !giveWayRate.admit(now, nullptr)) {
        lk.unlock();
        logRelayPolicy(true, "refused an E2EE_HELLO: the relay sessions are all open and change hands at most once "
                             "a second");
        sendWebSocketMessage(failed);
        return;
      }
      if (!shared.empty()) {
        sharedOwner = sessionOwners[shared];
        table.forget(shared);
        sessionOwners.erase(shared);
      }
    }
    nodeKey = table.handleHello(transferId, pub);
    if (!nodeKey.empty()) sessionOwners[transferId] = from;
  }
  if (!shared.empty()) {
    logRelayPolicy(true, "a relay session gave way to a new phone: the relay sessions are all open, and its phone "
                         "held the most");
    // Its phone hears of it: the upload it carried ends as busy, or, with
    // none yet, the session is refused.
    if (!endTransferAsBusy("ws-" + shared, "its relay session gave way to a new phone"))
      sendWebSocketMessage(refusal(shared, sharedOwner));
  }
  sendWebSocketMessage(nodeKey.empty() ? failed : e2eeReadyMessage(transferId, pub, nodeKey, from));
}

void PrinterNodeApp::pruneE2eeOwners() {
  std::lock_guard<std::mutex> lk(sessionOwnersMutex);
  pruneOwnersLocked(sessionOwners);
}
