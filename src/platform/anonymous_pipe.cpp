/*
 * Wraps the Linux pipe calls so that interruptions, short writes and a reader that has gone come
 * back as plain return values. The two ends from makePipe go to writeFully and readSome, and
 * growPipe may enlarge the buffer between them beforehand. Nothing is shared between calls, so the
 * caller owns both descriptors until closeFd.
 */
#include "platform/anonymous_pipe.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace platform {
namespace {

// Gives -1 when the limit cannot be opened or parsed, and growPipe then applies no cap.
long pipeMaxSize() {
  long max = -1;
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(f, "%ld", &max) != 1) max = -1;
    std::fclose(f);
  }
  return max;
}

// Blocks SIGPIPE on this thread for the lifetime of the guard; a SIGPIPE that
// a failed write raised meanwhile is taken back, so it never reaches a
// process that does not ignore the signal (the tests, a library host).
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE already waiting before the guard is not ours, so the destructor must leave it
    // pending.
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
  }
  ~NoPipeSignal() {
    // The signal has to be consumed while still blocked: restoring the mask first would deliver
    // it. The zero timeout keeps this from waiting.
    if (m_raised && !m_wasPending) {
      const struct timespec none {0, 0};
      while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  void raised() { m_raised = true; }

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_wasPending = false;
  bool m_raised = false;
};

}  // namespace

bool makePipe(int* readEnd, int* writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *readEnd = fds[0];
  *writeEnd = fds[1];
  return true;
}

long growPipe(int fd, std::size_t bytes) {
  const long max = pipeMaxSize();
  long want = bytes > size_t(__LONG_MAX__) ? __LONG_MAX__ : long(bytes);
  // With a limit of 1048576, a request for 4194304 is lowered to 1048576 rather than refused by
  // the kernel.
  if (max > 0 && want > max) want = max;
  const long now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return -1;
  // Never shrinks: asking for 4096 on a pipe of 65536 returns 65536 untouched.
  if (want <= now) return now;
  const long got = ::fcntl(fd, F_SETPIPE_SZ, int(want));
  return got < 0 ? now : got;
}

bool writeFully(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  NoPipeSignal guard;
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) guard.raised();
      return false;
    }
    // If 65536 of 100000 bytes were taken, the next round writes the remaining 34464.
    p += n;
    length -= size_t(n);
  }
  return true;
}

long readSome(int fd, void* data, std::size_t length, int waitMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  for (;;) {
    int left = -1;
    if (waitMs >= 0) {
      // Rounded up, since 0.4 ms cut to 0 would make poll return at once and spin until the
      // deadline.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? int(rest) : 0;
    }
    struct pollfd pfd {fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kReadFailed;
    }
    if (r == 0) {
      if (waitMs >= 0 && Clock::now() >= deadline) return kReadTimedOut;
      continue;
    }
    if (pfd.revents & POLLNVAL) return kReadFailed;
    // A closed writer also wakes poll; reading regardless drains what is left before 0 reports the
    // end.
    const ssize_t n = ::read(fd, data, length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return kReadFailed;
    }
    return long(n);
  }
}

void closeFd(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

// Applies to the whole process, and an ignored signal stays ignored across exec.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
