#pragma once
// The records that carry a job into and through the print pipeline: a
// document waiting in the window's print queue, one print order, and the
// bundle of callbacks through which the pipeline reaches everything outside
// itself (the window, the spooler tracker, the ticket and refund rules). All
// three are plain values: a copy holds its own callbacks and shares the
// document bytes (implicitly shared) until one side changes them, so a copy
// outlives the bundle it was taken from.
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jobs/print_job_record.h"
#include "payments/print_ticket.h"
#include "spooler/spool_pass.h"

// One document waiting in the print queue. Queues move entries between them
// so that the document bytes are never copied.
struct PendingPrint {
  PrintJobRecord record;   // the job as stored in the jobs database
  QByteArray document;     // the document bytes, in memory only
  QString documentDigest;  // SHA-256 of the document as hex, as verified at delivery
  bool jamReprint = false; // reprints pages lost in a paper jam
  std::vector<int> pages;  // pages to print instead of the record's selection; empty = the record's own
  bool freeReprint = false;  // an approved free reprint
};

// One print order for the job worker.
struct AutoPrintRequest {
  QString fileName;        // as uploaded; passed back in every failure callback
  QByteArray document;
  QString token;           // logged only through its job reference
  QString printerName;     // empty = the system's default printer
  PrintJobRecord record;   // the pipeline reads the print settings, ticket and paid amount from it
  QString documentDigest;  // for the ticket gate; empty when the window holds no active document
  std::vector<int> pages;  // replace the record's selected pages when not empty
  bool directPrint = false;  // try printing without the spool file
};

// Everything the pipeline does outside itself. The members marked optional
// are tested before use and have a fallback; the others must be set.
struct PrintPipelineDeps {
  // 0: once for every job, at its end; the printer is free for the next.
  std::function<void()> releasePrinter;
  // 1: the job failed before any page could print; message is for the customer.
  std::function<void(const QString& fileName, const QString& message, const PrintJobRecord& record)> failRendered;
  // 2 (optional): the job failed at the printer; pagesOut 0 = nothing printed, -1 = unknown.
  std::function<void(const QString& fileName, const QString& message, const PrintJobRecord& record, int pagesOut)>
      failUnavailable;
  // 3: hands the spool job to the tracker; plan is set only for manual duplex.
  std::function<void(const QString& token, const QString& fileName, qint64 documentBytes, int pages,
                     const QString& printerName, int copies, std::shared_ptr<SpoolPassPlan> plan)>
      trackSpoolJob;
  // 4: starts the active-job card; duplex when the printer prints both sides itself.
  std::function<void(const QString& token, const QString& fileName, const QString& printerName, int pages, int copies,
                     bool duplex)>
      startProgress;
  // 5: advances the active-job card.
  std::function<void(const QString& token, const QString& fileName, int pagesDone, int pagesTotal, int copies)>
      pageProgress;
  // 6: stops the active-job card; whether the print step succeeded.
  std::function<void(bool)> stopProgress;
  // 7 (optional): manual duplex, the fronts' and the backs' page counts.
  std::function<void(const QString& token, const std::vector<int>& pagesPerPass)> planPasses;
  // 8: sends the queue state to the phones.
  std::function<void()> broadcastQueue;
  // 9 (optional): None lets the job print; unset counts as Missing.
  std::function<TicketError(const PrintJobRecord& record, const QString& documentDigest, const QString& printerName)>
      ticketGate;
  // 10 (optional): the refusal ending after the gate refused.
  std::function<void(const PrintJobRecord& record, TicketError error)> refuseTicket;
  // 11: whether the printer prints both sides itself.
  std::function<bool(const QString& printerName)> hardwareDuplex;
  // 12: asks the outlet and the phone to turn the paper.
  std::function<void(const QString& token, const QString& fileName, const QString& printerName, int frontPages,
                     int backPages)>
      promptPaperTurn;
  // 13: blocks until the turn is confirmed (true) or the wait ends without it.
  std::function<bool(const QString& token)> waitPaperTurn;
  // 14: withdraws the paper-turn prompt.
  std::function<void(const QString& token)> dismissPaperTurn;
  // The window's print mutex: one print at a time across all jobs. Not owned;
  // it must outlive every job.
  std::mutex* printMutex = nullptr;
};
