#pragma once
// Private network namespaces for tests that need addresses other than
// loopback: the calling process moves into a fresh namespace, so nothing it
// (or any child it starts afterwards) sends can leave it. Needs root.
#include <string>

namespace tw_test {

struct NetnsOptions {
  // A veth pair with both ends inside the namespace: va 10.99.0.1/24 and
  // vb 10.99.0.2/24.
  bool veth = true;
  // A default route through va (still inside the namespace): browsers only
  // offer host candidates when they see one.
  bool defaultRoute = false;
};

// Moves this process (the calling thread and every thread or child started
// from it afterwards) into a new network namespace with lo up. Call it before
// starting threads that open sockets. Returns "" on success, otherwise why it
// could not be done (for GTEST_SKIP).
std::string enterPrivateNetns(const NetnsOptions& options = NetnsOptions());

// The addresses enterPrivateNetns gives the veth ends.
inline const char* netnsAddressA() { return "10.99.0.1"; }
inline const char* netnsAddressB() { return "10.99.0.2"; }

// Path of a program in the usual system folders, or "".
std::string findProgram(const std::string& name);

}  // namespace tw_test
