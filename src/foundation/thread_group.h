#pragma once
// Threads that stop together: the long-lived and worker threads of one owner.
// They sleep in waits that the stop wakes, look at stopping() between steps
// (and hand stopCheck() to blocking requests), and stopAndJoin waits for all
// of them, so that none outlives the owner it works for.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "foundation/tw_thread.h"

namespace tw {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Stops and joins what still runs.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a thread of the group, named for the system's tools when a
  // name (a static text) is given, and returns its system thread id; 0 when
  // it did not start (the system refused, or the group is stopping).
  thread_id spawn(std::function<void()> fn, const char* name = nullptr);

  // From requestStop until restart.
  bool stopping() const { return stop_.load(); }
  // Waits ms, returning early on the stop: true when the whole time passed.
  bool sleepFor(std::int64_t ms);
  // Waits until pred() holds, the stop comes or ms have passed; whoever
  // makes pred true calls wake() afterwards. Returns pred().
  bool waitFor(std::int64_t ms, const std::function<bool()>& pred);
  // Wakes every sleeper, to look at its condition again.
  void wake();

  // Sets the stop flag and wakes every sleeper; returns at once.
  void requestStop();
  // requestStop, then waits until every thread of the group has ended and
  // joins it. While some still run, nudge (when given) is called every
  // 100 ms: it unblocks what the flag cannot reach (a socket read). A caller
  // that is itself a thread of the group is not waited for.
  void stopAndJoin(const std::function<void()>& nudge = {});
  // Clears the stop flag: the group takes threads again.
  void restart();

  // Threads started and not yet ended.
  std::size_t live() const;
  // The stop flag as a cancel check for blocking requests.
  std::function<bool()> stopCheck() const {
    return [this] { return stopping(); };
  }

 private:
  struct Entry {
    tw::thread thread;
    thread_id id = 0;
    bool done = false;  // under mu_
  };

  mutable std::mutex mu_;
  std::condition_variable wake_;   // sleepers
  std::condition_variable ended_;  // a thread finished
  std::atomic<bool> stop_{false};
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace tw
