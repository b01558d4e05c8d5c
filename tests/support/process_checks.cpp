/*
 * Counts descriptors and children by listing folders under /proc, and starts programs with fork
 * and exec. The readers share one listing helper that yields nothing for a folder it cannot open,
 * so a process that has gone shows an empty descriptor list.
 */
#include "support/process_checks.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tw_test {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

}  // namespace

int openDescriptorCount() {
  // The listing's own descriptor is among the entries.
  return int(entries("/proc/self/fd").size()) - 1;
}

int childProcessCount() {
  int n = 0;
  for (const std::string& task : entries("/proc/self/task")) {
    // The kernel lists children under the thread that started them, so the files of all threads
    // are added up.
    std::ifstream in("/proc/self/task/" + task + "/children");
    std::string pid;
    while (in >> pid) ++n;
  }
  return n;
}

std::vector<int> descriptorsOf(pid_t pid) {
  std::vector<int> fds;
  for (const std::string& e : entries("/proc/" + std::to_string(pid) + "/fd")) fds.push_back(std::atoi(e.c_str()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

pid_t spawnProgram(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec failed. _exit keeps the forked copy from flushing the parent's
    // buffered output or running its exit handlers.
    _exit(127);
  }
  return pid;
}

}  // namespace tw_test
