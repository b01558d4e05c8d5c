// Enrolment and sign-in. This build signs in only through activate; it
// counts the records that wait for an outlet, for the status lines.
#include "core/printer_node_app.h"

#include <QCryptographicHash>
#include <QFile>

#include "jobs/job_outbox.h"

QString PrinterNodeApp::enrolCodeHash(const std::string& code) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(code), QCryptographicHash::Sha256).toHex());
}

bool PrinterNodeApp::claimWithPhone(const QString&, const QString&, const QString&, const QString&,
                                    QString* refusal, QString*, QString* reasonWord, int* httpStatus) {
  if (refusal) *refusal = QStringLiteral("Signing in is not available in this build yet.");
  if (reasonWord) reasonWord->clear();
  if (httpStatus) *httpStatus = 0;
  return false;
}

void PrinterNodeApp::tryEnrolFromSettings() {
  // No enrolment in this build: a pending code waits in the settings.
}

std::int64_t PrinterNodeApp::unsentReportsFor(const std::string& outlet) {
  if (outlet.empty()) return 0;
  std::int64_t count = 0;
  JobOutbox* box = jobOutbox();
  const std::size_t pending = box ? box->pendingCount() : 0;
  if (pending > 0 && outboxMaySend(outboxStampNow(), outlet)) count = static_cast<std::int64_t>(pending);

  std::lock_guard<std::mutex> lk(journalMutex);
  QFile journal(jobJournalPath(stateFolder));
  if (journal.size() > 0 && outboxMaySend(journalStampNow(), outlet) &&
      journal.open(QIODevice::ReadOnly | QIODevice::Text)) {
    while (!journal.atEnd())
      if (!journal.readLine().trimmed().isEmpty()) ++count;
  }
  return count;
}
