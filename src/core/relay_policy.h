#pragma once
// What the node does with relay traffic: the relay carries uploads only in
// encrypted form, so plaintext uploads are refused (the phone is told) or
// dropped (nothing is said), and encrypted frames pass to their session.
// Refusals and drops are logged through one limiter per kind.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/line_limit.h"
#include "foundation/logger.h"

enum class RelayVerdict : int {
  Pass = 0,    // handle normally
  Refuse = 1,  // tell the phone that the upload was not encrypted
  Drop = 2,    // drop silently
};

// A binary relay frame: type byte, 4 transfer-id bytes, payload.
RelayVerdict relayBinaryPolicy(const std::vector<unsigned char>& frame);
// A JSON upload message of an older page; the type is compared exactly.
RelayVerdict relayJsonPolicy(const std::string& type, bool carriesDocument);

// Writes at most one "[SECURITY]" line per kind (refused, dropped) every 10 s;
// the next line of a kind says how many of that kind were not written.
void logRelayPolicy(bool refused, const std::string& text);

// The limiter behind logRelayPolicy, on a clock the caller reads.
class RelayLogLimiter;
// logRelayPolicy through that limiter at nowMs (steady ms).
void logRelayPolicy(RelayLogLimiter& limiter, std::int64_t nowMs, bool refused, const std::string& text);

class RelayLogLimiter {
 public:
  static constexpr std::int64_t kGapMs = 10000;
  // True when a line may be written at nowMs; then *suppressed is the count
  // of events of that kind not written since its last line.
  bool admit(bool refused, std::int64_t nowMs, std::int64_t* suppressed);

 private:
  // One line per kind every 10 s, no burst.
  Logger::LineLimit kinds_[2] = {Logger::LineLimit(1, kGapMs), Logger::LineLimit(1, kGapMs)};
};
