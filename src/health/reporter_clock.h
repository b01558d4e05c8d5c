#pragma once
// The clock and the waits of the background reporters (version and usage),
// behind one seam so that tests can run their back-off ladders on a virtual
// clock. Without a seam installed: the monotonic clock and a real wait.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/tw_thread.h"

namespace ReporterClock {

// Waits on cv (lock held by the caller) until ms have passed on the clock or
// stop is set; early wake-ups do not end the wait. True when the full time
// passed without a stop.
using Wait = std::function<bool(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop,
                                std::int64_t ms)>;

struct Seam {
  std::function<std::int64_t()> nowUs;  // monotonic microseconds
  Wait wait;
};

// Replaces the clock and the wait for every reporter; an empty member keeps
// the real one. Install it only while no reporter runs.
void install(Seam seam);
void uninstall();

std::int64_t nowUs();
std::int64_t nowMs();
bool sleepFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop, std::int64_t ms);

}  // namespace ReporterClock

// The one thread of a background reporter, its stop flag and its waits. The
// reporter may guard its own state with mu and wake itself through cv.
class ReporterThread {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // under mu

  // Starts body unless a thread exists; a thread that ended by itself keeps
  // its place until stop. Not with mu held.
  void start(std::function<void()> body);
  // Sets the stop flag, wakes every wait and joins the thread outside the
  // lock; harmless when none runs. Not from the reporter's own thread.
  void stop();
  // Waits ms on the reporter clock; false when stopped.
  bool sleepFor(std::int64_t ms);

 private:
  tw::thread worker_;  // under mu
};
