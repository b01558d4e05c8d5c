#pragma once
// Bytes read and compared a word at a time, for the coders that look for runs
// in rows of pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {
namespace byte_words {

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store64(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// 0x80 in each byte of v that is zero, nothing elsewhere (exact: no borrow
// reaches the next byte).
inline std::uint64_t zeroBytes(std::uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }

// The first byte, in memory order, that a nonzero mask marks.
inline unsigned firstByte(std::uint64_t mask) {
  return kLittleEndian ? unsigned(__builtin_ctzll(mask)) / 8 : unsigned(__builtin_clzll(mask)) / 8;
}

}  // namespace byte_words
}  // namespace platform
