// The outcome and refund rules, the spooler evidence and its classification,
// and the verdict and withdrawal queues.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "refunds/auto_refund.h"
#include "support/log_capture.h"

namespace {

using O = PrintOutcome;
using A = RefundAction;

// Zero is the one column where auto_refund appears. The same outcomes go to ask_shop at -1, an
// unknown count, and at 1 or 3 pages, so money goes back unasked only when the count says no page
// came out.
TEST(RefundRules, DecideRefundTable) {
  struct Row {
    O outcome;
    A minusOne, zero, positive;
  };
  // The last two rows use values outside the nine named outcomes. They pin the fallback: an
  // outcome the code doesn't recognise goes to the shop even at zero pages, just as still_queued
  // and jammed do.
  const Row rows[] = {
      {O::printed, A::nothing, A::nothing, A::nothing},
      {O::spooler_discarded, A::ask_shop, A::auto_refund, A::ask_shop},
      {O::queue_purged, A::ask_shop, A::auto_refund, A::ask_shop},
      {O::still_queued, A::ask_shop, A::ask_shop, A::ask_shop},
      {O::jammed, A::ask_shop, A::ask_shop, A::ask_shop},
      {O::render_failed, A::ask_shop, A::auto_refund, A::ask_shop},
      {O::printer_unavailable, A::ask_shop, A::auto_refund, A::ask_shop},
      {O::lost_after_payment, A::ask_shop, A::auto_refund, A::ask_shop},
      {O::ticket_refused, A::ask_shop, A::auto_refund, A::ask_shop},
      {static_cast<O>(9), A::ask_shop, A::ask_shop, A::ask_shop},
      {static_cast<O>(-1), A::ask_shop, A::ask_shop, A::ask_shop},
  };
  for (const Row& r : rows) {
    // The number goes into the failure messages, because a scoped enum can't be streamed and the
    // row would otherwise be hard to identify.
    const int v = static_cast<int>(r.outcome);
    EXPECT_EQ(decideRefund(r.outcome, -1, true), r.minusOne) << v;
    EXPECT_EQ(decideRefund(r.outcome, 0, true), r.zero) << v;
    for (int pages : {1, 3}) EXPECT_EQ(decideRefund(r.outcome, pages, true), r.positive) << v;
    // Any negative count has to behave like -1, so -7 is checked against the same column.
    EXPECT_EQ(decideRefund(r.outcome, -7, true), r.minusOne) << v;
    // A false third argument overrides the table: even queue_purged with 0 pages, otherwise an
    // automatic refund, gives nothing.
    for (int pages : {-1, 0, 3}) EXPECT_EQ(decideRefund(r.outcome, pages, false), A::nothing) << v;
  }
}

TEST(RefundRules, SelfTestHolds) {
  // The capture is created before the run so that the lines the self-test logs land in it.
  tw_test::LogCapture log;
  EXPECT_EQ(runAutoRefundSelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[AutoRefundSelfTest]"), 0);
  // The lower bound catches a self-test that returns 0 because it checked little or nothing.
  EXPECT_GT(log.countPrefix(Logger::INFO, "[AutoRefundSelfTest] PASS "), 30);
  EXPECT_TRUE(log.has(Logger::INFO, "[AutoRefundSelfTest] all automatic-refund rules hold"));
  // A second run starts its count afresh.
  EXPECT_EQ(runAutoRefundSelfTest(), 0);
}

TEST(RefundRules, TicketRefusedPagesAndActionWords) {
  // The table refunds ticket_refused automatically at a count of 0 only, so false must yield 0
  // here and true must yield something else.
  EXPECT_EQ(decideRefund(O::ticket_refused, pagesOutWhenTicketRefused(false), true), A::auto_refund);
  EXPECT_EQ(decideRefund(O::ticket_refused, pagesOutWhenTicketRefused(true), true), A::ask_shop);
  EXPECT_STREQ(refundActionName(A::nothing), "nothing");
  EXPECT_STREQ(refundActionName(A::auto_refund), "auto_refund");
  EXPECT_STREQ(refundActionName(A::ask_shop), "ask_shop");
  // An action outside the enum is worded "nothing", so a bad value can't read as a refund.
  for (int v : {3, -1, 99}) EXPECT_STREQ(refundActionName(static_cast<A>(v)), "nothing") << v;
}

TEST(RefundRules, HoldReasonsAndWhatTheyClaim) {
  EXPECT_STREQ(shopRefundReason(HoldCause::paper_jam), "paper_jam");
  EXPECT_STREQ(shopRefundReason(HoldCause::printer_unconfirmed), "shop_decision");
  // A cause other than the two named above falls back to the paper jam wording.
  EXPECT_STREQ(shopRefundReason(static_cast<HoldCause>(5)), "paper_jam");
  EXPECT_STREQ(noShopDecisionRefundReason(), "no_shop_decision");
  // The range runs one past the named outcomes at both ends. A reason must claim that nothing
  // printed exactly when it isn't empty: queue_purged (2) has one and claims it, jammed (4) has
  // none and must not.
  for (int v = -1; v <= 9; ++v) {
    const char* reason = automaticRefundReason(static_cast<O>(v));
    EXPECT_EQ(refundReasonClaimsNothingPrinted(reason), reason[0] != '\0') << v;
  }
  // The match is exact over the whole word. Changed case, a trailing space or a missing last
  // letter fails, and so do the shop's own reasons and outcome names that carry no automatic
  // refund.
  for (const char* r : {"", "paper_jam", "shop_decision", "no_shop_decision", "printed", "jammed", "Queue_Purged",
                        "SPOOLER_DISCARDED", "render_failed ", "ticket_refuse"}) {
    EXPECT_FALSE(refundReasonClaimsNothingPrinted(r)) << r;
  }
}

TEST(RefundRules, RefusalWordLists) {
  struct Row {
    const char* word;
    bool final, cash;
  };
  // Both cash words are also final, while four other words are final without meaning cash. An
  // empty, unknown or differently spelled word is neither, so a refusal word added later isn't
  // taken as the end of the matter.
  const Row rows[] = {
      {"unpaid", true, true},          {"no_record", true, true},       {"not_claimed", true, false},
      {"exceeds_paid", true, false},   {"pages_printed", true, false},  {"already_printed", true, false},
      {"", false, false},              {"in_progress", false, false},   {"gateway_failed", false, false},
      {"disabled", false, false},      {"something_new", false, false}, {"Unpaid", false, false},
      {"no_record ", false, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(refundRefusalIsFinal(r.word), r.final) << r.word;
    EXPECT_EQ(refundRefusalMeansCashJob(r.word), r.cash) << r.word;
  }
}

TEST(RefundRules, RetryDelaysBackOffAndSaturate) {
  // The delay is 5000 ms times 3 for each further attempt, capped at 900000. Attempt 5 gives 5000
  // * 81 = 405000; attempt 6 would give 1215000 and is cut to the cap. Attempts below 1 count as
  // the first.
  const std::pair<int, int64_t> rows[] = {{INT_MIN, 5000}, {-3, 5000},     {0, 5000},       {1, 5000},
                                          {2, 15000},      {3, 45000},     {4, 135000},     {5, 405000},
                                          {6, 900000},     {10000, 900000}, {INT_MAX, 900000}};
  for (const auto& r : rows) EXPECT_EQ(refundRetryDelayMs(r.first), r.second) << r.first;
  int64_t last = 0;
  // Tripling passes the 64-bit range long before attempt 10000, so an overflow would show here as
  // a delay that drops or turns negative.
  for (int n = 1; n <= 10000; ++n) {
    const int64_t d = refundRetryDelayMs(n);
    ASSERT_GE(d, last) << n;
    ASSERT_LE(d, 900000) << n;
    last = d;
  }
}

TEST(RefundRules, NamesAndAutomaticReasons) {
  // A word's position is the numeric value of its outcome. Reordering the enum or inserting a
  // value breaks this test even when the names themselves stay right.
  const char* words[] = {"printed",      "spooler_discarded", "queue_purged",       "still_queued",  "jammed",
                         "render_failed", "printer_unavailable", "lost_after_payment", "ticket_refused"};
  for (int v = 0; v <= 8; ++v) {
    const O o = static_cast<O>(v);
    EXPECT_STREQ(printOutcomeName(o), words[v]);
    // Exactly the outcomes that may refund on their own carry a reason, their own word.
    const bool automatic = decideRefund(o, 0, true) == A::auto_refund;
    EXPECT_STREQ(automaticRefundReason(o), automatic ? words[v] : "") << v;
  }
  for (int v : {9, -1, 1000}) {
    EXPECT_STREQ(printOutcomeName(static_cast<O>(v)), "unknown");
    EXPECT_STREQ(automaticRefundReason(static_cast<O>(v)), "");
  }
}

// Ten looks at a job shown printing on a printer read and not faulted, 0 pages
// and 0 bytes each time.
SpoolerEvidence tenMovingLooks() {
  SpoolerEvidence ev;
  // The observation's fields are, in order, the status bits, whether the printer was read, whether
  // it was faulted, the pages and the bytes. These looks are clean and not stalled, so their zeros
  // don't yet prove that nothing printed.
  for (int i = 0; i < 10; ++i) observeSpoolerJob(ev, SpoolerObservation{0x10, true, false, 0, 0});
  return ev;
}

// Looks as the CUPS layer gives them: the byte count is never readable; the
// printer was read at each look, and faulted when not clean.
SpoolerEvidence cupsLooks(bool clean) {
  SpoolerEvidence ev;
  // With -1 for the bytes there is no count to judge by, so the classification rests on whether
  // clean printing was seen: a clean run ends with -1 pages, a faulted one with 0.
  for (int i = 0; i < 6; ++i) observeSpoolerJob(ev, SpoolerObservation{0x10, true, !clean, 0, -1});
  return ev;
}

// The rows pin which evidence wins. A job still queued gives -1 even with 3 pages counted;
// otherwise a positive count is reported as it is. A count of 0 needs support: no clean printing
// and no byte count, or a stalled last look that read 0 bytes.
TEST(SpoolerEvidence, ClassificationTable) {
  struct Row {
    const char* what;
    SpoolerEvidence ev;
    O outcome;
    int pages;
  };
  // Both helpers take the change as a lambda, so a row states only how it differs from a blank
  // record or from ten moving looks.
  auto ev = [](auto change) {
    SpoolerEvidence e;
    change(e);
    return e;
  };
  auto moving = [](auto change) {
    SpoolerEvidence e = tenMovingLooks();
    change(e);
    return e;
  };
  // The extra bit 0x2 makes this look count as stalled although the printer isn't faulted, which
  // turns the 0 bytes it reads into evidence.
  auto stalledZero = [](SpoolerEvidence& e) { observeSpoolerJob(e, SpoolerObservation{0x12, true, false, 0, 0}); };
  // These looks go through observeSpoolerJob, so the row also covers that faulted looks don't
  // count as clean printing. The purge is set by hand because an observation carries no such
  // field.
  SpoolerEvidence faulted;
  for (int i = 0; i < 5; ++i) observeSpoolerJob(faulted, SpoolerObservation{0x10, true, true, 0, -1});
  faulted.purged = true;

  const Row rows[] = {
      {"still queued", ev([](SpoolerEvidence& e) { e.stillQueued = true; e.mostPagesPrinted = 3; }), O::still_queued, -1},
      {"three pages counted", ev([](SpoolerEvidence& e) { e.mostPagesPrinted = 3; }), O::spooler_discarded, 3},
      {"purged after clean printing, no byte count", ev([](SpoolerEvidence& e) { e.purged = e.sawCleanPrinting = true; }),
       O::queue_purged, -1},
      {"purged, no clean printing, no byte count", ev([](SpoolerEvidence& e) { e.purged = true; }), O::queue_purged, 0},
      {"purged, 0 bytes read at a stalled last look", ev([](SpoolerEvidence& e) {
         // Clean printing alone would leave the count at -1. The stalled last look that read 0
         // bytes outweighs it and brings the count to 0.
         e.purged = e.sawCleanPrinting = e.bytesReadAtLastLook = e.stalledAtLastLook = true;
         e.mostBytesPrinted = 0;
       }),
       O::queue_purged, 0},
      {"the same with 4096 bytes", ev([](SpoolerEvidence& e) {
         // The flags match the row above, but 4096 bytes went out, so some paper may have printed
         // and the count is unknown again.
         e.purged = e.sawCleanPrinting = e.bytesReadAtLastLook = e.stalledAtLastLook = true;
         e.mostBytesPrinted = 4096;
       }),
       O::queue_purged, -1},
      {"ten moving looks at 0 bytes", tenMovingLooks(), O::spooler_discarded, -1},
      {"ten moving looks, the last count unreadable",
       moving([](SpoolerEvidence& e) { observeSpoolerJob(e, SpoolerObservation{0x10, true, false, 0, -1}); }),
       O::spooler_discarded, -1},
      {"ten moving looks, last stalled at 0 bytes", moving(stalledZero), O::spooler_discarded, 0},
      {"the same with PRINTED once seen", moving([&](SpoolerEvidence& e) { stalledZero(e); e.sawPrinted = true; }),
       O::spooler_discarded, -1},
      {"the same on the backs", moving([&](SpoolerEvidence& e) { stalledZero(e); e.passesBefore = 1; }),
       O::spooler_discarded, -1},
      {"five looks on a faulted printer, no byte count, purged", faulted, O::queue_purged, 0},
      // The CUPS layer never reads a byte count: every look says -1.
      {"printing cleanly, no byte count at any look, then gone", cupsLooks(true), O::spooler_discarded, -1},
      {"never printing cleanly, no byte count at any look, then gone", cupsLooks(false), O::spooler_discarded, 0},
  };
  for (const Row& r : rows) {
    // No row expects printed or 99, so an output that classifySpoolerEnding left unwritten would
    // fail the comparison.
    O outcome = O::printed;
    int pages = 99;
    classifySpoolerEnding(r.ev, &outcome, &pages);
    EXPECT_EQ(outcome, r.outcome) << r.what;
    EXPECT_EQ(pages, r.pages) << r.what;
    classifySpoolerEnding(r.ev, nullptr, nullptr);  // null out-parameters are allowed
  }
}

TEST(SpoolerEvidence, ObservationFolding) {
  SpoolerEvidence ev;
  observeSpoolerJob(ev, SpoolerObservation{0x10, false, false, 0, 500});  // printing before the printer was read
  EXPECT_FALSE(ev.sawCleanPrinting);
  EXPECT_EQ(ev.mostBytesPrinted, 500);
  // The bytesRead flag describes the latest look and drops to false, while the byte total is a
  // high-water mark over all looks.
  observeSpoolerJob(ev, SpoolerObservation{0x1000, true, false, 2, -1});
  EXPECT_TRUE(ev.sawPrinted);
  EXPECT_TRUE(ev.sawCleanPrinting);
  EXPECT_FALSE(ev.bytesReadAtLastLook);
  EXPECT_EQ(ev.mostBytesPrinted, 500);  // an unreadable count never lowers the most
  // Lower readings, 1 page after 2 and 100 bytes after 500, must not pull the maxima down.
  observeSpoolerJob(ev, SpoolerObservation{0x40, true, false, 1, 100});
  EXPECT_TRUE(ev.stalledAtLastLook);
  EXPECT_EQ(ev.mostPagesPrinted, 2);
  observeSpoolerJob(ev, SpoolerObservation{0x10, true, true, 1, 100});
  EXPECT_TRUE(ev.stalledAtLastLook);  // a faulted printer stalls the look
  // A look counts even when the printer wasn't read or the byte count was unreadable.
  EXPECT_EQ(ev.looks, 4);
}

TEST(SpoolerVerdicts, TakenOnceNewestWinsAndBounded) {
  PrintOutcome o = O::printed;
  int pages = 0;
  noteSpoolerVerdict("verdict-a", O::queue_purged, 0);
  EXPECT_TRUE(takeSpoolerVerdict("verdict-a", &o, &pages));
  EXPECT_EQ(o, O::queue_purged);
  EXPECT_EQ(pages, 0);
  EXPECT_FALSE(takeSpoolerVerdict("verdict-a", &o, &pages));

  // The second filing replaces the first. If both were kept, the older still_queued would surface
  // at the second take.
  noteSpoolerVerdict("verdict-b", O::still_queued, -1);
  noteSpoolerVerdict("verdict-b", O::jammed, -1);
  EXPECT_TRUE(takeSpoolerVerdict("verdict-b", &o, &pages));
  EXPECT_EQ(o, O::jammed);
  EXPECT_FALSE(takeSpoolerVerdict("verdict-b", nullptr, nullptr));

  noteSpoolerVerdict("verdict-c", O::queue_purged, 0);
  EXPECT_TRUE(takeSpoolerVerdict("verdict-c", nullptr, nullptr));  // no out-parameters: still taken
  EXPECT_FALSE(takeSpoolerVerdict("verdict-c", &o, &pages));

  // Neither value was filed above, so a failed take that wrote to its outputs would show.
  o = O::lost_after_payment;
  pages = 55;
  EXPECT_FALSE(takeSpoolerVerdict("never-filed", &o, &pages));
  EXPECT_EQ(o, O::lost_after_payment);  // nothing written without a verdict
  EXPECT_EQ(pages, 55);

  // An empty token files nothing, so jobs without a token can't pick up each other's verdicts.
  noteSpoolerVerdict("", O::jammed, -1);
  EXPECT_FALSE(takeSpoolerVerdict("", nullptr, nullptr));

  noteSpoolerVerdict("verdict-odd", static_cast<O>(42), 7);  // stored as given
  EXPECT_TRUE(takeSpoolerVerdict("verdict-odd", &o, &pages));
  EXPECT_EQ(static_cast<int>(o), 42);
  EXPECT_EQ(pages, 7);

  // The queue keeps the newest 32 entries: of 0 to 99, the first 68 are dropped and bulk-68 is the
  // oldest left.
  for (int i = 0; i < 100; ++i) noteSpoolerVerdict("bulk-" + std::to_string(i), O::spooler_discarded, i);
  EXPECT_FALSE(takeSpoolerVerdict("bulk-0", nullptr, nullptr));
  EXPECT_FALSE(takeSpoolerVerdict("bulk-67", nullptr, nullptr));
  EXPECT_TRUE(takeSpoolerVerdict("bulk-68", nullptr, nullptr));
  EXPECT_TRUE(takeSpoolerVerdict("bulk-99", &o, &pages));  // no out-parameters needed to take it
  EXPECT_EQ(pages, 99);
}

// Starting a tracking returns a rising clock value, and a withdrawal covers starts of the same
// token with a lower value. A reprint under the same token can therefore still report.
TEST(SpoolerVerdicts, WithdrawalSilencesOnlyEarlierTrackings) {
  const uint64_t a = noteSpoolerTrackingStarted("withdraw-a");
  const uint64_t b = noteSpoolerTrackingStarted("withdraw-b");
  EXPECT_GE(a, 1u);
  EXPECT_GT(b, a);
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-a", a));
  withdrawSpoolerTracking("withdraw-a");
  EXPECT_TRUE(spoolerTrackingWithdrawn("withdraw-a", a));
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-b", b));
  const uint64_t later = noteSpoolerTrackingStarted("withdraw-a");
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-a", later));
  withdrawSpoolerTracking("");
  EXPECT_FALSE(spoolerTrackingWithdrawn("", 0));

  // Withdrawals are bounded at 32 as well. Start value 0 lies before any value handed out, since
  // those begin at 1 or higher, so a remembered withdrawal covers it.
  for (int i = 0; i < 100; ++i) withdrawSpoolerTracking("withdraw-bulk-" + std::to_string(i));
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-bulk-0", 0));  // dropped
  EXPECT_TRUE(spoolerTrackingWithdrawn("withdraw-bulk-99", 0));
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-a", a));  // pushed out by the newer 32
}

// Four threads file verdicts while one takes them, and one withdraws while
// another starts trackings: nothing is lost, nothing is taken twice, and
// every clock value is handed out once.
TEST(SpoolerVerdicts, ConcurrentFilingTakingAndWithdrawing) {
  constexpr int kFilers = 4;
  constexpr int kEach = 400;
  // Each filer keeps at most one verdict in the queue, so the bound never drops one.
  std::atomic<int> filed[kFilers];
  std::atomic<int> taken[kFilers];
  // Before C++20 a default-constructed std::atomic holds no defined value, so both arrays are
  // zeroed before a thread reads them.
  for (auto& t : filed) t = 0;
  for (auto& t : taken) t = 0;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int f = 0; f < kFilers; ++f) {
    // The filer number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([f, &filed, &taken] {
      for (int i = 0; i < kEach; ++i) {
        const std::string token = "race-" + std::to_string(f) + "-" + std::to_string(i);
        noteSpoolerVerdict(token, O::queue_purged, i);
        noteSpoolerVerdict(token, O::spooler_discarded, i);  // replaces, never doubles
        // Published after both filings, so the taker can't see the token before the replacement is
        // in place.
        filed[f].store(i + 1);
        while (taken[f].load() <= i) std::this_thread::yield();
      }
    });
  }
  int wrong = 0;
  int doubled = 0;
  int lost = 0;
  // The taker alone writes the three counters, and they are read after it is joined, so plain ints
  // are enough.
  std::thread taker([&] {
    int next[kFilers] = {};
    int left = kFilers * kEach;
    while (left > 0) {
      for (int f = 0; f < kFilers; ++f) {
        // Skips a filer that is finished or has published nothing new; a failed take below is then
        // a real loss and not an early look.
        if (next[f] >= kEach || filed[f].load() <= next[f]) continue;
        const std::string token = "race-" + std::to_string(f) + "-" + std::to_string(next[f]);
        PrintOutcome o = O::printed;
        // A value no filer uses, so a take that fails also shows up as wrong.
        int pages = -5;
        if (!takeSpoolerVerdict(token, &o, &pages)) ++lost;
        // The replaced verdict must not linger for a second take.
        if (takeSpoolerVerdict(token, nullptr, nullptr)) ++doubled;
        if (o != O::spooler_discarded || pages != next[f]) ++wrong;
        ++next[f];
        // Releases the filer, which spins until this count passes its index.
        taken[f].store(next[f]);
        --left;
      }
    }
  });
  // Only the starter thread appends here, and the checks read it after the join, so it needs no
  // lock.
  std::vector<uint64_t> started;
  std::vector<uint64_t> aroundWithdrawals;
  int silenced = 0;
  int leaked = 0;
  std::thread starter([&] {
    while (!done.load()) started.push_back(noteSpoolerTrackingStarted("race-started"));
  });
  std::thread withdrawer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Fifty names rotate through a store that keeps 32, so entries are pushed out during the
      // run. The one checked below is still the newest, because no other thread withdraws.
      const std::string token = "race-w-" + std::to_string(i % 50);
      const uint64_t before = noteSpoolerTrackingStarted(token);
      withdrawSpoolerTracking(token);
      const uint64_t after = noteSpoolerTrackingStarted(token);
      aroundWithdrawals.push_back(before);
      aroundWithdrawals.push_back(after);
      if (spoolerTrackingWithdrawn(token, before)) ++silenced;
      if (spoolerTrackingWithdrawn(token, after)) ++leaked;
    }
  });
  for (auto& t : threads) t.join();
  taker.join();
  withdrawer.join();
  // Set after the withdrawer has finished, so starts compete with withdrawals for its whole run.
  // The starter loops until it sees this and can't be joined earlier.
  done = true;
  starter.join();

  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(silenced, 2000);
  EXPECT_EQ(leaked, 0);
  // A set drops duplicates, so a value handed to two callers would leave it smaller than the two
  // lists together.
  std::set<uint64_t> all(started.begin(), started.end());
  all.insert(aroundWithdrawals.begin(), aroundWithdrawals.end());
  EXPECT_EQ(all.size(), started.size() + aroundWithdrawals.size());  // no clock value twice
  for (std::size_t i = 1; i < started.size(); ++i) ASSERT_LT(started[i - 1], started[i]);
}

}  // namespace
