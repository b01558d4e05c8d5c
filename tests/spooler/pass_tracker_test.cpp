// Following one pass of a job in a scripted queue: the deadline and its
// spooling credit, stalls and their limit, the generic wedge and its two
// repairs, the job the device dropped, the not-seen rule, the ways a job
// leaves, the settle and the node stopping, a CUPS that does not answer and
// the cancel of a job given up. Minutes of tracking run on the
// scripted spooler clock in a moment.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "jobs/order_number.h"
#include "refunds/auto_refund.h"
#include "spooler/print_spooler.h"
#include "spooler/spool_watch.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"

using namespace spool;
using Fake = tw_test::FakeSpoolerPort;
using E = SpoolPassEnding;

namespace {

constexpr int64_t T0 = 1000000;  // the scripted clock when a pass starts


struct Look {
  Look(int64_t a, uint32_t s, int32_t p = 0, int64_t b = -1) : at(a), status(s), pages(p), bytes(b) {}
  int64_t at;  // from T0
  uint32_t status;
  int32_t pages;
  int64_t bytes;
};
struct PrinterAt {
  int64_t at;
  uint32_t status;
};
struct ScriptedJob {
  ScriptedJob(int64_t a, int64_t l, std::vector<Look> k, uint32_t i = 0, std::string o = std::string())
      : appears(a), leaves(l), looks(std::move(k)), id(i), otherToken(std::move(o)) {}
  int64_t appears;
  int64_t leaves;  // -1: stays
  std::vector<Look> looks;
  uint32_t id;
  std::string otherToken;  // another job of the node's, under this token; empty: the row's job
};

struct Row {
  Row(const char* n, std::vector<PrinterAt> p, std::vector<ScriptedJob> j, E w, std::vector<std::string> l = {},
      std::vector<std::string> a = {})
      : name(n), printer(std::move(p)), jobs(std::move(j)), want(w), lines(std::move(l)), absent(std::move(a)) {}
  const char* name;
  std::vector<PrinterAt> printer;
  std::vector<ScriptedJob> jobs;
  E want;
  std::vector<std::string> lines;   // each appears in some log line
  std::vector<std::string> absent;  // none appears
  int pages = 1;
  int passes = 1;  // a plan of more passes is a manual-duplex job
  int pass = 0;
  std::vector<uint32_t> earlier;
  int64_t stopAt = -1;  // the node stops then (from T0)
  int deletes = 0;
  int purges = 0;
  bool purgedEvidence = false;
  bool latched = false;
  uint32_t wantJobId = 0;
  int64_t endsBy = -1;  // the pass ends by then (from T0)
  // CUPS stops answering then (from T0) for that many looks at the queue
  // (-1: for good); with refuseCancel it also refuses to cancel a job.
  int64_t silentAt = -1;
  int silentLooks = -1;
  bool refuseCancel = false;
  bool mayStillPrint = false;
  // How CUPS says the row's jobs ended once they left (0: it cannot say).
  int endState = 0;
  std::string endText;
};

const uint32_t PRINTING = JOB_STATUS_PRINTING;
const uint32_t DONE = JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE;

std::vector<Row> rows() {
  std::vector<Row> r;
  {
    Row x{"TwentySheetBudgetIs600s", {}, {{1000, -1, {{1000, PRINTING}}}}, E::StillQueued,
          {"[Timing] print budget 600000 ms (sheets 20, learned 0 ms/sheet) for job ",
           "past the printing deadline of 600000 ms (spooling 0 ms not counted). It was STILL IN THE QUEUE; "
           "cancelled our own CUPS job "}};
    x.pages = 20;
    x.endsBy = 601000;
    x.deletes = 1;
    r.push_back(x);
  }
  {
    // What the log says of a job given up must be true: one CUPS would not
    // cancel may still print.
    Row x{"GivenUpAndTheCancelRefusedMayStillPrint", {}, {{1000, -1, {{1000, PRINTING}}}}, E::StillQueued,
          {"past the printing deadline of 120000 ms", "It is STILL IN THE QUEUE and CUPS would not cancel our job ",
           "so it MAY STILL PRINT. Check the printer"},
          {"so it did not print"}};
    x.refuseCancel = true;
    x.mayStillPrint = true;
    r.push_back(x);
  }
  {
    // A look CUPS did not answer is no look: the job neither left nor printed.
    Row x{"CupsSilentMidJobIsAStallAndTheJobIsFollowedOn",
          {},
          {{1000, 40000, {{1000, PRINTING}, {38000, DONE}}}},
          E::Printed,
          {"is waiting: the print service is not answering. Holding it for up to 10 minutes.",
           "The print service answers again; following job ", "is moving again.",
           " PRINTED (last spooler status 0x00001080"},
          {"without a PRINTED flag"}};
    x.silentAt = 3000;
    x.silentLooks = 50;
    r.push_back(x);
  }
  {
    Row x{"CupsSilentForGoodIsGivenUpAndMayStillPrint",
          {},
          {{1000, -1, {{1000, PRINTING}}}},
          E::StillQueued,
          {"is waiting: the print service is not answering.",
           "stalled longer than the shop had to clear it. It is STILL IN THE QUEUE and CUPS would not cancel our job",
           "MAY STILL PRINT"},
          {"left the queue", " PRINTED", "printing deadline"}};
    x.silentAt = 3000;
    x.refuseCancel = true;
    x.mayStillPrint = true;
    x.endsBy = 604000;
    r.push_back(x);
  }
  {
    // Silence before the job was first seen does not count towards "never showed".
    Row x{"CupsSilentBeforeTheJobShowedIsNoNotSeen",
          {},
          {{35000, 45000, {{35000, PRINTING}, {43000, DONE}}}},
          E::Printed,
          {"the print service is not answering", " PRINTED "},
          {"never appeared"}};
    x.silentAt = 0;
    x.silentLooks = 80;
    r.push_back(x);
  }
  {
    Row x{"PausedElevenMinutesIsAStallNotADeadline", {}, {{1000, -1, {{1000, JOB_STATUS_PAUSED}}}}, E::StillQueued,
          {"is waiting: the job reports PAUSED. Holding it for up to 10 minutes.",
           "stalled longer than the shop had to clear it. It was STILL IN THE QUEUE; cancelled our own CUPS job"},
          {"printing deadline"}};
    x.endsBy = 602000;
    x.deletes = 1;
    r.push_back(x);
  }
  r.push_back(Row{"BusyPrinterStartsNoStall",
                  {{0, PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING | PRINTER_STATUS_BUSY | PRINTER_STATUS_WARMING_UP}},
                  {{1000, 6000, {{1000, PRINTING}, {5000, DONE}}}},
                  E::Printed,
                  {" PRINTED (last spooler status 0x00001080, bytes to the device: unknown)"},
                  {"is waiting"}});
  r.push_back(Row{"BusyWithPaperOutStalls",
                  {{0, PRINTER_STATUS_PRINTING | PRINTER_STATUS_PAPER_OUT}, {20000, PRINTER_STATUS_PRINTING}},
                  {{1000, 26000, {{1000, PRINTING}, {25000, DONE}}}},
                  E::Printed,
                  {"is waiting: the printer is out of paper. Holding it for up to 10 minutes.", "is moving again.",
                   " PRINTED "}});
  r.push_back(Row{"ErrorWhileOutOfPaperIsNoGenericWedge",
                  {{0, PRINTER_STATUS_PAPER_OUT}},
                  {{1000, -1, {{1000, JOB_STATUS_ERROR, 0, 0}}}},
                  E::StillQueued,
                  {"is waiting: the printer is out of paper", "stalled longer than the shop had to clear it"},
                  {"stuck on a generic error"}});
  r.back().deletes = 1;
  {
    Row x{"GenericWedgeWithNoByteDeletesOnlyOurJob",
          {},
          {{1000, -1, {{1000, JOB_STATUS_ERROR, 0, 0}}, 41}},
          E::Undelivered,
          {"is waiting: the job reports ERROR.",
           "has been stuck on a generic error for 120s and the device never took a byte. Deleting only our own spool "
           "job; the document stays in memory.",
           "' took no data for a job: holding it NOT READY",
           "' (0 bytes ever reached the device). Nobody else's job was touched.",
           "left the queue after we deleted it (last spooler status 0x00000002, bytes to the device: 0)."},
          {"Purging the queue"}};
    x.deletes = 1;
    x.purgedEvidence = true;
    x.latched = true;
    r.push_back(x);
  }
  {
    Row x{"GenericWedgeWithOneBytePurgesOnce",
          {},
          {{1000, -1, {{1000, JOB_STATUS_ERROR, 0, 1}}}},
          E::Discarded,
          {"has been stuck on a generic error for 120s with nothing a person could clear. Purging the queue once.",
           "purged the wedged queue on '", "was cancelled or discarded"},
          {"Deleting only our own"}};
    x.purges = 1;
    x.purgedEvidence = true;
    r.push_back(x);
  }
  {
    // A job we purged ourselves after it was seen printing: CUPS shows no
    // cancelled state on the last look, so without the purge counting as a
    // discard it would settle and be billed as printed.
    Row x{"OurPurgeOfAJobSeenPrintingIsDiscarded",
          {},
          {{1000, -1, {{1000, PRINTING, 0, 1}, {3000, JOB_STATUS_ERROR, 0, 1}}}},
          E::Discarded,
          {"with nothing a person could clear. Purging the queue once.",
           "was cancelled or discarded (last spooler status 0x00000002, bytes to the device: 1). Not billed."},
          {"without ever printing", "[Timing] settle ended", " PRINTED", "Deleting only our own"}};
    x.purges = 1;
    x.purgedEvidence = true;
    r.push_back(x);
  }
  {
    Row x{"TwoPassJobIsPurgedNeverDeleted",
          {},
          {{1000, -1, {{1000, JOB_STATUS_ERROR, 0, 0}}}},
          E::Discarded,
          {"with nothing a person could clear. Purging the queue once."},
          {"Deleting only our own"}};
    x.passes = 2;
    x.purges = 1;
    x.purgedEvidence = true;
    x.latched = true;
    r.push_back(x);
  }
  {
    Row x{"NamesakeOfAnEarlierPassIsNotTaken",
          {},
          {{0, -1, {{0, PRINTING}}, 7}, {3000, 6000, {{3000, PRINTING}, {5000, DONE}}, 8}},
          E::Printed,
          {" PRINTED "}};
    x.passes = 2;
    x.pass = 1;
    x.earlier = {7};
    x.wantJobId = 8;
    r.push_back(x);
  }
  {
    Row x{"NotSeenIn25sAndCupsCannotSayIsUnknown", {}, {}, E::Unknown,
          {"never appeared in the queue, and CUPS cannot say how it ended (no job of ours): it may or may not have "
           "printed."},
          {"drained too fast"}};
    x.endsBy = 25600;
    r.push_back(x);
  }
  r.push_back(Row{"NotSeenWithAJamIsTrouble",
                  {{0, PRINTER_STATUS_PAPER_JAM}},
                  {},
                  E::Trouble,
                  {"drained too fast to see, and the printer now reports a paper jam. Not recorded as printed."}});
  r.push_back(Row{"DeletedEvenWithPagesPrintedIsDiscarded",
                  {},
                  {{1000, 5500, {{1000, PRINTING, 3}, {5000, JOB_STATUS_DELETED, 3}}}},
                  E::Discarded,
                  {"was cancelled or discarded (last spooler status 0x00000100, bytes to the device: unknown). Not "
                   "billed."}});
  {
    // CUPS keeps no job history: the job leaves the list unseen in its final
    // state, and CUPS's job-completed event says it completed.
    Row x{"NoPrintedFlagAndCupsSaysCompletedIsPrinted",
          {},
          {{1000, 5000, {{1000, PRINTING, 0, 100}, {2000, PRINTING, 0, 5000}}}},
          E::Printed,
          {"[Timing] settle ended full after 20",
           " PRINTED: CUPS says it completed (last spooler status 0x00000010, bytes to the device: 5000)"},
          {"treating it as printed"}};
    x.endState = 9;
    r.push_back(x);
  }
  // Leaving the list is no ending: what CUPS says of the job decides.
  r.push_back(Row{"LeftTheListAndCupsCannotSayIsUnknown",
                  {},
                  {{1000, 5000, {{1000, PRINTING, 0, 100}, {2000, PRINTING, 0, 5000}}}},
                  E::Unknown,
                  {"left the queue (last spooler status 0x00000010, bytes to the device: 5000), and CUPS cannot say "
                   "how it ended (no record of its job 1): it may or may not have printed. Check the printer."},
                  {" PRINTED", "treating it as printed", "[Timing] settle ended"}});
  for (const auto& ended : {std::make_pair(7, "canceled"), std::make_pair(8, "aborted")}) {
    Row x{ended.first == 7 ? "LeftTheListCanceledByCupsIsNotPrinted" : "LeftTheListAbortedByCupsIsNotPrinted",
          {},
          {{1000, 5000, {{1000, PRINTING}}, 31}},
          E::Discarded,
          {std::string(": CUPS ") + ended.second + " its job 31: \"Job stopped.\". Not printed; not billed."},
          {" PRINTED", "treating it as printed", "[Timing] settle ended"}};
    x.endState = ended.first;
    x.endText = "Job stopped.";
    r.push_back(x);
  }
  {
    // Too fast to be seen at all: CUPS's event for our job's name says how it ended.
    Row x{"TooFastToSeeAndCupsSaysCompletedIsNotSeen", {}, {{100, 300, {{100, PRINTING}}, 44}}, E::NotSeen,
          {"was too fast to see in the queue; CUPS says its job 44 completed."}};
    x.endState = 9;
    x.wantJobId = 44;
    r.push_back(x);
  }
  {
    Row x{"TooFastToSeeAndCupsAbortedItIsNotPrinted", {}, {{100, 300, {{100, PRINTING}}, 45}}, E::Discarded,
          {": CUPS aborted its job 45: \"Job aborted due to backend errors.\". Not printed; not billed."}};
    x.endState = 8;
    x.endText = "Job aborted due to backend errors.";
    x.endsBy = 2500;  // at the first read of CUPS's events, not after the 25 s
    r.push_back(x);
  }
  {
    // The printer takes the next of our jobs as soon as CUPS completed this
    // one; that job's jam is not this one's.
    Row x{"NextJobsJamAsThisOneCompletesIsNotThisOnes",
          {{4000, PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PRINTING}},
          {{1000, 5000, {{1000, PRINTING}, {4000, DONE}}, 61}, {4000, -1, {{4000, PRINTING}}, 62, "token-next-a"}},
          E::Printed,
          {"CUPS completed it and the printer has taken the next job (CUPS job 62), so this one's last sheet is out.",
           " PRINTED (last spooler status 0x00001080"},
          {"paper_jam", "Not recorded as printed"}};
    r.push_back(x);
  }
  {
    Row x{"NextJobsJamInTheSettleIsNotThisOnes",
          {{6000, PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PRINTING}},
          {{1000, 5000, {{1000, PRINTING}}, 63}, {5200, -1, {{5200, PRINTING}}, 64, "token-next-b"}},
          E::Printed,
          {"the printer has taken the next job (CUPS job 64), so this one's last sheet is out.",
           " PRINTED: CUPS says it completed"},
          {"before its last sheet was out"}};
    x.endState = 9;
    r.push_back(x);
  }
  {
    // With no next job at the printer, a jam in the settle is still this job's.
    Row x{"JamInTheSettleWithNoNextJobIsThisOnes",
          {{6000, PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PRINTING}},
          {{1000, 5000, {{1000, PRINTING}}, 65}},
          E::Trouble,
          {"left the queue, then the printer reported paper_jam before its last sheet was out"},
          {"has taken the next job", " PRINTED"}};
    x.endState = 9;
    r.push_back(x);
  }
  {
    Row x{"StoppingWhenSeenIsStillQueued", {}, {{1000, -1, {{1000, PRINTING}}}}, E::StillQueued, {}, {"Giving up"}};
    x.stopAt = 10000;
    x.endsBy = 10400;
    r.push_back(x);
  }
  {
    Row x{"StoppingBeforeSeenIsNotSeen", {}, {{20000, -1, {{20000, PRINTING}}}}, E::NotSeen};
    x.stopAt = 10000;
    x.endsBy = 10400;
    r.push_back(x);
  }
  {
    Row x{"StoppingInTheSettleIsPrinted", {}, {{1000, 5000, {{1000, PRINTING}, {3000, DONE}}}}, E::Printed,
          {" PRINTED "}, {"[Timing] settle ended"}};
    x.stopAt = 8000;
    x.endsBy = 9100;
    r.push_back(x);
  }
  // The job finishes 16 ms after the printer's jam cleared, between two printer
  // reads: the look that first shows it finished reads the printer afresh.
  r.push_back(Row{"JamClearedJustBeforeTheJobFinishedIsPrinted",
                  {{1000, PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PRINTING}, {4500, PRINTER_STATUS_PRINTING}, {5000, 0}},
                  {{500, 5200, {{500, PRINTING}, {4516, DONE}}}},
                  E::Printed,
                  {"is waiting: the printer is paper jam.", "is moving again.", " PRINTED "},
                  {"still reported paper_jam"}});
  r.push_back(Row{"JamStandingWhenTheJobLeftIsTrouble",
                  {{1000, PRINTER_STATUS_PAPER_JAM}},
                  {{500, 5200, {{500, PRINTING}, {4516, DONE}}}},
                  E::Trouble,
                  {"left the queue while the printer still reported paper_jam and it never moved again (last spooler "
                   "status 0x00001080, bytes to the device: unknown). Not recorded as printed."}});
  {
    Row x{"DroppedByTheDevice",
          {{0, PRINTER_STATUS_PAPER_OUT}, {30000, 0}},
          {{1000, -1, {{1000, PRINTING, 0, 3000}}, 55}},
          E::Trouble,
          {"the printer reported paper_out, then went Ready with nothing moving for 90s. The device dropped it (Cancel "
           "pressed on the printer?). Removed it from the queue; not recorded as printed (bytes to the device: 3000)."}};
    x.deletes = 1;
    x.endsBy = 121000;
    r.push_back(x);
  }
  return r;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PassTracker : public ::testing::TestWithParam<Row> {};

TEST_P(PassTracker, EndsAsScripted) {
  const Row& row = GetParam();
  const auto realStart = std::chrono::steady_clock::now();
  Fake fake;
  // A printer of each row's own: the undelivered latch outlives a row.
  const std::string name = row.name;
  std::vector<Fake::PrinterState> printer;
  for (const PrinterAt& p : row.printer) printer.push_back(Fake::PrinterState{T0 + p.at, p.status});
  fake.addPrinter(name, printer);

  const std::string token = std::string("token-") + row.name;
  const std::string docName = std::string(kOurDocPrefix) + jobRef(token);
  for (const ScriptedJob& j : row.jobs) {
    Fake::Job job;
    job.printer = name;
    job.document = j.otherToken.empty() ? docName : std::string(kOurDocPrefix) + jobRef(j.otherToken);
    job.jobId = j.id;
    job.endState = row.endState;
    job.endText = row.endText;
    job.appearsAtMs = T0 + j.appears;
    job.leavesAtMs = j.leaves < 0 ? -1 : T0 + j.leaves;
    for (const Look& l : j.looks) job.timeline.push_back(Fake::JobState{T0 + l.at, l.status, l.pages, 0, l.bytes});
    fake.addJob(job);
  }

  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(T0);
  PrintSpooler spooler;
  if (row.refuseCancel) fake.refuse(Fake::Op::SetJob, 0x0502, -1, name);
  bool silenced = false;
  clock.onSleep([&](int64_t now) {
    if (row.stopAt >= 0 && now >= T0 + row.stopAt) spooler.stopTracking();
    if (row.silentAt >= 0 && !silenced && now >= T0 + row.silentAt) {
      silenced = true;
      fake.refuse(Fake::Op::EnumJobs, 0x0502, row.silentLooks, name);
      fake.refuse(Fake::Op::GetPrinter, 0x0502, row.silentLooks < 0 ? -1 : row.silentLooks / 5, name);
    }
  });
  PrintJob job;
  job.id = job.token = token;
  job.status = "PRINTING";
  job.pages = row.pages;
  auto plan = row.passes > 1 ? std::make_shared<SpoolPassPlan>(row.passes) : nullptr;
  if (plan) plan->startNextPass();
  SpoolerEvidence evidence;
  SpoolJobWatch watch;
  uint32_t jobId = 0;
  const E ending = spooler.trackWindowsSpoolerJob(
      job, name, nullptr, 1, &evidence, row.earlier, &jobId, plan.get(),
      row.pass, &watch);

  EXPECT_EQ(spoolPassEndingName(ending), std::string(spoolPassEndingName(row.want)));
  for (const std::string& line : row.lines) EXPECT_GT(log.count(line), 0) << "missing: " << line;
  for (const std::string& line : row.absent) EXPECT_EQ(log.count(line), 0) << "unexpected: " << line;
  EXPECT_EQ(static_cast<int>(fake.deletedJobs().size()), row.deletes);
  EXPECT_EQ(fake.purges(name), row.purges);
  EXPECT_EQ(evidence.purged, row.purgedEvidence);
  EXPECT_EQ(job.mayStillPrint, row.mayStillPrint);
  EXPECT_EQ(undeliveredLatchBlocks(name, PortDevicePresence::Absent, clock.now()), row.latched);
  if (row.wantJobId) {
    EXPECT_EQ(jobId, row.wantJobId);
  }
  if (row.endsBy >= 0) {
    EXPECT_LE(clock.now(), T0 + row.endsBy);
  }
  EXPECT_EQ(fake.openHandles(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Scripted, PassTracker, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(PassTracker, PrinterThatCannotBeOpenedIsUnwatched) {
  Fake fake;
  spooler_clock::ScriptedClock clock(T0);
  PrintSpooler spooler;
  PrintJob job;
  job.id = job.token = "unwatched";
  EXPECT_EQ(spooler.trackWindowsSpoolerJob(job, "missing", nullptr, 1, nullptr, {}, nullptr, nullptr, 0, nullptr),
            E::Unwatched);
  fake.addPrinter("p");
  fake.refuse(Fake::Op::Open, 0x0503, 1, "p");
  EXPECT_EQ(spooler.trackWindowsSpoolerJob(job, "p", nullptr, 1, nullptr, {}, nullptr, nullptr, 0, nullptr),
            E::Unwatched);
  EXPECT_EQ(clock.now(), T0);
}

TEST(PassTracker, TheDisplayWordsAndThePrinterFollowTheQueue) {
  // Paper out while printing, cleared; the words published follow it and the
  // settle publishes once with settling set.
  Fake fake;
  fake.addPrinter("p", {Fake::PrinterState{T0 + 2000, PRINTER_STATUS_PAPER_OUT}, Fake::PrinterState{T0 + 6000, 0}});
  const std::string token = "words";
  Fake::Job j;
  j.printer = "p";
  j.document = std::string(kOurDocPrefix) + jobRef(token);
  j.appearsAtMs = T0 + 500;
  j.leavesAtMs = T0 + 10000;
  j.timeline = {Fake::JobState{T0 + 500, PRINTING, 1, 0, -1}, Fake::JobState{T0 + 9000, DONE, 2, 0, -1}};
  fake.addJob(j);
  spooler_clock::ScriptedClock clock(T0);
  PrintSpooler spooler;
  PrintJob job;
  job.id = job.token = token;
  job.pages = 2;
  std::vector<PrintJob> published;
  EXPECT_EQ(spooler.trackWindowsSpoolerJob(job, "p", [&](const PrintJob& p) { published.push_back(p); }, 1, nullptr,
                                           {}, nullptr, nullptr, 0, nullptr),
            E::Printed);
  std::vector<std::string> words;
  int settling = 0;
  for (const PrintJob& p : published) {
    if (words.empty() || words.back() != p.status) words.push_back(p.status);
    settling += p.settling ? 1 : 0;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"PRINTING", "PAPER_OUT", "PRINTING"}));
  EXPECT_EQ(settling, 1);
  EXPECT_EQ(job.pagesPrinted, 2);
}

}  // namespace
