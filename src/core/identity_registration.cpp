// The node's identity key and the proofs made with it. This build loads no
// key: answers and proofs go out unsigned, and requests offer no key.
#include "core/printer_node_app.h"

#include "identity/node_identity_key.h"

void PrinterNodeApp::loadIdentityKey() {
  // No identity key in this build: answers and proofs go out unsigned.
}

std::string PrinterNodeApp::identitySigFragment(const std::string& payload) const {
  std::string key, kid;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    key = identityKey;
    kid = identityKid;
  }
  if (payload.empty() || key.empty() || kid.empty()) return std::string();
  const std::string sig = IdentityKey::sign(key, payload);
  if (sig.empty()) return std::string();
  return "\"idSig\":{\"kid\":\"" + kid + "\",\"sig\":\"" + sig + "\"}";
}

bool PrinterNodeApp::hasIdentityKey() const {
  std::lock_guard<std::mutex> lk(identityMutex);
  return !identityKey.empty() && !identityKid.empty();
}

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

std::string PrinterNodeApp::identityOfferFields(const std::string&, const std::string&) const {
  // Nothing to offer without a key.
  return std::string();
}

bool PrinterNodeApp::identityRegisteredFor(const std::string&) const { return false; }

void PrinterNodeApp::noteIdentityReply(const std::string&, const std::string&, const char*) {
  // Without a key there is no verdict to record.
}
