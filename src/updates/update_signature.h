#pragma once
// Offline Ed25519 checks against the one root key that this build trusts: the
// key that certifies release keys and print-ticket keys. The root never signs
// an installer itself; it certifies a release key for an epoch and until an
// expiry time, and the release key signs the installer's SHA-256 digest. The
// highest epoch ever accepted is kept in a small file (the epoch store) so
// that an older, retired release key cannot be replayed. Logs nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace UpdateSignature {

// The service's root public key, set when the program is built
// (TW_ROOT_PUBLIC_KEY_HEX). Built without it, the key is 32 zero bytes,
// which verifies no signature at all.
extern const std::array<unsigned char, 32> kRootPublicKey;

// True only for a valid Ed25519 signature (64 bytes) by publicKey (32 bytes)
// of exactly these message bytes. False for a null pointer, an empty message
// or a signature of another length. Reentrant.
bool verifyRaw(const unsigned char* message, std::uint64_t messageLength, const unsigned char* signature,
               std::uint64_t signatureLength, const unsigned char* publicKey);

// The 32 bytes of kRootPublicKey.
const unsigned char* rootPublicKey();
// The same as 64 lower-case hexadecimal characters, computed once.
const char* rootPublicKeyHex();

// Standard base64 as the service publishes it: line feeds, carriage returns,
// spaces and "=" are skipped wherever they stand (padding is not checked);
// any other character outside the alphabet gives no bytes at all. Bits left
// over at the end are dropped; lengths are the caller's to check.
std::vector<unsigned char> fromBase64(const std::string& text);

// A release-key certificate as the version manifest carries it.
struct ReleaseCert {
  std::string releaseKey;         // standard base64 of the 32-byte release public key
  std::uint64_t keyEpoch = 0;     // epoch of the release key
  std::uint64_t keyNotAfter = 0;  // last valid second (Unix time); 0 never expires
  std::string keyCertSig;         // standard base64 of the root's 64-byte signature
};

// What the root signs: the decoded release key, then keyEpoch and keyNotAfter,
// each as 8 bytes big-endian (48 bytes in all).
std::array<unsigned char, 48> certificateMessage(const unsigned char* releaseKey, std::uint64_t keyEpoch,
                                                 std::uint64_t keyNotAfter);

enum class Verdict : int {
  Ok = 0,
  NoCertificate = 1,
  CertificateNotByRoot = 2,
  CertificateExpired = 3,
  EpochTooOld = 4,
  BadSignature = 5,
};

// The sentence of a verdict; "unknown" for a value outside the six.
const char* describe(Verdict verdict);

// The epoch store. Until a path is set the floor is 0 and nothing is written.
void setEpochStorePath(const std::string& path);
// The stored floor; 0 without a path, without a file, or for a file that does
// not start with a number that fits in 64 bits.
std::uint64_t highestSeenEpoch();
// Test seam: runs in each certified check after its signatures verified and
// before its epoch is accepted (empty: nothing). Set it while no check runs.
void setBeforeEpochAcceptForTest(std::function<void()> hook);

// The installer check: message is what the release key signed, for an
// installer the 32 raw bytes of its SHA-256 digest. nowSeconds is the wall
// clock in Unix seconds. Under kRootPublicKey. Ok raises the epoch store.
Verdict verifyUpdate(const ReleaseCert& cert, const unsigned char* message, std::uint64_t messageLength,
                     const std::string& signatureBase64, std::uint64_t nowSeconds);
// The same check for any message.
Verdict verifyCertifiedMessage(const ReleaseCert& cert, const unsigned char* message, std::uint64_t messageLength,
                               const std::string& signatureBase64, std::uint64_t nowSeconds);
// The same check for an update statement, after a gate that refuses
// (BadSignature) an empty text, one over 1024 bytes, one of exactly 32 bytes
// (an installer digest is never a statement) and one without the header line.
Verdict verifyStatement(const ReleaseCert& cert, const std::string& statementText,
                        const std::string& signatureBase64, std::uint64_t nowSeconds);

// The certified check and the statement check under a given root (32 bytes).
// The program passes kRootPublicKey through the three functions above; only
// tests name another root.
Verdict verifyCertifiedUnderRoot(const unsigned char* root, const ReleaseCert& cert, const unsigned char* message,
                                 std::uint64_t messageLength, const std::string& signatureBase64,
                                 std::uint64_t nowSeconds);
Verdict verifyStatementUnderRoot(const unsigned char* root, const ReleaseCert& cert,
                                 const std::string& statementText, const std::string& signatureBase64,
                                 std::uint64_t nowSeconds);

}  // namespace UpdateSignature
