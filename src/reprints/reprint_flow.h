#pragma once
// The decisions of the window's free-reprint flow over what it holds (held
// requests, kept copies, the print queue, the active document and the card),
// the book of the last ending of each job, and the messages a rebroadcast
// sends. Pure functions of their arguments; only takeQueuedFreeReprint edits
// what it is given. GUI thread, no lock.
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <deque>
#include <functional>
#include <vector>

#include "jobs/print_job_record.h"
#include "pipeline/print_pipeline.h"
#include "reprints/free_reprint.h"

// What the window holds live, gathered once for several tokens.
struct ReprintLiveView {
  std::vector<QString> queued;  // queued documents that are not free reprints, queue order
  QString active;               // empty when nothing is active or the active document is a free reprint
  QString card;                 // empty when the card shows an approved or printing reprint
};

ReprintLiveView reprintLiveView(const std::deque<PendingPrint>& queue, const PendingPrint& active,
                                const QString& cardToken, const ReprintBook& book);
// heldElsewhere: the job tables show it under way, or a jam hold, a staged job
// or a pending claim holds the token.
bool reprintJobLiveHere(const QString& token, const ReprintLiveView& view, bool heldElsewhere);

// Same document (any letter case) and the same valid, non-empty pages.
bool reprintArrivalIsDuplicate(const ReprintHold& hold, const QString& docCheck, const std::vector<int>& pages,
                               bool pagesValid);
ReprintState reprintHoldState(const ReprintHold& hold);

// The request judged again with its own count taken back, so the last
// request of a job is not refused for the limit at approval.
ReprintRefusal judgeReprintApproval(const PrintJobRecord* record, const std::vector<int>& pages);
// Only collected, refunded and unknown_job end a hold; a printing hold finishes.
ReprintRefusal reprintHoldRecheck(const ReprintHold& hold, const PrintJobRecord* record);

// One compact "PRINT_PROGRESS" message; percent 100 for a succeeded status.
QString reprintResyncProgressJson(const QString& token, const QString& status);

struct ReprintEndingPlan {
  ReprintState state = ReprintState::Failed;
  bool counted = false;   // the caller adds one to the row's reprintsPrinted
  int requestsLeft = -1;  // -1: no stored row
  std::vector<QString> messages;
};

ReprintEndingPlan reprintEnding(const QString& token, bool printed, const PrintJobRecord* record,
                                const QString& pages);

bool shouldKeepPrintedCopy(const PrintJobRecord* record, const QString& status, bool freeReprint,
                           const QString& docCheck);

enum class PrintedCopyRelease : int { Kept = 0, Deleted = 1, Collected = 2, Refunded = 3, LimitReached = 4 };

PrintedCopyRelease printedCopyReleaseFor(const PrintJobRecord* record);
// "kept" for any value outside the closed set.
const char* printedCopyReleaseWord(PrintedCopyRelease release);

// Another job's original document with bytes is parked until its ending.
bool activeDocumentAwaitsEnding(const PendingPrint& active, const QString& incomingToken);
// A displaced free reprint's bytes are wiped.
bool activeReprintWipedOnDisplace(const PendingPrint& active);

// The first three kinds are wiped when the machine suspends.
enum class RetainedKind : int {
  PrintedCopy = 0,
  ParkedDocument = 1,
  PendingRequest = 2,
  QueuedJob = 3,
  PrintingJob = 4,
  ApprovedReprint = 5,
  PrintingReprint = 6,
};

bool suspendClearsRetention(RetainedKind kind);
std::vector<QString> reprintHoldsEndedOnSuspend(const ReprintBook& book);

// Approved or printing holds with no sign of progress for 28 minutes or more.
inline constexpr qint64 kReprintBackstopMs = 1680000;
std::vector<QString> reprintHoldsPastBackstop(const ReprintBook& book, const QMap<QString, qint64>& lastHeard,
                                              qint64 nowMs);

struct ReprintSignOut {
  std::vector<QString> expire;  // pending holds
  std::vector<QString> fail;    // approved holds, still queued
};

ReprintSignOut reprintSignOutEndings(const ReprintBook& book);

// Takes (and wipes) at most one queued free reprint of the token; the job's
// own entries stay.
bool takeQueuedFreeReprint(std::deque<PendingPrint>& queue, const QString& token);

// --- Endings ------------------------------------------------------------------

struct ReprintLastEnding {
  QString token;
  ReprintState state = ReprintState::Failed;
  ReprintRefusal refusal = ReprintRefusal::None;  // only for refused
  int requestsLeft = -1;                          // -1: no stored row
  QString pages;
  qint64 atMs = 0;
};

inline constexpr std::size_t kMaxReprintEndings = 256;
inline constexpr qint64 kReprintEndingKeepMs = 1800000;

// The last ending of each job, oldest first, in memory only.
struct ReprintEndingBook {
  std::vector<ReprintLastEnding> endings;

  // Live states and "need_document" are no ending and are ignored.
  void note(const QString& token, ReprintState state, ReprintRefusal refusal, int requestsLeft, const QString& pages,
            qint64 nowMs);
  void expire(qint64 nowMs);
};

// resync(token, &status): whether a "PRINT_PROGRESS" follows, with its status.
using ReprintResync = std::function<bool(const QString&, QString*)>;

// The held states, then the recent endings whose token holds nothing, each
// printed or failed ending followed by its resync.
std::vector<QString> reprintRebroadcast(const ReprintBook& book, const ReprintEndingBook& endings, qint64 nowMs,
                                        const ReprintResync& resync);

// Logs one line per check; returns the number of failed checks.
int runReprintFlowSelfTest();
