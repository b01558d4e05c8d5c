#pragma once
// The printer a job resolved to, as printer choice decides it and as the
// fresh resolution before printing returns it; and the pure rules that decide
// on fresh readings: resolving a job's printer while asking printers, the
// order of a probe sweep, and which held jobs fail with a head whose printer
// stayed down. Probes and side effects are callbacks, so the rules run without
// printers; every function is reentrant and keeps no state.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>
#include <deque>
#include <functional>
#include <vector>

#include "pipeline/print_pipeline.h"
#include "printers/printer_reason.h"

// Defined in printer_choice.h and printer_availability.h, which build on the
// records here.
struct PrinterOption;
struct PrinterAvailabilityState;

// How a choice ended: the job may print (Ok), the named printer is not one
// this node can use (Unknown), or no usable printer is ready now (NotReady).
enum class PrinterVerdict : int { Ok = 0, Unknown = 1, NotReady = 2 };

struct JobPrinter {
  // The printer to print on when Ok; otherwise the name the job asked for or,
  // for a job that named none, the automatic target (possibly empty).
  QString name;
  PrinterVerdict verdict = PrinterVerdict::Unknown;
  // Empty when Ok, else the sentence for the phone.
  QString reason;
  // The job named no printer.
  bool automatic = false;
};

// A choice made on fresh readings.
struct FreshJobPrinter {
  JobPrinter printer;
  // When Ok, the fresh reading of the chosen printer; otherwise not ready with
  // the choice's reason and, when the printer is listed and was read, that
  // reading's jam flag (no reason code).
  PrinterReadiness reading;
};

// Readings by exact printer name; a printer with an entry counts as asked.
using PrinterReadings = QMap<QString, PrinterReadiness>;
using PrinterProbe = std::function<PrinterReadiness(const QString&)>;

// Printer choice repeated while printers are asked: a printer the list thinks
// ready is confirmed by a probe before it is printed on, a named printer is
// asked at most once and never swapped for another, an automatic job asks each
// selectable printer (colour ones for colour) at most once. Without a probe an
// asked printer reads not ready. readings, when given, seeds the resolution
// and receives every reading taken.
FreshJobPrinter resolveJobPrinterFresh(const QString& requested, bool colour, QVector<PrinterOption> list,
                                       const QString& target, const PrinterProbe& probe, PrinterReadings* readings);

// The list's own readiness as readings, to judge without asking any printer;
// the first option of a repeated name decides.
PrinterReadings readingsInHand(const QVector<PrinterOption>& list);

// The selectable printers other than the target, in list order, each once.
QStringList otherPrintersToSweep(const QVector<PrinterOption>& list, const QString& target);

// Probes the target, hands its answer on at once, then lets the caller sweep
// the others (given the target's name). Returns the target's answer.
PrinterAvailabilityState probeTargetThenOthers(const std::function<PrinterAvailabilityState()>& probeTarget,
                                               const std::function<void(const PrinterAvailabilityState&)>& handOn,
                                               const std::function<void(const QString&)>& sweep);

// One entry per queued job, true = it fails now. The head (held past the bound
// on its own down printer) always goes; a later job goes unless the keep test
// says its own printer can still take it; without a keep test every job goes.
std::vector<bool> planHeldEviction(const std::deque<PendingPrint>& pending,
                                   const std::function<bool(const PrintJobRecord&)>& keeps);

// Moves the kept jobs (false in the plan, or beyond its end) out and returns
// them; pending is left holding the evicted ones. Both keep their order, and
// no document is copied.
std::deque<PendingPrint> takeKeptJobs(std::deque<PendingPrint>& pending, const std::vector<bool>& plan);

// Pages out of a job whose printer is gone: 0 for a first print, -1 (unknown)
// for a jam reprint, whose earlier attempt may have put pages out.
int pagesOutWhenPrinterMissing(bool jamReprint);

// The printer's name for a log line; a name the outlet does not have (it came
// from a phone) is never logged.
QString printerNameForLog(const JobPrinter& printer);
