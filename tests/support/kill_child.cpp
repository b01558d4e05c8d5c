/*
 * Runs this same binary again as a child, waits for its progress file to gain content, then kills
 * it with SIGKILL after a further delay. The result is true only when that signal ended the child;
 * one that exits sooner gives false.
 */
#include "support/kill_child.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tw_test {

bool runSelfAndKill(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const std::string& progressFile, int killAfterMs) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& kv : extraEnv) envStore.push_back(kv);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = 0;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    std::vector<char*> argv;
    argv.push_back(exe);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : envStore) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    execve(exe, argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool exited = false;
  int status = 0;
  for (;;) {
    struct stat st {};
    // The file must be missing or empty beforehand, or old content ends the wait at once.
    if (stat(progressFile.c_str(), &st) == 0 && st.st_size > 0) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    // After ten seconds without progress the child is still killed and reaped below.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (exited) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
  if (waitpid(pid, &status, WNOHANG) == pid) return false;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tw_test
