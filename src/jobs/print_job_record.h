#pragma once
// The job record: one job as the node keeps it across restarts.
// The jobs database owns this type and adds its own fields here; the shared
// vocabularies (order labels, job statuses, billing) read only the fields
// below.
#include <QList>
#include <QString>
#include <QtGlobal>

struct PrintJobRecord {
  QString token;                              // the job's token (never logged; see jobRef)
  QString status;                             // status word, see jobPhase
  QString orderDay;                           // "yyyy-MM-dd" when the service numbered the order
  qint64 orderSeq = 0;                        // running number of that day, 0 when unset
  int totalPages = 1;                         // the document's page count
  QString selectedPagesStr = QStringLiteral("All");  // the customer's page selection as written
  QList<int> selectedPages;                   // the selected page numbers; empty for the whole document
};
