/*
 * Reads the /proc/self/exe link anew on each call and cuts the folder or the whole path from its
 * text; a failed read passes through as an empty string.
 */
#include "platform/program_dir.h"

#include <climits>
#include <unistd.h>

namespace platform {
namespace {

std::string exeLink() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string programDir() {
  const std::string exe = exeLink();
  const std::string::size_type pos = exe.find_last_of('/');
  if (pos == std::string::npos) return {};
  // "/opt/app/node" gives "/opt/app"; "/node" has its only slash at 0 and gives "/", not an empty
  // string, which would mean failure.
  return pos == 0 ? std::string("/") : exe.substr(0, pos);
}

std::string programPath() {
  std::string exe = exeLink();
  static const std::string kDeleted = " (deleted)";
  if (exe.size() >= kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return {};
  return exe;
}

}  // namespace platform
