#pragma once
// The node's long-lived P-256 identity key and everything computed from it:
// the public point, the key id, raw r||s ECDSA signatures and the signed
// proof payloads. Functions report failure only by false or empty text.
#include <string>
#include <vector>

namespace IdentityKey {

// Context prefixes of the signed payloads. The service verifies each proof
// over the same text: they never change.
constexpr const char kWsConnectContext[] = "tarnwick-node/ws-connect/v1|";
constexpr const char kSdpAnswerContext[] = "tarnwick-node/sdp-answer/v1|";
constexpr const char kRegisterContextV1[] = "tarnwick-node/register/v1|";
constexpr const char kRegisterContextV2[] = "tarnwick-node/register/v2|";
constexpr const char kE2eeReadyContext[] = "tarnwick-node/e2ee-ready/v1|";

using Bytes = std::vector<unsigned char>;

// A fresh private key: 64 lower-case hexadecimal digits.
bool generate(std::string& outKey);
// The 65-byte uncompressed public point (0x04 | X | Y) of a private key
// (hexadecimal, either case).
bool publicRaw(const std::string& key, Bytes& outPoint);
// The public point in standard base64 (88 characters); empty on failure.
std::string publicB64(const std::string& key);
// The first 8 bytes of SHA-256(point) as 16 lower-case hex digits; empty
// unless the point has 65 bytes.
std::string kid(const Bytes& point);
// Deterministic ECDSA over SHA-256(payload): r||s in standard base64
// (88 characters); empty on failure.
std::string sign(const std::string& key, const std::string& payload);
// The same signature in base64url without padding (86 characters).
std::string signUrl(const std::string& key, const std::string& payload);
// Verifies a standard-base64 r||s signature (strictly decoded).
bool verify(const Bytes& point, const std::string& payload, const std::string& signatureB64);

std::string wsConnect(const std::string& shopcode, const std::string& accessToken);
std::string sdpAnswer(const std::string& shopcode, const std::string& nonce, const std::string& sdp);
std::string registerProof(const Bytes& point);
std::string registerProofBound(const Bytes& point, const std::string& shopcode, const std::string& credential);
std::string e2eeReady(const std::string& shopcode, const std::string& transferId, const std::string& firstPubB64,
                      const std::string& secondPubB64);

int runSelfTest();

namespace testhooks {
// Makes the next n seeding attempts of the shared generator fail (tests only).
void failNextSeeds(int n);
}  // namespace testhooks

}  // namespace IdentityKey
