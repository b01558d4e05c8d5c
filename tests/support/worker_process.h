#pragma once
// Starts the real render worker program unconfined, the way the node hands it
// its carriers: the document in a sealed in-memory file on descriptor 3, the
// request pipe's reading end on 4 and the reply pipe's writing end on 5.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw_test {

class WorkerProcess {
 public:
  WorkerProcess() = default;
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Runs exe with args (the program name is added), the document's carriers
  // on descriptors 3, 4 and 5. False when anything could not be made.
  bool start(const std::string& exe, const std::string& document, const std::vector<std::string>& args);
  // The same on a section the caller made and still holds.
  bool startOnSection(const std::string& exe, int section, const std::vector<std::string>& args);
  // The usual arguments for a document of length bytes.
  static std::vector<std::string> handleArgs(size_t length);

  pid_t pid() const { return m_pid; }
  int requestFd() const { return m_request; }
  int replyFd() const { return m_reply; }
  void closeRequest();
  void closeReply();
  // Waits for the exit; its code, or -1 when it did not exit normally within
  // timeoutMs (it is then killed).
  int wait(int timeoutMs = 20000);
  bool running();

 private:
  pid_t m_pid = -1;
  int m_request = -1;
  int m_reply = -1;
  int m_status = -1;
};

}  // namespace tw_test
