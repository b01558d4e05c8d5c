// The node's identity key and the proofs made with it: loaded (or made and
// sealed) once at construction, offered with a bound proof when the node
// signs in or spends its refresh token, and the service's verdict on it
// recorded per device.
#include "core/printer_node_app.h"

#include <QByteArray>
#include <QSettings>

#include "core/json_text.h"
#include "foundation/logger.h"
#include "identity/claim_announce.h"
#include "identity/device_code.h"
#include "identity/node_identity_key.h"
#include "jobs/order_number.h"

namespace {

// A conflict is logged when it begins and then at most this often.
constexpr std::int64_t kConflictRelogMs = 3600000;

}  // namespace

// The members are set only at the very end, so each early return leaves them untouched, and the
// other methods here take an empty key or kid to mean that there is no identity to offer.
void PrinterNodeApp::loadIdentityKey() {
  SecureStore::CredentialRead outcome = SecureStore::CredentialRead::Absent;
  std::string key = loadSealed("identityKey", &outcome);
  bool made = false;
  IdentityKey::Bytes point;
  // This has to come before the test below, which takes anything but a readable key as a reason to
  // generate a new one and store it over the old.
  if (outcome == SecureStore::CredentialRead::Unreadable) {
    // Kept as it is: a later run that can open it keeps the registered key.
    Logger::log(Logger::WARN,
                "[Identity] the stored identity key could not be opened on this run. It is kept as it is, not "
                "replaced; this printer runs without an identity key until a restart can open it, so phones cannot "
                "verify it meanwhile and, if the key is registered, the relay may refuse the printer",
                __FILE__, __LINE__);
    return;
  }
  // publicRaw does two jobs: it tests the key and fills point, which the kid and the trial proof
  // further down are computed from.
  if (outcome != SecureStore::CredentialRead::Present || key.empty() || !IdentityKey::publicRaw(key, point)) {
    if (outcome == SecureStore::CredentialRead::Present)
      Logger::log(Logger::WARN, "[Identity] the stored identity key is not a valid key; making a new one", __FILE__,
                  __LINE__);
    key.clear();
    // The second publicRaw call refills point from the new key, so that the kid cannot describe
    // the rejected one.
    if (!IdentityKey::generate(key) || !IdentityKey::publicRaw(key, point)) {
      Logger::log(Logger::WARN,
                  "[Identity] this build cannot make an identity key; the printer will not be able to prove who it is "
                  "to customers' phones",
                  __FILE__, __LINE__);
      return;
    }
    storeSealed("identityKey", key);
    // Reading the key back is the test that it was kept. A key used now but lost at exit would
    // give the printer a different identity on its next start.
    if (loadSealed("identityKey", nullptr) != key) {
      Logger::log(Logger::ERROR, "[Identity] could not store a new identity key; running without one", __FILE__,
                  __LINE__);
      return;
    }
    made = true;
  }
  const std::string pub = IdentityKey::publicB64(key);
  const std::string kid = IdentityKey::kid(point);
  // A trial signature whose text is not used further. It shows that the key can sign before it is
  // published to the other methods.
  const std::string check = IdentityKey::sign(key, IdentityKey::registerProof(point));
  if (pub.empty() || kid.empty() || check.empty()) {
    Logger::log(Logger::ERROR, "[Identity] the identity key could not be used; running without one", __FILE__,
                __LINE__);
    return;
  }
  {
    // All three fields change under one lock, so a reader that copies key and kid together gets a
    // matching pair.
    std::lock_guard<std::mutex> lk(identityMutex);
    identityKey = key;
    identityPublicKey = pub;
    identityKid = kid;
  }
  Logger::log(Logger::INFO,
              std::string("[Identity] ") + (made ? "made a new" : "loaded the") + " identity key " + kid, __FILE__,
              __LINE__);
}

// Returns one JSON member without a comma, so the caller places it in its own object. An empty
// result means no proof can be given, and the caller must then add no separator for it.
std::string PrinterNodeApp::identitySigFragment(const std::string& payload) const {
  std::string key, kid;
  {
    // Only the copying happens under the lock; signing works on the copies and does not hold up
    // other threads.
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

// The result starts with "&", so it must follow a query that already has a parameter. With kid K
// and signature S it is "&idp=K.S". It uses signUrl where the JSON proofs use sign.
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

// Returns two JSON members with a leading comma, to be appended after an existing member of a
// still open object. The empty result can be appended just as well and leaves that object valid.
std::string PrinterNodeApp::identityOfferFields(const std::string& outlet, const std::string& credential) const {
  std::string key, pub;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    key = identityKey;
    pub = identityPublicKey;
  }
  IdentityKey::Bytes point;
  if (key.empty() || pub.empty() || credential.empty() || !IdentityKey::publicRaw(key, point)) return std::string();
  const std::string payload = IdentityKey::registerProofBound(point, outlet, credential);
  if (payload.empty()) return std::string();
  const std::string sig = IdentityKey::sign(key, payload);
  if (sig.empty()) return std::string();
  return ",\"identity_pub\":\"" + pub + "\",\"identity_sig\":\"" + sig + "\"";
}

// Both the device and the kid must equal what was saved, so a newly made key or another device
// counts as not registered.
bool PrinterNodeApp::identityRegisteredFor(const std::string& device) const {
  std::string kid;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    kid = identityKid;
  }
  if (device.empty() || kid.empty()) return false;
  std::unique_ptr<QSettings> s = nodeSettings();
  return s->value(QStringLiteral("identityRegisteredFor")).toString().toStdString() == device &&
         s->value(QStringLiteral("identityRegisteredKid")).toString().toStdString() == kid;
}

// Acts on the "identity" field of a service reply. A reply without one of the four verdicts
// handled here changes nothing, and context serves only the log text.
void PrinterNodeApp::noteIdentityReply(const std::string& reply, const std::string& device, const char* context) {
  std::string kid;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    if (identityKey.empty()) return;
    kid = identityKid;
  }
  const std::string what = context ? context : "";
  const std::string verdict = getJsonValue(reply, "identity");
  if (verdict == "registered" || verdict == "match") {
    bool wasConflict = false;
    {
      // identityMutex was released above before stateMutex is taken, so the two are not nested
      // here. The old flag is kept in wasConflict to log the end of a conflict once.
      std::lock_guard<std::mutex> lk(stateMutex);
      wasConflict = identityConflict;
      identityConflict = false;
    }
    // Settings are written and logged only when the saved pair differs, so repeated "match"
    // replies cost no disk write.
    if (!identityRegisteredFor(device)) {
      std::unique_ptr<QSettings> s = nodeSettings();
      s->setValue(QStringLiteral("identityRegisteredFor"), QString::fromStdString(device));
      s->setValue(QStringLiteral("identityRegisteredKid"), QString::fromStdString(kid));
      s->sync();
      Logger::log(Logger::INFO,
                  "[Identity] the server holds identity key " + kid + " for device " + jobRef(device) + " (" + what +
                      ")",
                  __FILE__, __LINE__);
    }
    if (wasConflict) Logger::log(Logger::INFO, "[Identity] the identity key conflict is resolved", __FILE__, __LINE__);
  } else if (verdict == "conflict") {
    bool due = false;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      const std::int64_t now = steadyMs();
      // With a last log at 1000000 ms, a conflict at 2000000 stays quiet and one at 4600000 is
      // logged, because the difference is then no longer below 3600000. A match in between clears
      // identityConflict, so the next conflict is logged at once.
      const bool quiet = identityConflict && lastConflictLogMs != 0 && now >= lastConflictLogMs &&
                         now - lastConflictLogMs < kConflictRelogMs;
      if (!quiet) {
        due = true;
        lastConflictLogMs = now;
        identityConflict = true;
      }
    }
    if (due) {
      Logger::log(Logger::ERROR,
                  "[Identity] the server holds a DIFFERENT identity key for device " + jobRef(device) + " (" + what +
                      "). Customers' phones cannot verify this printer and the relay will refuse it until the owner "
                      "signs in again.",
                  __FILE__, __LINE__);
    }
  } else if (verdict == "invalid") {
    // This verdict leaves the conflict flag and the saved registration as they are.
    Logger::log(Logger::WARN, "[Identity] the server could not verify this printer's identity key (" + what + ")",
                __FILE__, __LINE__);
  }
}

std::string PrinterNodeApp::identityPublicKeyB64() const {
  std::lock_guard<std::mutex> lk(identityMutex);
  return identityPublicKey;
}

// The device code is derived from the decoded key bytes, not from their base64 text.
std::string PrinterNodeApp::identityDeviceCode() const {
  const std::string pub = identityPublicKeyB64();
  if (pub.empty()) return std::string();
  return deviceCodeFromPub(QByteArray::fromBase64(QByteArray::fromStdString(pub)).toStdString());
}

// Without a key identityDeviceCode returns an empty string, which an empty code would equal, hence
// the separate test. That call locks identityMutex itself, so it must finish before the lock
// below: a std::mutex cannot be locked twice by one thread.
std::string PrinterNodeApp::signClaimAnnounce(const std::string& code, std::int64_t ts) const {
  // The node signs only its own device code.
  if (code.empty() || code != identityDeviceCode()) return std::string();
  std::string key;
  {
    std::lock_guard<std::mutex> lk(identityMutex);
    key = identityKey;
  }
  if (key.empty()) return std::string();
  return IdentityKey::sign(key, ClaimAnnounce::signBytes(code, ts));
}
