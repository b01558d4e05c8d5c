#include "window/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <QDateTime>
#include <QIcon>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QMessageBox>
#include <QSettings>
#include <QSystemTrayIcon>

#include "core/printer_node_app.h"
#include "foundation/housekeeping.h"
#include "foundation/logger.h"
#include "foundation/secure_remove.h"
#include "health/node_health.h"
#include "jobs/job_card_rules.h"
#include "jobs/job_status.h"
#include "render/sandboxed_document.h"
#include "render/spare_workers.h"
#include "sponsored/ad_client.h"
#include "spooler/printer_service.h"
#include "updates/auto_updater.h"
#include "window/callback_gate.h"
#include "window/gui_watchdog.h"
#include "window/window_startup.h"
#include "window/main_window_shop.h"

QString nodeVersionText() { return QStringLiteral(TW_VERSION); }

QString updaterBaseUrl(const NodeConfig& config) {
  return QString::fromStdString(config.apiUrl.empty() ? apiOriginOf(config) : config.apiUrl);
}

// QIcon of a file name is never null, even for a file that is not there, so
// each file is tried by reading it; the built-in icon keeps the window and the
// tray from being blank.
QIcon nodeIcon() {
  for (const char* path : {"appicon.ico", "logo.png", ":/assets/logo.png"}) {
    const QString file = QString::fromLatin1(path);
    if (QImageReader(file).canRead()) return QIcon(file);
  }
  return QIcon();
}

QString outletLinkFor(const NodeConfig& config) {
  if (config.shopcode.empty()) return QString();
  return QString::fromStdString(buildShopUrl(config.publicUrl, config.host, config.frontendPort, config.shopcode));
}

PrinterNodeMainWindow::PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent)
    : QMainWindow(parent), config(config) {
  setWindowTitle(QStringLiteral("tarnwick v") + nodeVersionText());
  const QIcon icon = nodeIcon();
  if (!icon.isNull()) setWindowIcon(icon);
  resize(1200, 800);
  setMinimumSize(950, 650);
  // The node keeps serving while the window is hidden in the tray, so a box
  // shown then must not end it when it closes, as Qt would once its last
  // window is gone. The window ends the node itself when it closes for good.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  autoUpdater = new AutoUpdater(nodeVersionText(), updaterBaseUrl(config), this);

  setupUi();
  setupSystemTray();
  applyDarkTheme();

  qRegisterMetaType<unsigned long long>("size_t");
  qRegisterMetaType<unsigned long long>("std::size_t");
  qRegisterMetaType<unsigned long long>("quint64");

  progressTimer = new QTimer(this);
  connect(progressTimer, &QTimer::timeout, this, &PrinterNodeMainWindow::handleProgressTimerTick);

  auto* heartbeat = new QTimer(this);
  connect(heartbeat, &QTimer::timeout, this, &PrinterNodeMainWindow::noteGuiHeartbeat);
  heartbeat->start(1000);
  // The self-test of sponsored pages runs no event loop: a watchdog would
  // see a stall on every tick.
  if (QCoreApplication::arguments().contains(QStringLiteral("--ad-selftest"), Qt::CaseSensitive))
    TW_LOG(INFO, "[Watchdog] not armed: --ad-selftest runs no event loop, so every tick would report a stall that "
                 "is not one");
  else
    startGuiStallWatchdog();

  const bool printersHeld = holdPrinterStartsForTest.load();
  startsHeld = printersHeld;
  if (!printersHeld) {
    QTimer::singleShot(1500, this, [this] { checkPrinterAvailability(); });
    startPrinterChangeWatch();
    startPrinterStateReports();
  }
  {
    StartupPhase phase(QStringLiteral("sweepStaleTempArtifacts"), wallClock);
    sweepStaleTempArtifacts();
  }
  if (!printersHeld) {
    // Joined with the printer threads when the window goes.
    DeferredStartupCalls calls;
    calls.logDriverSettings = [] { logDevModeSizes(); };
    calls.verifySandbox = [] { return RenderWorker::runSandboxSelfTest(); };
    calls.restoreSpooling = [] { return restoreSpoolingOnPhysicalPrinters(); };
    startDeferredWorkers(printerThreads, sandboxVerdict, std::move(calls));
    // A document's count and its print each take a worker that is already
    // up, instead of waiting for one to start.
    spare_workers::keep(spare_workers::kMaxSpares);
  }

  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    TW_LOG(WARN, "[LIFECYCLE] aboutToQuit \xE2\x80\x94 this is an ORDERLY shutdown, not a crash");
    if (trayIcon) trayIcon->hide();
  });

  connect(this, &PrinterNodeMainWindow::fileReceivedSignal, this, &PrinterNodeMainWindow::handleFileReceived,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::jobCollectedSignal, this, &PrinterNodeMainWindow::markJobCollected,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::printerAvailabilitySignal, this,
          &PrinterNodeMainWindow::applyPrinterAvailability, Qt::QueuedConnection);

  startJamSweep();
  startStagedSweep();
  startHealthLog();

  connect(this, &PrinterNodeMainWindow::printerListSignal, this, &PrinterNodeMainWindow::applyPrinterList,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::jobStatusSignal, this, &PrinterNodeMainWindow::handleJobStatus,
          Qt::QueuedConnection);
  connect(this, &PrinterNodeMainWindow::connectionStatusSignal, this, &PrinterNodeMainWindow::handleConnectionStatus,
          Qt::QueuedConnection);

  if (!config.shopcode.empty()) {
    StartupPhase phase(QStringLiteral("updateQrCode"), wallClock);
    updateQrCode(outletLinkFor(config).toStdString());
  }
  {
    StartupPhase phase(QStringLiteral("loadPrinterNumbers"), wallClock);
    loadPrinterNumbers();
  }
  if (!printersHeld) {
    StartupPhase phase(QStringLiteral("handleRefreshPrinters"), wallClock);
    handleRefreshPrinters();
  }
  {
    StartupPhase phase(QStringLiteral("loadJobsFromDatabase"), wallClock);
    loadJobsFromDatabase();
  }

  QTimer::singleShot(30000, this, [this] { handleCheckForUpdates(true); });
  auto* updateTimer = new QTimer(this);
  connect(updateTimer, &QTimer::timeout, this, [this] { handleCheckForUpdates(true); });
  updateTimer->start(21600000);
  TW_LOG(INFO, "[AutoUpdater] automatic checks ON - at startup, then every 6 hours");
}

std::atomic<bool> PrinterNodeMainWindow::holdPrinterStartsForTest{false};

PrinterNodeMainWindow::~PrinterNodeMainWindow() {
  {
    // A print step waiting for the paper turn gives up, so the gate can close.
    std::lock_guard<std::mutex> lk(paperTurnMutex);
    paperTurnsClosing = true;
  }
  paperTurnChanged.notify_all();
  if (spoolGate) spoolGate->close();
  if (refundGate) refundGate->close();
  unwirePrinterSwitch();
  clearPrintedCopies(true);
  if (trayIcon) {
    trayIcon->hide();
    delete trayIcon;
    trayIcon = nullptr;
  }
  // The change wait ends within a poll once the flag is down; the probe
  // workers and the report sender end by themselves, and the deferred
  // start-up workers wake from their waits. None may outlive us.
  watchRunning.store(false);
  printerThreads.stopAndJoin();
  releaseAdClient();
}

void PrinterNodeMainWindow::setNodeApp(PrinterNodeApp* app) {
  nodeApp = app;
  // A node handed over already connected has told its news to nobody.
  serviceConnected = app && app->signallingConnected();
  wirePrinterSwitch();
  closeOutJamsLostToRestart();
  closeOutJobsCutOffByRestart();
  resumePendingRefunds();
  applyActivationState();
  wireAutoUpdater();
  if (app && app->activation() == 0 && !startsHeld)
    // Asked again when it fires: a command-line enrolment running meanwhile
    // may have signed the printer in, and then there is nothing to set up.
    QTimer::singleShot(600, this, [this] {
      if (nodeApp && nodeApp->activation() == 0) runFirstRunSetup();
    });
  startAdClient();
}

void PrinterNodeMainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (placedOnScreen) return;
  placedOnScreen = true;
  fitToScreen();
  // The frame is known only once the window manager has framed the window.
  for (int ms : {50, 400, 1500}) QTimer::singleShot(ms, this, [this] { fitToScreen(); });
}

void PrinterNodeMainWindow::fitToScreen() {
  if (isMaximized() || isFullScreen() || !isVisible()) return;
  // Drawing off screen there is no desktop to fit, only the platform's stand-in size.
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QScreen* screen = windowHandle() ? windowHandle()->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QRect frame = frameGeometry();
  const QRect client = geometry();
  if (available.contains(frame)) return;
  const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                         frame.bottom() - client.bottom());
  const QRect fitted = openingGeometry(size(), minimumSize(), available, margins);
  TW_LOG(INFO, QStringLiteral("[Window] opened within the screen's free area: %1x%2 at %3,%4 (free %5x%6)")
                   .arg(fitted.width())
                   .arg(fitted.height())
                   .arg(fitted.x())
                   .arg(fitted.y())
                   .arg(available.width())
                   .arg(available.height())
                   .toStdString());
  setGeometry(fitted);
}

void PrinterNodeMainWindow::closeEvent(QCloseEvent* event) {
  if (quitting || !trayIcon || !trayIcon->isVisible()) {
    // No tray to keep running in: closing the window is the owner's Quit.
    event->accept();
    QCoreApplication::quit();
    return;
  }
  if (!closeNoticeShown) {
    closeNoticeShown = true;
    QMessageBox box(QMessageBox::Information, QStringLiteral("Still running in the background"),
                    QStringLiteral("The print service keeps running after you close this window, so customers' jobs "
                                   "still print. You can reopen it from the icon in the taskbar notification area."),
                    QMessageBox::Ok, this);
    const QIcon icon = nodeIcon();
    if (!icon.isNull()) box.setWindowIcon(icon);
    box.exec();
  }
  hide();
  event->ignore();
}

// --- What the node core tells the window: each hands its work to the GUI thread.
void PrinterNodeMainWindow::notifyConnectionState(bool connected, const std::string& text) {
  emit connectionStatusSignal(connected, QString::fromStdString(text));
}
void PrinterNodeMainWindow::notifyActivationChanged(bool, std::string) {
  QMetaObject::invokeMethod(this, [this] { applyActivationState(); }, Qt::QueuedConnection);
}


qint64 PrinterNodeMainWindow::nowMs() const {
  return wallClock ? wallClock() : QDateTime::currentMSecsSinceEpoch();
}

int PrinterNodeMainWindow::notePhonePercent(const QString& token, const QString& status, const QString& cardStatus,
                                            bool ownsCard) {
  const JobPhase phase = jobPhase(status);
  int cardPercent = -1;
  if (ownsCard && !activeJob.token.isEmpty() && activeJob.estimateMs > 0) cardPercent = activeJob.percentAt(nowMs());
  const int last = lastPhonePercentByToken.value(token, -1);
  const int result = phonePercentFor(ownsCard, phase, cardPercent, last);

  if (ownsCard) {
    if (phase == JobPhase::Succeeded || phase == JobPhase::Failed) {
      activeJob.lastPhonePercent = result;
      // A failed job the card was pacing keeps the word the card showed.
      activeJob.lastPhoneStatus = (phase == JobPhase::Failed && cardPercent >= 0) ? cardStatus : status;
    } else if (cardPercent >= 0) {
      activeJob.lastPhonePercent = result;
      activeJob.lastPhoneStatus = cardStatus;
    }
  }

  if (jobIsFinished(status)) {
    lastPhonePercentByToken.remove(token);
  } else {
    // Bounded: a book that grew past 64 jobs starts again.
    if (lastPhonePercentByToken.size() > 64) lastPhonePercentByToken.clear();
    lastPhonePercentByToken.insert(token, result);
  }
  return result;
}

void PrinterNodeMainWindow::startGuiStallWatchdog() { ::startGuiStallWatchdog(); }
void PrinterNodeMainWindow::noteGuiHeartbeat() { ::noteGuiHeartbeat(); }
