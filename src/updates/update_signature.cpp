#include "updates/update_signature.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/hex.h"

namespace UpdateSignature {

bool verifyRaw(const unsigned char* message, std::uint64_t messageLength, const unsigned char* signature,
               std::uint64_t signatureLength, const unsigned char* publicKey) {
  if (!message || !signature || !publicKey || signatureLength != crypto_sign_BYTES || messageLength == 0) return false;
  if (messageLength > SIZE_MAX - crypto_sign_BYTES) return false;
  static const bool sodiumReady = sodium_init() >= 0;
  if (!sodiumReady) return false;
  // The signed-message form: the signature, then the message.
  const std::size_t n = static_cast<std::size_t>(messageLength);
  std::vector<unsigned char> signedMessage(crypto_sign_BYTES + n);
  std::memcpy(signedMessage.data(), signature, crypto_sign_BYTES);
  std::memcpy(signedMessage.data() + crypto_sign_BYTES, message, n);
  std::vector<unsigned char> opened(signedMessage.size());
  unsigned long long openedLength = 0;
  // Unlike TweetNaCl, libsodium itself refuses a signature whose S is at or
  // above the group order (the second encoding S + L of a valid signature);
  // the print-ticket reader keeps its own S < L test in front, which its
  // check counter shows. Keys of small order, such as 32 zero bytes, verify
  // nothing.
  if (crypto_sign_ed25519_open(opened.data(), &openedLength, signedMessage.data(), signedMessage.size(), publicKey) != 0)
    return false;
  return openedLength == messageLength && std::memcmp(opened.data(), message, n) == 0;
}

const unsigned char* rootPublicKey() { return kRootPublicKey.data(); }

const char* rootPublicKeyHex() {
  static const std::string hex = lowerHex(kRootPublicKey.data(), kRootPublicKey.size());
  return hex.c_str();
}

}  // namespace UpdateSignature
