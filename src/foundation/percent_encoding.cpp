/*
 * Escapes text byte by byte in one loop; the other two functions only choose which punctuation it
 * keeps.
 */
#include "foundation/percent_encoding.h"

#include <cstring>

std::string percentEncodeKeeping(const std::string& text, const char* kept) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so 0xE9 gives indexes 14 and 9 (%E9), never a negative one.
  for (unsigned char c : text) {
    // strchr also matches the terminator of kept; the zero test makes a NUL byte %00.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      (c != 0 && std::strchr(kept, c) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percentEncode(const std::string& text) { return percentEncodeKeeping(text, "-._~"); }

std::string percentEncodeSegment(const std::string& text) { return percentEncodeKeeping(text, "-_~"); }
