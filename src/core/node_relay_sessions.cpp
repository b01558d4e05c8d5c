// The node's side of the relay sessions: the answer to a phone's E2EE_HELLO
// and the table of which phone opened each relay transfer, so only that
// phone may re-key a live transfer.
#include <QJsonObject>

#include "core/e2ee.h"
#include "core/json_text.h"
#include "core/printer_node_app.h"
#include "core/relay_policy.h"
#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "identity/node_identity_key.h"

namespace {

constexpr std::uint64_t kIdLimit = 64;
constexpr std::uint64_t kSenderLimit = 128;
// Live relay sessions one phone may hold at once: room for a retry beside an
// upload that has not ended, never the whole table.
constexpr std::size_t kSessionsPerSender = 4;

using json_reader::stringMember;

// The live sessions the sender holds (owners mutex held, owners pruned).
std::size_t sessionsHeldBy(const std::map<std::string, std::string>& owners, const std::string& from) {
  std::size_t n = 0;
  for (const auto& kv : owners) n += kv.second == from;
  return n;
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
    TW_LOG(WARN, std::string("[E2EE] malformed E2EE_HELLO — ignoring"));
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
        TW_LOG(WARN, std::string("[E2EE] E2EE_HELLO with no sender id — ignoring"));
        return;
      case 2:
        lk.unlock();
        logRelayPolicy(true, "refused an E2EE_HELLO for a transfer another phone already holds");
        sendWebSocketMessage(failed);
        return;
      default:
        break;
    }
    // A new transfer from a phone that already holds its share waits until
    // one of its sessions ends; its own re-key of a live one never does.
    if (!live && sessionsHeldBy(sessionOwners, from) >= kSessionsPerSender) {
      lk.unlock();
      logRelayPolicy(true, "refused an E2EE_HELLO: the phone already holds " + std::to_string(kSessionsPerSender) +
                               " relay sessions");
      sendWebSocketMessage(failed);
      return;
    }
    nodeKey = table.handleHello(transferId, pub);
    if (!nodeKey.empty()) sessionOwners[transferId] = from;
  }
  sendWebSocketMessage(nodeKey.empty() ? failed : e2eeReadyMessage(transferId, pub, nodeKey, from));
}

void PrinterNodeApp::pruneE2eeOwners() {
  std::lock_guard<std::mutex> lk(sessionOwnersMutex);
  pruneOwnersLocked(sessionOwners);
}
