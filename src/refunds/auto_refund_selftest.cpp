// The built-in self-test of the refund rules, the spooler evidence and the
// verdict and withdrawal queues. It files its own tokens ("#ARST-...") into
// the process-wide queues, so it belongs to the self-test run, not a live node.
#include <string>
#include <vector>

#include "foundation/selftest_rule.h"
#include "refunds/auto_refund.h"

namespace {

constexpr const char* kTag = "[AutoRefundSelfTest]";
// Shared by the checks through check(), cleared at the start of a run and returned at its end.
int g_failures = 0;

// __FILE__ and __LINE__ expand here, so they are the same for every rule. The rule text is what
// tells a failed check apart, and it should stay distinct.
void check(bool ok, const std::string& rule) { logSelfTestRule(ok, kTag, "FAILED:", rule, g_failures, __FILE__, __LINE__); }

using O = PrintOutcome;
using A = RefundAction;

// Written out by hand instead of being asked from the code under test, so an outcome that stops
// being refundable there fails here.
const O kCertainFailures[] = {O::spooler_discarded, O::queue_purged,       O::render_failed,
                              O::printer_unavailable, O::lost_after_payment, O::ticket_refused};

void checkDecisions() {
  for (O o : kCertainFailures) {
    const std::string word = printOutcomeName(o);
    // The reason must not be empty either, since an empty word is what automaticRefundReason gives
    // for outcomes that are not refunded automatically.
    check(decideRefund(o, 0, true) == A::auto_refund && automaticRefundReason(o)[0] != '\0',
          "a certain failure of a paid job with 0 pages refunds automatically (" + word + ")");
    check(decideRefund(o, 3, true) == A::ask_shop && decideRefund(o, 1, true) == A::ask_shop,
          "pages that came out go to the outlet, even a single one (" + word + ")");
    check(decideRefund(o, -1, true) == A::ask_shop,
          "not knowing how many pages came out is not the same as none (" + word + ")");
  }
  check(decideRefund(O::still_queued, 0, true) == A::ask_shop,
        "a job still in the queue may yet print: never refunded automatically");
  // The four page counts are folded into one flag so that they log as a single rule.
  bool jamAsks = true;
  for (int pages : {-1, 0, 1, 3}) jamAsks = jamAsks && decideRefund(O::jammed, pages, true) == A::ask_shop;
  check(jamAsks, "a paid jammed job always goes to the outlet");
  check(decideRefund(O::printed, 0, true) == A::nothing, "a printed job moves no money, even with 0 pages out");
  bool unpaidNothing = true;
  // -1 and 9 lie just outside the known values on either side. The enum has a fixed underlying
  // type, so casting them is well defined.
  for (int v = -1; v <= 9; ++v) {
    for (int pages : {-1, 0, 3}) unpaidNothing = unpaidNothing && decideRefund(static_cast<O>(v), pages, false) == A::nothing;
  }
  check(unpaidNothing, "an unpaid job moves no money through the node, whatever its outcome");
  check(decideRefund(static_cast<O>(9), 0, true) == A::ask_shop && std::string(printOutcomeName(static_cast<O>(9))) == "unknown",
        "an outcome outside the known ones goes to the outlet and is named unknown");
  check(decideRefund(O::ticket_refused, pagesOutWhenTicketRefused(false), true) == A::auto_refund,
        "a ticket refused before a first print refunds automatically");
  check(decideRefund(O::ticket_refused, pagesOutWhenTicketRefused(true), true) == A::ask_shop,
        "a ticket refused before a jam reprint goes to the outlet: the first pass put pages out");
  check(std::string(refundActionName(A::auto_refund)) == "auto_refund" &&
            std::string(refundActionName(A::ask_shop)) == "ask_shop" &&
            std::string(refundActionName(static_cast<A>(3))) == "nothing",
        "the action words are auto_refund, ask_shop and nothing for everything else");
}

// Each look has the printing bit, a printer that was read and is not faulted, 0 pages and a
// readable count of 0 bytes. The evidence then says clean printing, 0 bytes at most, last count
// readable and not stalled.
SpoolerEvidence movingLooks(int n) {
  SpoolerEvidence ev;
  for (int i = 0; i < n; ++i) observeSpoolerJob(ev, SpoolerObservation{0x10, true, false, 0, 0});
  return ev;
}

// Some rows set the evidence fields directly and test the classification alone; others go through
// observeSpoolerJob and test both steps together. Each row stores a copy of the evidence, so `e`
// can be changed or reset for the next one.
void checkEvidence() {
  struct Scenario {
    const char* rule;
    SpoolerEvidence ev;
    O outcome;
    int pages;
  };
  std::vector<Scenario> rows;
  SpoolerEvidence e;
  e.stillQueued = true;
  e.mostPagesPrinted = 3;
  rows.push_back({"a job still queued at the end may yet print: pages unknown", e, O::still_queued, -1});
  e = SpoolerEvidence{};
  e.mostPagesPrinted = 3;
  rows.push_back({"a driver that counts pages is believed", e, O::spooler_discarded, 3});
  e = SpoolerEvidence{};
  // No byte count is set, so mostBytesPrinted is still -1 and clean printing alone decides: -1
  // here, and 0 in the next row without it.
  e.purged = e.sawCleanPrinting = true;
  rows.push_back({"a purged job seen printing cleanly without a byte count: pages unknown", e, O::queue_purged, -1});
  e = SpoolerEvidence{};
  e.purged = true;
  rows.push_back({"a purged job never seen printing cleanly without a byte count: none came out", e, O::queue_purged, 0});
  e = SpoolerEvidence{};
  // Clean printing is set on purpose: a readable zero with a purge or a stall must still give 0
  // pages.
  e.purged = e.sawCleanPrinting = e.bytesReadAtLastLook = e.stalledAtLastLook = true;
  e.mostBytesPrinted = 0;
  rows.push_back({"a purged job at 0 bytes, last seen stalled: none came out", e, O::queue_purged, 0});
  // Keeps the evidence of the row above and changes only the byte count, which alone turns 0 pages
  // into unknown.
  e.mostBytesPrinted = 4096;
  rows.push_back({"a purged job whose port took bytes: pages unknown", e, O::queue_purged, -1});
  rows.push_back({"zero bytes last seen while the job was moving: pages unknown", movingLooks(10), O::spooler_discarded, -1});
  e = movingLooks(10);
  // The eleventh look leaves the maximum at 0 but clears bytesReadAtLastLook. Clean printing was
  // seen before, so the pages are unknown.
  observeSpoolerJob(e, SpoolerObservation{0x10, true, false, 0, -1});
  rows.push_back({"an unreadable last byte count does not vouch for earlier zeros", e, O::spooler_discarded, -1});
  e = movingLooks(10);
  // 0x12 adds a trouble bit to the printing bit. The ten earlier looks still count as clean
  // printing, but the stalled last look is tested first and gives 0.
  observeSpoolerJob(e, SpoolerObservation{0x12, true, false, 0, 0});
  rows.push_back({"zero bytes, last seen stalled, then gone: none came out", e, O::spooler_discarded, 0});
  // This copy and the one for the backs start from the stalled evidence that gives 0 pages, so the
  // one field changed in each is what makes the result -1.
  SpoolerEvidence printed = e;
  printed.sawPrinted = true;
  rows.push_back({"a job once called printed is never 0 pages", printed, O::spooler_discarded, -1});
  SpoolerEvidence backs = e;
  backs.passesBefore = 1;
  rows.push_back({"backs that failed after the fronts printed go to the outlet", backs, O::spooler_discarded, -1});
  e = SpoolerEvidence{};
  // The printer fault keeps sawCleanPrinting false although the printing bit is set. With no
  // readable bytes either, the purged job ends at 0 pages.
  for (int i = 0; i < 5; ++i) observeSpoolerJob(e, SpoolerObservation{0x10, true, true, 0, -1});
  e.purged = true;
  rows.push_back({"a job shown printing on a faulted printer is not clean printing", e, O::queue_purged, 0});
  for (const Scenario& s : rows) {
    // No row expects printed or 99, so an out-parameter left unwritten fails the check.
    O outcome = O::printed;
    int pages = 99;
    classifySpoolerEnding(s.ev, &outcome, &pages);
    check(outcome == s.outcome && pages == s.pages, s.rule);
  }
}

void checkReasons() {
  check(std::string(shopRefundReason(HoldCause::paper_jam)) == "paper_jam" &&
            std::string(shopRefundReason(HoldCause::printer_unconfirmed)) == "shop_decision" &&
            std::string(noShopDecisionRefundReason()) == "no_shop_decision",
        "the three hold reasons are paper_jam, shop_decision and no_shop_decision");
  // The empty string matters because automaticRefundReason returns it for outcomes that are not
  // refunded automatically.
  check(!refundReasonClaimsNothingPrinted("paper_jam") && !refundReasonClaimsNothingPrinted("shop_decision") &&
            !refundReasonClaimsNothingPrinted("no_shop_decision") && !refundReasonClaimsNothingPrinted(""),
        "silence and an outlet decision never claim 0 pages -- pages may have come out");
  bool every = true;
  for (O o : kCertainFailures) every = every && refundReasonClaimsNothingPrinted(automaticRefundReason(o));
  check(every, "every automatic reason is sent with pagesPrinted 0");
  check(!refundReasonClaimsNothingPrinted("Queue_Purged"), "a reason in other letter case claims nothing");
}

void checkQueues() {
  O o = O::printed;
  int pages = 0;
  noteSpoolerVerdict("#ARST-A", O::queue_purged, 0);
  // The take has to stand first in the chain: it fills `o` and `pages` before they are compared.
  const bool first = takeSpoolerVerdict("#ARST-A", &o, &pages) && o == O::queue_purged && pages == 0;
  check(first && !takeSpoolerVerdict("#ARST-A", nullptr, nullptr), "a filed verdict is taken once");
  noteSpoolerVerdict("#ARST-B", O::still_queued, -1);
  noteSpoolerVerdict("#ARST-B", O::spooler_discarded, 2);
  const bool newer = takeSpoolerVerdict("#ARST-B", &o, &pages) && o == O::spooler_discarded && pages == 2;
  check(newer && !takeSpoolerVerdict("#ARST-B", nullptr, nullptr), "a newer verdict for a job replaces the older");
  // Of the tokens V0 to V99 the last 32 remain, V68 to V99. The check looks at one token from each
  // end, and taking V99 removes it.
  for (int i = 0; i < 100; ++i) noteSpoolerVerdict("#ARST-V" + std::to_string(i), O::spooler_discarded, 0);
  check(!takeSpoolerVerdict("#ARST-V0", nullptr, nullptr) && takeSpoolerVerdict("#ARST-V99", nullptr, nullptr),
        "the verdict queue keeps the newest 32");
  // Takes out the other 31 verdicts, V68 to V98, so none of these tokens stays in the shared
  // queue.
  for (int i = 68; i < 99; ++i) takeSpoolerVerdict("#ARST-V" + std::to_string(i), nullptr, nullptr);

  const uint64_t a = noteSpoolerTrackingStarted("#ARST-TA");
  const uint64_t b = noteSpoolerTrackingStarted("#ARST-TB");
  const bool before = !spoolerTrackingWithdrawn("#ARST-TA", a) && !spoolerTrackingWithdrawn("#ARST-TB", b);
  withdrawSpoolerTracking("#ARST-TA");
  const uint64_t later = noteSpoolerTrackingStarted("#ARST-TA");
  // The numbers rise in the order a, b, withdrawal, later. Only `a` has both the withdrawn token
  // and a smaller number; `b` differs in the token and `later` in the number.
  check(before && spoolerTrackingWithdrawn("#ARST-TA", a) && !spoolerTrackingWithdrawn("#ARST-TB", b) &&
            !spoolerTrackingWithdrawn("#ARST-TA", later),
        "a withdrawal silences exactly the trackings of its job that started before it");
  // Must come after the check above, because a hundred new withdrawals push the entry of #ARST-TA
  // out.
  for (int i = 0; i < 100; ++i) withdrawSpoolerTracking("#ARST-W" + std::to_string(i));
  // Sequence 0 is below every number the counter gives out, so the answer depends only on whether
  // the token is still recorded.
  check(!spoolerTrackingWithdrawn("#ARST-W0", 0) && spoolerTrackingWithdrawn("#ARST-W99", 0),
        "the withdrawal queue keeps the newest 32");
}

void checkRefusals() {
  bool final = true;
  for (const char* w : {"unpaid", "no_record", "not_claimed", "exceeds_paid", "pages_printed", "already_printed"}) {
    final = final && refundRefusalIsFinal(w);
  }
  check(final, "the six final refusals stop the retries");
  bool retried = true;
  // An empty word, an unknown word and a final word in capitals must all keep the retries going,
  // since only the exact words end them.
  for (const char* w : {"", "in_progress", "gateway_failed", "disabled", "something_new", "UNPAID"}) {
    retried = retried && !refundRefusalIsFinal(w) && !refundRefusalMeansCashJob(w);
  }
  check(retried, "every other refusal means the money is still owed: retried");
  check(refundRefusalMeansCashJob("unpaid") && refundRefusalMeansCashJob("no_record") &&
            !refundRefusalMeansCashJob("not_claimed") && !refundRefusalMeansCashJob("already_printed") &&
            !refundRefusalMeansCashJob("pages_printed") && !refundRefusalMeansCashJob("exceeds_paid"),
        "only 'no online payment' means hand the cash back");
}

void checkDelays() {
  // Attempts 1, 0 and -3 never enter the multiplying loop, so each gets the starting delay.
  check(refundRetryDelayMs(1) == 5000 && refundRetryDelayMs(0) == 5000 && refundRetryDelayMs(-3) == 5000,
        "the first retry comes quickly");
  // One tripling makes 5000 into 15000; four make it 405000, the last value below the cap.
  check(refundRetryDelayMs(2) == 15000 && refundRetryDelayMs(5) == 405000, "later retries back off");
  bool capped = true;
  int64_t last = 0;
  // `last` carries the previous delay, so a delay that shrinks from one attempt to the next fails
  // as well as one over the cap.
  for (int n = 1; n <= 10000; ++n) {
    const int64_t d = refundRetryDelayMs(n);
    capped = capped && d >= last && d <= 900000;
    last = d;
  }
  check(capped && refundRetryDelayMs(6) == 900000 && refundRetryDelayMs(2147483647) == 900000,
        "no attempt number waits longer than the cap");
}

}  // namespace

int runAutoRefundSelfTest() {
  // Without this reset a second run in the same process would also return the failures of the
  // first.
  g_failures = 0;
  checkDecisions();
  checkEvidence();
  checkReasons();
  checkQueues();
  checkRefusals();
  checkDelays();
  logSelfTestSummary(kTag, "all automatic-refund rules hold", g_failures, __FILE__, __LINE__);
  return g_failures;
}
