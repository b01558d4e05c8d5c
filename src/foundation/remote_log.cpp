#include "foundation/logger.h"

// The remote debug log. Off unless asked for.
namespace Logger {

void setSignalingUrl(const std::string&) {}
void setRemoteLoggingEnabled(bool) {}
void setRemoteContext(const std::string&, const std::string&) {}
std::string redactForRemote(const std::string& text) { return text; }

namespace detail {
void offerRemoteLine(Level, const std::string&, const std::string&, const char*) {}
bool remoteLoggingOn() { return false; }
}  // namespace detail

}  // namespace Logger
