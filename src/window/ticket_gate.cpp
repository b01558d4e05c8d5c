// The window's side of the ticket gate: right before a job paid online
// prints, its stored ticket is verified again offline against this outlet,
// the record and the held document, and fitted to the printer. A refused job
// prints nothing; its money is settled or, with nothing to settle, its record
// ends "FAILED" and its phone is told why in one sentence.
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "foundation/logger.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "spooler/printer_service.h"
#include "window/main_window.h"

PrintPipelineDeps PrinterNodeMainWindow::withTicketDeps(PrintPipelineDeps deps) {
  PrinterNodeMainWindow* window = this;
  deps.ticketGate = [window](const PrintJobRecord& record, const QString& documentDigest,
                             const QString& printerName) {
    return window->ticketGateForPrint(record, documentDigest, printerName);
  };
  deps.refuseTicket = [window](const PrintJobRecord& record, TicketError error) {
    window->refuseTicketedJob(record, QByteArray(), error);
  };
  return deps;
}

TicketError PrinterNodeMainWindow::ticketGateForPrint(const PrintJobRecord& record, const QString& documentDigest,
                                                      const QString& printerName) {
  // A cash job, or a free reprint: the outlet's free copy of a job, with
  // nothing paid and no ticket (the paid one names the paid pages).
  if (record.ticket.isEmpty() && record.paidPaise <= 0) return TicketError::None;
  const std::string shopcode = nodeApp ? nodeApp->shopcode() : std::string();
  const unsigned char* root = ticketRootKey ? ticketRootKey : productionTicketRootKey();
  const TicketError stored = reverifyStoredTicket(record, documentDigest, shopcode, root);
  if (stored != TicketError::None) return stored;
  // Manual duplex always counts as available: a double-sided job on a
  // printer without a duplex unit prints by turning the paper.
  return ticketPrinterFit(record.colorMode == QLatin1String("Color"), record.duplexMode == QLatin1String("Double"),
                          printerIsMonochrome(printerName), false, true);
}

QString PrinterNodeMainWindow::ticketRefusalSentence(TicketError error) {
  const QString word = QString::fromLatin1(ticketPhoneReason(error));
  if (word == QLatin1String("colour_unsupported"))
    return tr("This printer only prints in black and white, so nothing was printed.");
  if (word == QLatin1String("duplex_unsupported"))
    return tr("This printer can't print double-sided, so nothing was printed.");
  if (word == QLatin1String("spec_mismatch"))
    return tr("The outlet's copy of this document doesn't match what you paid for (the page count is different), "
              "so nothing was printed.");
  return tr("The printer couldn't confirm your paid print settings, so nothing was printed.");
}

void PrinterNodeMainWindow::refuseTicketedJob(const PrintJobRecord& record, const QByteArray& documentBytes,
                                              TicketError error) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(
        this, [this, record, documentBytes, error] { refuseTicketedJob(record, documentBytes, error); },
        Qt::QueuedConnection);
    return;
  }
  const QString sentence = ticketRefusalSentence(error);
  if (freeReprintFailed(record.token, sentence)) return;

  const QString reason = QString::fromLatin1(ticketPhoneReason(error));
  noteOwnerFailure(record.token, ticketRefusalOwnerNote(error));
  NodeTelemetry::Fields fields;
  fields.outcome = "fail";
  fields.choice = NodeTelemetry::ticketRefusalChoice(reason.toStdString());
  NodeTelemetry::report("ticket_refused", fields, false);

  const QString code =
      record.ticketCode.isEmpty() ? QString() : QStringLiteral(" (ticket %1)").arg(record.ticketCode);
  TW_LOG(WARN, QStringLiteral("[Pay] job %1 ticket refused: %2%3")
                   .arg(jobRef(record.token), QString::fromLatin1(ticketErrorName(error)), code)
                   .toStdString());

  const bool activeIsThis = !record.token.isEmpty() && activeDocument.record.token == record.token;
  auto clearActive = [this] {
    activeDocument = PendingPrint();
    activeDocumentToken.clear();
    runningJamReprint = false;
  };
  if (activeIsThis && activeDocument.jamReprint) {
    // A jam reprint: its first pass put pages out, how many is unknown.
    const QByteArray bytes = activeDocument.document;
    const QString digest = activeDocument.documentDigest;
    clearActive();
    if (settleUnprintedJob(record, bytes, PrintOutcome::ticket_refused, pagesOutWhenTicketRefused(true), sentence,
                           reason, digest))
      return;
  }
  if (!activeDocument.record.token.isEmpty() && activeDocument.record.token == record.token) clearActive();
  if (settleUnprintedJob(record, documentBytes, PrintOutcome::ticket_refused, pagesOutWhenTicketRefused(false),
                         sentence, reason, QString()))
    return;

  saveJobFailed(record, true);
  if (nodeApp) nodeApp->noteCopyReleased(record.token.toStdString());
  broadcastStagedState(record.token, QStringLiteral("FAILED"), sentence, reason);
}

bool PrinterNodeMainWindow::refuseManualReprintOfPaidJob(const PrintJobRecord& record, bool interactive) {
  if (manualReprintAllowed(record)) return false;
  TW_LOG(WARN, QStringLiteral("[Pay] manual reprint of paid job %1 refused: it was paid online (no refund started)")
                   .arg(jobRef(record.token))
                   .toStdString());
  if (interactive)
    QMessageBox::information(this, tr("Paid online"),
                             tr("This job was paid for online, so it can't be reprinted from here. The customer can "
                                "send it again as a new order. If a jam spoiled it, use Reprint on the jam banner "
                                "while the job is still held."),
                             QMessageBox::Ok);
  return true;
}
