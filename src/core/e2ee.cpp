/*
 * Turns a phone's HELLO into an AES key for one transfer and later opens that transfer's frames
 * with it. A HELLO passes the id, limit and key-text checks, then agree makes the key outside the
 * lock and the table stores it; decrypt looks the key up by the same id. The table mutex guards
 * the sessions and a second one guards the random generator, and neither is taken while the other
 * is held. Sessions leave through forget or the two sweeps, which share removeWhere, and their
 * keys are zeroed on the way out.
 */
#include "core/e2ee.h"

#include <atomic>
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "foundation/base64.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "platform/tick_clock.h"

namespace {

// An uncompressed P-256 point is one format byte followed by a 32-byte X and a 32-byte Y: 1 + 32 +
// 32 = 65.
constexpr std::size_t kPointBytes = 65;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// --- The relay sessions' generator -----------------------------------------
// Its own CTR-DRBG (the platform entropy source is getrandom on Linux). A
// failed seeding leaves it unseeded, so the next key agreement tries again.
// handleE2eeHello serialises the agreements; the mutex keeps direct callers
// (tests, benchmarks) safe too.
std::mutex g_drbgMtx;
// Read and written only under g_drbgMtx. Once true it stays true, and the two contexts below live
// as long as the process.
bool g_drbgSeeded = false;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;

// Has the signature mbedtls expects of a random callback: 0 is success, and any other value makes
// the calling mbedtls function fail, which ends agree with false.
int drbgWrapper(void*, unsigned char* out, size_t len) {
  std::lock_guard<std::mutex> lock(g_drbgMtx);
  if (!g_drbgSeeded) {
    mbedtls_entropy_init(&g_entropy);
    mbedtls_ctr_drbg_init(&g_drbg);
    static const char kPers[] = "tarnwick-node/relay-e2ee-keys";
    const int rc = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy,
                                         reinterpret_cast<const unsigned char*>(kPers), sizeof(kPers) - 1);
    if (rc != 0) {
      // Both contexts are released because the next call runs their init functions again;
      // initialising over live contexts would lose whatever they still own.
      mbedtls_ctr_drbg_free(&g_drbg);
      mbedtls_entropy_free(&g_entropy);
      return rc;
    }
    g_drbgSeeded = true;
  }
  return mbedtls_ctr_drbg_random(&g_drbg, out, len);
}

// Standard base64 as phones send it: '=', CR and LF are skipped wherever they
// stand; any other character outside the alphabet ends decoding as an error.
// out holds the bytes decoded so far either way.
bool decodePhoneKey(const std::string& text, std::vector<unsigned char>& out) {
  out.clear();
  // acc is never masked: old bits shift out at the top, which is well defined for an unsigned
  // type, and only the 8 bits just above the unread ones are used.
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=' || c == '\r' || c == '\n')
      continue;
    else
      return false;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    // A byte is emitted once 8 bits are waiting. For "QUJD" the values are 16, 20, 9, 3: after 'U'
    // acc is 16 * 64 + 20 = 1044 with 12 bits, so 4 stay behind and 1044 >> 4 = 65, the letter
    // 'A'.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits are dropped without a check: a 65-byte key comes as 87 characters, 522 bits, of
  // which 2 remain. Empty text also succeeds with no bytes, so callers must test the size.
  return true;
}

void wipe(std::vector<unsigned char>& bytes) {
  // clear() alone would leave the bytes readable in the vector's buffer. mbedtls_platform_zeroize
  // is used because an ordinary memset before a release may be optimised away.
  if (!bytes.empty()) mbedtls_platform_zeroize(bytes.data(), bytes.size());
  bytes.clear();
}

// ECDH on P-256 with a fresh node key pair, then HKDF-SHA256 over the shared
// secret. Fills key (32 bytes) and nodePoint (65 bytes); false on any error.
bool agree(const std::vector<unsigned char>& phonePoint, std::vector<unsigned char>& key,
           std::vector<unsigned char>& nodePoint) {
  mbedtls_ecp_group grp;
  mbedtls_mpi d, z;
  mbedtls_ecp_point q, peer;
  // Everything is initialised before the first step that can fail, so the frees at the end are
  // valid whichever step stopped the chain.
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&z);
  mbedtls_ecp_point_init(&q);
  mbedtls_ecp_point_init(&peer);
  unsigned char secret[32];
  unsigned char point[kPointBytes];
  size_t pointLen = 0;
  key.assign(32, 0);
  // The order matters: the peer point is checked to lie on the curve before the node's private
  // scalar is multiplied with it. A new d is drawn on each call, so a re-key never reuses a key
  // pair. The last step pads the shared X coordinate with leading zeros to 32 bytes, which keeps
  // the HKDF input at a fixed length.
  bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&grp, &peer, phonePoint.data(), phonePoint.size()) == 0 &&
            mbedtls_ecp_check_pubkey(&grp, &peer) == 0 &&
            mbedtls_ecdh_gen_public(&grp, &d, &q, drbgWrapper, nullptr) == 0 &&
            mbedtls_ecdh_compute_shared(&grp, &z, &peer, &d, drbgWrapper, nullptr) == 0 &&
            mbedtls_mpi_write_binary(&z, secret, sizeof secret) == 0;
  if (ok) {
    ok = mbedtls_hkdf(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), nullptr, 0, secret, sizeof secret,
                      reinterpret_cast<const unsigned char*>(kRelayKeyLabel), sizeof(kRelayKeyLabel) - 1,
                      key.data(), key.size()) == 0;
  }
  // Runs on success and failure alike, as soon as the key has been derived.
  mbedtls_platform_zeroize(secret, sizeof secret);
  ok = ok &&
       mbedtls_ecp_point_write_binary(&grp, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &pointLen, point, sizeof point) == 0 &&
       pointLen == kPointBytes;
  if (ok) nodePoint.assign(point, point + kPointBytes);
  mbedtls_mpi_free(&d);  // mbedtls_mpi_free zeroes the limbs
  mbedtls_mpi_free(&z);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_point_free(&peer);
  mbedtls_ecp_group_free(&grp);
  // The key may already be derived when only the export of the node's point failed, so it is
  // zeroed rather than handed back.
  if (!ok) wipe(key);
  return ok;
}

}  // namespace

E2EE& E2EE::instance() {
  static E2EE table;
  return table;
}

E2EE::~E2EE() {
  for (auto& entry : sessions_) wipe(entry.second.key);
}

// Only lowercase is accepted, so one transfer has one spelling as a map key: "00ab12cd" passes,
// "00AB12CD" does not.
bool E2EE::validTransferId(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {
std::atomic<std::int64_t (*)()> g_clockForTest{nullptr};
}  // namespace

std::int64_t E2EE::clockMs() {
  // Loaded once into a local, so a change to null between the test and the call cannot lead to
  // calling a null pointer.
  std::int64_t (*clock)() = g_clockForTest.load();
  return clock ? clock() : platform::monotonicMs();
}

void E2EE::setClockForTest(std::int64_t (*clock)()) { g_clockForTest.store(clock); }

// Applies the same size and curve checks as a real HELLO, but draws no key pair and leaves the
// table alone.
bool E2EE::usablePhoneKey(const std::string& phonePublicKeyBase64) {
  std::vector<unsigned char> point;
  if (!decodePhoneKey(phonePublicKeyBase64, point) || point.size() != kPointBytes) return false;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  const bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
                  mbedtls_ecp_point_read_binary(&grp, &q, point.data(), point.size()) == 0 &&
                  mbedtls_ecp_check_pubkey(&grp, &q) == 0;
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

void E2EE::noteProgress(const std::string& id) {
  const std::int64_t now = clockMs();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(id);
  // created is left as it was, so progress postpones the idle limit but not the lifetime limit. An
  // unknown id is ignored.
  if (it != sessions_.end()) it->second.lastUsed = it->second.progressed = now;
}

std::map<std::string, E2EE::Use> E2EE::uses() const {
  std::map<std::string, Use> out;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& kv : sessions_) out[kv.first] = Use{kv.second.lastUsed, kv.second.progressed};
  return out;
}

bool E2EE::hasKey(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.count(id) != 0;
}

std::size_t E2EE::keyCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.size();
}

void E2EE::forget(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  wipe(it->second.key);
  sessions_.erase(it);
}

bool E2EE::decrypt(const std::string& id, const std::vector<unsigned char>& frame, std::vector<unsigned char>& out) {
  out.clear();
  // A frame of exactly 28 bytes passes this test and is an authenticated empty message.
  if (frame.size() < kNonceBytes + kTagBytes) return false;
  std::vector<unsigned char> key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    // A copy, so that a forget or re-key on another thread cannot change or free the key while GCM
    // is using it.
    key = it->second.key;
  }
  // For a 100-byte frame n is 72: the nonce is bytes 0 to 11, the ciphertext 12 to 83 and the tag
  // 84 to 99.
  const std::size_t n = frame.size() - kNonceBytes - kTagBytes;
  out.resize(n);
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  const bool ok =
      mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), static_cast<unsigned int>(key.size() * 8)) == 0 &&
      mbedtls_gcm_auth_decrypt(&gcm, n, frame.data(), kNonceBytes, nullptr, 0, frame.data() + kNonceBytes + n,
                               kTagBytes, frame.data() + kNonceBytes, out.data()) == 0;
  mbedtls_gcm_free(&gcm);
  wipe(key);
  if (!ok) {
    // The caller gets an empty buffer, never bytes whose tag did not match.
    wipe(out);
    TW_LOG_LIMITED(WARN, "[E2EE] frame failed authentication for transfer " + id +
                             " — discarded (wrong key, or the frame was altered in transit)");
    return false;
  }
  return true;
}

// gone runs with mu_ held, so it must not call a method that locks the table; the mutex is not
// recursive.
template <typename Pred>
std::vector<std::string> E2EE::removeWhere(Pred gone) {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (gone(it->second)) {
      ids.push_back(it->first);
      wipe(it->second.key);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return ids;
}

std::vector<std::string> E2EE::expireIdle(std::int64_t nowMs, std::int64_t idleMs, std::int64_t lifetimeMs) {
  return removeWhere([&](const Session& s) {
    // Both comparisons are strict: with idleMs 60000, a session last used at 40000 stays at time
    // 100000 and goes at 100001.
    return nowMs - s.lastUsed > idleMs || (lifetimeMs >= 0 && nowMs - s.created > lifetimeMs);
  });
}

std::vector<std::string> E2EE::forgetCreatedBefore(std::int64_t tMs) {
  return removeWhere([&](const Session& s) { return s.created < tMs; });
}

std::string E2EE::handleHello(const std::string& id, const std::string& phonePublicKeyBase64) {
  if (!validTransferId(id)) {
    TW_LOG_LIMITED(WARN, std::string("[E2EE] rejected handshake: transferId is not 8 lowercase hex characters"));
    return std::string();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A known id passes even when the table is full, since a re-key adds no entry.
    if (sessions_.count(id) == 0 && sessions_.size() >= kMaxSessions) {
      TW_LOG_LIMITED(WARN, "[E2EE] refused a handshake: " + std::to_string(sessions_.size()) +
                               " relay sessions already open (limit " + std::to_string(kMaxSessions) + ")");
      return std::string();
    }
  }
  std::vector<unsigned char> phonePoint;
  if (!decodePhoneKey(phonePublicKeyBase64, phonePoint) || phonePoint.size() != kPointBytes) {
    TW_LOG_LIMITED(WARN, "[E2EE] rejected handshake for " + id + ": public key is " +
                             std::to_string(phonePoint.size()) + " bytes, expected " + std::to_string(kPointBytes));
    return std::string();
  }
  std::vector<unsigned char> key, nodePoint;
  bool ok = agree(phonePoint, key, nodePoint);
  if (ok) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(id);
    // Other HELLOs may have filled the table while agree ran unlocked.
    if (it == sessions_.end() && sessions_.size() >= kMaxSessions) {
      TW_LOG_LIMITED(WARN,
                     "[E2EE] refused a handshake: relay session limit (" + std::to_string(kMaxSessions) + ") reached");
      ok = false;
    } else if (it != sessions_.end()) {
      // A re-key is no use of the session: it keeps its age and idleness.
      wipe(it->second.key);
      // key now holds the old, already emptied vector, so the wipe below has work to do only when
      // the new key was not stored.
      it->second.key.swap(key);
    } else {
      Session& s = sessions_[id];
      s.key.swap(key);
      s.created = s.lastUsed = clockMs();
    }
  }
  wipe(key);
  if (!ok) {
    TW_LOG_LIMITED(ERROR, "[E2EE] key agreement failed for transfer " + id);
    return std::string();
  }
  TW_LOG_LIMITED(INFO, "[E2EE] key agreed for transfer " + id + " — this document will cross the relay encrypted");
  return base64::encode(nodePoint.data(), nodePoint.size());
}

bool E2EE::setTimesForTest(const std::string& id, std::int64_t createdMs, std::int64_t lastUsedMs) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  it->second.created = createdMs;
  it->second.lastUsed = lastUsedMs;
  return true;
}

void E2EE::installKeyForTest(const std::string& id, const std::vector<unsigned char>& key) {
  std::lock_guard<std::mutex> lk(mu_);
  // Creates or replaces. Unlike a re-key through handleHello, this restarts both times.
  Session& s = sessions_[id];
  wipe(s.key);
  s.key = key;
  s.created = s.lastUsed = clockMs();
}
