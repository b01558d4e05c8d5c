/*
 * Sends log lines through one atomic hook pointer, loaded once per line so removal cannot null it
 * mid-call.
 */
#include "platform/log_hook.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<LogHook> g_hook{nullptr};
}  // namespace

void setLogHook(LogHook hook) { g_hook.store(hook); }

void logLine(int level, const std::string& msg, const char* file, int line) {
  if (LogHook hook = g_hook.load()) hook(level, msg, file, line);
}

}  // namespace platform
