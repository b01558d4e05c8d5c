#pragma once
// The outbox's built-in self-test. It lives with the assembly because it feeds
// the outbox the payloads that reconciliation and reprints build, which sit a
// floor above the outbox.
#include <functional>
#include <string>

// The file and flusher rules alone, each reported to check.
void runJobOutboxFileSelfTest(const std::function<void(bool, const std::string&)>& check);
// Runs every rule; returns the number that failed (0 when all hold).
int runJobOutboxSelfTest();
