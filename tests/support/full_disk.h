#pragma once
// A full disk for one test: the test runs again as a child process of this
// binary (so that it is still single-threaded), which moves into its own user
// and mount namespaces and mounts a small tmpfs over a folder it then fills.
#include <string>
#include <vector>

namespace tw_test {

// Runs one disabled test of this binary in a child process; it must pass.
void expectChildPasses(const std::string& test, const std::vector<std::string>& env = {});

// Puts this process in its own user and mount namespaces (the caller must
// still be single-threaded) and mounts a small tmpfs on dir; "" or why not.
std::string mountSmallTmpfs(const std::string& dir);

// Writes path until the file system has no room left; whether it filled.
bool fillUp(const std::string& path);

}  // namespace tw_test
