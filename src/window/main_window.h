#pragma once
#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QIcon>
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
#include <condition_variable>
#include <memory>
#include <set>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/node_config.h"
#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "payments/staged_jobs.h"
#include "pipeline/print_queue.h"
#include "refunds/auto_refund.h"
#include "refunds/jam_remedy.h"
#include "reconcile/remote_decision.h"
#include "reprints/free_reprint.h"
#include "reprints/reprint_flow.h"
#include "foundation/thread_group.h"
#include "health/node_telemetry.h"
#include "pipeline/print_pipeline.h"
#include "printers/job_printer.h"
#include "spooler/spool_pass.h"
#include "printers/printer_availability.h"
#include "printers/printer_registry.h"
#include "printers/readiness_flap.h"
#include "window/active_job.h"
#include "window/print_job_model.h"
#include "updates/update_policy.h"

class AdClient;
namespace platform {
class SleepNotice;
}
struct WindowCallbackGate;
class AutoUpdater;
class HistorySearchFilter;
class QCheckBox;
class QCloseEvent;
class QShowEvent;
class QComboBox;
class QDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QSystemTrayIcon;
class QTableView;
class QModelIndex;
class QPoint;

// The node's version as the window shows it (the title, Diagnostics, About).
QString nodeVersionText();

// The base URL the updater is given: the API URL when set, else the API
// origin the node core derives from the signalling URL. Never the signalling
// URL itself, from which no manifest address can be made.
QString updaterBaseUrl(const NodeConfig& config);

// A fetch failure as the owner reads it: an HTTP call's name and a library's
// error number ("HttpSendRequest failed (libcurl error 52)") become what
// happened ("the service closed the connection without an answer").
QString plainFetchFailure(const QString& text);

// The outlet's link: empty without a shop code; else the public URL, "/" and
// the code; else "http://host:frontendPort/code". Neither trimmed nor escaped.
QString outletLinkFor(const NodeConfig& config);
// The window's and the tray's icon: "appicon.ico", else "logo.png" in the
// working folder when readable, else the icon built into the program.
QIcon nodeIcon();

// The learned milliseconds per sheet a spool tracking is given: "speed_" and
// the printer name lower-cased then trimmed ("default" for no name), in the
// "PrinterTimings" settings; 0.0 when nothing was learned.
double storedSheetMs(const QString& printerName);

// What the idle active-job card can know of what stops a job from printing.
struct IdleCardFacts {
  bool nodeKnown = false;  // a node was handed to the window
  int activation = 1;      // the node's: 0 not serving, 1 serving, 2 suspended account
  bool connected = true;   // the service's connection
  bool printServiceAnswered = true;  // CUPS answered the last printer list
  int printers = -1;       // physical printers of the last list; -1 before one
  PrinterAvailabilityState availability;  // the outlet's printer as published
  QString jobsGoTo;        // while it is down, the printer the jobs left to the node go to; empty when none
  bool colourJobsWait = false;  // and no printer takes colour jobs meanwhile
  bool autoPrint = true;   // "Print each job as soon as it arrives"
  QString queueHold;       // why the print queue holds its jobs; empty when it does not
  QString waitingOrder;    // the first waiting job that waits for something, as the owner knows it
  JobRowNote waiting;      // what that job waits for (its status then its whole reason)
  int waitingCount = 0;    // jobs that wait for something
};
// The idle card's state pill, its colour variant and the hint beside it: the
// first thing that stops a job and what the owner can do, else "Ready".
struct IdleCardWords {
  QString pill;
  const char* variant = "success";
  QString hint;
};
IdleCardWords idleCardWords(const IdleCardFacts& facts);

// The node's control panel: its class, start-up and widget tree. Its parts
// (printers, job flow, tables, tray) live in files of their own.
class PrinterNodeMainWindow : public QMainWindow, public NodeEvents {
  Q_OBJECT
 public:
  explicit PrinterNodeMainWindow(const NodeConfig& config, QWidget* parent = nullptr);
  ~PrinterNodeMainWindow() override;

  void setNodeApp(PrinterNodeApp* app);

  // The sponsored-pages choice ("Node" settings, "adsEnabled", default off).
  bool adsEnabled() const;
  void setAdsEnabled(bool on);
  // One sponsored PDF page (its first page) on the default or first physical
  // printer, under the print mutex; any thread (qt_gui_ads.cpp).
  bool printAdPage(const unsigned char* data, std::size_t length, const QString& jobName);
  // A customer's job has finished: the sponsored-page client may follow it.
  void noteJobFinishedForAds(const QString& owner, const QString& token, bool failed);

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
  void notifyActivationChanged(bool active, std::string text) override;
  bool hasMoneyInFlight() const override;
  void notifyReprintRequested(const std::string& jobId, const std::string& pages,
                              const std::vector<unsigned char>& bytes, const std::string& docCheck) override;
  void rebroadcastReprintStates() override;
  void rebroadcastJamStates() override;
  bool retainedCopyFor(const std::string& jobId, std::vector<unsigned char>* bytes, std::string* docCheck) override;
  RetainedReprintResult reprintFromRetainedCopy(const std::string& jobId, const std::string& pages) override;
  void applyRemoteDecisions(std::vector<RemoteDecision> decisions) override;
  void takeFileReceived(const std::string& jobId, const std::string& fileName, std::vector<unsigned char>& bytes,
                        double amount, const std::string& printSettings, const std::string& owner,
                        const std::string& intakeDigest, bool staged) override;

  // --- The constructor's start-up calls (tray, theme, watchdog, printer
  // numbers, the jobs database, the screens' wiring), keep-awake, the account
  // and activation views, and the job status and removal the core reports.
  void setupSystemTray();
  void applyDarkTheme();
  void startGuiStallWatchdog();
  void loadPrinterNumbers();
  void loadJobsFromDatabase();
  void connectUiSignals();
  void setKeepPrinterAwake(bool on);
  // Switches keep-awake off from any thread; nothing once the window is gone.
  std::function<void()> keepAwakeGiveUp();
  void refreshAccountBadge();
  void applySignedInVisibility();
  void applyActivationState();
  void updateQrCode(const std::string& url);
  // Shares the sidebar's height (the last seen when -1) so every card shows
  // without scrolling: the QR code first gets 4 px a module, then the printers
  // list its rows (it scrolls inside itself down to one), then the code the
  // rest, up to its largest.
  void fitSidebar(int sidebarHeight = -1);
  // The printers list's height for its rows, as far as the sidebar has room.
  void showPrinterListHeight(int wanted);
  void runFirstRunSetup();
  void signOutPrinter();
  void handlePrintQr();
  // The account panel and sign-in (main_window_shop.cpp, sign_in_dialogs.cpp).
  void adoptEnrolledShop(const QString& shopName, const QString& email);
  bool runEnrolmentCodeDialog(QWidget* parent);
  // sent: the poster reached the printer (a failure then is the printer's).
  void handlePosterResult(const QString& printerName, const QString& error, bool sent = true);
  void wireAutoUpdater();
  // What may hold an update back (GUI thread only).
  NodeWorkSnapshot updateWorkSnapshot() const;
  void startAdClient();
  void startStagedSweep();
  void startJamSweep();
  void closeOutJamsLostToRestart();
  // Jobs the last run left printing: CUPS says how each one's job ended.
  void closeOutJobsCutOffByRestart();
  // What a spool tracker publishes reaches notifyJobStatus while the window lives.
  std::function<void(const PrintJob&)> spoolStatusCallback();
  // The gate the spool trackers' and the pipeline's calls into the window pass.
  void openSpoolGate();
  void resumePendingRefunds();
  void startReprintSweep();
  // --- Upkeep of the free-reprint flow (reprint_upkeep.cpp), GUI thread.
  void sweepReprintHolds();
  void watchMachineSleep();
  bool expireReprintHold(const QString& token);
  void endReprintHoldsOnSignOut();
  void endHeldFreeReprints();
  void clearRetentionForSuspend();
  void clearPrintedCopies(bool log);
  void markJobCollected(const QString& token);
  void handleProgressTimerTick();
  void noteGuiHeartbeat();

  // --- The screens' controls (the tables' handlers, the banners' decisions).
  void handleWaitingSelectionChanged();
  void handleCompletedSelectionChanged();
  void handleHistorySelectionChanged();
  void handleWaitingDoubleClicked(const QModelIndex& index);
  void handleCompletedDoubleClicked(const QModelIndex& index);
  void handleHistoryDoubleClicked(const QModelIndex& index);
  void handleWaitingContextMenu(const QPoint& pos);
  void handleAccountButton();
  void handleMarkCollected();
  void showPrinterNumberOf(const QString& printerName);
  void storePrinterNumber(int number);
  void handleKeepAwakeToggled(bool on);
  void handleDirectPrintToggled(bool on);
  void assignPrinterNumber(const QString& printerName, int number);
  void reprintJammedJob(const QString& token);
  void refundJammedJob(const QString& token);
  void keepJamChargeAnyway(const QString& token);
  void approveFreeReprint(QString token);
  void declineFreeReprint(QString token);
  void recheckReprintHolds(const QString& token);

  // --- Job tables, job arrival and the print queue.
  // The short form: no token, owner or digest; not staged.
  void notifyFileReceived(const std::string& fileName, const std::vector<unsigned char>& bytes, double amount,
                          const std::string& printSettings);
  void updateStatisticsPanel();
  void printJobFile(const QString& path, bool interactive);
  void saveJobFileAs(const QString& path, const QString& suggestedName);
  void broadcastPrintFailure(const QString& token, const QString& error);
  void autoPrintToDefaultPrinter(const QString& fileName, const QByteArray& document, const QString& token,
                                 const PrintJobRecord& record);
  // The pipeline's callbacks for one job; its release frees the queue only
  // when the queue started that job.
  PrintPipelineDeps printPipelineDeps(const QString& token);
  void releasePrinterFor(const QString& token);
  // The idle card again, when what blocks printing may have changed.
  void refreshIdleCard();
  // --- What the rows and the card say beyond a status word (job_row_notes.cpp).
  JobRowNote jobRowNote(const PrintJobRecord& record) const;
  // A book a note reads from changed: the rows' notes and the idle card again.
  void refreshJobNotes();
  // The sentence a failed job's phone was told, kept for its row.
  void noteJobFailure(const QString& token, const QString& sentence);
  // Why a job failed, in the owner's words, for its row's tool tip.
  void noteOwnerFailure(const QString& token, const QString& sentence);
  // What a refused ticket means to the owner (the phone hears ticketRefusalSentence).
  static QString ticketRefusalOwnerNote(TicketError error);
  void keepFailureNote(QHash<QString, QString>& notes, const QString& token, const QString& text);
  // A failed row's tool tip: what happened and what, if anything, the shop
  // must do, in the owner's words.
  QString failedRowNote(const PrintJobRecord& r) const;
  // The service's word for a refund it refused for good.
  void noteRefundRefusal(const QString& token, const QString& refusal);
  // The shop settled a refund the service refused; false when none was owed.
  bool markRefundSettled(const QString& token);
  // What keeps a sign-out back, job by job; empty when nothing does.
  QString moneyHoldText() const;
  // The finished tables' menu: "Mark settled" on a row whose refund the shop owes.
  void showSettleMenu(QTableView* table, const QPoint& pos);
  IdleCardFacts idleCardFacts() const;
  // " " and why the job went to another printer than the one that takes the
  // jobs; empty when it did not.
  QString elsewhereWords(const QString& token) const;
  // The spooler's last word on a job: a hold on the printer for it ends.
  void endSpoolHold(const QString& token);
  // The held job's spool job left CUPS (its settle runs on): the printer goes
  // to the next job once the pipeline is done with this one.
  void spoolJobLeftCups(const QString& token);
  void notifyJobStatus(const PrintJob& job);
  // Removes a waiting job on the outlet's word: its queue entry and row go,
  // its copy is released and its phone told. A paid job or the job printing
  // now is never removed (false).
  bool deleteWaitingJob(const QString& token, bool interactive);
  // Why a waiting job may not be removed: paid online, on the printer now,
  // or None when it may.
  enum class JobStay { None, Paid, Printing };
  JobStay whyJobStays(const PrintJobRecord& record) const;
  // A waiting row printed by hand: its file, or why a phone's job has none.
  void printWaitingRow(const PrintJobRecord& record);
  QString inMemoryJobText(const PrintJobRecord& record) const;
  // A paid job admitted to the print queue (payment_admission.cpp) and an
  // unpaid one staged until its payment (staged_flow.cpp).
  void admitPaidJob(const PrintJobRecord& record, const QByteArray& document, const QString& digest);
  void stageIncomingJob(const PrintJobRecord& record, const QByteArray& document, const QString& digest);
  // --- Staged jobs (staged_flow.cpp), GUI thread.
  void sweepStagedJobs();
  void dropStagedJobs(std::vector<StagedJob> jobs, const QString& reason);
  void appendStagedToQueue(QJsonArray& queue) const;
  qint64 receivedAtMsForToken(const QString& token) const;
  void broadcastStagedState(const QString& token, const QString& status, const QString& error, const QString& reason);
  // Saves and shows a copy of the record ended "FAILED" (its file path cleared).
  // Saves and shows the job as "FAILED" (without its file path when the
  // document was only in memory); returns the row as saved.
  PrintJobRecord saveJobFailed(const PrintJobRecord& record, bool dropFile = false);
  // --- Payment looks, claims and admission (payment_admission.cpp), GUI thread.
  void applyPaymentConfirmed(const QStringList& tokens);
  void releasePaidJobs(const QStringList& tokens);
  void verifyThenQueue(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest, bool fromStaged,
                       bool retry);
  void holdForPrinter(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest, bool fromStaged,
                      const PrinterAvailabilityState& state, bool lookPaid);
  void enqueuePaidPrint(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest);
  void onPaymentRefused(const QString& token, const QString& refusal, bool fromStaged);
  QString paymentRefusalSentence(const QString& refusal) const;
  void holdClaimPending(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest,
                        const std::string& detail);
  void retryPendingClaim(const QString& token);
  // The hand-backs of the look and claim workers.
  void applyLookAnswer(const QString& token, const PaymentVerdict& verdict, std::uint64_t ask);
  void applyClaimAnswer(const PrintJobRecord& record, const QByteArray& bytes, const QString& digest, bool fromStaged,
                        const PaymentVerdict& verdict, std::uint64_t ask);
  // Worker thread: probes the printer, then looks or claims; touches no book.
  void runClaimWorker(PrinterNodeApp* node, const PrintJobRecord& record, const QByteArray& bytes,
                      const QString& digest, bool fromStaged, std::uint64_t ask);
  // Takes a staged job out of the book, its row out of the database and the tables.
  void dropStagedJob(const QString& token);
  // --- The phone's edits and deletes of staged jobs (staged_flow.cpp), GUI thread.
  void applyStagedEditRequest(const QString& token, const QString& printSettings, double amount);
  void applyStagedDeleteRequest(const QString& token);
  void applyStagedEdit(const QString& token, const QString& printSettings, double amount);
  // --- The ticket gate before printing (ticket_gate.cpp).
  PrintPipelineDeps withTicketDeps(PrintPipelineDeps deps);
  // Worker thread; touches no window state.
  TicketError ticketGateForPrint(const PrintJobRecord& record, const QString& documentDigest,
                                 const QString& printerName);
  // Any thread; the work runs on the GUI thread.
  void refuseTicketedJob(const PrintJobRecord& record, const QByteArray& documentBytes, TicketError error);
  static QString ticketRefusalSentence(TicketError error);
  void wirePipelineFailures(PrintPipelineDeps& deps);
  // Any thread: the work runs on the GUI thread.
  void failRenderedJob(const QString& fileName, const QString& message, const PrintJobRecord& record,
                       PrintOutcome outcome, int pagesOut);
  void setActiveDocument(const PendingPrint& started);
  void removeJobFromDatabase(const QString& token);
  bool refuseManualReprintOfPaidJob(const PrintJobRecord& record, bool interactive);
  void startFreeReprint(PendingPrint& started);
  void freeReprintAbandoned();
  void recheckPrintedCopies(const QString& token);
  void updateActiveJobCard(const QString& token, const QString& fileName, const QString& status, int currentPage,
                           int totalPages, int copies);
  void startJobProgressTimer(const QString& token, const QString& fileName, const QString& printerName, int pages,
                             int copies, bool duplex);
  void stopJobProgressTimer(bool succeeded);
  void planActiveJobPasses(const QString& token, const std::vector<int>& pagesPerPass);
  void refreshActiveJobProgress();
  void setActiveJobStalled(bool stalled);
  void noteActiveJobPassLeftSpooler(const QString& token, int pass);
  void reportGdiPageProgress(const QString& token, const QString& fileName, int pagesHandedOver, int page, int pages);
  // Ends the card as a completed job; nothing calls it.
  void pollCupsJobProgress(const QString& token, quint64 spoolJobId, const QString& printerName, const QString& text,
                           int done, int total);
  QString ownerForToken(const QString& token) const;
  QString orderLabelForToken(const QString& token) const;
  // What other parts decide at a job's end (false: not taken).
  bool jamForkTaken(const PrintJobRecord& record, const QString& token, const QString& status, bool found);
  bool paidFailureForkTaken(const PrintJobRecord& record, const QString& token, const QString& status, bool found);
  // Stops the active-job card when it shows this token.
  void resetCardFor(const QString& token);
  // Holds a job with its document for the outlet's reprint-or-refund decision.
  void parkJamForDecision(const PrintJobRecord& record, const QByteArray& document, const QString& reason, bool billed,
                          int pagesOut, HoldCause cause, bool reachedPrinter, PrintOutcome outcome,
                          int evidencePagesOut, const QString& documentDigest, const std::vector<int>& pages);
  // The queue held too long behind a jam: every entry parked, front first.
  void parkHeldJobsAsJam(const QString& reason);
  // A phone's ask on a held job (GUI thread; refused asks change nothing).
  void applyJamRemedyRequest(const QString& token, const QString& remedy, const QString& pages);
  // The minute's sweep, and the endings of holds nobody decided.
  void sweepJamHolds();
  void abandonJamHolds(std::vector<JamHold> endedHolds);
  // The job report of a hold's ending.
  void reportResolvedJam(const PrintJobRecord& record, JamRemedy remedy, const QString& reason, bool printed,
                         bool refundLeftToServer);
  bool freeReprintStatusTaken(const QString& token, const QString& status, int currentPage, int totalPages);
  void documentEnded(const QString& token, const QString& status);
  void appendJamHoldsToQueue(QJsonArray& queue) const;

  // The paper turn of manual duplex; any thread. The hold posts itself to the
  // GUI thread; the wait blocks the print step only.
  void promptPaperTurn(const QString& token, const QString& printerName, int oddCount, int evenCount);
  bool waitPaperTurn(const QString& token);
  void dismissPaperTurn(const QString& token);
  void holdActiveJobForPaperTurn(const QString& token, bool hold);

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
  // False when the record did not reach the disk (logged as an ERROR).
  bool saveJobToDatabase(const PrintJobRecord& record);
  void updateJobRow(const PrintJobRecord& record);
  void pollStagedPayments();
  void refreshJamBanner();
  void broadcastJamState(const PrintJobRecord& record, const QString& status, const QString& error,
                         const QJsonObject& extras);
  void sendJamAwaitingProgress(const JamHold& hold);
  void broadcastRefundState(const PrintJobRecord& record, const QString& status, const QString& error,
                            const QString& refundState, qint64 refundPaise, bool refundAuto, const QString& reason);
  QString refundPendingSentence() const;
  // --- The refund chain (refund_chain.cpp), GUI thread.
  void startAutoRefund(PrintJobRecord record, PrintOutcome outcome, const QString& leadSentence,
                       const QString& progressReason);
  void startRefundChain(PrintJobRecord record, const QString& reason, const QString& sentence, bool refundAuto,
                        const QString& outcomeWord, int pagesOut, const QString& progressReason);
  void refundUnansweredHold(PrintJobRecord record);
  void runAutoRefundAttempt(const QString& token, const QString& reason);
  void onAutoRefundAnswer(const QString& token, const QString& reason, const RefundAnswer& answer);
  void armRefundTimer(int ms, std::function<void()> fire);
  // One refund request on a node worker; the answer comes back on the GUI
  // thread, and never to a window that has gone. False: no worker started.
  bool requestRefundOnWorker(const QString& token, const QString& reason, int pagesPrinted,
                             std::function<void(PrinterNodeMainWindow&, const RefundAnswer&)> onAnswer);
  // --- The owner's decisions on a held job (jam_decisions.cpp), GUI thread.
  void onJamRefundAnswer(const QString& token, double amount, const QString& reason, const RefundAnswer& answer);
  enum class OwnerDialog { Question, Information, Warning };
  // A question answers true for Yes; tests answer through ownerDialogHook.
  bool showOwnerDialog(OwnerDialog kind, const QString& title, const QString& text);
  std::function<bool(OwnerDialog, const QString&, const QString&)> ownerDialogHook;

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
  static PrinterFacts learnPrinterFacts(const QString& name);

  void startPrinterStateReports();
  void printerStateReportTick();
  void reportPrinterState(const PrinterAvailabilityState& state);
  void reportPrinterState();
  PrinterAvailabilityState serverStateFor(const PrinterAvailabilityState& state) const;
  void wirePrinterReport();

  JobPrinter jobPrinterFor(const PrintJobRecord& record);
  FreshJobPrinter freshJobPrinterFor(const PrintJobRecord& record, const PrinterAvailabilityState* targetState,
                                     bool probeAll);
  // Records (or, with no printer, forgets) that the job goes to printer and
  // not to target, and why; logs it once and redraws the notes.
  void noteJobElsewhere(const QString& token, const QString& printer, const QString& target, const QString& why);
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
  void paintPrinterList(const QStringList& names, const QString& defaultPrinter, const QStringList& reasons);
  bool detectPrinterHardwareDuplex(const QString& name);
  void pumpPrintQueue();
  void releasePrinter();
  void retryJobsHeldForPrinter();
  bool settleUnprintedJob(const PrintJobRecord& record, const QByteArray& document, PrintOutcome outcome, int pagesOut,
                          const QString& sentence, const QString& reasonWord = QString(),
                          const QString& documentDigest = QString());
  void failHeldJobs(const QString& reason, bool jammed);
  bool freeReprintFailed(const QString& token, const QString& reason);
  // --- The free-reprint flow's requests and messages (reprint_requests.cpp), GUI thread.
  void applyReprintRequest(const QString& token, const QString& pages, QByteArray bytes, const QString& docCheck);
  void refreshReprintBanner();
  void sendReprintMessage(const QString& text);
  void sendReprintEnding(const QString& token, ReprintState state, ReprintRefusal refusal, int requestsLeft,
                         const QString& pages);
  void reportReprintToServer(const ReprintHold& hold, ReprintState state);
  bool reprintJobLive(const QString& token) const;
  // --- Running a free reprint (reprint_runs.cpp), GUI thread.
  void finishFreeReprint(const QString& token, bool printed);
  void releaseActiveFreeReprint(const QString& token);

 public slots:
  void handleRefreshPrinters();
  // The spooler's list may have changed: a refresh now, or right after the
  // one under way. GUI thread.
  void refreshPrintersAfterChange();
  void refreshPrinterConfigUi();
  // Tells the owner when the printer that takes the customers' jobs is
  // another than the list showed before.
  void noteJobPrinter(const QString& printer, bool noDefault);
  void applyPrinterList(const QStringList& printerNames, const QString& defaultPrinter, const QStringList& reasons);
  void handleClearQueue();
  void handleFileReceived(const QString& fileName, const QByteArray& fileData, const QString& token, double amount,
                          const QString& printSettingsJson, const QString& owner, const QString& digest, bool staged);
  void routeFileReceived(const std::string& jobId, const std::string& fileName, const QByteArray& data, double amount,
                         const std::string& printSettings, const std::string& owner, const std::string& intakeDigest,
                         bool staged);
  void handleJobStatus(const QString& jobId, const QString& token, const QString& fileName, qulonglong fileSize,
                       const QString& status, int currentPage, int totalPages);
  void handleConnectionStatus(bool connected, const QString& message);
  void handleCopyShopUrl();
  void handleCheckForUpdates(bool silent = false);
  void handleOpenLogFile();
  void handleClearLogs();
  void handleFixSpooler();
  void handleShowDashboard();
  void handleShowHistory();
  void handleShowSettings();
  void handleHistorySearch(const QString& text);
  void handleClearHistory();
  void handlePrintSelected();
  void handleDeleteSelected();
  void broadcastQueueUpdate();

 signals:
  // Emitted from any thread; the constructor queues six of them to the GUI thread.
  void jobCollectedSignal(const QString& token);
  void jamRemedyRequestedSignal(const QString& token, const QString& remedy, const QString& pages);
  void stagedEditSignal(const QString& token, const QString& printSettingsJson, double amount);
  void stagedDeleteSignal(const QString& token);
  void paymentConfirmedSignal(const QStringList& tokens);
  void printerAvailabilitySignal(bool ready, const QString& reason, const QString& printerName, bool jammed,
                                 const QString& reasonCode);
  void printerListSignal(const QStringList& printerNames, const QString& defaultPrinter, const QStringList& reasons);
  void fileReceivedSignal(const QString& fileName, const QByteArray& fileData, const QString& token = QString(),
                          double amount = 0.0, const QString& printSettingsJson = QString(),
                          const QString& owner = QString(), const QString& digest = QString(), bool staged = false);
  void jobStatusSignal(const QString& jobId, const QString& token, const QString& fileName, qulonglong fileSize,
                       const QString& status, int currentPage = 0, int totalPages = 0);
  void connectionStatusSignal(bool connected, const QString& message);

 protected:
  void closeEvent(QCloseEvent* event) override;
  // The first show fits the window into the free area of its screen.
  void showEvent(QShowEvent* event) override;

 private:
  friend struct WindowTestAccess;

  // The widget tree (main_window_ui.cpp).
  void setupUi();
  QWidget* buildHeaderFrame();
  QWidget* buildSidebar();
  void buildDashboardPage();
  void buildHistoryPage();
  void buildSettingsPage();

  // --- Widgets and window state, in the order the window declares them.
  QWidget* signInPanel = nullptr;
  QLabel* signInTitleLabel = nullptr;
  QLabel* signInHintLabel = nullptr;
  QPushButton* signInButton = nullptr;
  QGroupBox* shopGroup = nullptr;
  QString accountEmail;
  QString accountShopName;
  QLabel* accountBadge = nullptr;
  QLabel* accountDetailLabel = nullptr;
  QLabel* accountHintLabel = nullptr;
  QPushButton* accountButton = nullptr;
  NodeConfig config;
  PrinterNodeApp* nodeApp = nullptr;
  AutoUpdater* autoUpdater = nullptr;
  AdClient* adClient = nullptr;
  // What the client's callbacks reach the window through; closed (waiting
  // for callbacks under way) before the client and the window go.
  std::shared_ptr<WindowCallbackGate> adGate;
  // Spool trackers outlive the window; their status calls pass this gate.
  std::shared_ptr<WindowCallbackGate> spoolGate;
  // The refund workers' answers pass this gate.
  std::shared_ptr<WindowCallbackGate> refundGate;
  // Token -> failed attempts, exactly while the node's own chain for the job runs.
  std::map<QString, std::int32_t> autoRefundAttempts;
  // Jobs whose owner's refund request is still waiting for its answer: their
  // rows already read "pending", yet no chain runs for them.
  QSet<QString> ownerRefundsInFlight;
  // Tests replace the refund chain's single-shot timers.
  std::function<void(int, std::function<void()>)> refundTimerHook;
  void releaseAdClient();
  QLabel* outletCodeDetailLabel = nullptr;
  QLabel* outletCodePill = nullptr;
  QPushButton* settingsButton = nullptr;
  QPushButton* checkUpdatesButton = nullptr;
  QPushButton* openLogButton = nullptr;
  QPushButton* clearLogsButton = nullptr;
  QPushButton* fixSpoolerButton = nullptr;
  QCheckBox* autoPrintCheck = nullptr;
  QCheckBox* sponsoredPagesCheck = nullptr;
  QCheckBox* forceManualDuplexCheck = nullptr;
  QCheckBox* keepAwakeCheck = nullptr;
  QCheckBox* directPrintCheck = nullptr;
  QTimer* keepAwakeTimer = nullptr;
  QGroupBox* qrGroup = nullptr;
  QLabel* qrLabel = nullptr;
  QLabel* outletLinkLabel = nullptr;
  QPushButton* copyLinkButton = nullptr;
  QPushButton* printQrButton = nullptr;
  QPushButton* markCollectedButton = nullptr;
  QListWidget* printerList = nullptr;
  QLabel* printerCountLabel = nullptr;
  QString jobPrinterShown;  // the printer the list last showed taking the jobs
  QComboBox* printerNumberCombo = nullptr;
  QSpinBox* printerNumberSpin = nullptr;
  QLabel* printerNumberStatusLabel = nullptr;
  bool syncingPrinterNumber = false;
  PrinterRegistry printerRegistry;
  QStackedWidget* pageStack = nullptr;
  QWidget* dashboardPage = nullptr;
  QWidget* historyPage = nullptr;
  QWidget* settingsPage = nullptr;
  QGroupBox* jamBanner = nullptr;
  QLabel* jamTitleLabel = nullptr;
  QLabel* jamHintLabel = nullptr;
  QLabel* jamRequestPill = nullptr;
  QPushButton* jamReprintButton = nullptr;
  QPushButton* jamRefundButton = nullptr;
  QPushButton* jamKeepChargeButton = nullptr;
  QGroupBox* reprintBanner = nullptr;
  QLabel* reprintTitleLabel = nullptr;
  QLabel* reprintHintLabel = nullptr;
  QPushButton* reprintApproveButton = nullptr;
  QPushButton* reprintDeclineButton = nullptr;
  QGroupBox* activeJobGroup = nullptr;
  QLabel* activeJobTitleLabel = nullptr;
  int qrSideLimit = 250;  // the QR code's largest side, 96 to 250; fitSidebar sets it
  int printerListWanted = 72;  // the printers list's height for all its rows
  int sidebarHeightSeen = -1;  // the sidebar's viewport height, once laid out
  QLabel* activeJobOrderPill = nullptr;
  QLabel* activeJobStatePill = nullptr;
  QLabel* activeJobHintLabel = nullptr;
  QProgressBar* activeJobProgress = nullptr;
  QGroupBox* waitingGroup = nullptr;
  QTableView* waitingTable = nullptr;
  PrintJobModel* waitingModel = nullptr;
  QPushButton* printNowButton = nullptr;
  QPushButton* deleteJobButton = nullptr;
  QPushButton* clearQueueButton = nullptr;
  QGroupBox* completedGroup = nullptr;
  QTableView* completedTable = nullptr;
  PrintJobModel* completedModel = nullptr;
  QPushButton* showHistoryButton = nullptr;
  QPushButton* historyBackButton = nullptr;
  QLineEdit* historySearchEdit = nullptr;
  QTableView* historyTable = nullptr;
  PrintJobModel* historyModel = nullptr;
  HistorySearchFilter* historyFilter = nullptr;  // what the history table shows of historyModel
  QPushButton* settingsBackButton = nullptr;
  QPushButton* clearHistoryButton = nullptr;
  std::mutex paperTurnMutex;
  std::condition_variable paperTurnChanged;
  std::set<QString> paperTurnsConfirmed;
  // Tokens whose paper turn is announced and not yet dismissed (paper-turn
  // mutex): only their confirmations are kept.
  std::set<QString> paperTurnsPrompted;
  bool paperTurnsClosing = false;  // paper-turn mutex; the window is going
  std::int64_t paperTurnWaitMs = 300000;  // tests shorten it
  QMap<QString, QDialog*> paperTurnDialogs;
  void closePaperTurnDialog(const QString& token);
  void wirePaperTurn(PrintPipelineDeps& deps);
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* trayMenu = nullptr;
  bool closeNoticeShown = false;
  bool placedOnScreen = false;
  void fitToScreen();
  bool quitting = false;
  QTimer* progressTimer = nullptr;
  // The dashboard line of applied remote decisions; null until built.
  QLabel* remoteNoticeLabel = nullptr;
  std::atomic<bool> printerWatchStarted{false};
  std::atomic<bool> printerRefreshRunning{false};
  std::atomic<bool> printerRefreshAgain{false};  // asked for while one ran
  static std::atomic<int> printerRefreshThreads;  // refresh threads started, for tests
  // The renderer sandbox's verdict (-1 unknown, 0 confined, >0 escapes). Held
  // outside the window: the verifying worker outlives it and keeps its share.
  std::shared_ptr<std::atomic<int>> sandboxVerdict = std::make_shared<std::atomic<int>>(-1);
  std::mutex printMutex;

  // The window's one wall clock (epoch ms); tests replace it.
  qint64 nowMs() const;

  // The health line: a minute's tick that writes it when it is due.
  void startHealthLog();
  void healthTick();

  std::function<qint64()> wallClock;
  ActiveJobProgress activeJob;
  qint64 cardMovedAtMs = 0;  // the card's job last showed a change (a page handed over, a new word)
  // Jobs whose spool job left CUPS and waits for its last sheet: their rows
  // say so, and the printer is already the next job's (GUI thread).
  std::set<QString> settlingTokens;
  // Jobs given up that CUPS would not cancel: they may still print (GUI thread).
  std::set<QString> mayStillPrintTokens;
  // Jobs whose CUPS job ended in a way CUPS cannot account for (GUI thread).
  std::set<QString> outcomeUnknownTokens;
  // CUPS's job id of each job the tracker has seen in its queue (GUI thread).
  std::map<QString, quint32> cupsJobIdOfToken;
  QHash<QString, int> lastPhonePercentByToken;
  QTimer* healthTimer_ = nullptr;
  std::int64_t lastHealthLineMs_ = -1;  // uptime of the last health line; -1: none yet
  std::function<std::int64_t()> uptimeClock;  // tests replace it
  std::function<std::string()> spoolerRepairRunner;  // "ok", "cancel" or "fail"; tests replace it
  std::function<PrinterReadiness(const QString&)> refreshReadinessReader;  // the list's readings; tests replace it

  // The window's books of jobs it holds (GUI thread only).
  PrintJobModel jobsModel;
  PrintQueueState printQueue;
  StagedBook stagedBook;
  QTimer* stagedSweepTimer = nullptr;  // 60 s; created once by startStagedSweep
  QTimer* paymentPollTimer = nullptr;  // 5 s
  // Staged jobs whose phones were told that they wait for their printer.
  std::set<QString> printerBlockedTokens;
  // The root that certifies ticket keys; null: the build's own. Tests set it.
  const unsigned char* ticketRootKey = nullptr;
  JamHoldBook jamHolds;
  QTimer* jamSweepTimer = nullptr;  // 60 s; created once by startJamSweep
  // What the spooler told of the last job whose status turned failed.
  struct FailureEvidence {
    QString token;
    PrintOutcome outcome = static_cast<PrintOutcome>(9);  // 9: no verdict
    int pagesOut = -1;
  };
  FailureEvidence lastFailureEvidence;
  // Printed documents kept for free reprints; network threads read them, so
  // every access holds printedCopiesMutex.
  PrintedCopyBook printedCopies;
  std::mutex printedCopiesMutex;
  std::set<QString> printedCopyTokens;  // GUI thread: the rechecks' index
  // A displaced active document waits here for its job's end (GUI thread).
  PrintedCopyBook parkedCopies;
  std::set<QString> parkedCopyTokens;
  QTimer* reprintSweepTimer = nullptr;               // the minute sweep of the reprint flow
  platform::SleepNotice* sleepNotice = nullptr;      // wipes what must not outlive a sleep
  QString activeDocumentToken;  // the document now going to the printer
  PendingPrint activeDocument;  // a copy of it: record, bytes, digest, pages
  // Tokens of the jams the jobs database closed at this start.
  std::vector<QString> jamsClosedAtRestart;
  std::set<QString> stagedNoticeTokens;
  QString queueStartedToken;  // the job the queue started; only its release frees the queue
  QHash<QString, QString> failureNotes;     // token -> why it failed, as its phone was told
  // A job left to the node that went to another printer than the one that
  // takes the jobs: that printer and why, for its row and the card.
  struct ElsewhereNote {
    QString printer;
    QString sentence;
  };
  QHash<QString, ElsewhereNote> elsewhereNotes;
  QHash<QString, QString> ownerFailureNotes;  // token -> why it failed, in the owner's words
  QSet<QString> rowsFromLastRun;            // failed rows the jobs file held at start
  QHash<QString, QString> refundRefusals;   // token -> the service's word for a refund it refused
  QHash<QString, QString> claimHoldCauses;  // token -> why its payment claim is held
  QSet<QString> jobsFromLastRun;            // waiting rows the jobs file held at start, no copy kept
  // The queue's job while the spooler follows it on the printer: the printer
  // stays the job's until its tracking ends (or is withdrawn), so the next job
  // is handed over only then. GUI thread.
  struct SpoolHold {
    QString token;
    quint64 stamp = 0;        // tracking clock when the tracking started
    qint64 sinceMs = 0;
    bool releaseAsked = false;  // the pipeline is done with the job
    bool leftCups = false;      // CUPS reports the job (its last pass) done; its settle runs on
  } spoolHold;
  bool loadingJobs = false;   // the start-up load: figures and the queue message once at the end
  QTimer* statsMidnightTimer = nullptr;
  // Hands a job to the pipeline (runAutoPrint); tests replace it.
  std::function<void(const AutoPrintRequest&, const PrintPipelineDeps&)> pipelineStarter;
  QString progressJobToken;     // the job on the active-job card
  QString applyingRemoteDecisionId;  // only while a remote decision's action runs
  bool remoteResultCarried = false;  // the action's hold-decision event named that decision
  // Remote decisions taken in the partner portal (GUI thread).
  RemoteDecisionIds remoteDecisionIds;
  qint64 remoteNoticeGeneration = 0;  // texts shown on remoteNoticeLabel
  int remoteNoticeMs = 120000;        // how long a text stays; tests shorten it
  void applyRemoteDecision(const RemoteDecision& d);
  void showRemoteDecisionNotice(const QString& text);
  // The held free-reprint requests and their recent endings.
  ReprintBook reprintBook;
  ReprintEndingBook reprintEndings;
  QMap<QString, qint64> reprintEndedAt;    // when a token's free reprint last ended
  QMap<QString, qint64> reprintLastHeard;  // last sign of progress of an approved or printing one

  // --- Printers (GUI thread unless marked).
  PrinterReadiness readPrinter(const QString& name);  // any thread; tests replace the reader
  void onWorker(std::function<void()> work, std::function<void()> ifNotStarted);
  std::function<PrinterReadiness(const QString&)> readinessReader;
  bool runningJamReprint = false;  // the document going to the printer is a jam reprint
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
  // The signalling connection as last reported (GUI thread).
  bool serviceConnected = false;
  // CUPS answered the last printer list (GUI thread).
  bool printServiceAnswered = true;
  // The card's job last stood jammed: the printer rows were read again then.
  bool printerRowsShowJam = false;
  bool reportWired = false;

  QString startPrinterToken;
  FreshJobPrinter startPrinter;
  qint64 startPrinterAtMs = 0;
  QMap<QString, double> learnedSpeeds;

  // The probe workers, the report sender, the change watch and the deferred
  // start-up workers; the destructor ends the watch and waits for all of them.
  tw::ThreadGroup printerThreads;
  // Tests that drive the controller by hand keep the constructor from starting
  // the first probe, the change watch and the report timer; a window built so
  // (startsHeld) does not open the first-run dialog by itself either.
  static std::atomic<bool> holdPrinterStartsForTest;
  bool startsHeld = false;
};
