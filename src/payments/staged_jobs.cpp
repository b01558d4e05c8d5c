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

DropNotice stagedDropNotice(bool claimMaybeSpent, bool printerDown) {
  if (claimMaybeSpent) {
    if (!printerDown) return DropNotice{claimGaveUpSentence(), ""};
    return DropNotice{
        "The printer was not available, so nothing was printed. Your online payment is refunded automatically, so "
        "the outlet need not refund it by hand. Please show this order to the outlet.",
        ""};
  }
  if (printerDown)
    return DropNotice{
        "The outlet's printer was not available, so nothing was printed and your payment was not used. It will be "
        "refunded.",
        "printer_unavailable"};
  return DropNotice{"Payment was not completed in time. Please upload it again.", "payment_timeout"};
}
