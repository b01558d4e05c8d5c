#include "platform/file_sync.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool syncFd(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool syncFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncFd(fd);
  close(fd);
  return ok;
}

bool syncParentDir(const std::string& path) {
  std::string::size_type pos = path.find_last_of('/');
  std::string dir = pos == std::string::npos ? std::string(".") : (pos == 0 ? std::string("/") : path.substr(0, pos));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncFd(fd);
  close(fd);
  return ok;
}

bool replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  syncParentDir(to);
  return true;
}

int folderWriteError(const std::string& folder) {
  const std::string path = folder + "/.write-trial." + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const char bytes[256] = {0};
  int err = 0;
  for (std::size_t done = 0; done < sizeof bytes && err == 0;) {
    const ssize_t n = write(fd, bytes + done, sizeof bytes - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) err = errno;
    else if (n == 0) err = EIO;
  }
  close(fd);
  unlink(path.c_str());
  return err;
}

}  // namespace platform
