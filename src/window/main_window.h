#pragma once
#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QString>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/node_config.h"
#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "payments/staged_jobs.h"
#include "pipeline/print_queue.h"
#include "refunds/auto_refund.h"
#include "refunds/jam_remedy.h"
#include "foundation/thread_group.h"
#include "health/node_telemetry.h"
#include "pipeline/print_pipeline.h"
#include "printers/job_printer.h"
#include "printers/printer_availability.h"
#include "printers/printer_registry.h"
#include "printers/readiness_flap.h"
#include "window/active_job.h"
#include "window/print_job_model.h"

class QListWidget;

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

  // --- Printers: readiness, reports to the service, job printers, the owner's switch.
  void checkPrinterAvailability();
  void startReadinessProbe(bool sendNextAnswer);
  PrinterAvailabilityState probePrintersNow();
  PrinterAvailabilityState probeTargetPrinterNow();
  void sweepOtherPrinters(const QString& target);
  PrinterAvailabilityState freshReadinessForAnswer();
  PrinterAvailabilityState currentAvailability() const;
  void startPrinterChangeWatch();
  void printerChangeWatchLoop();
  void applyPrinterAvailability(bool ready, const QString& reason, const QString& printerName, bool jammed,
                                const QString& reasonCode);
  void sendAvailabilityNow();
  QJsonArray getAvailablePrintersJson();
  void printersReprobed(bool cameBack);
  QVector<PrinterOption> printerOptionsNow() const;
  void recordPrinterFacts(const QStringList& names, const QString& windowsDefault);
  PrinterFacts learnPrinterFacts(const QString& name);

  void startPrinterStateReports();
  void printerStateReportTick();
  void reportPrinterState(const PrinterAvailabilityState& state);
  void reportPrinterState();
  PrinterAvailabilityState serverStateFor(const PrinterAvailabilityState& state) const;
  void wirePrinterReport();

  JobPrinter jobPrinterFor(const PrintJobRecord& record);
  FreshJobPrinter freshJobPrinterFor(const PrintJobRecord& record, const PrinterAvailabilityState* targetState,
                                     bool probeAll);
  void noteStartPrinter(const QString& token, const FreshJobPrinter& printer);
  FreshJobPrinter takeStartPrinter(const PrintJobRecord& record);
  PrinterAvailabilityState jobPrinterState(const FreshJobPrinter& printer);
  void announcePrinterBlocked(const PrintJobRecord& record, const QString& reason, bool jammed);
  void refuseJobWithoutItsPrinter(const PrintJobRecord& record, const QByteArray& document, const JobPrinter& printer);
  void failDeadHeldJobs(const QString& reason, bool jammed, const FreshJobPrinter& printer);
  void applySwitchedOffKeys();
  void wirePrinterSwitch();
  void unwirePrinterSwitch();
  QSet<QString> switchedOffPrinterNames() const;
  void paintSwitchedOffRow(const QString& name);
  static QString printerSummaryRow(const QString& name, int number, bool ready, bool switchedOff);
  double getLearnedPrintSpeedMs(const QString& name);
  void updateLearnedPrintSpeedMs(const QString& name, double totalMs, int pages, int copies);

  // The printer list and the print queue as the printer code needs them.
  void applyPrinterList(const QStringList& names, const QString& defaultPrinter, const QStringList& reasons);
  void paintPrinterList(const QStringList& names, const QString& defaultPrinter, const QStringList& reasons);
  void handleRefreshPrinters();
  bool detectPrinterHardwareDuplex(const QString& name);
  void pumpPrintQueue();
  void releasePrinter();
  void retryJobsHeldForPrinter();
  bool settleUnprintedJob(const PrintJobRecord& record, const QByteArray& document, PrintOutcome outcome, int pagesOut,
                          const QString& sentence);
  void failHeldJobs(const QString& reason, bool jammed);
  bool freeReprintFailed(const QString& token, const QString& reason);

 signals:
  // One reading of a printer, from any thread; handled on the GUI thread.
  void printerAvailabilitySignal(bool ready, const QString& reason, const QString& printerName, bool jammed,
                                 const QString& reasonCode);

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

  // --- Printers (GUI thread unless marked).
  PrinterReadiness readPrinter(const QString& name);  // any thread; tests replace the reader
  void onWorker(std::function<void()> work, std::function<void()> ifNotStarted);
  std::function<PrinterReadiness(const QString&)> readinessReader;
  PrinterRegistry printerRegistry;
  QListWidget* printerList = nullptr;
  bool runningJamReprint = false;  // the document going to the printer is a jam reprint
  int sandboxVerdict = -1;
  QSet<QString> heldForPrinter;
  ClaimPendingBook claimPendingBook;
  std::mutex duplexMutex;
  QMap<QString, bool> duplexCache;  // duplex mutex

  PrinterProbeGate probeGate;
  int publishedReady = -1;
  QString publishedReason;
  QString publishedReasonCode;
  QString publishedPrinter;
  qint64 publishedAtMs = 0;
  bool printerJammed = false;
  ReadinessFlap readinessFlap;
  std::atomic<bool> sendNextAnswer{false};
  quint64 availabilitySeq = 0;
  std::atomic<bool> watchRunning{false};
  std::atomic<bool> sweeping{false};
  NodeTelemetry::ReadinessDebounce readinessTelemetry;
  int heldRetries = 0;

  QTimer* reportTimer = nullptr;
  PrinterStateHeartbeat reportHeartbeat;
  PrinterStateReportQueue reportQueue;
  qint64 lastReportMs = 0;
  bool printerListSeen = false;
  bool reportWired = false;

  QString startPrinterToken;
  FreshJobPrinter startPrinter;
  qint64 startPrinterAtMs = 0;
  QMap<QString, double> learnedSpeeds;

  // The probe workers, the report sender and the change watch; the destructor
  // ends the watch and waits for all of them.
  tw::ThreadGroup printerThreads;
  // Tests that drive the controller by hand keep the constructor from starting
  // the first probe, the change watch and the report timer.
  static std::atomic<bool> holdPrinterStartsForTest;
};
