#pragma once
// Starting another program and leaving it running on its own (what
// CreateProcess and ShellExecuteEx give the Windows build), and ending this
// process at once (ExitProcess).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LaunchRequest {
  // Given to the program after its own name (argv[0], the program's path).
  std::vector<std::string> arguments;
  // The child's working folder; empty keeps this process's.
  std::string workingDir;
  // "NAME=value" entries; absent passes this process's environment on.
  std::optional<std::vector<std::string>> environment;
};

// Starts program detached: in its own session, with default signal handling
// and an empty signal mask, and with only descriptors 0, 1 and 2 of this
// process. 0 or errno (a program that cannot be run is reported here, not
// by the child). *pid, when given, receives the child's id; nothing waits
// for it (a caller that lives on may reap it).
int launchDetached(const std::string& program, const LaunchRequest& request, pid_t* pid = nullptr);

// The same, running the program held open at programFd, so that the file
// that runs is the one that was checked, whatever its name now points at.
// programFd stays open in the child as well (a "#!" script's interpreter
// opens it by /dev/fd); argv[0] is "/dev/fd/<programFd>".
int launchDetachedFromFd(int programFd, const LaunchRequest& request, pid_t* pid = nullptr);

// Ends this process now with exit code 0, without destructors or exit
// handlers: beforeExit (the log's flush) runs first when given.
[[noreturn]] void endProcessNow(void (*beforeExit)());

}  // namespace platform
