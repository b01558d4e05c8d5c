#include "platform/program_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool pathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int removeFile(const std::string& path) {
  if (path.empty()) return ENOENT;
  // unlink refuses folders (EISDIR), as DeleteFile does.
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int moveByLinking(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  // link never replaces an existing name, so a rename that must not replace
  // anything can be built from it.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return ENOENT;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL: this file system has no renaming without replacing (ENOSYS: nor
  // has the kernel). A plain rename would replace, so link and unlink.
  if (err == EINVAL || err == ENOSYS) return moveByLinking(from, to);
  return err;
}

}  // namespace platform
