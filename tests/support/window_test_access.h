/*
 * Reaches into a PrinterNodeMainWindow for the tests: static functions take the window by
 * reference and read, replace or run one of its private members. Where a reference is returned it
 * is the live member, so a change made through it is seen by the window at once; where a value or
 * a pointer is returned it is a reading of that moment. The setters put a test's clock, reader,
 * runner or hook in the place of the window's own. Nothing is stored here, and two functions take
 * no window because they reach static members that belong to the class and not to one window.
 */
#pragma once
// The tests' view of the main window's private members (the class names this
// struct as a friend). One definition for every test file.
#include <QHash>
#include <QString>
#include <functional>

#include "updates/auto_updater.h"
#include "window/main_window.h"

// The friendship is tied to this name in the global namespace: rename the struct or move it into a
// namespace and the accesses below no longer compile.
struct WindowTestAccess {
  static ActiveJobProgress& card(PrinterNodeMainWindow& w) { return w.activeJob; }
  static QHash<QString, int>& phoneBook(PrinterNodeMainWindow& w) { return w.lastPhonePercentByToken; }
  // The window keeps the function object itself, so whatever the clock captures by reference has
  // to live as long as the window may ask for the time.
  static void setWallClock(PrinterNodeMainWindow& w, std::function<qint64()> clock) { w.wallClock = std::move(clock); }
  // Asks the window's own nowMs(), so that a test compares against the same time the window works
  // with.
  static qint64 now(const PrinterNodeMainWindow& w) { return w.nowMs(); }
  static void setUptime(PrinterNodeMainWindow& w, std::function<std::int64_t()> clock) { w.uptimeClock = std::move(clock); }
  // Runs one tick in the caller's thread, so a test need not wait for the timer to fire.
  static void healthTick(PrinterNodeMainWindow& w) { w.healthTick(); }
  static QTimer* healthTimer(PrinterNodeMainWindow& w) { return w.healthTimer_; }

  // The books of the jobs the window holds.
  static PrintJobModel& jobs(PrinterNodeMainWindow& w) { return w.jobsModel; }
  static PrintQueueState& printQueue(PrinterNodeMainWindow& w) { return w.printQueue; }
  // Holds the printer for the queue's job as the spooler's tracking does.
  static void holdForSpoolJob(PrinterNodeMainWindow& w, const QString& token, quint64 stamp) {
    // Starting from a fresh SpoolHold keeps fields of an earlier hold out of this one; what is not
    // set below has its default.
    w.spoolHold = PrinterNodeMainWindow::SpoolHold();
    w.spoolHold.token = token;
    w.spoolHold.stamp = stamp;
    // The start is read from the window's time at this call, so a test that needs a certain start
    // arranges that time first.
    w.spoolHold.sinceMs = w.nowMs();
  }
  static StagedBook& staged(PrinterNodeMainWindow& w) { return w.stagedBook; }
  static JamHoldBook& jamHolds(PrinterNodeMainWindow& w) { return w.jamHolds; }
  static QTimer* jamSweepTimer(PrinterNodeMainWindow& w) { return w.jamSweepTimer; }
  static std::vector<QString>& jamsClosedAtRestart(PrinterNodeMainWindow& w) { return w.jamsClosedAtRestart; }
  // The latest printer reading's jam flag and reason sentence.
  static PrinterReadiness readPrinter(PrinterNodeMainWindow& w, const QString& name) { return w.readPrinter(name); }
  // Writes the flag and the sentence together so that they agree. These are plain assignments: no
  // printer is read by this call.
  static void setJamReading(PrinterNodeMainWindow& w, bool jammed, const QString& reason) {
    w.printerJammed = jammed;
    w.publishedReason = reason;
  }
  static QString& activeDocumentToken(PrinterNodeMainWindow& w) { return w.activeDocumentToken; }
  static bool& runningJamReprint(PrinterNodeMainWindow& w) { return w.runningJamReprint; }
  static QString& progressJobToken(PrinterNodeMainWindow& w) { return w.progressJobToken; }
  static QString& applyingRemoteDecisionId(PrinterNodeMainWindow& w) { return w.applyingRemoteDecisionId; }
  static bool remoteResultCarried(const PrinterNodeMainWindow& w) { return w.remoteResultCarried; }
  // Sets three fields and leaves the rest of the evidence as it was, unlike holdForSpoolJob, which
  // starts from a fresh value.
  static void setPaidFailure(PrinterNodeMainWindow& w, const QString& token, PrintOutcome outcome, int pagesOut) {
    w.lastFailureEvidence.token = token;
    w.lastFailureEvidence.outcome = outcome;
    w.lastFailureEvidence.pagesOut = pagesOut;
  }

  // The printer controller.
  static void holdPrinterStarts(bool hold) { PrinterNodeMainWindow::holdPrinterStartsForTest.store(hold); }
  // Separate from the hook of setRefreshReader: replacing one leaves the other in place.
  static void setReadinessReader(PrinterNodeMainWindow& w, std::function<PrinterReadiness(const QString&)> reader) {
    w.readinessReader = std::move(reader);
  }
  static PrinterRegistry& registry(PrinterNodeMainWindow& w) { return w.printerRegistry; }
  static int heldRetries(const PrinterNodeMainWindow& w) { return w.heldRetries; }
  // The verdict sits behind a pointer and is written with store(), so whoever shares that object
  // sees the new value too.
  static void setSandboxVerdict(PrinterNodeMainWindow& w, int v) { w.sandboxVerdict->store(v); }
  static QSet<QString>& heldForPrinter(PrinterNodeMainWindow& w) { return w.heldForPrinter; }
  static AutoUpdater* updater(PrinterNodeMainWindow& w) { return w.autoUpdater; }
  static NodeWorkSnapshot workSnapshot(const PrinterNodeMainWindow& w) { return w.updateWorkSnapshot(); }
  static void wireUpdater(PrinterNodeMainWindow& w) { w.wireAutoUpdater(); }
  static ClaimPendingBook& claimPending(PrinterNodeMainWindow& w) { return w.claimPendingBook; }
  // A reference to the pointer and not a copy of it, so a test can swap the icon the window uses
  // or set it to null. The assignment deletes nothing: the icon that was there still needs its
  // owner.
  static QSystemTrayIcon*& tray(PrinterNodeMainWindow& w) { return w.trayIcon; }
  // The refund chain.
  static std::map<QString, std::int32_t>& refundAttempts(PrinterNodeMainWindow& w) { return w.autoRefundAttempts; }
  // The hook receives a number and a callable. It may run the callable at once or keep it and run
  // it when the test chooses.
  static void setRefundTimer(PrinterNodeMainWindow& w, std::function<void(int, std::function<void()>)> hook) {
    w.refundTimerHook = std::move(hook);
  }
  // Kept printed copies and parked documents.
  static PrintedCopyBook& printedCopies(PrinterNodeMainWindow& w) { return w.printedCopies; }
  // std::mutex is not recursive: a test that holds this lock must let go before it calls, on the
  // same thread, window code that takes it.
  static std::mutex& printedCopiesMutex(PrinterNodeMainWindow& w) { return w.printedCopiesMutex; }
  static std::set<QString>& printedCopyTokens(PrinterNodeMainWindow& w) { return w.printedCopyTokens; }
  static PrintedCopyBook& parkedCopies(PrinterNodeMainWindow& w) { return w.parkedCopies; }
  static std::set<QString>& parkedCopyTokens(PrinterNodeMainWindow& w) { return w.parkedCopyTokens; }
  // A reading of one moment that another thread may change right after, so a test waits for the
  // value it needs instead of looking once.
  static bool refreshRunning(const PrinterNodeMainWindow& w) { return w.printerRefreshRunning.load(); }
  // Counted for the class, so threads begun by an earlier window in the same process can be part
  // of the number.
  static int refreshThreads() { return PrinterNodeMainWindow::printerRefreshThreads.load(); }
  static void setRefreshReader(PrinterNodeMainWindow& w, std::function<PrinterReadiness(const QString&)> reader) {
    w.refreshReadinessReader = std::move(reader);
  }
  static void setSpoolerRepair(PrinterNodeMainWindow& w, std::function<std::string()> run) {
    w.spoolerRepairRunner = std::move(run);
  }
  static QTimer* keepAwakeTimer(PrinterNodeMainWindow& w) { return w.keepAwakeTimer; }

  // The job tables and the print queue.
  static void setPipelineStarter(PrinterNodeMainWindow& w,
                                 std::function<void(const AutoPrintRequest&, const PrintPipelineDeps&)> starter) {
    // A starter gets the request and the dependencies by const reference; one that wants them
    // after it has returned must copy them.
    w.pipelineStarter = std::move(starter);
  }
  // Copies of the window's pointers, unlike jobs(), which refers to a model held as a member.
  // Fetch them again after the window is rebuilt.
  static PrintJobModel* waiting(PrinterNodeMainWindow& w) { return w.waitingModel; }
  static PrintJobModel* completed(PrinterNodeMainWindow& w) { return w.completedModel; }
  static PrintJobModel* history(PrinterNodeMainWindow& w) { return w.historyModel; }
  static QTimer* statsMidnightTimer(PrinterNodeMainWindow& w) { return w.statsMidnightTimer; }
  static QCheckBox* autoPrint(PrinterNodeMainWindow& w) { return w.autoPrintCheck; }
  static QTableView* waitingTable(PrinterNodeMainWindow& w) { return w.waitingTable; }
  static AdClient* adClient(PrinterNodeMainWindow& w) { return w.adClient; }

  // Staged jobs and the ticket gate.
  static std::set<QString>& printerBlocked(PrinterNodeMainWindow& w) { return w.printerBlockedTokens; }
  static QTimer* stagedSweepTimer(PrinterNodeMainWindow& w) { return w.stagedSweepTimer; }
  static QTimer* paymentPollTimer(PrinterNodeMainWindow& w) { return w.paymentPollTimer; }
  // Stores the pointer and not the key bytes, so the array must stay alive and unchanged for as
  // long as the window may read it; a local array of a helper function would dangle.
  static void setTicketRoot(PrinterNodeMainWindow& w, const unsigned char* root) { w.ticketRootKey = root; }
  static PendingPrint& activeDocument(PrinterNodeMainWindow& w) { return w.activeDocument; }

  // The active-job card and the paper turn.
  static QTimer* progressTimer(PrinterNodeMainWindow& w) { return w.progressTimer; }
  static void setPaperTurnWaitMs(PrinterNodeMainWindow& w, std::int64_t ms) { w.paperTurnWaitMs = ms; }
  static QMap<QString, QDialog*>& paperTurnDialogs(PrinterNodeMainWindow& w) { return w.paperTurnDialogs; }
  static QString& queueStartedToken(PrinterNodeMainWindow& w) { return w.queueStartedToken; }

  // Remote decisions and the reprint books.
  static RemoteDecisionIds& remoteDecisionIds(PrinterNodeMainWindow& w) { return w.remoteDecisionIds; }
  static QLabel*& remoteNoticeLabel(PrinterNodeMainWindow& w) { return w.remoteNoticeLabel; }
  static qint64 remoteNoticeGeneration(const PrinterNodeMainWindow& w) { return w.remoteNoticeGeneration; }
  static void setRemoteNoticeMs(PrinterNodeMainWindow& w, int ms) { w.remoteNoticeMs = ms; }
  static void showRemoteDecisionNotice(PrinterNodeMainWindow& w, const QString& t) { w.showRemoteDecisionNotice(t); }
  static ReprintBook& reprintBook(PrinterNodeMainWindow& w) { return w.reprintBook; }
  static ReprintEndingBook& reprintEndings(PrinterNodeMainWindow& w) { return w.reprintEndings; }
  static QMap<QString, qint64>& reprintLastHeard(PrinterNodeMainWindow& w) { return w.reprintLastHeard; }
  static QTimer* reprintSweepTimer(PrinterNodeMainWindow& w) { return w.reprintSweepTimer; }
  static int remoteNoticeMs(const PrinterNodeMainWindow& w) { return w.remoteNoticeMs; }
  // Does the sweep now, without waiting for jamSweepTimer.
  static void sweepJamHolds(PrinterNodeMainWindow& w) { w.sweepJamHolds(); }
  // The owner's jam dialogs: kind "question", "information" or "warning"; a
  // question is answered Yes when the hook returns true.
  static void setOwnerDialogs(PrinterNodeMainWindow& w,
                              std::function<bool(const char* kind, const QString& title, const QString& text)> hook) {
    // The lambda holds its own copy of the hook, so the argument may go out of scope. The hook
    // must not be empty: calling an empty std::function throws.
    w.ownerDialogHook = [hook](PrinterNodeMainWindow::OwnerDialog kind, const QString& title, const QString& text) {
      // Turns the window's private enum into text, so that tests need not name the type. A kind
      // that is neither Question nor Information comes out as "warning".
      const char* k = kind == PrinterNodeMainWindow::OwnerDialog::Question      ? "question"
                      : kind == PrinterNodeMainWindow::OwnerDialog::Information ? "information"
                                                                                : "warning";
      return hook(k, title, text);
    };
  }
};
