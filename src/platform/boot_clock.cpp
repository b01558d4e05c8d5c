/*
 * Pairs the kernel's boot id with the boot-time clock in one reading, unless a test has installed
 * its own source. The id is cached for the life of the process while the clock is read afresh on
 * each call.
 */
#include "platform/boot_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

std::mutex g_seamMutex;
std::function<BootReading()> g_seam;

// The boot id does not change while the process runs: read once.
std::string machineBootId() {
  // A failed read is cached too: the id then stays empty until the process ends.
  static const std::string id = [] {
    std::string out;
    int fd;
    do {
      fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return out;
    char buf[64];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      // Drops the trailing newline; 32 hex digits and 4 hyphens make the 36 checked below.
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') out += c;
    }
    // A UUID, or nothing.
    if (out.size() != 36) out.clear();
    return out;
  }();
  return id;
}

}  // namespace

BootReading readBootClock() {
  {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    // Runs with the mutex held, so the replacement must not call back into either public function
    // here.
    if (g_seam) return g_seam();
  }
  BootReading r;
  r.bootId = machineBootId();
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0)
    r.bootMs = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return r;
}

void setBootClockForTest(std::function<BootReading()> reading) {
  std::lock_guard<std::mutex> lock(g_seamMutex);
  g_seam = std::move(reading);
}

}  // namespace platform
