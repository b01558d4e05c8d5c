#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/hex.h"
#include "payments/print_ticket.h"
#include "updates/update_signature.h"

namespace {

struct Signed {
  std::array<unsigned char, 32> pub{};
  std::array<unsigned char, 64> sig{};
  std::string message = "tarnwick release digest, 32 bytes";
};

Signed signedMessage() {
  EXPECT_GE(sodium_init(), 0);
  Signed s;
  std::array<unsigned char, 32> seed{};
  seed.fill(7);
  std::array<unsigned char, 64> secret{};
  crypto_sign_seed_keypair(s.pub.data(), secret.data(), seed.data());
  crypto_sign_detached(s.sig.data(), nullptr, reinterpret_cast<const unsigned char*>(s.message.data()),
                       s.message.size(), secret.data());
  return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TEST(UpdateSignature, VerifyRawTakesOnlyAValidSignatureOfExactlyTheseBytes) {
  const Signed s = signedMessage();
  const unsigned char* m = bytes(s.message);
  const std::size_t n = s.message.size();
  EXPECT_TRUE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 64, s.pub.data()));

  std::vector<unsigned char> longer(s.sig.begin(), s.sig.end());
  longer.push_back(0);
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, longer.data(), 65, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 63, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, 0, s.sig.data(), 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(nullptr, n, s.sig.data(), 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, nullptr, 64, s.pub.data()));
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, s.sig.data(), 64, nullptr));
  // One byte less, or one byte changed, is another message.
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n - 1, s.sig.data(), 64, s.pub.data()));
  std::string other = s.message;
  other[0] ^= 1;
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(other), n, s.sig.data(), 64, s.pub.data()));
  std::array<unsigned char, 64> bent = s.sig;
  bent[5] ^= 0x10;
  EXPECT_FALSE(UpdateSignature::verifyRaw(m, n, bent.data(), 64, s.pub.data()));
}

// The second encoding of S (S + L) is refused by the library on this build.
TEST(UpdateSignature, VerifyRawRefusesTheSecondEncodingOfS) {
  const Signed s = signedMessage();
  std::array<unsigned char, 64> prime = s.sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = prime[32 + i] + kEd25519L[i] + carry;
    prime[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(s.message), s.message.size(), prime.data(), 64, s.pub.data()));
}

TEST(UpdateSignature, RootKeyHexMatchesTheKeyAndTheZeroKeyVerifiesNothing) {
  const char* hex = UpdateSignature::rootPublicKeyHex();
  EXPECT_EQ(std::strlen(hex), 64u);
  EXPECT_EQ(hex, lowerHex(UpdateSignature::rootPublicKey(), 32));
  EXPECT_EQ(UpdateSignature::rootPublicKeyHex(), hex);  // computed once
  EXPECT_EQ(productionTicketRootKey(), UpdateSignature::rootPublicKey());

  // A build without the service's key holds 32 zero bytes: nothing passes.
  const Signed s = signedMessage();
  const std::array<unsigned char, 32> zero{};
  EXPECT_FALSE(UpdateSignature::verifyRaw(bytes(s.message), s.message.size(), s.sig.data(), 64, zero.data()));
}
