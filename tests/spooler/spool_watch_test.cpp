// The spool job watch over fixed looks and settle reads, and the words shown
// for a spool job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/print_spooler_cups.h"
#include "spooler/spool_watch.h"

namespace {

using namespace spool;

constexpr uint32_t kPrinting = JOB_STATUS_PRINTING;
// Retained without the PRINTED bit, where kFinished carries it; the rows below use both as a job's
// last look.
constexpr uint32_t kRetained = JOB_STATUS_RETAINED | JOB_STATUS_PRINTING;
constexpr uint32_t kFinished = JOB_STATUS_RETAINED | JOB_STATUS_PRINTED | JOB_STATUS_PRINTING;

// A run of looks every 400 ms with the same state.
struct Span {
  // Both ends are fed: 400 to 2000 gives five looks, at 400, 800, 1200, 1600 and 2000 ms. A span
  // with equal ends is a single look.
  int64_t from, to;
  uint32_t job;
  // -1 stands for a byte count that could not be read, which is different from 0 bytes sent.
  int64_t bytes;
  bool read;
  uint32_t bits;
  int32_t pages = 0, total = 0;
};

// The watch and the evidence are built from the same looks, because the verdict needs both.
struct Fed {
  SpoolJobWatch watch;
  SpoolerEvidence evidence;
  bool everDropped = false;  // called dropped at any look fed
};

// Each look goes to the watch, then to the evidence, and the dropped question is asked at that
// same time, so a drop called too early at any look is caught even if a later look would take it
// back.
Fed feed(const std::vector<Span>& spans) {
  Fed f;
  for (const Span& s : spans) {
    for (int64_t at = s.from; at <= s.to; at += 400) {
      // When the printer was not read its bits are passed as 0, so a span cannot leak printer
      // trouble through an unread look.
      f.watch.observe(SpoolPoll{at, s.job, s.pages, s.total, s.bytes, s.read, s.read ? s.bits : 0});
      observeSpoolerJob(f.evidence,
                        SpoolerObservation{s.job, s.read, s.read && (s.bits & 0x1ff) != 0, s.pages, s.bytes});
      f.everDropped = f.everDropped || f.watch.deviceDroppedJob(at);
    }
  }
  return f;
}

// The starting values, printed and 99, differ from what the calls here expect, so a verdict that
// left its outputs untouched would fail.
void expectVerdict(const Fed& f, PrintOutcome outcome, int pages, RefundAction paid) {
  PrintOutcome o = PrintOutcome::printed;
  int p = 99;
  f.watch.verdict(f.evidence, &o, &p);
  EXPECT_EQ(o, outcome);
  EXPECT_EQ(p, pages);
  EXPECT_EQ(decideRefund(o, p, true), paid);
}

TEST(SpoolJobWatch, DroppedJobNeedsNinetySecondsWithoutMovement) {
  // The ninety seconds run from the last look with paper out, at 60000, and not from the first
  // clear one at 60400: 149600 is 89600 ms on and too early, 150000 is exactly 90000 ms on and
  // enough.
  Fed f = feed({{400, 60000, kPrinting, 30000, true, kPrnPaperOut}, {60400, 149600, kPrinting, 30000, true, 0}});
  EXPECT_FALSE(f.everDropped);
  EXPECT_FALSE(f.watch.deviceDroppedJob(149600));
  f.watch.observe(SpoolPoll{150000, kPrinting, 0, 0, 30000, true, 0});
  EXPECT_TRUE(f.watch.deviceDroppedJob(150000));
  EXPECT_STREQ(spoolTroubleName(f.watch.trouble), "paper_out");
  // Bytes reached the printer, so some pages may be out.
  expectVerdict(f, PrintOutcome::spooler_discarded, -1, RefundAction::ask_shop);

  // Paper out for five minutes is never a dropped job: the printer is not clear.
  Fed standing = feed({{400, 300000, kPrinting | JOB_STATUS_ERROR, 30000, true, kPrnPaperOut}});
  EXPECT_FALSE(standing.everDropped);
  EXPECT_TRUE(standing.watch.troubleOpen);
  EXPECT_EQ(standing.watch.trouble, SpoolTrouble::paper_out);

  // Without a byte count and without a job error there is nothing to see movement by.
  Fed blind = feed({{400, 2000, kPrinting, -1, true, kPrnPaperOut}, {2400, 500000, kPrinting, -1, true, 0}});
  // With no way to see movement, a clear printer is enough to close the trouble, so even eight
  // minutes of unchanged looks do not make a dropped job.
  EXPECT_FALSE(blind.everDropped);
  EXPECT_FALSE(blind.watch.troubleOpen);
  Fed errorStanding = feed({{400, 2000, kPrinting | JOB_STATUS_ERROR, -1, true, kPrnPaperOut},
                            {2400, 92000, kPrinting | JOB_STATUS_ERROR, -1, true, 0}});
  // A standing job error takes the place of the byte count here. Paper out was last seen at 2000,
  // so the limit falls on 92000; asking about 91999 afterwards still gives false, as the answer
  // depends on the time passed in and is not latched.
  EXPECT_TRUE(errorStanding.watch.deviceDroppedJob(92000));
  EXPECT_FALSE(errorStanding.watch.deviceDroppedJob(91999));
}

// onLeave gives 0 when nothing is held against the job, 1 when a trouble was still open as it
// left, and 2 when its final page count fell short.
TEST(SpoolJobWatch, LeavingJudgements) {
  struct Row {
    const char* what;
    std::vector<Span> spans;
    int onLeave;
  };
  // An open trouble closes when the printer reads clear and the bytes grow while the job is not
  // paused: 30000 to 45000 closes it, 30000 standing still does not, and 30000 to 40000 under
  // PAUSED does not. A page count is held against the job just when it is above 0 and the job has
  // stopped at it: 12 of 17 on a retained job gives 2, while 0 of 17 on a finished job and 16 of
  // 17 on one still printing give 0.
  const std::vector<Row> rows = {
      {"clean job", {{400, 4000, kPrinting, 50000, true, 0}, {4400, 4400, kRetained, 100000, true, 0}}, 0},
      {"paper out resolved by bytes moving on",
       {{400, 4000, kPrinting | JOB_STATUS_ERROR, 30000, true, kPrnPaperOut},
        {4400, 6000, kPrinting, 30000, true, 0},
        {6400, 6400, kPrinting, 45000, true, 0},
        {6800, 6800, kFinished, 45000, true, 0}},
       0},
      {"printer clear but the job never moved", {{400, 4000, kPrinting, 30000, true, kPrnPaperOut},
                                                 {4400, 8000, kPrinting, 30000, true, 0}}, 1},
      {"bytes moving only while the job is paused do not close the trouble",
       {{400, 2000, kPrinting, 30000, true, kPrnPaperOut}, {2400, 2400, kPrinting | JOB_STATUS_PAUSED, 40000, true, 0}},
       1},
      {"left during paper out", {{400, 4000, kPrinting | JOB_STATUS_PAPEROUT, 8000, true, 0}}, 1},
      {"left while jammed", {{400, 800, kPrinting, 20000, true, kPrnJam}}, 1},
      {"jam cleared and moved on",
       {{400, 2000, JOB_STATUS_USER_INTERVENTION | kPrinting, 20000, true, kPrnJam},
        {2400, 3000, kPrinting, 40000, true, 0},
        {3200, 3200, kFinished, 40000, true, 0}},
       0},
      {"waiting behind a job while the printer is out of paper, then printed",
       {{400, 200000, 0, -1, true, kPrnPaperOut}, {200400, 201600, kPrinting, 4000, true, 0},
        {202000, 202000, kFinished, 5000, true, 0}},
       0},
      {"no printer and no byte count", {{400, 4000, kRetained, -1, false, 0}}, 0},
      {"a final count of 12 of 17", {{400, 2000, kPrinting, 5000, true, 0}, {2400, 2400, kRetained, 9000, true, 0, 12, 17}},
       2},
      {"PagesPrinted 0 with finished bits", {{400, 400, kFinished, 9000, true, 0, 0, 17}}, 0},
      {"16 of 17 while printing, not finished", {{400, 400, kPrinting, 9000, true, 0, 16, 17}}, 0},
  };
  for (const Row& r : rows) {
    Fed f = feed(r.spans);
    EXPECT_EQ(f.watch.onLeave(), r.onLeave) << r.what;
    // This holds even for the job that waits 200 seconds behind another with the paper out.
    EXPECT_FALSE(f.everDropped) << r.what;
  }

  // Rows are found by their text, so rewording one above must be matched in the calls below. An
  // unknown text records a failure and yields no spans, which leaves feed with an untouched watch.
  auto spansOf = [&](const std::string& what) {
    for (const Row& r : rows) {
      if (what == r.what) return r.spans;
    }
    ADD_FAILURE() << what;
    return std::vector<Span>{};
  };
  Fed shortPrint = feed(spansOf("a final count of 12 of 17"));
  expectVerdict(shortPrint, PrintOutcome::spooler_discarded, 12, RefundAction::ask_shop);
  Fed jam = feed(spansOf("left while jammed"));
  expectVerdict(jam, PrintOutcome::jammed, -1, RefundAction::ask_shop);

  // A job with no status bits is still waiting its turn, so the printer's trouble is not charged
  // to it. The same paper-out bits open a trouble on the very first look once the job is printing.
  Fed waiting = feed({{400, 200000, 0, -1, true, kPrnPaperOut}});
  EXPECT_FALSE(waiting.watch.troubleOpen);
  EXPECT_FALSE(waiting.watch.deviceTroubleSeen);
  Fed printing = feed({{400, 400, kPrinting, 1000, true, kPrnPaperOut}});
  EXPECT_TRUE(printing.watch.troubleOpen);

  Fed retrying = feed({{400, 2000, kPrinting | JOB_STATUS_ERROR, 0, true, kPrnError}});
  EXPECT_TRUE(retrying.watch.troubleOpen);
  // Growth from 0 to 5000 bytes with the printer clear and the job error gone closes the trouble
  // in one look.
  retrying.watch.observe(SpoolPoll{2400, kPrinting, 0, 0, 5000, true, 0});
  EXPECT_FALSE(retrying.watch.troubleOpen);
  EXPECT_EQ(retrying.watch.trouble, SpoolTrouble::error) << "the name outlives the trouble";
}

// Settle reads: a letter a second from the settle start of 100000 ms.
// B busy, I idle, U unread, J jam, O paper out, F offline.
struct Settle {
  const char* what;
  bool duplex;
  std::string reads;  // the read at second k is reads[k-1]; the last letter repeats
  // The first answer other than 0 from settleStep: 1 when the settle ended well, 2 when trouble
  // ended it. 0 means the reads ran out first, and endSecond is then the time of the last read.
  int result;
  double endSecond;
  std::vector<double> seconds = {};  // when given, the read times instead of 1, 2, 3 ...
};

// Starts a new settle on the watch it is given, so one watch can go through several in turn or
// carry on from looks already fed.
std::pair<int, double> runSettle(SpoolJobWatch& w, const Settle& s) {
  const int64_t start = 100000;
  w.beginSettle(start, s.duplex);
  std::vector<double> at = s.seconds;
  if (at.empty()) {
    // 700 reads outlast the longest row, which ends at 601 s.
    for (int k = 1; k <= 700; ++k) at.push_back(k);
  }
  for (std::size_t i = 0; i < at.size(); ++i) {
    // Past the end of the text the index stays on the last letter, so reads must hold at least
    // one.
    const char c = s.reads[std::min(i, s.reads.size() - 1)];
    const unsigned bits = c == 'B' ? kPrnBusy : c == 'J' ? kPrnJam : c == 'O' ? kPrnPaperOut : c == 'F' ? kPrnOffline : 0;
    const int r = w.settleStep(start + static_cast<int64_t>(at[i] * 1000), c != 'U', bits);
    if (r != 0) return {r, at[i]};
  }
  return {0, at.back()};
}

std::string repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

TEST(SpoolJobWatch, SettleTable) {
  // After a busy read, idle reads at three times spanning two seconds end the settle early, though
  // not before 5 s: idle at 4, 5 and 6 ends at 6, while 6 and 7.5 are not enough until 8 is added.
  // Otherwise it runs its full length, 40 s duplex or 20 s simplex; an offline or unread read also
  // spoils the early end. Paper out holds the settle, and a full one starts at the first read
  // without it: 181 + 40 = 221 and 101 + 40 = 141. Standing from 1 s, it gives up 600 s later, at
  // 601.
  const std::vector<Settle> rows = {
      {"busy at 1 to 3 s, idle from 4 s", true, "BBBI", 1, 6},
      {"busy at 0 s, idle from 1 s: 5 s, never earlier", true, "BI", 1, 5, {0, 1, 2, 3, 4, 5}},
      {"idle from the first read, no busy read", true, "I", 1, 40},
      {"busy and idle alternating", true, repeat("BI", 30), 1, 40},
      {"busy 1 to 5 s, idle at 6 s and 7.5 s are not enough", true, "BBBBBII", 0, 7.5, {1, 2, 3, 4, 5, 6, 7.5}},
      {"busy 1 to 5 s, idle at 6 s, 7.5 s and 8 s", true, "BBBBBIII", 1, 8, {1, 2, 3, 4, 5, 6, 7.5, 8}},
      {"a jam at 5 s after busy then idle reads", true, "BBIIJ", 2, 5},
      {"paper out from 3 s to 180 s, busy at 181 s, idle after", true, "II" + repeat("O", 178) + "BI", 1, 221},
      {"an offline read at 3 s", true, "BBFI", 1, 40},
      {"a busy read then only unread reads", true, "BU", 1, 40},
      {"unread reads between idle reads", true, "B" + repeat("IU", 30), 1, 40},
      {"a simplex settle with idle reads", false, "I", 1, 20},
      {"a duplex settle is not over at 30 s: a jam then is the job's", true, repeat("I", 29) + "J", 2, 30},
      {"paper out under ten minutes waits, then a fresh full settle", true, repeat("O", 100) + "I", 1, 141},
      {"paper out standing ten minutes", true, "O", 2, 601},
  };
  for (const Settle& s : rows) {
    SpoolJobWatch w;
    const auto end = runSettle(w, s);
    EXPECT_EQ(end.first, s.result) << s.what;
    // Exact comparison works because the value is copied from the list of read times, and whole
    // seconds and 7.5 have exact doubles.
    EXPECT_EQ(end.second, s.endSecond) << s.what;
    if (s.result == 2 && s.reads.find('J') != std::string::npos) {
      EXPECT_EQ(w.trouble, SpoolTrouble::paper_jam) << s.what;
    }
  }

  // After an early end, a new settle without its own busy read runs the full length.
  SpoolJobWatch w;
  // These index the table above by position: row 0 ends early after busy reads, row 2 has no busy
  // read. Moving rows changes what is tested here.
  EXPECT_EQ(runSettle(w, rows[0]), std::make_pair(1, 6.0));
  EXPECT_EQ(runSettle(w, rows[2]), std::make_pair(1, 40.0));

  // A finished-looking job jammed inside the settle did not print, whatever was counted.
  Fed f = feed({{400, 2000, kPrinting, 40000, true, 0}, {2400, 2400, kFinished, 40000, true, 0}});
  // The job left with nothing against it, so the jammed verdict below can come from the settle
  // alone.
  ASSERT_EQ(f.watch.onLeave(), 0);
  EXPECT_EQ(runSettle(f.watch, {"jam in the settle", false, "BBJ", 2, 3}).first, 2);
  expectVerdict(f, PrintOutcome::jammed, -1, RefundAction::ask_shop);
}

TEST(SpoolDisplay, WordsAndHints) {
  struct Row {
    unsigned job;
    bool read;
    unsigned bits;
    const char* word;
  };
  // The order of precedence shows where states overlap: a paused job hides a jam, and a named
  // printer trouble such as paper out beats the general job error. Bits of a printer that was not
  // read are ignored, so paper out and jam together still show PRINTING.
  const Row rows[] = {
      {JOB_STATUS_PAUSED, true, kPrnJam, "PAUSED"},
      {kPrinting, true, 0, "PRINTING"},
      {kPrinting | JOB_STATUS_ERROR, true, kPrnPaperOut, "PAPER_OUT"},
      {JOB_STATUS_USER_INTERVENTION | kPrinting, true, kPrnJam, "PAPER_JAM"},
      {kPrinting, true, kPrnOffline, "OFFLINE"},
      {kPrinting, true, kPrnNotAvailable, "OFFLINE"},
      {kPrinting, true, kPrnDoor, "NEEDS_ATTENTION"},
      {kPrinting, true, kPrnIntervention, "NEEDS_ATTENTION"},
      {kPrinting, true, kPrnNoToner, "NEEDS_ATTENTION"},
      {JOB_STATUS_BLOCKED_DEVQ, true, 0, "NEEDS_ATTENTION"},
      {kPrinting, true, kPrnPaused, "PAUSED"},
      {kPrinting, true, kPrnError, "ERROR"},
      {JOB_STATUS_ERROR, false, 0, "ERROR"},
      {JOB_STATUS_OFFLINE, false, 0, "OFFLINE"},
      {kPrinting, false, kPrnPaperOut | kPrnJam, "PRINTING"},
      {0, true, kPrnBusy, "PRINTING"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(spoolDisplayStatus(r.job, r.read, r.bits), r.word) << std::hex << r.job << " " << r.bits;
  }

  struct Hint {
    const char* word;
    const char* text;
  };
  const Hint hints[] = {
      {"PAPER_OUT", "Load paper, then press OK/Resume on the printer. Don't press Cancel: that throws this job away."},
      {"PAPER_JAM",
       "Open the printer, pull the stuck sheet out and close it again; it carries on by itself. Don't press Cancel."},
      {"NEEDS_ATTENTION",
       "Check the printer's lights or screen, fix what it shows, then press OK/Resume. Don't press Cancel."},
      {"PAUSED", "The printer is paused. Resume it on the outlet PC or on the printer."},
      {"OFFLINE", "The printer is offline. Check it is switched on and plugged in."},
      {"ERROR", "The printer reported an error. Check its lights or screen."},
  };
  for (const Hint& h : hints) {
    ASSERT_NE(spoolStallHint(h.word), nullptr) << h.word;
    EXPECT_STREQ(spoolStallHint(h.word), h.text);
  }
  // Hints go by the displayed words in capitals. "paper_out" is a trouble name, from the other set
  // of words, and finds none.
  for (const char* none : {"PRINTING", "COMPLETED", "paper_out", ""}) EXPECT_EQ(spoolStallHint(none), nullptr) << none;

  // The position in this list is the enum's value, so the order matters. Values outside 0 to 5
  // fall back to "none".
  const char* names[] = {"none", "error", "needs_attention", "door_open", "paper_out", "paper_jam"};
  for (int v = 0; v < 6; ++v) EXPECT_STREQ(spoolTroubleName(static_cast<SpoolTrouble>(v)), names[v]);
  EXPECT_STREQ(spoolTroubleName(static_cast<SpoolTrouble>(6)), "none");
  EXPECT_STREQ(spoolTroubleName(static_cast<SpoolTrouble>(-1)), "none");
}

TEST(SpoolJobWatch, SelfTestPasses) { EXPECT_EQ(runSpoolWatchSelfTest(), 0); }

}  // namespace
