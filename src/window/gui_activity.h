#pragma once
// What the GUI thread is doing now ("idle" otherwise), for the stall
// watchdog to name a stall. Long GUI entry points swap their own text in for
// their duration; texts are string literals, so the pointer stays valid.
#include <atomic>

inline std::atomic<const char*> g_guiActivity{"idle"};

// Swaps text in and puts the previous text back on every way out.
class GuiActivityScope {
 public:
  explicit GuiActivityScope(const char* text) : previous_(g_guiActivity.exchange(text)) {}
  ~GuiActivityScope() { g_guiActivity.store(previous_); }
  GuiActivityScope(const GuiActivityScope&) = delete;
  GuiActivityScope& operator=(const GuiActivityScope&) = delete;

 private:
  const char* previous_;
};
