#pragma once
// Reading and writing small signalling messages as text, without a JSON
// parser: messages are recognised by substring, one value is read out of a
// message, and outgoing values are escaped under a byte limit.
#include <cstdint>
#include <string>

// The first value written as "key": anywhere in the text (also inside a
// nested object or a string), with spaces and double quotes after the colon
// skipped, up to the first '"', ',', ']' or '}'. Nothing is decoded: an
// escaped quote ends the value after its backslash, a number keeps a space
// written before its comma. "" when the key is not written that way (a space
// before the colon does not count).
std::string getJsonValue(const std::string& json, const std::string& key);

// The inside of a JSON string (no quotes added) for the leading bytes of
// text, at most limit of them. A character that runs across the limit is
// left out whole, so a cut never leaves half a UTF-8 character behind; a byte
// that is not part of well-formed UTF-8 becomes U+FFFD, so the result is
// always valid UTF-8.
std::string jsonString(const std::string& text, std::uint64_t limit);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool isValidUtf8(const std::string& text);

// text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string validUtf8(const std::string& text);

// The leading bytes of text, at most limit of them, cut where jsonString
// cuts: never inside a UTF-8 character.
std::string utf8Prefix(const std::string& text, std::uint64_t limit);
