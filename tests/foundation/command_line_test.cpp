/*
 * Checks that hasArg compares whole arguments, starting at a given index.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/command_line.h"

TEST(CommandLine, HasArgMatchesWholeArgumentsFromTheGivenIndex) {
  std::string a0 = "--offline", a1 = "--offline=1", a2 = "--ad-selftest";
  // The null at index 2 lies inside argc and must be stepped over to reach "--ad-selftest" at 3.
  // Starting at 4, which equals argc, finds nothing.
  char* argv[] = {&a0[0], &a1[0], nullptr, &a2[0], nullptr};
  const int argc = 4;
  struct Case {
    const char* word;
    int from;
    bool found;
  } cases[] = {
      {"--offline", 0, true},      {"--offline", 1, false},    {"--offline=1", 1, true},
      {"--ad-selftest", 1, true},  {"--ad-selftest", 4, false}, {"--ad", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasArg(argc, argv, c.word, c.from), c.found) << c.word << " from " << c.from;
}
