/*
 * Resolves per-user base folders from the environment or the home folder, and creates temporary
 * folders closed to other users. The base folder getters only build paths, while privateTempDir
 * also creates and checks its folder. An empty string means that none could be had.
 */
#include "platform/shell_folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid())) {
    if (pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  }
  return {};
}

std::string xdgDir(const char* var, const char* fallbackUnderHome) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && v[0] == '/') return v;
  std::string home = homeDir();
  if (home.empty()) return {};
  return home + "/" + fallbackUnderHome;
}

// The folder must be ours, a real folder (not a link) and closed to others.
bool privateFolder(const std::string& dir) {
  if (!makePath(dir, 0700)) return false;
  struct stat st {};
  // makePath follows links, so lstat is what refuses a link to a folder here.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Mode 0755 leaves 055 under the mask and is tightened; 0700 leaves 0.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string appDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }
std::string configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::string cacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

bool makePath(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string::size_type pos = dir.find_last_of('/');
  if (pos != std::string::npos && pos > 0) {
    // Recursion ends at an existing ancestor, or where no parent is left to split off.
    if (!makePath(dir.substr(0, pos), 0755)) return false;
  }
  // Another process may create it after the stat above; the last stat decides.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string privateTempDir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') {
    std::string dir = std::string(rt) + "/tarnwick";
    if (privateFolder(dir)) return dir;
  }
  std::string cache = cacheDir();
  if (cache.empty()) return {};
  std::string dir = cache + "/tarnwick/tmp";
  // Made first, because as a mere parent of tmp it would get 0755.
  makePath(cache + "/tarnwick", 0700);
  if (privateFolder(dir)) return dir;
  return {};
}

}  // namespace platform
