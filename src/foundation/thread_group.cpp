#include "foundation/thread_group.h"

#include <chrono>
#include <vector>

#include "platform/process_threads.h"

namespace tw {

ThreadGroup::~ThreadGroup() { stopAndJoin(); }

thread_id ThreadGroup::spawn(std::function<void()> fn, const char* name) {
  std::vector<std::shared_ptr<Entry>> finished;
  thread_id id = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (!stop_.load()) {
      auto entry = std::make_shared<Entry>();
      Entry* raw = entry.get();
      // Created under the lock, so that stopAndJoin either sees the entry or
      // the thread is never made.
      entry->thread = tw::thread([this, raw, name, fn = std::move(fn)]() mutable {
        struct Done {
          ThreadGroup* group;
          Entry* entry;
          ~Done() {
            std::lock_guard<std::mutex> lk(group->mu_);
            entry->done = true;
            group->ended_.notify_all();
          }
        } done{this, raw};
        if (name) platform::setCurrentThreadName(name);
        fn();
      });
      if (entry->thread.joinable()) {
        entry->id = entry->thread.id();
        id = entry->id;
        entries_.push_back(std::move(entry));
      }
    }
  }
  // Ended threads only have their last steps left; joining them here keeps
  // the list short in a group that starts many short workers.
  for (auto& e : finished) e->thread.join();
  return id;
}

bool ThreadGroup::sleepFor(std::int64_t ms) {
  std::unique_lock<std::mutex> lk(mu_);
  if (ms < 0) ms = 0;
  return !wake_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

bool ThreadGroup::waitFor(std::int64_t ms, const std::function<bool()>& pred) {
  std::unique_lock<std::mutex> lk(mu_);
  if (ms < 0) ms = 0;
  wake_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load() || pred(); });
  return pred();
}

void ThreadGroup::wake() {
  // Taken and released first, so that a sleeper between its check and its
  // wait is not missed.
  { std::lock_guard<std::mutex> lk(mu_); }
  wake_.notify_all();
}

void ThreadGroup::requestStop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_.store(true);
  }
  wake_.notify_all();
}

void ThreadGroup::stopAndJoin(const std::function<void()>& nudge) {
  requestStop();
  const thread_id me = this_thread_id();
  std::list<std::shared_ptr<Entry>> taken;
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto othersRunning = [&] {
      for (const auto& e : entries_)
        if (!e->done && e->id != me) return true;
      return false;
    };
    auto lastNudge = std::chrono::steady_clock::now();
    while (othersRunning()) {
      ended_.wait_for(lk, std::chrono::milliseconds(100));
      auto now = std::chrono::steady_clock::now();
      if (nudge && othersRunning() && now - lastNudge >= std::chrono::milliseconds(100)) {
        lastNudge = now;
        lk.unlock();
        nudge();
        lk.lock();
      }
    }
    // The caller's own entry stays: it is joined by a later stop from
    // another thread.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if ((*it)->id != me) {
        taken.push_back(*it);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : taken) e->thread.join();
}

void ThreadGroup::restart() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_.store(false);
}

std::size_t ThreadGroup::live() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_)
    if (!e->done) ++n;
  return n;
}

}  // namespace tw
