#pragma once
// One job, and one row of the jobs database: a plain copyable value. The
// shared vocabularies (order labels, job statuses, billing) read it too.
#include <QString>
#include <QList>
#include <QtGlobal>

struct PrintJobRecord {
  QString token;                 // the job's identifier, e.g. "#TRK-4242"
  QString owner;                 // the uploading phone; never stored
  QString fileName;              // uploaded name in memory; always a document label on disk
  quint64 fileSize = 0;          // bytes
  QString format;                // document type label, e.g. "PDF"
  QString receivedAt;            // local "hh:mm:ss"
  qint64 receivedAtMs = 0;       // epoch ms; 0 = no time recorded
  QString status;                // job status word
  QString filePath;              // a file holding the document; never stored
  double amount = 10.0;          // price in the main currency unit
  int totalPages = 1;
  int docPages = 0;              // the node's own page count of the document, 0 = not counted; never stored
  int copies = 1;
  QString colorMode = QStringLiteral("Color");
  QString duplexMode = QStringLiteral("Single");
  QString selectedPagesStr = QStringLiteral("All");
  QList<int> selectedPages;      // selected page numbers, in print order
  QString printerName;           // empty = the node chooses
  QString controlHash;           // the customer's control binding; empty = outlet only
  qint64 paidPaise = 0;          // paid online; 0 = not paid online
  QString orderDay;              // "yyyy-MM-dd"
  qint64 orderSeq = 0;           // 0 when unset
  QString ticket;                // signed print ticket; never stored
  QString ticketCode;            // its 8-character check code
  QString refundState;           // "pending", "failed", "done", ...
  QString refundReason;          // e.g. "queue_purged"
  int reprintRequests = 0;
  int reprintsPrinted = 0;
  bool printStarted = false;
  QString docCheck;              // reprint document check
  QString message;               // transient message text; never stored
  bool finishing = false;        // its spool job left CUPS; its last sheet is still coming out; never stored
  bool mayStillPrint = false;    // given up, but CUPS would not cancel it; never stored
  bool outcomeUnknown = false;   // CUPS cannot say how its job ended; never stored
  quint32 cupsJobId = 0;         // CUPS's id of its print job, once seen; 0 = none
};
