#pragma once
// The node's updater: asks the service which release is current, decides with
// the update rules whether this node installs it, keeps a ledger of install
// attempts so that a broken installer cannot restart the shop over and over,
// downloads and authenticates the installer, holds it until the shop is idle
// and starts it; and, while a new build is on probation, measures whether it
// reaches the service and puts the previous build back when it does not.
// Every member function runs on the GUI thread; requests run on short-lived
// workers that post their results back.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/process_launch.h"
#include "updates/update_policy.h"
#include "updates/update_signature.h"

class QTimer;

// The result of one version check.
struct UpdateInfo {
  bool available = false;  // an install is offered and allowed now
  QString currentVersion;
  QString latestVersion;
  QString downloadUrl;
  QString sha256;
  QString signature;
  QString releaseKey;
  QString keyCertSig;
  std::uint64_t keyEpoch = 0;
  std::uint64_t keyNotAfter = 0;
  QString releaseNotes;
  QString minVersion;
  // Why the check learned nothing (the service could not be reached or its
  // answer could not be read); empty when it was answered.
  QString checkFailure;
  // Why a newer version that was offered is not installed now; empty otherwise.
  QString heldBack;
};

// The install-attempt ledger as stored.
struct InstallAttempt {
  QString attemptFrom;
  QString attemptTo;
  std::int64_t attemptAtMs = 0;
  int failedInstalls = 0;
};

// Files "update_failed" with reason "download_failed", "signature_invalid"
// or "install_failed".
void reportUpdateFailed(const char* reason);

namespace AutoUpdaterLimits {
constexpr std::uint64_t kManifestMaxBytes = 262144;
constexpr int kRequestTimeoutMs = 30000;
constexpr int kProbationTickMs = 60000;
constexpr std::int64_t kProbeGapMs = 300000;
constexpr std::int64_t kInstallGapMs = 600000;
constexpr int kFailedInstallsToRefuse = 3;
constexpr std::uint64_t kInstallerMaxBytes = 67108864;
constexpr int kInstallerMinBytes = 100000;
constexpr int kIdleLookMs = 120000;
constexpr const char kInstallerPrefix[] = "tarnwick_setup_update";
}  // namespace AutoUpdaterLimits

class AutoUpdater : public QObject {
  Q_OBJECT
 public:
  // The two clocks the updater reads: the wall clock and a monotonic one, in
  // milliseconds. Tests hand in their own; empty ones are the system's.
  struct Clocks {
    std::function<std::int64_t()> wallMs;
    std::function<std::int64_t()> monoMs;
  };
  // The certified signature check of an installer (the release key signs
  // the 32 raw bytes of its digest).
  using CertifiedCheck = std::function<UpdateSignature::Verdict(
      const UpdateSignature::ReleaseCert&, const unsigned char* message, std::uint64_t messageLength,
      const std::string& signatureBase64, std::uint64_t nowSeconds)>;

  AutoUpdater(const QString& currentVersion, const QString& serverUrl, QObject* parent = nullptr,
              Clocks clocks = Clocks());
  ~AutoUpdater() override;

  QString apiBase() const;
  // silent: a scheduled check (true) or one the staff asked for (false).
  // Returns at once; the callback runs later on the GUI thread.
  void checkForUpdates(std::function<void(const UpdateInfo&)> callback, bool silent);

  InstallAttempt loadLastAttempt() const;
  void recordAttempt(const QString& version);
  void clearAttempt();
  bool mayInstall(const QString& version);

  NodeWorkSnapshot currentWork() const;

  // The probation tick.
  void probeApi();
  void checkHealth();
  void noteSignallingConnected();

  // Returns at once; done gets (ok, "", failure sentence).
  void downloadAndInstallUpdate(const QString& url, const UpdateInfo& info,
                                std::function<void(qint64 received, qint64 total)> progress,
                                std::function<void(bool ok, const QString&, const QString&)> done);
  void launchWhenIdle();
  // Writes the held installer into the private folder and starts it from
  // the written descriptor; does not return when it started.
  void launchVerifiedInstaller();

 public slots:
  // Adapters from a finished QNetworkReply; nothing connects them.
  void handleVersionReply();
  void handleDownloadReply();
  void handleDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
  void processVersionPayload(const QByteArray& data, bool ok, const QString& err);
  void processDownloadedPayload(const QByteArray& fileData, bool ok, const QString& err);

 public:
  QString currentVersion;
  QString serverUrl;
  std::function<void(const UpdateInfo&)> checkCallback;
  std::function<void(qint64, qint64)> progressCallback;
  std::function<void(bool, const QString&, const QString&)> doneCallback;
  QString pendingSha256, pendingSignature, pendingReleaseKey, pendingKeyCertSig;
  std::uint64_t pendingKeyEpoch = 0, pendingKeyNotAfter = 0;
  QString pendingVersion;
  std::function<NodeWorkSnapshot()> workProvider;
  QByteArray heldInstaller;
  QByteArray heldDigest;  // the 32 raw bytes of heldInstaller's SHA-256
  int idleTries = 0;
  QTimer* healthTimer = nullptr;
  std::int64_t startedAtMs = 0;
  bool signallingConnected = false;
  bool rollbackDueLogged = false;
  std::function<bool()> nodeActiveProvider;
  std::int64_t probationStartMs = 0;  // monotonic reading at construction
  std::int64_t lastTickMs = 0;
  std::int64_t probationCreditMs = 0;
  bool lastTickEligible = false;
  bool apiReachable = false;
  std::int64_t lastProbeMs = -1;
  bool probeInFlight = false;
  QString lastProbationState;
  bool silent = true;
  bool ledgerChecked = false;

  // The installer check; the program keeps verifyUpdate.
  CertifiedCheck certifiedCheck;
  // Starting the written installer from its descriptor, and ending the node
  // after it started (a flush of the log, then an immediate exit).
  std::function<int(int fd, const platform::LaunchRequest&)> startInstaller;
  std::function<void()> endProcess;
  // Called with the installer's path once it is written, before it is
  // checked again and started (tests change it there).
  std::function<void(const std::string&)> installerWritten;

 private:
  std::int64_t wallNow() const;
  std::int64_t probationClockMs() const;
  void takeDownload(const std::shared_ptr<std::string>& bytes, bool ok, const QString& err);
  void refuseDownload(const QString& sentence, const char* reason);
  void dropHeld();

  Clocks clocks_;
  struct Gate;
  std::shared_ptr<Gate> gate_;  // lets workers post back while the updater lives
  // Owns the bytes heldInstaller points into when they came from a worker
  // (kept without a second copy).
  std::shared_ptr<std::string> heldOwner_;
  std::shared_ptr<std::string> incomingOwner_;
};
