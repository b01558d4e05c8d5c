#pragma once
// A full disk for one test: the test runs as a child of the test binary in
// its own user and mount namespaces, with a small tmpfs on a folder that it
// fills to the last byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tw_test {

// Puts this process in its own user and mount namespaces (the caller must
// still be single-threaded) and mounts a small tmpfs on dir; "" or why not.
inline std::string mountSmallTmpfs(const std::string& dir) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  const auto put = [](const char* path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return !f.fail();
  };
  if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return "could not map the user";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (mount("tw-state", dir.c_str(), "tmpfs", 0, "size=256k") != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

// Writes path until the file system has no room left; whether it filled.
inline bool fillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  int err = 0;
  for (;;) {
    if (::write(fd, block.data(), block.size()) < 0) {
      err = errno;
      break;
    }
  }
  // Smaller pieces take what the blocks left.
  while (::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
  return err == ENOSPC;
}

// Runs one disabled test of this binary in a child process; it must pass.
inline void expectChildPasses(const std::string& test, const std::vector<std::string>& env = {}) {
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const RunResult r = runProgram(self, {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, env, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

}  // namespace tw_test
