#pragma once
// The log lines of one self-test rule, shared by the self-tests so that every
// one reports a rule the same way.
#include <string>

// Logs "<tag> PASS <sentence>" at INFO when the rule holds; otherwise logs
// "<tag> <failWord> <sentence>" at ERROR and adds one to failures. The line
// carries the given source file and line (the self-test's own).
void logSelfTestRule(bool ok, const char* tag, const char* failWord, const std::string& sentence, int& failures,
                     const char* file, int line);

// The closing line of a self-test: "<tag> <holds>" at INFO when no rule
// failed, else "<tag> <n> rule(s) FAILED" at ERROR.
void logSelfTestSummary(const char* tag, const char* holds, int failures, const char* file, int line);
