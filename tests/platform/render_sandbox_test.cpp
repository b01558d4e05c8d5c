// The confined start itself: what the child holds, and that every step
// fails closed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"
#include "platform/render_sandbox.h"
#include "support/process_checks.h"
#include "support/test_support.h"

using platform::SandboxStep;

namespace {

// The probe program's carriers, as a document's worker gets them; the probe
// announces itself with one byte on the reply pipe before anything else.
struct Carriers {
  int section = -1, requestRead = -1, requestWrite = -1, replyRead = -1, replyWrite = -1;
  explicit Carriers(const std::string& doc) {
    section = platform::createSection(doc.data(), doc.size());
    EXPECT_GE(section, 0);
    EXPECT_TRUE(platform::makePipe(&requestRead, &requestWrite));
    EXPECT_TRUE(platform::makePipe(&replyRead, &replyWrite));
  }
  ~Carriers() {
    for (int* fd : {&section, &requestRead, &requestWrite, &replyRead, &replyWrite}) platform::closeFd(fd);
  }
  platform::SandboxLaunch launch(const std::string& program, const std::string& doc) const {
    platform::SandboxLaunch l;
    l.program = program;
    l.arguments = {"--render-worker", "--sec=3", "--in=4", "--out=5", "--len=" + std::to_string(doc.size())};
    l.descriptors = {section, requestRead, replyWrite};
    return l;
  }
  // After the caller's own copies of the worker's ends are closed: what the
  // probe wrote before its reply pipe ended (a running probe holds it open).
  std::string announced(int waitMs) {
    platform::closeFd(&requestRead);
    platform::closeFd(&replyWrite);
    char c = 0;
    const long n = platform::readSome(replyRead, &c, 1, waitMs);
    return n == 1 ? std::string(1, c) : std::string();
  }
};

struct StepFailure {
  explicit StepFailure(SandboxStep s) { platform::failSandboxStepForTest(s); }
  ~StepFailure() { platform::failSandboxStepForTest(SandboxStep::None); }
};

// Starts the probe on doc and ends it once it has announced itself: true when
// it started and announced "R".
bool probeStartsAndAnnounces(const std::string& doc) {
  Carriers c(doc);
  platform::SandboxProcess p;
  platform::SandboxFailure why;
  if (!platform::spawnSandboxed(c.launch(TW_SANDBOX_PROBE_EXE, doc), &p, &why)) {
    ADD_FAILURE() << "no start: " << sandboxStepName(why.step);
    return false;
  }
  const bool announced = c.announced(10000) == "R";
  // Killed while it waited for a request.
  const bool killed = platform::endSandboxed(&p) == -1 && !p.running();
  return announced && killed;
}

}  // namespace

TEST(RenderSandbox, EveryStepFailsClosed) {
  const std::string doc = "announce";
  // The control: with no step failing, the probe runs and announces itself.
  EXPECT_TRUE(probeStartsAndAnnounces(doc));
  for (int s = int(SandboxStep::Namespaces); s <= int(SandboxStep::Exec); ++s) {
    const SandboxStep step = SandboxStep(s);
    SCOPED_TRACE(platform::sandboxStepName(step));
    Carriers c(doc);
    const int fdsBefore = tw_test::openDescriptorCount();
    platform::SandboxProcess p;
    platform::SandboxFailure why;
    bool spawned;
    {
      StepFailure fail(step);
      spawned = platform::spawnSandboxed(c.launch(TW_SANDBOX_PROBE_EXE, doc), &p, &why);
    }
    EXPECT_FALSE(spawned);
    EXPECT_EQ(why.step, step);
    EXPECT_EQ(why.error, ECANCELED);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(tw_test::openDescriptorCount(), fdsBefore);
    EXPECT_EQ(tw_test::childProcessCount(), 0);
    // The program never ran: its reply pipe ends without a byte.
    EXPECT_EQ(c.announced(10000), "");
  }
}

TEST(RenderSandbox, RealFailuresOfTheChildAreReportedWithTheirErrno) {
  // A file that cannot be executed fails at exec inside the child, after
  // every other step; a program that does not exist fails before any child.
  // (The file lies where the worker's user may reach it.)
  const std::string text = std::string(TW_BINARY_DIR) + "/CMakeCache.txt";
  ASSERT_TRUE(tw_test::fileExists(text));
  struct Case {
    std::string program;
    int error;
  };
  for (const Case& k : {Case{text, EACCES}, Case{tw_test::makeTempDir("no-program") + "/missing", ENOENT}}) {
    SCOPED_TRACE(k.program);
    const int fdsBefore = tw_test::openDescriptorCount();
    platform::SandboxLaunch l;
    l.program = k.program;
    platform::SandboxProcess p;
    platform::SandboxFailure why;
    EXPECT_FALSE(platform::spawnSandboxed(l, &p, &why));
    EXPECT_EQ(why.step, SandboxStep::Exec);
    EXPECT_EQ(why.error, k.error);
    EXPECT_EQ(tw_test::openDescriptorCount(), fdsBefore);
    EXPECT_EQ(tw_test::childProcessCount(), 0);
  }
}

TEST(RenderSandbox, TheChildHoldsOnlyWhatItIsGiven) {
  // A self-test start: no carriers at all, so the child holds 0-2 only; a
  // fake worker that hangs keeps it alive to be looked at.
  platform::SandboxLaunch l;
  l.program = TW_SANDBOX_PROBE_EXE;
  l.arguments = {"--render-worker", "--selftest", "--fake-hang"};
  l.environment = {"XDG_DATA_HOME=/nowhere"};
  platform::SandboxProcess p;
  platform::SandboxFailure why;
  ASSERT_TRUE(platform::spawnSandboxed(l, &p, &why)) << sandboxStepName(why.step);
  // Once the loader has closed the libraries it read.
  std::vector<int> fds;
  for (int i = 0; i < 500 && (fds = tw_test::descriptorsOf(p.pid)) != std::vector<int>{0, 1, 2}; ++i) usleep(10000);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tw_test::readFile("/proc/" + std::to_string(p.pid) + "/environ"), std::string("XDG_DATA_HOME=/nowhere", 23));
  const std::string status = tw_test::readFile("/proc/" + std::to_string(p.pid) + "/status");
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  // Within its own PID namespace the worker is the first process.
  EXPECT_NE(status.find("NSpid:\t" + std::to_string(p.pid) + "\t1\n"), std::string::npos) << status;
  EXPECT_FALSE(platform::waitSandboxed(p, 50));
  EXPECT_EQ(platform::endSandboxed(&p), -1);
  EXPECT_EQ(tw_test::childProcessCount(), 0);
  EXPECT_EQ(platform::endSandboxed(&p), -1);  // ended already: nothing happens
}

TEST(RenderSandbox, AForkedChildStartsWorkersOfItsOwn) {
  // The parent's first start leaves its spawner thread running; a child forked
  // after it has no such thread and must still be able to start a worker.
  const std::string doc = "announce";
  ASSERT_TRUE(probeStartsAndAnnounces(doc));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(probeStartsAndAnnounces(doc) ? 0 : 3);
  // A hang is the fault this guards against: give up after a minute.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) ::usleep(100 * 1000);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the forked child's start never returned";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RenderSandbox, AWorkerHelpingBesideAnotherYieldsTheProcessor) {
  platform::SandboxLaunch l;
  l.program = TW_SANDBOX_PROBE_EXE;
  l.arguments = {"--render-worker", "--selftest", "--fake-hang"};
  platform::SandboxProcess p;
  platform::SandboxFailure why;
  ASSERT_TRUE(platform::spawnSandboxed(l, &p, &why)) << sandboxStepName(why.step);
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_TRUE(platform::lowerSandboxedPriority(p, 5));
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(p.pid)), std::min(19, own + 5));
  EXPECT_FALSE(platform::lowerSandboxedPriority(p, 0));
  EXPECT_EQ(platform::endSandboxed(&p), -1);
  // Once ended there is nothing to lower.
  EXPECT_FALSE(platform::lowerSandboxedPriority(p, 5));
}
