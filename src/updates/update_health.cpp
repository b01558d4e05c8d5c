/*
 * Keeps the probation record of a new build in the settings and, when that build fails, swaps the
 * previous program files back and starts them. onStartup loads the state, lets decideStartup
 * change it, saves it and then acts on the answer; rollBackNow takes a similar route in a running
 * process. Both end in swapAndRelaunch, which swaps, releases the instance lock and launches, in
 * that order. The save comes before the swap because the next start reads the stored state to tell
 * whether the rollback landed.
 */
#include "updates/update_health.h"

#include <QDateTime>
#include <QSettings>
#include <QUuid>

#include <cerrno>
#include <mutex>

#include "foundation/command_line.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "health/node_telemetry.h"
#include "health/version_ack.h"
#include "platform/process_launch.h"
#include "platform/program_dir.h"
#include "platform/program_files.h"

namespace {

std::mutex g_mutex;
std::function<void()> g_releaseLock;

constexpr const char kRenderProgram[] = "tarnwick_render";
// Whole minutes for the log texts: ten minutes of uptime, 600000 ms, print as 10. The decisions
// use the millisecond constants.
constexpr int kHealthyUpMin = static_cast<int>(UpdatePolicy::kHealthyUpMs / 60000);
constexpr int kRollbackEligibleMin = static_cast<int>(UpdatePolicy::kRollbackEligibleMs / 60000);

void updateHealthLog(Logger::Level level, const QString& text, int line) { Logger::log(level, text.toStdString(), __FILE__, line); }

// Copies the callback under the mutex but calls it with the mutex free: std::mutex is not
// recursive, so a callback reaching setReleaseInstanceLock would otherwise deadlock.
void releaseLock() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    release = g_releaseLock;
  }
  if (release) release();
}

// Looks at the node's own .old file alone, not the render worker's. An unknown own path counts as
// no previous build.
bool oldBuildPresent() {
  const std::string self = UpdateHealth::selfPath();
  return !self.empty() && platform::isFile(self + ".old");
}

void forgetBreakerAttempt() {
  node_settings::use([](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    s.remove(QStringLiteral("attemptFrom"));
    s.remove(QStringLiteral("attemptTo"));
    s.endGroup();
    node_settings::syncDurably(s);
  });
}

// True means the restored build has been started and this process has to exit. On false the saved
// rollback stays unsettled and the next start settles it: another version running counts as
// landed, the bad one still running is retried while the budget lasts.
bool swapAndRelaunch() {
  const std::string self = UpdateHealth::selfPath();
  if (self.empty()) return false;
  const int swapped = UpdateHealth::swapInstall(self);
  if (swapped != 0) {
    // Access denied included: the node never asks for more rights; an
    // administrator may run the helper by hand.
    updateHealthLog(Logger::ERROR, QStringLiteral("[Rollback] could not swap the previous build back (error %1)").arg(swapped),
        __LINE__);
    return false;
  }
  // Released after the swap, so a failed swap leaves this process its lock, and before the launch,
  // so the restored build does not meet a lock still held here.
  releaseLock();
  const int started = UpdateHealth::launchRestored(self);
  if (started != 0) {
    updateHealthLog(Logger::ERROR,
        QStringLiteral("[Rollback] previous build restored but could not be started (error %1); it will run on the next start")
            .arg(started),
        __LINE__);
    return false;
  }
  updateHealthLog(Logger::WARN, QStringLiteral("[Rollback] previous build restored and started; this process exits now"), __LINE__);
  Logger::flush();
  return true;
}

bool isFlag(int argc, char** argv, const char* word) { return hasArg(argc, argv, word, 1); }

}  // namespace

namespace UpdateHealth {

bool isRollbackHelperInvocation(int argc, char** argv) { return isFlag(argc, argv, "--update-rollback"); }
bool isAfterRollbackLaunch(int argc, char** argv) { return isFlag(argc, argv, "--after-rollback"); }

// Saves no state, so the next start notices the swap: with a rollback of 0.24.0 unsettled and
// 0.23.0 now running, decideStartup answers RollbackLanded.
int runRollbackHelper() {
  const std::string self = selfPath();
  if (self.empty()) return 2;
  return swapInstall(self) == 0 ? 0 : 1;
}

void setReleaseInstanceLock(std::function<void()> release) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_releaseLock = std::move(release);
}

std::string selfPath() {
  // Read once: after an install or a swap the link names another file, or none.
  static const std::string path = platform::programPath();
  return path;
}

// The slash is kept: "/opt/tw/node" with "tarnwick_render" gives "/opt/tw/tarnwick_render", and
// with an empty name "/opt/tw/". A path without a slash gives name alone.
std::string siblingPath(const std::string& path, const std::string& name) {
  const size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
}

// Two moves: path goes to .bad, then .old goes to path. Success uses .old up, so a second call
// returns ENOENT and does not bring the bad build back.
int swapBack(const std::string& path, FileMove move) {
  if (!move) move = platform::moveWithoutReplacing;
  const std::string old = path + ".old", bad = path + ".bad";
  if (!platform::isFile(old)) return ENOENT;
  // A .bad left by an earlier rollback would block the default move, which does not replace a
  // file.
  platform::removeFile(bad);
  const int aside = move(path, bad);
  if (aside != 0) return aside;
  const int back = move(old, path);
  if (back == 0) return 0;
  move(bad, path);
  return back;
}

// The worker follows only after the node has been swapped, so a failed node swap leaves the worker
// matching the build still in place. The result is the node's alone.
int swapInstall(const std::string& nodePath) {
  const int node = swapBack(nodePath);
  const std::string render = siblingPath(nodePath, kRenderProgram);
  if (node == 0 && platform::isFile(render + ".old")) swapBack(render);
  return node;
}

int launchRestored(const std::string& path) {
  platform::LaunchRequest request;
  request.arguments = {"--after-rollback"};
  request.workingDir = siblingPath(path, "");
  return platform::launchDetached(path, request);
}

// A missing rollbackSettled reads as true, so a stored badVersion by itself is not taken for a
// rollback under way.
UpdateHealthState load() {
  UpdateHealthState st;
  node_settings::use([&st](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    st.probVersion = s.value(QStringLiteral("probVersion")).toString();
    st.probFrom = s.value(QStringLiteral("probFrom")).toString();
    st.probFailedStarts = s.value(QStringLiteral("probFailedStarts"), 0).toInt();
    st.probRunOpen = s.value(QStringLiteral("probRunOpen"), false).toBool();
    st.probSinceMs = s.value(QStringLiteral("probSinceMs"), 0).toLongLong();
    st.badVersion = s.value(QStringLiteral("badVersion")).toString();
    st.rollbackAttempts = s.value(QStringLiteral("rollbackAttempts"), 0).toInt();
    st.rollbackSettled = s.value(QStringLiteral("rollbackSettled"), true).toBool();
    st.lastRunVersion = s.value(QStringLiteral("lastRunVersion")).toString();
    s.endGroup();
  });
  return st;
}

// Writes the whole record, so callers change a copy from load and hand it back complete. The keys
// and the group must match those in load.
void save(const UpdateHealthState& st) {
  node_settings::use([&st](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    s.setValue(QStringLiteral("probVersion"), st.probVersion);
    s.setValue(QStringLiteral("probFrom"), st.probFrom);
    s.setValue(QStringLiteral("probFailedStarts"), st.probFailedStarts);
    s.setValue(QStringLiteral("probRunOpen"), st.probRunOpen);
    s.setValue(QStringLiteral("probSinceMs"), static_cast<qlonglong>(st.probSinceMs));
    s.setValue(QStringLiteral("badVersion"), st.badVersion);
    s.setValue(QStringLiteral("rollbackAttempts"), st.rollbackAttempts);
    s.setValue(QStringLiteral("rollbackSettled"), st.rollbackSettled);
    s.setValue(QStringLiteral("lastRunVersion"), st.lastRunVersion);
    s.endGroup();
    node_settings::syncDurably(s);
  });
}

// probVersion is empty when nothing is on probation, so without the first check an empty version
// would match it.
bool onProbation(const QString& version) { return !version.isEmpty() && load().probVersion == version; }

QString badVersion() { return load().badVersion; }

// Closes the run so that the next decideStartup does not count it as a failed start; probation
// itself goes on.
void noteCleanExit(const QString& version) {
  UpdateHealthState st = load();
  if (st.probVersion != version || !st.probRunOpen) return;
  st.probRunOpen = false;
  save(st);
}

void markHealthy(const QString& version) {
  UpdateHealthState st = load();
  if (st.probVersion != version) return;
  updateHealthLog(Logger::INFO,
      QStringLiteral("[Rollback] %1 is healthy (reached signalling, up %2 min); probation over").arg(version).arg(kHealthyUpMin),
      __LINE__);
  st.probVersion.clear();
  st.probFrom.clear();
  st.probFailedStarts = 0;
  st.probRunOpen = false;
  st.probSinceMs = 0;
  // decideUpdate refuses a bad version, but one that runs and proves healthy after all loses its
  // mark and gets a fresh rollback budget.
  if (st.badVersion == version) {
    st.badVersion.clear();
    st.rollbackAttempts = 0;
    st.rollbackSettled = true;
  }
  save(st);
  VersionAck::reportHealthy();
}

int onStartup(const QString& runningVersion) {
  selfPath();  // read before anything can move the program
  UpdateHealthState st = load();
  const StartupAction action =
      decideStartup(st, runningVersion, oldBuildPresent(), QDateTime::currentMSecsSinceEpoch());
  // Saved before any file is touched, so a crash half-way is settled next start.
  save(st);
  const int maxStarts = UpdatePolicy::kFailedStartsBeforeRollback;
  switch (action) {
    case StartupAction::None:
      return 0;
    case StartupAction::BeginProbation:
      updateHealthLog(Logger::INFO,
          QStringLiteral("[Rollback] %1 is new on this machine (was %2): on probation until it reaches signalling and "
                         "stays up %3 min; %4 bad starts put %2 back")
              .arg(runningVersion, st.probFrom)
              .arg(kHealthyUpMin)
              .arg(maxStarts),
          __LINE__);
      return 0;
    case StartupAction::ContinueProbation:
      updateHealthLog(Logger::WARN,
          QStringLiteral("[Rollback] %1 still on probation: %2 of %3 starts ended before it was healthy")
              .arg(runningVersion)
              .arg(st.probFailedStarts)
              .arg(maxStarts),
          __LINE__);
      return 0;
    case StartupAction::RollBack:
      forgetBreakerAttempt();
      // Prints maxStarts because markRollingBack has already set st.probFailedStarts to 0;
      // st.rollbackAttempts already includes the attempt about to be made.
      updateHealthLog(Logger::ERROR,
          QStringLiteral("[Rollback] %1 failed to become healthy %2 times; putting the previous build back (attempt %3 of %4)")
              .arg(runningVersion)
              .arg(maxStarts)
              .arg(st.rollbackAttempts)
              .arg(UpdatePolicy::kRollbackAttemptsPerVersion),
          __LINE__);
      return swapAndRelaunch() ? 1 : 0;
    case StartupAction::CannotRollBack:
      updateHealthLog(Logger::ERROR,
          QStringLiteral("[Rollback] %1 did not become healthy but there is no previous build to go back to (or the "
                         "rollback budget is spent); staying on it")
              .arg(runningVersion),
          __LINE__);
      return 0;
    case StartupAction::RollbackLanded: {
      updateHealthLog(Logger::WARN,
          QStringLiteral("[Rollback] rolled back from %1 to %2. %1 will not be installed again automatically; a newer "
                         "release will be.")
              .arg(st.badVersion, runningVersion),
          __LINE__);
      NodeTelemetry::Fields fields;
      fields.outcome = "fail";
      fields.choice = "probation_rollback";
      // No sender exists this early in the start; the event waits for one.
      NodeTelemetry::report("update_failed", fields, true);
      return 0;
    }
  }
  return 0;
}

bool rollBackNow(const QString& version) {
  UpdateHealthState st = load();
  if (st.probVersion != version) return false;
  // The file check comes first because markRollingBack changes st: without a previous build the
  // version must not be marked bad. When it returns false it has changed nothing.
  if (oldBuildPresent() && markRollingBack(st, version)) {
    save(st);
    forgetBreakerAttempt();
    updateHealthLog(Logger::ERROR,
        QStringLiteral("[Rollback] %1 has not reached signalling in %2 min while active with the API reachable; putting "
                       "the previous build back")
            .arg(version)
            .arg(kRollbackEligibleMin),
        __LINE__);
    return swapAndRelaunch();
  }
  // Ends probation without a rollback, so the next start does not count this run as failed and
  // begins no new probation for the same version.
  st.probVersion.clear();
  st.probRunOpen = false;
  save(st);
  updateHealthLog(Logger::ERROR,
      QStringLiteral("[Rollback] %1 never reached signalling, but there is no previous build to go back to; staying on it")
          .arg(version),
      __LINE__);
  return false;
}

// Stored on first use and read back from then on, because rolloutBucket hashes the id: a new one
// at each start would move the machine between buckets.
QString installId() {
  QString id;
  node_settings::use([&id](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    id = s.value(QStringLiteral("installId")).toString();
    if (id.isEmpty()) {
      id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
      s.setValue(QStringLiteral("installId"), id);
      node_settings::syncDurably(s);
    }
    s.endGroup();
  });
  return id;
}

}  // namespace UpdateHealth
