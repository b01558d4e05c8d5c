// Programs started detached get exactly the arguments, folder and environment
// asked for and none of the node's descriptors beyond 0-2; a program started
// from a held descriptor is the file that was opened, whatever its name
// points at by then.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_launch.h"
#include "support/test_support.h"

using tw_test::makeTempDir;
using tw_test::readFile;
using tw_test::writeFile;

namespace {

// A script that writes what it was started with to out (through out.tmp, so
// the file appears complete). The descriptors are listed by ls, a child, so
// the shell's own listing leaves no trace.
std::string writeRecorder(const std::string& path, const std::string& out) {
  const std::string text = "#!/bin/sh\n"
                           "exec > '" + out + ".tmp'\n"
                           "printf 'cwd=%s\\n' \"$(pwd)\"\n"
                           "for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done\n"
                           "printf 'probe=%s\\n' \"${TW_PROBE-unset}\"\n"
                           "printf 'home=%s\\n' \"${HOME-unset}\"\n"
                           "printf 'leader=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$$\"\n"
                           "ls -l /proc/$$/fd\n"
                           "mv '" + out + ".tmp' '" + out + "'\n";
  EXPECT_TRUE(writeFile(path, text));
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

struct Record {
  std::string cwd, probe, home;
  std::vector<std::string> args;
  std::vector<std::string> leaders;
  std::vector<std::string> extraFds;  // descriptors above 2 not naming the script
};

Record parse(const std::string& text, const std::string& script) {
  Record r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cwd=", 0) == 0) r.cwd = line.substr(4);
    else if (line.rfind("arg=[", 0) == 0) r.args.push_back(line.substr(5, line.size() - 6));
    else if (line.rfind("probe=", 0) == 0) r.probe = line.substr(6);
    else if (line.rfind("home=", 0) == 0) r.home = line.substr(5);
    else if (line.rfind("leader=", 0) == 0) r.leaders.push_back(line.substr(7));
    else if (line.find(" -> ") != std::string::npos) {
      const size_t arrow = line.find(" -> ");
      const std::string target = line.substr(arrow + 4);
      const std::string head = line.substr(0, arrow);
      const int fd = std::atoi(head.substr(head.rfind(' ') + 1).c_str());
      if (fd > 2 && target != script && target != script + " (deleted)") r.extraFds.push_back(std::to_string(fd) + " " + target);
    }
  }
  return r;
}

// Waits for the child and its record.
Record finish(pid_t pid, const std::string& out, const std::string& script) {
  int status = -1;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return parse(readFile(out), script);
}

// A descriptor of the node that a careless launch would hand on.
struct LeakBait {
  int fd = -1;
  explicit LeakBait(const std::string& dir) {
    const int raw = ::open((dir + "/bait").c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
    fd = ::dup2(raw, 77);
    ::close(raw);
  }
  ~LeakBait() { ::close(fd); }
};

const std::vector<std::string> kArgs = {"--after-rollback", "two words", "", "quote\"s and 'ticks'", "$HOME"};

}  // namespace

TEST(ProcessLaunch, ChildGetsItsArgumentsFolderEnvironmentAndNoExtraDescriptors) {
  const std::string dir = makeTempDir("launch");
  const std::string work = makeTempDir("launch_work");
  const std::string script = writeRecorder(dir + "/tarnwick_node.old", dir + "/out");
  LeakBait bait(dir);
  ASSERT_EQ(bait.fd, 77);

  pid_t pid = -1;
  ASSERT_EQ(platform::launchDetached(script, {kArgs, work, std::vector<std::string>{"TW_PROBE=given"}}, &pid), 0);
  const Record r = finish(pid, dir + "/out", script);
  EXPECT_EQ(r.cwd, work);
  EXPECT_EQ(r.args, kArgs);
  EXPECT_EQ(r.probe, "given");
  EXPECT_EQ(r.home, "unset");  // the given environment replaces, it does not add
  ASSERT_EQ(r.leaders.size(), 2u);
  EXPECT_EQ(r.leaders[0], r.leaders[1]) << "not in a session of its own";
  EXPECT_TRUE(r.extraFds.empty()) << r.extraFds[0];

  // No environment given: this process's is passed on; no folder: ours.
  ASSERT_EQ(::setenv("TW_PROBE", "inherited", 1), 0);
  ASSERT_EQ(platform::launchDetached(script, {{}, "", std::nullopt}, &pid), 0);
  const Record inherited = finish(pid, dir + "/out", script);
  ::unsetenv("TW_PROBE");
  EXPECT_EQ(inherited.probe, "inherited");
  EXPECT_NE(inherited.home, "unset");
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(inherited.cwd, here);
  EXPECT_TRUE(inherited.args.empty());
}

TEST(ProcessLaunch, FailuresToStartAreReportedToTheCaller) {
  const std::string dir = makeTempDir("launch_fail");
  ASSERT_TRUE(writeFile(dir + "/plain", "#!/bin/sh\nexit 0\n"));  // not executable
  const struct {
    const char* name;
    std::string program, workDir;
    int err;
  } cases[] = {{"missing program", dir + "/none", "", ENOENT},
               {"not executable", dir + "/plain", "", EACCES},
               {"missing folder", "/bin/true", dir + "/no_folder", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = -1;
    EXPECT_EQ(platform::launchDetached(c.program, {{}, c.workDir, std::nullopt}, &pid), c.err);
    const int fd = ::open(c.program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(platform::launchDetachedFromFd(fd, {{}, c.workDir, std::nullopt}, &pid), c.err);
      ::close(fd);
    }
  }
  EXPECT_EQ(platform::launchDetachedFromFd(-1, {}, nullptr), EBADF);
}

TEST(ProcessLaunch, FromAHeldDescriptorRunsTheFileThatWasOpened) {
  const std::string dir = makeTempDir("launch_fd");
  const std::string work = makeTempDir("launch_fd_work");
  const std::string script = writeRecorder(dir + "/tarnwick_setup", dir + "/out");
  const int held = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The name now leads to another program; the held file must still be the one run.
  ASSERT_TRUE(writeFile(dir + "/swapped", "#!/bin/sh\necho swapped > '" + dir + "/out'\n"));
  ASSERT_EQ(::chmod((dir + "/swapped").c_str(), 0700), 0);
  ASSERT_EQ(::rename((dir + "/swapped").c_str(), script.c_str()), 0);
  LeakBait bait(dir);

  pid_t pid = -1;
  ASSERT_EQ(platform::launchDetachedFromFd(held, {{"/S"}, work, std::vector<std::string>{"TW_PROBE=fd"}}, &pid), 0);
  const Record r = finish(pid, dir + "/out", script);
  EXPECT_EQ(r.args, std::vector<std::string>{"/S"});
  EXPECT_EQ(r.cwd, work);
  EXPECT_EQ(r.probe, "fd");
  EXPECT_TRUE(r.extraFds.empty()) << r.extraFds[0];
  // The parent's copy keeps its close-on-exec flag.
  EXPECT_EQ(::fcntl(held, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(held);
}

namespace {
int g_report = -1;
void flushToPipe() { ssize_t n = ::write(g_report, "flushed", 7); (void)n; }
void atExitToPipe() { ssize_t n = ::write(g_report, "+atexit", 7); (void)n; }
}  // namespace

TEST(ProcessLaunch, EndNowFlushesThenExitsZeroWithoutExitHandlers) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    g_report = p[1];
    std::atexit(atExitToPipe);
    platform::endProcessNow(flushToPipe);
  }
  ::close(p[1]);
  char buf[64] = {};
  std::string got;
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "flushed");
}
