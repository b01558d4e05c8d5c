// The root public key of this test program: the test root key's, from its
// fixed seed, in place of the build's own. Linked before the core library, it
// keeps the build's key out of this program, so the stand-in's tickets are
// trusted here and nowhere else.
#include <sodium.h>

#include <array>
#include <cstring>

#include <QCryptographicHash>

#include "updates/update_signature.h"

namespace {

std::array<unsigned char, 32> testRootPublicKey() {
  std::array<unsigned char, 32> key{};
  if (sodium_init() < 0) return key;
  const QByteArray seed =
      QCryptographicHash::hash(QByteArrayLiteral("tarnwick test vectors: root key"), QCryptographicHash::Sha256);
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.data(), secret, reinterpret_cast<const unsigned char*>(seed.constData()));
  sodium_memzero(secret, sizeof secret);
  return key;
}

}  // namespace

namespace UpdateSignature {
extern const std::array<unsigned char, 32> kRootPublicKey = testRootPublicKey();
}
