#pragma once
// Staged jobs: documents received but not yet paid for, held by the window
// until a payment look or claim admits them. This build keeps the book and
// the few operations the window's server directives use; the payment looks
// and claims themselves are not part of it.
#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstdint>
#include <vector>

#include "jobs/print_job_record.h"
#include "payments/claim_retry.h"

struct StagedJob {
  PrintJobRecord record;
  QByteArray document;
  bool serverSaysPrint = false;  // the service said "print"; taken once by the payment logic
  bool checkNow = false;         // an immediate payment look is asked for
  bool lookInFlight = false;
  bool claimInFlight = false;
  bool maybeSpent = false;  // its claim may already have spent the payment
};

struct StagedBook {
  std::vector<StagedJob> jobs;
  std::int64_t bytesStaged() const;
};

StagedJob* findStagedJob(StagedBook& book, const QString& token);
const StagedJob* findStagedJob(const StagedBook& book, const QString& token);
void markServerSaysPrint(StagedBook& book, const QString& token);
// Every staged job when the token is empty.
void requestStagedPaymentChecks(StagedBook& book, const QString& token);
// Takes the job out (into out, when given) unless a payment look or claim is
// in flight or its claim may already have spent the payment.
bool unstageJob(StagedBook& book, const QString& token, StagedJob* out);

// What a phone is told when its staged or held job is dropped: the sentence
// for the customer and a reason word (empty when none is sent).
struct DropNotice {
  const char* sentence = "";
  const char* reason = "";
};

// A job whose claim may have spent the payment is never told to upload again
// or that its payment was not used, and gets no reason word.
DropNotice stagedDropNotice(bool claimMaybeSpent, bool printerDown);
