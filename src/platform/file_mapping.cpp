/*
 * Builds in-memory files that are written once, then sealed, and maps them for reading.
 * createSection runs createEmptySection and fillAndSealSection in one go; whoever receives a
 * descriptor can check it with sealedSectionSize and pass that size to mapSectionReadOnly.
 * Descriptors returned here belong to the caller, and unmapSection needs the same length that was
 * mapped.
 */
#include "platform/file_mapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int createEmptySection() { return ::memfd_create("tarnwick-document", MFD_CLOEXEC | MFD_ALLOW_SEALING); }

bool fillAndSealSection(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = length;
  // The size is set first and the seals come last: once F_SEAL_GROW and F_SEAL_WRITE are on, the
  // file can be neither lengthened nor written.
  bool ok = ::ftruncate(fd, off_t(length)) == 0;
  off_t at = 0;
  while (ok && left > 0) {
    const ssize_t n = ::pwrite(fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    at += n;
    left -= std::size_t(n);
  }
  return ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
}

int createSection(const void* data, std::size_t length, bool* copyFailed) {
  if (copyFailed) *copyFailed = false;
  const int fd = createEmptySection();
  if (fd < 0) return -1;
  if (!fillAndSealSection(fd, data, length)) {
    // close may change errno, so the cause of the failure is kept across it.
    const int err = errno;
    if (copyFailed) *copyFailed = true;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool sealedSectionSize(int fd, std::size_t* length) {
  // A descriptor whose file does not support seals gives -1 here and is refused like an unsealed
  // one.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct stat st {};
  if (seals < 0 || (seals & needed) != needed || ::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  *length = std::size_t(st.st_size);
  return true;
}

const unsigned char* mapSectionReadOnly(int fd, std::size_t length, int* error) {
  *error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = errno;
    return nullptr;
  }
  if (length == 0 || st.st_size < 0 || std::size_t(st.st_size) < length) {
    *error = EINVAL;
    return nullptr;
  }
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    *error = errno;
    return nullptr;
  }
  return static_cast<const unsigned char*>(view);
}

void unmapSection(const unsigned char* view, std::size_t length) {
  if (view) ::munmap(const_cast<unsigned char*>(view), length);
}

}  // namespace platform
