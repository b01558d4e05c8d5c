/*
 * Writes self-test results to the log in one common form. The failure count belongs to the caller:
 * logSelfTestRule only adds to it, so it must start at zero before the first rule and be handed to
 * logSelfTestSummary after the last.
 */
#include "foundation/selftest_rule.h"

#include "foundation/logger.h"

void logSelfTestRule(bool ok, const char* tag, const char* failWord, const std::string& sentence, int& failures,
                     const char* file, int line) {
  if (ok) {
    Logger::log(Logger::INFO, std::string(tag) + " PASS " + sentence, file, line);
  } else {
    ++failures;
    Logger::log(Logger::ERROR, std::string(tag) + " " + failWord + " " + sentence, file, line);
  }
}

void logSelfTestSummary(const char* tag, const char* holds, int failures, const char* file, int line) {
  if (failures == 0) {
    Logger::log(Logger::INFO, std::string(tag) + " " + holds, file, line);
  } else {
    Logger::log(Logger::ERROR, std::string(tag) + " " + std::to_string(failures) + " rule(s) FAILED", file, line);
  }
}
