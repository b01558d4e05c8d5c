#pragma once
// The pacing state of the active-job card. The spooler gives no honest
// page-by-page progress, so the bar follows the clock against an estimate and
// is corrected by the few real events the node learns: stalls, the paper turn
// of a manual-duplex job, and the last byte reaching the printer.
//
// No timer, widget or clock of its own: every operation that needs the time is
// given the wall clock in epoch milliseconds (now). GUI thread only; no lock.
#include <QString>
#include <QtGlobal>

#include <vector>

struct ActiveJobProgress {
  QString token;                   // empty = no job on the card
  QString fileName;
  QString printerName;             // the learned speed belongs to it
  int sheets = 0;                  // sheets per copy
  int copies = 1;
  qint64 startedAtMs = 0;          // 0 = not set
  qint64 estimateMs = 0;           // expected duration of the whole job
  qint64 stalledMs = 0;            // stalls that have ended
  qint64 stallStartedAtMs = 0;     // 0 = not stalled
  int pagesHandedOver = -1;        // -1 = none reported
  qint64 lastByteElapsedMs = 0;    // 0 = not yet, else at least 1
  std::vector<int> passPages;      // manual-duplex passes (fronts, backs); empty = one pass
  int currentPass = 0;
  qint64 passStartElapsedMs = 0;
  bool paperTurn = false;          // holding for the person to turn the paper
  int lastPhonePercent = -1;       // -1 = nothing told
  QString lastPhoneStatus;
  // What the card shows beside the bar, and the speed the estimate came from.
  QString owner;
  bool duplex = false;
  double msPerSheet = 0.0;

  // now - start - ended stalls - the open stall; never below 0.
  qint64 effectiveElapsedMs(qint64 now) const;
  // 0..95: only the job's completion shows 100.
  int percentAt(qint64 now) const;
  // Adopts a plan of two or more passes with some pages; anything else is one pass.
  void planPasses(const std::vector<int>& pagesPerPass);
  // passesOut passes (from 1; 1 = the fronts) have left the spooler.
  void passLeftSpooler(int passesOut, qint64 now);
  // The last byte of the job (of its last pass) reached the printer.
  void lastDataSent(qint64 now);
  // The duration that may be learned as the printer's speed.
  qint64 learnableElapsedMs(qint64 now) const;
  int passFromPercent() const;
  int passToPercent() const;
  void clear();
};

// min(done, total) * 100 / total, truncated; 0 when either is not above 0.
int passBoundaryPercent(int done, int total);

// Moves a printer's milliseconds per sheet 30 % of the way towards one job's
// own speed, kept between 800 and 25000.
double blendLearnedSpeed(double oldMsPerSheet, qint64 elapsedMs, int sheets);

// Returns the number of failed rules; logs one line per rule and a summary.
int runActiveJobSelfTest();
