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

}  // namespace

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
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}
