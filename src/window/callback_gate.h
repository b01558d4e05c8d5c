// The door between the window and threads it does not own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

class PrinterNodeMainWindow;

// Detached threads (the spool trackers, the sponsored-page client) may call
// back after the window has begun to go; every such call passes this gate,
// which the window closes, waiting for the calls under way, before its
// members go.
struct WindowCallbackGate {
  std::mutex mutex;
  std::condition_variable idle;
  PrinterNodeMainWindow* window = nullptr;
  int inUse = 0;

  void close() {
    std::unique_lock<std::mutex> lk(mutex);
    window = nullptr;
    idle.wait(lk, [this] { return inUse == 0; });
  }
};

// Runs f with the window while the gate is open; fallback once it is closed.
template <class R, class F>
R throughGate(const std::shared_ptr<WindowCallbackGate>& gate, R fallback, F&& f) {
  PrinterNodeMainWindow* w;
  {
    std::lock_guard<std::mutex> lk(gate->mutex);
    w = gate->window;
    if (!w) return fallback;
    ++gate->inUse;
  }
  struct Leave {
    WindowCallbackGate& g;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lk(g.mutex);
        --g.inUse;
      }
      g.idle.notify_all();
    }
  } leave{*gate};
  return f(*w);
}
