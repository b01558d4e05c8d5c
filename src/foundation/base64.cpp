#include "foundation/base64.h"

#include <cstdint>

namespace base64 {
namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of a character of the alphabet whose last two characters
// are given, or -1.
int value(unsigned char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(alphabet[62])) return 62;
  if (c == static_cast<unsigned char>(alphabet[63])) return 63;
  return -1;
}

std::string encodeWith(const char* alphabet, bool pad, const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = static_cast<std::uint32_t>(p[i]) << 16 | p[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Appends the bytes of text[0, n) to out, 6 bits a character. A character
// outside the alphabet is skipped when skipOthers is set, else the decode
// stops with false. *unusedBitsZero (when given) tells whether the bits left
// over at the end are all zero.
template <typename Bytes>
bool decodeInto(const char* text, std::size_t n, const char* alphabet, bool skipOthers, Bytes& out,
                bool* unusedBitsZero) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = value(static_cast<unsigned char>(text[i]), alphabet);
    if (v < 0) {
      if (skipOthers) continue;
      return false;
    }
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Bytes::value_type>(acc >> bits & 0xFF));
    }
  }
  if (unusedBitsZero) *unusedBitsZero = bits == 0 || (acc & ((1u << bits) - 1)) == 0;
  return true;
}

}  // namespace

std::string encode(const unsigned char* p, std::size_t n) { return encodeWith(kStandard, true, p, n); }

std::string encode(const std::string& bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string decodeLenient(const std::string& text) {
  std::string out;
  decodeInto(text.data(), text.size(), kStandard, true, out, nullptr);
  return out;
}

bool decodeStrict(const std::string& text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (text[text.size() - 1] == '=') pad = (text[text.size() - 2] == '=') ? 2 : 1;
  bool unusedBitsZero = false;
  if (!decodeInto(text.data(), text.size() - pad, kStandard, false, out, &unusedBitsZero) || !unusedBitsZero) {
    out.clear();
    return false;
  }
  return true;
}

bool decodeSkippingBlanks(const std::string& text, std::vector<unsigned char>& out) {
  out.clear();
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '=') kept += c;
  }
  out.reserve(kept.size() / 4 * 3 + 2);
  if (!decodeInto(kept.data(), kept.size(), kStandard, false, out, nullptr)) {
    out.clear();
    return false;
  }
  return true;
}

std::string encodeUrl(const unsigned char* p, std::size_t n) { return encodeWith(kUrl, false, p, n); }

bool decodeUrlStrict(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 4 == 1) return false;  // a lone 6-bit group
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  if (!decodeInto(text.data(), text.size(), kUrl, false, bytes, nullptr)) return false;
  // One text per byte string: anything encodeUrl would not write (non-zero
  // unused bits) is refused.
  if (encodeUrl(bytes.data(), bytes.size()) != text) return false;
  out.swap(bytes);
  return true;
}

}  // namespace base64
