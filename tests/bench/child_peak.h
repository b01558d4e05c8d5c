#pragma once
// Memory benchmarks measure in a child process of their own, so the figure is
// the step's and not what earlier benchmarks left in the heap. The child's step
// writes its baseline and peak RSS (KiB, two longs) to the descriptor it gets.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "support/child_run.h"

namespace tw_bench {

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
inline long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Runs step in a child and gives the peak above its baseline in MiB; false
// (with the state's error set) when the child failed or wrote nothing.
inline bool peakAboveBaselineMiB(benchmark::State& state, const std::function<int(int)>& step, double* aboveMiB) {
  int p[2];
  if (::pipe(p) != 0) {
    state.SkipWithError("no pipe");
    return false;
  }
  const tw_test::ChildRun run = tw_test::inChild([&] {
    ::close(p[0]);
    return step(p[1]);
  });
  ::close(p[1]);
  long both[2] = {0, 0};
  const bool read = ::read(p[0], both, sizeof both) == ssize_t(sizeof both);
  ::close(p[0]);
  if (run.status != 0 || !read) {
    state.SkipWithError(("child failed with " + std::to_string(run.status)).c_str());
    return false;
  }
  state.SetIterationTime(run.seconds);
  *aboveMiB = (both[1] - both[0]) / 1024.0;
  return true;
}

}  // namespace tw_bench
