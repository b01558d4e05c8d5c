#include "platform/spooler_repair.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// pkexec's exit codes: the user dismissed the prompt; no prompt could be
// shown (no authentication agent) or the request was refused without one.
constexpr int kPromptDismissed = 126;
constexpr int kNoPrompt = 127;

}  // namespace

std::string runElevatedCommand(const std::string& program, const std::vector<std::string>& args, int waitMs) {
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Without the program there is nobody to ask: no prompt was shown.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return "noprompt";
  const long long deadline = monotonicMs() + waitMs;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status)) return "fail";
      if (WEXITSTATUS(status) == 0) return "ok";
      if (WEXITSTATUS(status) == kPromptDismissed) return "cancel";
      return WEXITSTATUS(status) == kNoPrompt ? "noprompt" : "fail";
    }
    if (done < 0 && errno != EINTR) return "fail";
    if (monotonicMs() >= deadline) {
      // Left running, as the repair may still finish; a thread reaps it so
      // that it leaves no zombie behind.
      std::thread([pid] {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return "fail";
    }
    usleep(20000);
  }
}

std::string runSpoolerRepair(int waitMs) {
  return runElevatedCommand("/usr/bin/pkexec", {"/bin/sh", "-c", "cancel -a -x; systemctl restart cups"}, waitMs);
}

}  // namespace platform
