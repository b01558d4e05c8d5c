#pragma once
// Small builders of the records open-jobs reconciliation compares: a jobs
// database row and an entry of the service's open-jobs list.
#include <QString>
#include <string>

#include "jobs/job_outbox.h"
#include "jobs/print_job_record.h"

namespace tw_test {

inline PrintJobRecord jobRow(const std::string& token, const char* status) {
  PrintJobRecord r;
  r.token = QString::fromStdString(token);
  r.status = QString::fromUtf8(status);
  return r;
}

inline ServerOpenJob openJob(const std::string& token, const char* state, const char* directive,
                             const char* digest = "") {
  ServerOpenJob j;
  j.token = token;
  j.state = state;
  j.directive = directive;
  j.digest = digest;
  return j;
}

}  // namespace tw_test
