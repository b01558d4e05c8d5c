#pragma once
// Base64 of RFC 4648 for the few places that keep binary values in text: the
// standard alphabet with '=' padding, and the URL alphabet ("-" and "_")
// without padding. Stateless; callable from any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace base64 {

std::string encode(const unsigned char* data, std::size_t size);
std::string encode(const std::string& bytes);

// Characters outside the alphabet (padding, line breaks, stray bytes) are
// skipped; never fails. For values this program wrote itself.
std::string decodeLenient(const std::string& text);

// Standard alphabet as signed release data is published: line feeds,
// carriage returns, spaces and '=' are skipped wherever they stand (padding is
// not checked), but any other character outside the alphabet refuses the whole
// text (false, out empty). Bits left over at the end are dropped.
bool decodeSkippingBlanks(const std::string& text, std::vector<unsigned char>& out);

// Only the one canonical spelling: whole quads, padding only at the end, and
// the unused bits of the last character zero. False (and out empty) otherwise.
bool decodeStrict(const std::string& text, std::vector<unsigned char>& out);

// URL alphabet, no padding: 3 bytes give 4 characters, a last 1 or 2 bytes
// give 2 or 3.
std::string encodeUrl(const unsigned char* data, std::size_t size);

// Only the one canonical unpadded URL spelling: no lone last character, no
// character outside the URL alphabet, and the text must be exactly what
// encodeUrl writes for the bytes (so the unused bits are zero). The empty
// text is zero bytes. On failure out is left as it was.
bool decodeUrlStrict(const std::string& text, std::vector<unsigned char>& out);

}  // namespace base64
