/*
 * Counts the calls inside a gate under its mutex and lists the gates each thread has entered, so
 * that close waits for other threads' calls but not for the closing thread's own.
 */
#include "foundation/call_gate.h"

#include <algorithm>
#include <vector>

namespace tw {
namespace {

// The gates the current thread is inside, innermost last.
thread_local std::vector<const CallGate*> t_inside;

int ownPasses(const CallGate* gate) {
  return static_cast<int>(std::count(t_inside.begin(), t_inside.end(), gate));
}

}  // namespace

CallGate::Pass::Pass(CallGate& gate) : gate_(gate) {
  std::lock_guard<std::mutex> lk(gate_.mu_);
  if (!gate_.open_) return;
  ++gate_.inside_;
  admitted_ = true;
  t_inside.push_back(&gate_);
}

CallGate::Pass::~Pass() {
  if (!admitted_) return;
  auto it = std::find(t_inside.rbegin(), t_inside.rend(), &gate_);
  // A reverse iterator's base() points one element past its own, hence the std::next before
  // erasing.
  if (it != t_inside.rend()) t_inside.erase(std::next(it).base());
  std::lock_guard<std::mutex> lk(gate_.mu_);
  --gate_.inside_;
  gate_.left_.notify_all();
}

void CallGate::open() {
  std::lock_guard<std::mutex> lk(mu_);
  open_ = true;
}

void CallGate::close() {
  const int own = ownPasses(this);
  std::unique_lock<std::mutex> lk(mu_);
  open_ = false;
  // With 3 calls inside, 1 of them this thread's, the wait ends once inside_ is 1.
  left_.wait(lk, [&] { return inside_ <= own; });
}

bool CallGate::isOpen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

}  // namespace tw
