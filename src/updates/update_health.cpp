#include "updates/update_health.h"

#include <mutex>

#include "foundation/command_line.h"

namespace {
std::mutex g_mutex;
std::function<void()> g_release;
}  // namespace

namespace UpdateHealth {
bool isRollbackHelperInvocation(int argc, char** argv) { return hasArg(argc, argv, "--update-rollback"); }
// No update has been installed by this build, so there is nothing to put back.
int runRollbackHelper() { return 1; }
bool isAfterRollbackLaunch(int argc, char** argv) { return hasArg(argc, argv, "--after-rollback"); }
void setReleaseInstanceLock(std::function<void()> release) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_release = std::move(release);
}
int onStartup(const std::string&) { return 0; }
}  // namespace UpdateHealth
