#pragma once
// Crash-safety helper: re-runs this test binary as a child with extra
// environment, waits until the child reports progress, then kills it with
// SIGKILL after a further delay.
#include <string>
#include <vector>

namespace tw_test {

// Starts the test binary with args and extraEnv ("K=V"), waits until
// progressFile holds at least one byte (or the child exits), sleeps
// killAfterMs and sends SIGKILL. Returns true when the child was killed while
// running (false when it had already ended or did not start).
bool runSelfAndKill(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                    const std::string& progressFile, int killAfterMs);

}  // namespace tw_test
