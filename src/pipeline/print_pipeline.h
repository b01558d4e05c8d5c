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

// ---- The print job worker and the print step ----------------------------

#include <QImage>
#include <QStringList>

#include "pipeline/direct_print.h"
#include "pipeline/print_gdi.h"

struct PrintImageOptions;

// What the worker and the print step reach outside the pipeline: the render
// worker, the print surface and the spooling hold. Defaults to the real ones;
// tests put fakes in its place.
struct PrintPipelineOps {
  // Whether the PDF engine can be loaded.
  std::function<bool()> engineAvailable;
  // The document as an uploaded image, decoded in the sandboxed worker.
  std::function<bool(const QByteArray& bytes, const QString& token, bool grey, QImage* out)> decodeImage;
  // The PDF's page count from a sandboxed worker; started false when no
  // worker started (the count is then meaningless).
  std::function<int(const QByteArray& bytes, bool* started)> pageCount;
  std::function<bool(const QStringList& entries, bool doubleSided, const QString& printerName, const QString& token,
                     const QByteArray& pdfBytes, int copies, bool hardwareDuplex, bool grayscale,
                     const PrintProgress& progress)>
      printPageBatch;
  std::function<bool(const QImage& image, const QString& printerName, const QString& token, int copies, bool grey,
                     const std::function<void()>& onStart, int* copiesPrinted)>
      printDecodedImage;
  std::function<bool(const QString& printerName)> holdUntilPrinterSpools;
  // (optional) Starts the job's print worker ahead of its print step.
  std::function<void(const QString& token, const QByteArray& bytes)> startWorkerAhead;
};
// The real ones.
PrintPipelineOps realPrintPipelineOps();
// Tests: the ops every job started afterwards uses (a default-built bundle
// puts the real ones back).
void setPrintPipelineOpsForTest(const PrintPipelineOps& ops);

// What the job worker hands to the print step.
struct PrintStepJob {
  PrintPipelineDeps deps;
  QStringList allPages;       // one entry per page of the document
  QStringList selectedPages;  // the entries to print, in print order
  QString fileName;
  QString printerName;
  QString token;
  qint64 documentBytes = 0;
  QByteArray document;
  PrintJobRecord record;
  QString documentDigest;
  bool hasTicket = false;
  bool directPrint = false;
};

struct DirectAttempt {
  bool attempted = false;
  DirectPrintResult result;
};

// A document arriving for printing: its print worker is started now (a PDF
// only), to load it while the job is counted, admitted and queued. Kept a
// while for the job's first print batch, then shut down.
void startPrintWorkerAhead(const QString& token, const QByteArray& document);

// Starts the job on a detached worker thread and returns at once.
void runAutoPrint(const AutoPrintRequest& request, const PrintPipelineDeps& deps);

// None for an unpaid job without a ticket; otherwise the bundle's gate, or
// Missing when the bundle has none.
TicketError ticketGate(const PrintPipelineDeps& deps, const PrintJobRecord& record, const QString& documentDigest,
                       const QString& printerName);

// Grey only for exactly "Black & White" or "bw".
bool printsGrey(const QString& colorMode);
// "double" or "duplex" in any letter case, not trimmed.
bool isDoubleSided(const QString& duplexMode);

DirectAttempt tryDirectPrint(bool singlePass, const QString& printerName, const QString& token,
                             const QString& docName, std::function<bool(const std::function<void(int, int)>&)> submit,
                             std::function<void(int, int)> onPage);

// The four endings; each calls releasePrinter last.
void refuseTicketedPrint(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                         const PrintJobRecord& record, TicketError error);
void failHeldJob(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                 const PrintJobRecord& record);
void failDirectPrint(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                     const PrintJobRecord& record, const DirectPrintResult& result);
void failUnspooledJob(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                      const PrintJobRecord& record);

// The job worker and the print step, run on the calling thread (runAutoPrint
// and the worker start them on their own threads).
void runPrintJobWorker(const AutoPrintRequest& request, const PrintPipelineDeps& deps);
void runPrintStep(PrintStepJob& job);
