/*
 * Takes an exclusive flock on a file and writes the holder's details into it. tryLock opens,
 * locks, checks that the path still names the locked file and only then writes, retrying every 20
 * ms while another descriptor holds the lock. The open descriptor is the lock, so it stays in the
 * object until unlock or the destructor closes it.
 */
#include "platform/instance_lock.h"

#include "platform/host_address.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

bool writeWhole(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and tryLock reports errno as the reason.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readSmall(int fd) {
  char buf[512];
  const ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::int64_t lockHolderPid(const std::string& content) {
  const std::string first = content.substr(0, content.find('\n'));
  // Eighteen digits at most stay below 10^18, so the sum below cannot overflow 64 bits.
  if (first.empty() || first.size() > 18) return 0;
  std::int64_t pid = 0;
  for (char c : first) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

InstanceLock::InstanceLock(std::string path, std::string appName) : file(std::move(path)), app(std::move(appName)) {}

InstanceLock::~InstanceLock() { unlock(); }

InstanceLock::Attempt InstanceLock::tryLock(int waitMs) {
  Attempt a;
  // Already held by this object: a second open would get its own descriptor and conflict with our
  // own flock.
  if (fd >= 0) {
    a.outcome = Outcome::Taken;
    return a;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
  for (;;) {
    const int d = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d < 0) {
      if (errno == EINTR) continue;
      a.error = errno;
      return a;
    }
    if (flock(d, LOCK_EX | LOCK_NB) == 0) {
      // A holder that was releasing may have removed the file we opened: the
      // lock must be on the file the path names now.
      struct stat mine {}, named {};
      if (fstat(d, &mine) != 0 || stat(file.c_str(), &named) != 0 || mine.st_dev != named.st_dev ||
          mine.st_ino != named.st_ino) {
        close(d);
        continue;
      }
      const std::string content = std::to_string(getpid()) + "\n" + app + "\n" + hostName() + "\n";
      if (ftruncate(d, 0) != 0 || !writeWhole(d, content)) {
        // Saved first, since unlink and close may change errno.
        a.error = errno;
        unlink(file.c_str());
        close(d);
        return a;
      }
      fd = d;
      a.outcome = Outcome::Taken;
      return a;
    }
    const int err = errno;
    if (err == EINTR) {
      close(d);
      continue;
    }
    if (err != EWOULDBLOCK) {
      a.error = err;
      close(d);
      return a;
    }
    // Read without the lock, so a holder that has not yet written its id gives 0.
    a.holderPid = lockHolderPid(readSmall(d));
    close(d);
    if (std::chrono::steady_clock::now() >= deadline) {
      a.outcome = Outcome::Held;
      return a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void InstanceLock::unlock() {
  if (fd < 0) return;
  // Removed while still held, so no other process ever locks a file that is
  // about to go.
  unlink(file.c_str());
  close(fd);
  fd = -1;
}

}  // namespace platform
