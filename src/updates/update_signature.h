#pragma once
// Offline Ed25519 checks against the one root key that this build trusts: the
// key that certifies release keys and print-ticket keys.
#include <array>
#include <cstdint>

namespace UpdateSignature {

// The service's root public key, set when the program is built
// (TW_ROOT_PUBLIC_KEY_HEX). Built without it, the key is 32 zero bytes,
// which verifies no signature at all.
extern const std::array<unsigned char, 32> kRootPublicKey;

// True only for a valid Ed25519 signature (64 bytes) by publicKey (32 bytes)
// of exactly these message bytes. False for a null pointer, an empty message
// or a signature of another length. Reentrant.
bool verifyRaw(const unsigned char* message, std::uint64_t messageLength, const unsigned char* signature,
               std::uint64_t signatureLength, const unsigned char* publicKey);

// The 32 bytes of kRootPublicKey.
const unsigned char* rootPublicKey();
// The same as 64 lower-case hexadecimal characters, computed once.
const char* rootPublicKeyHex();

}  // namespace UpdateSignature
