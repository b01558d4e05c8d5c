#pragma once
// Jobs held with their document for the outlet's reprint-or-refund decision:
// the hold record, the book of one window's holds, and the rules that read a
// hold. Pure bookkeeping on the GUI thread: no lock, no clock of its own (every
// time is the caller's, in ms), no messages. Released document bytes are not
// zeroed.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

#include "jobs/print_job_record.h"
#include "pipeline/print_pipeline.h"
#include "refunds/auto_refund.h"

// What the customer asked for on a held job.
enum class JamRemedy : int32_t {
  undecided = 0,
  reprint = 1,  // the whole job, or the chosen pages
  refund = 2,
};

// How a hold that nobody decided is closed.
enum class UnresolvedEnding : int32_t {
  close_unbilled = 0,
  keep_charge = 1,
  refund_customer = 2,
};

struct JamHold {
  // Why a hold that nobody decided came to an end.
  enum class EndedBy : int32_t {
    window_closed = 0,
    evicted_for_room = 1,  // given up to keep the held bytes under the cap
    node_restarted = 2,    // the stored row was found waiting after a restart
  };

  PrintJobRecord record;   // its token names the hold; paidPaise > 0: paid online
  QByteArray document;     // shared, never copied
  QString documentDigest;
  QString reason;          // e.g. "Paper jam"
  int64_t parkedAtMs = 0;  // <= 0: not parked, no decision clock
  JamRemedy remedy = JamRemedy::undecided;
  QString requestedPages;  // page ranges of a reprint of chosen pages; empty: the whole job
  bool billed = false;
  int pagesOut = -1;       // -1: no count
  HoldCause cause = HoldCause::paper_jam;
  bool reachedPrinter = true;  // false: it only waited in the queue behind a jam
  EndedBy endedBy = EndedBy::window_closed;
};

// The most document bytes held for decisions, and for jobs held again after
// the printer never got them; exactly the cap is allowed.
inline constexpr int64_t kJamHoldByteCap = 134217728;

// The holds of one window, oldest first; at most one per token.
struct JamHoldBook {
  std::vector<JamHold> holds;
  std::deque<QString> endedTokens;  // taken, expired or evicted; newest last, at most 64
  int64_t bytesHeld() const;
};

// What is reported to the service when a job is parked. `outcome` may be 9,
// reported as "unknown".
struct HeldEvidence {
  bool reportable = false;
  PrintOutcome outcome = PrintOutcome::printed;
  int pagesOut = -1;
};

const char* jamRemedyName(JamRemedy remedy);                // "reprint", "refund", else "undecided"
const char* unresolvedEndingName(UnresolvedEnding ending);  // "keep_charge", "refund_customer", else "close_unbilled"

// A job is a jam failure exactly when the printer's status bit said so, never
// because an error text matched a pattern.
bool isJamFailure(bool printerReportedJam);
bool isPaperJamHold(const JamHold& hold);
// 30 minutes for a paper jam at the printer, 10 minutes for every other hold.
int64_t holdDecisionWindowMs(const JamHold& hold);
// Not capped at the window: a clock that went back reports more than a window.
// 0 for a hold that was never parked and once the window has run out.
int64_t holdMsLeft(const JamHold& hold, int64_t nowMs);
UnresolvedEnding unresolvedHoldEnding(const JamHold& hold);
HeldEvidence heldEvidence(const JamHold& hold, PrintOutcome outcome, int pagesOut);

JamHold* findJamHold(JamHoldBook& book, const QString& token);
const JamHold* findJamHold(const JamHoldBook& book, const QString& token);
bool jamHoldEnded(const JamHoldBook& book, const QString& token);

// Parks (or re-parks) a hold at now. A hold with an empty token is refused.
// Holds that expired meanwhile, and the oldest others while the book is above
// 128 MiB, go to givenUp (may be null); the new hold is never given up.
void parkJammedJob(JamHoldBook& book, JamHold hold, int64_t nowMs, std::vector<JamHold>* givenUp);
// Lifts every parked hold whose window has run out (strictly) into expired.
void expireJamHolds(JamHoldBook& book, int64_t nowMs, std::vector<JamHold>* expired);
// Takes the token's hold (into out, when given); false when none is held.
bool takeJamHold(JamHoldBook& book, const QString& token, JamHold* out);

// --- What the customer asked on a held job --------------------------------------

// A canonical selection (1..512 characters) of pages the job was printed
// with; the outputs are written only on success.
bool parseJamRequestPages(const QString& text, const PrintJobRecord& record, QString* canonical,
                          std::vector<int>* pages);
// Records the customer's last word on the token's hold: no pages (the whole
// job, or a refund) or valid pages with a reprint; anything else changes nothing.
bool requestJamRemedy(JamHoldBook& book, const QString& token, JamRemedy remedy, const QString& pages);
bool customerChoseReprintPages(const JamHold& hold);
// The chosen pages as they still parse against the hold's record; empty: the whole job.
std::vector<int> jamReprintPages(const JamHold& hold);
QString jamChosenPages(const JamHold& hold);
// Puts a reprint of these pages on the hold; an empty list or pages the job was
// not printed with change nothing.
bool carryJamReprintPages(JamHold& hold, const std::vector<int>& pages);
// The counter's line of the ask; empty when nothing was asked.
QString jamRequestLabel(const JamHold& hold);
// "jamDeadlineMs" (time left) and, once asked, "jamRequest".
QJsonObject jamProgressFields(const JamHold& hold, int64_t nowMs);
// The "jam_request" payload; empty when there is nothing to send.
QJsonObject jamRequestPayload(const JamHold& hold);
// The owner's reprint: the paid record queued again, the held document shared.
PendingPrint makeJamReprintJob(const JamHold& hold);

// Logs one line per rule and a closing line; returns the number of failed rules.
int runJamRemedySelfTest();
