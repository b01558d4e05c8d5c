#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding) for the few places that
// keep binary values in text. Stateless; callable from any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace base64 {

std::string encode(const unsigned char* data, std::size_t size);
std::string encode(const std::string& bytes);

// Characters outside the alphabet (padding, line breaks, stray bytes) are
// skipped; never fails. For values this program wrote itself.
std::string decodeLenient(const std::string& text);

// Only the one canonical spelling: whole quads, padding only at the end, and
// the unused bits of the last character zero. False (and out empty) otherwise.
bool decodeStrict(const std::string& text, std::vector<unsigned char>& out);

}  // namespace base64
