#pragma once
// A benchmark body run in a child process, so that its peak resident size is
// its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tw_test {

struct ChildRun {
  double seconds = 0;
  double peakMiB = 0;
  // The child's processor time (user and system): unlike its wall time, it
  // hardly changes with what else the machine runs.
  double cpuSeconds = 0;
  int status = -1;
};

// Runs body in a child process; the child's exit code is body's result.
template <typename Body>
ChildRun inChild(Body body) {
  ChildRun r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  struct rusage ru {};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakMiB = ru.ru_maxrss / 1024.0;
  r.cpuSeconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return r;
}

// Runs body(out) in a child, which fills *out (plain data) and sends it back
// here; the status is body's result, or 2 when *out did not come back whole.
template <typename T, typename Body>
ChildRun inChildFilling(T* out, Body body) {
  int fds[2];
  if (pipe(fds) != 0) return ChildRun{};
  ChildRun r = inChild([&] {
    close(fds[0]);
    const int rc = body(out);
    if (rc != 0) return rc;
    return write(fds[1], out, sizeof *out) == static_cast<ssize_t>(sizeof *out) ? 0 : 2;
  });
  close(fds[1]);
  const bool read = ::read(fds[0], out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
  close(fds[0]);
  if (r.status == 0 && !read) r.status = 2;
  return r;
}

}  // namespace tw_test
