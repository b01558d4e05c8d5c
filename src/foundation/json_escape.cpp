/*
 * Appends text to out byte by byte, escaping what a JSON string cannot hold as it stands.
 */
#include "foundation/json_escape.h"

void jsonEscapeInto(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters.
  for (unsigned char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}
