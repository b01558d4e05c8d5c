/*
 * Turns the time a print job has run into a bar position, and into the duration its printer's
 * speed is learned from. effectiveElapsedMs takes stalls out of the clock, and percentAt sets the
 * result against the estimate, either for the whole job or within the slice of the bar that the
 * current pass owns. planPasses sets up those slices, passLeftSpooler moves to the next one, and
 * lastDataSent ends the pacing; in a job of several passes it counts only once the last pass is
 * current. The self-test drives the same methods from a fixed start time.
 */
#include "window/active_job.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/selftest_rule.h"

namespace {

constexpr int kClockCap = 95;  // the clock alone never claims more

// Sum of the positive entries of plan[0, end).
qint64 positivePages(const std::vector<int>& plan, std::size_t end) {
  qint64 sum = 0;
  // A negative entry counts as 0, and an end beyond the plan stops at its last entry: {2, -1, 3}
  // with end 3 gives 5.
  for (std::size_t i = 0; i < end && i < plan.size(); ++i) sum += std::max(0, plan[i]);
  return sum;
}

// Multiplies before dividing, in 64 bits, so 2 of 3 gives 200 / 3 = 66 and large page counts do
// not overflow. Capping done at total keeps 9 of 4 at 100.
int boundary(qint64 done, qint64 total) {
  if (total <= 0 || done <= 0) return 0;
  return static_cast<int>(std::min(done, total) * 100 / total);
}

}  // namespace

int passBoundaryPercent(int done, int total) { return boundary(done, total); }

double blendLearnedSpeed(double oldMsPerSheet, qint64 elapsedMs, int sheets) {
  if (sheets <= 0) sheets = 1;
  // With an old speed of 2500 and 4 sheets in 20000 ms, this is 1750 + 5000 * 0.3 = 3250.
  const double blended = oldMsPerSheet * 0.7 + (static_cast<double>(elapsedMs) / sheets) * 0.3;
  // A result that is not a number fails the comparison and lands on the ceiling.
  if (blended < 25000.0) return std::max(blended, 800.0);
  return 25000.0;
}

qint64 ActiveJobProgress::effectiveElapsedMs(qint64 now) const {
  qint64 e = now - startedAtMs - stalledMs;
  // While a stall is open now cancels out, so the result stands still. With a stall opened 2000 ms
  // after the start, a call at 9000 ms gives 9000 - 7000 = 2000.
  if (stallStartedAtMs > 0) e -= now - stallStartedAtMs;
  // The wall clock can be set back, which would otherwise give a negative time.
  return e < 0 ? 0 : e;
}

// The pages of the passes before the current one, as a share of the plan: for {2, 2} it is 0
// during the fronts and 50 during the backs.
int ActiveJobProgress::passFromPercent() const {
  if (passPages.size() < 2) return 0;
  return boundary(positivePages(passPages, static_cast<std::size_t>(currentPass)),
                  positivePages(passPages, passPages.size()));
}

int ActiveJobProgress::passToPercent() const {
  if (passPages.size() < 2) return 100;
  // The last pass ends at 100 by definition, without a sum.
  if (currentPass >= static_cast<int>(passPages.size()) - 1) return 100;
  return boundary(positivePages(passPages, static_cast<std::size_t>(currentPass) + 1),
                  positivePages(passPages, passPages.size()));
}

int ActiveJobProgress::percentAt(qint64 now) const {
  // Also keeps the divisions by estimateMs below away from zero.
  if (token.isEmpty() || estimateMs <= 0) return 0;
  // Once the last byte is out, neither the clock nor the pass matters any more.
  if (lastByteElapsedMs > 0) return kClockCap;
  if (passPages.size() < 2) {
    const double p = static_cast<double>(effectiveElapsedMs(now)) / static_cast<double>(estimateMs) * 100.0;
    // Compared while still a double, so a huge ratio of elapsed time to estimate is never
    // converted to int.
    return p >= kClockCap ? kClockCap : static_cast<int>(p);
  }
  // total is a divisor below, hence at least 1.
  const qint64 total = std::max<qint64>(1, positivePages(passPages, passPages.size()));
  // Holds the index inside the plan whatever currentPass says.
  const std::size_t pass = std::min(static_cast<std::size_t>(std::max(0, currentPass)), passPages.size() - 1);
  const int share = passPages[pass];
  const int from = passFromPercent();
  const int to = passToPercent();
  const int span = to - from;
  // The pass gets the part of the estimate that its pages are of the plan: 10000 ms with {2, 2}
  // gives 5000 ms each. The floor of 1 keeps the division below valid, also for a pass without
  // pages.
  const qint64 passMs = share > 0 ? std::max<qint64>(1, estimateMs * share / total) : 1;
  // Both times leave stalls out, so a paper turn does not use up the time of the pass that
  // follows.
  const qint64 inPass = std::max<qint64>(0, effectiveElapsedMs(now) - passStartElapsedMs);
  // Bounded before it becomes an integer: a long pass must not overflow.
  const double step = std::min(static_cast<double>(inPass) / static_cast<double>(passMs) * span, 1000.0);
  const int raw = from + static_cast<int>(step);
  // A pass may cover 95% of its slice on the clock alone. Fronts that own 0 to 50 stop at 50 * 95
  // / 100 = 47; backs from 50 would reach 97 and are held at 95.
  const int cap = std::min(from + span * 95 / 100, kClockCap);
  return std::max(from, std::min(raw, cap));
}

// The old plan is dropped before the new one is judged, so a rejected plan such as {4} leaves a
// one-pass job. The argument must not be this object's own passPages, which is emptied first.
void ActiveJobProgress::planPasses(const std::vector<int>& pagesPerPass) {
  passPages.clear();
  currentPass = 0;
  passStartElapsedMs = 0;
  if (pagesPerPass.size() >= 2 && positivePages(pagesPerPass, pagesPerPass.size()) > 0) passPages = pagesPerPass;
}

void ActiveJobProgress::passLeftSpooler(int passesOut, qint64 now) {
  if (passPages.size() < 2) return;
  // passesOut counts from 1 and indexes count from 0, so the number of passes out is also the
  // index of the next pass. The cap keeps the last pass current when it is reported out too.
  const int pass = std::min(passesOut, static_cast<int>(passPages.size()) - 1);
  if (currentPass >= pass) return;  // repeated or late: restarts nothing
  currentPass = pass;
  // Stored in stall-free time, the same measure percentAt subtracts it from; the bar therefore
  // starts the pass exactly on its boundary.
  passStartElapsedMs = effectiveElapsedMs(now);
}

void ActiveJobProgress::lastDataSent(qint64 now) {
  // The first report stands, because the learned duration must not grow with later ones.
  if (token.isEmpty() || lastByteElapsedMs > 0) return;
  // The fronts' last byte is not the job's.
  if (passPages.size() >= 2 && currentPass < static_cast<int>(passPages.size()) - 1) return;
  // At least 1, since 0 means that no last byte was reported.
  lastByteElapsedMs = std::max<qint64>(1, effectiveElapsedMs(now));
}

qint64 ActiveJobProgress::learnableElapsedMs(qint64 now) const {
  // Without a start time the elapsed time would be counted from the epoch and ruin the learned
  // speed.
  if (token.isEmpty() || startedAtMs <= 0) return 0;
  if (lastByteElapsedMs > 0) return lastByteElapsedMs;
  return effectiveElapsedMs(now);
}

// Assigning a fresh object restores the defaults in the header, so a field added there is cleared
// without a change here.
void ActiveJobProgress::clear() { *this = ActiveJobProgress(); }

// --- Self-test ---------------------------------------------------------------------

namespace {

// Must be above 0, because a start time or stall start of 0 means not set.
constexpr qint64 kStart = 1767225600000;  // a fixed instant: the rules never read a clock

void rule(bool ok, const char* sentence, int& failures) {
  logSelfTestRule(ok, "[ActiveJobSelfTest]", "FAILED:", sentence, failures, __FILE__, __LINE__);
}

ActiveJobProgress card(qint64 estimateMs) {
  ActiveJobProgress c;
  c.token = QStringLiteral("#TRK-SELFTEST");
  c.fileName = QStringLiteral("selftest.pdf");
  c.printerName = QStringLiteral("Self-test printer");
  c.sheets = 2;
  c.copies = 1;
  c.startedAtMs = kStart;
  c.estimateMs = estimateMs;
  return c;
}

qint64 at(qint64 ms) { return kStart + ms; }

// A second call during an open stall keeps the first start, so no stalled time is lost.
void beginStall(ActiveJobProgress& c, qint64 now) {
  if (c.stallStartedAtMs == 0) c.stallStartedAtMs = now;
}

void endStall(ActiveJobProgress& c, qint64 now) {
  if (c.stallStartedAtMs > 0) c.stalledMs += now - c.stallStartedAtMs;
  c.stallStartedAtMs = 0;
}

bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

}  // namespace

// Each block builds its own cards, so no rule depends on what an earlier block left behind; within
// a block the order of steps matters.
int runActiveJobSelfTest() {
  int f = 0;

  {
    ActiveJobProgress idle;
    ActiveJobProgress noEstimate = card(0);
    rule(idle.percentAt(at(5000)) == 0 && noEstimate.percentAt(at(5000)) == 0,
         "an idle card, or one with no estimate, reads 0", f);
  }
  {
    const ActiveJobProgress c = card(10000);
    rule(c.percentAt(at(0)) == 0 && c.percentAt(at(2500)) == 25 && c.percentAt(at(5000)) == 50,
         "the bar follows the clock against the estimate", f);
    rule(c.percentAt(at(10000)) == 95, "reaching the estimate stops at 95%", f);
    rule(c.percentAt(at(600000)) == 95, "and ten minutes later it is still 95%, never 100", f);
    rule(c.percentAt(at(-5000)) == 0, "a clock before the start reads 0, never negative", f);
  }
  {
    ActiveJobProgress c = card(10000);
    beginStall(c, at(2000));
    const bool holds = c.percentAt(at(2000)) == 20 && c.percentAt(at(9000)) == 20;
    rule(holds, "a stall holds the bar where it was", f);
    // Closes a stall of 7000 ms, so at 11000 ms the job has run for 4000 of 10000 ms and the bar
    // reads 40.
    endStall(c, at(9000));
    rule(c.percentAt(at(9000)) == 20 && c.percentAt(at(11000)) == 40 && c.stalledMs == 7000,
         "and the bar does NOT jump forward to catch up", f);
  }
  {
    ActiveJobProgress planned = card(10000);
    planned.planPasses({4});
    const ActiveJobProgress plain = card(10000);
    bool same = planned.passPages.empty();
    for (qint64 ms : {0, 2500, 5000, 9999, 10000, 60000}) same = same && planned.percentAt(at(ms)) == plain.percentAt(at(ms));
    rule(same, "a plan of one pass paces exactly like no plan", f);
  }
  {
    ActiveJobProgress c = card(10000);
    c.planPasses({2, 2});
    rule(c.percentAt(at(0)) == 0 && c.percentAt(at(2500)) == 25 && c.passToPercent() == 50,
         "the fronts of two and two pages run on the first half of the bar", f);
    rule(c.percentAt(at(60000)) == 47, "the fronts stop short of 50 on the clock alone: only the spooler says they are out",
         f);
    c.passLeftSpooler(1, at(6000));
    c.paperTurn = true;
    beginStall(c, at(6000));
    rule(c.currentPass == 1 && c.percentAt(at(6000)) == 50 && c.percentAt(at(300000)) == 50,
         "the fronts out put the bar on the boundary, and the paper turn holds it there", f);
    c.paperTurn = false;
    // The turn lasted 294000 ms. At 302500 the job has run for 8500 ms, 2500 of them in the backs,
    // which is half their 5000 ms and so half of 50 to 100: 75.
    endStall(c, at(300000));
    rule(c.percentAt(at(302500)) == 75, "after the turn the backs resume from the boundary", f);
    c.passLeftSpooler(1, at(302500));
    rule(c.currentPass == 1 && c.percentAt(at(302500)) == 75, "a second report of the fronts restarts nothing", f);
    c.passLeftSpooler(2, at(302500));
    rule(c.currentPass == 1 && c.percentAt(at(302500)) == 75 && c.percentAt(at(900000)) == 95,
         "and the last pass is never advanced past: COMPLETED is what reaches 100", f);
  }
  {
    ActiveJobProgress c = card(9000);
    c.planPasses({2, 1});
    c.passLeftSpooler(1, at(7000));
    rule(passBoundaryPercent(2, 3) == 66 && c.passFromPercent() == 66 && c.percentAt(at(7000)) == 66,
         "two pages of three split the bar at 66, and the fronts out put it there", f);
  }
  {
    ActiveJobProgress c = card(30000);
    const bool before = c.percentAt(at(6000)) == 20;
    c.lastDataSent(at(6000));
    rule(before && c.percentAt(at(6000)) == 95, "the last byte at the printer puts the bar at 95 at once", f);
    c.lastDataSent(at(20000));
    rule(c.lastByteElapsedMs == 6000, "a later last-byte report changes nothing", f);
    rule(c.learnableElapsedMs(at(26000)) == 6000,
         "the speed is learned to the last byte sent (6 s), not to COMPLETED (26 s)", f);
    const ActiveJobProgress open = card(30000);
    rule(open.learnableElapsedMs(at(4000)) == 4000, "without a last-byte report the speed is learned to now", f);
    ActiveJobProgress unstarted = card(30000);
    unstarted.startedAtMs = 0;
    rule(unstarted.learnableElapsedMs(at(4000)) == 0, "a job with no start time teaches nothing", f);
  }
  {
    ActiveJobProgress c = card(10000);
    c.planPasses({2, 2});
    c.lastDataSent(at(4000));
    rule(c.lastByteElapsedMs == 0 && c.percentAt(at(4000)) == 40, "the fronts' last byte is not the job's: it is ignored",
         f);
    c.passLeftSpooler(1, at(5000));
    c.lastDataSent(at(8000));
    rule(c.percentAt(at(8000)) == 95, "after the fronts are out, the last byte puts the bar at 95", f);
  }
  {
    // Moves many fields off their defaults first, so that clear has something to undo.
    ActiveJobProgress c = card(10000);
    c.planPasses({2, 2});
    beginStall(c, at(1000));
    endStall(c, at(2000));
    c.passLeftSpooler(1, at(5000));
    c.lastDataSent(at(8000));
    c.paperTurn = true;
    c.lastPhonePercent = 42;
    c.lastPhoneStatus = QStringLiteral("PRINTING");
    c.pagesHandedOver = 4;
    beginStall(c, at(9000));
    c.clear();
    rule(c.token.isEmpty() && c.pagesHandedOver == -1 && c.lastPhonePercent == -1 && c.lastPhoneStatus.isEmpty() &&
             c.stalledMs == 0 && c.stallStartedAtMs == 0 && c.lastByteElapsedMs == 0 && c.passPages.empty() &&
             c.currentPass == 0 && !c.paperTurn && c.copies == 1 && c.percentAt(at(5000)) == 0,
         "clear leaves nothing of the previous job", f);
  }
  rule(passBoundaryPercent(2, 4) == 50 && passBoundaryPercent(4, 7) == 57 && passBoundaryPercent(3, 0) == 0 &&
           passBoundaryPercent(0, 4) == 0 && passBoundaryPercent(9, 4) == 100,
       "a boundary never divides by zero or passes 100", f);
  rule(near(blendLearnedSpeed(2500, 2500 * 4, 4), 2500), "a job at the expected speed leaves the learned speed as it was",
       f);
  rule(near(blendLearnedSpeed(2500, 5000 * 4, 4), 3250), "a slower job moves it 30% of the way towards its own speed", f);
  // The three samples blend to 1750.3, to 700 (raised to 800) and to 44000 (lowered to 25000).
  rule(near(blendLearnedSpeed(2500, 1, 1), 1750.3) && near(blendLearnedSpeed(1000, 0, 1), 800) &&
           near(blendLearnedSpeed(20000, 100000, 1), 25000),
       "no sample takes it below 800 or above 25000 ms per sheet", f);
  rule(near(blendLearnedSpeed(2500, 5000, 0), blendLearnedSpeed(2500, 5000, 1)), "a job of no sheets counts as one sheet",
       f);

  logSelfTestSummary("[ActiveJobSelfTest]", "all progress-pacing rules hold", f, __FILE__, __LINE__);
  return f;
}
