#pragma once
// The private CUPS server that scripts/test starts (scripts/test.d/cups.sh).
#include <string>

#include <gtest/gtest.h>

namespace tw_test {

// Its folder, only when CUPS_SERVER points into it: tests never talk to a
// system CUPS. Empty when it is not there.
std::string privateCupsDir();
// Whether the test set-up was to provide it (cups.sh says so when it can run
// one): then a test that needs it fails instead of skipping.
bool privateCupsExpected();

}  // namespace tw_test

#define NEED_PRIVATE_CUPS()                                                                                  \
  do {                                                                                                       \
    if (::tw_test::privateCupsDir().empty()) {                                                               \
      if (::tw_test::privateCupsExpected())                                                                  \
        FAIL() << "the private CUPS server should be running (scripts/test.d/cups.sh start) but is not";     \
      GTEST_SKIP() << "no private CUPS server: scripts/test.d/cups.sh start sets CUPS_SERVER and TW_CUPS_DIR"; \
    }                                                                                                        \
  } while (0)
