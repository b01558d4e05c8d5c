#pragma once
// Anonymous usage events filed with the service. Every word of an event comes
// from a closed list and every number is a duration or a count, so no free
// text can leave the node this way. The node core installs the sender that
// posts each body; this module only decides what is sent and builds it.
// Process-wide; every function may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace NodeTelemetry {

// The closed lists, in their fixed order.
extern const char* const kEvents[19];
extern const char* const kChoices[38];
extern const char* const kReasons[9];
extern const char* const kTargets[4];
extern const char* const kOutcomes[4];

// The optional part of an event. Empty texts and negative numbers are unset.
struct Fields {
  std::string outcome;
  std::string reason;
  std::string choice;
  std::string target;
  std::int64_t durationMs = -1;
  std::int64_t count = -1;
};

// Installs the sender (called with one body at a time, outside every lock of
// this module; it must return promptly and must not call uninstall) and the
// version written into each body.
void install(std::function<void(const std::string&)> sender, const std::string& version);
// Removes the sender, drops the held events and the outlet code, and returns
// only when no send is under way.
void uninstall();
// The outlet events are filed under; empty: none.
void setShopcode(const std::string& code);
// Files one event under the current outlet; with defer, an event that cannot
// be sent yet (no sender or no outlet) is held, at most 8.
void report(const std::string& event, const Fields& fields, bool defer);
// Files one event under the given outlet ("_node" before sign-in); never held.
void reportFor(const std::string& shopcode, const std::string& event, const Fields& fields);
// Sends the held events when a sender and an outlet exist.
void flushDeferred();
// Files event with outcome, count and the whole milliseconds since start.
void reportSince(const std::string& event, const std::string& outcome, std::chrono::steady_clock::time_point start,
                 std::int64_t count);

// Hourly caps: 50 events per name and 500 in all per fixed hour, at most 64
// names remembered. Locks itself.
class Limiter {
 public:
  static constexpr std::int64_t kHourMs = 3600000;
  static constexpr int kPerName = 50;
  static constexpr int kTotal = 500;
  static constexpr std::size_t kMaxNames = 64;

  struct Window {
    std::int64_t startMs = 0;
    std::int32_t count = 0;
  };
  // True when one more event of name may go out at nowMs; counts it.
  bool allow(const std::string& name, std::int64_t nowMs);

 private:
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::int64_t windowStartMs_ = 0;
  std::int32_t total_ = 0;
};

// One printer's readiness as the window sees it: at most one event per
// change that held for 10 s. One thread only.
class ReadinessDebounce {
 public:
  struct Change {
    std::string choice;
    std::int64_t durationMs = -1;
  };
  // bucket: the not-ready choice word (ignored when ready).
  void observe(bool ready, const std::string& bucket, std::int64_t nowMs);
  // True when a settled change is to be reported now (out may be null).
  bool settle(std::int64_t nowMs, Change* out);

 private:
  int state = -1;
  std::string bucket;
  std::int64_t since = 0;
  bool settled = true;
  int reported = -1;
  std::int64_t downSince = 0;
};

// The event body, or "" when the event is refused (an unknown name or no
// outlet). Words outside their lists are left out.
std::string toJson(const std::string& event, const std::string& shopcode, const std::string& version,
                   const Fields& fields);

// The platform word.
const char* platformChoice();
// The choice word of a refused enrolment or sign-in (status 0: no answer).
std::string setupRefusalChoice(int status, const std::string& code);
// The choice word of a refused print ticket.
std::string ticketRefusalChoice(const std::string& refusal);
// The choice word of a printer's not-ready sentence (UTF-8, any language).
std::string printerNotReadyChoice(const std::string& sentence);

// The event rules; returns the failed checks.
int runNodeTelemetrySelfTest();

}  // namespace NodeTelemetry
