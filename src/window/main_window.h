#pragma once
#include <QHash>
#include <QMainWindow>
#include <QString>
#include <QJsonObject>
#include <QTimer>
#include <QtGlobal>

#include <cstdint>
#include <functional>

#include "core/node_config.h"
#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "payments/staged_jobs.h"
#include "pipeline/print_queue.h"
#include "refunds/auto_refund.h"
#include "refunds/jam_remedy.h"
#include "window/active_job.h"
#include "window/print_job_model.h"

// The node's control panel. This build shows an empty window and, of what
// the node core tells it, acts only on the service's directives on a job; it
// keeps the active-job card and what each job's phone was last told.
class PrinterNodeMainWindow : public QMainWindow, public NodeEvents {
  Q_OBJECT
 public:
  explicit PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent = nullptr);
  ~PrinterNodeMainWindow() override;

  void setNodeApp(PrinterNodeApp* app);

  void notifyFileReceived(const std::string& jobId, const std::string& fileName,
                          const std::vector<unsigned char>& bytes, double amount, const std::string& printSettings,
                          const std::string& owner, const std::string& intakeDigest, bool staged) override;
  void notifyConnectionState(bool connected, const std::string& text) override;
  void notifyStagedPaymentRecheck() override;
  void notifyJobCollected(QString jobId) override;
  void notifyJamRemedyRequested(QString jobId, QString remedy, QString pages) override;
  void notifyStagedEdit(QString jobId, QString printSettings, double amount) override;
  void notifyStagedDelete(QString jobId) override;
  void notifyPaymentConfirmed(QStringList jobIds) override;
  std::string getAvailablePrintersJsonString() override;
  void broadcastPrinterAvailability() override;
  void handleManualDuplexContinue(const QString& jobId) override;
  void requestQueueBroadcast() override;

  // The percent a job-status message to the job's phone carries. cardStatus is
  // the word shown and sent for it ("PAUSED" for a printing job while the card
  // holds for the paper turn); ownsCard: the card is idle or shows this job.
  // Remembers what each unfinished job's phone was told, so that a job without
  // the card keeps its own last percent instead of borrowing another's bar.
  int notePhonePercent(const QString& token, const QString& status, const QString& cardStatus, bool ownsCard);

  // --- Server directives (qt_gui_server.cpp) ------------------------------------
  // Any thread: moves the directive to the GUI thread.
  void onServerDirective(QString token, QString serverState, QString directive) override;
  void applyServerDirective(const QString& token, const QString& serverState, const QString& directive);
  void closeDroppedCopy(PrintJobRecord record, const QString& serverState, bool paymentTimedOut);
  void reportHoldDecision(const PrintJobRecord& record, const char* choice, bool unanswered);
  void fillReportEvidence(PrinterNodeApp::JobReport& report, const QString& token, bool printed) const;
  // The service settles refunds: it is known to take job events.
  bool serverSettlesMoney() const;

  // --- What the directives use of the window's other parts ----------------------
  bool findJobRecord(const QString& token, PrintJobRecord* out) const;
  void saveJobToDatabase(const PrintJobRecord& record);
  void updateJobRow(const PrintJobRecord& record);
  void broadcastQueueUpdate();
  void pollStagedPayments();
  void refreshJamBanner();
  void broadcastJamState(const PrintJobRecord& record, const QString& status, const QString& error,
                         const QJsonObject& extras);
  void broadcastRefundState(const PrintJobRecord& record, const QString& status, const QString& error,
                            const QString& refundState, qint64 refundPaise, bool refundAuto, const QString& reason);
  QString refundPendingSentence() const;

 private:
  friend struct WindowTestAccess;

  // The window's one wall clock (epoch ms); tests replace it.
  qint64 nowMs() const;

  // The health line: a minute's tick that writes it when it is due.
  void startHealthLog();
  void healthTick();

  NodeConfig config_;
  PrinterNodeApp* app_ = nullptr;
  std::function<qint64()> wallClock;
  ActiveJobProgress activeJob;
  QHash<QString, int> lastPhonePercentByToken;
  QTimer* healthTimer_ = nullptr;
  std::int64_t lastHealthLineMs_ = -1;  // uptime of the last health line; -1: none yet
  std::function<std::int64_t()> uptimeClock;  // tests replace it

  // The window's books of jobs it holds (GUI thread only).
  PrintJobModel jobsModel;
  PrintQueueState printQueue;
  StagedBook stagedBook;
  JamHoldBook jamHolds;
  QString activeDocumentToken;  // the document now going to the printer
  QString progressJobToken;     // the job on the active-job card
  QString applyingRemoteDecisionId;
  bool remoteResultCarried = false;
  // The last paid job that failed to print, for its report's evidence.
  QString paidFailureToken;
  PrintOutcome paidFailureOutcome = PrintOutcome::printed;
  int paidFailurePagesOut = -1;
};
