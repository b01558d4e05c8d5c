#pragma once
// Probation of a newly installed build across restarts, and putting the
// previous build back when it does not become healthy: the settings (group
// "update" of the node's store), the program files beside the node, the
// restart of the restored build and the log lines. The decisions themselves
// are the pure rules of update_policy.
#include <QString>

#include <functional>
#include <string>

#include "updates/update_policy.h"

namespace UpdateHealth {

// Called by main.
bool isRollbackHelperInvocation(int argc, char** argv);
// The by-hand rollback helper: swaps the previous build back and returns the
// exit code: 0 swapped, 1 the swap failed, 2 own path unknown. It starts
// nothing and writes nothing (it may run with rights the node never has).
int runRollbackHelper();
bool isAfterRollbackLaunch(int argc, char** argv);
void setReleaseInstanceLock(std::function<void()> release);
// The start-up probation check: 1 when the restored build was started and
// this process must end now, else 0.
int onStartup(const QString& runningVersion);

// Called by the updater.
bool onProbation(const QString& version);
QString badVersion();
void noteCleanExit(const QString& version);
void markHealthy(const QString& version);
// Rolls back while running; true when this process must end now.
bool rollBackNow(const QString& version);
// This installation's id (36 characters, lower-case), made once.
QString installId();

UpdateHealthState load();
void save(const UpdateHealthState& state);

// The running program's path, read once (empty when unknown).
std::string selfPath();
// The folder part of path (up to its last "/") followed by name.
std::string siblingPath(const std::string& path, const std::string& name);
// Puts path + ".old" back under path, keeping path as path + ".bad": 0 or errno
// (ENOENT when there is no previous build); a failure half-way puts path back.
// move is the file move (tests hand in one that fails).
using FileMove = int (*)(const std::string& from, const std::string& to);
int swapBack(const std::string& path, FileMove move = nullptr);
// The node program, then the render worker beside it when it has one too.
int swapInstall(const std::string& nodePath);
// Starts path with "--after-rollback" in its folder: 0 or errno.
int launchRestored(const std::string& path);

}  // namespace UpdateHealth
