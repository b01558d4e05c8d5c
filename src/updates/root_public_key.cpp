// The root public key, alone in this file so that setting it at build time
// (TW_ROOT_PUBLIC_KEY_HEX, checked by CMake) recompiles nothing else.
#include <array>

#include "updates/update_signature.h"

#ifndef TW_ROOT_PUBLIC_KEY_HEX
#define TW_ROOT_PUBLIC_KEY_HEX "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace {

constexpr char kHex[] = TW_ROOT_PUBLIC_KEY_HEX;
static_assert(sizeof(kHex) == 65, "TW_ROOT_PUBLIC_KEY_HEX must be 64 hexadecimal digits");

constexpr int nibble(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr bool allHex() {
  for (int i = 0; i < 64; ++i) {
    if (nibble(kHex[i]) < 0) return false;
  }
  return true;
}
static_assert(allHex(), "TW_ROOT_PUBLIC_KEY_HEX must be 64 hexadecimal digits");

constexpr std::array<unsigned char, 32> decoded() {
  std::array<unsigned char, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(nibble(kHex[2 * i]) << 4 | nibble(kHex[2 * i + 1]));
  return key;
}

}  // namespace

namespace UpdateSignature {
extern const std::array<unsigned char, 32> kRootPublicKey = decoded();
}
