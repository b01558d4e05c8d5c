// The limit of the log lines a peer can cause: a burst, then one line per
// gap, and the next written line counts what was left out.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/line_limit.h"
#include "support/log_capture.h"

namespace {

TEST(LineLimit, ABurstThenOneLinePerGapAndTheNextLineCountsWhatWasLeftOut) {
  Logger::LineLimit limit(3, 1000);
  const std::int64_t t = 9000000;
  std::int64_t left = -1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limit.admit(t, &left)) << i;
    EXPECT_EQ(left, 0);
  }
  EXPECT_FALSE(limit.admit(t, &left));
  EXPECT_FALSE(limit.admit(t + 999, &left));
  EXPECT_TRUE(limit.admit(t + 1000, &left));
  EXPECT_EQ(left, 2);
  EXPECT_FALSE(limit.admit(t + 1001, &left));
  // A quiet spell gives the whole burst back.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.admit(t + 100000, &left)) << i;
  EXPECT_FALSE(limit.admit(t + 100000, &left));

  // One line per gap, no burst: the relay-policy rule.
  Logger::LineLimit single(1, 10000);
  EXPECT_TRUE(single.admit(t, &left));
  EXPECT_FALSE(single.admit(t + 9999, &left));
  EXPECT_TRUE(single.admit(t + 10000, &left));
  EXPECT_EQ(left, 1);

  EXPECT_EQ(Logger::withLeftOut("[X] a line", 0), "[X] a line");
  EXPECT_EQ(Logger::withLeftOut("[X] a line", 7), "[X] a line (7 more like it since the last line)");
}

TEST(LineLimit, EachUseOfTheMacroHasItsOwnLimitAndBuildsOnlyWrittenLines) {
  tw_test::LogCapture log;
  int built = 0;
  auto text = [&built](const char* what) {
    ++built;
    return std::string(what);
  };
  for (int i = 0; i < 500; ++i) {
    TW_LOG_LIMITED(WARN, text("[X] first kind"));
    TW_LOG_LIMITED(INFO, text("[X] second kind"));
  }
  // The burst of each, and no more (the loop takes far less than a gap).
  EXPECT_EQ(log.countPrefix(Logger::WARN, "[X] first kind"), Logger::LineLimit::kBurst);
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[X] second kind"), Logger::LineLimit::kBurst);
  EXPECT_EQ(built, 2 * Logger::LineLimit::kBurst);
}

}  // namespace
