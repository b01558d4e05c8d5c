#include "platform/file_wipe.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform {
namespace {

// One shared zero buffer, only ever read (1 MiB, in .bss).
constexpr std::uint32_t kZeroBytes = 1u << 20;
char g_zeros[kZeroBytes];

}  // namespace

ZeroFillResult zeroFillFile(const std::string& path, std::uint64_t limit, std::uint32_t chunkBytes) {
  ZeroFillResult r;
  if (path.empty()) return r;
  chunkBytes = std::max<std::uint32_t>(1, std::min(chunkBytes, kZeroBytes));
  // O_NOFOLLOW: a link is never followed to its target. O_NONBLOCK keeps a
  // FIFO or device under a scratch name from blocking the open; the type
  // check below refuses them anyway. No O_CREAT: only existing files.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return r;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return r;
  }
  r.opened = true;
  r.size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t target = std::min<std::uint64_t>(r.size, limit);
  std::uint64_t done = 0;
  while (done < target) {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, target - done));
    ssize_t n;
    do {
      n = ::pwrite(fd, g_zeros, ask, static_cast<off_t>(done));
    } while (n < 0 && errno == EINTR);
    ++r.writes;
    if (n < 0 || static_cast<std::size_t>(n) != ask) {
      ::fsync(fd);
      ::close(fd);
      return r;
    }
    done += ask;
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  r.ok = synced;
  return r;
}

bool removeFileEntry(const std::string& path) {
  if (path.empty()) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace platform
