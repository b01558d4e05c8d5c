/*
 * Decides whether a relay message passes, is refused or is dropped, and keeps logging and
 * per-sender work within a rate. The verdict functions look only at their arguments; what persists
 * between calls is the log limiter's two slots and the table of due times in SenderRate. Binary
 * frames must be length-checked before their transfer id is formatted, as inboxSenderOf does. For
 * text messages it scans the JSON by nesting depth instead of building a document.
 */
#include "core/relay_policy.h"

#include <algorithm>
#include <cstdio>

#include "core/e2ee.h"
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
      // The minimum is 33 bytes, so a frame of exactly 33, with no ciphertext between nonce and
      // tag, still passes.
      return frame.size() >= kEncryptedMinBytes ? RelayVerdict::Pass : RelayVerdict::Drop;
    case 0x11:
      // Under 5 bytes the transfer id is incomplete, so there is no upload to name in a refusal.
      return frame.size() >= kHeaderMinBytes ? RelayVerdict::Refuse : RelayVerdict::Drop;
    default:
      return RelayVerdict::Drop;
  }
}

std::string relayFrameTransferId(const std::vector<unsigned char>& frame) {
  // Eight hex digits and the terminating null: id bytes 10, 255, 0, 27 give "0aff001b". The
  // frame's length is not checked here.
  char id[9];
  std::snprintf(id, sizeof id, "%02x%02x%02x%02x", frame[1], frame[2], frame[3], frame[4]);
  return id;
}

RelayVerdict relayJsonPolicy(const std::string& type, bool carriesDocument) {
  if (type == "FILE_HEADER") return RelayVerdict::Refuse;
  if (type == "FILE_CHUNK" || type == "FILE_END") return RelayVerdict::Drop;
  if (type == "NEW_JOB" || type == "PRINT_JOB_META") return carriesDocument ? RelayVerdict::Refuse : RelayVerdict::Pass;
  // An unlisted JSON type passes, whereas an unlisted binary type byte is dropped.
  return RelayVerdict::Pass;
}

bool RelayLogLimiter::admit(bool refused, std::int64_t nowMs, std::int64_t* suppressed) {
  // Separate slots keep a flood of drops from using up the line meant for a refusal.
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

// A burst of 0 would make the allowance in admit negative for a positive gap, turning every sender
// away, so both limits are raised to at least 1.
SenderRate::SenderRate(int burst, std::int64_t gapMs, std::size_t maxSenders)
    : burst_(burst < 1 ? 1 : burst), gapMs_(gapMs), maxSenders_(maxSenders < 1 ? 1 : maxSenders) {}

bool SenderRate::admit(const std::string& sender, std::int64_t nowMs) {
  auto it = due_.find(sender);
  if (it == due_.end()) {
    if (due_.size() >= maxSenders_) {
      // Those back at their full burst lose nothing by being forgotten.
      auto nearest = due_.end();
      for (auto d = due_.begin(); d != due_.end();) {
        if (d->second <= nowMs) {
          d = due_.erase(d);
          continue;
        }
        if (nearest == due_.end() || d->second < nearest->second) nearest = d;
        ++d;
      }
      // Reached with a full table only when the sweep found nobody to forget. The evicted sender
      // starts again with a full burst.
      if (due_.size() >= maxSenders_ && nearest != due_.end()) due_.erase(nearest);
    }
    it = due_.emplace(sender, nowMs).first;
  }
  // Idle time is not saved up beyond one full burst.
  if (it->second < nowMs) it->second = nowMs;
  // With burst 3 and gap 1000, three calls at time 0 move the due time to 3000; the fourth is
  // refused as 3000 exceeds 2000, and one at 1000 is admitted. A refusal leaves the due time
  // alone, so retrying costs nothing.
  if (it->second - nowMs > gapMs_ * (burst_ - 1)) return false;
  it->second += gapMs_;
  return true;
}

namespace {

// Past white space from i.
std::size_t skipSpace(const std::string& t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// No sender id the node keeps is longer: past this a key names nobody.
constexpr std::size_t kSenderKeyBytes = 160;

// From the opening quote at i: the index just past the closing one (or the
// end), with the first kSenderKeyBytes raw bytes between them in *raw when
// raw is not null.
std::size_t skipString(const std::string& t, std::size_t i, std::string* raw) {
  const std::size_t start = ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  // A backslash at the very end steps i past the text, hence the clamp to its size. Escapes are
  // copied undecoded.
  if (raw) raw->assign(t, start, std::min((i < t.size() ? i : t.size()) - start, kSenderKeyBytes));
  return i < t.size() ? i + 1 : t.size();
}

}  // namespace

std::string inboxSenderOf(const std::string& text, const std::vector<unsigned char>& bytes, bool binary) {
  if (binary) {
    if (bytes.size() < 5) return "relay";
    const std::string id = relayFrameTransferId(bytes);
    return E2EE::instance().hasKey(id) ? "relay " + id : std::string("relay");
  }
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::string();
  int depth = 0;
  bool expectKey = false;  // at the top level, the next string is a key
  std::string key;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Nested keys and string values fail this test: {"a":{"from":"x"},"from":"y"} yields "from
      // y".
      if (depth == 1 && expectKey) {
        i = skipString(text, i, &key);
        expectKey = false;
        i = skipSpace(text, i);
        if (key != "from" || i >= text.size() || text[i] != ':') continue;
        i = skipSpace(text, i + 1);
        // i stays on the value's first character, so the main loop still counts a bracket that
        // opens there.
        if (i >= text.size() || text[i] != '"') continue;
        std::string value;
        skipString(text, i, &value);
        return "from " + value;
      }
      i = skipString(text, i, nullptr);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      expectKey = depth == 1;
    } else if (c == '}' || c == ']') {
      // The outer object has closed; text after it is not read.
      if (--depth <= 0) break;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
    ++i;
  }
  return std::string();
}
