/*
 * Takes a node from a version manifest to a running installer, and judges a freshly installed
 * version afterwards. Version checks and downloads fetch on worker threads, which hand their
 * results through the Gate to the updater's own thread. A download is checked for size, form,
 * checksum and certified signature, held in memory until the shop is idle, written to a private
 * folder, hashed again and started. The attempt is recorded in the settings so that a later run
 * can tell whether it landed. On probation, a timer collects credit until the version is marked
 * healthy or rolled back.
 */
#include "updates/auto_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "net/http_fetch.h"
#include "platform/shell_folders.h"
#include "updates/update_health.h"

namespace L = AutoUpdaterLimits;

namespace {

// Used in the log text only; the verdict comes from decideWhileRunning.
constexpr int kProbationMinShown = 30;
constexpr const char kAlreadyHeld[] = "an update is already waiting for the outlet to be idle";

void log(Logger::Level level, const QString& text, int line) { Logger::log(level, text.toStdString(), __FILE__, line); }

void report(const char* event, const char* outcome, const char* reason = nullptr, std::int64_t durationMs = -1) {
  NodeTelemetry::Fields f;
  f.outcome = outcome;
  if (reason) f.reason = reason;
  f.durationMs = durationMs;
  NodeTelemetry::report(event, f, false);
}

// Counts from its first call, so only differences between two readings mean anything. Setting the
// wall clock does not move it.
std::int64_t systemMonoMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

QString fromUtf8UpToNul(const QByteArray& data) {
  const int nul = data.indexOf('\0');
  return QString::fromUtf8(nul < 0 ? data : data.left(nul));
}

// Accepts an ELF binary or a script with an interpreter line. The literal is split because E is a
// hex digit and would otherwise be taken into the escape before it.
bool looksExecutable(const QByteArray& bytes) {
  return bytes.startsWith(QByteArrayLiteral("\x7f" "ELF")) || bytes.startsWith(QByteArrayLiteral("#!"));
}

// A version as part of a file name: anything but letters, digits, "." and
// "-" becomes "_", so the manifest cannot steer the path.
QString fileNamePart(const QString& version) {
  if (version.isEmpty()) return QStringLiteral("x");
  // At most 64 characters are kept; "1.2/../x" becomes "1.2_.._x".
  QString out = version.left(64);
  for (QChar& c : out) {
    const ushort u = c.unicode();
    const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' || u == '-';
    if (!keep) c = QLatin1Char('_');
  }
  // Dots are allowed above, so these two names would come through unchanged and mean a directory.
  if (out == QLatin1String(".") || out == QLatin1String("..")) out = QStringLiteral("x");
  return out;
}

// Removes the regular files of dir whose names begin with prefix.
void sweepLeftovers(const std::string& dir, int* count, std::int64_t* bytes) {
  *count = 0;
  *bytes = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const size_t prefixLen = std::strlen(L::kInstallerPrefix);
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, L::kInstallerPrefix, prefixLen) != 0) continue;
    struct stat st {};
    // Links are not followed, and anything but a regular file is skipped. Looking names up
    // relative to the open directory keeps the check and the unlink in the same folder, even if
    // its path is renamed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) continue;
    ++*count;
    *bytes += st.st_size;
  }
  ::closedir(d);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  // write may take only part of the data, so the loop moves on by what was taken. A result of 0
  // counts as failure, since retrying it could loop for ever.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The SHA-256 of what the descriptor holds now, read from its start.
QByteArray digestOfDescriptor(int fd) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    // pread takes its own offset, so it starts at the beginning wherever the descriptor stands and
    // leaves that position alone.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    // An empty array cannot equal a 32-byte digest, so a read error ends up as a mismatch at the
    // caller.
    if (n < 0) return QByteArray();
    if (n == 0) break;
    hash.addData(buf.data(), static_cast<int>(n));
    at += n;
  }
  return hash.result();
}

}  // namespace

void reportUpdateFailed(const char* reason) { report("update_failed", "fail", reason); }

// Workers post through this: while the updater lives, a post is queued to it
// (and dropped by Qt if it goes before the call runs); afterwards nothing is.
struct AutoUpdater::Gate {
  std::mutex mu;
  AutoUpdater* target = nullptr;
  void post(std::function<void(AutoUpdater*)> fn) {
    // Held until the call is queued: close() needs the same mutex, so the destructor cannot get
    // past it while t is in use here.
    std::lock_guard<std::mutex> lock(mu);
    if (!target) return;
    AutoUpdater* t = target;
    QMetaObject::invokeMethod(t, [t, fn = std::move(fn)] { fn(t); }, Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    target = nullptr;
  }
};

AutoUpdater::AutoUpdater(const QString& version, const QString& url, QObject* parent, Clocks clocks)
    : QObject(parent), currentVersion(version), serverUrl(url), clocks_(std::move(clocks)),
      gate_(std::make_shared<Gate>()) {
  gate_->target = this;
  // Defaults for the signature check, the launch and the process end; each is called through its
  // member, so a replacement set after construction takes effect.
  certifiedCheck = UpdateSignature::verifyUpdate;
  startInstaller = [](int fd, const platform::LaunchRequest& request) {
    return platform::launchDetachedFromFd(fd, request);
  };
  endProcess = [] { platform::endProcessNow(Logger::flush); };
  startedAtMs = wallNow();
  // The timer is made only on probation; checkHealth and noteSignallingConnected take a null
  // healthTimer to mean there is nothing to judge.
  if (UpdateHealth::onProbation(currentVersion)) {
    probationStartMs = clocks_.monoMs ? clocks_.monoMs() : systemMonoMs();
    healthTimer = new QTimer(this);
    connect(healthTimer, &QTimer::timeout, this, &AutoUpdater::checkHealth);
    healthTimer->start(L::kProbationTickMs);
  }
  if (QCoreApplication::instance()) {
    const QString v = currentVersion;
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [v] { UpdateHealth::noteCleanExit(v); });
  }
}

// Closing the gate makes later posts do nothing; calls already queued are dropped with the
// QObject.
AutoUpdater::~AutoUpdater() { gate_->close(); }

std::int64_t AutoUpdater::wallNow() const {
  return clocks_.wallMs ? clocks_.wallMs() : QDateTime::currentMSecsSinceEpoch();
}

std::int64_t AutoUpdater::probationClockMs() const {
  return (clocks_.monoMs ? clocks_.monoMs() : systemMonoMs()) - probationStartMs;
}

QString AutoUpdater::apiBase() const {
  QString base = serverUrl;
  // Cuts the seven characters of the socket path, then any slashes: "host/api/ws" gives "host".
  // The suffix is tested once and first, so "host/api/ws/" only loses its slash.
  if (base.endsWith(QLatin1String("/api/ws"))) base.chop(7);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

// ---------------------------------------------------------------- version check

void AutoUpdater::checkForUpdates(std::function<void(const UpdateInfo&)> callback, bool silentCheck) {
  // There is one callback slot: a check started before the previous one has answered replaces that
  // caller's callback and silent flag.
  checkCallback = std::move(callback);
  silent = silentCheck;
  const std::string url = QUrl(apiBase() + QStringLiteral("/api/version"), QUrl::TolerantMode).toString().toStdString();
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] Checking for updates against endpoint: %1 (Current Version: %2, Silent: %3)")
          .arg(QString::fromStdString(url), currentVersion, silent ? QStringLiteral("YES") : QStringLiteral("NO")),
      __LINE__);
  std::shared_ptr<Gate> gate = gate_;
  // Captures the gate and the URL by value and not the updater, which may be gone before the
  // request ends.
  tw::thread worker([gate, url] {
    HttpFetch::Result r = HttpFetch::get(url, L::kManifestMaxBytes, nullptr, L::kRequestTimeoutMs);
    const QByteArray body = QByteArray::fromStdString(r.body);
    const QString err = QString::fromStdString(r.error);
    const bool ok = r.ok;
    gate->post([body, ok, err](AutoUpdater* u) { u->processVersionPayload(body, ok, err); });
  });
  // A check that cannot start is answered as a failed request, so the
  // caller's callback still runs.
  if (!worker.joinable())
    QMetaObject::invokeMethod(
        this, [this] { processVersionPayload(QByteArray(), false, QStringLiteral("the request could not be started")); },
        Qt::QueuedConnection);
}

void AutoUpdater::processVersionPayload(const QByteArray& data, bool ok, const QString& err) {
  UpdateInfo info;
  info.currentVersion = currentVersion;
  // Also feeds the probation: checkHealth reads it when deciding whether time counts.
  apiReachable = ok;
  // Turns to ok as soon as the answer is a JSON object, so update_check reports whether the
  // service answered and not whether an update is due.
  const char* outcome = "fail";
  if (!ok) {
    log(Logger::ERROR, QStringLiteral("[AutoUpdater] Network error checking version: %1").arg(err), __LINE__);
    info.checkFailure = err.isEmpty() ? QStringLiteral("the update service could not be reached")
                                      : QStringLiteral("the update service could not be reached (%1)").arg(err);
  } else {
    log(Logger::INFO, QStringLiteral("[AutoUpdater] Received version manifest response: %1").arg(fromUtf8UpToNul(data)),
        __LINE__);
    const QJsonDocument doc = json_reader::parse(data);
    if (!doc.isObject()) {
      log(Logger::ERROR, QStringLiteral("[AutoUpdater] Invalid JSON payload received from version endpoint."), __LINE__);
      info.checkFailure = QStringLiteral("the update service's answer could not be read");
    } else {
      outcome = "ok";
      const QJsonObject m = doc.object();
      // A missing field or one of another type becomes an empty string. An empty sha256, for one,
      // is refused once the download is in.
      auto text = [&m](const char* key) { return m.value(QLatin1String(key)).isString() ? m.value(QLatin1String(key)).toString() : QString(); };
      auto number = [&m](const char* key) -> std::uint64_t {
        const QJsonValue v = m.value(QLatin1String(key));
        if (!v.isDouble()) return 0;
        const double d = v.toDouble();
        // Converting a double outside the target range is undefined, so zero, negatives and values
        // from 2^64 up become 0. Fractions are cut: 3.9 gives 3.
        return d > 0 && d < 18446744073709551616.0 ? static_cast<std::uint64_t>(d) : 0;
      };
      info.latestVersion = text("version");
      info.downloadUrl = text("download_url");
      info.sha256 = text("sha256");
      info.signature = text("signature");
      info.releaseKey = text("release_key");
      info.keyCertSig = text("key_cert_sig");
      info.keyEpoch = number("key_epoch");
      info.keyNotAfter = number("key_not_after");
      info.releaseNotes = text("release_notes");
      info.minVersion = text("min_version");
      const QJsonValue rollout = m.value(QLatin1String("rollout_percent"));
      const int percent = effectiveRolloutPercent(rollout.isDouble(), rollout.isDouble() ? rollout.toDouble() : 0);
      UpdateOffer offer;
      offer.currentVersion = currentVersion;
      offer.offeredVersion = info.latestVersion;
      offer.minVersion = info.minVersion;
      // A check that is not silent counts as fully rolled out; the share in the manifest limits
      // silent checks only.
      offer.rolloutPercent = silent ? percent : 100;
      const int bucket = rolloutBucket(UpdateHealth::installId());
      const UpdateVerdict verdict =
          decideUpdate(offer, bucket, UpdateHealth::badVersion(), UpdateHealth::onProbation(currentVersion));
      switch (verdict) {
        case UpdateVerdict::UpToDate:
          log(Logger::INFO,
              QStringLiteral("[AutoUpdater] Application is up to date (Current: %1, Server: %2)")
                  .arg(currentVersion, info.latestVersion),
              __LINE__);
          break;
        case UpdateVerdict::Install:
          // mayInstall also settles the record of the last attempt, so this call can write to the
          // settings. When it refuses, it has logged why and info.available is not set.
          if (mayInstall(info.latestVersion)) {
            info.available = true;
            log(Logger::INFO,
                QStringLiteral("[AutoUpdater] Update Available! Server Version: %1 > Current Version: %2")
                    .arg(info.latestVersion, currentVersion),
                __LINE__);
          }
          break;
        case UpdateVerdict::NotInRollout:
          log(Logger::INFO,
              QStringLiteral("[AutoUpdater] %1 is out, released to %2% of shops so far; this one (bucket %3) is not in "
                             "that share yet")
                  .arg(info.latestVersion)
                  .arg(percent)
                  .arg(bucket),
              __LINE__);
          break;
        case UpdateVerdict::KnownBad:
          log(Logger::WARN,
              QStringLiteral("[AutoUpdater] NOT installing %1: this node rolled back from it. Waiting for a newer "
                             "release.")
                  .arg(info.latestVersion),
              __LINE__);
          info.heldBack = QStringLiteral("this PC went back from it after it did not start properly");
          break;
        case UpdateVerdict::OnProbation:
          log(Logger::INFO,
              QStringLiteral("[AutoUpdater] %1 is available; waiting until %2 has proven itself")
                  .arg(info.latestVersion, currentVersion),
              __LINE__);
          info.heldBack = QStringLiteral("the version running now must first prove itself for a while");
          break;
      }
    }
  }
  report("update_check", outcome);
  // Taken out of its slot before it runs, so the callback can start another check without its new
  // callback being wiped afterwards.
  std::function<void(const UpdateInfo&)> callback = std::move(checkCallback);
  checkCallback = nullptr;
  if (!callback) return;
  // An exception must not travel out into Qt's event loop, which does not support that.
  try {
    callback(info);
  } catch (const std::exception& e) {
    log(Logger::ERROR, QStringLiteral("[AutoUpdater] Exception in update check callback: %1").arg(QString::fromUtf8(e.what())),
        __LINE__);
  } catch (...) {
    log(Logger::ERROR, QStringLiteral("[AutoUpdater] Unknown exception in update check callback."), __LINE__);
  }
}

// ---------------------------------------------------------------- install ledger

InstallAttempt AutoUpdater::loadLastAttempt() const {
  InstallAttempt a;
  // Keys not yet written read as empty text and 0, which mayInstall takes as no attempt on record.
  node_settings::use([&a](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    a.attemptFrom = s.value(QStringLiteral("attemptFrom")).toString();
    a.attemptTo = s.value(QStringLiteral("attemptTo")).toString();
    a.attemptAtMs = s.value(QStringLiteral("attemptAtMs"), 0).toLongLong();
    a.failedInstalls = s.value(QStringLiteral("failedInstalls"), 0).toInt();
    s.endGroup();
  });
  return a;
}

// attemptFrom marks an attempt whose outcome is still open. The settings are synced here because
// the process is ended right after; failedInstalls is left as it is.
void AutoUpdater::recordAttempt(const QString& version) {
  const std::int64_t now = wallNow();
  node_settings::use([&](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    s.setValue(QStringLiteral("attemptFrom"), currentVersion);
    s.setValue(QStringLiteral("attemptTo"), version);
    s.setValue(QStringLiteral("attemptAtMs"), static_cast<qlonglong>(now));
    s.endGroup();
    node_settings::syncDurably(s);
  });
}

// attemptAtMs stays, so the minimum gap between installs still applies after an update has landed.
void AutoUpdater::clearAttempt() {
  node_settings::use([](QSettings& s) {
    s.beginGroup(QStringLiteral("update"));
    s.remove(QStringLiteral("attemptFrom"));
    s.remove(QStringLiteral("attemptTo"));
    s.setValue(QStringLiteral("failedInstalls"), 0);
    s.endGroup();
    node_settings::syncDurably(s);
  });
}

bool AutoUpdater::mayInstall(const QString& version) {
  InstallAttempt a = loadLastAttempt();
  // The outcome is judged once per run: a different version now running means the update landed,
  // the same one means it did not.
  if (!a.attemptFrom.isEmpty() && !ledgerChecked) {
    ledgerChecked = true;
    if (currentVersion != a.attemptFrom) {
      log(Logger::INFO,
          QStringLiteral("[AutoUpdater] previous update landed: %1 -> %2").arg(a.attemptFrom, currentVersion), __LINE__);
      clearAttempt();
      // The stored count was just reset; this copy is used below and must follow.
      a.failedInstalls = 0;
    } else {
      a.failedInstalls += 1;
      const int failed = a.failedInstalls;
      node_settings::use([failed](QSettings& s) {
        s.beginGroup(QStringLiteral("update"));
        s.setValue(QStringLiteral("failedInstalls"), failed);
        // Removing attemptFrom closes this attempt, so the next run does not count it again.
        // attemptTo stays, as the refusal below compares against it.
        s.remove(QStringLiteral("attemptFrom"));
        s.endGroup();
        node_settings::syncDurably(s);
      });
      log(Logger::WARN,
          QStringLiteral("[AutoUpdater] an update to %1 was installed but this node is STILL %2. The installer did not "
                         "replace the binary. Failed installs in a row: %3 of %4.")
              .arg(a.attemptTo, currentVersion)
              .arg(failed)
              .arg(L::kFailedInstallsToRefuse),
          __LINE__);
    }
  }
  // Only the version last attempted is refused; another one goes on to the gap test.
  if (a.failedInstalls >= L::kFailedInstallsToRefuse && a.attemptTo == version) {
    log(Logger::ERROR,
        QStringLiteral("[AutoUpdater] REFUSING to install %1 again. It has been installed %2 times and this node is "
                       "still %3, so installing it once more cannot help and would only restart the shop again. "
                       "Automatic updates to this version are stopped until a different version is published, or "
                       "until someone installs it by hand.")
            .arg(version)
            .arg(a.failedInstalls)
            .arg(currentVersion),
        __LINE__);
    return false;
  }
  const std::int64_t elapsed = wallNow() - a.attemptAtMs;
  // For whole milliseconds this means at least kInstallGapMs has passed. If the wall clock was set
  // back to before the attempt, elapsed is negative and the answer is to wait.
  if (a.attemptAtMs <= 0 || elapsed > L::kInstallGapMs - 1) return true;
  log(Logger::WARN,
      QStringLiteral("[AutoUpdater] an install was attempted %1s ago; waiting before trying again (minimum gap %2s). "
                     "This bounds any update loop.")
          .arg(elapsed / 1000)
          .arg(L::kInstallGapMs / 1000),
      __LINE__);
  return false;
}

NodeWorkSnapshot AutoUpdater::currentWork() const { return workProvider ? workProvider() : NodeWorkSnapshot(); }

// ---------------------------------------------------------------- probation

void AutoUpdater::checkHealth() {
  if (!healthTimer) return;
  if (!UpdateHealth::onProbation(currentVersion)) {
    healthTimer->stop();
    return;
  }
  const std::int64_t nowMs = wallNow();
  // Credit is collected only until signalling connects; the connection is passed to the verdict as
  // well.
  if (!signallingConnected) {
    const bool active = nodeActiveProvider ? nodeActiveProvider() : false;
    const std::int64_t clockMs = probationClockMs();
    // A negative lastProbeMs means no probe yet, so the first active tick need not wait out the
    // gap. probeInFlight keeps a second request from joining a slow one.
    if (active && !probeInFlight && (lastProbeMs < 0 || clockMs - lastProbeMs > L::kProbeGapMs - 1)) {
      lastProbeMs = clockMs;
      probeApi();
    }
    const char* pauseReason = probationPauseReason(active, apiReachable);
    // Takes the eligibility of the last tick and of this one with the time between them, so both
    // last-tick fields may be overwritten only after this call.
    const std::int64_t credit = probationCredit(lastTickEligible, pauseReason == nullptr, clockMs - lastTickMs);
    lastTickMs = clockMs;
    probationCreditMs += credit;
    lastTickEligible = pauseReason == nullptr;
    const QString state = pauseReason ? QString::fromLatin1(pauseReason) : QStringLiteral("running");
    if (state != lastProbationState) {
      lastProbationState = state;
      if (pauseReason)
        log(Logger::INFO,
            QStringLiteral("[Rollback] probation paused: %1 (%2 of %3 min used)")
                .arg(state)
                .arg(probationCreditMs / 60000)
                .arg(kProbationMinShown),
            __LINE__);
      else
        log(Logger::INFO,
            QStringLiteral("[Rollback] probation running: node active, API reachable (%1 of %2 min used)")
                .arg(probationCreditMs / 60000)
                .arg(kProbationMinShown),
            __LINE__);
    }
  }
  switch (decideWhileRunning(nowMs - startedAtMs, signallingConnected, probationCreditMs)) {
    case ProbationVerdict::Healthy:
      // Asked before markHealthy, while the version can still read as on probation.
      if (UpdateHealth::onProbation(currentVersion)) report("update_applied", "ok", nullptr, probationCreditMs);
      UpdateHealth::markHealthy(currentVersion);
      healthTimer->stop();
      break;
    case ProbationVerdict::RollBack: {
      // While work blocks the rollback the timer keeps running, so the next tick decides again;
      // rollbackDueLogged keeps the waiting message to one.
      const char* blocker = updateBlockedBy(currentWork());
      if (blocker) {
        if (!rollbackDueLogged) {
          rollbackDueLogged = true;
          log(Logger::WARN,
              QStringLiteral("[Rollback] rollback due, waiting for the shop to be idle (%1)").arg(QLatin1String(blocker)),
              __LINE__);
        }
        break;
      }
      healthTimer->stop();
      // The process ends only if rollBackNow returns true; otherwise this version runs on without
      // further timer ticks.
      if (UpdateHealth::rollBackNow(currentVersion)) endProcess();
      break;
    }
    case ProbationVerdict::KeepWaiting:
      break;
  }
}

void AutoUpdater::probeApi() {
  // Set before the thread starts. It is cleared on this same thread, either in the posted call or
  // below, so the clearing cannot run before this line.
  probeInFlight = true;
  const std::string url = (apiBase() + QStringLiteral("/api/version")).toStdString();
  std::shared_ptr<Gate> gate = gate_;
  tw::thread worker([gate, url] {
    const bool ok = HttpFetch::get(url, L::kManifestMaxBytes, nullptr, L::kRequestTimeoutMs).ok;
    gate->post([ok](AutoUpdater* u) {
      u->probeInFlight = false;
      u->apiReachable = ok;
    });
  });
  // Never started: no answer will come, so the next tick may probe again.
  if (!worker.joinable()) probeInFlight = false;
}

void AutoUpdater::noteSignallingConnected() {
  // Only the first connection counts. On probation it triggers a check at once instead of waiting
  // for the next tick.
  if (signallingConnected) return;
  signallingConnected = true;
  if (healthTimer) checkHealth();
}

// ---------------------------------------------------------------- download

void AutoUpdater::downloadAndInstallUpdate(const QString& url, const UpdateInfo& info,
                                           std::function<void(qint64, qint64)> progress,
                                           std::function<void(bool, const QString&, const QString&)> done) {
  // Must come before the pending fields are written: the held installer is launched and recorded
  // under pendingVersion, which a second download would replace.
  if (!heldInstaller.isEmpty()) {
    log(Logger::INFO, QStringLiteral("[AutoUpdater] %1; not downloading another").arg(QLatin1String(kAlreadyHeld)),
        __LINE__);
    if (done) done(false, QString(), QLatin1String(kAlreadyHeld));
    return;
  }
  progressCallback = std::move(progress);
  doneCallback = std::move(done);
  pendingSha256 = info.sha256;
  pendingSignature = info.signature;
  pendingReleaseKey = info.releaseKey;
  pendingKeyCertSig = info.keyCertSig;
  pendingKeyEpoch = info.keyEpoch;
  pendingKeyNotAfter = info.keyNotAfter;
  pendingVersion = info.latestVersion;
  log(Logger::INFO, QStringLiteral("[AutoUpdater] Starting update download from URL: %1").arg(url), __LINE__);
  std::shared_ptr<Gate> gate = gate_;
  const std::string target = url.toStdString();
  tw::thread worker([gate, target] {
    auto onProgress = [gate](long long received, long long total) {
      // Queued to the updater's thread, so the caller's progress callback does not run on the
      // worker.
      gate->post([received, total](AutoUpdater* u) { u->handleDownloadProgress(received, total); });
    };
    HttpFetch::Result r = HttpFetch::get(target, L::kInstallerMaxBytes, onProgress, L::kRequestTimeoutMs);
    // The bytes move on without a copy: an installer may be 64 MiB.
    auto bytes = std::make_shared<std::string>(std::move(r.body));
    const bool ok = r.ok;
    const QString err = QString::fromStdString(r.error);
    gate->post([bytes, ok, err](AutoUpdater* u) { u->takeDownload(bytes, ok, err); });
  });
  if (!worker.joinable())
    QMetaObject::invokeMethod(
        this, [this] { processDownloadedPayload(QByteArray(), false, QStringLiteral("the download could not be started")); },
        Qt::QueuedConnection);
}

// Keeps the string alive for the length of the check: the view made here copies nothing and is
// valid only while the string lives. If the installer is accepted, heldOwner_ shares the string
// and keeps it beyond the reset.
void AutoUpdater::takeDownload(const std::shared_ptr<std::string>& bytes, bool ok, const QString& err) {
  incomingOwner_ = bytes;
  const QByteArray view = QByteArray::fromRawData(bytes->data(), static_cast<int>(bytes->size()));
  processDownloadedPayload(view, ok, err);
  incomingOwner_.reset();
}

void AutoUpdater::handleDownloadProgress(qint64 bytesReceived, qint64 bytesTotal) {
  if (progressCallback) progressCallback(bytesReceived, bytesTotal);
}

// Reached before the new payload is held. The caller and the log get the same sentence, telemetry
// the short reason.
void AutoUpdater::refuseDownload(const QString& sentence, const char* reason) {
  log(Logger::ERROR, QStringLiteral("[AutoUpdater] %1").arg(sentence), __LINE__);
  reportUpdateFailed(reason);
  if (doneCallback) doneCallback(false, QString(), sentence);
}

// Each refusal returns before anything is kept, and the size and form are tested before any
// hashing. Only a payload that passes every check becomes the held installer.
void AutoUpdater::processDownloadedPayload(const QByteArray& fileData, bool ok, const QString& err) {
  if (!ok) return refuseDownload(QStringLiteral("Download failed: %1").arg(err), "download_failed");
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] Download completed successfully. Received %1 bytes.").arg(fileData.size()), __LINE__);
  if (fileData.size() < L::kInstallerMinBytes || static_cast<std::uint64_t>(fileData.size()) > L::kInstallerMaxBytes ||
      !looksExecutable(fileData))
    return refuseDownload(
        QStringLiteral("Downloaded update payload is not a valid executable package (Received %1 bytes).")
            .arg(fileData.size()),
        "download_failed");
  if (pendingSha256.isEmpty())
    return refuseDownload(QStringLiteral("Update refused: the server did not publish a SHA-256 for this installer."),
                          "download_failed");
  const QByteArray digest = QCryptographicHash::hash(fileData, QCryptographicHash::Sha256);
  const QString hex = QString::fromLatin1(digest.toHex());
  if (pendingSha256.toLower() != hex)
    return refuseDownload(QStringLiteral("SHA-256 checksum mismatch! Expected: %1, Got: %2").arg(pendingSha256, hex),
                          "download_failed");
  UpdateSignature::ReleaseCert cert;
  cert.releaseKey = pendingReleaseKey.toStdString();
  cert.keyEpoch = pendingKeyEpoch;
  cert.keyNotAfter = pendingKeyNotAfter;
  cert.keyCertSig = pendingKeyCertSig.toStdString();
  const auto nowSeconds = static_cast<std::uint64_t>(wallNow() / 1000);
  // The signature is checked against the 32 raw digest bytes, not the file itself. The checksum
  // came with the manifest, so it shows that the expected bytes arrived, while this ties them to
  // our root key.
  const UpdateSignature::Verdict verdict =
      certifiedCheck(cert, reinterpret_cast<const unsigned char*>(digest.constData()),
                     static_cast<std::uint64_t>(digest.size()), pendingSignature.toStdString(), nowSeconds);
  if (verdict != UpdateSignature::Verdict::Ok)
    return refuseDownload(QString::fromUtf8("Update refused: %1. Root key %2\xE2\x80\xA6 \xE2\x80\x94 this installer was not "
                                            "published by us, or the key that signed it has been rotated out.")
                              .arg(QString::fromUtf8(UpdateSignature::describe(verdict)),
                                   QString::fromLatin1(UpdateSignature::rootPublicKeyHex()).left(16)),
                          "signature_invalid");
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] installer authenticated: release key certified by our root, epoch %1")
          .arg(pendingKeyEpoch),
      __LINE__);
  heldInstaller = fileData;  // shares the bytes (a view of incomingOwner_ when they came from a worker)
  // Keeps the viewed bytes alive after takeDownload lets go. It is empty when the payload came
  // from handleDownloadReply, whose array owns its bytes.
  heldOwner_ = incomingOwner_;
  // Kept to compare with the file on disk just before the start.
  heldDigest = digest;
  idleTries = 0;
  std::function<void(bool, const QString&, const QString&)> done = std::move(doneCallback);
  doneCallback = nullptr;
  // Success here means verified and held, not installed. The call comes before launchWhenIdle,
  // which may end the process.
  if (done) done(true, QString(), QString());
  launchWhenIdle();
}

void AutoUpdater::dropHeld() {
  heldInstaller.clear();
  heldDigest.clear();
  heldOwner_.reset();
}

// ---------------------------------------------------------------- idle gate and launch

void AutoUpdater::launchWhenIdle() {
  if (heldInstaller.isEmpty()) return;
  const NodeWorkSnapshot work = currentWork();
  const char* blocker = updateBlockedBy(work);
  const QString blockerWord = blocker ? QString::fromLatin1(blocker) : QStringLiteral("idle");
  switch (updateGate(work, idleTries)) {
    case UpdateGateAction::Install:
      launchVerifiedInstaller();
      return;
    case UpdateGateAction::Wait:
      // Logged on the first look only, as the wait can take many.
      if (idleTries == 0)
        log(Logger::INFO,
            QStringLiteral("[AutoUpdater] %1 is ready, holding it until the shop is idle (%2); looking again every %3 min")
                .arg(pendingVersion, blockerWord)
                .arg(L::kIdleLookMs / 60000),
            __LINE__);
      ++idleTries;
      // Tied to this object, so the next look is cancelled if the updater is destroyed. The raised
      // idleTries goes to updateGate, which can end the waiting.
      QTimer::singleShot(L::kIdleLookMs, this, &AutoUpdater::launchWhenIdle);
      return;
    case UpdateGateAction::GiveUp:
      log(Logger::WARN,
          QStringLiteral("[AutoUpdater] the shop was never idle for %1 h (%2); dropping this attempt at %3, the next "
                         "scheduled check will try again")
              .arg(UpdatePolicy::kIdleGateTries * L::kIdleLookMs / 3600000)
              .arg(blockerWord, pendingVersion),
          __LINE__);
      dropHeld();
      idleTries = 0;
      return;
  }
}

void AutoUpdater::launchVerifiedInstaller() {
  // From here the installer is no longer held, whatever happens.
  QByteArray bytes = heldInstaller;
  // The owner is taken over before dropHeld, since bytes may only be a view into it.
  std::shared_ptr<std::string> owner = std::move(heldOwner_);
  const QByteArray digest = heldDigest;
  dropHeld();

  const std::string dir = platform::privateTempDir();
  // The fixed prefix is what a later sweep recognises; the time sets apart repeated attempts at
  // the same version.
  const QString path = QStringLiteral("%1/%2_%3_%4")
                           .arg(QString::fromStdString(dir), QLatin1String(L::kInstallerPrefix),
                                fileNamePart(pendingVersion))
                           .arg(wallNow());
  auto fail = [](const QString& sentence) {
    log(Logger::ERROR, QStringLiteral("[AutoUpdater] %1").arg(sentence), __LINE__);
    reportUpdateFailed("install_failed");
  };
  if (dir.empty())
    return fail(QStringLiteral("Could not write the installer to %1: %2")
                    .arg(path, QStringLiteral("no private folder could be made")));

  int count = 0;
  std::int64_t freed = 0;
  // Has to run before the new file is created, as that file carries the same prefix.
  sweepLeftovers(dir, &count, &freed);
  if (count > 0)
    log(Logger::INFO,
        QStringLiteral("[AutoUpdater] cleared %1 leftover installer(s) from the private temp folder, freeing %2 MB")
            .arg(count)
            .arg(freed / 1048576),
        __LINE__);

  // A new name only this account can reach; never a file or link already there.
  const std::string file = path.toStdString();
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0)
    return fail(QStringLiteral("Could not write the installer to %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
  const bool written = writeAll(out, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // Saved at once, because the calls that follow can overwrite errno.
  const int writeErr = errno;
  // The program runs from a read-only descriptor of the same file: one open
  // for writing could not be executed.
  const int held = written ? ::open(("/proc/self/fd/" + std::to_string(out)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  ::close(out);
  const qsizetype size = bytes.size();
  // The view is cleared before this share of its owner is given up.
  bytes.clear();
  owner.reset();
  if (!written || held < 0) {
    ::unlink(file.c_str());
    return fail(QStringLiteral("Could not write the installer to %1: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(written ? errno : writeErr))));
  }
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] Installer binary saved to temporary location: %1 (%2 bytes)").arg(path).arg(size),
      __LINE__);
  // Runs between the writing and the second hash, so a change it makes to the file's content is
  // caught below.
  if (installerWritten) installerWritten(file);

  // What starts must be what was verified.
  if (digestOfDescriptor(held) != digest) {
    ::close(held);
    ::unlink(file.c_str());
    return fail(QStringLiteral("the installer at %1 changed after it was verified; it was not started").arg(path));
  }
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] Launching Linux setup installer via posix_spawn with /S parameter: %1").arg(path),
      __LINE__);
  Logger::flush();
  platform::LaunchRequest request;
  request.arguments = {"/S"};
  request.workingDir = dir;
  // Started from the descriptor that was just hashed and not by path, so replacing the name in
  // between does not change what runs.
  const int started = startInstaller(held, request);
  ::close(held);
  // No attempt is recorded, so this failure adds nothing to the gap or to the count of failed
  // installs.
  if (started != 0) {
    log(Logger::ERROR,
        QStringLiteral("[AutoUpdater] the installer could not be started (error %1); the node keeps running")
            .arg(started),
        __LINE__);
    reportUpdateFailed("install_failed");
    return;
  }
  // Written only after a successful start and before the process ends; the next run compares its
  // own version with the one stored here.
  recordAttempt(pendingVersion);
  log(Logger::INFO,
      QStringLiteral("[AutoUpdater] installer launched for %1; this node is restarting into it now").arg(pendingVersion),
      __LINE__);
  endProcess();
}

// ---------------------------------------------------------------- reply adapters

namespace {

// False means the sender was not a network reply. A failure always leaves text in err, because the
// status code part is added even to an empty error string, so the callers read an empty err as
// success.
bool readReply(QObject* sender, QByteArray* body, QString* err) {
  auto* reply = qobject_cast<QNetworkReply*>(sender);
  if (!reply) return false;
  if (reply->error() != QNetworkReply::NoError) {
    *err = QStringLiteral("%1 (HTTP Status Code: %2)")
               .arg(reply->errorString())
               .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
  } else {
    *body = reply->readAll();
  }
  // Deleted later and not at once, since the reply may still be emitting the signal that led here.
  reply->deleteLater();
  return true;
}

}  // namespace

void AutoUpdater::handleVersionReply() {
  QByteArray body;
  QString err;
  if (readReply(sender(), &body, &err)) processVersionPayload(body, err.isEmpty(), err);
}

void AutoUpdater::handleDownloadReply() {
  QByteArray body;
  QString err;
  // The body owns its bytes here, so incomingOwner_ stays empty and the held installer needs no
  // separate owner.
  if (readReply(sender(), &body, &err)) processDownloadedPayload(body, err.isEmpty(), err);
}
