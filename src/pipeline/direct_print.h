#pragma once
// Direct printing: one job handed to a printer without a spool file, and the
// per-printer gate that holds every other print to that printer until it
// spools again.
//
// The engine (runDirectPrint) touches no printer itself: every effect goes
// through the operations bundle, so its rules run unchanged against fake
// operations. A printer's own spooling is saved in the settings before it is
// first switched, so that a node stopped mid-job can put it back at its next
// start. Printer names that key the gate and the saved spooling are trimmed
// and lower-cased first.
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "refunds/auto_refund.h"

class QSettings;

// The gate of all printers: open direct jobs (or their restores) per printer,
// and the printers whose direct mode could not be undone. Thread-safe.
class DirectSpoolGate {
 public:
  // A direct job opens on the printer.
  void beginDirect(const QString& name);
  // A direct job's restore has finished: closes one open job (if any); a false
  // restored turns direct printing off for the printer until restart. Always
  // wakes every holder.
  void endDirect(const QString& name, bool restored);
  // A direct job or its restore is open on the printer.
  bool isOpen(const QString& name) const;
  // Direct printing is off for the printer until restart (no wake-up).
  void disableDirect(const QString& name);
  bool directDisabled(const QString& name) const;
  // Holds the caller while a direct job or restore is open on the printer (at
  // most limitMs from the start of the wait), then runs spoolingCheck outside
  // the lock. True when the print may go ahead. Returns at once on the submit
  // thread of a direct print.
  bool holdUntilSpooling(const QString& name, const std::function<bool()>& spoolingCheck, int64_t limitMs);

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<QString, int> openCounts_;  // an entry exactly while its count is above 0
  std::set<QString> directOff_;        // only ever grows
};

// The process-wide gate (built on first use).
DirectSpoolGate& directSpoolGate();

// A printer's own spooling, as read before direct printing.
struct SpoolingOriginal {
  uint32_t attributes = 0;
  QString datatype;
};

// The settings key prefix of a printer's saved spooling: "directPrintOriginal/"
// and the lower-case hex of the UTF-8 bytes of the trimmed, lower-cased name.
QString originalKey(const QString& name);
// True (and out filled) when an original is saved; out is untouched otherwise.
bool loadOriginalSpooling(QSettings& settings, const QString& name, SpoolingOriginal& out);
// Saves the original only when none is saved yet (and syncs); returns the one
// saved after the call, so the first saved original wins until forgotten.
SpoolingOriginal rememberOriginalSpoolingOnce(QSettings& settings, const QString& name,
                                              const SpoolingOriginal& original);
void forgetOriginalSpooling(QSettings& settings, const QString& name);
// The attributes to write back: the queued, direct and complete-first bits
// (0x203) from the original, every other bit as the printer has it now.
uint32_t restoredSpoolingAttributes(uint32_t current, uint32_t original);

// What one direct print needs.
struct DirectPrintOps {
  // Switches the printer to direct printing for this job; false: not done.
  std::function<bool()> enableDirect;
  // Puts spooling back and calls done(true) when it is back, done(false) when
  // it cannot be undone; may call it later, from any thread.
  std::function<void(std::function<void(bool)>)> restoreSpooling;
  // Deletes the job in flight at the deadline; true when confirmed.
  std::function<bool()> cancelJob;
  // Hands the document over, reporting (pages so far, total pages); true when
  // the printer took everything.
  std::function<bool(std::function<void(int, int)>)> submit;
  std::function<void(int, int)> onPage;
  int64_t deadlineMs = 60000;  // without a page report
  DirectSpoolGate* gate = nullptr;
  QString printerName;
};

enum class DirectPrintStatus : int32_t {
  Printed = 0,
  SubmitFailed = 1,
  DirectNotSet = 2,
  DeadlinePassed = 3,
};

struct DirectPrintResult {
  DirectPrintStatus status = DirectPrintStatus::SubmitFailed;
  int pagesHandedOver = 0;
  bool jobDeleted = false;
};

enum class PrintSubmitPath : int32_t { Spooled = 0, Direct = 1 };

namespace direct_print {

// What one direct print shares with its submit thread; freed by whichever of
// the two lets go last (the submit thread outlives the print after a deadline).
struct State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool ok = false;
  bool abandoned = false;
  int pages = 0;
  std::chrono::steady_clock::time_point lastProgress;
};

// States alive now (for tests).
int liveStates();

}  // namespace direct_print

// True on the submit threads of direct prints only.
extern thread_local bool t_directSubmitThread;
bool isDirectSubmitThread();

// Runs one direct print: opens the gate, switches, submits on its own thread
// under a deadline that every page report restarts, cancels at the deadline
// and asks for exactly one restore. Blocks until the submit returned or the
// deadline passed.
DirectPrintResult runDirectPrint(const DirectPrintOps& ops);

// Direct only when the setting is on, the printer is ready, nothing is queued
// for it and the job is one spool document.
PrintSubmitPath choosePrintSubmitPath(bool directSettingOn, bool printerReady, bool nothingQueued,
                                      bool oneSpoolDocument);

// The outcome (always printer_unavailable) and the pages that may have come
// out of a failed direct print: 0 none, -1 unknown.
std::pair<PrintOutcome, int> directFailureVerdict(const DirectPrintResult& result);

// Checks the rules of direct printing and of the gate; the number of failed rules.
int runDirectPrintSelfTest();
