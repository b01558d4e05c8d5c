#pragma once
// Per-user data protection: what CryptProtectData/CryptUnprotectData give on
// Windows. A blob is sealed with AES-256-GCM under a random 32-byte key kept in
// a 0600 file in the user's configuration folder ("tarnwick/user_data.key"),
// with the caller's entropy as the authenticated data, so a blob opens only
// for the same user (the same key file) and the same entropy.
//
// This guards the values against other accounts on the machine and against a
// copy of the settings alone; unlike DPAPI it does not guard against someone
// who copies the whole home folder, key file included.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Error codes reported next to errno values (which are used as they are for
// failures of the file system or the random source).
constexpr std::uint32_t kProtectBadBlob = 0x8008;   // too short to be a blob
constexpr std::uint32_t kProtectWrongKey = 0x8009;  // tag mismatch: other key, entropy or damage
constexpr std::uint32_t kProtectKeyUnsafe = 0x8010; // key file open to others, not ours, or malformed
constexpr std::uint32_t kProtectCipher = 0x8011;    // the cipher itself failed

// The bytes a blob holds beyond its plaintext: nonce and tag.
constexpr std::size_t kProtectOverheadBytes = 12 + 16;

// The key file in use (created on the first seal).
std::string userDataKeyPath();

// Whether the key file is there but cannot be used as it stands (open to
// others, a link, not this user's, not a key, not readable now): sealed
// values then stay unopened until it is put right, and are not lost. *why
// says what is wrong. False when the key is usable or there is none.
bool userKeyUnusable(std::string* why);

// Seals plain under the user's key, bound to entropy. The blob is
// nonce(12) | ciphertext | tag(16). On failure returns false and sets *error.
bool protectData(const std::string& plain, const std::string& entropy, std::string* blob, std::uint32_t* error);
// Opens a blob made by protectData with the same entropy. Never creates a key.
bool unprotectData(const std::string& blob, const std::string& entropy, std::string* plain, std::uint32_t* error);

}  // namespace platform
