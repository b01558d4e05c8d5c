/*
 * Carries one print order from its ticket check to the printer and reports the ending through the
 * caller's callbacks. A detached thread checks the ticket and tries the document as an image; an
 * image prints from that thread, while a PDF becomes a list of page entries that a second detached
 * thread prints. Both routes take the shared print mutex and wait for the printer to be in
 * spooling mode before they submit, and a direct attempt that has begun is not followed by a
 * spooled one. Each route ends in a single releasePrinter call, so a new early return needs one
 * too. The render worker, print surface and spooling hold are reached through a replaceable set of
 * operations, copied at the start of each stage.
 */
#include "pipeline/print_pipeline.h"

#include <memory>
#include <mutex>
#include <utility>

#include "foundation/logger.h"
#include "foundation/secure_remove.h"
#include "foundation/tw_thread.h"
#include "jobs/doc_format.h"
#include "jobs/order_number.h"
#include "pipeline/page_rules.h"
#include "pipeline/print_prepare.h"
#include "pipeline/worker_ahead.h"
#include "refunds/auto_refund.h"
#include "render/image_decode.h"
#include "render/pdf_render.h"
#include "render/sandboxed_document.h"
#include "spooler/direct_switch.h"
#include "spooler/printer_queries.h"

namespace {

// The caller passes its own __LINE__, because __LINE__ in here would name this helper for every
// message. __FILE__ can stay, since all callers are in the same source file.
void printPipelineLogLine(Logger::Level level, const QString& text, int line) {
  Logger::log(level, text.toStdString(), __FILE__, line);
}

// Inclusive: a document of 1000 pages is accepted and one of 1001 is refused.
constexpr int kMaxPagesPerJob = 1000;
const QString kEngineMissing = QStringLiteral("The PDF engine is missing from this installation. Reinstall tarnwick.");
const QString kSomePagesMayHavePrinted =
    QStringLiteral("The outlet's printer stopped before the document finished; some pages may have printed.");

std::mutex g_opsMutex;
// Returns a reference to the shared slot, so callers hold g_opsMutex for as long as they use it.
PrintPipelineOps& opsSlot() {
  static PrintPipelineOps ops = realPrintPipelineOps();
  return ops;
}
// The copy is made under the lock. A stage that took its copy keeps those operations even when the
// slot is replaced while it runs.
PrintPipelineOps currentOps() {
  std::lock_guard<std::mutex> lock(g_opsMutex);
  return opsSlot();
}

QString printerLabel(const QString& printerName) {
  return printerName.isEmpty() ? QStringLiteral("Default") : printerName;
}

// The fallback has no place for pagesOut, so without failUnavailable only the message tells the
// customer whether pages may be out.
void failFor(const PrintPipelineDeps& deps, const QString& fileName, const QString& message,
             const PrintJobRecord& record, int pagesOut) {
  if (deps.failUnavailable)
    deps.failUnavailable(fileName, message, record, pagesOut);
  else
    deps.failRendered(fileName, message, record);
}

// A render failure: nothing was tracked yet, so nothing is withdrawn.
void failRender(const PrintPipelineDeps& deps, const QString& fileName, const QString& message,
                const PrintJobRecord& record) {
  deps.releasePrinter();
  deps.failRendered(fileName, message, record);
}

// The release comes first, so the queue state that is broadcast is the one after the printer was
// freed.
void succeed(const PrintPipelineDeps& deps) {
  deps.releasePrinter();
  deps.broadcastQueue();
}

// Prints a decoded image as a one-page job on the worker's own thread; no print step is started
// for it. The print mutex is taken here, and printing goes either straight to the spooler or
// through a direct attempt first.
void runImagePath(const AutoPrintRequest& req, const PrintPipelineDeps& deps, const PrintPipelineOps& ops,
                  const QImage& image, bool grey) {
  // A record with 0 or negative copies prints once.
  const int copies = req.record.copies < 1 ? 1 : req.record.copies;
  const qint64 bytes = req.document.size();
  // Tracks the job and starts its progress card. It must run once per job: the spooled path passes
  // it on as the start callback, the direct path calls it up front.
  auto startCalls = [&] {
    deps.trackSpoolJob(req.token, req.fileName, bytes, 1, req.printerName, 1, nullptr);
    deps.startProgress(req.token, req.fileName, req.printerName, 1, copies, false);
  };
  // A copy that failed after others printed is not a clean "nothing out".
  auto endAfterPrint = [&](bool ok, int copiesPrinted) {
    // Picks one of three endings. With 3 copies asked for, a failure after 2 reports an unknown
    // page count (-1) and says some pages may have printed; a failure after 0 may say that nothing
    // was printed.
    if (ok) {
      succeed(deps);
    } else if (copiesPrinted > 0) {
      // The failure is reported from here, so the job is first taken away from the tracker.
      withdrawSpoolerTracking(req.token.toStdString());
      failFor(deps, req.fileName, kSomePagesMayHavePrinted, req.record, -1);
      deps.releasePrinter();
    } else {
      failUnspooledJob(deps, req.fileName, req.token, req.record);
    }
  };
  std::unique_lock<std::mutex> lock(*deps.printMutex);
  SpoolingLookScope oneLook;
  if (!ops.holdUntilPrinterSpools(req.printerName)) {
    failHeldJob(deps, req.fileName, req.token, req.record);
    return;
  }
  if (!req.directPrint) {
    lock.unlock();
    int printed = 0;
    const bool ok = ops.printDecodedImage(image, req.printerName, req.token, copies, grey, startCalls, &printed);
    endAfterPrint(ok, printed);
    return;
  }
  // Done before the attempt, so both print calls below pass no start callback; passing one would
  // track the job twice.
  startCalls();
  // Only a single copy is offered as a single pass; with 2 or more copies tryDirectPrint is told
  // that the image needs several passes.
  DirectAttempt attempt = tryDirectPrint(
      copies == 1, req.printerName, req.token, spoolDocName(req.token),
      [&](const std::function<void(int, int)>&) {
        return ops.printDecodedImage(image, req.printerName, req.token, copies, grey, nullptr, nullptr);
      },
      nullptr);
  // Once an attempt was made its result is final. Spooling after a failed attempt could print
  // pages that are already out a second time.
  if (attempt.attempted) {
    if (attempt.result.status == DirectPrintStatus::Printed)
      succeed(deps);
    else
      failDirectPrint(deps, req.fileName, req.token, req.record, attempt.result);
    return;
  }
  // Reached when the direct path was declined before anything was submitted, so the image can
  // still be spooled under the same lock.
  int printed = 0;
  const bool ok = ops.printDecodedImage(image, req.printerName, req.token, copies, grey, nullptr, &printed);
  endAfterPrint(ok, printed);
}

// The job worker asks a document first whether it is an image and, when it
// is not, for its page count: the worker that answered the first question
// answers the second, so a PDF costs one sandboxed start here, not two. Kept
// per thread, for the same bytes only, and dropped by the next question.
struct KeptDocument {
  std::unique_ptr<RenderWorker::SandboxedDocument> doc;
  const char* data = nullptr;
  qint64 size = 0;
};
// An entry nobody takes stays until the next one replaces it or the thread ends. That happens for
// a PDF whose page count is already in the record, because pageCount is not called then.
thread_local KeptDocument t_kept;

void keepForPageCount(std::unique_ptr<RenderWorker::SandboxedDocument> doc, const QByteArray& bytes) {
  t_kept.doc = std::move(doc);
  t_kept.data = bytes.constData();
  t_kept.size = bytes.size();
}

// Hands over the kept document only when the bytes are the same buffer: address and length are
// compared, not contents. The job worker passes the same QByteArray to both questions, so they
// match there. Null tells the caller to start a new document.
std::unique_ptr<RenderWorker::SandboxedDocument> takeKeptDocument(const QByteArray& bytes) {
  KeptDocument kept = std::move(t_kept);
  // Moving the struct empties only the unique_ptr; the raw pointer and the size would stay behind
  // without this reset.
  t_kept = KeptDocument();
  if (!kept.doc || kept.data != bytes.constData() || kept.size != bytes.size() || !kept.doc->started) return nullptr;
  return std::move(kept.doc);
}

// Page numbers count from 1: for 5 pages, 1 and 5 pass while 0 and 6 fail. An empty list passes,
// so a caller that needs at least one page checks for that itself.
bool pagesInRange(const QList<int>& pages, int count) {
  for (int p : pages)
    if (p < 1 || p > count) return false;
  return true;
}

}  // namespace

PrintPipelineOps realPrintPipelineOps() {
  PrintPipelineOps ops;
  ops.engineAvailable = [] { return PdfRender::available(); };
  ops.decodeImage = [](const QByteArray& bytes, const QString& token, bool grey, QImage* out) {
    // Bytes that start as no format the worker decodes are no image to it:
    // no worker is started to hear that.
    if (!ImageDecode::mayBeImage(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size())))
      return false;
    auto doc = std::make_unique<RenderWorker::SandboxedDocument>(
        reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    const bool decoded = decodeUploadedImage(*doc, token, grey, out);
    // A worker that ran but found no image is saved for pageCount, which finds it only when called
    // on this same thread with the same bytes.
    if (!decoded && doc->started) keepForPageCount(std::move(doc), bytes);
    return decoded;
  };
  ops.pageCount = [](const QByteArray& bytes, bool* started) {
    std::unique_ptr<RenderWorker::SandboxedDocument> doc = takeKeptDocument(bytes);
    if (!doc)
      doc = std::make_unique<RenderWorker::SandboxedDocument>(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                              static_cast<std::size_t>(bytes.size()));
    *started = doc->started;
    // -1 stands for "no worker"; callers look at started before they read the count.
    return doc->started ? doc->pageCount() : -1;
  };
  ops.printPageBatch = [](const QStringList& entries, bool doubleSided, const QString& printerName,
                          const QString& token, const QByteArray& pdfBytes, int copies, bool hw, bool grey,
                          const PrintProgress& progress) {
    return printPageBatch(entries, doubleSided, printerName, token, pdfBytes, copies, hw, grey, progress, nullptr);
  };
  ops.printDecodedImage = [](const QImage& image, const QString& printerName, const QString& token, int copies,
                             bool grey, const std::function<void()>& onStart, int* copiesPrinted) {
    PrintImageOptions options;
    options.copies = copies;
    options.grayscale = grey;
    return printDecodedImage(image, printerName, token, options, onStart, copiesPrinted);
  };
  ops.holdUntilPrinterSpools = [](const QString& printerName) { return holdUntilPrinterSpools(printerName); };
  ops.startWorkerAhead = [](const QString& token, const QByteArray& bytes) {
    // Without the engine, or for bytes that are not a PDF, nothing is started and the job goes on
    // without a worker ahead.
    if (!PdfRender::available() || DocFormat::detect(bytes).kind != DocFormat::Kind::Pdf) return;
    // Started off the caller's thread: the intake's own count starts at once.
    tw::thread start([token, bytes] { worker_ahead::offer(token, bytes); });
    start.detach();
  };
  return ops;
}

void setPrintPipelineOpsForTest(const PrintPipelineOps& ops) {
  std::lock_guard<std::mutex> lock(g_opsMutex);
  // An unset printPageBatch marks the bundle as default-built. A fake bundle must therefore set
  // it, or all its other fakes are ignored as well.
  opsSlot() = ops.printPageBatch ? ops : realPrintPipelineOps();
}

bool printsGrey(const QString& colorMode) {
  return colorMode == QLatin1String("Black & White") || colorMode == QLatin1String("bw");
}

bool isDoubleSided(const QString& duplexMode) {
  const QString lower = duplexMode.toLower();
  return lower == QLatin1String("double") || lower == QLatin1String("duplex");
}

TicketError ticketGate(const PrintPipelineDeps& deps, const PrintJobRecord& record, const QString& documentDigest,
                       const QString& printerName) {
  // Either a ticket or a paid amount sends the job to the gate. With no ticket, 0 paise prints
  // ungated, while 1 paisa or more needs the gate's consent.
  if (record.ticket.isEmpty() && record.paidPaise < 1) return TicketError::None;
  // An absent gate refuses the job instead of letting it through, since callers treat anything but
  // None as a refusal.
  if (!deps.ticketGate) return TicketError::Missing;
  return deps.ticketGate(record, documentDigest, printerName);
}

// Withdraws no spooler tracking: the job worker calls it before trackSpoolJob has run. Without a
// refuseTicket callback the refusal goes out as an ordinary render failure.
void refuseTicketedPrint(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                         const PrintJobRecord& record, TicketError error) {
  printPipelineLogLine(Logger::WARN,
          QStringLiteral("[AutoPrint] job %1 not printed: ticket refused (%2)")
              .arg(jobRef(token), QString::fromLatin1(ticketErrorName(error))),
          __LINE__);
  if (deps.refuseTicket)
    deps.refuseTicket(record, error);
  else
    deps.failRendered(fileName,
                      QStringLiteral("The printer couldn't confirm your paid print settings, so nothing was printed."),
                      record);
  deps.releasePrinter();
}

void failHeldJob(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                 const PrintJobRecord& record) {
  withdrawSpoolerTracking(token.toStdString());
  printPipelineLogLine(Logger::ERROR,
          QStringLiteral("[DirectPrint] job %1 not printed: the printer is still in direct mode. Failing it "
                         "(printer_unavailable, nothing sent).")
              .arg(jobRef(token)),
          __LINE__);
  failFor(deps, fileName,
          QStringLiteral("The outlet's printer could not be switched back to normal printing, so nothing was printed."),
          record, 0);
  deps.releasePrinter();
}

void failDirectPrint(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                     const PrintJobRecord& record, const DirectPrintResult& result) {
  // Tracking ends before the failure is reported, because this ending is told from here and not by
  // the tracker.
  withdrawSpoolerTracking(token.toStdString());
  // The default wording covers every failure status that is not named in the two branches below.
  QString reason = QStringLiteral("the printer refused it");
  if (result.status == DirectPrintStatus::DeadlinePassed)
    reason = QStringLiteral("the printer stopped taking it");
  else if (result.status == DirectPrintStatus::DirectNotSet)
    reason = QStringLiteral("Linux would not print it directly");
  printPipelineLogLine(Logger::ERROR,
          QStringLiteral("[DirectPrint] job %1 failed: %2 (pages handed over: %3, job deleted: %4). Failing it "
                         "(printer_unavailable); not retried.")
              .arg(jobRef(token), reason)
              .arg(result.pagesHandedOver)
              .arg(result.jobDeleted ? QStringLiteral("yes") : QStringLiteral("no")),
          __LINE__);
  // Only a verdict of 0 lets the customer read that nothing was printed. Any other value, -1 for
  // unknown included, gives the wording that some pages may be out.
  const int pagesOut = directFailureVerdict(result).second;
  failFor(deps, fileName,
          pagesOut == 0 ? QStringLiteral("The outlet's printer did not take the document, so nothing was printed.")
                        : kSomePagesMayHavePrinted,
          record, pagesOut);
  deps.releasePrinter();
}

void failUnspooledJob(const PrintPipelineDeps& deps, const QString& fileName, const QString& token,
                      const PrintJobRecord& record) {
  withdrawSpoolerTracking(token.toStdString());
  printPipelineLogLine(Logger::ERROR,
          QStringLiteral("[AutoPrint] job %1: the printer did not accept it; nothing was spooled. Failing it "
                         "(render_failed); not billed.")
              .arg(jobRef(token)),
          __LINE__);
  // Goes to failRendered, not through failFor: nothing reached the spooler, so the job ends as a
  // render failure and not as a printer failure.
  deps.failRendered(fileName, QStringLiteral("The outlet's printer did not accept the document, so nothing was printed."),
                    record);
  deps.releasePrinter();
}

// Tries to print without the spool file and tells the caller what it may do next. With attempted
// false nothing was submitted and the job can be spooled; with attempted true the result is the
// job's outcome. Both callers hold the print mutex during the call.
DirectAttempt tryDirectPrint(bool singlePass, const QString& printerName, const QString& token,
                             const QString& docName, std::function<bool(const std::function<void(int, int)>&)> submit,
                             std::function<void(int, int)> onPage) {
  DirectAttempt attempt;
  // Checked first, so a printer with direct printing turned off is not asked for its readiness or
  // its queue.
  if (directSpoolGate().directDisabled(printerName)) {
    printPipelineLogLine(Logger::WARN,
            QStringLiteral("[DirectPrint] job %1 spooled: direct printing is off for this printer until the node "
                           "restarts")
                .arg(jobRef(token)),
            __LINE__);
    return attempt;
  }
  const bool ready = checkPrinterReadiness(printerName).ready;
  // Only an exact 0 counts as empty; any other answer keeps the job on the spooled path.
  const bool nothingQueued = spoolerQueuedJobCount(printerName) == 0;
  if (choosePrintSubmitPath(true, ready, nothingQueued, singlePass) != PrintSubmitPath::Direct) {
    // Names the first obstacle only: a printer that is not ready and also has 2 jobs queued is
    // logged as not ready. The last text is what remains when the printer is ready and its queue
    // is empty.
    const QString why = !ready           ? QStringLiteral("the printer is not ready")
                        : !nothingQueued ? QStringLiteral("the printer's queue is not empty")
                                         : QStringLiteral("it prints as two passes");
    printPipelineLogLine(Logger::INFO, QStringLiteral("[DirectPrint] job %1 spooled: %2").arg(jobRef(token), why), __LINE__);
    return attempt;
  }
  // From here the caller must not spool the job, whatever the result says.
  attempt.attempted = true;
  // Settings stored by enableDirect are what restoreSpooling puts back. Each callback holds its
  // own reference, so the settings stay alive even if one of them is kept beyond this call.
  auto saved = std::make_shared<DirectPrintSaved>();
  DirectPrintOps ops;
  ops.enableDirect = [printerName, saved] { return enableDirectPrinting(printerName, *saved); };
  ops.restoreSpooling = [printerName, saved](std::function<void(bool)> done) {
    restoreAfterDirectPrinting(printerName, *saved, std::move(done));
  };
  // Finds the job by its document name, so docName must be the name the submit callback prints
  // under. Success means at least one job was cancelled.
  ops.cancelJob = [printerName, docName] { return cancelDirectPrintJobs(printerName, docName) > 0; };
  ops.submit = [submit = std::move(submit)](std::function<void(int, int)> report) { return submit(report); };
  ops.onPage = std::move(onPage);
  // 60000 ms is the 60 s in the log message below; the two are separate literals and have to
  // change together.
  ops.deadlineMs = 60000;
  ops.gate = &directSpoolGate();
  ops.printerName = printerName;
  printPipelineLogLine(Logger::INFO,
          QStringLiteral("[DirectPrint] job %1: printing without the spool file (deadline %2 s without a page)")
              .arg(jobRef(token))
              .arg(60),
          __LINE__);
  attempt.result = runDirectPrint(ops);
  return attempt;
}

void startPrintWorkerAhead(const QString& token, const QByteArray& document) {
  const PrintPipelineOps ops = currentOps();
  if (ops.startWorkerAhead) ops.startWorkerAhead(token, document);
}

void runAutoPrint(const AutoPrintRequest& request, const PrintPipelineDeps& deps) {
  printPipelineLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] Initiating direct physical print for job %1 (%2 bytes). Color: %3 | Duplex: %4 | "
                         "Pages: %5 | Printer: '%6'")
              .arg(jobRef(request.token))
              .arg(request.document.size())
              .arg(request.record.colorMode, request.record.duplexMode, request.record.selectedPagesStr,
                   request.printerName),
          __LINE__);
  // Request and callbacks are captured by value because the detached thread outlives this call.
  // The print mutex is only a pointer inside deps and has to outlive the thread.
  tw::thread worker([request, deps] { runPrintJobWorker(request, deps); });
  worker.detach();
}

// Decides whether and how the job prints: ticket, image, page count, page selection, then the
// hand-over to the print step. The checks run without the print mutex, so a long decode does not
// hold up another job's printing.
void runPrintJobWorker(const AutoPrintRequest& req, const PrintPipelineDeps& deps) {
  // A job that ends here never prints a batch: the worker started ahead for
  // it goes now, not when its wait runs out.
  struct DropWorkerAhead {
    const QString& token;
    bool handedOn = false;
    ~DropWorkerAhead() {
      if (!handedOn) worker_ahead::drop(token);
    }
  } dropAhead{req.token};
  const PrintPipelineOps ops = currentOps();
  // Comes before the document is opened, so a refused job costs no decoding.
  const TicketError gate = ticketGate(deps, req.record, req.documentDigest, req.printerName);
  if (gate != TicketError::None) {
    refuseTicketedPrint(deps, req.fileName, req.token, req.record, gate);
    return;
  }
  const bool grey = printsGrey(req.record.colorMode);
  QImage image;
  // A decode that reports success but leaves a null image is treated as no image and goes on to
  // the page count.
  if (ops.decodeImage(req.document, req.token, grey, &image) && !image.isNull()) {
    // The worker started ahead is not handed on here, so it is dropped when this function returns.
    runImagePath(req, deps, ops, image, grey);
    return;
  }
  QStringList allPages;
  if (ops.engineAvailable()) {
    bool started = false;
    // The worker that counted a PDF's pages when it arrived parsed these
    // same bytes: its count stands, and no second worker is started for it.
    const bool counted = req.record.docPages > 0 && DocFormat::detect(req.document).kind == DocFormat::Kind::Pdf;
    // Stands for the worker that counted earlier. Left false, a job with a known count would skip
    // the block below and end with the missing-engine message.
    if (counted) started = true;
    const int count = counted ? req.record.docPages : ops.pageCount(req.document, &started);
    // Without the sandboxed worker the document is never opened here: the
    // banded printer could not print it anyway.
    if (started) {
      if (count > kMaxPagesPerJob) {
        printPipelineLogLine(Logger::WARN,
                QStringLiteral("[AutoPrint] refusing job %1: %2 pages exceeds the %3-page limit")
                    .arg(jobRef(req.token))
                    .arg(count)
                    .arg(kMaxPagesPerJob),
                __LINE__);
        failRender(deps, req.fileName,
                   QStringLiteral("This document has %1 pages. The outlet accepts up to %2 per job - please split it.")
                       .arg(count)
                       .arg(kMaxPagesPerJob),
                   req.record);
        return;
      }
      // Covers an empty document as well as a failed load; the customer gets the engine's own
      // description as the message.
      if (count <= 0) {
        const QString sentence = QString::fromStdString(PdfRender::describeLoadFailure());
        printPipelineLogLine(Logger::WARN, QStringLiteral("[AutoPrint] cannot render job %1: %2").arg(jobRef(req.token), sentence),
                __LINE__);
        failRender(deps, req.fileName, sentence, req.record);
        return;
      }
      // Entries count from 0, unlike the page numbers in a job: 3 pages give pdfpage:0 to
      // pdfpage:2, while valid page numbers are 1 to 3.
      for (int i = 0; i < count; ++i) allPages << QStringLiteral("pdfpage:%1").arg(i);
      printPipelineLogLine(Logger::INFO,
              QStringLiteral("[AutoPrint] job %1: %2 page(s) render in memory, in bands - nothing written to disk")
                  .arg(jobRef(req.token))
                  .arg(count),
              __LINE__);
    }
  }
  // Two cases arrive here with no entries: the engine is not available, or no worker started. A
  // bad or excessive count has already returned above.
  if (allPages.isEmpty()) {
    printPipelineLogLine(Logger::ERROR, QStringLiteral("[AutoPrint] cannot render job %1: %2").arg(jobRef(req.token), kEngineMissing),
            __LINE__);
    failRender(deps, req.fileName, kEngineMissing, req.record);
    return;
  }
  std::vector<int> numbers(req.pages.begin(), req.pages.end());
  // The request's pages replace the record's selection as a whole; the two lists are not merged.
  if (numbers.empty()) numbers.assign(req.record.selectedPages.begin(), req.record.selectedPages.end());
  const int count = allPages.size();
  if (!req.record.ticket.isEmpty()) {
    // Both lists are checked, although only one is printed. A request without its own pages passes
    // as an empty list, but the record's list must not be empty.
    const QList<int> requested(req.pages.begin(), req.pages.end());
    // A ticket paid for an explicit list: an empty one is never "every page".
    if (req.record.selectedPages.isEmpty() || !pagesInRange(req.record.selectedPages, count) ||
        !pagesInRange(requested, count)) {
      refuseTicketedPrint(deps, req.fileName, req.token, req.record, TicketError::PageOutOfRange);
      return;
    }
  }
  const QStringList selected = selectPages(allPages, numbers);
  printPipelineLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] Rendered %1 PDF page(s) at 300 DPI, selected %2 page(s) x %3 copies for physical "
                         "printing.")
              .arg(count)
              .arg(selected.size())
              .arg(req.record.copies),
          __LINE__);
  // The job holds copies of everything the step needs, since this thread and its request may be
  // gone before the step gets the mutex. The thread's lambda keeps the job alive until the step
  // returns.
  auto job = std::make_shared<PrintStepJob>();
  job->deps = deps;
  job->allPages = allPages;
  job->selectedPages = selected;
  job->fileName = req.fileName;
  job->printerName = req.printerName;
  job->token = req.token;
  job->documentBytes = req.document.size();
  job->document = req.document;
  job->record = req.record;
  job->documentDigest = req.documentDigest;
  job->hasTicket = !req.record.ticket.isEmpty();
  job->directPrint = req.directPrint;
  // Set before the step starts, so that returning from here does not drop the worker its first
  // batch is to use. The step's cleanUp takes over that duty.
  dropAhead.handedOn = true;
  tw::thread step([job] { runPrintStep(*job); });
  step.detach();
}

// Prints the selected pages in one batch, or as fronts and backs with a paper turn between them,
// and then picks the ending. A batch's success alone does not decide it: a failed direct attempt,
// nothing spooled and fronts already out end differently.
void runPrintStep(PrintStepJob& job) {
  const PrintPipelineOps ops = currentOps();
  const PrintPipelineDeps& deps = job.deps;
  // Held to the end of the step, the wait for the paper turn included, so no other job's print
  // step can put pages between fronts and backs. releasePrinter also runs under it, so that
  // callback must not lock the same mutex on this thread.
  std::unique_lock<std::mutex> lock(*deps.printMutex);
  // The surface's hold below asks what this step's hold just asked.
  SpoolingLookScope oneLook;
  // Stays null unless manual duplex really has back sides; the code outside that branch tests it
  // before use.
  std::shared_ptr<SpoolPassPlan> plan;
  auto cleanUp = [&] {
    for (const QString& entry : job.allPages) secureRemove(entry);
    plan.reset();
    // Not taken (held, or a path that printed without a batch).
    worker_ahead::drop(job.token);
  };
  if (!ops.holdUntilPrinterSpools(job.printerName)) {
    failHeldJob(deps, job.fileName, job.token, job.record);
    cleanUp();
    return;
  }
  const bool doubleSided = isDoubleSided(job.record.duplexMode);
  printPipelineLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] Job %1 duplex settings: duplexMode='%2', isDoubleSided=%3")
              .arg(jobRef(job.token), job.record.duplexMode, doubleSided ? QStringLiteral("YES") : QStringLiteral("NO")),
          __LINE__);
  // The printer is asked only for double-sided jobs. Without a hardwareDuplex callback the answer
  // is no, and the job takes the manual route.
  const bool hw = doubleSided && deps.hardwareDuplex && deps.hardwareDuplex(job.printerName);
  printPipelineLogLine(Logger::INFO,
          QStringLiteral("[AutoPrint] Hardware duplex supported for '%1': %2")
              .arg(job.printerName, hw ? QStringLiteral("YES") : QStringLiteral("NO")),
          __LINE__);
  const bool manualDuplex = doubleSided && !hw;
  const bool grey = printsGrey(job.record.colorMode);
  const int copies = job.record.copies < 1 ? 1 : job.record.copies;
  QStringList fronts, backs;
  if (manualDuplex) {
    splitForManualDuplex(job.selectedPages, &fronts, &backs);
    // When the split leaves no backs, the job is a single pass: no plan, and no paper turn asked
    // for.
    if (!backs.isEmpty()) plan = std::make_shared<SpoolPassPlan>(2);
  }
  const int selectedCount = job.selectedPages.size();
  // The tracker gets the same plan object this step updates, and gets it before the first batch,
  // so later changes to the passes reach it.
  deps.trackSpoolJob(job.token, job.fileName, job.documentBytes, selectedCount, job.printerName, copies, plan);
  deps.startProgress(job.token, job.fileName, job.printerName, selectedCount, copies, doubleSided && hw);
  if (plan && deps.planPasses) deps.planPasses(job.token, {static_cast<int>(fronts.size()), static_cast<int>(backs.size())});

  // Separates a job with nothing out from one whose fronts are out: fronts printed and backs
  // failed leaves 1, failed fronts leave 0.
  int batchesPrinted = 0;
  auto progressFor = [&](int batchPages) {
    // Progress is counted per batch: 3 fronts and 2 backs report up to 3 of 3, then up to 2 of 2.
    // The batch's own total is ignored. The captured references are valid only while this step
    // runs.
    return [&deps, &job, copies, batchPages](int done, int) {
      deps.pageProgress(job.token, job.fileName, done, batchPages, copies);
    };
  };
  auto printBatch = [&](const QStringList& entries, bool flag) {
    const bool ok = ops.printPageBatch(entries, flag, job.printerName, job.token, job.document, copies, hw, grey,
                                       progressFor(entries.size()));
    if (ok) ++batchesPrinted;
    return ok;
  };
  // Each outcome of the manual branch calls this, also when the second pass never ran. The null
  // test covers a job with fronts only.
  auto finishPlan = [&] {
    if (plan) plan->finish();
  };

  bool success = false;
  bool directTried = false;
  DirectPrintResult directResult;
  if (manualDuplex) {
    printPipelineLogLine(Logger::INFO,
            QStringLiteral("[ManualDuplex] Initiating Phase 1: Printing %1 odd page(s)...").arg(fronts.size()), __LINE__);
    if (!printBatch(fronts, false)) {
      finishPlan();
    } else if (backs.isEmpty()) {
      finishPlan();
      success = true;
    } else {
      deps.promptPaperTurn(job.token, job.fileName, job.printerName, fronts.size(), backs.size());
      const bool turned = deps.waitPaperTurn(job.token);
      // Withdrawn before the answer is looked at, so a timeout does not leave the prompt standing.
      deps.dismissPaperTurn(job.token);
      if (!turned) {
        printPipelineLogLine(Logger::WARN,
                QStringLiteral("[ManualDuplex] Manual duplex timed out waiting for paper turn confirmation on job %1.")
                    .arg(jobRef(job.token)),
                __LINE__);
        finishPlan();
        // Counted as success because the fronts are out and no second pass was begun; no failure
        // callback is sent for it.
        success = true;
      } else if (plan->trackingEnded()) {
        printPipelineLogLine(Logger::WARN,
                QStringLiteral("[ManualDuplex] Job %1 already ended at the spooler; not printing the back sides.")
                    .arg(jobRef(job.token)),
                __LINE__);
        finishPlan();
        success = true;
      } else if (job.hasTicket &&
                 ticketGate(deps, job.record, job.documentDigest, job.printerName) != TicketError::None) {
        printPipelineLogLine(Logger::ERROR,
                QStringLiteral("[ManualDuplex] job %1: ticket refused before the back sides; they were not printed")
                    .arg(jobRef(job.token)),
                __LINE__);
        // The second pass is opened and marked as not spooled before the plan finishes, so the
        // tracker learns that the backs are missing. success stays false and batchesPrinted is 1,
        // which leads to the ending that leaves the report to the tracker.
        plan->startNextPass();
        plan->lastPassNotSpooled();
        finishPlan();
      } else {
        printPipelineLogLine(Logger::INFO,
                QStringLiteral("[ManualDuplex] Initiating Phase 2: Printing %1 even page(s)...").arg(backs.size()),
                __LINE__);
        // The plan moves to the second pass before the backs are submitted, so a failure below is
        // recorded against that pass and not against the fronts.
        plan->startNextPass();
        if (printBatch(backs, false)) {
          success = true;
        } else {
          plan->lastPassNotSpooled();
        }
        finishPlan();
      }
    }
  } else {
    bool spool = true;
    if (job.directPrint) {
      const bool flag = doubleSided && hw;
      // Passed as a single pass whatever the number of copies, because one printPageBatch call
      // carries them all.
      DirectAttempt attempt = tryDirectPrint(
          true, job.printerName, job.token, spoolDocName(job.token),
          [&ops, &job, flag, copies, hw, grey](const std::function<void(int, int)>& report) {
            return ops.printPageBatch(job.selectedPages, flag, job.printerName, job.token, job.document, copies, hw,
                                      grey, report);
          },
          [&deps, &job, copies, selectedCount](int done, int) {
            deps.pageProgress(job.token, job.fileName, done, selectedCount, copies);
          });
      if (attempt.attempted) {
        spool = false;
        // True only for an attempt that was made and failed; a printed one takes the success
        // ending below.
        directTried = attempt.result.status != DirectPrintStatus::Printed;
        directResult = attempt.result;
        if (!directTried) {
          ++batchesPrinted;
          success = true;
        }
      }
    }
    // Runs when direct printing was not asked for or was declined before submitting; after any
    // real attempt spool is false.
    if (spool) success = printBatch(job.selectedPages, doubleSided && hw);
  }

  if (success) {
    printPipelineLogLine(Logger::INFO,
            QStringLiteral("[AutoPrint] Successfully printed job %1 (%2 selected page(s)) via QPainter to '%3'!")
                .arg(jobRef(job.token))
                .arg(selectedCount)
                .arg(printerLabel(job.printerName)),
            __LINE__);
    succeed(deps);
    // Only a job for the default printer, which has no name, has its progress card stopped here;
    // for a named printer this step leaves the card running.
    if (job.printerName.isEmpty()) deps.stopProgress(true);
  } else {
    printPipelineLogLine(Logger::ERROR,
            QStringLiteral("[AutoPrint] Printing failed for job %1 on '%2'.")
                .arg(jobRef(job.token), printerLabel(job.printerName)),
            __LINE__);
    // Tested before the batch count: a failed direct attempt leaves batchesPrinted at 0 and would
    // otherwise be reported as nothing printed, although pages may be out.
    if (directTried) {
      failDirectPrint(deps, job.fileName, job.token, job.record, directResult);
    } else if (classifyFailedPrintAttempt(batchesPrinted).pipelineEnds) {
      failUnspooledJob(deps, job.fileName, job.token, job.record);
    } else {
      // The fronts are out: the tracker, told through the plan, reports it.
      deps.releasePrinter();
      deps.stopProgress(false);
    }
  }
  cleanUp();
}
