#pragma once
// tw::thread: the thread class of all the program's own threads. Starts at
// once; dropping the object lets the thread run on (never ends the process).
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tw {

using thread_id = std::uint32_t;

namespace detail {

class TaskBase {
 public:
  virtual void run() = 0;
  virtual ~TaskBase() = default;
};

template <class F>
class Task final : public TaskBase {
 public:
  explicit Task(F&& f) : fn_(std::move(f)) {}
  void run() override { fn_(); }

 private:
  F fn_;
};

// Opaque native handle (0 = none).
using native_handle = std::uintptr_t;

// Takes ownership of task. On failure the task is deleted here, *id is 0 and
// the result 0.
native_handle startThread(TaskBase* task, thread_id* id);
// Waits for the thread; the handle stays valid until closeThread.
void joinThread(native_handle h);
// Releases the handle (the thread runs on when it was not joined).
void closeThread(native_handle h);

// Test seam: makes the next thread starts fail as if the system refused.
void setFailStartsForTest(bool fail);

}  // namespace detail

thread_id this_thread_id();

class thread {
 public:
  thread() noexcept = default;

  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread>::value>>
  explicit thread(F&& f, Args&&... args) {
    auto call = [fn = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply([&fn](auto&... a) { std::invoke(fn, a...); }, tup);
    };
    auto* task = new detail::Task<decltype(call)>(std::move(call));
    handle_ = detail::startThread(task, &id_);
  }

  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  thread(thread&& other) noexcept : handle_(other.handle_), id_(other.id_) {
    other.handle_ = 0;
    other.id_ = 0;
  }

  thread& operator=(thread&& other) noexcept {
    if (this != &other) {
      detach();
      handle_ = other.handle_;
      id_ = other.id_;
      other.handle_ = 0;
      other.id_ = 0;
    }
    return *this;
  }

  ~thread() { detach(); }

  void join() {
    if (!handle_) return;
    detail::joinThread(handle_);
    detail::closeThread(handle_);
    handle_ = 0;
    id_ = 0;
  }

  void detach() {
    if (!handle_) return;
    detail::closeThread(handle_);
    handle_ = 0;
    id_ = 0;
  }

  bool joinable() const noexcept { return handle_ != 0; }
  thread_id id() const noexcept { return id_; }

 private:
  detail::native_handle handle_ = 0;
  thread_id id_ = 0;
};

}  // namespace tw
