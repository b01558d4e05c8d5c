#pragma once
// The folder of the running program (what GetModuleFileName gives on Windows).
#include <string>

namespace platform {
// Empty when it cannot be determined.
std::string programDir();
}  // namespace platform
