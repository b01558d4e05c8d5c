#pragma once
// Private network namespaces for tests that need addresses other than
// loopback: the calling process moves into a fresh namespace, so nothing it
// (or any child it starts afterwards) sends can leave it. Needs root.
#include <string>
#include <vector>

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

// A child program with its output in a file; stopped (SIGTERM, then SIGKILL)
// by its own pid when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }
  // Returns false when it could not be started.
  bool start(const std::string& exe, const std::vector<std::string>& args, const std::string& outputFile);
  bool running();
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Waits until a UDP or TCP socket of this namespace listens on the port.
bool waitForListeningPort(int port, bool udp, int timeoutMs);

// Path of a program in the usual system folders, or "".
std::string findProgram(const std::string& name);

}  // namespace tw_test
