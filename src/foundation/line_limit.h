#pragma once
// The limit of one kind of log line that a peer (a phone, the relay) can
// cause: up to a burst of lines at once, then one per gap, so that no flood
// rotates the log away. The next line written says how many were left out.
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/logger.h"

namespace Logger {

class LineLimit {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::int64_t kGapMs = 5000;

  explicit LineLimit(int burst = kBurst, std::int64_t gapMs = kGapMs) : burst_(burst < 1 ? 1 : burst), gapMs_(gapMs) {}
  // True when a line may be written at nowMs (steady ms); *leftOut is then
  // the count of lines not written since the last one.
  bool admit(std::int64_t nowMs, std::int64_t* leftOut);

 private:
  std::mutex mu_;
  const int burst_;
  const std::int64_t gapMs_;
  bool started_ = false;
  std::int64_t due_ = 0;  // one gap ahead per line written
  std::int64_t leftOut_ = 0;
};

// The steady clock the limits read, in ms.
std::int64_t limitClockMs();
// msg, followed by " (<leftOut> more like it since the last line)" when
// leftOut is not 0.
std::string withLeftOut(const std::string& msg, std::int64_t leftOut);

}  // namespace Logger

// TW_LOG for a line a peer can cause: each use has its own LineLimit, and
// the message is built only when the line is written.
#define TW_LOG_LIMITED(level, msg)                                                                    \
  do {                                                                                                \
    static ::Logger::LineLimit tw_line_limit_;                                                        \
    std::int64_t tw_left_out_ = 0;                                                                    \
    if (tw_line_limit_.admit(::Logger::limitClockMs(), &tw_left_out_))                                \
      ::Logger::log(::Logger::level, ::Logger::withLeftOut((msg), tw_left_out_), __FILE__, __LINE__); \
  } while (0)
