#pragma once
// The device code: the short printable name of a node's identity,
// "TW-XXXX-XXXX-XX" in Crockford's base32, from the first 50 bits of
// SHA-256 of the 65-byte uncompressed P-256 identity point. The service
// derives the same code from the same key.
#include <string>

// The canonical code, or empty when pub is not 65 bytes starting 0x04.
std::string deviceCodeFromPub(const std::string& pub);
// What a person typed (any case, with or without prefix, dashes or blanks)
// in canonical form, or empty when it is not a device code.
std::string normaliseDeviceCode(const std::string& typed);
int runDeviceCodeSelfTest(bool fixtureRequired);
