#include "pipeline/worker_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/tw_thread.h"
#include "render/sandboxed_document.h"

namespace worker_ahead {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a take waits for the job's worker that is still starting.
constexpr int kSpawnWaitMs = 5000;

struct Kept {
  QString token;
  // Shares the job's bytes (no copy): while it is held, the same data pointer
  // can only be these same, unchanged bytes.
  QByteArray document;
  std::unique_ptr<RenderWorker::SandboxedDocument> worker;  // null while starting
  bool starting = true;
  std::uint64_t serial = 0;  // which offer made it
  Clock::time_point deadline;
};

struct Pool {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Kept> kept;
  bool reaperRunning = false;
  std::uint64_t offers = 0;
  long long waitLimitMs = -1;
};

// Never destroyed: the reaper may still run while the program ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

long long waitLimit(const Pool& p) { return p.waitLimitMs < 0 ? kWaitLimitMs : p.waitLimitMs; }

// Shut down outside the pool's lock: a worker may take up to its quit wait.
void shutDown(std::vector<Kept>& gone) {
  for (Kept& k : gone) k.worker.reset();
  gone.clear();
}

// Shuts down each worker past its deadline; ends when nothing is kept.
void reap() {
  Pool& p = pool();
  std::unique_lock<std::mutex> l(p.lock);
  for (;;) {
    if (p.kept.empty()) {
      p.reaperRunning = false;
      return;
    }
    const Clock::time_point now = Clock::now();
    std::vector<Kept> gone;
    for (auto it = p.kept.begin(); it != p.kept.end();) {
      if (!it->starting && it->deadline <= now) {
        gone.push_back(std::move(*it));
        it = p.kept.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) {
      l.unlock();
      shutDown(gone);
      l.lock();
      continue;
    }
    Clock::time_point next = now + std::chrono::milliseconds(waitLimit(p));
    for (const Kept& k : p.kept)
      if (!k.starting) next = std::min(next, k.deadline);
    p.changed.wait_until(l, next);
  }
}

// Called with the lock held.
void startReaperLocked(Pool& p) {
  if (p.reaperRunning) return;
  p.reaperRunning = true;
  tw::thread reaper(reap);
  if (!reaper.joinable()) p.reaperRunning = false;
  reaper.detach();
}

bool sameBytes(const QByteArray& kept, const QByteArray& asked) {
  if (kept.size() != asked.size()) return false;
  return kept.constData() == asked.constData() || kept == asked;
}

}  // namespace

bool offer(const QString& token, const QByteArray& document) {
  if (token.isEmpty() || document.isEmpty()) return false;
  Pool& p = pool();
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> l(p.lock);
    if (int(p.kept.size()) >= kMaxWaiting) return false;
    for (const Kept& k : p.kept)
      if (k.token == token) return false;
    // Its place is held while the worker starts, so that a take for the job
    // waits for it rather than starting a second one.
    Kept k;
    k.token = token;
    k.document = document;
    k.deadline = Clock::time_point::max();
    k.serial = serial = ++p.offers;
    p.kept.push_back(std::move(k));
  }
  auto worker = std::make_unique<RenderWorker::SandboxedDocument>(
      reinterpret_cast<const unsigned char*>(document.constData()), static_cast<std::size_t>(document.size()));
  bool keptOne = false;
  {
    std::lock_guard<std::mutex> l(p.lock);
    auto it = std::find_if(p.kept.begin(), p.kept.end(),
                           [&](const Kept& k) { return k.serial == serial; });
    if (it != p.kept.end()) {
      if (worker->started) {
        it->worker = std::move(worker);
        it->starting = false;
        it->deadline = Clock::now() + std::chrono::milliseconds(waitLimit(p));
        keptOne = true;
        startReaperLocked(p);
      } else {
        p.kept.erase(it);
      }
    }
    p.changed.notify_all();
  }
  // Not kept (it did not start, or its place was dropped meanwhile).
  worker.reset();
  return keptOne;
}

std::unique_ptr<RenderWorker::SandboxedDocument> take(const QString& token, const QByteArray& document) {
  Pool& p = pool();
  Kept found;
  {
    std::unique_lock<std::mutex> l(p.lock);
    auto of = [&] {
      return std::find_if(p.kept.begin(), p.kept.end(), [&](const Kept& k) { return k.token == token; });
    };
    // A worker still starting is due within its spawn's own time.
    p.changed.wait_for(l, std::chrono::milliseconds(kSpawnWaitMs), [&] {
      auto it = of();
      return it == p.kept.end() || !it->starting;
    });
    auto it = of();
    if (it == p.kept.end() || it->starting) return nullptr;
    found = std::move(*it);
    p.kept.erase(it);
    p.changed.notify_all();
  }
  // A worker that has ended since (killed, or failed on its own) is no use:
  // the caller starts a fresh one.
  if (!sameBytes(found.document, document) || !found.worker || !found.worker->started ||
      platform::waitSandboxed(found.worker->process, 0))
    return nullptr;
  return std::move(found.worker);
}

void drop(const QString& token) {
  Pool& p = pool();
  std::vector<Kept> gone;
  {
    std::lock_guard<std::mutex> l(p.lock);
    for (auto it = p.kept.begin(); it != p.kept.end();) {
      if (it->token == token) {
        gone.push_back(std::move(*it));
        it = p.kept.erase(it);
      } else {
        ++it;
      }
    }
    p.changed.notify_all();
  }
  shutDown(gone);
}

int waiting() {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.lock);
  return int(std::count_if(p.kept.begin(), p.kept.end(), [](const Kept& k) { return !k.starting; }));
}

void setWaitLimitForTest(long long ms) {
  Pool& p = pool();
  std::lock_guard<std::mutex> l(p.lock);
  p.waitLimitMs = ms;
  for (Kept& k : p.kept)
    if (!k.starting) k.deadline = Clock::now() + std::chrono::milliseconds(waitLimit(p));
  p.changed.notify_all();
}

void dropAllForTest() {
  Pool& p = pool();
  std::vector<Kept> gone;
  {
    std::lock_guard<std::mutex> l(p.lock);
    gone = std::move(p.kept);
    p.kept.clear();
    p.changed.notify_all();
  }
  shutDown(gone);
}

}  // namespace worker_ahead
