#include <gtest/gtest.h>

#include "platform/log_hook.h"
#include "support/log_capture.h"

// The Linux layers' lines reach the node's log with their level and text as
// given, whether or not the logger was initialised.
TEST(LogHook, PlatformLinesReachTheLoggerUnchanged) {
  tw_test::LogCapture log;
  const std::pair<int, Logger::Level> levels[] = {{platform::kLogDebug, Logger::DEBUG},
                                                  {platform::kLogInfo, Logger::INFO},
                                                  {platform::kLogWarn, Logger::WARN},
                                                  {platform::kLogError, Logger::ERROR}};
  for (const auto& l : levels) {
    platform::logLine(l.first, "[Hook] line " + std::to_string(l.first), __FILE__, __LINE__);
    EXPECT_TRUE(log.has(l.second, "[Hook] line " + std::to_string(l.first))) << l.first;
  }
  EXPECT_EQ(log.size(), 4);
}
