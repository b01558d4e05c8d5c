#pragma once
// Where the Linux layers' log lines go. The layers sit below the node's logger,
// so they hand each line to a hook the logger installs; with no hook (a program
// without the logger) the line is dropped.
#include <string>

namespace platform {

// The logger's levels, by the same numbers.
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarn = 2, kLogError = 3 };

using LogHook = void (*)(int level, const std::string& msg, const char* file, int line);

// Installs the hook (nullptr removes it); safe from any thread.
void setLogHook(LogHook hook);

// Hands one line to the hook, with the caller's source file and line.
void logLine(int level, const std::string& msg, const char* file, int line);

}  // namespace platform
