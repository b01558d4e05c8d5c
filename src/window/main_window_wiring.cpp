// What the screens' controls reach: the connections made once the pages
// exist, and the handlers that do more than forward.
#include <QComboBox>
#include <QGroupBox>
#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QWidget>

#include "core/printer_node_app.h"
#include "foundation/logger.h"
#include "health/node_telemetry.h"
#include "window/main_window.h"
#include "window/print_job_model.h"

void PrinterNodeMainWindow::connectUiSignals() {
  using W = PrinterNodeMainWindow;
  connect(accountButton, &QPushButton::clicked, this, &W::handleAccountButton);
  connect(copyLinkButton, &QPushButton::clicked, this, &W::handleCopyShopUrl);
  connect(printQrButton, &QPushButton::clicked, this, &W::handlePrintQr);
  connect(settingsButton, &QPushButton::clicked, this, &W::handleShowSettings);
  connect(settingsBackButton, &QPushButton::clicked, this, &W::handleShowDashboard);
  connect(showHistoryButton, &QPushButton::clicked, this, &W::handleShowHistory);
  connect(historyBackButton, &QPushButton::clicked, this, &W::handleShowDashboard);
  connect(historySearchEdit, &QLineEdit::textChanged, this, &W::handleHistorySearch);
  connect(clearHistoryButton, &QPushButton::clicked, this, &W::handleClearHistory);
  connect(waitingTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { handleWaitingSelectionChanged(); });
  connect(waitingTable, &QTableView::doubleClicked, this, &W::handleWaitingDoubleClicked);
  connect(printNowButton, &QPushButton::clicked, this, &W::handlePrintSelected);
  connect(deleteJobButton, &QPushButton::clicked, this, &W::handleDeleteSelected);
  connect(clearQueueButton, &QPushButton::clicked, this, &W::handleClearQueue);
  // The banners carry their subject's token, read at the click; a stale or
  // empty one changes nothing.
  auto jamToken = [this] { return jamBanner->property("jamToken").toString(); };
  auto reprintToken = [this] { return reprintBanner->property("reprintToken").toString(); };
  connect(jamReprintButton, &QPushButton::clicked, this, [this, jamToken] { reprintJammedJob(jamToken()); });
  connect(jamRefundButton, &QPushButton::clicked, this, [this, jamToken] { refundJammedJob(jamToken()); });
  connect(jamKeepChargeButton, &QPushButton::clicked, this, [this, jamToken] { keepJamChargeAnyway(jamToken()); });
  connect(reprintApproveButton, &QPushButton::clicked, this,
          [this, reprintToken] { approveFreeReprint(reprintToken()); });
  connect(reprintDeclineButton, &QPushButton::clicked, this,
          [this, reprintToken] { declineFreeReprint(reprintToken()); });
  connect(completedTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { handleCompletedSelectionChanged(); });
  connect(completedTable, &QTableView::doubleClicked, this, &W::handleCompletedDoubleClicked);
  connect(historyTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { handleHistorySelectionChanged(); });
  connect(historyTable, &QTableView::doubleClicked, this, &W::handleHistoryDoubleClicked);
  // A check asked for by the user, never a silent one.
  connect(checkUpdatesButton, &QPushButton::clicked, this, [this] { handleCheckForUpdates(false); });
  connect(openLogButton, &QPushButton::clicked, this, &W::handleOpenLogFile);
  connect(clearLogsButton, &QPushButton::clicked, this, &W::handleClearLogs);
  connect(fixSpoolerButton, &QPushButton::clicked, this, &W::handleFixSpooler);
  // The box is read where a job arrives; the idle card says when it turns jobs away.
  connect(autoPrintCheck, &QCheckBox::toggled, activeJobStatePill, [this] { refreshIdleCard(); });
}

void PrinterNodeMainWindow::handleAccountButton() {
  if (!nodeApp) return;
  const int activation = nodeApp->activation();
  if (activation == 1 || activation == 2)
    signOutPrinter();
  else
    runFirstRunSetup();
}

namespace {
bool isCollected(const QString& status) { return status.compare(QLatin1String("COLLECTED"), Qt::CaseInsensitive) == 0; }

// The job's status as its finished or history row shows it now (empty: no row).
QString shownStatus(const PrintJobModel* completed, const PrintJobModel* history, const QString& token) {
  for (const PrintJobModel* m : {completed, history}) {
    if (!m) continue;
    for (const PrintJobRecord& r : m->jobs())
      if (r.token == token) return r.status;
  }
  return QString();
}
}  // namespace

void PrinterNodeMainWindow::handleMarkCollected() {
  if (!completedTable || !completedModel) return;
  QItemSelectionModel* selection = completedTable->selectionModel();
  if (!selection || !selection->hasSelection()) {
    QMessageBox::information(this, QStringLiteral("Mark collected"),
                             QStringLiteral("Select a finished job first, then press Mark collected."),
                             QMessageBox::Ok);
    return;
  }
  const int row = selection->currentIndex().row();
  if (row < 0 || row >= completedModel->rowCount()) return;
  const PrintJobRecord* job = completedModel->jobAt(row);
  if (!job || job->token.isEmpty()) return;
  const QString token = job->token;
  const bool wasCollected = isCollected(job->status);
  markJobCollected(token);
  // Only a job that was closed out just now counts: an unprinted or already
  // collected one is left as it was, and so are its reprint holds.
  if (wasCollected || !isCollected(shownStatus(completedModel, historyModel, token))) return;
  NodeTelemetry::Fields fields;
  fields.outcome = "ok";
  NodeTelemetry::report("job_collected", fields, false);
  recheckReprintHolds(token);
}

void PrinterNodeMainWindow::handleKeepAwakeToggled(bool on) {
  // Stored first, so a pulse that starts now already sees the choice.
  QSettings prefs(QStringLiteral("tarnwick"), QStringLiteral("Preferences"));
  prefs.setValue(QStringLiteral("keepPrinterAwake"), on);
  prefs.sync();
  setKeepPrinterAwake(on);
}

void PrinterNodeMainWindow::handleDirectPrintToggled(bool on) {
  // Read by the next print when it starts; nothing changes now.
  QSettings prefs(QStringLiteral("tarnwick"), QStringLiteral("Preferences"));
  prefs.setValue(QStringLiteral("directPrint"), on);
}

void PrinterNodeMainWindow::showPrinterNumberOf(const QString& printerName) {
  if (!printerNumberSpin) return;
  const bool wasBlocked = printerNumberSpin->blockSignals(true);
  const bool wasSyncing = syncingPrinterNumber;
  syncingPrinterNumber = true;
  printerNumberSpin->setValue(printerRegistry.snapshot().numbers.value(printerName, 0));
  syncingPrinterNumber = wasSyncing;
  printerNumberSpin->blockSignals(wasBlocked);
}

void PrinterNodeMainWindow::storePrinterNumber(int number) {
  if (syncingPrinterNumber || !printerNumberCombo) return;
  if (!settingsPage || !pageStack || pageStack->currentWidget() != settingsPage) {
    TW_LOG(WARN, QStringLiteral("[Printers] ignored a printer-number change to %1 that did not come from the "
                                "Settings page")
                     .arg(number)
                     .toStdString());
    return;
  }
  const QString name = printerNumberCombo->currentText();
  if (name.isEmpty() || number == printerRegistry.snapshot().numbers.value(name, 0)) return;
  assignPrinterNumber(name, number);
}
