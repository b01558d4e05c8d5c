/*
 * Lets the tracker wait for passes that the pipeline starts, with one mutex over all the changing
 * state. A pass is under way once startedCount_ exceeds its index; the count begins at 1, so pass
 * 0 needs no start call.
 */
#include "spooler/spool_pass.h"

#include <chrono>

SpoolPassPlan::SpoolPassPlan(int32_t passes) : passCount(passes > 0 ? passes : 1) {}

// The three operations that change what a waiter waits for notify after the
// mutex is released, so the woken tracker does not block on it at once.
void SpoolPassPlan::startNextPass() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isFinished_ && startedCount_ < passCount) ++startedCount_;
  }
  changed_.notify_all();
}

void SpoolPassPlan::lastPassNotSpooled() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notSpooledIndex_ = startedCount_ - 1;
  }
  changed_.notify_all();
}

void SpoolPassPlan::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    isFinished_ = true;
  }
  changed_.notify_all();
}

bool SpoolPassPlan::trackingEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isTrackingEnded_;
}

int SpoolPassPlan::waitForPass(int32_t pass, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  // Tested again after each wake-up: lastPassNotSpooled also notifies without changing this
  // condition, and the wait then resumes with the same deadline.
  while (startedCount_ <= pass && !isFinished_) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    changed_.wait_until(lock, deadline);
  }
  // Tested before isFinished_, so a pass that did start still gives 0 after finish.
  if (startedCount_ > pass) return 0;
  return isFinished_ ? 1 : 2;
}

bool SpoolPassPlan::passNotSpooled(int32_t pass) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pass == notSpooledIndex_;
}

void SpoolPassPlan::noteTrackingEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  isTrackingEnded_ = true;
}
