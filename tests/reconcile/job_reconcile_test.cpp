/*
 * Checks what reconcile() plans when the local job rows, the delivery book, the server's open jobs
 * and the tokens interrupted at restart disagree. A table of small inputs, each expecting one
 * action or none, is compared field by field. Other tests pin the order of tokens, the exact words
 * accepted and the snapshot taken of the book. The module's own self-test is run directly, then
 * looked for at its place in the log of a full run.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "reconcile/job_reconcile.h"
#include "support/log_capture.h"
#include "support/reconcile_records.h"
#include "support/test_support.h"

namespace {

using tw_test::jobRow;
using tw_test::openJob;

using K = ReconcileActionKind;

// A case that names no phase still checks one: the default makes it expect Unknown in the action.
struct Want {
  K kind;
  std::string token;
  std::string serverState;
  JobPhase phase = JobPhase::Unknown;
};

struct Case {
  const char* name;
  ReconcileInputs in;
  std::optional<Want> want;  // none: an empty plan
};

}  // namespace

TEST(JobReconcile, SelfTestHoldsItsTwentyFiveRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(runJobReconcileSelfTest(), 0);
  // The count is exact, so a rule added to or dropped from the self-test fails here until the
  // number is changed too.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[ReconcileSelfTest] PASS "), 25);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[ReconcileSelfTest] FAIL "), 0);
}

TEST(JobReconcile, EdgeCases) {
  auto in = [](std::vector<PrintJobRecord> rows, std::map<std::string, DeliveryState> book,
               std::vector<ServerOpenJob> jobs, std::set<std::string> interrupted = {}) {
    ReconcileInputs r;
    r.localJobs = std::move(rows);
    r.book = std::move(book);
    r.serverJobs = std::move(jobs);
    r.interruptedAtRestart = std::move(interrupted);
    return r;
  };
  // Neighbouring cases often differ in one input. An AWAITING_PAYMENT row whose job is staged on
  // the server expects ReportEnding with phase Failed; the same row with no server job expects
  // MarkDoneLocally and keeps AwaitingPayment.
  const std::vector<Case> cases = {
      {"nothing on either side", in({}, {}, {}), std::nullopt},
      {"a token only the book knows", in({}, {{"b", DeliveryHeld}}, {}), std::nullopt},
      {"interrupted beats drop", in({jobRow("t", "FAILED")}, {}, {openJob("t", "staged", "drop")}, {"t"}),
       Want{K::ReportInterrupted, "t", "staged"}},
      {"interrupted, awaiting a decision",
       in({jobRow("t", "FAILED")}, {}, {openJob("t", "needs_decision", "drop")}, {"t"}), std::nullopt},
      {"interrupted, not listed", in({jobRow("t", "FAILED")}, {}, {}, {"t"}), std::nullopt},
      {"refunded here, delivered there", in({jobRow("t", "REFUNDED")}, {}, {openJob("t", "delivered", "none")}),
       Want{K::ReportEnding, "t", "delivered", JobPhase::Refunded}},
      {"awaiting payment after a restart, staged there",
       in({jobRow("t", "AWAITING_PAYMENT")}, {}, {openJob("t", "staged", "none")}),
       Want{K::ReportEnding, "t", "staged", JobPhase::Failed}},
      {"awaiting payment after a restart, not listed", in({jobRow("t", "AWAITING_PAYMENT")}, {}, {}),
       Want{K::MarkDoneLocally, "t", "", JobPhase::AwaitingPayment}},
      {"unheld drop whatever the state", in({}, {{"t", DeliveryDone}}, {openJob("t", "printing", "drop")}),
       Want{K::DropRamCopy, "t", "printing"}},
      {"held at the printer, drop",
       in({jobRow("t", "PRINTING")}, {{"t", DeliveryHeld}}, {openJob("t", "staged", "drop")}), std::nullopt},
      {"held collected row, not listed", in({jobRow("t", "COLLECTED")}, {{"t", DeliveryHeld}}, {}),
       Want{K::DropRamCopy, "t", ""}},
      {"the first row counts", in({jobRow("t", "QUEUED"), jobRow("t", "COMPLETED")}, {}, {}),
       Want{K::MarkDoneLocally, "t", "", JobPhase::Waiting}},
      {"the first open job counts", in({}, {}, {openJob("t", "staged", "none"), openJob("t", "staged", "drop")}),
       Want{K::ReportLost, "t", "staged"}},
      {"an empty status is never closed", in({jobRow("t", "")}, {}, {}), std::nullopt},
      {"case matters in states", in({}, {}, {openJob("t", "Staged", "none")}), std::nullopt},
      {"case matters in directives", in({}, {{"t", DeliveryLost}}, {openJob("t", "registered", "Drop")}), std::nullopt},
      {"resend expected with the service's digest",
       in({}, {{"t", DeliveryLost}}, {openJob("t", "registered", "await_resend", "dg")}),
       Want{K::ExpectResend, "t", "registered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ReconcileAction> plan = reconcile(c.in);
    if (!c.want) {
      // The streamed plan[0] is evaluated only when the expectation fails, that is when the plan
      // has an element to name.
      EXPECT_TRUE(plan.empty()) << reconcileActionName(plan[0].kind);
      continue;
    }
    // Must stop the test, not just record a failure, because the lines below index plan[0]. The
    // cases after it are then not run.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_STREQ(reconcileActionName(plan[0].kind), reconcileActionName(c.want->kind));
    EXPECT_EQ(plan[0].token, c.want->token);
    EXPECT_EQ(plan[0].serverState, c.want->serverState);
    EXPECT_EQ(plan[0].phase, c.want->phase);
    // The digest is not part of Want: a new ExpectResend case has to use "dg" as well, and every
    // other kind must leave it empty.
    EXPECT_EQ(plan[0].digest, c.want->kind == K::ExpectResend ? "dg" : "");
  }
}

TEST(JobReconcile, TokensInByteOrderAndTheClosedWords) {
  // Both bytes are above 0x7f, so the token sorts after "b" only when bytes compare as unsigned.
  const std::string e = "\xc3\xa9";  // é
  // The result joins both lists: "b" is in each but comes out once, and the row with an empty
  // token is left out.
  const std::vector<std::string> tokens =
      reconcileTokens({jobRow("b", "QUEUED"), jobRow("", "QUEUED"), jobRow(e, "QUEUED")},
                      {openJob("ab", "staged", ""), openJob("a", "", ""), openJob("b", "", "")});
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "ab", "b", e}));

  // The plan follows the same order.
  const auto plan =
      reconcile({}, {}, {openJob(e, "staged", ""), openJob("a", "staged", ""), openJob("ab", "printing", "")});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].token, "a");
  EXPECT_EQ(plan[1].token, "ab");
  EXPECT_EQ(plan[2].token, e);

  // Values outside the named kinds, on either side, must still give a printable name.
  EXPECT_STREQ(reconcileActionName(static_cast<K>(7)), "unknown");
  EXPECT_STREQ(reconcileActionName(static_cast<K>(-1)), "unknown");
  // The match is exact: a capital or a trailing space is enough to refuse, while an empty word is
  // accepted.
  EXPECT_FALSE(dropMayClearHeldBook("Printed"));
  EXPECT_FALSE(dropMayClearHeldBook("printed "));
  EXPECT_TRUE(dropMayClearHeldBook(""));
}

TEST(JobReconcile, BookSnapshotLeavesUnknownOut) {
  DeliveryBook book;
  book.set("held", DeliveryHeld);
  book.set("lost", DeliveryLost);
  // A token the book does not hold gets no entry at all, rather than one with a default state.
  const auto snap = bookSnapshot(book, {"held", "lost", "absent"});
  EXPECT_EQ(snap, (std::map<std::string, DeliveryState>{{"held", DeliveryHeld}, {"lost", DeliveryLost}}));
  // The snapshot stays as it was taken.
  book.set("held", DeliveryFailed);
  EXPECT_EQ(snap.at("held"), DeliveryHeld);
}

// The node's own full run holds the reconcile rules in their slot: after the
// printer-reason fixture, before the delivery loop.
TEST(JobReconcile, InItsSlotOfTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("runJobReconcileSelfTest is not part of this build"), std::string::npos);
  EXPECT_EQ(log.find("[ReconcileSelfTest] FAIL "), std::string::npos);
  const std::size_t first = log.find("[ReconcileSelfTest] PASS ");
  // Takes the last fixture line, while the other two searches take the first of theirs, so the
  // whole fixture block has to come before the reconcile lines.
  const std::size_t before = log.rfind("[PrinterReasonFixtureSelfTest]");
  const std::size_t after = log.find("[DeliveryLoopSelfTest] ");
  // Checked before any comparison, since npos is the largest value and would pass as being after
  // the fixture.
  ASSERT_NE(first, std::string::npos);
  // A log without fixture lines skips this bound; the delivery loop lines are required.
  if (before != std::string::npos) {
    EXPECT_LT(before, first);
  }
  ASSERT_NE(after, std::string::npos);
  EXPECT_GT(after, first);
}
