// The staging self-test, run by "--print-selftest": books and jobs built in
// memory, times fed from a fixed base, and for the lift memory a clock of the
// test's own. No file, network or printer.
#include <string>
#include <vector>

#include "foundation/selftest_rule.h"
#include "payments/staged_jobs.h"

namespace {

// Tag handed to both logSelfTestRule and logSelfTestSummary, so the rule lines and the closing
// line carry the same mark in the log.
const char kStagedJobsTag[] = "[StagedJobsSelfTest]";
// Handed to logSelfTestRule with each rule and returned at the end as the number of failed rules.
// It outlives a run, so runStagedJobsSelfTest sets it back to 0 first.
int g_stagedJobsFailures = 0;
// Wall-clock base in ms for the whole test. It must not be 0, because a stagedAtMs of 0 means the
// job has not been stamped yet.
const std::int64_t T = 1789000000000LL;
// The reading of liftClock. It stands still until maybeSpentRules moves it, so the age of a lift
// can be set to the millisecond.
std::int64_t g_liftNow = 5000000;

// StagedBook::clock is a plain function pointer and cannot carry state, so the reading has to live
// in a file-level variable.
std::int64_t liftClock() { return g_liftNow; }

// __FILE__ and __LINE__ expand here, so every rule is logged with this helper's position; the
// sentence is what tells rules apart and should stay unique. A failed rule does not stop the ones
// after it.
void stagedJobsCheck(bool ok, const std::string& sentence) {
  logSelfTestRule(ok, kStagedJobsTag, "FAILED:", sentence, g_stagedJobsFailures, __FILE__, __LINE__);
}

// Builds a job that passes the poll's claim conditions once a look is in flight: it has a digest,
// a page count and a document. stagedAtMs stays 0 until stageJob stamps it. Keep these fields
// filled, since pollClaimRules spoils them one at a time.
StagedJob aJob(const char* token, std::int64_t size) {
  StagedJob j;
  j.record.token = QString::fromLatin1(token);
  j.record.owner = QStringLiteral("dev_abc");
  j.record.fileName = QStringLiteral("doc.pdf");
  j.record.totalPages = 4;
  j.record.docPages = 4;
  j.record.copies = 1;
  j.record.colorMode = QStringLiteral("Black & White");
  j.record.duplexMode = QStringLiteral("Single");
  j.digest = QString(64, QLatin1Char('a'));
  // The document is really allocated at the given size. The cast to int is fine for sizes up to
  // kStagedByteCap, the largest used here.
  j.bytes = QByteArray(int(size), 'x');
  return j;
}

const std::int64_t MiB = 1048576;

// Leaves claimUnanswered and paymentsDisabled at their defaults; a rule that needs one of them
// sets it on the returned value.
PaymentVerdict verdict(bool paid, const char* refusal, bool transient = false) {
  PaymentVerdict v;
  v.paid = paid;
  v.refusal = QString::fromLatin1(refusal);
  v.transient = transient;
  return v;
}

QString tok(const char* t) { return QString::fromLatin1(t); }

// The cap of 73,400,320 bytes is 70 MiB. 40 + 25 leaves 5 MiB free, so 10 more would make 75 and
// is refused, while 5 more makes exactly 70 and is accepted.
void budgetRules() {
  StagedBook b;
  stagedJobsCheck(stageJob(b, aJob("#TRK-A", 40 * MiB), T) && stageJob(b, aJob("#TRK-B", 25 * MiB), T),
        "40 MiB and then 25 MiB are staged");
  stagedJobsCheck(canStage(b, tok("#TRK-C"), 10 * MiB) == StageRefusal::OverCap && !stageJob(b, aJob("#TRK-C", 10 * MiB), T) &&
            b.bytesStaged() == 65 * MiB,
        "a further 10 MiB is refused over_cap and the 65 MiB staged stay");
  stagedJobsCheck(stageJob(b, aJob("#TRK-D", 5 * MiB), T), "a smaller document that fits the room left is staged");
  StagedBook e;
  // canStage takes only a size, so both sides of the limit can be tried without allocating a
  // document.
  stagedJobsCheck(canStage(e, tok("#TRK-E"), kStagedByteCap) == StageRefusal::None &&
            canStage(e, tok("#TRK-E"), kStagedByteCap + 1) == StageRefusal::OverCap,
        "exactly the budget fits an empty book; one byte more does not");
  stagedJobsCheck(canStageForShop(e, QString(), 10, true) == StageRefusal::NoToken, "an empty token is no_token, printer ready");
  // The book is full by now, so three refusals could apply: duplicate, over budget and printer not
  // ready. The duplicate must win.
  stagedJobsCheck(canStageForShop(b, tok("#TRK-A"), 10, false) == StageRefusal::AlreadyStaged,
        "a staged token is already_staged whatever the printer");
  // The same unready printer gives two answers: readiness is reported only when nothing else is
  // wrong, so a document that could not be staged anyway keeps its own reason.
  stagedJobsCheck(canStageForShop(e, tok("#TRK-E"), 10, false) == StageRefusal::PrinterNotReady &&
            canStageForShop(e, tok("#TRK-E"), kStagedByteCap + 1, false) == StageRefusal::OverCap,
        "a printer not ready refuses an acceptable document; an over-budget one is still over_cap");
  // StageRefusal has int as its fixed underlying type, so casting 9 to it is well defined although
  // no enumerator has that value.
  stagedJobsCheck(std::string(stageRefusalName(StageRefusal::PrinterNotReady)) == "printer_not_ready" &&
            std::string(stageRefusalName(static_cast<StageRefusal>(9))) == "none",
        "refusal words, and none for an unknown value");
}

void stagingRules() {
  StagedBook b;
  StagedJob j = aJob("#TRK-S", 100);
  // Has to run before the job is moved into the book, while stagedAtMs is still 0. Without the
  // special case the age would be counted from time 0 and nothing would be left.
  stagedJobsCheck(stagedExpiresInMs(j, T) == kStagedWindowMs, "an unstamped job has 600,000 ms left");
  stageJob(b, std::move(j), T);
  // Points into the book's vector, so it holds only until a job is added or removed; the checks
  // below do neither.
  const StagedJob* s = findStagedJob(b, tok("#TRK-S"));
  stagedJobsCheck(s && s->stagedAtMs == T && !s->paid, "staging stamps the time");
  // 600,000 - 1,000 gives 599,000. At 600,005 ms of age the difference would be -5 and is held at
  // 0.
  stagedJobsCheck(stagedExpiresInMs(*s, T + 1000) == 599000 && stagedExpiresInMs(*s, T + kStagedWindowMs + 5) == 0,
        "time left counts down and is never negative");
  stagedJobsCheck(!findStagedJob(b, tok("#trk-s")), "tokens are compared case-sensitively");
}

void editRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-E1", 100), T);
  // Sets the identity fields as well as the settings, so that a restage copying the whole record
  // over would be caught by the checks below.
  PrintJobRecord edited;
  edited.token = tok("#TRK-OTHER");
  edited.owner = tok("dev_evil");
  edited.fileName = tok("evil.pdf");
  edited.copies = 3;
  edited.colorMode = tok("Color");
  edited.duplexMode = tok("Double");
  // The line break is there to show that restageSettings filters the printer name instead of
  // copying it as given.
  edited.printerName = tok("Bad\nName");
  stagedJobsCheck(restageSettings(b, tok("#TRK-E1"), edited), "an edit of a staged job is applied");
  const StagedJob* s = findStagedJob(b, tok("#TRK-E1"));
  stagedJobsCheck(s && s->record.copies == 3 && s->record.colorMode == tok("Color") && s->record.owner == tok("dev_abc") &&
            s->record.fileName == tok("doc.pdf") && s->record.token == tok("#TRK-E1") && s->bytes.size() == 100,
        "an edit changes the settings, not the owner, file name, token or document");
  stagedJobsCheck(s && !s->record.printerName.contains(QLatin1Char('\n')), "an edited printer name is sanitised");
  stagedJobsCheck(!restageSettings(b, tok("#TRK-NONE"), edited), "an edit of a token not staged changes nothing");
  // An ordinary claim closes the job to edits, so its settings cannot change while that claim is
  // on its way.
  beginStagedPaymentClaim(b, tok("#TRK-E1"));
  stagedJobsCheck(!restageSettings(b, tok("#TRK-E1"), edited), "an edit during an ordinary claim is refused");
  // Set by hand on the claim already in flight, so that pollClaim is the one thing that differs
  // from the refused edit above.
  findStagedJob(b, tok("#TRK-E1"))->pollClaim = true;
  stagedJobsCheck(restageSettings(b, tok("#TRK-E1"), edited), "an edit during the poll's claim is applied");
}

void removalRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-R1", 100), T);
  stageJob(b, aJob("#TRK-R2", 100), T);
  stagedJobsCheck(requestCustomerDelete(b, tok("#TRK-R1")) == CustomerDeleteAnswer::DeleteNow, "an idle job is deleted now");
  stagedJobsCheck(requestCustomerDelete(b, tok("#TRK-X")) == CustomerDeleteAnswer::NotStaged, "an unknown job is not staged");
  beginStagedPaymentCheck(b, tok("#TRK-R2"), T + 10000);
  // Asked first and kept, because the request is what sets the deferred delete and the wanted look
  // that the next check reads.
  const bool deferred = requestCustomerDelete(b, tok("#TRK-R2")) == CustomerDeleteAnswer::Deferred;
  stagedJobsCheck(deferred && findStagedJob(b, tok("#TRK-R2"))->lookRequested && !takeDeferredDelete(b, tok("#TRK-R2")),
        "with a look in flight the delete is deferred and not taken yet");
  // The deferred delete can be taken only once no look is in flight. Taking it also clears it, so
  // the customer's delete cannot be carried out twice.
  endStagedPaymentCheck(b, tok("#TRK-R2"), true);
  stagedJobsCheck(takeDeferredDelete(b, tok("#TRK-R2")) && !takeDeferredDelete(b, tok("#TRK-R2")),
        "after the look the deferred delete is taken once");
  // A second look is needed because a delete on an idle job would be answered DeleteNow and leave
  // nothing to cancel.
  beginStagedPaymentCheck(b, tok("#TRK-R2"), T + 20000);
  requestCustomerDelete(b, tok("#TRK-R2"));
  cancelDeferredDelete(b, tok("#TRK-R2"));
  stagedJobsCheck(!findStagedJob(b, tok("#TRK-R2"))->deleteDeferred, "a look that says paid cancels the deferred delete");
  markServerSaysPrint(b, tok("#TRK-R1"));
  stagedJobsCheck(takeServerSaysPrint(b, tok("#TRK-R1")) && !takeServerSaysPrint(b, tok("#TRK-R1")),
        "the server's print note is taken once");
  // Set directly because only the flag matters here. Unlike a claim, a look cannot spend the
  // payment, so the job may leave the book under it.
  findStagedJob(b, tok("#TRK-R1"))->lookInFlight = true;
  stagedJobsCheck(unstageJob(b, tok("#TRK-R1")) && !unstageJob(b, tok("#TRK-R1")),
        "a look in flight does not block unstaging; a second unstage is refused");
}

void releaseAndPaidRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-P", 100), T);
  StagedJob out;
  // No claim was begun, so releasePaidJob does not depend on the gate being taken. The job leaves
  // the book on release, which is why the staged bytes fall to 0 and a second release finds
  // nothing.
  stagedJobsCheck(releasePaidJob(b, tok("#TRK-P"), &out) && out.paid && out.bytes.size() == 100 && b.bytesStaged() == 0 &&
            !releasePaidJob(b, tok("#TRK-P")),
        "a release hands the paid job out once and it stops counting");
  StagedJob paid = aJob("#TRK-P2", 100);
  stageJob(b, std::move(paid), T);
  // Set by hand, since releasePaidJob marks a job paid only while removing it and would leave no
  // paid job in the book to test.
  findStagedJob(b, tok("#TRK-P2"))->paid = true;
  std::vector<StagedJob> gone;
  // 12,000,000 ms is past the window, the grace and the ceiling alike, so only the paid flag can
  // be keeping the job.
  expireStagedJobs(b, T + 10 * kStagedCeilingMs, &gone);
  stagedJobsCheck(gone.empty() && !restageSettings(b, tok("#TRK-P2"), PrintJobRecord()) &&
            requestCustomerDelete(b, tok("#TRK-P2")) == CustomerDeleteAnswer::RefusedPaid &&
            !unstageJob(b, tok("#TRK-P2")),
        "a paid job is never swept, edited, deleted by the phone or unstaged");
}

// The limits are exclusive: a job is kept at exactly 600,000 and 720,000 ms. Between the two it
// waits for a look begun past the window to come back, and above 720,000 it goes without one,
// unless a look or claim is in flight or the job is maybe spent.
void sweepRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-W", 100), T);
  std::vector<StagedJob> gone;
  expireStagedJobs(b, T + kStagedWindowMs, &gone);
  stagedJobsCheck(gone.empty(), "age exactly 600,000 ms is kept");
  expireStagedJobs(b, T + kStagedWindowMs + 1, &gone);
  stagedJobsCheck(gone.empty(), "past the window without a final look the job waits");
  expireStagedJobs(b, T + kStagedGraceMs, &gone);
  stagedJobsCheck(gone.empty(), "kept at 720,000 ms");
  findStagedJob(b, tok("#TRK-W"))->lookInFlight = true;
  expireStagedJobs(b, T + kStagedGraceMs + 1, &gone);
  stagedJobsCheck(gone.empty(), "a look in flight holds the sweep off past the grace");
  findStagedJob(b, tok("#TRK-W"))->lookInFlight = false;
  expireStagedJobs(b, T + kStagedGraceMs + 1, &gone);
  stagedJobsCheck(gone.size() == 1 && b.jobs.empty(), "dropped above 720,000 ms");

  StagedBook f;
  stageJob(f, aJob("#TRK-F", 100), T);
  // The look must begin past the window to count as the final one. Its return lets the job go at
  // 600,002 ms, well before the end of the grace.
  beginStagedPaymentCheck(f, tok("#TRK-F"), T + kStagedWindowMs + 1);
  endStagedPaymentCheck(f, tok("#TRK-F"), true);
  gone.clear();
  expireStagedJobs(f, T + kStagedWindowMs + 2, &gone);
  stagedJobsCheck(gone.size() == 1, "after a final look comes back the next sweep drops the job");

  StagedBook s;
  stageJob(s, aJob("#TRK-OLD", 60 * MiB), T);
  gone.clear();
  // 60 + 60 MiB is over the 70 MiB cap, so this staging succeeds only because stageJob sweeps
  // before it checks the budget. The dropped job comes back through gone, so the caller can still
  // deal with it.
  stagedJobsCheck(stageJob(s, aJob("#TRK-NEW", 60 * MiB), T + kStagedGraceMs + 1, &gone) && gone.size() == 1 &&
            gone[0].record.token == tok("#TRK-OLD") && s.jobs.size() == 1,
        "a stale 60 MiB job is handed back by the next staging, which holds only the new one");
}

void claimGateRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-G", 100), T);
  stagedJobsCheck(beginStagedPaymentClaim(b, tok("#TRK-G")) && !beginStagedPaymentClaim(b, tok("#TRK-G")),
        "the first route gets the claim gate, a second gets false");
  // At T + 20,000 a first look would long be due, so an empty list can only come from the claim in
  // flight. The sweep below is likewise past the grace, where an idle job would be dropped.
  const std::vector<QString> due = stagedPaymentChecksDue(b, T + 20000);
  std::vector<StagedJob> gone;
  expireStagedJobs(b, T + kStagedGraceMs + 5, &gone);
  stagedJobsCheck(due.empty() && !beginStagedPaymentCheck(b, tok("#TRK-G"), T + 20000) &&
            requestCustomerDelete(b, tok("#TRK-G")) == CustomerDeleteAnswer::Deferred && gone.empty() &&
            !unstageJob(b, tok("#TRK-G")),
        "during a claim: not due, no look, delete deferred, not swept, not unstaged");
  abandonStagedPaymentClaim(b, tok("#TRK-G"));
  // An empty token asks for a look at every staged job. A wanted look must not keep a claim from
  // taking the gate.
  requestStagedPaymentChecks(b, QString());
  stagedJobsCheck(beginStagedPaymentClaim(b, tok("#TRK-G")), "an abandoned claim leaves the job claimable again");
  // Succeeds with the claim still in flight, where unstageJob refused: a release is how a
  // successful claim ends.
  releasePaidJob(b, tok("#TRK-G"));
  stagedJobsCheck(!findStagedJob(b, tok("#TRK-G")) && !beginStagedPaymentClaim(b, tok("#TRK-G")),
        "after the release nothing finds or claims the job");

  // A claim that finds the printer down after payment is held, not failed.
  ClaimPendingBook pending;
  PrintJobRecord r = aJob("#TRK-H", 1).record;
  std::int64_t delay = 0;
  ClaimPending givenUp;
  // holdAfterTransient returns true when it gives the claim up, so a false result means held.
  const bool held = !pending.holdAfterTransient(r, QByteArray("x"), tok("d"), T, &delay, &givenUp);
  const bool retry = pending.beginRetry(tok("#TRK-H"), nullptr);
  const bool heldAgain = !pending.holdAfterTransient(r, QByteArray("x"), tok("d"), T + 30000, &delay, &givenUp);
  // The hold is measured from the first failure at T. Counted from the second, at T + 30,000, it
  // would still have 30,000 ms to run and the claim would not be given up here.
  const bool gaveUp = pending.holdAfterTransient(r, QByteArray("x"), tok("d"), T + kClaimPendingWindowMs, &delay,
                                                 &givenUp);
  stagedJobsCheck(held && retry && heldAgain && gaveUp && !pending.holds(tok("#TRK-H")),
        "a claim held for the printer retries, is held again, and is given up at the end of its hold");
}

// The first look is due 10,000 ms after staging, later ones 8,000 ms after the start of the last.
// A look begun at T + 10,000 therefore makes the next due at T + 18,000, however long its answer
// took.
void lookScheduleRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-L", 100), T);
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 9999).empty() && stagedPaymentChecksDue(b, T + 10000).size() == 1,
        "not due at T+9,999, due at T+10,000");
  beginStagedPaymentCheck(b, tok("#TRK-L"), T + 10000);
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 50000).empty() && !beginStagedPaymentCheck(b, tok("#TRK-L"), T + 50000),
        "a look in flight is not due and a second cannot begin");
  endStagedPaymentCheck(b, tok("#TRK-L"), true);
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 17999).empty() && stagedPaymentChecksDue(b, T + 18000).size() == 1,
        "after the look: not due at T+17,999, due at T+18,000");
  requestStagedPaymentChecks(b, tok("#TRK-L"));
  // One millisecond after the last look began, only the request can make the job due.
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 10001).size() == 1, "a requested look is due at once");
  stagedJobsCheck(stagedAskSent(b) == 1 && stagedAskSent(b) == 2, "asks are numbered from 1");
}

void latePaymentRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-LP", 100), T);
  // This look begins 10,000 ms inside the window, so its return does not count as the final look
  // and the job is still owed one.
  beginStagedPaymentCheck(b, tok("#TRK-LP"), T + 590000);
  endStagedPaymentCheck(b, tok("#TRK-LP"), true);
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 600001).size() == 1, "past the window with no look past it: due at once");
  std::vector<StagedJob> gone;
  expireStagedJobs(b, T + 600001, &gone);
  stagedJobsCheck(gone.empty(), "the sweep holds the job for its final look");
  beginStagedPaymentCheck(b, tok("#TRK-LP"), T + 600001);
  // The claim begins while its look is still in flight; the two are tracked separately, and ending
  // the look below leaves the gate taken.
  stagedJobsCheck(beginStagedPaymentClaim(b, tok("#TRK-LP")), "a final look that says paid takes the claim gate");
  endStagedPaymentCheck(b, tok("#TRK-LP"), true);
  expireStagedJobs(b, T + 900000, &gone);
  stagedJobsCheck(gone.empty() && stagedPaymentChecksDue(b, T + 900000).empty(),
        "the sweep leaves a late payment's claim alone");
  // The final look has already come back, so the claim was the last thing holding the job. Once
  // the gate is given back the next sweep drops it.
  abandonStagedPaymentClaim(b, tok("#TRK-LP"));
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 900000).empty(), "after its final look the job is never due again");
  expireStagedJobs(b, T + 900000, &gone);
  stagedJobsCheck(gone.size() == 1, "and the next sweep drops it");
}

void maybeSpentRules() {
  StagedBook b;
  // Has to be set before any sweep lifts a job, because the drop time is read from this clock and
  // later compared with it.
  b.clock = &liftClock;
  g_liftNow = 5000000;
  stageJob(b, aJob("#TRK-M", 100), T);
  const QString t = tok("#TRK-M");
  // Takes its number before the claim does. Its answer may describe the payment as it was before
  // the claim, so it must not clear the mark the claim leaves.
  const std::uint64_t earlyLook = stagedAskSent(b);  // ask 1
  beginStagedPaymentCheck(b, t, T + 719000);
  beginStagedPaymentClaim(b, t);
  const std::uint64_t claimAsk = stagedAskSent(b);  // ask 2
  PaymentVerdict unanswered = verdict(false, "", true);
  unanswered.claimUnanswered = true;
  // Stores the claim's number, 2, as maybeSpentAsk. From here only answers to asks numbered 3 or
  // higher can lift the mark.
  noteStagedPaymentAnswer(b, t, true, unanswered, claimAsk);
  abandonStagedPaymentClaim(b, t);
  endStagedPaymentCheck(b, t, true);
  stagedJobsCheck(stagedClaimMayBeSpent(b, t) && findStagedJob(b, t)->maybeSpentAsk == claimAsk,
        "an unanswered claim marks the job maybe spent");
  // Ask 1 is lower than the stored 2. If it replaced it, an answer to ask 2 would wrongly count as
  // newer than the unanswered claim.
  noteStagedPaymentAnswer(b, t, true, unanswered, 1);
  stagedJobsCheck(findStagedJob(b, t)->maybeSpentAsk == claimAsk, "an older unanswered claim does not lower the ask");
  std::vector<StagedJob> gone;
  // A look begun past the window has come back and the grace is over, so an ordinary job would be
  // dropped on both counts; the mark alone keeps it.
  expireStagedJobs(b, T + 839000, &gone);
  stagedJobsCheck(gone.empty(), "the sweep keeps a maybe-spent job past the grace");
  // 719,000 + 8,000 = 727,000. An ordinary job is not due again after its final look, but a
  // maybe-spent one is looked at until the ceiling.
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 727000).size() == 1, "a maybe-spent job is due 8 s after its last look");
  beginStagedPaymentCheck(b, t, T + 727000);
  endStagedPaymentCheck(b, t, true);
  noteStagedPaymentAnswer(b, t, false, verdict(true, ""), stagedAskSent(b));
  stagedJobsCheck(stagedClaimMayBeSpent(b, t) && stagedPaymentChecksDue(b, T + 735001).size() == 1,
        "a look that says paid does not lift the mark and the job is due again");
  stagedJobsCheck(stagedPaymentChecksDue(b, T + 1208000).empty(), "past the ceiling no more looks");
  noteStagedPaymentAnswer(b, t, false, verdict(false, "unpaid"), earlyLook);
  stagedJobsCheck(stagedClaimMayBeSpent(b, t), "a look sent before the unanswered claim does not lift the mark");
  // Both asks are new enough, but a transient answer settles nothing about the payment, even when
  // its refusal word is unpaid.
  noteStagedPaymentAnswer(b, t, false, verdict(false, "unpaid", true), stagedAskSent(b));
  noteStagedPaymentAnswer(b, t, true, verdict(false, "network", true), stagedAskSent(b));
  stagedJobsCheck(stagedClaimMayBeSpent(b, t), "a transient look or claim does not lift the mark");

  struct Lift {
    bool wasClaim;
    PaymentVerdict v;
    const char* sentence;
  };
  // The third row is transient and still lifts the mark, unlike the network answer above: for a
  // claim, ticket_unavailable counts as a real answer.
  const std::vector<Lift> lifts = {
      {false, verdict(false, "unpaid"), "a newer look that says unpaid lifts the mark"},
      {true, verdict(false, "unpaid"), "a definite claim answer lifts the mark"},
      {true, verdict(false, "ticket_unavailable", true), "a claim answered ticket_unavailable lifts the mark"},
      {false, verdict(false, "digest_mismatch"), "a newer look refused digest_mismatch lifts the mark"},
  };
  for (const Lift& l : lifts) {
    // Each case gets a fresh book, where the unanswered claim is ask 1 and the answer under test
    // is ask 2, just new enough to count.
    StagedBook m;
    stageJob(m, aJob("#TRK-ML", 100), T);
    noteStagedPaymentAnswer(m, tok("#TRK-ML"), true, unanswered, stagedAskSent(m));
    noteStagedPaymentAnswer(m, tok("#TRK-ML"), l.wasClaim, l.v, stagedAskSent(m));
    stagedJobsCheck(!stagedClaimMayBeSpent(m, tok("#TRK-ML")), l.sentence);
  }

  // A look in flight holds off the sweep at the grace, but not at the ceiling, so a look that
  // never returns cannot keep a document in memory for good.
  findStagedJob(b, t)->lookInFlight = true;
  expireStagedJobs(b, T + kStagedCeilingMs, &gone);
  stagedJobsCheck(gone.empty(), "a maybe-spent job stays at 1,200,000 ms");
  expireStagedJobs(b, T + kStagedCeilingMs + 1, &gone);
  stagedJobsCheck(gone.size() == 1 && stagedLiftedMaybeSpent(b, t),
        "it is dropped at 1,200,001 ms even with a look in flight, and remembered");
  // The wall time jumps 18,000,000 ms while g_liftNow stands still; lifts age by the book's clock
  // and not by the time passed in.
  expireStagedJobs(b, T + kStagedCeilingMs + 3600000 * 5, nullptr);
  stagedJobsCheck(stagedLiftedMaybeSpent(b, t), "the wall clock moving an hour on does not forget a lift");
  // The lift was recorded at 5,000,000, so it is kept at 8,600,000 and gone at 8,600,001. The wall
  // time goes back to T meanwhile and makes no difference.
  g_liftNow += kClaimNonceKeepMs;
  expireStagedJobs(b, T, nullptr);
  stagedJobsCheck(stagedLiftedMaybeSpent(b, t), "a lift is remembered for exactly 3,600,000 ms of its clock");
  g_liftNow += 1;
  expireStagedJobs(b, T, nullptr);
  stagedJobsCheck(!stagedLiftedMaybeSpent(b, t), "and forgotten one millisecond later");

  // The forgotten lift is put back by hand, and a document of the full cap then leaves no room for
  // the token. The lift may be removed only once a staging has succeeded, or a refusal would lose
  // the memory of a payment that may be spent.
  b.lifted[t] = g_liftNow;
  stageJob(b, aJob("#TRK-Q", kStagedByteCap), T);
  stagedJobsCheck(!stageJob(b, aJob("#TRK-M", 100), T) && stagedLiftedMaybeSpent(b, t), "a refused re-staging keeps the lift");
  unstageJob(b, tok("#TRK-Q"));
  stagedJobsCheck(stageJob(b, aJob("#TRK-M", 100), T) && !stagedLiftedMaybeSpent(b, t), "staging the token again removes it");

  StagedBook plain;
  plain.clock = &liftClock;
  stageJob(plain, aJob("#TRK-N", 100), T);
  expireStagedJobs(plain, T + kStagedGraceMs + 1, nullptr);
  stagedJobsCheck(plain.lifted.empty(), "a job dropped without the mark is not remembered");
}

void noticeRules() {
  const DropNotice timeout = stagedDropNotice(false, false);
  const DropNotice down = stagedDropNotice(false, true);
  stagedJobsCheck(std::string(timeout.reason) == "payment_timeout" && std::string(down.reason) == "printer_unavailable",
        "drop notices carry their reason words");
  bool clean = true;
  for (bool printerDown : {false, true}) {
    const DropNotice n = stagedDropNotice(true, printerDown);
    const std::string s = n.sentence;
    // The reason is an empty string and not a null pointer, which std::string could not be built
    // from. The sentence itself must not be empty, so the customer is still told something.
    clean = clean && s.find("upload it again") == std::string::npos && s.find("not used") == std::string::npos &&
            std::string(n.reason).empty() && !s.empty();
  }
  stagedJobsCheck(clean, "a maybe-spent notice never asks for an upload or says the payment was not used, and has no reason");
}

void pollClaimRules() {
  StagedBook b;
  stageJob(b, aJob("#TRK-PC", 100), T);
  const QString t = tok("#TRK-PC");
  stagedJobsCheck(!beginStagedPollClaim(b, t), "the poll's claim needs a look in flight");
  beginStagedPaymentCheck(b, t, T + 10000);
  struct Bar {
    void (*spoil)(StagedJob&);
    const char* sentence;
  };
  // Each entry breaks one condition on a job that otherwise qualifies; the successful claim after
  // the loop shows that the unspoilt job passes. The lambdas capture nothing, so they convert to
  // the plain function pointer in Bar.
  const std::vector<Bar> bars = {
      {[](StagedJob& j) { j.deleteDeferred = true; }, "no poll claim with the delete deferred"},
      {[](StagedJob& j) { j.digest.clear(); }, "no poll claim without a digest"},
      {[](StagedJob& j) { j.record.docPages = 0; }, "no poll claim with a page count of 0"},
      {[](StagedJob& j) { j.bytes.clear(); }, "no poll claim without a document"},
      {[](StagedJob& j) { j.claimInFlight = true; }, "no poll claim while another claim holds the gate"},
      {[](StagedJob& j) { j.paid = true; }, "no poll claim once paid"},
  };
  for (const Bar& bar : bars) {
    // A copy, so the spoiling does not reach the book. Qt shares the document's bytes until one
    // side changes, which keeps the copy cheap.
    StagedJob copy = *findStagedJob(b, t);
    bar.spoil(copy);
    stagedJobsCheck(!stagedPollMayClaim(copy), bar.sentence);
  }
  stagedJobsCheck(beginStagedPollClaim(b, t) && findStagedJob(b, t)->lookInFlight, "the poll claims inside its look");
  PrintJobRecord edit;
  edit.copies = 2;
  std::vector<StagedJob> gone;
  expireStagedJobs(b, T + kStagedGraceMs + 10, &gone);
  // The order matters: the confirmation first fails to get the gate and is then noted, so that
  // endStagedPollClaim can report it and the caller can still act on it.
  stagedJobsCheck(!beginStagedPaymentClaim(b, t) && noteConfirmDuringPollClaim(b, t) && restageSettings(b, t, edit) &&
            requestCustomerDelete(b, t) == CustomerDeleteAnswer::Deferred && !unstageJob(b, t) && gone.empty(),
        "during the poll's claim: a confirmation is turned away and noted, an edit applies, a delete waits");
  // The first call also frees the gate, which the ordinary claim below needs.
  stagedJobsCheck(endStagedPollClaim(b, t) && !endStagedPollClaim(b, t), "ending the poll's claim hands the confirmation back once");
  beginStagedPaymentClaim(b, t);
  // Ending a poll claim must not release a gate that an ordinary claim holds, or a second claim
  // could start beside it.
  stagedJobsCheck(!noteConfirmDuringPollClaim(b, t) && !endStagedPollClaim(b, t) && findStagedJob(b, t)->claimInFlight,
        "an ordinary claim is not the poll's");
}

// Rows that could match two outcomes fix the order of the tests: payments being off outranks paid,
// and transient outranks a refusal word. Only unpaid, no_record and an empty word wait by name;
// the other definite refusals refuse.
void pollActionRules() {
  PaymentVerdict disabled = verdict(false, "disabled");
  disabled.paymentsDisabled = true;
  PaymentVerdict paidDisabled = verdict(true, "");
  paidDisabled.paymentsDisabled = true;
  struct Row {
    PaymentVerdict v;
    StagedPollAction want;
    const char* name;
  };
  const std::vector<Row> rows = {
      {verdict(true, ""), StagedPollAction::Release, "paid"},
      {paidDisabled, StagedPollAction::Wait, "paid with payments off"},
      {disabled, StagedPollAction::Wait, "disabled"},
      {verdict(false, "unpaid"), StagedPollAction::Wait, "unpaid"},
      {verdict(false, "no_record"), StagedPollAction::Wait, "no_record"},
      {verdict(false, ""), StagedPollAction::Wait, "no refusal"},
      {verdict(false, "digest_mismatch", true), StagedPollAction::Wait, "transient"},
      {verdict(false, "digest_mismatch"), StagedPollAction::Refuse, "digest_mismatch"},
      {verdict(false, "wrong_shop"), StagedPollAction::Refuse, "wrong_shop"},
  };
  // The whole table counts as one rule, so several wrong rows add a single failure.
  bool all = true;
  for (const Row& r : rows) all = all && stagedPollAction(r.v) == r.want;
  stagedJobsCheck(all, "poll actions: paid releases, waits for payments off, unpaid, no record and failed looks, else refuses");
}

}  // namespace

// The groups build their own books, and maybeSpentRules resets the lift clock itself, so their
// order is free and the test can be run again in the same process.
int runStagedJobsSelfTest() {
  g_stagedJobsFailures = 0;
  budgetRules();
  stagingRules();
  editRules();
  removalRules();
  releaseAndPaidRules();
  sweepRules();
  claimGateRules();
  lookScheduleRules();
  latePaymentRules();
  maybeSpentRules();
  noticeRules();
  pollClaimRules();
  pollActionRules();
  logSelfTestSummary(kStagedJobsTag, "all staging rules hold", g_stagedJobsFailures, __FILE__, __LINE__);
  return g_stagedJobsFailures;
}
