#include "support/private_cups.h"

#include <cstdlib>

namespace tw_test {

std::string privateCupsDir() {
  const char* s = std::getenv("CUPS_SERVER");
  const char* d = std::getenv("TW_CUPS_DIR");
  if (!s || !d || !*s || !*d) return std::string();
  if (std::string(s).rfind(std::string(d) + "/", 0) != 0) return std::string();
  return d;
}

bool privateCupsExpected() {
  const char* e = std::getenv("TW_CUPS_EXPECTED");
  return e && std::string(e) == "1";
}

}  // namespace tw_test
