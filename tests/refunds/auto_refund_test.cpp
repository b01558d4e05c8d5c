// The outcome and refund rules, the spooler evidence and its classification,
// and the verdict and withdrawal queues.
#include <gtest/gtest.h>

#include <string>

#include "refunds/auto_refund.h"

namespace {

using O = PrintOutcome;
using A = RefundAction;

TEST(RefundRules, DecideRefundTable) {
  struct Row {
    O outcome;
    A minusOne, zero, positive;
  };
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
    const int v = static_cast<int>(r.outcome);
    EXPECT_EQ(decideRefund(r.outcome, -1, true), r.minusOne) << v;
    EXPECT_EQ(decideRefund(r.outcome, 0, true), r.zero) << v;
    for (int pages : {1, 2, 3}) EXPECT_EQ(decideRefund(r.outcome, pages, true), r.positive) << v;
    EXPECT_EQ(decideRefund(r.outcome, -7, true), r.minusOne) << v;
    for (int pages : {-1, 0, 3}) EXPECT_EQ(decideRefund(r.outcome, pages, false), A::nothing) << v;
  }
}

TEST(RefundRules, NamesAndAutomaticReasons) {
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
  for (int i = 0; i < 10; ++i) observeSpoolerJob(ev, SpoolerObservation{0x10, true, false, 0, 0});
  return ev;
}

TEST(SpoolerEvidence, ClassificationTable) {
  struct Row {
    const char* what;
    SpoolerEvidence ev;
    O outcome;
    int pages;
  };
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
  auto stalledZero = [](SpoolerEvidence& e) { observeSpoolerJob(e, SpoolerObservation{0x12, true, false, 0, 0}); };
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
         e.purged = e.sawCleanPrinting = e.bytesReadAtLastLook = e.stalledAtLastLook = true;
         e.mostBytesPrinted = 0;
       }),
       O::queue_purged, 0},
      {"the same with 4096 bytes", ev([](SpoolerEvidence& e) {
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
  };
  for (const Row& r : rows) {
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
  observeSpoolerJob(ev, SpoolerObservation{0x1000, true, false, 2, -1});
  EXPECT_TRUE(ev.sawPrinted);
  EXPECT_TRUE(ev.sawCleanPrinting);
  EXPECT_FALSE(ev.bytesReadAtLastLook);
  EXPECT_EQ(ev.mostBytesPrinted, 500);  // an unreadable count never lowers the most
  observeSpoolerJob(ev, SpoolerObservation{0x40, true, false, 1, 100});
  EXPECT_TRUE(ev.stalledAtLastLook);
  EXPECT_EQ(ev.mostPagesPrinted, 2);
  observeSpoolerJob(ev, SpoolerObservation{0x10, true, true, 1, 100});
  EXPECT_TRUE(ev.stalledAtLastLook);  // a faulted printer stalls the look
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

  noteSpoolerVerdict("verdict-b", O::still_queued, -1);
  noteSpoolerVerdict("verdict-b", O::jammed, -1);
  EXPECT_TRUE(takeSpoolerVerdict("verdict-b", &o, &pages));
  EXPECT_EQ(o, O::jammed);
  EXPECT_FALSE(takeSpoolerVerdict("verdict-b", nullptr, nullptr));

  noteSpoolerVerdict("", O::jammed, -1);
  EXPECT_FALSE(takeSpoolerVerdict("", nullptr, nullptr));

  noteSpoolerVerdict("verdict-odd", static_cast<O>(42), 7);  // stored as given
  EXPECT_TRUE(takeSpoolerVerdict("verdict-odd", &o, &pages));
  EXPECT_EQ(static_cast<int>(o), 42);
  EXPECT_EQ(pages, 7);

  for (int i = 0; i < 100; ++i) noteSpoolerVerdict("bulk-" + std::to_string(i), O::spooler_discarded, i);
  EXPECT_FALSE(takeSpoolerVerdict("bulk-0", nullptr, nullptr));
  EXPECT_FALSE(takeSpoolerVerdict("bulk-67", nullptr, nullptr));
  EXPECT_TRUE(takeSpoolerVerdict("bulk-68", nullptr, nullptr));
  EXPECT_TRUE(takeSpoolerVerdict("bulk-99", &o, &pages));  // no out-parameters needed to take it
  EXPECT_EQ(pages, 99);
}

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

  for (int i = 0; i < 100; ++i) withdrawSpoolerTracking("withdraw-bulk-" + std::to_string(i));
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-bulk-0", 0));  // dropped
  EXPECT_TRUE(spoolerTrackingWithdrawn("withdraw-bulk-99", 0));
  EXPECT_FALSE(spoolerTrackingWithdrawn("withdraw-a", a));  // pushed out by the newer 32
}

}  // namespace
