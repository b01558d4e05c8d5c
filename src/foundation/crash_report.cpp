#include "foundation/crash_report.h"

namespace CrashReport {
namespace {
std::string g_crashDir;
}

void install(const std::string& logFolder) {
  g_crashDir = logFolder.empty() ? std::string("crashes") : logFolder + "/crashes";
}

std::string crashDir() { return g_crashDir; }

const char* writeFromException(const FaultContext&) { return ""; }

void writeFromTerminate(const std::string&, const std::string&) {}

}  // namespace CrashReport
