#include <QApplication>
#include <QCalendar>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextCodec>
#include <QVector>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ad_selftest.h"
#include "app/crash_upload.h"
#include "app/selftest_runner.h"
#include "app/startup_config.h"
#include "app/stop_on_signal.h"
#include "core/node_config.h"
#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/thread_probe.h"
#include "foundation/tw_thread.h"
#include "jobs/jobs_db.h"
#include "identity/secure_store.h"
#include "platform/anonymous_pipe.h"
#include "platform/inet_client.h"
#include "platform/instance_lock.h"
#include "platform/process_stats.h"
#include "platform/process_threads.h"
#include "platform/shell_folders.h"
#include "render/render_worker.h"
#include "render/sandboxed_document.h"
#include "updates/update_health.h"
#include "updates/update_signature.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

constexpr const char* kVersion = TW_VERSION;

// One lock beside each folder of the node's data: the jobs and the outbox,
// and the settings with the credentials and the report journal. Two starts on
// one home find the same files whatever their environment says, and the
// kernel lock ends with its holder, so no stale lock stops a start.
std::vector<std::unique_ptr<platform::InstanceLock>>& instanceLocks() {
  static std::vector<std::unique_ptr<platform::InstanceLock>> locks = [] {
    std::vector<std::unique_ptr<platform::InstanceLock>> made;
    QStringList folders;
    folders << nodeDataDir() << QFileInfo(node_settings::filePath()).absolutePath();
    folders.removeDuplicates();
    for (const QString& folder : folders) {
      made.push_back(std::make_unique<platform::InstanceLock>(
          QFile::encodeName(folder + QStringLiteral("/tarnwick_node_single_instance.lock")).toStdString(),
          QCoreApplication::applicationName().toStdString()));
    }
    return made;
  }();
  return locks;
}

void releaseInstanceLocks() {
  for (auto& lock : instanceLocks()) lock->unlock();
}

// A lock that could not be taken for a reason other than another node (a
// full or read-only folder) fails the start, on standard error and in the log.
int lockUnusable(const std::string& path, int err) {
  const QString line =
      QStringLiteral("[SingleInstance] cannot take the single-instance lock %1: %2 (errno %3); this node does not start")
          .arg(QString::fromStdString(path), QString::fromLocal8Bit(std::strerror(err)))
          .arg(err);
  std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
  std::fflush(stderr);
  Logger::init("tarnwick Node");
  Logger::log(Logger::ERROR, line, __FILE__, __LINE__);
  Logger::flush();
  return 1;
}

// Takes every lock; when one is not taken, releases the others and names it
// in *which.
platform::InstanceLock::Attempt takeInstanceLocks(int waitMs, std::string* which) {
  platform::InstanceLock::Attempt a;
  a.outcome = platform::InstanceLock::Outcome::Taken;
  for (auto& lock : instanceLocks()) {
    *which = lock->path();
    const QString folder = QFileInfo(QString::fromStdString(lock->path())).path();
    platform::makePath(QFile::encodeName(folder).toStdString(), 0700);
    a = lock->tryLock(waitMs);
    if (a.outcome != platform::InstanceLock::Outcome::Taken) {
      releaseInstanceLocks();
      return a;
    }
  }
  return a;
}

// The jobs file is read, and its rows made records, on a thread of its own
// while the node is built: a big file (tens of MB) takes seconds. Every use
// of the jobs waits for the read (the store's lock is held through it), and
// the window, which fills its tables from the jobs, is built only after it,
// so nothing acts on a half-read table. Joined on every way out.
class JobsReadAhead {
 public:
  JobsReadAhead()
      : reader_([] {
          platform::setCurrentThreadName("tw-jobs-read");
          readJobsAhead();
        }) {
    if (!reader_.joinable()) readJobsAhead();  // no thread to be had: read here
  }
  ~JobsReadAhead() { join(); }
  void join() { reader_.join(); }

 private:
  tw::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
  // 1. Render worker: nothing else is set up first.
  if (RenderWorker::isWorkerInvocation(argc, argv)) return RenderWorker::runWorker(argc, argv);
  // A worker that ends mid-request must give the node a failed write, never
  // the signal that would end the node with it.
  platform::ignoreBrokenPipes();
  // A document's upload and its print's pages are blocks of a MiB and more:
  // each goes back to the system when it is freed, not into the node's
  // resident heap for good.
  platform::keepLargeBlocksOutOfHeap(std::size_t(1) << 20);
  // Help starts nothing: no Qt, no lock, no log.
  if (isHelpInvocation(argc, argv)) {
    std::fputs(startupHelpText().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // 2. Update rollback helper.
  if (UpdateHealth::isRollbackHelperInvocation(argc, argv)) return UpdateHealth::runRollbackHelper();
  // 3. Sandbox self-test, then the thread probe; neither creates Qt or a log.
  if (argc > 1) {
    if (hasArg(argc, argv, "--sandbox-selftest", 0)) {
      int r = RenderWorker::runSandboxSelfTest();
      if (r == 0) std::fprintf(stderr, "[sandbox] CONTAINED: no escape succeeded\n");
      else if (r > 0) std::fprintf(stderr, "[sandbox] LEAKY: %d escape(s) succeeded\n", r);
      else std::fprintf(stderr, "[sandbox] COULD NOT BUILD THE SANDBOX\n");
      return r == 0 ? 0 : 1;
    }
    if (hasArg(argc, argv, "--thread-probe", 0)) {
      twRunThreadCreationProbe();
      return 0;
    }
  }

  // 4. The application. The window paints in software and never uses
  // OpenGL, but the X11 platform plugin loads a GL integration at start, and
  // with it the GL driver (llvmpipe: some 50 MiB resident). An explicit choice
  // in the environment still wins.
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
  platform::inetStartUp();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarnwick_node"));
  QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  QApplication::setOrganizationName(QStringLiteral("tarnwick"));
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  // Qt sets up its process-wide calendar without a lock on first use; do it
  // here, before any thread formats or parses a date.
  (void)QCalendar();

  // 5. Fonts.
  Ui::useNodeFonts();

  // 6. Types carried by queued signals.
  qRegisterMetaType<quint64>("size_t");
  qRegisterMetaType<quint64>("std::size_t");
  qRegisterMetaType<QVector<int>>("QVector<int>");

  // 7. Self-tests: no lock, no node.
  if (hasArg(argc, argv, "--print-selftest", 1)) {
    int total = runAllSelfTests();
    // An 8-bit exit status would turn 256 failures into success.
    return total > 255 ? 255 : total;
  }

  // 8-9. Single-instance lock.
  const bool adSelfTest = hasArg(argc, argv, "--ad-selftest", 1);
  const bool offline = hasArg(argc, argv, "--offline", 1);
  if (!(adSelfTest && offline)) {
    const int waitMs = UpdateHealth::isAfterRollbackLaunch(argc, argv) ? 20000 : 100;
    std::string lockPath;
    const platform::InstanceLock::Attempt taken = takeInstanceLocks(waitMs, &lockPath);
    if (taken.outcome == platform::InstanceLock::Outcome::Failed) return lockUnusable(lockPath, taken.error);
    if (taken.outcome == platform::InstanceLock::Outcome::Held) {
      const long long pid = static_cast<long long>(taken.holderPid);
      if (adSelfTest) {
        std::printf("[ad-selftest] REFUSING TO RUN: a node is already running (PID %lld).\n", pid);
        std::printf("[ad-selftest] This test signs in as the device, and the device's\n");
        std::printf("[ad-selftest] refresh token is single-use and rotates. Two processes\n");
        std::printf("[ad-selftest] sharing it makes the server revoke the device -- which\n");
        std::printf("[ad-selftest] happened once already. Stop the node first, or use\n");
        std::printf("[ad-selftest] --ad-selftest --offline, which needs no credentials.\n");
        std::fflush(stdout);
        return 2;
      }
      // This start does not run: a caller (a service manager, a script) must
      // not read it as a node that started and ended well.
      std::printf("[SingleInstance] Another tarnwick Node instance is already running (PID: %lld). Exiting...\n", pid);
      std::fflush(stdout);
      return 1;
    }
  }

  // 10-12. The log.
  Logger::init("tarnwick Node");
  {
    std::string logPath = Logger::getLogFilePathStd();
    std::string::size_type cut = logPath.find_last_of("/\\");
    std::string folder = cut == std::string::npos ? std::string() : logPath.substr(0, cut + 1);
    UpdateSignature::setEpochStorePath(folder + "update_key_epoch");
  }
  // From here a SIGTERM, SIGINT or SIGHUP ends the event loop (at once, or as
  // soon as it runs) instead of the process, so the shutdown below runs; one
  // that comes while the start still loads is answered at once too.
  quitEventLoopOnStopSignals(app, [] { releaseInstanceLocks(); });
  Logger::log(Logger::INFO, "=== Starting tarnwick Desktop Node Process ===", __FILE__, __LINE__);
  // A settings file Qt cannot read is moved aside now, before anything reads it.
  node_settings::checkAtStart(SecureStore::sealedValueRule());

  // 13. Update probation.
  if (!adSelfTest) {
    UpdateHealth::setReleaseInstanceLock([] { releaseInstanceLocks(); });
    if (UpdateHealth::onStartup(kVersion) == 1) {
      Logger::flush();
      return 0;
    }
  }

  // 14-18. Environment, options, remote log, crash uploads, configuration.
  Logger::logEnvironmentDetails();
  StartupOptions opts = parseStartupOptions(argc, argv);
  settlePublicUrl(opts);
  Logger::setSignalingUrl(opts.signalingUrl.toStdString());
  Logger::setRemoteLoggingEnabled(opts.remoteLog);
  Logger::setRemoteContext(kVersion, "");
  CrashReport::uploadPendingInBackground(opts.apiUrl.toStdString());
  NodeConfig config = buildNodeConfig(opts);

  // 19-21. The node, while the jobs are read.
  JobsReadAhead jobsRead;
  PrinterNodeApp* node = new PrinterNodeApp(config);
  Logger::setRemoteContext(kVersion, node->shopcode());
  applyEnrolShopcode(opts, *node);

  // 22. The sponsored-page self-test: the node is never started.
  if (adSelfTest) {
    const int code = runAdSelfTest(*node, config, offline, hasArg(argc, argv, "--print", 1));
    delete node;
    return code;
  }

  jobsRead.join();

  int rc = 0;
  const char* const notStarted = "[Shutdown] asked to stop during the start; the node is not started";
  if (stopRequestedDuringStart()) {
    // The window (and its load of the jobs) is not built.
    Logger::log(Logger::INFO, notStarted, __FILE__, __LINE__);
    node->stop();
  } else {
    // 23. The window.
    PrinterNodeMainWindow window(config);
    node->setMainWindow(&window);
    window.setNodeApp(node);

    // 24. Command-line sign-in.
    if (!opts.setupLogin.isEmpty() && !opts.setupCode.isEmpty()) {
      QString refusal, reason;
      int status = 0;
      if (node->claimWithPhone(opts.setupLogin, opts.setupCode, QString(), opts.takeoverShopcode, &refusal, nullptr,
                               &reason, &status)) {
        Logger::log(Logger::INFO, "[Setup] enrolled from the command line; this printer is online", __FILE__, __LINE__);
      } else {
        QString why = reason.isEmpty() ? QStringLiteral("status %1").arg(status) : reason;
        Logger::log(Logger::WARN, QStringLiteral("[Setup] command-line setup refused (%1): %2").arg(why, refusal),
                    __FILE__, __LINE__);
      }
    }

    // 25-26. Run, unless a stop request came during the start.
    if (stopRequestedDuringStart()) {
      Logger::log(Logger::INFO, notStarted, __FILE__, __LINE__);
    } else {
      node->start();
      window.show();
      rc = app.exec();
      Logger::log(Logger::INFO, QStringLiteral("[Shutdown] the event loop ended (code %1); stopping the node").arg(rc),
                  __FILE__, __LINE__);
    }

    // Shutdown: stop the node, then destroy the window, then delete the node.
    node->stop();
    Logger::log(Logger::INFO, "[Shutdown] node stopped; closing the window", __FILE__, __LINE__);
  }
  Logger::log(Logger::INFO, "[Shutdown] window closed; deleting the node", __FILE__, __LINE__);
  delete node;
  Logger::log(Logger::INFO, QStringLiteral("[Shutdown] done; exiting with code %1").arg(rc), __FILE__, __LINE__);
  Logger::flush();
  return rc;
}
