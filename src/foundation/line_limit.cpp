#include "foundation/line_limit.h"

#include "platform/tick_clock.h"

namespace Logger {

bool LineLimit::admit(std::int64_t nowMs, std::int64_t* leftOut) {
  std::lock_guard<std::mutex> lk(mu_);
  // due_ runs one gap ahead per line written; a line may go while it lies
  // less than the burst's worth of gaps ahead of now.
  if (!started_) {
    started_ = true;
    due_ = nowMs;
  }
  if (due_ < nowMs) due_ = nowMs;
  if (due_ - nowMs > gapMs_ * (burst_ - 1)) {
    ++leftOut_;
    return false;
  }
  due_ += gapMs_;
  if (leftOut) *leftOut = leftOut_;
  leftOut_ = 0;
  return true;
}

std::int64_t limitClockMs() { return platform::monotonicMs(); }

std::string withLeftOut(const std::string& msg, std::int64_t leftOut) {
  if (leftOut == 0) return msg;
  return msg + " (" + std::to_string(leftOut) + " more like it since the last line)";
}

}  // namespace Logger
