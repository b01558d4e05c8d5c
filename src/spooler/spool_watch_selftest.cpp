// The built-in self-test of the spool job watch: fixed sequences of looks
// (every 400 ms) and settle reads (every second from a settle start of
// 100000 ms) for clean jobs, paper out, jams, dropped and waiting jobs, jobs
// with no printer or byte information, short counts, the settle, and the
// words shown for a job.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger.h"
#include "foundation/selftest_rule.h"
#include "platform/print_spooler_cups.h"
#include "spooler/spool_watch.h"

using namespace spool;

namespace {

// Handed to logSelfTestRule with each check and set directly only by runSpoolWatchSelfTest, which
// zeroes it before the checks and returns it after them.
int g_watchFailures = 0;

// The file and line passed on are those of this one call, so the rule text is what tells one check
// from another in the log.
void watchCheck(bool ok, const std::string& rule) {
  logSelfTestRule(ok, "[SpoolWatchSelfTest]", "FAILED:", rule, g_watchFailures, __FILE__, __LINE__);
}

constexpr uint32_t kPrinting = JOB_STATUS_PRINTING;
// Both "left" statuses carry JOB_STATUS_RETAINED, one of the watch's finished bits, so either
// makes a page count final. They keep PRINTING as well, which must not stop the job from counting
// as finished.
constexpr uint32_t kLeftPrinted = JOB_STATUS_RETAINED | JOB_STATUS_PRINTED | JOB_STATUS_PRINTING;
constexpr uint32_t kLeftRetained = JOB_STATUS_RETAINED | JOB_STATUS_PRINTING;
constexpr int64_t kSettleStart = 100000;

// One pass: the watch and the refund evidence, fed the same looks.
struct Pass {
  SpoolJobWatch watch;
  SpoolerEvidence evidence;

  // An unread printer passes 0 for its bits, whatever the caller gave. The mask 0x1ff is every
  // printer bit but busy (0x200), so a merely busy printer is no fault in the refund evidence.
  void look(int64_t at, uint32_t job, int64_t bytes, bool read, uint32_t bits, int32_t pages = 0, int32_t total = 0) {
    watch.observe(SpoolPoll{at, job, pages, total, bytes, read, read ? bits : 0});
    observeSpoolerJob(evidence, SpoolerObservation{job, read, read && (bits & 0x1ff) != 0, pages, bytes});
  }
  // Looks every 400 ms from `from` to `to`; true when the job was called
  // dropped at any of them.
  bool looks(int64_t from, int64_t to, uint32_t job, int64_t bytes, bool read, uint32_t bits) {
    // The drop question is asked after every look, with that look's own time, so a drop called
    // midway is remembered even if a later look would take it back. The end time is included when
    // it falls on a 400 ms step.
    bool dropped = false;
    for (int64_t at = from; at <= to; at += 400) {
      look(at, job, bytes, read, bits);
      dropped = dropped || watch.deviceDroppedJob(at);
    }
    return dropped;
  }
  // Runs the whole chain from the watch's verdict to the refund decision, so a test can state what
  // a paid job leads to.
  RefundAction paidAction() const {
    PrintOutcome outcome = PrintOutcome::printed;
    int pages = 0;
    watch.verdict(evidence, &outcome, &pages);
    return decideRefund(outcome, pages, true);
  }
  bool verdictIs(PrintOutcome want, int wantPages) const {
    PrintOutcome outcome = PrintOutcome::printed;
    // 99 is a page count no test expects, so a verdict that leaves the pages unwritten fails the
    // check.
    int pages = 99;
    watch.verdict(evidence, &outcome, &pages);
    return outcome == want && pages == wantPages;
  }
};

struct Reading {
  bool read;
  uint32_t bits;
};
// Idle and unread both have zero bits and differ only in the read flag. An idle read starts or
// continues the idle run that can end a settle early; an unread one breaks it.
constexpr Reading kIdle{true, 0};
constexpr Reading kBusy{true, kPrnBusy};
constexpr Reading kUnread{false, 0};
constexpr Reading kJam{true, kPrnJam};
constexpr Reading kOut{true, kPrnPaperOut};
constexpr Reading kOffline{true, kPrnOffline};

struct SettleEnd {
  int result;     // 0 when the reads ran out first
  double second;  // of the read that ended it
};

// Settle reads at the given seconds after the start (or every second from 1 s
// to 700 s), until a non-zero result.
SettleEnd settle(SpoolJobWatch& w, bool duplex, const std::function<Reading(double)>& at,
                 std::vector<double> seconds = {}) {
  if (seconds.empty()) {
    for (int s = 1; s <= 700; ++s) seconds.push_back(s);
  }
  // This resets the settle's own fields but not the trouble, so a watch that has already seen
  // looks brings its recorded trouble into the settle.
  w.beginSettle(kSettleStart, duplex);
  for (double s : seconds) {
    const Reading r = at(s);
    // Seconds are fractional so that a case can read between whole seconds: 7.5 becomes 107500 ms.
    const int result = w.settleStep(kSettleStart + static_cast<int64_t>(s * 1000), r.read, r.bits);
    if (result != 0) return {result, s};
  }
  return {0, seconds.back()};
}

// Comparing doubles exactly is fine here, because the second returned is the very value taken from
// the list, with no arithmetic done on it.
bool endsAt(const SettleEnd& e, int result, double second) { return e.result == result && e.second == second; }

void checkCleanAndPaperOut() {
  {
    Pass p;
    bool dropped = false;
    for (int i = 1; i <= 10; ++i) {
      p.look(i * 400, kPrinting, i * 10000, true, 0);
      dropped = dropped || p.watch.deviceDroppedJob(i * 400);
    }
    p.look(4400, kLeftRetained, 100000, true, 0);
    // No device trouble was ever seen, and without one no length of standing still makes a drop,
    // hence the absurdly late time.
    watchCheck(p.watch.onLeave() == 0 && !dropped && !p.watch.deviceDroppedJob(100000000),
               "a clean job goes to the settle and is never a dropped job");
    watchCheck(settle(p.watch, false, [](double) { return kIdle; }).result == 1,
               "a clean job settles as printed with the printer clear");
  }
  {
    watchCheck(spoolDisplayStatus(kPrinting | JOB_STATUS_ERROR, true, kPrnPaperOut) == "PAPER_OUT",
               "PRINTING|ERROR with the printer out of paper displays PAPER_OUT");
    Pass p;
    // The job's ERROR bit is outranked by the printer's paper out, so the trouble is paper_out.
    // While that bit stands the printer is not clear, which rules out a drop however long it
    // lasts.
    const bool dropped = p.looks(400, 300000, kPrinting | JOB_STATUS_ERROR, 30000, true, kPrnPaperOut);
    watchCheck(!dropped && p.watch.troubleOpen && p.watch.trouble == SpoolTrouble::paper_out,
               "five minutes of paper out is an open paper_out trouble, never a dropped job");
    // The byte count still equals the 30000 noted at the last trouble look, so nothing has moved;
    // the next look's 45000 is what closes the trouble.
    p.look(300400, kPrinting, 30000, true, 0);
    watchCheck(p.watch.troubleOpen, "the printer clearing while the job has not moved leaves the trouble open");
    p.look(300800, kPrinting, 45000, true, 0);
    watchCheck(!p.watch.troubleOpen && p.watch.trouble == SpoolTrouble::paper_out,
               "bytes moving on with the printer clear close the trouble; its name is kept");
    p.look(301200, kLeftPrinted, 45000, true, 0);
    watchCheck(p.watch.onLeave() == 0, "a job that resumed after paper out and finished goes to the settle");
  }
  {
    Pass p;
    // The printer bits are 0 here: the paper out comes from the job status alone and must count
    // just the same.
    p.looks(400, 4000, kPrinting | JOB_STATUS_PAPEROUT, 8000, true, 0);
    watchCheck(p.watch.onLeave() == 1, "a job that leaves during paper out without moving again did not print");
  }
  {
    Pass p;
    // The byte count of 0 is readable, so it becomes the reference for movement, and the 5000 in
    // the next look counts as moved.
    p.looks(400, 2000, kPrinting | JOB_STATUS_ERROR, 0, true, kPrnError);
    watchCheck(p.watch.troubleOpen && p.watch.trouble == SpoolTrouble::error, "a port retrying records an error trouble");
    p.look(2400, kPrinting, 5000, true, 0);
    watchCheck(!p.watch.troubleOpen, "bytes reaching the port with the printer clear close the retry trouble");
  }
}

void checkJams() {
  {
    watchCheck(spoolDisplayStatus(JOB_STATUS_USER_INTERVENTION | kPrinting, true, kPrnJam) == "PAPER_JAM",
               "USER_INTERVENTION|PRINTING with the jam bit displays PAPER_JAM, not NEEDS_ATTENTION");
    Pass p;
    p.looks(400, 2000, JOB_STATUS_USER_INTERVENTION | kPrinting, 20000, true, kPrnJam);
    // The first of these looks already closes the jam, as 60000 bytes exceed the 20000 noted while
    // it stood. The trouble's name stays paper_jam, but onLeave goes by whether it is still open.
    p.looks(2400, 4000, kPrinting, 60000, true, 0);
    p.look(4400, kLeftPrinted, 60000, true, 0);
    watchCheck(p.watch.onLeave() == 0, "a cleared jam after which the job moved on and finished goes to the settle");
  }
  {
    Pass p;
    p.look(400, kPrinting, 20000, true, kPrnJam);
    p.look(800, kPrinting, 20000, true, kPrnJam);
    watchCheck(p.watch.onLeave() == 1, "a job that leaves while jammed did not print");
    watchCheck(p.verdictIs(PrintOutcome::jammed, -1), "a jammed job's verdict is jammed with pages out unknown");
    watchCheck(p.paidAction() == RefundAction::ask_shop, "a paid jammed job is the shop's decision");
  }
  {
    Pass p;
    p.looks(400, 2000, kPrinting, 40000, true, 0);
    p.look(2400, kLeftPrinted, 40000, true, 0);
    watchCheck(p.watch.onLeave() == 0, "a job that leaves looking finished goes to the settle");
    // The reads at 1 s and 2 s are busy and the one at 3 s is a jam, which ends the settle at
    // once, without the ten-minute wait that paper out gets.
    const SettleEnd e = settle(p.watch, false, [](double s) { return s < 3 ? kBusy : kJam; });
    watchCheck(e.result == 2 && p.watch.trouble == SpoolTrouble::paper_jam,
               "a jam read inside the settle means the job did not print");
    watchCheck(p.verdictIs(PrintOutcome::jammed, -1), "a jam in the settle is jammed with pages unknown, never printed");
  }
}

void checkDroppedAndWaiting() {
  {
    Pass p;
    // The last paper-out look is at 60000 ms and the bytes last grew at 400 ms, so the 90 s count
    // from the later of the two: 149600 is 89600 ms on, 150000 exactly 90000.
    p.looks(400, 60000, kPrinting, 30000, true, kPrnPaperOut);
    bool early = false;
    for (int64_t at = 60400; at <= 149600; at += 400) {
      p.look(at, kPrinting, 30000, true, 0);
      early = early || p.watch.deviceDroppedJob(at);
    }
    p.look(150000, kPrinting, 30000, true, 0);
    watchCheck(!early && p.watch.deviceDroppedJob(150000),
               "a job standing still 90 s after the device's trouble is dropped: not at 149600 ms, at 150000 ms");
    watchCheck(p.paidAction() == RefundAction::ask_shop, "bytes reached the printer, so a paid dropped job asks the shop");
  }
  {
    Pass p;
    p.looks(400, 2000, kPrinting | JOB_STATUS_ERROR, -1, true, kPrnPaperOut);
    // The job error alone is a trouble but not a device trouble, so the 90 s still run from the
    // last paper-out look at 2000 ms: 89600 ms at 91600, 90400 ms at 92400. The job error stands
    // in for the missing byte count, without which no drop could be called.
    p.looks(2400, 91600, kPrinting | JOB_STATUS_ERROR, -1, true, 0);
    const bool before = p.watch.deviceDroppedJob(91600);
    p.look(92400, kPrinting | JOB_STATUS_ERROR, -1, true, 0);
    watchCheck(!before && p.watch.deviceDroppedJob(92400),
               "without bytes, a job error standing 90 s after the printer went Ready is a dropped job");
  }
  {
    Pass p;
    p.looks(400, 2000, kPrinting, -1, true, kPrnPaperOut);
    // With neither bytes nor a job error, standing still can't be told from printing, so 400 s
    // pass without a drop. The PRINTING bit on a clear printer counts as movement and closes the
    // trouble at the first of these looks.
    const bool dropped = p.looks(2400, 400000, kPrinting, -1, true, 0);
    watchCheck(!dropped, "without bytes and without a job error a job is never called dropped");
    watchCheck(!p.watch.troubleOpen, "without bytes, a printing job on a clear printer closes the trouble");
  }
  {
    Pass p;
    const bool dropped = p.looks(400, 200000, kPrinting | JOB_STATUS_ERROR, 10000, true, 0);
    watchCheck(p.watch.trouble == SpoolTrouble::error && !p.watch.deviceTroubleSeen && !dropped,
               "a bare job error on a clear printer is an error trouble, never a dropped job");
  }
  {
    Pass p;
    // A job status of 0 with no pages and no bytes means the job has not started, so the printer's
    // own bits are left out and only the job's would count.
    const bool dropped = p.looks(400, 200000, 0, -1, true, kPrnPaperOut);
    watchCheck(!p.watch.troubleOpen && !dropped, "a waiting job never owns the printer's paper out");
    for (int i = 1; i <= 5; ++i) p.look(200000 + i * 400, kPrinting, i * 1000, true, 0);
    p.look(202400, kLeftPrinted, 5000, true, 0);
    watchCheck(p.watch.onLeave() == 0, "a waiting job whose turn came and which printed goes to the settle");
    Pass printing;
    // The PRINTING bit marks the job as started before the trouble is chosen, so the very first
    // look can already own the printer's fault.
    printing.look(400, kPrinting, 1000, true, kPrnPaperOut);
    watchCheck(printing.watch.troubleOpen && printing.watch.trouble == SpoolTrouble::paper_out,
               "a printing job does own the printer's paper out");
  }
}

void checkUnknownsAndCounts() {
  {
    Pass p;
    const bool dropped = p.looks(400, 4000, kLeftRetained, -1, false, 0);
    watchCheck(p.watch.onLeave() == 0 && !dropped, "with no printer and no byte count a job is neither failed nor dropped");
    // Unread reads never return early from settleStep, so the simplex length of 20 s decides.
    watchCheck(endsAt(settle(p.watch, false, [](double) { return kUnread; }), 1, 20),
               "with the printer unread the job settles as printed after the full settle");
    watchCheck(spoolDisplayStatus(kPrinting, false, kPrnPaperOut) == "PRINTING",
               "an unread printer's bits never change the displayed word");
  }
  {
    Pass p;
    p.looks(400, 2000, kPrinting, 50000, true, 0);
    // RETAINED makes this count final, and 12 is above 0 and below 17, so it is short. onLeave
    // looks at the short count before any trouble.
    p.look(2400, kLeftRetained, 60000, true, 0, 12, 17);
    watchCheck(p.watch.onLeave() == 2, "a final count of 12 of 17 is a short print");
    watchCheck(p.verdictIs(PrintOutcome::spooler_discarded, 12), "a short print is spooler_discarded with 12 pages out");
    watchCheck(p.paidAction() == RefundAction::ask_shop, "a paid short print is the shop's decision");
  }
  {
    Pass zero, unfinished;
    // A finished job reporting 0 pages leaves the short count unset, while the other watch has 16
    // pages but no finished bit. Both conditions are needed.
    zero.look(400, kLeftPrinted, 5000, true, 0, 0, 17);
    unfinished.look(400, kPrinting, 5000, true, 0, 16, 17);
    watchCheck(!zero.watch.shortCount && zero.watch.onLeave() == 0, "PagesPrinted 0 with finished bits is never a short print");
    watchCheck(!unfinished.watch.shortCount, "16 of 17 read while printing is not a final count");
  }
}

void checkSettle() {
  struct Case {
    const char* rule;
    std::function<Reading(double)> at;
    // Left empty, the case is read every second from 1 s to 700 s.
    std::vector<double> seconds;
    int result;
    double second;
  };
  // All cases run as duplex, 40 s in full. An early end needs a busy read, no fault, 2 s of
  // unbroken idle and 5 s in all: idle from 4 s ends at 6 s, but idle from 1 s waits until 5 s.
  // Paper out that clears restarts the settle, so a first clear read at 181 s gives 221 s, and one
  // at 101 s gives 141 s. Paper out first read at 1 s has stood 600 s at 601 s.
  const std::vector<Case> cases = {
      {"busy reads at 1 to 3 s and idle from 4 s settle at 6 s", [](double s) { return s <= 3 ? kBusy : kIdle; }, {}, 1, 6},
      {"busy at 0 s and idle from 1 s settle at 5 s, never earlier", [](double s) { return s == 0 ? kBusy : kIdle; },
       {0, 1, 2, 3, 4, 5, 6}, 1, 5},
      {"idle reads without a busy one run the full 40 s", [](double) { return kIdle; }, {}, 1, 40},
      {"busy and idle reads alternating run the full 40 s",
       [](double s) { return static_cast<int>(s) % 2 ? kBusy : kIdle; }, {}, 1, 40},
      {"idle reads at 6 s and 7.5 s after busy reads are not enough; the idle read at 8 s ends it",
       [](double s) { return s <= 5 ? kBusy : kIdle; }, {1, 2, 3, 4, 5, 6, 7.5, 8}, 1, 8},
      {"a jam read at 5 s after busy then idle reads did not print",
       [](double s) { return s <= 2 ? kBusy : s < 5 ? kIdle : kJam; }, {}, 2, 5},
      {"paper out from 3 s to 180 s, then busy and idle, settles at 221 s",
       [](double s) { return s < 3 ? kIdle : s <= 180 ? kOut : s == 181 ? kBusy : kIdle; }, {}, 1, 221},
      {"an offline read at 3 s rules out an early end: 40 s",
       [](double s) { return s <= 2 ? kBusy : s == 3 ? kOffline : kIdle; }, {}, 1, 40},
      {"a busy read and then only unread reads run the full 40 s", [](double s) { return s == 1 ? kBusy : kUnread; }, {}, 1,
       40},
      {"unread reads between idle reads keep breaking the idle run: 40 s",
       [](double s) { return s == 1 ? kBusy : static_cast<int>(s) % 2 ? kUnread : kIdle; }, {}, 1, 40},
      {"a duplex settle is not over at 30 s: a jam read then is still the job's",
       [](double s) { return s < 30 ? kIdle : kJam; }, {}, 2, 30},
      {"paper out in the settle waits, and its clearing gives a fresh full settle",
       [](double s) { return s <= 100 ? kOut : kIdle; }, {}, 1, 141},
      {"paper out standing ten minutes in the settle did not print", [](double) { return kOut; }, {}, 2, 601},
  };
  for (const Case& c : cases) {
    // A new watch for each case, so that no trouble from one case reaches the next.
    SpoolJobWatch w;
    watchCheck(endsAt(settle(w, true, c.at, c.seconds), c.result, c.second), c.rule);
  }
  {
    SpoolJobWatch w;
    watchCheck(settle(w, false, [](double) { return kIdle; }).second <= 30, "a simplex settle is over by 30 s");
  }
  {
    SpoolJobWatch w;
    // The same watch is settled twice on purpose: a busy read remembered from the first settle
    // would let the second end at 5 s instead of 40 s.
    const bool early = endsAt(settle(w, true, [](double s) { return s <= 3 ? kBusy : kIdle; }), 1, 6);
    watchCheck(early && endsAt(settle(w, true, [](double) { return kIdle; }), 1, 40),
               "after an early end, a new settle without its own busy read runs the full 40 s");
  }
}

void checkWords() {
  struct Word {
    unsigned job;
    bool read;
    unsigned bits;
    const char* word;
  };
  // Most rows set a single cause, to show that it is enough by itself. No toner gets a word here
  // although observe raises no trouble for it. The last row is the settle's state, with job status
  // 0 and a busy printer.
  const Word words[] = {
      {JOB_STATUS_PAUSED, true, 0, "PAUSED"},
      {kPrinting, true, 0, "PRINTING"},
      {kPrinting, true, kPrnOffline, "OFFLINE"},
      {kPrinting, true, kPrnDoor, "NEEDS_ATTENTION"},
      {kPrinting, true, kPrnNoToner, "NEEDS_ATTENTION"},
      {kPrinting, true, kPrnPaused, "PAUSED"},
      {kPrinting, true, kPrnNotAvailable, "OFFLINE"},
      {kPrinting, true, kPrnError, "ERROR"},
      {JOB_STATUS_BLOCKED_DEVQ, false, 0, "NEEDS_ATTENTION"},
      {0, true, kPrnBusy, "PRINTING"},
  };
  for (const Word& w : words) {
    watchCheck(spoolDisplayStatus(w.job, w.read, w.bits) == w.word,
               std::string("the job and printer state shows as ") + w.word);
  }
  // The null test comes first because strstr must not be given a null pointer. The search is
  // case-sensitive, so rewording the hint must keep "paper" in lower case and "Cancel" with its
  // capital.
  const char* paperOut = spoolStallHint("PAPER_OUT");
  watchCheck(paperOut && std::strstr(paperOut, "paper") && std::strstr(paperOut, "Cancel"),
             "the PAPER_OUT hint speaks of paper and of Cancel");
  watchCheck(spoolStallHint("PRINTING") == nullptr, "there is no hint for PRINTING");
  bool allHints = true;
  // With PAPER_OUT checked above, these are all the words spoolDisplayStatus can return other than
  // PRINTING. A new stalled word needs a hint and a place in this list.
  for (const char* word : {"PAPER_JAM", "NEEDS_ATTENTION", "PAUSED", "OFFLINE", "ERROR"}) {
    allHints = allHints && spoolStallHint(word) != nullptr;
  }
  watchCheck(allHints, "every stalled word has a hint");
  // 9 is outside the named troubles but valid to cast, since the enum has a fixed int32_t base; it
  // falls through the switch to the final "none".
  watchCheck(std::strcmp(spoolTroubleName(SpoolTrouble::paper_jam), "paper_jam") == 0 &&
                 std::strcmp(spoolTroubleName(static_cast<SpoolTrouble>(9)), "none") == 0,
             "troubles are named by their words, any other value none");
}

}  // namespace

int runSpoolWatchSelfTest() {
  // Starting from zero keeps a second run in the same process from adding to the first one's
  // count.
  g_watchFailures = 0;
  checkCleanAndPaperOut();
  checkJams();
  checkDroppedAndWaiting();
  checkUnknownsAndCounts();
  checkSettle();
  checkWords();
  if (g_watchFailures == 0) {
    TW_LOG(INFO, "[SpoolWatchSelfTest] all spooler-ending rules hold");
  } else {
    TW_LOG(ERROR, "[SpoolWatchSelfTest] " + std::to_string(g_watchFailures) + " rule(s) FAILED");
  }
  return g_watchFailures;
}
