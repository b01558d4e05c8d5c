// The group's base point is a private member in Mbed TLS 3.
#define MBEDTLS_ALLOW_PRIVATE_ACCESS
#include "identity/node_identity_key.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "foundation/base64.h"
#include "foundation/hex.h"
#include "foundation/logger.h"
#include "foundation/selftest_rule.h"

namespace IdentityKey {

// sizeof counts the closing zero, hence the minus one. The length includes the trailing '|':
// "tarnwick-node/e2ee-ready/v1|" is 13 + 1 + 10 + 1 + 2 + 1 = 28. These texts are part of what is
// signed, so an edit breaks agreement with whoever checks the signature; the asserts catch one
// that alters the length.
static_assert(sizeof(kWsConnectContext) - 1 == 28, "ws-connect context is 28 characters");
static_assert(sizeof(kSdpAnswerContext) - 1 == 28, "sdp-answer context is 28 characters");
static_assert(sizeof(kRegisterContextV1) - 1 == 26, "register v1 context is 26 characters");
static_assert(sizeof(kRegisterContextV2) - 1 == 26, "register v2 context is 26 characters");
static_assert(sizeof(kE2eeReadyContext) - 1 == 28, "e2ee-ready context is 28 characters");

namespace {

// --- The shared generator --------------------------------------------------

std::mutex g_drbgMtx;
// True only while g_entropy and g_drbg are both initialised and seeded. All three are read and
// written under g_drbgMtx.
bool g_drbgSeeded = false;
mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
// How many coming seedings must fail, set by the test hook. It is atomic because the hook stores
// it before taking the lock.
std::atomic<int> g_failSeeds{0};

// The random callback handed to Mbed TLS. The generator is seeded on first use and then shared by
// all callers. A non-zero return makes the calling Mbed TLS function fail, so a missing seed ends
// in a failed key operation rather than in weak output.
int drbgRandom(void*, unsigned char* out, size_t len) {
  // Held through the draw as well as the seeding, since drawing changes the generator's state and
  // two threads must not do that at once.
  std::lock_guard<std::mutex> lock(g_drbgMtx);
  if (!g_drbgSeeded) {
    mbedtls_entropy_init(&g_entropy);
    mbedtls_ctr_drbg_init(&g_drbg);
    // A fixed personalisation text mixed into the seed next to the entropy. It need not be secret;
    // the closing zero is left out.
    static const char kPers[] = "tarnwick-identity-key";
    int rc = mbedtls_ctr_drbg_seed(&g_drbg, mbedtls_entropy_func, &g_entropy,
                                   reinterpret_cast<const unsigned char*>(kPers), sizeof(kPers) - 1);
    // The forced failure comes after a real seeding that worked, so the cleanup below runs on live
    // contexts. A seeding that fails by itself does not use up the count.
    if (rc == 0 && g_failSeeds.load() > 0) {
      g_failSeeds.fetch_sub(1);
      rc = -1;
    }
    if (rc != 0) {
      // Both contexts are released and the flag stays false, so a failure is not final: the next
      // call starts again from the two init calls.
      mbedtls_ctr_drbg_free(&g_drbg);
      mbedtls_entropy_free(&g_entropy);
      return -1;
    }
    g_drbgSeeded = true;
  }
  return mbedtls_ctr_drbg_random(&g_drbg, out, len);
}

// --- Encodings ----------------------------------------------------------------

std::string toHex(const unsigned char* p, size_t n) { return lowerHex(p, n); }
std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Accepts both cases, although keys made here are lowercase; -1 marks any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two digits per output byte. "4f" becomes 4 << 4 | 15, which is 79.
bool fromHex(const std::string& text, unsigned char* out, size_t outLen) {
  if (text.size() != outLen * 2) return false;
  for (size_t i = 0; i < outLen; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far may belong to a private key, so they are wiped before the failure
      // is reported.
      mbedtls_platform_zeroize(out, outLen);
      return false;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// The final 0 passed to mbedtls_sha256 selects SHA-256 rather than SHA-224. An empty result means
// the hash failed, as a digest is always 64 characters; the payload builders test for it so that
// they never return a payload without its digest. Empty data is valid input and has a digest.
std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d, 0) != 0) return {};
  return toHex(d, sizeof d);
}

// Checks the shape only: 65 bytes with the uncompressed marker. Whether the point lies on the
// curve is tested in verify().
bool isPoint(const Bytes& p) { return p.size() == 65 && p[0] == 0x04; }

// Turns a base64 key into the 130 hex characters used in payloads, or into an empty string when it
// does not decode or has the wrong shape.
std::string pubHexFromB64(const std::string& b64) {
  Bytes raw;
  if (!base64::decodeStrict(b64, raw) || !isPoint(raw)) return {};
  return toHex(raw);
}

// '|' separates the payload fields, so a field must not contain it. Otherwise "a|b" with "c" and
// "a" with "b|c" would build the same text, and one signature would cover two meanings.
bool hasBar(const std::string& s) { return s.find('|') != std::string::npos; }

// The group, a private scalar read from text, and cleanup on every path.
struct Scalar {
  // Both members own heap memory that the destructor frees, so a Scalar must not be copied: two
  // destructors would free the same memory.
  mbedtls_ecp_group grp;
  mbedtls_mpi d;
  // Initialising here makes the frees in the destructor valid even when read() fails early or is
  // never called.
  Scalar() {
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
  }
  ~Scalar() {
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&grp);
  }
  // Accepts exactly 64 hex digits. The group must be loaded before the last check, which uses its
  // order to refuse zero and values at or above that order.
  bool read(const std::string& key) {
    if (key.size() != 64) return false;
    unsigned char buf[32];
    bool ok = fromHex(key, buf, sizeof buf) && mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_mpi_read_binary(&d, buf, sizeof buf) == 0 && mbedtls_ecp_check_privkey(&grp, &d) == 0;
    // Runs whether or not the key was accepted. The platform call is used because a plain memset
    // on a buffer about to go out of scope may be optimised away.
    mbedtls_platform_zeroize(buf, sizeof buf);
    return ok;
  }
};

}  // namespace

// Leaves outKey empty on failure, so a caller cannot go on with an earlier key by mistake.
bool generate(std::string& outKey) {
  outKey.clear();
  Scalar s;
  unsigned char buf[32];
  // The && chain stops at the first failure. The write pads with leading zeros to 32 bytes, so
  // even a small scalar gives 64 hex characters, the only length that read() accepts.
  bool ok = mbedtls_ecp_group_load(&s.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_gen_privkey(&s.grp, &s.d, drbgRandom, nullptr) == 0 &&
            mbedtls_mpi_write_binary(&s.d, buf, sizeof buf) == 0;
  if (ok) outKey = toHex(buf, sizeof buf);
  mbedtls_platform_zeroize(buf, sizeof buf);
  return ok;
}

// Computes the public point from the private scalar; nothing is cached, so each call repeats the
// multiplication.
bool publicRaw(const std::string& key, Bytes& outPoint) {
  outPoint.clear();
  Scalar s;
  if (!s.read(key)) return false;
  mbedtls_ecp_point q;
  mbedtls_ecp_point_init(&q);
  unsigned char buf[65];
  size_t len = 0;
  // Multiplies the base point by the scalar. The random callback only blinds the calculation and
  // does not alter the point, yet the call still fails when the generator cannot be seeded.
  bool ok = mbedtls_ecp_mul(&s.grp, &q, &s.d, &s.grp.G, drbgRandom, nullptr) == 0 &&
            mbedtls_ecp_point_write_binary(&s.grp, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, buf, sizeof buf) == 0 &&
            len == 65;
  mbedtls_ecp_point_free(&q);
  if (ok) outPoint.assign(buf, buf + 65);
  return ok;
}

std::string publicB64(const std::string& key) {
  Bytes p;
  if (!publicRaw(key, p)) return {};
  return base64::encode(p.data(), p.size());
}

// The first 8 of the 32 digest bytes, written as 16 hex characters. Only the length of the point
// is checked here, not its first byte.
std::string kid(const Bytes& point) {
  if (point.size() != 65) return {};
  unsigned char d[32];
  if (mbedtls_sha256(point.data(), point.size(), d, 0) != 0) return {};
  return toHex(d, 8);
}

// Hashes the payload and signs the digest. The result is r followed by s in base64, or empty on
// any failure, so callers must test for an empty string.
std::string sign(const std::string& key, const std::string& payload) {
  Scalar s;
  if (!s.read(key)) return {};
  unsigned char hash[32];
  if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), hash, 0) != 0) return {};
  mbedtls_mpi r, sv;
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&sv);
  unsigned char sig[64];
  // The nonce is derived from the key and the digest, so the same key and payload give the same
  // signature. The random callback serves for blinding only.
  bool ok = mbedtls_ecdsa_sign_det_ext(&s.grp, &r, &sv, &s.d, hash, sizeof hash, MBEDTLS_MD_SHA256, drbgRandom,
                                       nullptr) == 0 &&
            mbedtls_mpi_write_binary(&r, sig, 32) == 0 && mbedtls_mpi_write_binary(&sv, sig + 32, 32) == 0;
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&sv);
  return ok ? base64::encode(sig, sizeof sig) : std::string();
}

// The same signature in the URL alphabet. 64 bytes make 88 base64 characters including two '=', so
// 86 remain. A failed sign() stays an empty string.
std::string signUrl(const std::string& key, const std::string& payload) {
  std::string s = sign(key, payload);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

bool verify(const Bytes& point, const std::string& payload, const std::string& signatureB64) {
  if (point.size() != 65) return false;
  Bytes sig;
  // Exactly 64 bytes are required, so a DER-encoded signature of another length is refused before
  // any curve arithmetic.
  if (!base64::decodeStrict(signatureB64, sig) || sig.size() != 64) return false;
  unsigned char hash[32];
  if (mbedtls_sha256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), hash, 0) != 0)
    return false;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point q;
  mbedtls_mpi r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&q);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  // The order matters: the group is needed to read the point, and the point must be proved to lie
  // on the curve before it is used to verify. A failure at any step gives false, and the frees
  // below still run.
  bool ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
            mbedtls_ecp_point_read_binary(&grp, &q, point.data(), point.size()) == 0 &&
            mbedtls_ecp_check_pubkey(&grp, &q) == 0 && mbedtls_mpi_read_binary(&r, sig.data(), 32) == 0 &&
            mbedtls_mpi_read_binary(&s, sig.data() + 32, 32) == 0 &&
            mbedtls_ecdsa_verify(&grp, hash, sizeof hash, &q, &r, &s) == 0;
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  mbedtls_ecp_point_free(&q);
  mbedtls_ecp_group_free(&grp);
  return ok;
}

// Carries the digest of the access token instead of the token, so the payload can be handled
// without exposing it. For the outlet "tw7shop1" the length is 28 + 8 + 1 + 64 = 101 characters.
std::string wsConnect(const std::string& shopcode, const std::string& accessToken) {
  if (hasBar(shopcode)) return {};
  std::string digest = sha256Hex(accessToken);
  if (digest.empty()) return {};
  return kWsConnectContext + shopcode + "|" + digest;
}

// The SDP may contain '|' because only its digest goes in; the outlet and the nonce are inserted
// as they are and must not.
std::string sdpAnswer(const std::string& shopcode, const std::string& nonce, const std::string& sdp) {
  if (hasBar(shopcode) || hasBar(nonce)) return {};
  std::string digest = sha256Hex(sdp);
  if (digest.empty()) return {};
  return kSdpAnswerContext + shopcode + "|" + nonce + "|" + digest;
}

std::string registerProof(const Bytes& point) {
  if (!isPoint(point)) return {};
  return kRegisterContextV1 + toHex(point);
}

// Ties the key to one outlet and one credential. An empty credential is refused, as its digest
// would look valid while binding to nothing. An empty outlet is allowed and leaves "||" in the
// text.
std::string registerProofBound(const Bytes& point, const std::string& shopcode, const std::string& credential) {
  if (!isPoint(point) || credential.empty() || hasBar(shopcode)) return {};
  std::string digest = sha256Hex(credential);
  if (digest.empty()) return {};
  return kRegisterContextV2 + toHex(point) + "|" + shopcode + "|" + digest;
}

// The two keys go in as given, not sorted, so signer and verifier must agree on which comes first:
// swapping them gives another payload.
std::string e2eeReady(const std::string& shopcode, const std::string& transferId, const std::string& firstPubB64,
                      const std::string& secondPubB64) {
  if (hasBar(shopcode) || hasBar(transferId)) return {};
  std::string a = pubHexFromB64(firstPubB64), b = pubHexFromB64(secondPubB64);
  if (a.empty() || b.empty()) return {};
  return kE2eeReadyContext + shopcode + "|" + transferId + "|" + a + "|" + b;
}

namespace testhooks {
// With n = 2 the next two draws from the generator fail and a later one can succeed. Passing 0
// cancels pending failures and leaves the generator alone.
void failNextSeeds(int n) {
  g_failSeeds.store(n);
  std::lock_guard<std::mutex> lock(g_drbgMtx);
  // A generator already seeded would never seed again, and the forced failures would not be met,
  // so it is torn down first.
  if (g_drbgSeeded && n > 0) {
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
    g_drbgSeeded = false;
  }
}
}  // namespace testhooks

// --- Self-test ----------------------------------------------------------------

namespace {

// A published test key (RFC 6979, A.2.5), for the self-test only: it must
// never serve as an identity.
const char kTestKey[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char kTestPubB64[] =
    "BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=";
const char kTestKid[] = "b18b86ce1389e46d";
// Made by another ECDSA implementation (Python cryptography, deterministic)
// with the test key over kPinnedPayload.
const char kPinnedSig[] = "yVZyUEKaEI2kZuvY//NOaMCrMOBYrgyYX2x2HqtOr5rDCW7W+8ZvDyMkGFgnxEIjtfKTNWlPs0Vh+10Pap/M6Q==";
const char kSampleShop[] = "tw7shop1";
const char kSampleTransfer[] = "0a1b2c3d";
const char kPinnedPayload[] =
    "tarnwick-node/e2ee-ready/v1|tw7shop1|0a1b2c3d|"
    "0411111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
    "111111111111111|"
    "0422222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222222"
    "222222222222222";
const char kPinnedWs[] =
    "tarnwick-node/ws-connect/v1|tw7shop1|1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62";
const char kSampleNonce[] = "00112233445566778899aabbccddeeff";
const char kPinnedSdp[] =
    "tarnwick-node/sdp-answer/v1|tw7shop1|00112233445566778899aabbccddeeff|"
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

int g_failures = 0;

void check(bool ok, const char* sentence) {
  logSelfTestRule(ok, "[IdentityKeySelfTest]", "FAIL", sentence, g_failures, __FILE__, __LINE__);
}

// Builds a key that has the right shape, which is all that e2eeReady() asks of it.
std::string pointB64(unsigned char fill) {
  unsigned char p[65];
  p[0] = 0x04;
  std::memset(p + 1, fill, 64);
  return base64::encode(p, sizeof p);
}

bool isLowerHex64(const std::string& k) {
  if (k.size() != 64) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int runSelfTest() {
  g_failures = 0;
  // Filled once from the pinned key and used by many of the checks below; pubOk guards some of
  // those that depend on it.
  Bytes pub;
  bool pubOk = publicRaw(kTestKey, pub);
  check(pubOk && pub.size() == 65 && pub[0] == 0x04,
        "the pinned private key yields a 65-byte uncompressed public point");
  check(publicB64(kTestKey) == kTestPubB64, "the pinned private key derives exactly the pinned pubB64");
  check(kid(pub) == kTestKid, "kid is the first 8 bytes of SHA-256(pub), lowercase hex");
  check(verify(pub, kPinnedPayload, kPinnedSig), "the pinned signature (Node crypto, r||s) verifies");

  const std::string p11 = pointB64(0x11), p22 = pointB64(0x22);
  check(e2eeReady(kSampleShop, kSampleTransfer, p11, p22) == kPinnedPayload,
        "e2eeReady() builds exactly the pinned payload");
  check(e2eeReady("tw|7s", kSampleTransfer, p11, p22).empty(), "a field containing '|' builds no payload");
  check(e2eeReady(kSampleShop, kSampleTransfer, "AAAA", p22).empty(),
        "a key that is not a 65-byte point builds no payload");

  Bytes sig;
  // Stays empty when the pinned signature does not decode, and the check then fails instead of
  // passing without having tested anything.
  std::string flipped;
  if (base64::decodeStrict(kPinnedSig, sig) && sig.size() == 64) {
    // Changes the lowest bit of s, the smallest possible damage, while the length stays right.
    sig[63] ^= 0x01;
    flipped = base64::encode(sig.data(), sig.size());
  }
  check(!flipped.empty() && !verify(pub, kPinnedPayload, flipped), "a signature with one bit changed is refused");
  check(!verify(pub, std::string(kPinnedPayload) + "x", kPinnedSig),
        "the pinned signature does not verify another payload");

  std::string k1, k2;
  bool g1 = generate(k1);
  check(g1 && isLowerHex64(k1), "a fresh key is 64 lowercase hex chars");
  bool g2 = generate(k2);
  check(g1 && g2 && k1 != k2, "two fresh keys differ");

  const std::string payload = wsConnect(kSampleShop, "token-abc-12");
  const std::string s = sign(k1, payload);
  Bytes raw;
  check(s.size() == 88 && base64::decodeStrict(s, raw) && raw.size() == 64,
        "a signature is 64 raw bytes (r||s), 88 base64 chars -- not DER");
  Bytes freshPub;
  check(publicRaw(k1, freshPub) && verify(freshPub, payload, s), "a fresh key's signature verifies");
  check(!s.empty() && !verify(pub, payload, s), "a signature does not verify under a different key");
  const std::string u = signUrl(k1, payload);
  check(u.size() == 86 && u.find_first_of("+/=") == std::string::npos, "signUrl() is base64url without padding");

  Bytes none;
  // "zz" fails on its length, while 64 zeros are well-formed hex and are refused only by the range
  // check on the scalar.
  check(!publicRaw("zz", none) && sign("zz", payload).empty() && sign(std::string(64, '0'), payload).empty(),
        "a malformed or zero private key signs nothing");
  check(wsConnect(kSampleShop, "tok") == kPinnedWs, "ws-connect hashes the access token (sha256 hex)");
  // The empty SDP also pins that empty data is hashed and not taken for a failure.
  check(sdpAnswer(kSampleShop, kSampleNonce, "") == kPinnedSdp, "sdp-answer hashes the SDP string (sha256 hex)");
  check(pubOk && registerProof(pub) == std::string(kRegisterContextV1) + toHex(pub),
        "register proof carries the raw public key as hex");
  const std::string tokDigest = "1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62";
  // Covers four cases: a full payload, an empty outlet giving "||", an empty credential, and an
  // outlet containing '|'. The last two must build nothing.
  check(pubOk && registerProofBound(pub, kSampleShop, "tok") ==
                     std::string(kRegisterContextV2) + toHex(pub) + "|" + kSampleShop + "|" + tokDigest &&
            registerProofBound(pub, "", "tok") == std::string(kRegisterContextV2) + toHex(pub) + "||" + tokDigest &&
            registerProofBound(pub, kSampleShop, "").empty() && registerProofBound(pub, "tw|7", "tok").empty(),
        "register v2 binds the proof to the outlet and the credential spent (sha256 hex), never to nothing");

  if (g_failures == 0) {
    Logger::log(Logger::INFO, "[IdentityKeySelfTest] all identity-key checks hold (pinned vector matches)", __FILE__,
                __LINE__);
  }
  // Zero means that all checks held; otherwise it is the number that failed.
  return g_failures;
}

}  // namespace IdentityKey
