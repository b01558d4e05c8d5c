/*
 * Picks print resolutions and time budgets by arithmetic on the arguments alone, without shared
 * state. Inputs that give no usable answer fall back to a default: the driver's resolution, 600,
 * or the unlearned pace. The self-test exercises only the resolution choice.
 */
#include "jobs/print_speed_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

int chooseRenderDpi(int driverDpi, const std::vector<int>& supportedDpi, int capDpi) {
  // A cap of zero or less means no cap.
  if (capDpi <= 0 || capDpi >= driverDpi) return driverDpi;
  if (supportedDpi.empty()) return driverDpi;
  int best = 0;
  for (int v : supportedDpi) {
    if (v > 0 && v <= capDpi && v > best) best = v;
  }
  // A cap below every supported value keeps the driver's resolution rather
  // than inventing a lower one.
  return best > 0 ? best : driverDpi;
}

std::int64_t printingBudgetMs(int sheets, double msPerSheet) {
  constexpr std::int64_t kUnlearnedPerSheet = 30000;
  constexpr double kSlowestLearned = 600000.0;
  constexpr std::int64_t kMinBudget = 120000;
  std::int64_t perSheet = kUnlearnedPerSheet;
  // NaN counts as not learned.
  if (msPerSheet > 0) {
    const double learned = std::min(msPerSheet, kSlowestLearned);
    // Four times the learned pace, never under the unlearned one: 10000 ms gives 40000 per sheet,
    // while 5000 gives 20000 and is raised to 30000.
    perSheet = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(learned * 4.0)), kUnlearnedPerSheet);
  }
  // Both factors are bounded, so the product peaks at 2400000 * 100000, well inside 64 bits. Three
  // unlearned sheets make 90000, which the floor lifts to 120000.
  const std::int64_t n = std::clamp(sheets, 0, 100000);
  return std::max(perSheet * n, kMinBudget);
}

int piGsDpi(int dpi) { return (dpi == 300 || dpi == 600 || dpi == 1200) ? dpi : 600; }

namespace {
void check(bool ok, const char* sentence, int& failures) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "[PrintSpeedRulesSelfTest] FAILED: %s\n", sentence);
}
}  // namespace

int runPrintSpeedRulesSelfTest() {
  int failures = 0;
  const std::vector<int> supported = {300, 600, 1200};
  check(chooseRenderDpi(1200, supported, 600) == 600, "a 600 cap on a 1200 driver renders at 600", failures);
  check(chooseRenderDpi(1200, supported, 900) == 600, "a cap between values takes the largest supported below it", failures);
  check(chooseRenderDpi(1200, supported, 100) == 1200, "a cap below every supported value keeps the driver dpi", failures);
  check(chooseRenderDpi(1200, supported, 600) != 300, "never a flat 300", failures);
  std::fflush(stderr);
  return failures;
}
