/*
 * Turns what was seen of a spool job into an outcome and a page count, and those into a refund, a
 * question to the outlet, or nothing. Each look goes through observeSpoolerJob into the evidence,
 * which classifySpoolerEnding reads once the pass is over. Verdicts wait by token in one
 * process-wide queue, and withdrawn trackings are recorded in a second one. Each queue has its own
 * mutex, and no function here holds both. The refund rules themselves keep no state, so they can
 * be called in any order.
 */
#include "refunds/auto_refund.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace {

// The masks are tested for any common bit, so one bit of a mask is enough. Both printed bits are
// also moving bits: a look with 0x80 alone can count as printed and as clean printing.
constexpr uint32_t kPrintedBits = 0x1080;  // PRINTED, COMPLETE
constexpr uint32_t kTroubleBits = 0x463;   // PAUSED, ERROR, OFFLINE, PAPEROUT, USER_INTERVENTION
constexpr uint32_t kMovingBits = 0x1090;   // PRINTING, PRINTED, COMPLETE
// Shared by both queues, which drop their oldest entry first. A verdict nobody takes is lost once
// 32 other tokens have filed after it.
constexpr std::size_t kQueueBound = 32;

bool refundsAutomatically(PrintOutcome outcome) {
  switch (outcome) {
    case PrintOutcome::spooler_discarded:
    case PrintOutcome::queue_purged:
    case PrintOutcome::render_failed:
    case PrintOutcome::printer_unavailable:
    case PrintOutcome::lost_after_payment:
    case PrintOutcome::ticket_refused:
      return true;
    // Printed, still_queued, jammed and values outside the enum land here, so an outcome not
    // listed above is never refunded without the outlet.
    default:
      return false;
  }
}

struct Verdict {
  std::string token;
  PrintOutcome outcome;
  int pagesOut;
};

std::mutex g_verdictMutex;
std::deque<Verdict> g_verdicts;

std::mutex g_trackingMutex;
std::deque<std::pair<std::string, uint64_t>> g_withdrawn;
// Starts and withdrawals draw from this one counter under g_trackingMutex, so comparing two
// numbers tells which came first.
uint64_t g_trackingClock = 0;

}  // namespace

const char* printOutcomeName(PrintOutcome outcome) {
  switch (outcome) {
    case PrintOutcome::printed: return "printed";
    case PrintOutcome::spooler_discarded: return "spooler_discarded";
    case PrintOutcome::queue_purged: return "queue_purged";
    case PrintOutcome::still_queued: return "still_queued";
    case PrintOutcome::jammed: return "jammed";
    case PrintOutcome::render_failed: return "render_failed";
    case PrintOutcome::printer_unavailable: return "printer_unavailable";
    case PrintOutcome::lost_after_payment: return "lost_after_payment";
    case PrintOutcome::ticket_refused: return "ticket_refused";
  }
  return "unknown";
}

RefundAction decideRefund(PrintOutcome outcome, int pagesOut, bool paid) {
  if (outcome == PrintOutcome::printed || !paid) return RefundAction::nothing;
  // Only an exact 0 refunds: -1 (unknown) and 1 both go to the shop.
  if (refundsAutomatically(outcome)) return pagesOut == 0 ? RefundAction::auto_refund : RefundAction::ask_shop;
  return RefundAction::ask_shop;
}

int pagesOutWhenTicketRefused(bool jamReprint) { return jamReprint ? -1 : 0; }

const char* refundActionName(RefundAction action) {
  switch (action) {
    case RefundAction::auto_refund: return "auto_refund";
    case RefundAction::ask_shop: return "ask_shop";
    default: return "nothing";
  }
}

const char* automaticRefundReason(PrintOutcome outcome) {
  return refundsAutomatically(outcome) ? printOutcomeName(outcome) : "";
}

const char* shopRefundReason(HoldCause cause) {
  return cause == HoldCause::printer_unconfirmed ? "shop_decision" : "paper_jam";
}

const char* noShopDecisionRefundReason() { return "no_shop_decision"; }

bool refundReasonClaimsNothingPrinted(const std::string& reason) {
  // The bound follows the enum's last value, 8. A refundable outcome numbered 9 would not be
  // recognised here until the bound is raised with it.
  for (int v = 0; v <= 8; ++v) {
    const PrintOutcome o = static_cast<PrintOutcome>(v);
    if (refundsAutomatically(o) && reason == printOutcomeName(o)) return true;
  }
  return false;
}

bool refundRefusalIsFinal(const std::string& refusal) {
  return refundRefusalMeansCashJob(refusal) || refusal == "not_claimed" || refusal == "exceeds_paid" ||
         refusal == "pages_printed" || refusal == "already_printed";
}

bool refundRefusalMeansCashJob(const std::string& refusal) { return refusal == "unpaid" || refusal == "no_record"; }

int64_t refundRetryDelayMs(int attempt) {
  constexpr int64_t kFirst = 5000;
  constexpr int64_t kCap = 900000;
  int64_t delay = kFirst;
  // Multiplied step by step and stopped at the cap, so no attempt number overflows.
  for (int n = 1; n < attempt && delay < kCap; ++n) delay *= 3;
  // Attempt 5 gives 405000. Attempt 6 leaves the loop at 1215000 and is cut to 900000.
  return delay < kCap ? delay : kCap;
}

void observeSpoolerJob(SpoolerEvidence& ev, const SpoolerObservation& look) {
  ev.looks += 1;
  if (look.status & kPrintedBits) ev.sawPrinted = true;
  if (look.pagesPrinted > ev.mostPagesPrinted) ev.mostPagesPrinted = look.pagesPrinted;
  // A job shown as printing before the printer has been read is not clean printing.
  if (!(look.status & kTroubleBits) && look.printerRead && !look.printerFaulted && (look.status & kMovingBits)) {
    // Status 0x10 on a printer that was read and is not faulted gets here; 0x12 does not, because
    // 0x2 is a trouble bit.
    ev.sawCleanPrinting = true;
  }
  // The two last-look fields are overwritten at each look, while the saw flags and the maxima only
  // ever rise. Looks must therefore be folded in the order they were made.
  ev.stalledAtLastLook = (look.status & kTroubleBits) || (look.printerRead && look.printerFaulted);
  ev.bytesReadAtLastLook = look.bytesPrinted >= 0;
  // The maximum starts at -1, so a first readable 0 raises it to 0. That keeps "never readable"
  // apart from "read as zero", which the classification depends on.
  if (look.bytesPrinted >= 0 && look.bytesPrinted > ev.mostBytesPrinted) ev.mostBytesPrinted = look.bytesPrinted;
}

void classifySpoolerEnding(const SpoolerEvidence& ev, PrintOutcome* outcome, int* pagesOut) {
  PrintOutcome o;
  int pages;
  // Tested first, so a job still queued gives -1 even when 3 pages were counted.
  if (ev.stillQueued) {
    o = PrintOutcome::still_queued;
    pages = -1;
  } else {
    o = ev.purged ? PrintOutcome::queue_purged : PrintOutcome::spooler_discarded;
    // Used where the bytes prove nothing: clean printing makes the pages unknown, otherwise none
    // are assumed.
    const int cleanOrNone = ev.sawCleanPrinting ? -1 : 0;
    if (ev.mostPagesPrinted > 0) {
      pages = ev.mostPagesPrinted;  // a driver that counts pages is believed
    } else if (ev.sawPrinted) {
      pages = -1;  // once called printed, never 0 pages
    } else if (ev.mostBytesPrinted > 0) {
      pages = -1;  // the port took data: some of it may be on paper
    } else if (ev.mostBytesPrinted < 0) {
      pages = cleanOrNone;
    } else if (!ev.bytesReadAtLastLook) {
      pages = cleanOrNone;  // an unreadable last count does not vouch for the earlier zeros
    } else if (ev.purged || ev.stalledAtLastLook) {
      pages = 0;  // zero bytes, then purged or last seen stalled: nothing reached the printer
    } else {
      pages = cleanOrNone;  // bytes may have gone out just after the last look
    }
  }
  // Backs that failed after the fronts printed go to the outlet.
  if (ev.passesBefore > 0) pages = -1;
  if (outcome) *outcome = o;
  if (pagesOut) *pagesOut = pages;
}

void noteSpoolerVerdict(const std::string& token, PrintOutcome outcome, int pagesOut) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(g_verdictMutex);
  // Erasing first keeps one entry per token, and the new verdict goes to the back, so it counts as
  // the newest when the bound drops entries.
  g_verdicts.erase(std::remove_if(g_verdicts.begin(), g_verdicts.end(),
                                  [&](const Verdict& v) { return v.token == token; }),
                   g_verdicts.end());
  g_verdicts.push_back(Verdict{token, outcome, pagesOut});
  while (g_verdicts.size() > kQueueBound) g_verdicts.pop_front();
}

bool takeSpoolerVerdict(const std::string& token, PrintOutcome* outcome, int* pagesOut) {
  std::lock_guard<std::mutex> lock(g_verdictMutex);
  auto it = std::find_if(g_verdicts.begin(), g_verdicts.end(), [&](const Verdict& v) { return v.token == token; });
  if (it == g_verdicts.end()) return false;
  if (outcome) *outcome = it->outcome;
  if (pagesOut) *pagesOut = it->pagesOut;
  // Found and erased under the same lock, so two callers cannot both take one verdict.
  g_verdicts.erase(it);
  return true;
}

uint64_t noteSpoolerTrackingStarted(const std::string& /*token*/) {
  std::lock_guard<std::mutex> lock(g_trackingMutex);
  return ++g_trackingClock;
}

void withdrawSpoolerTracking(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lock(g_trackingMutex);
  g_withdrawn.erase(std::remove_if(g_withdrawn.begin(), g_withdrawn.end(),
                                   [&](const std::pair<std::string, uint64_t>& w) { return w.first == token; }),
                    g_withdrawn.end());
  // With a start numbered 1, a withdrawal 2 and a new start 3, tracking 1 is withdrawn (1 < 2) and
  // tracking 3 is not.
  g_withdrawn.emplace_back(token, ++g_trackingClock);
  while (g_withdrawn.size() > kQueueBound) g_withdrawn.pop_front();
}

bool spoolerTrackingWithdrawn(const std::string& token, uint64_t sequence) {
  std::lock_guard<std::mutex> lock(g_trackingMutex);
  for (const auto& w : g_withdrawn) {
    // A token has at most one entry, so the first match decides. The entry stays, so the question
    // can be asked repeatedly until newer withdrawals push it out.
    if (w.first == token) return sequence < w.second;
  }
  return false;
}
