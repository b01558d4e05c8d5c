#include "render/spare_workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/tw_thread.h"
#include "render/sandboxed_document.h"

namespace spare_workers {
namespace {

using Clock = std::chrono::steady_clock;
using RenderWorker::WaitingWorker;

struct Pool {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::unique_ptr<WaitingWorker>> kept;
  int target = 0;
  int starting = 0;
  bool armed = false;     // refill when short; off once the spares went idle
  bool keeperRunning = false;
  Clock::time_point refillAt;
  Clock::time_point lastTake;
  long long refillDelayMs = -1;
  long long idleLimitMs = -1;
};

// Never destroyed: the keeper thread may still run while the program ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::chrono::milliseconds refillDelay(const Pool& p) {
  return std::chrono::milliseconds(p.refillDelayMs < 0 ? kRefillDelayMs : p.refillDelayMs);
}
std::chrono::milliseconds idleLimit(const Pool& p) {
  return std::chrono::milliseconds(p.idleLimitMs < 0 ? kIdleLimitMs : p.idleLimitMs);
}

// Starts missing spares when due, shuts down idle or unwanted ones. Workers
// are started and ended outside the lock: each takes a while.
void keepSpares() {
  Pool& p = pool();
  std::unique_lock<std::mutex> l(p.lock);
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<WaitingWorker>> gone;
    if (!p.kept.empty() && (p.target == 0 || now - p.lastTake >= idleLimit(p))) {
      gone = std::move(p.kept);
      p.kept.clear();
      if (p.target > 0) p.armed = false;
    }
    while (int(p.kept.size()) > p.target) {
      gone.push_back(std::move(p.kept.back()));
      p.kept.pop_back();
    }
    if (!gone.empty()) {
      l.unlock();
      gone.clear();
      l.lock();
      continue;
    }
    const bool shortOfSpares = p.armed && int(p.kept.size()) + p.starting < p.target;
    if (shortOfSpares && now >= p.refillAt) {
      ++p.starting;
      l.unlock();
      std::unique_ptr<WaitingWorker> w = WaitingWorker::start();
      l.lock();
      --p.starting;
      if (w && p.armed && int(p.kept.size()) < p.target) {
        p.kept.push_back(std::move(w));
        p.changed.notify_all();
      } else if (w) {
        l.unlock();
        w.reset();
        l.lock();
      } else {
        // No worker starts now: tried again after the next take.
        p.armed = false;
      }
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    if (shortOfSpares) next = p.refillAt;
    if (!p.kept.empty()) next = std::min(next, p.lastTake + idleLimit(p));
    if (next == Clock::time_point::max())
      p.changed.wait(l);
    else
      p.changed.wait_until(l, next);
  }
}

// Called with the lock held.
void startKeeperLocked(Pool& p) {
  if (p.keeperRunning) return;
  tw::thread keeper(keepSpares);
  // No thread now: the next keep or take tries again.
  p.keeperRunning = keeper.joinable();
  keeper.detach();
}

}  // namespace

void keep(int count) {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.lock);
  p.target = std::max(0, std::min(count, kMaxSpares));
  p.armed = p.target > 0;
  p.lastTake = Clock::now();
  p.refillAt = p.lastTake + (p.refillDelayMs < 0 ? std::chrono::milliseconds(kFirstFillDelayMs) : refillDelay(p));
  startKeeperLocked(p);
  p.changed.notify_all();
}

std::unique_ptr<WaitingWorker> take(const std::string& program) {
  Pool& p = pool();
  std::unique_ptr<WaitingWorker> found;
  std::vector<std::unique_ptr<WaitingWorker>> gone;
  {
    std::lock_guard<std::mutex> l(p.lock);
    if (p.target == 0) return nullptr;
    p.lastTake = Clock::now();
    p.refillAt = p.lastTake + refillDelay(p);
    p.armed = true;
    for (auto it = p.kept.begin(); it != p.kept.end();) {
      if ((*it)->program != program) {
        gone.push_back(std::move(*it));
        it = p.kept.erase(it);
      } else if (!found) {
        found = std::move(*it);
        it = p.kept.erase(it);
      } else {
        ++it;
      }
    }
    startKeeperLocked(p);
    p.changed.notify_all();
  }
  gone.clear();
  // One that ended on its own since is no use: the caller starts a worker.
  if (found && found->ended()) found.reset();
  return found;
}

int waiting() {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.lock);
  return int(p.kept.size());
}

void setTimesForTest(long long refillDelayMs, long long idleLimitMs) {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.lock);
  p.refillDelayMs = refillDelayMs;
  p.idleLimitMs = idleLimitMs;
  p.refillAt = Clock::now() + refillDelay(p);
  p.changed.notify_all();
}

}  // namespace spare_workers
