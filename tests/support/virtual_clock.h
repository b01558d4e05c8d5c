#pragma once
// A virtual clock for the background reporters: every wait returns at once
// and moves the clock on by its length, so back-off ladders of hours run in
// milliseconds. A wait the test chooses to hold blocks (really) until the
// reporter is stopped, which also keeps a reporter from running on forever.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "health/reporter_clock.h"
#include "support/waiting.h"

namespace tw_test {

class VirtualClock {
 public:
  // hold(ms, nowMs, waitsSoFar): true blocks this wait until stop.
  using Hold = std::function<bool(std::int64_t ms, std::int64_t nowMs, std::size_t waitsSoFar)>;

  explicit VirtualClock(Hold hold = Hold()) : hold_(std::move(hold)) {
    ReporterClock::Seam seam;
    seam.nowUs = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      return nowMs_ * 1000;
    };
    seam.wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop,
                       std::int64_t ms) {
      bool held = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        held = (hold_ && hold_(ms, nowMs_, waits_.size())) || nowMs_ > kSafetyMs;
        waits_.push_back(ms);
        if (held) ++held_;
        else nowMs_ += ms;
      }
      if (!held) return !stop;
      cv.wait(lock, [&stop] { return stop; });
      return false;
    };
    ReporterClock::install(seam);
  }
  ~VirtualClock() { ReporterClock::uninstall(); }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // Milliseconds since the clock started.
  std::int64_t nowMs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return nowMs_;
  }
  // Every wait asked for, held ones included, in order.
  std::vector<std::int64_t> waits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
  }
  // True once a reporter sits in a held wait.
  bool waitHeld(int timeoutMs) const {
    return waitUntil(
        [this] {
          std::lock_guard<std::mutex> lk(mu_);
          return held_ > 0;
        },
        timeoutMs);
  }

 private:
  static constexpr std::int64_t kSafetyMs = 90LL * 24 * 3600 * 1000;
  mutable std::mutex mu_;
  Hold hold_;
  std::int64_t nowMs_ = 0;
  std::vector<std::int64_t> waits_;
  int held_ = 0;
};

}  // namespace tw_test
