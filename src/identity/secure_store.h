#pragma once
// The node's small named secrets (credentials), kept in the user's settings
// sealed for the current user, never in plaintext. A value that an older
// release left in plaintext is sealed the first time it is read.
#include <functional>
#include <string>

#include "foundation/node_settings.h"

namespace SecureStore {

// Suffix of the key that holds a credential's sealed copy. Stored settings
// rely on it: it never changes.
constexpr const char kSealedSuffix[] = "_dpapi";

// A key-value store of byte strings.
struct Backend {
  // True when a value (even an empty one) is stored under key; it goes to out.
  std::function<bool(const std::string& key, std::string& out)> read;
  // True when the value was stored without error (durably, for a file);
  // false leaves the previous value in place.
  std::function<bool(const std::string& key, const std::string& value)> write;
  std::function<void(const std::string& key)> erase;
};

// Sealing bound to the credential name: a value sealed under one name does
// not open under another.
struct Crypter {
  std::function<bool(const std::string& name, const std::string& plain, std::string& sealed)> seal;
  std::function<bool(const std::string& name, const std::string& sealed, std::string& plain)> open;
};

enum class ReadOutcome {
  Absent,         // nothing stored
  Sealed,         // the sealed copy was opened
  Migrated,       // a legacy plaintext value was sealed, verified, and its plaintext erased
  PlaintextKept,  // a legacy plaintext value, which could not be sealed, stays and is returned
  Unreadable,     // a sealed copy exists but will not open
};

enum class CredentialRead { Absent, Present, Unreadable };

std::string readSecret(const Backend& backend, const Crypter& crypter, const std::string& name,
                       ReadOutcome* outcome);
// False when the value could not be sealed, stored and read back; what was
// stored before for the name then stays stored and readable.
bool writeSecret(const Backend& backend, const Crypter& crypter, const std::string& name, const std::string& value);
void eraseSecret(const Backend& backend, const std::string& name);
CredentialRead credentialReadOf(ReadOutcome outcome);

// The sealing the node's own credentials use: the current user's key file.
Crypter userCrypter();
// An INI settings file (a state folder's "node.ini") as a backend.
Backend iniFileBackend(const std::string& path);

// Whether the user's key file is there but unusable as it stands (why says
// how): what is sealed then opens again once it is put right, so it is no
// reason to forget a sign-in.
bool userKeyUnusable(std::string* why);

// The node's settings (organisation "tarnwick", application "Node").
bool storeCredential(const std::string& name, const std::string& value);
std::string loadCredential(const std::string& name, CredentialRead* read);
std::string loadCredential(const std::string& name);
void eraseCredential(const std::string& name);

// The rule the settings judge applies to the node's settings: a sealed copy
// (a key ending in the sealed suffix) must be the one Base64 spelling of a
// whole blob; one cut short (a file cut in the middle of it) makes the file
// unfit rather than "never set up".
node_settings::ValueRule sealedValueRule();

int runSelfTest();

}  // namespace SecureStore
