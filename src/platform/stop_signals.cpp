/*
 * Carries stop signals out of handler context through a pipe that an event loop can watch. The
 * handler records the first signal in an atomic and writes each number as one byte;
 * drainStopSignals empties the pipe, while stopSignalArrived reads the atomic, which draining does
 * not reset.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace platform {
namespace {

std::atomic<int> g_writeFd{-1};
std::atomic<int> g_firstStop{0};
int g_readFd = -1;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only async-signal-safe calls: one write, errno kept. A full pipe already
// holds a stop request, so a lost byte loses nothing.
void onStopSignal(int sig) {
  const int saved = errno;
  int none = 0;
  // Succeeds only while the value is still 0, so later signals leave the first one in place.
  g_firstStop.compare_exchange_strong(none, sig);
  const int fd = g_writeFd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

int installStopSignalPipe() {
  if (g_readFd >= 0) return g_readFd;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_readFd = fds[0];
  // Stored before the handlers go in, so that a caught signal finds the pipe ready.
  g_writeFd.store(fds[1]);
  for (int sig : kStopSignals) {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  return g_readFd;
}

int drainStopSignals(int fd) {
  int first = 0;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // SIGINT then SIGTERM wait as bytes 2 and 15; both are consumed and 2 is returned.
      if (first == 0) first = buf[0];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return first;
}

int stopSignalArrived() { return g_firstStop.load(); }

const char* stopSignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a stop signal";
  }
}

}  // namespace platform
