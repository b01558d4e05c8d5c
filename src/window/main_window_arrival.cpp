// A verified document reaching the window: moved to the GUI thread, turned
// into the job's record, refused when it cannot be printed, else handed to
// staging (unpaid) or to admission (paid), which ends on the print queue.
#include <QDateTime>
#include <QCheckBox>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <climits>
#include <cstdint>

#include "foundation/logger.h"
#include "jobs/doc_format.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "pipeline/job_intake.h"
#include "platform/system_random.h"
#include "window/gui_activity.h"
#include "window/main_window.h"

namespace {

// "#TRK-" and ten digits from the system random source.
QString drawTrackingToken() {
  std::uint64_t r = 0;
  if (!platform::systemRandom(&r, sizeof r)) r = std::uint64_t(QDateTime::currentMSecsSinceEpoch()) * 2654435761u;
  // The remainder stays below ten billion, so it fits ten digits, and padding with zeros keeps the
  // width fixed: a remainder of 42 gives "#TRK-0000000042".
  return QStringLiteral("#TRK-%1").arg(qulonglong(r % 10000000000ull), 10, 10, QLatin1Char('0'));
}

}  // namespace

void PrinterNodeMainWindow::notifyFileReceived(const std::string& jobId, const std::string& fileName,
                                               const std::vector<unsigned char>& bytes, double amount,
                                               const std::string& printSettings, const std::string& owner,
                                               const std::string& intakeDigest, bool staged) {
  // A QByteArray built from a pointer and a length makes its own copy, so the caller's vector may
  // change or go away before the handler reads the document on another thread.
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
  routeFileReceived(jobId, fileName, data, amount, printSettings, owner, intakeDigest, staged);
}

// Differs from notifyFileReceived in passing the vector to takeBuffer rather than copying it here.
// The vector comes in by non-const reference for that, so a caller should not count on its
// contents once this returns.
void PrinterNodeMainWindow::takeFileReceived(const std::string& jobId, const std::string& fileName,
                                             std::vector<unsigned char>& bytes, double amount,
                                             const std::string& printSettings, const std::string& owner,
                                             const std::string& intakeDigest, bool staged) {
  if (bytes.size() > std::size_t(INT_MAX)) {
    notifyFileReceived(jobId, fileName, bytes, amount, printSettings, owner, intakeDigest, staged);
    return;
  }
  routeFileReceived(jobId, fileName, takeBuffer(bytes), amount, printSettings, owner, intakeDigest, staged);
}

// Both ways in meet here. The std::string values are turned into QStrings first, which own their
// text, so nothing sent across threads points back into the caller's strings.
void PrinterNodeMainWindow::routeFileReceived(const std::string& jobId, const std::string& fileName,
                                              const QByteArray& data, double amount, const std::string& printSettings,
                                              const std::string& owner, const std::string& intakeDigest, bool staged) {
  const QString name = QString::fromStdString(fileName);
  const QString token = QString::fromStdString(jobId);
  const QString settings = QString::fromStdString(printSettings);
  const QString who = QString::fromStdString(owner);
  const QString digest = QString::fromStdString(intakeDigest);
  // thread() is the thread this window lives on. A caller on that thread has the job fully handled
  // when this returns. A caller on another thread goes through the signal, because the handler
  // touches widgets and window state that belong to the GUI thread.
  if (QThread::currentThread() == thread())
    handleFileReceived(name, data, token, amount, settings, who, digest, staged);
  else
    emit fileReceivedSignal(name, data, token, amount, settings, who, digest, staged);
}

// For a document that comes without a job id. The empty id makes handleFileReceived draw a token,
// and staged is false, so the job takes the paid route with no owner and an empty digest.
void PrinterNodeMainWindow::notifyFileReceived(const std::string& fileName, const std::vector<unsigned char>& bytes,
                                               double amount, const std::string& printSettings) {
  notifyFileReceived(std::string(), fileName, bytes, amount, printSettings, std::string(), std::string(), false);
}

// Builds the record step by step, then picks one ending: refused by content, staged, admitted, or
// failed because Auto-Print is off. The token has to be settled first, since the log lines, the
// saved record, the print worker and the phone messages go by it.
void PrinterNodeMainWindow::handleFileReceived(const QString& fileName, const QByteArray& fileData,
                                               const QString& token, double amount, const QString& printSettingsJson,
                                               const QString& owner, const QString& digest, bool staged) {
  GuiActivityScope activity("accepting an uploaded document");
  // The suffix is what follows the last dot, so "scan.tar.gz" is recorded as "GZ" and a name
  // without a dot as "PDF". This is just the recorded label; whether the job can print is decided
  // further down by DocFormat::detect.
  const QString suffix = QFileInfo(fileName).suffix().toUpper();
  const QString format = suffix.isEmpty() ? QStringLiteral("PDF") : suffix;

  PrintJobRecord record;
  record.token = token;
  // Sent again: the job has its document now, and a new chance.
  jobsFromLastRun.remove(token);
  failureNotes.remove(token);
  if (record.token.isEmpty()) {
    // A drawn token never names a job the window or the jobs database holds.
    QSet<QString> held;
    // The stored tokens are loaded once, before the loop, so a redraw costs a set lookup and a
    // findJobRecord call instead of another read of the saved jobs.
    for (const PrintJobRecord& r : loadJobsQuietly()) held.insert(r.token);
    do {
      record.token = drawTrackingToken();
    } while (held.contains(record.token) || findJobRecord(record.token, nullptr));
  }
  // One clock reading feeds both the displayed time and the milliseconds, so the two cannot
  // disagree about when the job came.
  const qint64 now = nowMs();
  record.fileName = fileName;
  record.fileSize = quint64(fileData.size());
  record.format = format;
  record.receivedAt = QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("hh:mm:ss"));
  record.receivedAtMs = now;
  record.status = QStringLiteral("QUEUED");
  record.amount = amount;

  const PrintSettings settings = parsePrintSettings(printSettingsJson);
  if (settings.duplexStated)
    TW_LOG(INFO, QStringLiteral("[HandleFile] Duplex mode parsed from JSON: '%1'").arg(settings.duplexMode).toStdString());
  record.colorMode = settings.colorMode;
  record.duplexMode = settings.duplexMode;
  record.copies = settings.copies;
  record.selectedPagesStr = settings.selectedPagesStr;
  record.selectedPages.clear();
  for (int p : settings.selectedPages) record.selectedPages.append(p);
  record.printerName = settings.printerName;

  const DocFormat::Detected kind = DocFormat::detect(fileData, fileName);
  TW_LOG(INFO, QStringLiteral("[HandleFile] job %1 is %2 (by content; extension says '%3')")
                   .arg(jobRef(record.token), QString::fromLatin1(kind.label), format.toLower())
                   .toStdString());
  // Just PDFs and images go further. A refused job is still saved and shown as FAILED with one
  // page, so staff can see that it came. The return keeps it from the print worker, staging and
  // admission.
  if (kind.kind != DocFormat::Kind::Pdf && kind.kind != DocFormat::Kind::Image) {
    const QString sentence = DocFormat::refusalReason(kind.kind);
    TW_LOG(WARN, QStringLiteral("[HandleFile] refusing job %1: %2").arg(jobRef(record.token), sentence).toStdString());
    record.status = QStringLiteral("FAILED");
    record.totalPages = 1;
    saveJobToDatabase(record);
    updateJobRow(record);
    if (nodeApp) nodeApp->noteCopyReleased(record.token.toStdString());
    broadcastPrintFailure(record.token, sentence);
    return;
  }
  if (kind.kind == DocFormat::Kind::Pdf) {
    // A job that goes on to print at once: its print worker loads the
    // document while this count runs and the job is admitted and queued.
    if (!staged && autoPrintCheck && autoPrintCheck->isChecked()) startPrintWorkerAhead(record.token, fileData);
    int workerPages = 0;
    // The count is raised to at least 1, so a document whose pages could not be counted still
    // weighs as one page. docPages keeps what countPdfPages wrote: a count of 0 with workerPages
    // untouched gives totalPages 1 and docPages 0.
    record.totalPages = std::max(1, countPdfPages(fileData, fileName, &workerPages));
    record.docPages = workerPages;
  } else {
    record.docPages = 1;
    record.totalPages = 1;
  }
  record.owner = owner;
  // Page counts and owner are filled in by now, and the record is saved and shown before staging
  // or admission receives it.
  saveJobToDatabase(record);
  updateJobRow(record);

  // Staging is tested before the Auto-Print setting, so an unpaid job is staged even while
  // automatic printing is off.
  if (staged) {
    stageIncomingJob(record, fileData, digest);
  } else if (autoPrintCheck && autoPrintCheck->isChecked()) {
    admitPaidJob(record, fileData, digest);
  } else {
    // Nothing keeps the document, so the job ends here and its phone knows.
    TW_LOG(INFO, QStringLiteral("[AutoPrint] Auto-Print is DISABLED. Job %1 was not kept; the customer was told.")
                     .arg(jobRef(record.token))
                     .toStdString());
    // The record that saveJobFailed returns is the one used from here on.
    const PrintJobRecord failed = saveJobFailed(record);
    if (nodeApp) nodeApp->noteCopyReleased(failed.token.toStdString());
    // One failure is told in two wordings: this one speaks about the customer and names the
    // setting, while the one passed to broadcastPrintFailure speaks to the customer and leaves the
    // setting out.
    noteOwnerFailure(failed.token, QStringLiteral("Auto-Print is off, so this job was not kept and nothing was "
                                                  "printed; the customer was asked to send it again later."));
    broadcastPrintFailure(failed.token, QStringLiteral("This outlet has paused automatic printing, so nothing was "
                                                       "printed. Send it again later."));
  }
}

// Notes the failure locally first, so it is kept even when there is no nodeApp to send through.
// The phone message goes through broadcastRefundState with a record that holds nothing but the
// token.
void PrinterNodeMainWindow::broadcastPrintFailure(const QString& token, const QString& error) {
  noteJobFailure(token, error);
  if (!nodeApp) return;
  PrintJobRecord addressee;
  addressee.token = token;
  broadcastRefundState(addressee, QStringLiteral("FAILED"), error, QString(), 0, false, QString());
  TW_LOG(ERROR, QStringLiteral("[AutoPrint] Reported FAILED to customer for job %1: %2").arg(jobRef(token), error)
                    .toStdString());
}
