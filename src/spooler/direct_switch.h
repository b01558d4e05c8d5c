#pragma once
// The spooler side of direct printing: switching a printer to direct printing
// for one job and back, the background retries of a refused restore, the hold
// every print path passes before it opens a printer, the repair of spooling
// that a stopped node left off, and deleting a stalled direct job.
//
// CUPS has no spool-less printing (the layer refuses the direct bit), so on
// this build the hold also marks every printer it sees direct-off in the
// process-wide gate: a job never reaches the switch, whose refusal would fail
// (and refund) a job that would have printed.
//
// The printer's own spooling is kept in the settings of organisation
// "tarnwick", application "DirectPrint"; every function opens its own
// settings object.
#include <QString>

#include <cstdint>
#include <functional>

// A printer's own spooling recorded for one direct job.
struct DirectPrintSaved {
  bool holdsOriginal = false;  // a restore must run
  uint32_t attributes = 0;
  QString datatype;            // may be empty
};

// Saves the printer's original (unless one is saved already, which then wins)
// and switches it to direct printing with datatype "RAW". holdsOriginal is set
// whenever the original was recorded, also when the switch was refused.
bool enableDirectPrinting(const QString& printerName, DirectPrintSaved& saved);

// Puts the spooling back; done is called exactly once, at once or later from a
// background thread that retries every 5 s, 60 times, on the spooler clock.
void restoreAfterDirectPrinting(const QString& printerName, const DirectPrintSaved& saved,
                                std::function<void(bool restored)> done);

// Holds the caller while a direct job or its restore is open on the printer
// (empty name: the default printer), at most 330000 ms, then makes sure the
// printer spools. True when the print may go ahead.
bool holdUntilPrinterSpools(const QString& printerName);

// One print's steps on one thread: while a scope lives, a printer this thread
// found spooling in the last few seconds is not asked again (the surface's
// own hold asks the question the print step just asked). The wait for an
// open direct job is never skipped.
class SpoolingLookScope {
 public:
  SpoolingLookScope();
  ~SpoolingLookScope();
  SpoolingLookScope(const SpoolingLookScope&) = delete;
  SpoolingLookScope& operator=(const SpoolingLookScope&) = delete;
};

// At start: puts back spooling that an unfinished direct job left off. True
// when the printer spools, or is left alone because a direct job is open on it.
bool restoreSpoolingIfWeChangedIt(const QString& printerName);

// Deletes the printer's jobs whose document name matches exactly; the count.
int cancelDirectPrintJobs(const QString& printerName, const QString& documentName);

// 2 restored (also when nothing had to be written), 1 spooling bits restored
// but the original datatype refused, 0 nothing written (error set).
int putSpoolingBack(const QString& printerName, const DirectPrintSaved& saved, int& error);
// putSpoolingBack from the saved original alone; 2 when none is saved.
int restoreFromRecord(const QString& printerName, int& error);
// 1 the printer reads direct, 0 it spools, -1 it cannot be opened or read.
int printerReadsDirect(const QString& printerName);
