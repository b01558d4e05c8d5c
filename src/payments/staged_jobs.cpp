#include "payments/staged_jobs.h"

std::int64_t StagedBook::bytesStaged() const {
  std::int64_t n = 0;
  for (const StagedJob& j : jobs) n += j.document.size();
  return n;
}

StagedJob* findStagedJob(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (j.record.token == token) return &j;
  return nullptr;
}

const StagedJob* findStagedJob(const StagedBook& book, const QString& token) {
  for (const StagedJob& j : book.jobs)
    if (j.record.token == token) return &j;
  return nullptr;
}

void markServerSaysPrint(StagedBook& book, const QString& token) {
  if (StagedJob* j = findStagedJob(book, token)) j->serverSaysPrint = true;
}

void requestStagedPaymentChecks(StagedBook& book, const QString& token) {
  for (StagedJob& j : book.jobs)
    if (token.isEmpty() || j.record.token == token) j.checkNow = true;
}

bool unstageJob(StagedBook& book, const QString& token, StagedJob* out) {
  for (auto it = book.jobs.begin(); it != book.jobs.end(); ++it) {
    if (it->record.token != token) continue;
    if (it->lookInFlight || it->claimInFlight || it->maybeSpent) return false;
    if (out) *out = std::move(*it);
    book.jobs.erase(it);
    return true;
  }
  return false;
}
