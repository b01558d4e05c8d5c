#pragma once
// The clock and the waits of the background reporters (version and usage),
// behind one seam so that tests can run their back-off ladders on a virtual
// clock. Without a seam installed: the monotonic clock and a real wait.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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
