#pragma once
// The one clock the spooler code reads: monotonic milliseconds and sleeps.
// A test may put a scripted clock in its place, whose sleeps advance it at
// once, so that minutes of tracking run in a moment.
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace spooler_clock {

int64_t nowMs();
void sleepMs(int64_t ms);

// While one lives, nowMs() reads it and sleepMs() advances it instead of
// sleeping. One at a time; install it before spooler threads start and let it
// go after they have ended.
class ScriptedClock {
 public:
  explicit ScriptedClock(int64_t startMs);
  ~ScriptedClock();
  ScriptedClock(const ScriptedClock&) = delete;
  ScriptedClock& operator=(const ScriptedClock&) = delete;

  int64_t now() const { return now_.load(); }
  void advance(int64_t ms) { now_.fetch_add(ms > 0 ? ms : 0); }
  void set(int64_t ms) { now_.store(ms); }
  // Called after every sleep has advanced the clock, with the new time, on the
  // sleeping thread (a test's script of what happens when). Set it before the
  // threads that sleep start.
  void onSleep(std::function<void(int64_t)> hook) { hook_ = std::move(hook); }

 private:
  friend void sleepMs(int64_t ms);
  std::atomic<int64_t> now_;
  std::function<void(int64_t)> hook_;
};

}  // namespace spooler_clock
