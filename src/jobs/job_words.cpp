/*
 * Zeroes the file through an open descriptor, syncs it, then unlinks the name, so the link checks
 * and the writes concern the same file.
 */
#include "jobs/job_words.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_sync.h"

namespace jobwords {

bool secureRemove(const QString& path) {
  if (path.isEmpty()) return false;
  const QByteArray p = QFile::encodeName(path);
  bool wiped = false;
  int fd = ::open(p.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      static const char zeros[65536] = {};
      off_t left = st.st_size;
      wiped = true;
      while (left > 0) {
        const size_t n = left > (off_t)sizeof zeros ? sizeof zeros : (size_t)left;
        const ssize_t w = ::write(fd, zeros, n);
        if (w <= 0) {
          wiped = false;
          break;
        }
        left -= w;
      }
      if (wiped) wiped = platform::syncFd(fd);
    }
    ::close(fd);
  }
  // Runs even when the wipe failed or was skipped, so the name can go while the result is still
  // false.
  const bool removed = ::unlink(p.constData()) == 0;
  return wiped && removed;
}

}  // namespace jobwords
