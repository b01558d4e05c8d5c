/*
 * Defines fsync for the whole binary: a call on a directory first hands the folder's path to the
 * registered callback, then goes on to the C library's function found through dlsym. The
 * constructor sets callback and flag under one mutex, and the destructor clears both.
 */
#include "support/folder_syncs.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tw_test {
namespace {

// Checked first without the lock, so that a call while nothing records (also
// in a forked child) never waits for it.
std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::function<void(const std::string&)> g_onSync;

}  // namespace

FolderSyncs::FolderSyncs(std::function<void(const std::string& folder)> onSync) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_onSync = std::move(onSync);
  g_recording.store(true);
}

FolderSyncs::~FolderSyncs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recording.store(false);
  g_onSync = nullptr;
}

}  // namespace tw_test

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (tw_test::g_recording.load()) {
    // The callback runs with this lock held, so it must not fsync or end its FolderSyncs: the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(tw_test::g_mutex);
    struct stat st {};
    if (tw_test::g_onSync && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      char path[4096] = {0};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
      if (n > 0) tw_test::g_onSync(std::string(path, static_cast<std::size_t>(n)));
    }
  }
  return real(fd);
}
