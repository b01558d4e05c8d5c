/*
 * Inspects this process's threads through /proc/self/task, and starts, joins or detaches pthreads
 * by integer handles. A handle from startNativeThread goes to either releaseNativeThread or
 * joinNativeThread, once. A thread from startThreadOnOwnStack goes to joinThreadOnOwnStack
 * instead, since its stack may be unmapped only after it has ended. A thread can end between being
 * listed and being read; its readers then return their empty value.
 */
#include "platform/process_threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

std::vector<std::uint32_t> listProcessThreadIds() {
  std::vector<std::uint32_t> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    // Takes only names that are numbers to the end, which leaves out "." and "..".
    if (end != e->d_name && *end == '\0') ids.push_back(static_cast<std::uint32_t>(v));
  }
  closedir(d);
  return ids;
}

void setCurrentThreadName(const char* name) {
  if (!name) return;
  // The kernel keeps 16 bytes with the terminator. strncpy writes none when the name fills the
  // space, so it is set by hand.
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  prctl(PR_SET_NAME, buf, 0, 0, 0);
}

std::string threadName(std::uint32_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::string();
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string name(buf, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

int countProcessThreads() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  }
  closedir(d);
  return n;
}

char threadState(std::uint32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  // One read is enough: the state stands near the start, so a longer line may be cut off.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "tid (comm) S ...": the state follows the last ')'.
  const char* close = std::strrchr(buf, ')');
  // A thread's name may itself hold a ')': in "41 (a) b) S" the first one would give 'b', the last
  // gives 'S'.
  if (!close || close[1] != ' ' || close[2] == '\0') return 0;
  return close[2];
}

int threadStopCount(std::uint32_t tid) {
  const char state = threadState(tid);
  if (state == 0) return -1;
  // 'T' is a thread stopped by a signal, 't' one stopped by a tracer.
  return (state == 'T' || state == 't') ? 1 : 0;
}

bool startNativeThread(NativeThreadBody body, void* arg, std::uintptr_t* handle) {
  if (handle) *handle = 0;
  pthread_t t;
  if (pthread_create(&t, nullptr, body, arg) != 0) return false;
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "pthread_t must fit a handle");
  // Without a handle nobody could join the thread, so it is detached to free its resources when it
  // ends.
  if (handle) *handle = static_cast<std::uintptr_t>(t);
  else pthread_detach(t);
  return true;
}

int startThreadOnOwnStack(NativeThreadBody body, void* arg, std::size_t stackBytes, OwnStackThread* thread) {
  *thread = OwnStackThread{};
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and adds one for the guard. With 4096-byte pages, 100000 becomes 25
  // pages plus 1, or 106496 bytes, of which 102400 are usable.
  const std::size_t bytes = ((std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN) + page - 1) / page + 1) * page;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return errno;
  // Stacks grow downwards, so an overflow runs into this lowest page and faults instead of
  // overwriting other memory.
  int err = ::mprotect(p, page, PROT_NONE) == 0 ? 0 : errno;
  pthread_attr_t attr;
  if (err == 0) err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t t;
    // Starts above the guard page. A stack given this way stays the caller's: the library does not
    // free it.
    err = pthread_attr_setstack(&attr, static_cast<char*>(p) + page, bytes - page);
    if (err == 0) err = pthread_create(&t, &attr, body, arg);
    pthread_attr_destroy(&attr);
    // Filled in only on success, so after a failure the struct stays empty and joining it does
    // nothing.
    if (err == 0) *thread = OwnStackThread{static_cast<std::uintptr_t>(t), p, bytes};
  }
  if (err != 0) ::munmap(p, bytes);
  return err;
}

void joinThreadOnOwnStack(OwnStackThread* thread) {
  if (!thread->handle) return;
  // The thread uses its stack until it ends, so the join must come before the unmapping.
  pthread_join(static_cast<pthread_t>(thread->handle), nullptr);
  ::munmap(thread->stack, thread->stackBytes);
  *thread = OwnStackThread{};
}

void releaseNativeThread(std::uintptr_t handle) {
  if (handle) pthread_detach(static_cast<pthread_t>(handle));
}

void joinNativeThread(std::uintptr_t handle) {
  if (handle) pthread_join(static_cast<pthread_t>(handle), nullptr);
}

int nativeThreadSuspendCount(std::uintptr_t) { return -1; }

const char* threadingLibraryVersion() {
  // Static, so the returned pointer stays valid after the call.
  static const std::string v = std::string("glibc ") + gnu_get_libc_version();
  return v.c_str();
}

}  // namespace platform
