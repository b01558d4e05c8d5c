#pragma once
// Runs a fallback when the task that carries it is destroyed without having
// run: a thread that could not be started deletes its task unrun, and the
// fallback then undoes what the starter promised (a flag, a gate). The task
// calls ran() first thing. Move-only; a moved-from guard does nothing.
#include <functional>
#include <utility>

namespace tw {

class UnrunGuard {
 public:
  explicit UnrunGuard(std::function<void()> fallback) : fallback_(std::move(fallback)) {}
  UnrunGuard(UnrunGuard&& other) noexcept : fallback_(std::move(other.fallback_)) { other.fallback_ = nullptr; }
  UnrunGuard& operator=(UnrunGuard&&) = delete;
  UnrunGuard(const UnrunGuard&) = delete;
  UnrunGuard& operator=(const UnrunGuard&) = delete;
  ~UnrunGuard() {
    if (fallback_) fallback_();
  }
  // The task runs: the fallback is not needed.
  void ran() { fallback_ = nullptr; }

 private:
  std::function<void()> fallback_;
};

}  // namespace tw
