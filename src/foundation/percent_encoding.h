#pragma once
// Percent-encoding of a value placed in a URL query.
#include <string>

// The bytes of text with every byte but the unreserved characters of RFC 3986
// (A-Z, a-z, 0-9, "-", ".", "_", "~") written as "%XX" (upper-case hex).
std::string percentEncode(const std::string& text);
