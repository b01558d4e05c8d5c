#include "core/json_text.h"

#include <algorithm>

std::string getJsonValue(const std::string& json, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  std::size_t pos = json.find(pattern);
  if (pos == std::string::npos) return std::string();
  pos += pattern.size();
  while (pos < json.size() && (json[pos] == ' ' || json[pos] == '"')) ++pos;
  const std::size_t end = json.find_first_of("\",]}", pos);
  return json.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

namespace {

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Where to cut text so that no UTF-8 character is split: n itself when it
// falls between characters, else the start of the character it falls into.
// Bytes that are not well-formed UTF-8 are cut where the limit says.
std::size_t characterBoundaryAtOrBefore(const std::string& text, std::size_t n) {
  if (n >= text.size() || !isContinuationByte(static_cast<unsigned char>(text[n]))) return n;
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(text[n - back]);
    if (isContinuationByte(c)) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

// Length of the well-formed UTF-8 character at text[i] (no overlong form,
// no surrogate, nothing above U+10FFFF), or 0 when the bytes there are not
// one.
std::size_t utf8CharacterAt(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (!isContinuationByte(byte(i + k))) return 0;
  return length;
}

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8CharacterAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8CharacterAt(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string utf8Prefix(const std::string& text, std::uint64_t limit) {
  return text.substr(0, characterBoundaryAtOrBefore(text, static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), limit))));
}

std::string jsonString(const std::string& text, std::uint64_t limit) {
  static const char kHex[] = "0123456789abcdef";
  const std::size_t n =
      characterBoundaryAtOrBefore(text, static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), limit)));
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // JSON is UTF-8: a byte that starts no character (or a character
          // the limit cut) goes out as U+FFFD, never as itself.
          const std::size_t length = utf8CharacterAt(text, i);
          if (length == 0 || i + length > n) {
            out += kReplacement;
          } else {
            out.append(text, i, length);
            i += length - 1;
          }
        }
    }
  }
  return out;
}
