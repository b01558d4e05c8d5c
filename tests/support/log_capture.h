#pragma once
// Collects the log lines of a test as written (before redaction).
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger.h"

namespace tw_test {

class LogCapture {
 public:
  explicit LogCapture(Logger::Level min = Logger::DEBUG) {
    Logger::detail::setTestLineTap(
        [this](Logger::Level level, const std::string& text) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(level, text);
        },
        min);
  }
  ~LogCapture() { Logger::detail::setTestLineTap(nullptr, Logger::DEBUG); }

  std::vector<std::pair<Logger::Level, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines (any level) containing the text.
  int count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& l) { return l.second.find(needle) != std::string::npos; }));
  }
  bool has(Logger::Level level, const std::string& exact) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& l) { return l.first == level && l.second == exact; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Logger::Level, std::string>> lines_;
};

}  // namespace tw_test
