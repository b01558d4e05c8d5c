#include "window/main_window.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "health/node_health.h"
#include "jobs/job_card_rules.h"
#include "jobs/job_status.h"

PrinterNodeMainWindow::PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent)
    : QMainWindow(parent), config_(config) {
  setWindowTitle(QStringLiteral("tarnwick Node"));
  resize(900, 600);
  // The printer list is kept for the window's layout to place; not shown yet.
  printerList = new QListWidget(this);
  printerList->hide();
  connect(this, &PrinterNodeMainWindow::printerAvailabilitySignal, this,
          &PrinterNodeMainWindow::applyPrinterAvailability, Qt::QueuedConnection);
  startHealthLog();
  if (!holdPrinterStartsForTest.load()) {
    QTimer::singleShot(1500, this, [this] { checkPrinterAvailability(); });
    startPrinterChangeWatch();
    startPrinterStateReports();
  }
}

std::atomic<bool> PrinterNodeMainWindow::holdPrinterStartsForTest{false};

PrinterNodeMainWindow::~PrinterNodeMainWindow() {
  unwirePrinterSwitch();
  // The change wait ends within a poll once the flag is down; the probe
  // workers and the report sender end by themselves. None may outlive us.
  watchRunning.store(false);
  printerThreads.stopAndJoin();
}

void PrinterNodeMainWindow::setNodeApp(PrinterNodeApp* app) {
  app_ = app;
  wirePrinterSwitch();
}

void PrinterNodeMainWindow::notifyFileReceived(const std::string&, const std::string&,
                                               const std::vector<unsigned char>&, double, const std::string&,
                                               const std::string&, const std::string&, bool) {}
void PrinterNodeMainWindow::notifyConnectionState(bool, const std::string&) {}
void PrinterNodeMainWindow::notifyStagedPaymentRecheck() {}
void PrinterNodeMainWindow::notifyJobCollected(QString) {}
void PrinterNodeMainWindow::notifyJamRemedyRequested(QString, QString, QString) {}
void PrinterNodeMainWindow::notifyStagedEdit(QString, QString, double) {}
void PrinterNodeMainWindow::notifyStagedDelete(QString) {}
void PrinterNodeMainWindow::notifyPaymentConfirmed(QStringList) {}

void PrinterNodeMainWindow::handleManualDuplexContinue(const QString&) {}
void PrinterNodeMainWindow::requestQueueBroadcast() {}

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

void PrinterNodeMainWindow::startHealthLog() {
  if (healthTimer_) return;
  healthTimer_ = new QTimer(this);
  healthTimer_->setInterval(60000);
  connect(healthTimer_, &QTimer::timeout, this, &PrinterNodeMainWindow::healthTick);
  healthTimer_->start();
}

void PrinterNodeMainWindow::healthTick() {
  const std::int64_t uptime = uptimeClock ? uptimeClock() : processUptimeMs();
  if (!healthLineDue(uptime, lastHealthLineMs_)) return;
  lastHealthLineMs_ = uptime;
  // The node's and the window's own books join the list as they are built.
  std::vector<HealthCounter> counters = fileHealthCounters();
  Logger::log(Logger::INFO, formatHealthLine(uptime, readProcessHealth(), counters), __FILE__, __LINE__);
}
