#pragma once
// Clearing a stuck print queue: every job on the CUPS server is cancelled and
// purged and the CUPS service restarted, as the administrator, after the
// desktop's permission prompt (polkit's pkexec).
#include <string>
#include <vector>

namespace platform {

// Runs the repair and waits up to waitMs for it: "ok" when it ended with exit
// code 0, "cancel" when the prompt was dismissed (pkexec's exit code 126),
// "noprompt" when no prompt could be shown at all (pkexec's 127: no polkit
// agent on the desktop, or not allowed to ask; or no pkexec to run), "fail"
// for any other end or one still running at the deadline (it is left running).
std::string runSpoolerRepair(int waitMs = 20000);

// The same for any program and its arguments (tests run stand-ins).
std::string runElevatedCommand(const std::string& program, const std::vector<std::string>& args, int waitMs);

}  // namespace platform
