#pragma once
// Lets calls from other threads (callbacks handed to a library, hooks of
// another module) into an object pass only while the gate is open, and lets
// the owner close it and wait until every call inside has left. A callback
// holds the gate by a shared pointer, so the gate outlives any copy of it.
#include <condition_variable>
#include <mutex>

namespace tw {

class CallGate {
 public:
  // One call through the gate; test it before touching the object.
  class Pass {
   public:
    explicit Pass(CallGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    CallGate& gate_;
    bool admitted_ = false;
  };

  // Open from construction.
  void open();
  // Admits no further call and waits until the calls inside have left. The
  // caller's own calls (a close from inside a callback) are not waited for.
  void close();
  bool isOpen() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable left_;
  bool open_ = true;
  int inside_ = 0;
};

}  // namespace tw
