#pragma once
// Loopback TLS for the tests: a throw-away certificate authority made with the
// openssl tool, server processes started from the test, and plain loopback
// sockets.
#include <string>
#include <sys/types.h>
#include <vector>

namespace tw_test {

struct TestCert {
  std::string chain;  // PEM file: the server certificate, then its authority
  std::string key;    // PEM file: the server certificate's key
};

// Certificates made fresh in dir. "trusted*" come from the test root (the
// file rootPem, to be placed as the system store); the others from
// authorities that nobody trusts.
struct TestPki {
  explicit TestPki(const std::string& dir);
  bool ok = false;
  std::string error;
  std::string dir;
  std::string rootPem;     // the trusted test root
  TestCert trusted;        // for 127.0.0.1 (and localhost)
  TestCert otherHost;      // for "other.invalid", under the trusted root
  TestCert interceptor;    // for 127.0.0.1, by "O=Intercepting Proxy Ltd"
  TestCert nameless;       // for 127.0.0.1, by an authority without O=
};

// A child process whose standard output the test reads line by line; killed
// (SIGTERM, then SIGKILL) and reaped when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool start(const std::string& exe, const std::vector<std::string>& args);
  // The next line of standard output (without the line break); false on
  // time-out or end of output.
  bool readLine(std::string* line, int timeoutMs);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// tests/support/tls_test_server.py on a free loopback port.
class TlsTestServer {
 public:
  bool start(const TestCert& cert, bool tls13Only = false);
  int port() const { return port_; }

 private:
  BackgroundProcess proc_;
  int port_ = 0;
};

// A blocking TCP socket connected to 127.0.0.1:port with the given receive
// time-out (0: none); -1 on failure.
int connectLoopback(int port, int recvTimeoutMs);
// A listening socket on a free loopback port that never accepts (connects
// still complete through the backlog); -1 on failure.
int silentListener(int* port);

}  // namespace tw_test
