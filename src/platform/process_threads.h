#pragma once
// Threads of this process as the system sees them: what a Toolhelp thread
// snapshot, _beginthreadex and SuspendThread/ResumeThread give on Windows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Ids of every thread of this process (from /proc/self/task), unsorted.
std::vector<std::uint32_t> listProcessThreadIds();

// The number of threads of this process; -1 when it cannot be read.
int countProcessThreads();

// The state letter of one thread of this process as the kernel shows it
// ('R', 'S', 'D', 'T', 't', 'Z', ...); 0 when it cannot be read.
char threadState(std::uint32_t tid);

// The stop state of one thread of this process: 1 when it is stopped (the
// counterpart of a suspended thread), 0 when not, -1 when it cannot be read.
int threadStopCount(std::uint32_t tid);

// Starts a native thread directly (no wrapper waiting for it to run); false
// when the system refuses. The handle must be passed to releaseNativeThread.
using NativeThreadBody = void* (*)(void*);
bool startNativeThread(NativeThreadBody body, void* arg, std::uintptr_t* handle);
void releaseNativeThread(std::uintptr_t handle);
// Waits until the thread has ended and releases its handle (0: nothing to do).
void joinNativeThread(std::uintptr_t handle);
// A native thread's suspend count by its handle; -1 where the system keeps
// none (always on Linux).
int nativeThreadSuspendCount(std::uintptr_t handle);

// A thread on a stack of its own, mapped writable from the start with an
// inaccessible guard page below it. glibc's own stacks are mapped
// inaccessible and then made writable, which a locked-down render worker may
// not do. 0, or the error number when the stack or the thread could not be
// made (EAGAIN past the task limit).
struct OwnStackThread {
  std::uintptr_t handle = 0;
  void* stack = nullptr;
  std::size_t stackBytes = 0;
};
int startThreadOnOwnStack(NativeThreadBody body, void* arg, std::size_t stackBytes, OwnStackThread* thread);
// Waits until it has ended, then unmaps its stack.
void joinThreadOnOwnStack(OwnStackThread* thread);

// Names the calling thread for the system's tools (ps, top, a debugger);
// the name is cut to 15 bytes.
void setCurrentThreadName(const char* name);
// The name of one thread of this process; "" when it cannot be read.
std::string threadName(std::uint32_t tid);

// "glibc 2.36" or similar: the threading library in use.
const char* threadingLibraryVersion();

}  // namespace platform
