#include "support/netns.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "support/test_support.h"

namespace tw_test {

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string enterPrivateNetns(const NetnsOptions& o) {
  if (geteuid() != 0) return "network namespaces need root";
  std::string ip = findProgram("ip");
  if (ip.empty()) return "the ip program (iproute2) is not installed";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
  std::vector<std::vector<std::string>> steps = {{"link", "set", "lo", "up"}};
  if (o.veth) {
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
      RunResult r = runProgram(ip, {"-o", "addr", "show", "tentative"}, {}, 5000);
      if (r.exitCode == 0 && r.out.find("inet") == std::string::npos) break;
      usleep(20000);
    }
  }
  return "";
}

}  // namespace tw_test
