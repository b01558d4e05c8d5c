#include "platform/program_dir.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string programDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  const std::string::size_type pos = exe.find_last_of('/');
  if (pos == std::string::npos) return {};
  return pos == 0 ? std::string("/") : exe.substr(0, pos);
}

}  // namespace platform
