/*
 * Routes the reporters' clock reads and waits through a replaceable seam and runs one thread per
 * ReporterThread. A call copies the seam under its own mutex, then uses the installed function or
 * falls back to the steady clock and a real wait. ReporterThread hands its mutex, cv and stop flag
 * to that wait, so setting the flag and notifying ends it early.
 */
#include "health/reporter_clock.h"

#include <chrono>
#include <utility>

namespace ReporterClock {
namespace {

std::mutex g_seamMu;
Seam g_seam;

std::int64_t realNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool realWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop, std::int64_t ms) {
  // Fixed once before the loop, so a spurious or unrelated wake-up does not lengthen the wait. A
  // negative ms counts as 0.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  while (!stop) {
    if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return !stop;
  }
  return false;
}

Seam current() {
  std::lock_guard<std::mutex> lk(g_seamMu);
  return g_seam;
}

}  // namespace

void install(Seam seam) {
  std::lock_guard<std::mutex> lk(g_seamMu);
  g_seam = std::move(seam);
}

void uninstall() { install(Seam()); }

std::int64_t nowUs() {
  const Seam s = current();
  return s.nowUs ? s.nowUs() : realNowUs();
}

std::int64_t nowMs() { return nowUs() / 1000; }

bool sleepFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const bool& stop, std::int64_t ms) {
  const Seam s = current();
  return s.wait ? s.wait(lock, cv, stop, ms) : realWait(lock, cv, stop, ms);
}

}  // namespace ReporterClock

void ReporterThread::start(std::function<void()> body) {
  std::lock_guard<std::mutex> lk(mu);
  if (worker_.joinable()) return;
  // Clears the flag a previous stop left set; otherwise the new thread's first wait would end at
  // once.
  stopping = false;
  worker_ = tw::thread(std::move(body));
}

void ReporterThread::stop() {
  tw::thread worker;
  {
    std::lock_guard<std::mutex> lk(mu);
    worker = std::move(worker_);
    stopping = true;
  }
  cv.notify_all();
  worker.join();
}

bool ReporterThread::sleepFor(std::int64_t ms) {
  std::unique_lock<std::mutex> lk(mu);
  return ReporterClock::sleepFor(lk, cv, stopping, ms);
}
