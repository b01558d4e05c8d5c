// The spooler repair's outcomes from the exit of the program it runs.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/spooler_repair.h"

namespace {

TEST(SpoolerRepair, TheExitCodeGivesTheOutcome) {
  const struct {
    const char* script;
    const char* outcome;
  } cases[] = {
      {"exit 0", "ok"},
      {"exit 126", "cancel"},  // the prompt was dismissed
      {"exit 1", "fail"},
      {"exit 127", "noprompt"},  // no polkit agent could ask
      {"exit 2", "fail"},
      {"kill -9 $$", "fail"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::runElevatedCommand("/bin/sh", {"-c", c.script}, 5000), c.outcome) << c.script;
}

TEST(SpoolerRepair, AMissingProgramAsksNobodyAndOneStillRunningAtTheDeadlineFails) {
  EXPECT_EQ(platform::runElevatedCommand("/nonexistent/pkexec", {}, 2000), "noprompt");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::runElevatedCommand("/bin/sleep", {"5"}, 300), "fail");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
