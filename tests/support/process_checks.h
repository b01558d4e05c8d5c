#pragma once
// What the test process holds, read from /proc: its open descriptors and its
// child processes (running or not yet reaped), and another process's
// descriptors.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw_test {

int openDescriptorCount();
// Children of every thread of this process, zombies included.
int childProcessCount();
// The descriptor numbers pid holds, in order.
std::vector<int> descriptorsOf(pid_t pid);
// Starts a program found on PATH (args[0]) as a child; its pid, or -1.
pid_t spawnProgram(const std::vector<std::string>& args);

}  // namespace tw_test
