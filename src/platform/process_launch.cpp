/*
 * Starts a program in a session of its own and returns once it is known to run or to have failed,
 * without waiting for it to end. launchDetached leaves the child's setup to posix_spawn, while
 * launchDetachedFromFd forks and does the same steps by hand before fexecve. Both build argv and
 * the optional environment with the same helpers first, and both return 0 or an errno value.
 * endProcessNow stands apart and ends the calling process.
 */
#include "platform/process_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace platform {
namespace {

// argv or envp as the exec calls take them; the strings stay owned by src.
std::vector<char*> pointers(const std::vector<std::string>& src) {
  // The entries point into src, so src must stay alive and unchanged until the exec; callers
  // therefore keep the strings in a named local.
  std::vector<char*> out;
  out.reserve(src.size() + 1);
  for (const std::string& s : src) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argumentList(const std::string& name, const LaunchRequest& request) {
  std::vector<std::string> all;
  all.reserve(request.arguments.size() + 1);
  all.push_back(name);
  all.insert(all.end(), request.arguments.begin(), request.arguments.end());
  return all;
}

// In the child after fork: only async-signal-safe calls.
void resetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Exec resets caught signals by itself but leaves ignored ones ignored, so each is set to its
  // default here. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  // The signal mask also survives exec, so a signal blocked in the parent would stay blocked in
  // the new program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes the gaps around the two descriptors: for 7 and 5 that is 3 to 4, then 6, then 8 and up.
// The guards skip empty gaps, which close_range would reject.
void closeAbove2Except(int a, int b) {
  const unsigned lo = static_cast<unsigned>(std::min(a, b));
  const unsigned hi = static_cast<unsigned>(std::max(a, b));
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0U, 0);
}

[[noreturn]] void childFails(int reportFd) {
  // Saved first, since the write may change errno.
  const int err = errno;
  ssize_t ignored = ::write(reportFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

int launchDetached(const std::string& program, const LaunchRequest& request, pid_t* pid) {
  if (program.empty()) return ENOENT;
  const std::vector<std::string> args = argumentList(program, request);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp;
  if (request.environment) envp = pointers(*request.environment);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The child changes folder before it runs the program, so a relative program path is resolved
  // against workingDir.
  if (!request.workingDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  // The signal sets above take effect only through these flags.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  if (rc == 0)
    rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(),
                     request.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && pid) *pid = child;
  return rc;
}

int launchDetachedFromFd(int programFd, const LaunchRequest& request, pid_t* pid) {
  if (programFd < 0) return EBADF;
  // posix_spawn cannot run a descriptor, so fork and fexecve; everything the
  // child needs is made before the fork.
  const std::vector<std::string> args = argumentList("/dev/fd/" + std::to_string(programFd), request);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp;
  if (request.environment) envp = pointers(*request.environment);
  char** env = request.environment ? envp.data() : environ;
  const char* dir = request.workingDir.empty() ? nullptr : request.workingDir.c_str();

  // The child reports a failure before exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    // Kept because the closes may overwrite errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    ::close(report[0]);
    closeAbove2Except(programFd, report[1]);
    // The program's descriptor must survive the exec for a script's interpreter.
    if (::fcntl(programFd, F_SETFD, 0) != 0) childFails(report[1]);
    if (dir && ::chdir(dir) != 0) childFails(report[1]);
    ::setsid();
    resetSignals();
    ::fexecve(programFd, argv.data(), env);
    // Reached only when fexecve failed, as it does not return on success.
    childFails(report[1]);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; left open, it would keep the read below from ever
  // seeing the end of the pipe.
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Bytes in the pipe mean the program never ran. With a missing working folder the child sends
  // ENOENT and exits with 127; the parent reaps it, so no zombie stays, and returns ENOENT. An
  // empty pipe means the exec succeeded.
  if (got > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return childErr != 0 ? childErr : ECHILD;
  }
  if (pid) *pid = child;
  return 0;
}

void endProcessNow(void (*beforeExit)()) {
  if (beforeExit) beforeExit();
  ::_exit(0);
}

}  // namespace platform
