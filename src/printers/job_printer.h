#pragma once
// The printer a job resolved to, as printer choice decides it and as the
// fresh resolution before printing returns it.
#include <QString>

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
