#pragma once
// The process-wide table of relay sessions: one key per relay transfer id,
// agreed with the phone that opened it, with which that transfer's relay
// frames are decrypted.
//
// This build agrees no keys: the table stays empty, so every decrypt fails
// and a phone's upload over the relay is never taken.
#include <cstdint>
#include <string>
#include <vector>

class E2EE {
 public:
  static E2EE& instance();
  // Exactly 8 characters of "0123456789abcdef".
  static bool validTransferId(const std::string& id);
  static std::int64_t clockMs();

  bool hasKey(const std::string& id) const;
  std::size_t keyCount() const;
  void forget(const std::string& id);
  // Decrypts one relay frame payload (nonce, ciphertext, tag) into out.
  bool decrypt(const std::string& id, const std::vector<unsigned char>& frame, std::vector<unsigned char>& out);
  // The transfer ids whose sessions went.
  std::vector<std::string> expireIdle(std::int64_t nowMs, std::int64_t idleMs);
  std::vector<std::string> forgetCreatedBefore(std::int64_t tMs);
  // The node's public key in base64, or "" when refused.
  std::string handleHello(const std::string& id, const std::string& phonePublicKeyBase64);

 private:
  E2EE() = default;
};
