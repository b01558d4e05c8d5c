/*
 * Puts the calling process into a network namespace of its own and starts, polls and stops child
 * programs. Namespace setup is one unshare call followed by a list of ip commands, and its
 * failures come back as text, with "" for success. Children take over the namespace at fork, so
 * enterPrivateNetns has to come before ChildProcess::start, and waitForListeningPort can then tell
 * when a server among them is ready.
 */
#include "support/netns.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/test_support.h"

namespace tw_test {

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool ChildProcess::start(const std::string& exe, const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> store{exe};
  store.insert(store.end(), args.begin(), args.end());
  // The pointers lead into store, which must not change from here on. Building them before the
  // fork spares the child from allocating, which could deadlock if another thread held the heap
  // lock.
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fd);
    return false;
  }
  if (pid == 0) {
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    // The copies on 1 and 2 outlive execv, while fd itself is close-on-exec.
    dup2(fd, 1);
    dup2(fd, 2);
    // Makes the group id equal the child's pid, which is what lets stop() signal the whole group
    // through -pid_.
    setpgid(0, 0);
    execv(exe.c_str(), argv.data());
    // The parent's start() returns true regardless, so a failed exec shows up as running() turning
    // false.
    _exit(127);
  }
  close(fd);
  pid_ = pid;
  return true;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    // waitpid has reaped the child and its pid may be reused, so it is forgotten here and stop()
    // won't signal a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // the child leads its own process group: its helpers (a browser's
  // renderers) go with it
  kill(-pid_, SIGTERM);
  // 300 rounds of 10 ms give the child about 3 s to end by itself before SIGKILL.
  for (int i = 0; i < 300; i++) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // whatever of its group is left
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(-pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

bool waitForListeningPort(int port, bool udp, int timeoutMs) {
  char want[16];
  // Port 8080 becomes ":1F90 ", six characters in the table's hex form; the closing space ends the
  // column.
  std::snprintf(want, sizeof want, ":%04X ", port);
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    for (const char* f : udp ? std::vector<const char*>{"/proc/self/net/udp", "/proc/self/net/udp6"}
                             : std::vector<const char*>{"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      std::ifstream in(f);
      std::string line;
      while (std::getline(in, line)) {
        // local address is the second column
        auto p = line.find(':', line.find(':') + 1);
        if (p != std::string::npos && line.compare(p, 6, want) == 0) return true;
      }
    }
    usleep(20000);
  }
  return false;
}

std::string enterPrivateNetns(const NetnsOptions& o) {
  if (geteuid() != 0) return "network namespaces need root";
  std::string ip = findProgram("ip");
  if (ip.empty()) return "the ip program (iproute2) is not installed";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  std::vector<std::vector<std::string>> steps = {{"link", "set", "lo", "up"}};
  if (o.veth) {
    // Order matters: the pair must exist before it gets addresses, and va must be up before a
    // route can use it.
    steps.push_back({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    steps.push_back({"addr", "add", std::string(netnsAddressA()) + "/24", "dev", "va"});
    steps.push_back({"addr", "add", std::string(netnsAddressB()) + "/24", "dev", "vb"});
    steps.push_back({"link", "set", "va", "up"});
    steps.push_back({"link", "set", "vb", "up"});
    if (o.defaultRoute) steps.push_back({"route", "add", "default", "via", netnsAddressB(), "dev", "va"});
  }
  for (const auto& args : steps) {
    RunResult r = runProgram(ip, args, {}, 10000);
    if (r.exitCode != 0) {
      std::string cmd = "ip";
      for (const auto& a : args) cmd += " " + a;
      return cmd + " failed: " + r.err;
    }
  }
  if (o.veth) {
    // addresses are usable once duplicate address detection has passed
    for (int i = 0; i < 100; i++) {
      // Lists just the addresses still being checked, so output without "inet" ends the wait.
      // After 100 rounds the setup counts as done anyway.
      RunResult r = runProgram(ip, {"-o", "addr", "show", "tentative"}, {}, 5000);
      if (r.exitCode == 0 && r.out.find("inet") == std::string::npos) break;
      usleep(20000);
    }
  }
  return "";
}

}  // namespace tw_test
