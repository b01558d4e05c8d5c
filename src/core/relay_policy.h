#pragma once
// What the node does with relay traffic: the relay carries uploads only in
// encrypted form, so plaintext uploads are refused (the phone is told) or
// dropped (nothing is said), and encrypted frames pass to their session.
// Refusals and drops are logged through one limiter per kind.
#include <cstddef>
#include <cstdint>
#include <map>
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
// The transfer id such a frame (at least 5 bytes) names: its 4 id bytes in
// lowercase hex.
std::string relayFrameTransferId(const std::vector<unsigned char>& frame);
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

// How often each sender may have something done for it: a burst, then one
// per gap (the same rule as a log line's limit), counted per sender id.
// Senders back at their full burst are forgotten, and no more than
// maxSenders are kept: past that the one nearest its full burst goes.
class SenderRate {
 public:
  SenderRate(int burst, std::int64_t gapMs, std::size_t maxSenders = 4096);
  // True when the sender may go ahead at nowMs (steady ms); it is counted.
  bool admit(const std::string& sender, std::int64_t nowMs);
  std::size_t sendersKept() const { return due_.size(); }

 private:
  const std::int64_t burst_;
  const std::int64_t gapMs_;
  const std::size_t maxSenders_;
  std::map<std::string, std::int64_t> due_;  // one gap ahead per admission
};

// Whose share of the signalling inbox a message takes: a binary relay frame
// its transfer's ("relay " + the 4 id bytes in hex) while the transfer has a
// relay session, else the one share of the frames nothing can decrypt
// ("relay": a spray of made-up ids is one sender), a text one the sender
// id the relay stamped at its top level ("from " + the raw value, its first
// 160 bytes: a longer id is refused on the dispatcher anyway), anything
// else the service's own (""). Read in one pass over the bytes, without a
// parser: the strict reading comes later, on the dispatcher.
std::string inboxSenderOf(const std::string& text, const std::vector<unsigned char>& bytes, bool binary);
