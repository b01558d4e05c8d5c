#include "platform/syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

// Opening with any of these bits writes, creates or truncates. O_TMPFILE
// carries O_DIRECTORY with it, which alone only opens a folder.
constexpr unsigned long kWritingOpenBits[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND,
                                              static_cast<unsigned long>(O_TMPFILE & ~O_DIRECTORY)};

constexpr unsigned long kNamespaceCloneBits = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                              CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

class Filter {
 public:
  explicit Filter(std::uint32_t defaultAction) : m_ctx(seccomp_init(defaultAction)) { m_ok = m_ctx != nullptr; }
  ~Filter() {
    if (m_ctx) seccomp_release(m_ctx);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  void rule(std::uint32_t action, int nr) {
    if (m_ok && seccomp_rule_add(m_ctx, action, nr, 0) != 0) m_ok = false;
  }
  // The call with argument arg masked by mask equal to value.
  void ruleMasked(std::uint32_t action, int nr, unsigned arg, unsigned long mask, unsigned long value) {
    const scmp_arg_cmp cmp = {arg, SCMP_CMP_MASKED_EQ, mask, value};
    if (m_ok && seccomp_rule_add_array(m_ctx, action, nr, 1, &cmp) != 0) m_ok = false;
  }
  // Both masked comparisons hold (two different arguments).
  void ruleMasked(std::uint32_t action, int nr, const scmp_arg_cmp& first, const scmp_arg_cmp& second) {
    const scmp_arg_cmp cmp[2] = {first, second};
    if (m_ok && seccomp_rule_add_array(m_ctx, action, nr, 2, cmp) != 0) m_ok = false;
  }
  void ruleEqual(std::uint32_t action, int nr, unsigned arg, unsigned long value) {
    const scmp_arg_cmp cmp = {arg, SCMP_CMP_EQ, value, 0};
    if (m_ok && seccomp_rule_add_array(m_ctx, action, nr, 1, &cmp) != 0) m_ok = false;
  }
  // Allowed when no writing bit is set in the flags argument; EACCES otherwise.
  void readOnlyOpen(int nr, unsigned flagsArg) {
    unsigned long all = 0;
    for (unsigned long bit : kWritingOpenBits) {
      all |= bit;
      ruleMasked(SCMP_ACT_ERRNO(EACCES), nr, flagsArg, bit, bit);
    }
    ruleMasked(SCMP_ACT_ALLOW, nr, flagsArg, all, 0);
  }
  bool ok() const { return m_ok; }
  scmp_filter_ctx ctx() const { return m_ctx; }

 private:
  scmp_filter_ctx m_ctx;
  bool m_ok = false;
};

std::vector<sock_filter> buildSpawnFilter() {
  Filter f(SCMP_ACT_ALLOW);
  // The child sets no_new_privs itself before it installs the program.
  if (f.ok() && seccomp_attr_set(f.ctx(), SCMP_FLTATR_CTL_NNP, 0) != 0) return {};
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  f.rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket));
  f.rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair));
  for (int nr : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(mount),
                 SCMP_SYS(umount2), SCMP_SYS(pivot_root), SCMP_SYS(chroot), SCMP_SYS(unshare), SCMP_SYS(setns),
                 SCMP_SYS(open_tree), SCMP_SYS(move_mount), SCMP_SYS(fsopen), SCMP_SYS(fsconfig), SCMP_SYS(fsmount),
                 SCMP_SYS(fspick), SCMP_SYS(mount_setattr), SCMP_SYS(bpf), SCMP_SYS(keyctl), SCMP_SYS(add_key),
                 SCMP_SYS(request_key), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
                 SCMP_SYS(io_uring_register), SCMP_SYS(userfaultfd), SCMP_SYS(perf_event_open),
                 SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load), SCMP_SYS(init_module), SCMP_SYS(finit_module),
                 SCMP_SYS(delete_module), SCMP_SYS(name_to_handle_at), SCMP_SYS(open_by_handle_at)})
    f.rule(refuse, nr);
  // A clone that asks for a namespace of its own; clone3's flags cannot be
  // read by a filter, so it is refused as unknown and callers fall back to
  // clone.
  for (unsigned long bit = 1; bit; bit <<= 1) {
    if (kNamespaceCloneBits & bit) f.ruleMasked(refuse, SCMP_SYS(clone), 0, bit, bit);
  }
  f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  if (!f.ok()) return {};

  // libseccomp writes the program to a descriptor; an in-memory file gives
  // it back.
  const int fd = ::memfd_create("tarnwick-filter", MFD_CLOEXEC);
  if (fd < 0) return {};
  std::vector<sock_filter> program;
  if (seccomp_export_bpf(f.ctx(), fd) == 0) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size > 0 && size % off_t(sizeof(sock_filter)) == 0 && size <= off_t(BPF_MAXINSNS * sizeof(sock_filter))) {
      program.resize(std::size_t(size) / sizeof(sock_filter));
      if (::pread(fd, program.data(), std::size_t(size), 0) != ssize_t(size)) program.clear();
    }
  }
  ::close(fd);
  return program;
}

scmp_arg_cmp masked(unsigned arg, unsigned long mask, unsigned long value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// Memory the worker may map once locked down: private maps and maps of the
// files it holds. Refused with EPERM: shared anonymous memory and grows-down
// maps, which its data limit does not count, any new executable memory (mmap
// or mprotect with PROT_EXEC), so that bytes it wrote or read from a document
// never run (its libraries are mapped before the lock-down), and making a map
// writable after it was made: the kernel counts a map against the data limit
// only when it is mapped writable, so a read-only or inaccessible one made
// writable later could be filled past the limit.
void memoryRules(Filter& f) {
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  constexpr unsigned kProt = 2, kFlags = 3;
  constexpr unsigned long kSharedAnonymous = MAP_SHARED | MAP_ANONYMOUS;
  f.ruleMasked(refuse, SCMP_SYS(mmap), kProt, PROT_EXEC, PROT_EXEC);
  f.ruleMasked(refuse, SCMP_SYS(mmap), kFlags, MAP_GROWSDOWN, MAP_GROWSDOWN);
  // MAP_SHARED_VALIDATE holds the MAP_SHARED bit.
  f.ruleMasked(refuse, SCMP_SYS(mmap), kFlags, kSharedAnonymous, kSharedAnonymous);
  // Allowed: not executable, not grows-down, and either not anonymous or
  // not shared.
  f.ruleMasked(SCMP_ACT_ALLOW, SCMP_SYS(mmap), masked(kProt, PROT_EXEC, 0),
               masked(kFlags, MAP_GROWSDOWN | MAP_ANONYMOUS, 0));
  f.ruleMasked(SCMP_ACT_ALLOW, SCMP_SYS(mmap), masked(kProt, PROT_EXEC, 0),
               masked(kFlags, MAP_GROWSDOWN | MAP_SHARED, 0));
  f.ruleMasked(refuse, SCMP_SYS(mprotect), kProt, PROT_EXEC, PROT_EXEC);
  f.ruleMasked(refuse, SCMP_SYS(mprotect), kProt, PROT_WRITE, PROT_WRITE);
  f.ruleMasked(SCMP_ACT_ALLOW, SCMP_SYS(mprotect), kProt, PROT_EXEC | PROT_WRITE, 0);
}

}  // namespace

const std::vector<sock_filter>& spawnFilterProgram() {
  static std::once_flag once;
  static std::vector<sock_filter>* program = nullptr;
  std::call_once(once, [] { program = new std::vector<sock_filter>(buildSpawnFilter()); });
  return *program;
}

bool lockDown() {
  Filter f(SCMP_ACT_KILL_PROCESS);
  const std::uint32_t allow = SCMP_ACT_ALLOW;
  // What the worker calls while it serves a document: pipe and file reads,
  // memory, threads' bookkeeping, signals of its own, clocks, and the font
  // configuration's look at the (read-only) font folders.
  for (int nr : {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
                 SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(fcntl), SCMP_SYS(poll), SCMP_SYS(ppoll),
                 SCMP_SYS(fstat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
                 SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                 SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64), SCMP_SYS(fadvise64),
                 SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
                 SCMP_SYS(brk), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
                 SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom),
                 SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigpending), SCMP_SYS(rt_sigtimedwait),
                 SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall),
                 SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                 SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(sysinfo), SCMP_SYS(uname),
                 SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
                 SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getrlimit), SCMP_SYS(exit), SCMP_SYS(exit_group)})
    f.rule(allow, nr);
  // Limits may be read, not set.
  f.ruleEqual(allow, SCMP_SYS(prlimit64), 2, 0);
  // Signals only to itself (abort, raise).
  f.ruleEqual(allow, SCMP_SYS(tgkill), 0, static_cast<unsigned long>(::getpid()));
  memoryRules(f);
  // New threads (as many as its task limit lets it run), never a new process.
  f.ruleMasked(allow, SCMP_SYS(clone), 0, CLONE_THREAD, CLONE_THREAD);
  f.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // Terminal questions about descriptors that are no terminals.
  f.rule(SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl));
  f.rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket));
  f.rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(creat));
  f.readOnlyOpen(SCMP_SYS(openat), 2);
  f.readOnlyOpen(SCMP_SYS(open), 1);
  return f.ok() && seccomp_load(f.ctx()) == 0;
}

}  // namespace platform
