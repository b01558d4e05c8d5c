/*
 * Runs a program as a child with three descriptors at fixed numbers and looks after its pipes and
 * its exit. start() puts the document in a section and hands it to startOnSection(), which makes
 * the pipes, forks and execs; the parent keeps the ends for writing requests and reading replies.
 * A negative m_status means the child has not been reaped, and that test keeps the destructor from
 * signalling a pid that is no longer ours.
 */
#include "support/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/anonymous_pipe.h"
#include "platform/file_mapping.h"

namespace tw_test {

WorkerProcess::~WorkerProcess() {
  closeRequest();
  closeReply();
  if (m_pid > 0 && m_status < 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

std::vector<std::string> WorkerProcess::handleArgs(size_t length) {
  return {"--render-worker", "--sec=3", "--in=4", "--out=5", "--len=" + std::to_string(length)};
}

bool WorkerProcess::start(const std::string& exe, const std::string& document, const std::vector<std::string>& args) {
  int section = platform::createSection(document.data(), document.size());
  const bool started = section >= 0 && startOnSection(exe, section, args);
  // The child got its own copy at the fork, so the parent's can go whether or not the start
  // worked.
  platform::closeFd(&section);
  return started;
}

bool WorkerProcess::startOnSection(const std::string& exe, int section, const std::vector<std::string>& args) {
  int reqRead = -1, repWrite = -1;
  if (section < 0 || !platform::makePipe(&reqRead, &m_request) || !platform::makePipe(&m_reply, &repWrite)) {
    platform::closeFd(&reqRead);
    platform::closeFd(&repWrite);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    // Lift the three ends above 9 first, so that placing one on 3, 4 or 5
    // cannot close another; dup2 leaves the placed copies open across exec.
    const int a = fcntl(section, F_DUPFD_CLOEXEC, 10);
    const int b = fcntl(reqRead, F_DUPFD_CLOEXEC, 10);
    const int c = fcntl(repWrite, F_DUPFD_CLOEXEC, 10);
    // Exit code 126 means the descriptors could not be placed, 127 that exec failed. _exit skips
    // the exit handlers and stream buffers copied from the test program.
    if (a < 0 || b < 0 || c < 0 || dup2(a, 3) < 0 || dup2(b, 4) < 0 || dup2(c, 5) < 0) _exit(126);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a writing end of the reply pipe, reading replies would not reach end of
  // file after the worker's exit.
  close(reqRead);
  close(repWrite);
  return m_pid > 0;
}

void WorkerProcess::closeRequest() { platform::closeFd(&m_request); }
void WorkerProcess::closeReply() { platform::closeFd(&m_reply); }

bool WorkerProcess::running() {
  if (m_pid <= 0 || m_status >= 0) return false;
  int st = 0;
  if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
    // Exit codes run from 0 to 255, so 1000 can stand for an end by signal; wait() turns it into
    // -1.
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
    return false;
  }
  return true;
}

int WorkerProcess::wait(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_status = 1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return m_status == 1000 ? -1 : m_status;
}

}  // namespace tw_test
