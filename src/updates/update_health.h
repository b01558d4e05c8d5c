#pragma once
#include <functional>
#include <string>

// Update probation and rollback.
namespace UpdateHealth {
bool isRollbackHelperInvocation(int argc, char** argv);
int runRollbackHelper();
bool isAfterRollbackLaunch(int argc, char** argv);
void setReleaseInstanceLock(std::function<void()> release);
// 1 when the previous build was started (the caller ends at once).
int onStartup(const std::string& runningVersion);
}  // namespace UpdateHealth
