/*
 * Gives the tests their file, process and waiting helpers, built directly on POSIX calls. Paths
 * come from the environment or the platform folders. runProgram is the base for running a child to
 * its end: the self-test run calls it, cuts the older log text away and shares the result between
 * test processes through a stamped file guarded by a lock. startNode only launches the node and
 * leaves waiting to its caller.
 */
#include "support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/shell_folders.h"

extern char** environ;

namespace tw_test {

std::string testRoot() {
  const char* r = std::getenv("TW_TEST_ROOT");
  return r && *r ? std::string(r) : std::string("/tmp");
}

std::string makeTempDir(const std::string& name) {
  static int counter = 0;
  // The process id separates tests running at once and the counter separates calls within one
  // process, as in "/tmp/pdf.4321.1" and then "/tmp/pdf.4321.2".
  std::string dir = testRoot() + "/" + name + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
  platform::makePath(dir, 0700);
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (!in) return bytes;
  // Read into one buffer of the file's size (a stream copy grows and copies
  // it again, which for a program's build is seconds of page faults).
  struct stat st {};
  // The size is only a hint: files that report 0, such as those under /proc, skip this block and
  // are read by the loop below.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // End of file here means the file became shorter after stat, and the resize has already cut
    // the buffer. A read of exactly the expected size does not set eof, so the loop then picks up
    // anything appended meanwhile.
    if (in.eof()) return bytes;
    in.clear();
  }
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool copyFile(const std::string& from, const std::string& to, unsigned mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions, so the buffered
    // fallback continues exactly where this stopped. One call may copy less than asked; 0 means
    // the end of the input.
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Where the kernel cannot copy between these files: through a buffer.
    std::vector<char> buf(1 << 20);
    ssize_t r;
    while (ok && (r = read(in, buf.data(), buf.size())) != 0) {
      if (r < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t done = 0; ok && done < r;) {
        // write may take only part of the buffer, so done tracks what is out and the rest is
        // offered again.
        const ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(r - done));
        if (w > 0) done += w;
        else ok = w < 0 && errno == EINTR;
      }
    }
    break;
  }
  // close comes first in the expression so that it runs even after a failed copy; its own failure
  // also counts, since a late write error can show up there.
  ok = close(out) == 0 && ok;
  close(in);
  // open applies the umask and ignores the mode for an existing file, so the mode is set again:
  // 0755 under umask 077 would otherwise end as 0700.
  return ok && chmod(to.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0)
      return false;
    // A short read sets eof and fail together, while a read error leaves eof unset and so gives
    // false. Files of exactly 1 MiB leave both streams good after the first round; the next round
    // reads 0 bytes and ends here.
    if (x.gcount() == 0 || (!x && !y)) return x.eof() && y.eof();
  }
}

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, int timeoutMs) {
  RunResult res;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return res;
  std::vector<std::string> envStore;
  // An extra entry replaces the inherited one of the same name (getenv would
  // find the first).
  auto named = [](const std::string& kv, const std::string& other) {
    const size_t eq = kv.find('=');
    // The comparison includes the '=', so "HOME=/x" replaces "HOME=/root" but leaves "HOMEDIR=/y"
    // alone.
    return eq != std::string::npos && other.compare(0, eq + 1, kv, 0, eq + 1) == 0;
  };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& kv : extraEnv) replaced = replaced || named(kv, *e);
    if (!replaced) envStore.emplace_back(*e);
  }
  for (const auto& kv : extraEnv) envStore.push_back(kv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : envStore) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and buffered output inherited
    // from the test process.
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  char buf[4096];
  while (outOpen || errOpen) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      // A timed-out child is reported with signal 9 and exitCode still -1; output read so far is
      // kept.
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors, so a finished pipe is left out while the other is still
    // read. Serving both together keeps the child from blocking on a full pipe.
    struct pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    int n = poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

std::string logFilePath() { return platform::appDataDir() + "/tarnwick/tarnwick_app.log"; }

namespace {

std::string runFullSelfTest() {
  const std::string before = readFile(logFilePath());
  const RunResult run = runProgram(TW_NODE_EXE, {"--print-selftest"}, {}, 240000);
  // Only a run that was killed or could not be started gives an empty result; a nonzero exit code
  // still returns its log.
  if (run.exitCode < 0) return {};
  std::string log = readFile(logFilePath());
  // Cuts the earlier text only if the log still begins with it; a log that was replaced during the
  // run is returned whole.
  if (log.compare(0, before.size(), before) == 0) log.erase(0, before.size());
  return log;
}

// Names the node program's build, so that a kept run is never one of another build.
std::string nodeBuildStamp() {
  struct stat st {};
  if (stat(TW_NODE_EXE, &st) != 0) return {};
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

}  // namespace

// The full run takes about twenty seconds and many suites check their place in
// it. Within one run of scripts/test (which gives every test the folder
// TW_TEST_STATE) it runs once: the first test to ask runs it under a lock and
// keeps what it logged (or that it did not end normally) for the others.
std::string fullSelfTestRunLog() {
  const char* state = std::getenv("TW_TEST_STATE");
  const std::string stamp = nodeBuildStamp();
  if (state == nullptr || *state == '\0' || stamp.empty()) return runFullSelfTest();
  const std::string kept = std::string(state) + "/full-selftest-run.log";
  // The lock belongs to the open file, which a forked child shares; close-on-exec stops the node
  // program from holding it on.
  const int lock = open((kept + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return runFullSelfTest();
  }
  std::string text = readFile(kept);
  std::string log;
  // The stamp ends in a newline, so a longer number cannot match as a prefix. The size check makes
  // sure the marker character is there.
  if (text.compare(0, stamp.size(), stamp) == 0 && text.size() > stamp.size()) {
    log = text.substr(stamp.size() + 1);  // after the stamp, '+' (a log) or '-' (no normal end)
  } else {
    log = runFullSelfTest();
    const std::string tmp = kept + ".tmp";
    // Renaming a finished file into place means a test killed while writing cannot leave half a
    // log under the kept name.
    if (writeFile(tmp, stamp + (log.empty() ? "-" : "+") + log)) std::rename(tmp.c_str(), kept.c_str());
  }
  close(lock);
  return log;
}

bool waitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep, and makes ms = 0
  // test it once.
  return cond();
}

std::string lockPath() { return platform::appDataDir() + "/tarnwick/tarnwick_node_single_instance.lock"; }

pid_t startNode(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string out = testRoot() + "/node1.out";
    // Opening with "w" empties the file, so a second start discards what the first one wrote.
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TW_NODE_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TW_NODE_EXE, argv.data());
    _exit(127);
  }
  return pid;
}

long rssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // stol skips the padding after the label and stops at the unit, so "VmRSS:   5120 kB" gives
  // 5120.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string dataFile(const std::string& relativePath) { return TW_SOURCE_DIR "/tests/data/" + relativePath; }

}  // namespace tw_test
