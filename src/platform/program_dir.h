#pragma once
// The running program's path and folder (what GetModuleFileName gives on Windows).
#include <string>

namespace platform {
// Empty when it cannot be determined.
std::string programDir();
// The program file's full path; empty when it cannot be determined or the file
// was removed or replaced since the start (its name then leads elsewhere).
std::string programPath();
}  // namespace platform
