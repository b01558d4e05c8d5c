/*
 * Wraps POSIX file calls so that new data and new names reach the disk and interrupted calls are
 * repeated. syncFd covers a file's content and syncParentDir its name; a new file needs both,
 * which is what appendLine gives it. replaceFile syncs only the folder, so the content of from has
 * to be synced before the call.
 */
#include "platform/file_sync.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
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
  // "log" gives ".", "/log" gives "/" and "/var/log" gives "/var".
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

namespace {

bool writeAllAt(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that takes no bytes sets no errno, so one is supplied for the callers that report
      // it.
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int folderWriteError(const std::string& folder) {
  const std::string path = folder + "/.write-trial." + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // An empty file can often be created on a full disk, so the trial writes real bytes too.
  const char bytes[256] = {0};
  const int err = writeAllAt(fd, bytes, sizeof bytes) ? 0 : errno;
  close(fd);
  unlink(path.c_str());
  return err;
}

bool appendLine(const std::string& path, const std::string& bytes, std::string* error, bool* opened) {
  if (opened) *opened = false;
  const auto fail = [error](int err) {
    if (error) *error = std::strerror(err);
    return false;
  };
  bool created = false;
  // Read as well as write: the last byte is read through the same descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  // Opening without O_CREAT first, then with O_EXCL, shows whether this call made the file. If
  // another process makes it in between, EEXIST leads to a plain open and created stays false, so
  // a failed append does not delete that process's file.
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return fail(errno);
  if (opened) *opened = true;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return fail(err);
  }
  const off_t before = st.st_size;
  std::string out;
  if (before > 0) {
    // With "abc" in the file and "def\n" to append, "\ndef\n" is written. When the last byte
    // cannot be read, no line break is added.
    char last = '\n';
    if (pread(fd, &last, 1, before - 1) != 1) last = '\n';
    if (last != '\n') out += '\n';
  }
  out += bytes;
  if (!writeAllAt(fd, out.data(), out.size()) || !syncFd(fd)) {
    // Taken now, because the clean-up calls below may overwrite errno.
    const int err = errno;
    // Whatever part reached the file goes again, so the next line starts clean.
    while (ftruncate(fd, before) != 0 && errno == EINTR) {
    }
    syncFd(fd);
    close(fd);
    if (created) {
      ::unlink(path.c_str());
      syncParentDir(path);
    }
    return fail(err);
  }
  close(fd);
  if (created && !syncParentDir(path)) return fail(errno);
  return true;
}

// A path that stat cannot read gives the default stamp, so two such stamps compare equal. The time
// is in nanoseconds: 2 s and 5 ns become 2000000005.
FileStamp fileStamp(const std::string& path) {
  FileStamp s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

// link does not replace an existing file: if to is already there, the call fails.
bool hardLink(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

bool isPassingFileError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR || error == EAGAIN;
}

int openForReading(const std::string& path) {
  constexpr int kTries = 4;
  for (int attempt = 0;; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    if (attempt + 1 >= kTries || !isPassingFileError(error)) return -1;
    // The waits are 2, 4 and 8 ms, 14 ms in all before the fourth and last try; an interrupted
    // call is repeated at once.
    if (error != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(2 << attempt));
  }
}

}  // namespace platform
