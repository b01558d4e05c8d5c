#pragma once
// Percent-encoding of values placed in a URL.
#include <string>

// The bytes of text with every byte but the unreserved characters of RFC 3986
// (A-Z, a-z, 0-9, "-", ".", "_", "~") written as "%XX" (upper-case hex).
std::string percentEncode(const std::string& text);

// One path segment: as percentEncode, but "." is written as "%2E" too, so the
// result can never be a "." or ".." segment.
std::string percentEncodeSegment(const std::string& text);

// Keeps only ASCII letters, digits and the bytes listed in kept; every other
// byte becomes "%XX" (upper-case hex).
std::string percentEncodeKeeping(const std::string& text, const char* kept);
