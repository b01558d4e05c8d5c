#pragma once
// Free reprints: the state words of a request and a held request.
#include <QByteArray>
#include <QString>
#include <vector>

#include "jobs/print_job_record.h"

enum class ReprintState : int {
  Pending = 0,
  Approved = 1,
  Printing = 2,
  Printed = 3,
  Failed = 4,
  Declined = 5,
  Expired = 6,
  Refused = 7,
};

// "pending" ... "expired", and "refused" for 7 and any value outside 0..7.
const char* reprintStateWire(ReprintState state);

// One free-reprint request held for the outlet's approval.
struct ReprintHold {
  enum class Phase : int { Pending = 0, Approved = 1, Printing = 2 };
  PrintJobRecord record;   // reprintRequests already counts this request; token is the key
  std::vector<int> pages;  // ascending, no duplicates
  QString pagesText;       // canonical ranges, "1-3,5"
  QByteArray bytes;        // the uploaded document
  QString docCheck;
  qint64 atMs = 0;         // wall clock when held
  Phase phase = Phase::Pending;
};
