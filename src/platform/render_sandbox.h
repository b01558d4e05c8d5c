#pragma once
// Confined render-worker processes (what the restricted token, the job object
// and handle inheritance give the Windows build): a child in new user, mount,
// network, PID, IPC, UTS and cgroup namespaces, on a read-only root that holds
// only what the renderer needs, with no_new_privs, resource limits, a first
// system-call filter, exactly the descriptors it is given and an explicit
// environment. Every step is checked; any failure ends the child before the
// program runs and fails the start.
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The steps of a confined start, in the order the child takes them (the
// first two are the parent's).
enum class SandboxStep : int {
  None = 0,
  Namespaces,   // the child in its new namespaces (clone3)
  IdMaps,       // its user and group ids, mapped and taken
  Descriptors,  // the given descriptors on 3, 4, 5, /dev/null on 0-2, nothing else
  DeathSignal,  // killed when the node goes
  Mounts,       // the tmpfs root, its read-only binds, a fresh /proc
  PivotRoot,    // the new root in place of the old
  LimitData,
  LimitAddressSpace,
  LimitStack,
  LimitTasks,
  LimitFileSize,
  LimitCore,
  LimitFiles,
  NoNewPrivs,
  FirstFilter,
  Exec,
};
const char* sandboxStepName(SandboxStep step);

// Private writable memory of a worker: the nearest a process limit comes to
// the 256 MiB the worker is allowed (a read-only document mapping is not
// counted).
constexpr unsigned long kSandboxDataLimit = 268435456;
// All the address space a worker may map, counted or not as data: the data
// above, the largest document (50 MiB), the libraries and a heap reservation
// for each of its few threads fit. It bounds what the data limit does not
// see (shared and grows-down maps, read-only reservations and their page
// tables). Not applied in sanitizer builds, whose shadow memory alone is
// terabytes of address space.
constexpr unsigned long kSandboxAddressLimit = 1073741824;
// The main thread's stack (the usual 8 MiB), which grows outside the data.
constexpr unsigned long kSandboxStackLimit = 8388608;
// Threads a worker may run at once, its main one included. The limit counts
// the tasks of the worker's user in its own user namespace: only its own.
constexpr unsigned long kSandboxTaskLimit = 8;
// Descriptors a worker may hold at once.
constexpr unsigned long kSandboxFileLimit = 64;

struct SandboxLaunch {
  std::string program;                 // absolute path of the program to run
  std::vector<std::string> arguments;  // after the program name
  std::vector<std::string> environment;  // the whole environment, "NAME=value"
  // Up to three descriptors of the caller, given to the child as 3, 4 and 5
  // in this order. Nothing else of the caller's reaches it.
  std::vector<int> descriptors;
};

// A started worker: its process id and a pidfd, through which it is waited
// for and killed (a recycled process id can never be hit).
struct SandboxProcess {
  pid_t pid = -1;
  int pidfd = -1;
  bool running() const { return pidfd >= 0; }
};

struct SandboxFailure {
  SandboxStep step = SandboxStep::None;
  int error = 0;  // errno of the failed step
};

// Starts program confined. The child holds exactly descriptors 0-2
// (/dev/null) and 3.. (the given ones); the caller keeps its own. False with
// the failed step and its errno; no child is left behind and no descriptor
// made for the start stays open.
bool spawnSandboxed(const SandboxLaunch& launch, SandboxProcess* process, SandboxFailure* failure);
// Lowers the worker's CPU priority by steps of nice (the threads it starts
// later inherit it), so that a worker helping beside another yields the
// processor to the work its caller waits on first. False when the system
// refuses.
bool lowerSandboxedPriority(const SandboxProcess& process, int steps);

// Waits at most waitMs (negative: without limit) for the process to end;
// true when it has.
bool waitSandboxed(const SandboxProcess& process, int waitMs);
// Kills the process whatever state it is in (a PID-namespace init dies from
// SIGKILL only), reaps it and closes the pidfd. Returns its exit code, or -1
// when a signal ended it. Does nothing (and returns -1) when not running.
int endSandboxed(SandboxProcess* process);

// Tests: make this step fail from now on (None: none), as if the system
// refused it with ECANCELED.
void failSandboxStepForTest(SandboxStep step);

}  // namespace platform
