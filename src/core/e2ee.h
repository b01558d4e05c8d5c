#pragma once
// The process-wide table of relay sessions: one key per relay transfer id,
// agreed with the phone that opened it (ephemeral P-256 ECDH, HKDF-SHA256),
// with which that transfer's relay frames are decrypted (AES-256-GCM).
//
// The ECDH, HKDF and GCM work runs outside the table's mutex, so the limit is
// checked again before a key is stored and a decryption updates the last-used
// time only if its session is still there. Every dropped key is zeroed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The HKDF info label of a relay session key: exactly these 18 ASCII bytes,
// no terminating zero. The customer's page derives its key with the same
// bytes, so they never change.
constexpr const char kRelayKeyLabel[] = "tarnwick-rlye2e-v1";
static_assert(sizeof(kRelayKeyLabel) - 1 == 18, "the relay key label is 18 bytes");

class E2EE {
 public:
  static constexpr std::size_t kMaxSessions = 32;
  // A session lives at most this long from its first HELLO, whatever it
  // carries: room for a 50 MiB upload at the slowest rate an upload may
  // keep (16 KiB/s), no more.
  static constexpr std::int64_t kLifetimeMs = 3600000;

  static E2EE& instance();
  // Exactly 8 characters of "0123456789abcdef".
  static bool validTransferId(const std::string& id);
  static std::int64_t clockMs();
  // Whether the base64 text is a phone key a HELLO may use: 65 bytes, an
  // uncompressed point of P-256.
  static bool usablePhoneKey(const std::string& phonePublicKeyBase64);
  // Tests only: the clock clockMs reads (null: the monotonic clock). The
  // node's uploads and their sweep read the same clock.
  static void setClockForTest(std::int64_t (*clock)());

  bool hasKey(const std::string& id) const;
  std::size_t keyCount() const;
  void forget(const std::string& id);
  // Decrypts one relay frame payload (nonce 12 | ciphertext | tag 16) into
  // out. False without a session or under 28 bytes (silently), or when the
  // tag does not match (logged; the session stays). A frame alone does not
  // keep its session: only the progress of its upload does (noteProgress).
  bool decrypt(const std::string& id, const std::vector<unsigned char>& frame, std::vector<unsigned char>& out);
  // The session's upload moved (it began, or took bytes): its last-used time
  // becomes now.
  void noteProgress(const std::string& id);
  // The transfer ids whose sessions went: idle (no progress) longer than
  // idleMs, or, with lifetimeMs not negative, older than lifetimeMs.
  std::vector<std::string> expireIdle(std::int64_t nowMs, std::int64_t idleMs, std::int64_t lifetimeMs = -1);
  // What a session was last used for: its last-used time, and the time of
  // its upload's last progress (-1: none yet).
  struct Use {
    std::int64_t lastUsed = 0;
    std::int64_t progressed = -1;
  };
  // Every session's use, by transfer id.
  std::map<std::string, Use> uses() const;
  // The transfer ids whose sessions went: created strictly before tMs.
  std::vector<std::string> forgetCreatedBefore(std::int64_t tMs);
  // Agrees a new key for the transfer (or re-keys it) from the phone's
  // uncompressed P-256 point in base64. A re-key keeps the session's times:
  // its age counts from the first HELLO, its idleness from its last
  // progress. The node's public point in base64
  // (88 characters), or "" when refused or failed.
  std::string handleHello(const std::string& id, const std::string& phonePublicKeyBase64);

  // Tests only: moves a session's created and last-used times.
  bool setTimesForTest(const std::string& id, std::int64_t createdMs, std::int64_t lastUsedMs);
  // Benchmarks only: a session with a known 32-byte key.
  void installKeyForTest(const std::string& id, const std::vector<unsigned char>& key);

 private:
  struct Session {
    std::vector<unsigned char> key;
    std::int64_t created = 0;   // the first HELLO
    std::int64_t lastUsed = 0;  // the creation, or the upload's last progress
    std::int64_t progressed = -1;  // the upload's last progress; -1 none
  };

  // Zeroes and removes the sessions gone(session) picks; their ids.
  template <typename Pred>
  std::vector<std::string> removeWhere(Pred gone);

  E2EE() = default;
  ~E2EE();
  E2EE(const E2EE&) = delete;
  E2EE& operator=(const E2EE&) = delete;

  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;
};
