#include "core/relay_policy.h"

#include "foundation/logger.h"

namespace {

// Type byte, transfer id, GCM nonce and tag: an encrypted frame is never
// shorter.
constexpr std::size_t kEncryptedMinBytes = 1 + 4 + 12 + 16;
constexpr std::size_t kHeaderMinBytes = 1 + 4;

}  // namespace

RelayVerdict relayBinaryPolicy(const std::vector<unsigned char>& frame) {
  if (frame.empty()) return RelayVerdict::Drop;
  switch (frame[0]) {
    case 0x21:
    case 0x22:
    case 0x23:
      return frame.size() >= kEncryptedMinBytes ? RelayVerdict::Pass : RelayVerdict::Drop;
    case 0x11:
      return frame.size() >= kHeaderMinBytes ? RelayVerdict::Refuse : RelayVerdict::Drop;
    default:
      return RelayVerdict::Drop;
  }
}

RelayVerdict relayJsonPolicy(const std::string& type, bool carriesDocument) {
  if (type == "FILE_HEADER") return RelayVerdict::Refuse;
  if (type == "FILE_CHUNK" || type == "FILE_END") return RelayVerdict::Drop;
  if (type == "NEW_JOB" || type == "PRINT_JOB_META") return carriesDocument ? RelayVerdict::Refuse : RelayVerdict::Pass;
  return RelayVerdict::Pass;
}

bool RelayLogLimiter::admit(bool refused, std::int64_t nowMs, std::int64_t* suppressed) {
  return kinds_[refused ? 0 : 1].admit(nowMs, suppressed);
}

void logRelayPolicy(bool refused, const std::string& text) {
  static RelayLogLimiter limiter;
  logRelayPolicy(limiter, Logger::limitClockMs(), refused, text);
}

void logRelayPolicy(RelayLogLimiter& limiter, std::int64_t nowMs, bool refused, const std::string& text) {
  std::int64_t suppressed = 0;
  if (!limiter.admit(refused, nowMs, &suppressed)) return;
  Logger::log(Logger::WARN, Logger::withLeftOut("[SECURITY] " + text, suppressed), __FILE__, __LINE__);
}
