#pragma once
// Anonymous usage events filed with the service. Every word of an event comes
// from a closed list and every number is a duration or a count, so no free
// text can leave the node this way. The node core installs the sender that
// posts each body; this module only decides what is sent and builds it.
// Process-wide; every function may be called from any thread.
#include <cstdint>
#include <functional>
#include <string>

namespace NodeTelemetry {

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

// The event body, or "" when the event is refused (an unknown name or no
// outlet). Words outside their lists are left out.
std::string toJson(const std::string& event, const std::string& shopcode, const std::string& version,
                   const Fields& fields);

// The platform word.
const char* platformChoice();
// The choice word of a refused enrolment or sign-in (status 0: no answer).
std::string setupRefusalChoice(int status, const std::string& code);

}  // namespace NodeTelemetry
