/*
 * Builds three small authorities and four server certificates on disk with the openssl tool, and
 * runs child processes and sockets so that tests can talk TLS over loopback. A TestPki has to be
 * ok before one of its certificates goes to TlsTestServer::start, which launches the Python server
 * through BackgroundProcess and learns the port from its first line of output. The socket helpers
 * stand apart from this and return a descriptor the caller must close.
 */
#include "support/tls_test_env.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_support.h"

namespace tw_test {
namespace {

const char kOpenssl[] = "/usr/bin/openssl";

// Only exit code 0 counts as success. Otherwise error receives the full command line and then
// r.err; on success it is left untouched.
bool run(const std::vector<std::string>& args, std::string* error) {
  RunResult r = runProgram(kOpenssl, args, {}, 30000);
  if (r.exitCode != 0) {
    *error = "openssl";
    for (const auto& a : args) *error += " " + a;
    *error += ": " + r.err;
    return false;
  }
  return true;
}

// -x509 makes the certificate self-signed, and -nodes leaves its key unencrypted so that
// makeServer can sign with it without a passphrase. makeServer finds both files by the same dir
// and name.
bool makeAuthority(const std::string& dir, const std::string& name, const std::string& subject, std::string* error) {
  return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "3650", "-subj", subject,
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             error);
}

// Makes a key and a signing request, then has the authority sign it, so makeAuthority must have
// run for that authority in the same dir. out is filled only once signing has succeeded.
bool makeServer(const std::string& dir, const std::string& name, const std::string& authority,
                const std::string& subject, const std::string& altNames, int serial, TestCert* out,
                std::string* error) {
  const std::string base = dir + "/" + name;
  // The extensions go in a file because the signing step takes them from -extfile. Clients match
  // the host against subjectAltName, so altNames has to list each address or name the test
  // connects to.
  if (!writeFile(base + ".ext", "subjectAltName=" + altNames +
                                    "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n"))
    return false;
  if (!run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            base + ".key", "-out", base + ".csr", "-subj", subject},
           error))
    return false;
  // Serials must differ under one authority: root signs 11 and 12.
  if (!run({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + authority + ".pem", "-CAkey",
            dir + "/" + authority + ".key", "-set_serial", std::to_string(serial), "-days", "365", "-out",
            base + ".pem", "-extfile", base + ".ext"},
           error))
    return false;
  out->chain = base + ".chain.pem";
  out->key = base + ".key";
  // The server's own certificate comes first, as TLS expects of a chain.
  return writeFile(out->chain, readFile(base + ".pem") + readFile(dir + "/" + authority + ".pem"));
}

}  // namespace

TestPki::TestPki(const std::string& where) : dir(where) {
  // Authorities come before the servers they sign. The chain stops at the first failure, so error
  // describes that command; a failed file write leaves it empty.
  ok = makeAuthority(dir, "root", "/O=Tarnwick Test CA/CN=Tarnwick Test Root", &error) &&
       makeAuthority(dir, "proxy", "/O=Intercepting Proxy Ltd/CN=Proxy Inspection Root", &error) &&
       makeAuthority(dir, "nameless", "/CN=Nameless Inspection Root", &error) &&
       makeServer(dir, "trusted", "root", "/CN=127.0.0.1", "IP:127.0.0.1,DNS:localhost", 11, &trusted, &error) &&
       makeServer(dir, "other", "root", "/CN=other.invalid", "DNS:other.invalid", 12, &otherHost, &error) &&
       makeServer(dir, "intercepted", "proxy", "/CN=127.0.0.1", "IP:127.0.0.1", 13, &interceptor, &error) &&
       makeServer(dir, "anonymous", "nameless", "/CN=127.0.0.1", "IP:127.0.0.1", 14, &nameless, &error);
  rootPem = dir + "/root.pem";
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::start(const std::string& exe, const std::vector<std::string>& args) {
  int pipeFds[2];
  // Both ends close on exec, while the copy dup2 puts on descriptor 1 stays open, so the new
  // program holds just its standard output.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output inherited from the parent. The parent's
    // start has still returned true; a failed exec shows up as end of output in readLine.
    _exit(127);
  }
  // While the parent held a write end, read would never report end of output after the child
  // exits.
  close(pipeFds[1]);
  pid_ = pid;
  out_ = pipeFds[0];
  return true;
}

// One read may bring several lines or part of one, so the rest waits in pending_: after "a\nb" the
// call returns "a" and keeps "b". The deadline is fixed on entry, so partial reads share one
// time-out. Text left without a line break at end of output is not returned.
bool BackgroundProcess::readLine(std::string* line, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd p {out_, POLLIN, 0};
    int rc = poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Allows 100 polls of 20 ms, about 2 s, for a normal exit before SIGKILL. pid_ becomes -1 once the
// child is reaped, so a second call cannot signal a reused process id.
void BackgroundProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

bool TlsTestServer::start(const TestCert& cert, bool tls13Only) {
  std::vector<std::string> args = {std::string(TW_SOURCE_DIR) + "/tests/support/tls_test_server.py", "--cert",
                                   cert.chain, "--key", cert.key};
  if (tls13Only) args.push_back("--tls13-only");
  if (!proc_.start("/usr/bin/python3", args)) return false;
  std::string line;
  // rfind from position 0 is a prefix test: "PORT 40123" passes and substr(5) leaves "40123".
  if (!proc_.readLine(&line, 15000) || line.rfind("PORT ", 0) != 0) return false;
  port_ = std::stoi(line.substr(5));
  return port_ > 0;
}

int connectLoopback(int port, int recvTimeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (recvTimeoutMs > 0) {
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

int silentListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so bind picks a free one and getsockname has to follow to learn it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace tw_test
