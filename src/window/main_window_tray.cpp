// The window's housekeeping: the tray icon and its menu, the look, the
// connection pill, the maintenance buttons and keep-awake.
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <chrono>

#include "foundation/logger.h"
#include "health/node_health.h"
#include "health/node_telemetry.h"
#include "platform/spooler_repair.h"
#include "spooler/keep_awake.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

// In milliseconds, as QTimer wants it. setKeepPrinterAwake divides it by 60000 for its log line,
// so 180000 reads as 3 minutes; a value that is not a whole number of minutes would be logged
// rounded down.
constexpr int kKeepAwakeIntervalMs = 180000;

}  // namespace

// Without a system tray this returns before creating anything, so trayMenu and trayIcon are not
// set here and code that uses them has to allow for that.
void PrinterNodeMainWindow::setupSystemTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayMenu = new QMenu(this);
  // Shared by the menu entry and the icon click. showNormal() comes first because a hidden or
  // minimized window has to be on screen before it can be activated and raised.
  auto showWindow = [this] {
    showNormal();
    activateWindow();
    raise();
  };
  trayMenu->addAction(tr("Open Control Panel"), this, showWindow);
  trayMenu->addAction(tr("Set Up Printer"), this, [this] { runFirstRunSetup(); });
  trayMenu->addAction(tr("Clear stuck print queue"), this, [this] { handleFixSpooler(); });
  trayMenu->addAction(tr("Check for updates"), this, [this] { handleCheckForUpdates(false); });
  trayMenu->addSeparator();
  trayMenu->addAction(tr("Exit tarnwick"), this, [this] {
    // Set before quit(), so whatever runs while the application shuts down can already tell a real
    // exit from a mere closing of the window.
    quitting = true;
    QCoreApplication::quit();
  });
  QIcon icon = nodeIcon();
  if (icon.isNull()) icon = windowIcon();
  trayIcon = new QSystemTrayIcon(icon, this);
  trayIcon->setToolTip(tr("tarnwick \u2014 print service running"));
  // The icon does not take ownership of the menu; the menu lives on as a child of the window, as
  // the icon does.
  trayIcon->setContextMenu(trayMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this, [this, showWindow](QSystemTrayIcon::ActivationReason why) {
    // Other activation reasons, such as the right click that opens the context menu, must not
    // toggle the window.
    if (why != QSystemTrayIcon::Trigger && why != QSystemTrayIcon::DoubleClick) return;
    // Qt counts a minimized window as visible, so the second test is needed: a click then restores
    // the window instead of hiding it.
    if (isVisible() && !isMinimized())
      hide();
    else
      showWindow();
  });
  trayIcon->show();
}

void PrinterNodeMainWindow::applyDarkTheme() {
  // The cast yields null when there is no application object or it is not a widget application;
  // the style is then left alone.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(Ui::styleSheet());
}

void PrinterNodeMainWindow::handleConnectionStatus(bool connected, const QString&) {
  // Recorded before the pill is tested, so the state is kept even when the header has not been
  // built.
  serviceConnected = connected;
  if (!outletCodePill) return;
  outletCodePill->setProperty("pill", true);
  if (connected) {
    // The running node's code wins over the configured one, which serves only while there is no
    // node object.
    const std::string code = nodeApp ? nodeApp->shopcode() : config.shopcode;
    outletCodePill->setText(tr("CODE : %1").arg(QString::fromStdString(code)));
    outletCodePill->setToolTip(tr("Connected to the tarnwick service: customers send jobs with this outlet code."));
    Ui::setVariant(outletCodePill, "success");
  } else {
    outletCodePill->setText(tr("Offline"));
    outletCodePill->setToolTip(tr("Can't reach the tarnwick service; reconnecting by itself. Customers can't send "
                                  "jobs until it is back."));
    Ui::setVariant(outletCodePill, "danger");
  }
  refreshIdleCard();
}

void PrinterNodeMainWindow::handleFixSpooler() {
  if (QMessageBox::question(this, QStringLiteral("Clear stuck print queue"),
                            QStringLiteral("This will restart the CUPS print service and clear any stuck print "
                                           "files.\n\nThe system will ask for administrator permission. Continue?"),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  TW_LOG(INFO, "[FixSpooler] User initiated print queue cleanup and spooler restart...");
  // A steady clock, so a change of the system time during the repair cannot distort the reported
  // duration.
  const auto start = std::chrono::steady_clock::now();
  // The wait stays on this thread: the window is not to be used meanwhile.
  const std::string outcome = spoolerRepairRunner ? spoolerRepairRunner() : platform::runSpoolerRepair();
  // Telemetry knows four outcomes: a prompt that could not be shown failed.
  NodeTelemetry::reportSince("spooler_fix", outcome == "noprompt" ? "fail" : outcome, start, -1);
  // The outcome is a plain string: "ok" and "noprompt" get their own message, and whatever else
  // comes back, a declined permission request included, ends in the last branch.
  if (outcome == "ok") {
    TW_LOG(INFO, "[FixSpooler] CUPS print service restarted and stuck queue cleared successfully.");
    QMessageBox::information(
        this, QStringLiteral("Print queue cleared"),
        QStringLiteral("The print queue was cleared and the CUPS print service restarted successfully."));
  } else if (outcome == "noprompt") {
    TW_LOG(ERROR, "[FixSpooler] no administrator prompt could be shown (no polkit agent, or pkexec missing); nothing "
                  "was changed.");
    QMessageBox::warning(this, QStringLiteral("Could not clear the queue"),
                         QStringLiteral("No administrator prompt could be shown, so nothing was changed: this desktop "
                                        "has no polkit authentication agent running (or pkexec is not installed).\n\n"
                                        "Start the desktop's polkit agent and try again, or ask an administrator to "
                                        "run: sudo cancel -a -x; sudo systemctl restart cups"));
  } else {
    TW_LOG(ERROR, "[FixSpooler] Failed or cancelled print spooler fix.");
    QMessageBox::warning(this, QStringLiteral("Could not clear the queue"),
                         QStringLiteral("The fix did not complete. Make sure you approved the administrator "
                                        "permission request when the system prompted you."));
  }
  // Runs after a failed repair as well as a good one; only declining the first question skips it.
  handleRefreshPrinters();
}

void PrinterNodeMainWindow::handleOpenLogFile() {
  const QString path = Logger::getLogFilePath();
  if (QFile::exists(path)) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    return;
  }
  QMessageBox::information(this, QStringLiteral("Log file"), QStringLiteral("The log file has not been created yet."));
}

void PrinterNodeMainWindow::handleClearLogs() {
  if (QMessageBox::question(this, QStringLiteral("Clear logs"),
                            QStringLiteral("Are you sure? This will permanently delete the application logs."),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  Logger::clearLogs();
  QMessageBox::information(this, QStringLiteral("Logs cleared"), QStringLiteral("Logs cleared."));
}

// Safe to call repeatedly with the same value: the timer is created once, and start() on a running
// timer restarts it, so pulses never double up.
void PrinterNodeMainWindow::setKeepPrinterAwake(bool on) {
  if (!keepAwakeTimer) {
    keepAwakeTimer = new QTimer(this);
    // Each pulse gets a give-up callback of its own, because the pulse may outlive the timer tick
    // that started it.
    connect(keepAwakeTimer, &QTimer::timeout, this, [this] { sendKeepAwakePulse(keepAwakeGiveUp()); });
  }
  if (!on) {
    keepAwakeTimer->stop();
    TW_LOG(INFO, "[KeepAwake] OFF - the printer may sleep between customers");
    return;
  }
  keepAwakeTimer->start(kKeepAwakeIntervalMs);
  TW_LOG(INFO, QStringLiteral("[KeepAwake] ON - the printer will be given a no-print job every %1 minutes so it "
                              "does not enter power-save")
                   .arg(kKeepAwakeIntervalMs / 60000)
                   .toStdString());
  // The timer first fires a full interval after start(), so without this call the printer would
  // get its first pulse only after three minutes.
  sendKeepAwakePulse(keepAwakeGiveUp());
}

// Builds the callback that lets a pulse switch the feature off: it stores false in the preferences
// and unticks the box.
std::function<void()> PrinterNodeMainWindow::keepAwakeGiveUp() {
  // Called on the pulse's own thread, maybe after the window went: only the
  // application object is posted to, and the guard is read on the GUI thread.
  auto guard = std::make_shared<QPointer<PrinterNodeMainWindow>>(this);
  return [guard] {
    QObject* app = QCoreApplication::instance();
    // No application object means no event loop to post to, so the request is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [guard] {
          PrinterNodeMainWindow* w = guard->data();
          if (!w) return;
          // Written before the box is touched, so the stored choice is off even when the box is
          // missing or already unticked and emits nothing.
          QSettings(QStringLiteral("tarnwick"), QStringLiteral("Preferences"))
              .setValue(QStringLiteral("keepPrinterAwake"), false);
          // Unticking a ticked box emits toggled, which buildSettingsPage connects to
          // handleKeepAwakeToggled.
          if (w->keepAwakeCheck) w->keepAwakeCheck->setChecked(false);
        },
        Qt::QueuedConnection);
  };
}

void PrinterNodeMainWindow::startHealthLog() {
  // One timer per window: a second call changes nothing.
  if (healthTimer_) return;
  healthTimer_ = new QTimer(this);
  // This is only how often healthTick looks, once a minute; healthLineDue decides whether a line
  // is written.
  healthTimer_->setInterval(60000);
  connect(healthTimer_, &QTimer::timeout, this, &PrinterNodeMainWindow::healthTick);
  healthTimer_->start();
}

void PrinterNodeMainWindow::healthTick() {
  const std::int64_t uptime = uptimeClock ? uptimeClock() : processUptimeMs();
  if (!healthLineDue(uptime, lastHealthLineMs_)) return;
  // Moved on only when a line is due, so the ticks in between keep measuring from the last written
  // line.
  lastHealthLineMs_ = uptime;
  std::vector<HealthCounter> counters;
  if (nodeApp) counters = nodeApp->healthCounters();
  std::int64_t queueBytes = 0;
  for (const PendingPrint& p : printQueue.jobs) queueBytes += p.document.size();
  // The last field is true on the entries that hold bytes and false on those that hold plain
  // counts; a new entry must follow suit.
  const std::vector<HealthCounter> own = {
      {"staged", static_cast<std::int64_t>(stagedBook.jobs.size()), false},
      {"staged_bytes", stagedBook.bytesStaged(), true},
      {"queue", static_cast<std::int64_t>(printQueue.jobs.size()), false},
      {"queue_bytes", queueBytes, true},
      {"jams", static_cast<std::int64_t>(jamHolds.holds.size()), false},
      {"jam_bytes", jamHolds.bytesHeld(), true},
      {"claims", static_cast<std::int64_t>(claimPendingBook.items.size()), false},
      {"claim_bytes", claimPendingBook.bytesHeld(), true},
      // One entry per refund chain still running.
      {"refunds", static_cast<std::int64_t>(autoRefundAttempts.size()), false},
  };
  // The order in the line is fixed: the node's counters if there is a node, then the window's own,
  // then those about files.
  counters.insert(counters.end(), own.begin(), own.end());
  const std::vector<HealthCounter> files = fileHealthCounters();
  counters.insert(counters.end(), files.begin(), files.end());
  Logger::log(Logger::INFO, formatHealthLine(uptime, readProcessHealth(), counters), __FILE__, __LINE__);
}
