#pragma once
// The records that carry a job into the print pipeline. For now the one the
// window's print queue holds: a document waiting to print.
#include <QByteArray>
#include <QString>
#include <vector>

#include "jobs/print_job_record.h"

// One document waiting in the print queue; a plain value. Queues move entries
// between them so that the document bytes are never copied.
struct PendingPrint {
  PrintJobRecord record;   // the job as stored in the jobs database
  QByteArray document;     // the document bytes, in memory only
  QString documentDigest;  // SHA-256 of the document as hex, as verified at delivery
  bool jamReprint = false; // reprints pages lost in a paper jam
  std::vector<int> pages;  // pages to print instead of the record's selection; empty = the record's own
  bool freeReprint = false;  // an approved free reprint
};
