#pragma once
// JSON string escaping for bodies built as text.
#include <string>

// Appends text escaped for the inside of a JSON string, byte by byte (not
// validated as UTF-8): a double quote and a backslash get a backslash, every
// byte below 0x20 becomes \u00XX in lower-case hex, the rest is copied.
void jsonEscapeInto(std::string& out, const std::string& text);
