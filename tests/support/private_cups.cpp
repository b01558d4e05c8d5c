/*
 * Finds the shared private CUPS server through the environment, or runs a separate one for a
 * single test by driving a shell script. The script path, server folder and environment are
 * settled at construction, and the later stop and restart reuse them. Starting and restarting both
 * end by adding the test's queue, whose failure text becomes the result.
 */
#include "support/private_cups.h"

#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/test_support.h"

namespace tw_test {

std::string privateCupsDir() {
  const char* s = std::getenv("CUPS_SERVER");
  const char* d = std::getenv("TW_CUPS_DIR");
  if (!s || !d || !*s || !*d) return std::string();
  // The added slash makes this a match on whole folder names: with /tmp/a as the folder,
  // /tmp/a/cups.sock passes and /tmp/ab/cups.sock does not.
  if (std::string(s).rfind(std::string(d) + "/", 0) != 0) return std::string();
  return d;
}

bool privateCupsExpected() {
  const char* e = std::getenv("TW_CUPS_EXPECTED");
  return e && std::string(e) == "1";
}

namespace {

std::string addOwnQueue(const std::vector<std::string>& env) {
  auto r = runProgram("/usr/sbin/lpadmin", {"-p", "own", "-E", "-v", "simfault:/ok"}, env);
  return r.exitCode == 0 ? std::string() : "lpadmin failed: " + r.err;
}

}  // namespace

OwnCupsServer::OwnCupsServer(const std::vector<std::string>& extraEnv) {
  const std::string dir = makeTempDir("own-cups");
  // cupsd drops to its own user and must reach its folder
  chmod(testRoot().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  srv_ = dir + "/srv";
  script_ = std::string(TW_SOURCE_DIR) + "/tests/cups/cups-ci.sh";
  setenv("CUPS_SERVER", (srv_ + "/run/cups.sock").c_str(), 1);
  // The variable above reaches child programs; this call redirects libcups in the current process.
  cupsSetServer((srv_ + "/run/cups.sock").c_str());
  env_ = {"CUPS_CI_DIR=" + srv_};
  env_.insert(env_.end(), extraEnv.begin(), extraEnv.end());
  auto r = runProgram("/bin/bash", {script_, "start"}, env_);
  if (r.exitCode != 0) {
    error_ = "cups-ci.sh start failed: " + r.err;
    return;
  }
  error_ = addOwnQueue(env_);
}

OwnCupsServer::~OwnCupsServer() { runProgram("/bin/bash", {script_, "stop"}, env_); }

bool OwnCupsServer::kill() {
  const std::string pid = readFile(srv_ + "/cupsd.pid");
  if (pid.empty()) return false;
  return ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) == 0;
}

bool OwnCupsServer::stop() { return runProgram("/bin/bash", {script_, "stop", "keep-pdf"}, env_).exitCode == 0; }

std::string OwnCupsServer::restart() {
  auto r = runProgram("/bin/bash", {script_, "restart"}, env_);
  if (r.exitCode != 0) return "cups-ci.sh restart failed: " + r.err;
  return addOwnQueue(env_);
}

}  // namespace tw_test
