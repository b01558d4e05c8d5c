/*
 * Turns bytes into hexadecimal text, high half first, with the digit table choosing the letter
 * case.
 */
#include "foundation/hex.h"

namespace {
std::string hexWith(const char* digits, const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Byte 0x3A takes digits 3 and 10, giving "3a" or "3A".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
}  // namespace

std::string lowerHex(const unsigned char* p, std::size_t n) { return hexWith("0123456789abcdef", p, n); }
std::string upperHex(const unsigned char* p, std::size_t n) { return hexWith("0123456789ABCDEF", p, n); }
