#include "platform/render_sandbox.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/anonymous_pipe.h"
#include "platform/syscall_filter.h"

namespace platform {
namespace {

std::atomic<int> g_failStep{int(SandboxStep::None)};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

// The worker's ids when the node runs as root: nobody and nogroup.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// In the child, descriptors 0-5 are the worker's; these two carry the start
// itself and are gone by the time the program runs.
constexpr int kStatusFd = 6;  // close-on-exec: end-of-file tells the parent exec worked
constexpr int kGoFd = 7;      // the parent's word that the id maps are written

// Where the new root is built (a tmpfs mounted there, in the child's own
// mount namespace only) and where the old root waits until it is dropped.
constexpr const char* kBuildDir = "/tmp";
constexpr const char* kOldRootInBuild = "/tmp/oldroot";
constexpr const char* kOldRoot = "/oldroot";

// How long the parent waits for the child to reach exec or report a failure.
constexpr int kStartWaitMs = 20000;

struct StatusRecord {
  std::int32_t step;
  std::int32_t error;
};

// One entry of the new root's file system.
struct RootEntry {
  enum Kind { Directory, File, Device, Link } kind;
  std::string target;  // path inside the new root
  std::string source;  // the host path under the old root (binds), or the link text
  bool exec = false;   // programs and libraries may be run from it
};

// Everything the child needs, made by the parent: between clone and exec
// the child only reads this and makes bare system calls.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int carriers[3] = {-1, -1, -1};
  int carrierCount = 0;
  int devNull = -1;
  int statusWrite = -1;
  int goRead = -1;
  bool asRoot = false;  // the node is root: the worker becomes nobody
  uid_t uid = 0;
  gid_t gid = 0;
  const std::vector<std::string>* dirs = nullptr;      // made first, in order
  const std::vector<RootEntry>* entries = nullptr;
  const sock_fprog* filter = nullptr;
  SandboxStep failStep = SandboxStep::None;
};

// --- the child: bare system calls only ------------------------------------

// Where the child reports a failed step: the parent's status pipe end until
// the child has moved it to kStatusFd.
struct ChildState {
  int statusFd;
  SandboxStep failStep;
};

[[noreturn]] void childFail(const ChildState& st, SandboxStep step, int error) {
  const StatusRecord r{std::int32_t(step), std::int32_t(error)};
  // One write of 8 bytes into a pipe is atomic; should it fail, the parent
  // still sees the child end without having reached exec.
  (void)!::write(st.statusFd, &r, sizeof r);
  ::_exit(127);
}

// Fails the step when the call failed, or when a test asked for it.
void check(const ChildState& st, SandboxStep step, bool ok) {
  if (!ok) childFail(st, step, errno);
  if (st.failStep == step) childFail(st, step, ECANCELED);
}

bool makeDir(const char* path) { return ::mkdir(path, 0755) == 0 || errno == EEXIST; }

unsigned long rootEntryAttributes(const RootEntry& e) {
  unsigned long a = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID;
  if (e.kind != RootEntry::Device) a |= MOUNT_ATTR_NODEV;
  if (!e.exec) a |= MOUNT_ATTR_NOEXEC;
  return a;
}

bool placeEntry(const RootEntry& e) {
  const char* target = e.target.c_str();
  switch (e.kind) {
    case RootEntry::Link:
      return ::symlink(e.source.c_str(), target) == 0;
    case RootEntry::Directory:
      if (!makeDir(target)) return false;
      break;
    case RootEntry::File:
    case RootEntry::Device: {
      const int fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
      break;
    }
  }
  if (::mount(e.source.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  struct mount_attr attr {};
  attr.attr_set = rootEntryAttributes(e);
  return ::mount_setattr(AT_FDCWD, target, AT_RECURSIVE, &attr, sizeof attr) == 0;
}

bool setLimit(int resource, rlim_t value) {
  const struct rlimit l {value, value};
  return ::setrlimit(resource, &l) == 0;
}

[[noreturn]] void childMain(const ChildPlan& plan) {
  ChildState st{plan.statusWrite, plan.failStep};

  // Descriptors first, while none of the limits is in force: lift what the
  // child keeps above every number it places, so that placing one cannot
  // close another, then place them and close everything else the node had
  // open (other documents' pipe ends among them).
  enum { kCarrier0, kCarrier1, kCarrier2, kNull, kStatus, kGo, kKept };
  const int sources[kKept] = {plan.carriers[0], plan.carriers[1], plan.carriers[2],
                              plan.devNull,     plan.statusWrite, plan.goRead};
  int lifted[kKept];
  for (int i = 0; i < kKept; ++i) {
    lifted[i] = -1;
    if (sources[i] < 0) continue;
    lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, kGoFd + 1);
    if (lifted[i] < 0) childFail(st, SandboxStep::Descriptors, errno);
  }
  bool ok = ::dup2(lifted[kStatus], kStatusFd) == kStatusFd && ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC) == 0;
  if (ok) st.statusFd = kStatusFd;
  ok = ok && ::dup2(lifted[kGo], kGoFd) == kGoFd;
  for (int fd = 0; ok && fd < 3; ++fd) ok = ::dup2(lifted[kNull], fd) == fd;
  for (int i = 0; ok && i < plan.carrierCount; ++i) ok = ::dup2(lifted[kCarrier0 + i], 3 + i) == 3 + i;
  if (ok && plan.carrierCount < 3) ok = ::syscall(SYS_close_range, 3 + plan.carrierCount, kStatusFd - 1, 0) == 0;
  ok = ok && ::syscall(SYS_close_range, kGoFd + 1, ~0U, 0) == 0;
  check(st, SandboxStep::Descriptors, ok);

  // Wait until the parent has written the id maps (or has given up).
  char go = 0;
  ssize_t n;
  do {
    n = ::read(kGoFd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::close(kGoFd);

  // Take the mapped ids for real. As root the child still holds root's
  // kernel ids and groups, which the bound files would honour.
  ok = true;
  if (plan.asRoot) ok = ::syscall(SYS_setgroups, 0, nullptr) == 0;
  ok = ok && ::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) == 0;
  ok = ok && ::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) == 0;
  check(st, SandboxStep::IdMaps, ok);

  // After the id change, which would clear it.
  check(st, SandboxStep::DeathSignal, ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0);

  // Nothing mounted here reaches the node's namespace.
  check(st, SandboxStep::Mounts, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
  check(st, SandboxStep::Mounts,
        ::mount("tmpfs", kBuildDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m,nr_inodes=4096") == 0);
  check(st, SandboxStep::Mounts, ::mkdir(kOldRootInBuild, 0700) == 0);
  check(st, SandboxStep::PivotRoot,
        ::syscall(SYS_pivot_root, kBuildDir, kOldRootInBuild) == 0 && ::chdir("/") == 0);
  for (const std::string& d : *plan.dirs) check(st, SandboxStep::Mounts, makeDir(d.c_str()));
  for (const RootEntry& e : *plan.entries) check(st, SandboxStep::Mounts, placeEntry(e));
  // A /proc of the child's own PID namespace: the host's would show the
  // node and its environment.
  check(st, SandboxStep::Mounts,
        makeDir("/proc") && ::mount("proc", "/proc", "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0);
  check(st, SandboxStep::Mounts, ::umount2(kOldRoot, MNT_DETACH) == 0 && ::rmdir(kOldRoot) == 0);
  struct mount_attr readOnly {};
  readOnly.attr_set = MOUNT_ATTR_RDONLY;
  check(st, SandboxStep::Mounts, ::mount_setattr(AT_FDCWD, "/", 0, &readOnly, sizeof readOnly) == 0);

  check(st, SandboxStep::LimitData, setLimit(RLIMIT_DATA, kSandboxDataLimit));
  check(st, SandboxStep::LimitAddressSpace, !kLimitAddressSpace || setLimit(RLIMIT_AS, kSandboxAddressLimit));
  check(st, SandboxStep::LimitStack, setLimit(RLIMIT_STACK, kSandboxStackLimit));
  check(st, SandboxStep::LimitTasks, setLimit(RLIMIT_NPROC, kSandboxTaskLimit));
  check(st, SandboxStep::LimitFileSize, setLimit(RLIMIT_FSIZE, 0));
  check(st, SandboxStep::LimitCore, setLimit(RLIMIT_CORE, 0));
  check(st, SandboxStep::LimitFiles, setLimit(RLIMIT_NOFILE, kSandboxFileLimit));
  check(st, SandboxStep::NoNewPrivs, ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
  check(st, SandboxStep::FirstFilter,
        plan.filter && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan.filter) == 0);

  // The child shares the node's memory until exec: no handler of the node's
  // may run here once signals are let through. Ignored ones stay ignored, as
  // exec would keep them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN || old.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    check(st, SandboxStep::Exec, ::sigaction(sig, &dfl, nullptr) == 0);
  }
  sigset_t none;
  sigemptyset(&none);
  check(st, SandboxStep::Exec, ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0);
  ::execve(plan.program, plan.argv, plan.envp);
  childFail(st, SandboxStep::Exec, errno);
}

int childEntry(void* arg) { childMain(*static_cast<const ChildPlan*>(arg)); }

// --- the parent ------------------------------------------------------------

// The child's stack while it shares the node's memory (from clone to exec),
// with a guard page below it.
class ChildStack {
 public:
  static constexpr std::size_t kBytes = 256 * 1024;
  ChildStack() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    if (::mprotect(p, kGuard, PROT_NONE) != 0) {
      ::munmap(p, kBytes);
      return;
    }
    m_base = static_cast<char*>(p);
  }
  ~ChildStack() {
    if (m_base) ::munmap(m_base, kBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // The top (stacks grow down), or null when none could be made.
  void* top() const { return m_base ? m_base + kBytes : nullptr; }

 private:
  static constexpr std::size_t kGuard = 4096;
  char* m_base = nullptr;
};

// Children are cloned on one thread that lives as long as the process: the
// kernel sends a child's death signal when the thread that created it ends,
// and the threads that render documents come and go.
class Spawner {
 public:
  static Spawner& instance() {
    static std::once_flag once;
    std::call_once(once, [] {
      s_instance = new Spawner;  // never destroyed: the thread outlives every caller
      // A forked child has none of its parent's threads, so the spawner
      // thread (and whoever held the lock) is gone there: the child starts
      // its own spawner, afresh, when it first needs one.
      ::pthread_atfork(nullptr, nullptr, [] { s_instance = new Spawner; });
    });
    return *s_instance;
  }

  // Clones a child in new namespaces that runs child(arg) on stackTop and
  // never returns; its pid, with *pidfd, or -1 with *error. The child shares
  // the caller's memory until it execs or ends: arg and the stack must stay
  // as they are until then, and the child may only read them and make bare
  // system calls.
  pid_t clone(int (*child)(void*), void* arg, void* stackTop, int* pidfd, int* error) {
    Job job{child, arg, stackTop};
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_started) {
      try {
        std::thread([this] { serve(); }).detach();
        m_started = true;
      } catch (...) {
        *error = EAGAIN;
        return -1;
      }
    }
    m_jobs.push_back(&job);
    m_wake.notify_all();
    m_done.wait(lock, [&] { return job.finished; });
    *pidfd = job.pidfd;
    *error = job.error;
    return job.pid;
  }

 private:
  struct Job {
    int (*child)(void*);
    void* arg;
    void* stackTop;
    pid_t pid = -1;
    int pidfd = -1;
    int error = 0;
    bool finished = false;
  };

  void serve() {
    // Signals stay blocked here, and so in every child until it execs: no
    // handler of the node's can run in a child.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [&] { return !m_jobs.empty(); });
        job = m_jobs.front();
        m_jobs.pop_front();
      }
      // CLONE_VM: the node's page tables are neither copied for a child that
      // is about to exec nor left copy-on-write behind it, which made every
      // start cost in proportion to the node's size.
      int pidfd = -1;
      const int flags = CLONE_VM | CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC |
                        CLONE_NEWUTS | CLONE_NEWCGROUP | CLONE_PIDFD | SIGCHLD;
      const long pid = job->stackTop ? ::clone(job->child, job->stackTop, flags, job->arg, &pidfd) : -1;
      const int error = pid < 0 ? (job->stackTop ? errno : ENOMEM) : 0;
      std::lock_guard<std::mutex> lock(m_lock);
      job->pid = pid < 0 ? -1 : pid_t(pid);
      job->pidfd = pid < 0 ? -1 : pidfd;
      job->error = error;
      job->finished = true;
      m_done.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<Job*> m_jobs;
  bool m_started = false;
  static Spawner* s_instance;
};

Spawner* Spawner::s_instance = nullptr;

bool writeProcFile(pid_t pid, const char* name, const std::string& text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), name);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// The host paths a renderer reads, under their own names.
void addRootEntries(const std::string& program, std::vector<RootEntry>* entries) {
  auto covered = [&](const std::string& path) {
    for (const RootEntry& e : *entries) {
      if (e.kind == RootEntry::Directory && path.compare(0, e.target.size() + 1, e.target + "/") == 0) return true;
    }
    return false;
  };
  auto real = [](const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
  };
  auto add = [&](RootEntry::Kind kind, const std::string& target, bool exec) {
    if (covered(target)) return;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return;  // absent here: nothing to show
    if (S_ISLNK(st.st_mode) && target.find('/', 1) == std::string::npos) {
      // A top-level link such as /lib -> usr/lib stays a link.
      char link[PATH_MAX];
      const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
      if (n > 0) entries->push_back({RootEntry::Link, target, std::string(link, std::size_t(n)), false});
      return;
    }
    const std::string source = real(target);
    if (source.empty() || ::stat(source.c_str(), &st) != 0) return;
    const bool isDir = S_ISDIR(st.st_mode);
    if ((kind == RootEntry::Directory) != isDir) return;
    entries->push_back({kind, target, std::string(kOldRoot) + source, exec});
  };
  for (const char* d : {"/usr", "/lib", "/lib64", "/lib32", "/libx32"}) add(RootEntry::Directory, d, true);
  add(RootEntry::Directory, "/etc/fonts", false);
  add(RootEntry::File, "/etc/ld.so.cache", false);
  add(RootEntry::Directory, "/var/cache/fontconfig", false);
  // The transparent huge page settings, which the C library reads before
  // it asks for huge pages for large blocks (a page image is tens of MB).
  add(RootEntry::Directory, "/sys/kernel/mm/transparent_hugepage", false);
  add(RootEntry::Device, "/dev/null", false);
  add(RootEntry::Device, "/dev/urandom", false);
  // The program and the PDF library beside it, under their real paths (the
  // worker finds the library beside its own real path).
  add(RootEntry::File, program, true);
  const std::string::size_type slash = program.rfind('/');
  if (slash != std::string::npos && slash > 0) add(RootEntry::File, program.substr(0, slash) + "/libpdfium.so", true);
}

// Every folder on the way to each entry, parents first.
std::vector<std::string> parentDirs(const std::vector<RootEntry>& entries) {
  std::vector<std::string> dirs;
  for (const RootEntry& e : entries) {
    for (std::string::size_type at = e.target.find('/', 1); at != std::string::npos;
         at = e.target.find('/', at + 1)) {
      const std::string d = e.target.substr(0, at);
      bool seen = false;
      for (const std::string& x : dirs) seen = seen || x == d;
      if (!seen) dirs.push_back(d);
    }
  }
  return dirs;
}

std::vector<char*> pointers(const std::vector<std::string>& strings, const std::string* first) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool fail(SandboxFailure* failure, SandboxStep step, int error) {
  failure->step = step;
  failure->error = error;
  return false;
}

}  // namespace

const char* sandboxStepName(SandboxStep step) {
  switch (step) {
    case SandboxStep::None: return "none";
    case SandboxStep::Namespaces: return "namespaces";
    case SandboxStep::IdMaps: return "id maps";
    case SandboxStep::Descriptors: return "descriptors";
    case SandboxStep::DeathSignal: return "death signal";
    case SandboxStep::Mounts: return "mounts";
    case SandboxStep::PivotRoot: return "pivot_root";
    case SandboxStep::LimitData: return "RLIMIT_DATA";
    case SandboxStep::LimitAddressSpace: return "RLIMIT_AS";
    case SandboxStep::LimitStack: return "RLIMIT_STACK";
    case SandboxStep::LimitTasks: return "RLIMIT_NPROC";
    case SandboxStep::LimitFileSize: return "RLIMIT_FSIZE";
    case SandboxStep::LimitCore: return "RLIMIT_CORE";
    case SandboxStep::LimitFiles: return "RLIMIT_NOFILE";
    case SandboxStep::NoNewPrivs: return "no_new_privs";
    case SandboxStep::FirstFilter: return "system-call filter";
    case SandboxStep::Exec: return "exec";
  }
  return "unknown";
}

void failSandboxStepForTest(SandboxStep step) { g_failStep.store(int(step)); }

bool spawnSandboxed(const SandboxLaunch& launch, SandboxProcess* process, SandboxFailure* failure) {
  *process = SandboxProcess{};
  *failure = SandboxFailure{};
  const SandboxStep failStep = SandboxStep(g_failStep.load());
  if (launch.descriptors.size() > 3) return fail(failure, SandboxStep::Descriptors, EINVAL);
  // The program runs under its real path: the one it is bound at, and the
  // one it finds its library beside.
  char real[PATH_MAX];
  if (!::realpath(launch.program.c_str(), real)) return fail(failure, SandboxStep::Exec, errno);
  const std::string programPath = real;
  const std::vector<sock_filter>& filter = spawnFilterProgram();
  if (filter.empty()) return fail(failure, SandboxStep::FirstFilter, ENOMEM);

  std::vector<RootEntry> entries;
  addRootEntries(programPath, &entries);
  const std::vector<std::string> dirs = parentDirs(entries);
  std::vector<char*> argv = pointers(launch.arguments, &programPath);
  std::vector<char*> envp = pointers(launch.environment, nullptr);
  sock_fprog program{};
  program.len = static_cast<unsigned short>(filter.size());
  program.filter = const_cast<sock_filter*>(filter.data());

  ChildPlan plan;
  plan.program = programPath.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.carrierCount = int(launch.descriptors.size());
  for (int i = 0; i < plan.carrierCount; ++i) plan.carriers[i] = launch.descriptors[std::size_t(i)];
  plan.asRoot = ::geteuid() == 0;
  plan.uid = plan.asRoot ? kNobody : ::geteuid();
  plan.gid = plan.asRoot ? kNoGroup : ::getegid();
  plan.dirs = &dirs;
  plan.entries = &entries;
  plan.filter = &program;
  plan.failStep = failStep;

  // The child reads the plan while the node goes on: from the clone on, the
  // node's own copies of these descriptors live apart from it.
  int statusRead = -1, goWrite = -1, devNull = -1, statusWrite = -1, goRead = -1;
  devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return fail(failure, SandboxStep::Descriptors, errno);
  if (!makePipe(&statusRead, &statusWrite) || !makePipe(&goRead, &goWrite)) {
    const int err = errno;
    closeFd(&devNull);
    closeFd(&statusRead);
    closeFd(&statusWrite);
    closeFd(&goRead);
    return fail(failure, SandboxStep::Descriptors, err);
  }
  plan.devNull = devNull;
  plan.statusWrite = statusWrite;
  plan.goRead = goRead;
  auto closeStartFds = [&] {
    closeFd(&devNull);
    closeFd(&statusRead);
    closeFd(&statusWrite);
    closeFd(&goRead);
    closeFd(&goWrite);
  };

  if (failStep == SandboxStep::Namespaces) {
    closeStartFds();
    return fail(failure, SandboxStep::Namespaces, ECANCELED);
  }
  // Declared after everything the child reads, so that it outlives the child's
  // use of them on every way out (each one ends with exec seen or the child
  // reaped).
  ChildStack stack;
  int pidfd = -1, error = 0;
  const pid_t pid = Spawner::instance().clone(childEntry, &plan, stack.top(), &pidfd, &error);
  if (pid < 0) {
    closeStartFds();
    return fail(failure, SandboxStep::Namespaces, error);
  }
  SandboxProcess child{pid, pidfd};
  closeFd(&devNull);
  closeFd(&statusWrite);
  closeFd(&goRead);
  auto abandon = [&](SandboxStep step, int err) {
    closeFd(&goWrite);  // the child's wait for the maps ends
    closeFd(&statusRead);
    endSandboxed(&child);
    return fail(failure, step, err);
  };

  // An unprivileged parent must give up setgroups before it may map a group;
  // root keeps it, so that the child can drop root's groups.
  const std::string uidMap = std::to_string(plan.uid) + " " + std::to_string(plan.uid) + " 1\n";
  const std::string gidMap = std::to_string(plan.gid) + " " + std::to_string(plan.gid) + " 1\n";
  bool mapped = plan.asRoot || writeProcFile(pid, "setgroups", "deny");
  mapped = mapped && writeProcFile(pid, "uid_map", uidMap) && writeProcFile(pid, "gid_map", gidMap);
  // The status pipe ends (end of file) when exec closed the child's end; a
  // record before that names the step that failed. -1: the read failed.
  StatusRecord record{};
  std::size_t got = 0;
  auto readRecord = [&]() -> long {
    for (;;) {
      const long n = readSome(statusRead, reinterpret_cast<char*>(&record) + got, sizeof record - got, kStartWaitMs);
      if (n == kReadTimedOut || n < 0) return n;
      if (n == 0) return 0;
      got += std::size_t(n);
      if (got == sizeof record) return long(got);
    }
  };
  // A child that failed a step of its own before the maps were written (or
  // the go word sent) has already ended: its report names the real step.
  auto mapsFailed = [&](int err) {
    closeFd(&goWrite);
    readRecord();
    if (got == sizeof record) return abandon(SandboxStep(record.step), record.error);
    return abandon(SandboxStep::IdMaps, err);
  };
  if (!mapped) return mapsFailed(errno);
  if (failStep == SandboxStep::IdMaps) return abandon(SandboxStep::IdMaps, ECANCELED);
  if (!writeFully(goWrite, "g", 1)) return mapsFailed(errno);
  closeFd(&goWrite);

  const long n = readRecord();
  if (n == kReadTimedOut) return abandon(SandboxStep::Exec, ETIMEDOUT);
  if (n < 0) return abandon(SandboxStep::Exec, EIO);
  if (got == sizeof record) return abandon(SandboxStep(record.step), record.error);
  closeFd(&statusRead);
  if (got != 0) {
    endSandboxed(&child);
    return fail(failure, SandboxStep::Exec, EIO);
  }
  *process = child;
  return true;
}

bool lowerSandboxedPriority(const SandboxProcess& process, int steps) {
  if (!process.running() || process.pid <= 0 || steps <= 0) return false;
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, id_t(process.pid));
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, id_t(process.pid), std::min(19, now + steps)) == 0;
}

bool waitSandboxed(const SandboxProcess& process, int waitMs) {
  if (process.pidfd < 0) return true;
  struct pollfd p {process.pidfd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, waitMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

int endSandboxed(SandboxProcess* process) {
  if (process->pidfd < 0) return -1;
  // Whatever the wait gave: a worker that has ended is not hurt by it, one
  // that is stuck ends now.
  ::syscall(SYS_pidfd_send_signal, process->pidfd, SIGKILL, nullptr, 0);
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, id_t(process->pidfd), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  closeFd(&process->pidfd);
  process->pid = -1;
  if (r != 0) return -1;
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

}  // namespace platform
