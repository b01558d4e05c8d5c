#pragma once
// How a job ended and what happens to the customer's money, and the hand-off
// of spooler verdicts from the spool trackers to the window.
//
// The node refunds on its own only when a paid job failed for certain and
// certainly nothing came out; whenever pages came out, or nobody can tell, the
// outlet decides. Pages out: -1 unknown, 0 certainly none, else that many.
#include <cstdint>
#include <string>

// How a job ended. Values outside 0..8 can arrive (a verdict store does not
// check them); every function below gives them a defined answer.
enum class PrintOutcome : int32_t {
  printed = 0,
  spooler_discarded = 1,
  queue_purged = 2,
  still_queued = 3,
  jammed = 4,
  render_failed = 5,
  printer_unavailable = 6,
  lost_after_payment = 7,
  ticket_refused = 8,
};

enum class RefundAction : int32_t {
  nothing = 0,
  auto_refund = 1,
  ask_shop = 2,
};

// Why a job is held for the outlet's decision.
enum class HoldCause : int32_t {
  paper_jam = 0,
  printer_unconfirmed = 1,  // the printer did not confirm that the job printed
};

// The outcome's wire word; "unknown" outside 0..8.
const char* printOutcomeName(PrintOutcome outcome);

// Nothing for a printed or unpaid job; the six certain failures refund
// automatically with exactly 0 pages out and ask the shop otherwise; every
// other outcome asks the shop.
RefundAction decideRefund(PrintOutcome outcome, int pagesOut, bool paid);

// Pages out of a ticket-refused job: -1 when the refused print was a jam
// reprint (the first pass put pages out), 0 before a first print.
int pagesOutWhenTicketRefused(bool jamReprint);

// "auto_refund", "ask_shop", and "nothing" for every other value.
const char* refundActionName(RefundAction action);

// The reason word sent with an automatic refund: the outcome's own word for
// the six refundable outcomes, "" for every other value.
const char* automaticRefundReason(PrintOutcome outcome);

// The reason of an owner's refund of a hold: "shop_decision" when the printer
// did not confirm the job, "paper_jam" for a jam and any other value.
const char* shopRefundReason(HoldCause cause);

// The reason of a paid hold that nobody at the outlet decided on.
const char* noShopDecisionRefundReason();

// True exactly for the six automatic reasons (exact bytes, case-sensitive):
// only those are sent with 0 pages printed.
bool refundReasonClaimsNothingPrinted(const std::string& reason);

// The service's refusal words after which a refund is not asked again.
bool refundRefusalIsFinal(const std::string& refusal);

// The refusals that mean the job had no online payment: hand the cash back.
bool refundRefusalMeansCashJob(const std::string& refusal);

// Milliseconds to wait before refund attempt `attempt`: 5000 up to the first,
// then tripling, capped at 900000.
int64_t refundRetryDelayMs(int attempt);

// One look at a spool job in the queue.
struct SpoolerObservation {
  uint32_t status = 0;         // job status bits
  bool printerRead = false;    // the printer's fault state has been read
  bool printerFaulted = false; // the printer reported a fault other than busy
  int32_t pagesPrinted = 0;
  int64_t bytesPrinted = -1;   // -1: not readable at this look
};

// What the looks at one pass of one spool job showed.
struct SpoolerEvidence {
  bool stillQueued = false;          // set by the tracker
  bool purged = false;               // set by the tracker: left through a purge or our own delete
  bool sawPrinted = false;
  bool sawCleanPrinting = false;
  int32_t mostPagesPrinted = 0;
  int64_t mostBytesPrinted = -1;     // -1 while no count was readable
  bool bytesReadAtLastLook = false;
  bool stalledAtLastLook = false;
  int32_t looks = 0;
  int32_t passesBefore = 0;          // set by the tracker: 0 for the first pass
};

// Folds one look into the evidence.
void observeSpoolerJob(SpoolerEvidence& evidence, const SpoolerObservation& look);

// The ending of a pass that did not print: still_queued, queue_purged or
// spooler_discarded, with pages out -1, 0 or the most pages counted. Null
// out-parameters are not written.
void classifySpoolerEnding(const SpoolerEvidence& evidence, PrintOutcome* outcome, int* pagesOut);

// Files how a spool job ended, for the window to take once; a newer verdict
// for the token replaces the older; the newest 32 are kept; an empty token
// files nothing.
void noteSpoolerVerdict(const std::string& token, PrintOutcome outcome, int pagesOut);
// Takes the token's verdict once; out-parameters are written only on true.
bool takeSpoolerVerdict(const std::string& token, PrintOutcome* outcome, int* pagesOut);

// Numbers a tracking that starts (first number 1; numbers only grow).
uint64_t noteSpoolerTrackingStarted(const std::string& token);
// Records that the pipeline failed the job itself: trackings of this token
// started before now publish nothing more. An empty token is ignored; the
// newest 32 withdrawals are kept.
void withdrawSpoolerTracking(const std::string& token);
// True when the token's tracking numbered `sequence` was withdrawn after it started.
bool spoolerTrackingWithdrawn(const std::string& token, uint64_t sequence);

// Checks the rules above; logs one line per rule and a closing line, and
// returns the number of failed rules.
int runAutoRefundSelfTest();
