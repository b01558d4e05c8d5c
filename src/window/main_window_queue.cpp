// The one print queue: pumpPrintQueue moves it (wait, clear stuck spool jobs,
// hold and tell the phone, fail held jobs, or start the front job), the end
// of the job the queue started frees it, and the pipeline reaches the window
// through the callbacks built here.
#include <QSettings>
#include <QThread>
#include <QTimer>

#include "foundation/logger.h"
#include "health/node_health.h"
#include "refunds/auto_refund.h"
#include "jobs/order_number.h"
#include "spooler/keep_awake.h"
#include "spooler/print_spooler.h"
#include "window/callback_gate.h"
#include "window/gui_activity.h"
#include "window/main_window.h"

namespace {

// A job the spooler still follows keeps the printer at most this long; then
// the queue's own give-up for a job never heard of again applies.
constexpr qint64 kSpoolHoldLimitMs = 30 * 60 * 1000;

const char* const kSandboxHold =
    "The document sandbox on this PC is not confining the renderer. Reinstall tarnwick, or check the Linux render "
    "sandbox is on.";

}  // namespace

void PrinterNodeMainWindow::pumpPrintQueue() {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { pumpPrintQueue(); }, Qt::QueuedConnection);
    return;
  }
  GuiActivityScope activity("starting the next print job");
  if (printQueue.jobs.empty()) return;
  const qint64 now = nowMs();
  // The running job is still on the printer and its tracker alive: not a job
  // that never reported.
  if (printQueue.busy && spoolHold.releaseAsked && spoolHold.token == queueStartedToken &&
      now - spoolHold.sinceMs < kSpoolHoldLimitMs &&
      !spoolerTrackingWithdrawn(spoolHold.token.toStdString(), spoolHold.stamp))
    printQueue.busySinceMs = now;
  const FreshJobPrinter printer = freshJobPrinterFor(printQueue.jobs.front().record, nullptr, false);
  PrinterReadiness readiness = printer.reading;
  if (sandboxVerdict->load() > 0) {
    readiness.ready = false;
    readiness.reason = QString::fromLatin1(kSandboxHold);
  }
  PendingPrint started;
  PrintQueueDecision decision = decidePrintQueue(printQueue, readiness, now, &started);
  if (decision.busyAbandoned) {
    TW_LOG(WARN, "[PrintQueue] the running job never reported completion; releasing the printer so the queue can "
                 "move");
    freeReprintAbandoned();
  }
  if (decision.reasonChanged)
    TW_LOG(WARN, QStringLiteral("[PrintQueue] holding %1 job(s): %2")
                     .arg(printQueue.jobs.size())
                     .arg(decision.reason)
                     .toStdString());

  bool secondLook = false;
  for (;;) {
    switch (decision.verdict) {
      case PrintQueueVerdict::Idle:
      case PrintQueueVerdict::Busy:
        return;
      case PrintQueueVerdict::ClearSpooler: {
        if (secondLook) return;
        if (cancelOurErroredSpoolerJobs(printer.printer.name) > 0) {
          QTimer::singleShot(2000, this, [this] { pumpPrintQueue(); });
          return;
        }
        secondLook = true;
        decision = decidePrintQueue(printQueue, readiness, now, &started);
        continue;
      }
      case PrintQueueVerdict::Held:
        if (!printQueue.jobs.empty())
          announcePrinterBlocked(printQueue.jobs.front().record, decision.reason, decision.jammed);
        QTimer::singleShot(8000, this, [this] { pumpPrintQueue(); });
        return;
      case PrintQueueVerdict::FailHeld:
        if (!printQueue.jobs.empty())
          announcePrinterBlocked(printQueue.jobs.front().record, decision.reason, decision.jammed);
        failDeadHeldJobs(decision.reason, decision.jammed, printer);
        return;
      default:
        break;
    }
    break;
  }

  const QString token = started.record.token;
  if (decision.resumed)
    TW_LOG(INFO, QStringLiteral("[PrintQueue] printer is back (%1); resuming").arg(printer.printer.name).toStdString());
  TW_LOG(INFO, QStringLiteral("[PrintQueue] starting job %1 (%2 still waiting)")
                   .arg(jobRef(token))
                   .arg(printQueue.jobs.size())
                   .toStdString());
  queueStartedToken = token;
  spoolHold = SpoolHold();
  noteStartPrinter(token, printer);
  if (started.freeReprint) {
    startFreeReprint(started);
    return;
  }
  started.record.status = QStringLiteral("PRINTING");
  saveJobToDatabase(started.record);
  updateJobRow(started.record);
  broadcastQueueUpdate();
  setActiveDocument(started);
  if (nodeApp) nodeApp->reportJobStarted(token.toStdString());
  autoPrintToDefaultPrinter(started.record.fileName, started.document, token, started.record);
}

void PrinterNodeMainWindow::releasePrinter() {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { releasePrinter(); }, Qt::QueuedConnection);
    return;
  }
  activeDocumentToken.clear();
  runningJamReprint = false;
  if (!printQueue.busy) return;
  printQueue.busy = false;
  printQueue.busySinceMs = 0;
  queueStartedToken.clear();
  spoolHold = SpoolHold();
  if (!printQueue.jobs.empty())
    TW_LOG(INFO, "[PrintQueue] printer free; " + std::to_string(printQueue.jobs.size()) + " job(s) waiting");
  // Nothing waits: what the job's print freed in the heap goes back to the
  // system now, not after the next document has come on top of it.
  if (printQueue.jobs.empty()) releaseFreedHeap();
  pumpPrintQueue();
}

void PrinterNodeMainWindow::releasePrinterFor(const QString& token) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this, token] { releasePrinterFor(token); }, Qt::QueuedConnection);
    return;
  }
  // A job the queue did not start (a manual print) never frees the queue's.
  if (token != queueStartedToken) return;
  // Handed to the spooler and still followed: the printer is the job's until
  // CUPS is done with it, so the card and the rows follow the job CUPS is
  // printing and the next one is not stacked behind it; the wait for its last
  // sheet runs beside the next job.
  if (!spoolHold.token.isEmpty() && spoolHold.token == token && !spoolHold.leftCups &&
      !spoolerTrackingWithdrawn(token.toStdString(), spoolHold.stamp)) {
    spoolHold.releaseAsked = true;
    return;
  }
  releasePrinter();
}

void PrinterNodeMainWindow::spoolJobLeftCups(const QString& token) {
  if (spoolHold.token.isEmpty() || spoolHold.token != token) return;
  spoolHold.leftCups = true;
  // Not asked yet (the pipeline is still at the job): its own release goes through.
  if (spoolHold.releaseAsked) releasePrinterFor(token);
}

void PrinterNodeMainWindow::endSpoolHold(const QString& token) {
  if (spoolHold.token.isEmpty() || spoolHold.token != token) return;
  const bool asked = spoolHold.releaseAsked;
  spoolHold = SpoolHold();
  // Not asked yet: the pipeline's own release follows and now goes through.
  if (asked) releasePrinterFor(token);
}

void PrinterNodeMainWindow::autoPrintToDefaultPrinter(const QString& fileName, const QByteArray& document,
                                                      const QString& token, const PrintJobRecord& record) {
  GuiActivityScope activity("handing a document to the printer");
  const FreshJobPrinter printer = takeStartPrinter(record);
  if (printer.printer.verdict != PrinterVerdict::Ok || printer.printer.name.isEmpty()) {
    refuseJobWithoutItsPrinter(record, document, printer.printer);
    return;
  }
  AutoPrintRequest request;
  request.fileName = fileName;
  request.document = document;
  request.token = token;
  request.printerName = printer.printer.name;
  request.record = record;
  if (activeDocument.record.token == token) {
    request.documentDigest = activeDocument.documentDigest;
    request.pages = activeDocument.pages;
  }
  request.directPrint =
      QSettings(QStringLiteral("tarnwick"), QStringLiteral("Preferences")).value(QStringLiteral("directPrint"), false)
          .toBool();
  const PrintPipelineDeps deps = withTicketDeps(printPipelineDeps(token));
  if (pipelineStarter)
    pipelineStarter(request, deps);
  else
    runAutoPrint(request, deps);
}

double storedSheetMs(const QString& printerName) {
  const QString key = printerName.isEmpty() ? QStringLiteral("default") : printerName.toLower().trimmed();
  return QSettings(QStringLiteral("tarnwick"), QStringLiteral("PrinterTimings"))
      .value(QStringLiteral("speed_") + key, 0.0)
      .toDouble();
}

PrintPipelineDeps PrinterNodeMainWindow::printPipelineDeps(const QString& token) {
  PrintPipelineDeps d;
  openSpoolGate();  // the paper turn's wiring passes through it too
  d.releasePrinter = [this, token] { releasePrinterFor(token); };
  wirePipelineFailures(d);
  d.trackSpoolJob = [this](const QString& jobToken, const QString& fileName, qint64 documentBytes, int pages,
                           const QString& printerName, int copies, std::shared_ptr<SpoolPassPlan> plan) {
    if (!nodeApp) return;
    std::shared_ptr<PrintSpooler> spooler = nodeApp->getSpooler();
    if (!spooler) return;
    // Without a printer name the tracker gives no last word: no hold then.
    if (!printerName.isEmpty()) {
      const quint64 stamp = noteSpoolerTrackingStarted(jobToken.toStdString());
      auto hold = [this, jobToken, stamp] {
        if (jobToken != queueStartedToken) return;
        spoolHold.token = jobToken;
        spoolHold.stamp = stamp;
        spoolHold.sinceMs = nowMs();
        spoolHold.releaseAsked = false;
      };
      // Off the GUI thread it is posted before the pipeline's release is, so
      // the hold is in place first either way.
      if (QThread::currentThread() == thread())
        hold();
      else
        QMetaObject::invokeMethod(this, hold, Qt::QueuedConnection);
    }
    spooler->submitMemoryJob(jobToken.toStdString(), fileName.toStdString(), uint64_t(documentBytes),
                             spoolStatusCallback(), pages, printerName.toStdString(), copies, std::move(plan),
                             storedSheetMs(printerName));
  };
  d.startProgress = [this](const QString& t, const QString& fileName, const QString& printerName, int pages,
                           int copies, bool duplex) {
    QMetaObject::invokeMethod(
        this, [=] { startJobProgressTimer(t, fileName, printerName, pages, copies, duplex); }, Qt::QueuedConnection);
  };
  d.pageProgress = [this](const QString& t, const QString& fileName, int pagesDone, int page, int pages) {
    reportGdiPageProgress(t, fileName, pagesDone, page, pages);
  };
  d.stopProgress = [this](bool succeeded) {
    QMetaObject::invokeMethod(this, [this, succeeded] { stopJobProgressTimer(succeeded); }, Qt::QueuedConnection);
  };
  d.planPasses = [this](const QString& t, const std::vector<int>& pagesPerPass) {
    QMetaObject::invokeMethod(this, [=] { planActiveJobPasses(t, pagesPerPass); }, Qt::QueuedConnection);
  };
  d.broadcastQueue = [this] { QMetaObject::invokeMethod(this, [this] { broadcastQueueUpdate(); }, Qt::QueuedConnection); };
  d.hardwareDuplex = [this](const QString& printerName) { return detectPrinterHardwareDuplex(printerName); };
  wirePaperTurn(d);
  d.printMutex = &printMutex;
  return d;
}
