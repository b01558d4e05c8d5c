#pragma once
// This machine's host name and the IPv4 addresses it resolves to (what
// gethostname and getaddrinfo give under Winsock on Windows).
#include <string>
#include <vector>

namespace platform {
// The host name (at most 255 characters); empty when it cannot be read.
std::string hostName();
// The dotted IPv4 addresses of a name, in the resolver's order; empty when it
// does not resolve.
std::vector<std::string> resolveIPv4(const std::string& name);
}  // namespace platform
