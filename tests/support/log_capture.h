#pragma once
// Collects the log lines of a test as written (before redaction).
#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger.h"

namespace tw_test {

class LogCapture {
 public:
  using Line = std::pair<Logger::Level, std::string>;

  // The tap holds the lines, not the capture: a thread that took the tap
  // just before the capture ended may still write to it afterwards.
  explicit LogCapture(Logger::Level min = Logger::DEBUG) : caught_(std::make_shared<Caught>()) {
    Logger::detail::setTestLineTap(
        [caught = caught_](Logger::Level level, const std::string& text) {
          std::lock_guard<std::mutex> lock(caught->mu);
          if (caught->open) caught->lines.emplace_back(level, text);
        },
        min);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    Logger::detail::setTestLineTap(nullptr, Logger::DEBUG);
    std::lock_guard<std::mutex> lock(mu_);
    caught_->open = false;
    lines_.clear();
    lines_.shrink_to_fit();
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Every line caught so far.
  int size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(lines_.size());
  }
  // Lines (any level) containing the text.
  int count(const std::string& needle) const {
    return countIf([&](const Line& l) { return contains(l.second, needle); });
  }
  // Lines of the level containing the text.
  int count(Logger::Level level, const std::string& needle) const {
    return countIf([&](const Line& l) { return l.first == level && contains(l.second, needle); });
  }
  // Lines of the level that are exactly the text.
  int countExact(Logger::Level level, const std::string& exact) const {
    return countIf([&](const Line& l) { return l.first == level && l.second == exact; });
  }
  // Lines (any level) starting with the text.
  int countPrefix(const std::string& prefix) const {
    return countIf([&](const Line& l) { return startsWith(l.second, prefix); });
  }
  // Lines of the level starting with the text.
  int countPrefix(Logger::Level level, const std::string& prefix) const {
    return countIf([&](const Line& l) { return l.first == level && startsWith(l.second, prefix); });
  }
  bool has(Logger::Level level, const std::string& exact) const { return countExact(level, exact) > 0; }
  // The texts alone, in order.
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.second);
    return out;
  }
  // Waits until a line starting with the text has been caught.
  bool waitForPrefix(const std::string& prefix, int timeoutMs = 10000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (countPrefix(prefix) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return countPrefix(prefix) > 0;
  }
  // Waits until at least n lines containing the text have been caught.
  bool waitForCount(const std::string& needle, int n = 1, int timeoutMs = 10000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count(needle) >= n;
  }

 private:
  static bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  static bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
  }
  template <typename Pred>
  int countIf(Pred pred) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
  }

  struct Caught {
    std::mutex mu;
    std::vector<Line> lines;
    bool open = true;
  };
  std::shared_ptr<Caught> caught_;
  std::mutex& mu_ = caught_->mu;
  std::vector<Line>& lines_ = caught_->lines;
};

}  // namespace tw_test
