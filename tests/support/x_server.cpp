/*
 * Runs an Xvfb found on PATH and keeps its pid and display name. start() ends an earlier server,
 * forks, gives the child the writing end of a pipe and waits at the reading end for the number
 * that becomes the display name. On failure it returns false with a sentence in error_ and no
 * display. stop() ends and reaps the child and resets the state, so it may be called again; the
 * destructor relies on it too.
 */
#include "support/x_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw_test {

namespace {

std::string findOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  // The last entry ends at all.size(), which makes the next start one larger and ends the loop. A
  // trailing colon gives one empty entry, which is skipped.
  while (at <= all.size()) {
    std::size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(at, end - at);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return std::string();
}

}  // namespace

XServer::~XServer() { stop(); }

bool XServer::start(int timeoutMs, const std::string& screen) {
  stop();
  error_.clear();
  const std::string exe = findOnPath("Xvfb");
  if (exe.empty()) {
    error_ = "Xvfb is not installed (scripts/packages.d/window.txt lists it; run scripts/setup)";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe for the display number";
    return false;
  }
  // Set on the reading end alone: the writing end must stay open across exec, because -displayfd
  // names it.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fdText = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // -noreset: by default the server resets whenever its last client goes,
    // wiping the root window's properties and leaving a client that connects
    // during the reset unanswered for good.
    std::vector<const char*> argv = {exe.c_str(), "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset",
                                     "-screen",   "0",          screen.c_str(), nullptr};
    execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // With the parent's copy open, read would not report end of file if Xvfb ended early, and the
  // loop would sit out the whole time-out.
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Xvfb writes the number and a newline once it accepts clients.
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // it closed the pipe: it ended
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  // A reply of "7\n" is "7" by now and gives ":7". Nothing read, after a time-out or an early end,
  // fails here; stop() then reaps the child and leaves error_ as set.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    error_ = "Xvfb did not report a display";
    stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void XServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  display_.clear();
}

}  // namespace tw_test
