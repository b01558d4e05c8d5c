/*
 * Serves monotonic time and sleeps from the platform, or from a scripted clock while one is
 * installed through a single atomic pointer.
 */
#include "spooler/spooler_clock.h"

#include <chrono>
#include <thread>

#include "platform/tick_clock.h"

namespace spooler_clock {
namespace {
std::atomic<ScriptedClock*> g_scripted{nullptr};
}  // namespace

int64_t nowMs() {
  const ScriptedClock* c = g_scripted.load();
  return c ? c->now() : platform::monotonicMs();
}

void sleepMs(int64_t ms) {
  ScriptedClock* c = g_scripted.load();
  if (!c) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  c->advance(ms);
  if (c->hook_) c->hook_(c->now());
}

ScriptedClock::ScriptedClock(int64_t startMs) : now_(startMs) { g_scripted.store(this); }

ScriptedClock::~ScriptedClock() {
  ScriptedClock* self = this;
  // Uninstalls only if this clock is still the installed one, so a later clock is left in place.
  g_scripted.compare_exchange_strong(self, nullptr);
}

}  // namespace spooler_clock
