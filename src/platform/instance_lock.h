#pragma once
// A single-instance lock held by the kernel (flock on an open descriptor): it
// ends with the process that holds it, so a crash, a power cut or a file left
// empty never leaves a lock that stops the next start. The file holds the
// holder's process id, its name and the host name, one a line.
#include <cstdint>
#include <string>

namespace platform {

class InstanceLock {
 public:
  enum class Outcome { Taken, Held, Failed };
  struct Attempt {
    Outcome outcome = Outcome::Failed;
    std::int64_t holderPid = 0;  // Held: the holder's process id as its file names it (0 when unreadable)
    int error = 0;               // Failed: errno of the step that failed
  };

  InstanceLock(std::string path, std::string appName);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Tries to take the lock, for up to waitMs when another process holds it.
  Attempt tryLock(int waitMs);
  // Removes the file and releases the lock; nothing when it is not held.
  void unlock();
  bool isLocked() const { return fd >= 0; }
  const std::string& path() const { return file; }

 private:
  std::string file;
  std::string app;
  int fd = -1;
};

// The process id the first line of a lock file names; 0 when none.
std::int64_t lockHolderPid(const std::string& content);

}  // namespace platform
