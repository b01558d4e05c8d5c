/*
 * Tests the journal of job reports: a file with one JSON object per line, which the node fills as
 * jobs finish and empties in batches of up to twenty to the service. Reports enter through
 * reportJobCompleted or journalJob. flushJobJournal reads the head of the file, sends the whole
 * lines under the shop they belong to, and moves the head once the service has accepted them.
 * Damaged lines go to a file beside it. The plain tests check the line and batch rules, the
 * fixture drives a node against a test service, and the last ones cut writers short with a full
 * disk or SIGKILL.
 */
#include "core/report_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/printer_node_app.h"
#include "jobs/order_number.h"
#include "foundation/json_reader.h"
#include "platform/file_sync.h"
#include "support/child_run.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/node_test_access.h"
#include "support/outbox_file.h"
#include "support/service_node.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using Lines = std::vector<std::string>;
using Report = PrinterNodeApp::JobReport;

// The smallest line that counts as whole. The number makes each line distinct, so a test can tell
// which lines went and in what order.
std::string lineNo(int n) { return "{\"jobId\":\"#TRK-" + std::to_string(n) + "\"}"; }

// Equal lines are taken out by count, not all at once: removing A and C from A, B, A, C leaves B,
// A. Matching by value alone would also lose the second A, which was not sent.
TEST(RemoveSentLines, EachSentLineRemovesTheFirstEqualOne) {
  struct Case {
    Lines lines, sent, left;
  } cases[] = {
      {{"A", "B", "A", "C"}, {"A", "C"}, {"B", "A"}},
      {{"A", "B"}, {}, {"A", "B"}},
      {{"X", "X", "X"}, {"X", "X"}, {"X"}},
      {{"A", "N"}, {"A", "A"}, {"N"}},  // sent twice, held once: nothing more goes
  };
  for (const Case& c : cases) {
    Lines lines = c.lines;
    removeSentLines(lines, c.sent);
    EXPECT_EQ(lines, c.left);
  }
}

// A completed job counts pages times copies, so 3 x 2 gives 6, and negative pages give 0. A failed
// job reports its own pagesOut, with values such as -2 and -5 becoming -1. A given outcome word
// wins over the one derived from the reason.
TEST(JobReportRules, PagesOutAndTheFailedOutcomeWord) {
  struct Case {
    bool failed;
    int pages, copies, pagesOut;
    const char* reason;
    const char* outcome;
    int wantPages;
    const char* wantWord;
  } cases[] = {
      {false, 3, 2, -2, "", "", 6, nullptr},
      {false, -4, 0, -2, "", "", 0, nullptr},
      {true, 3, 2, -2, "ticket_refused", "", -1, "unknown"},
      {true, 3, 2, -5, "paper_jam", "", -1, "jammed"},
      {true, 3, 2, 4, "render_failed", "", 4, "render_failed"},
      {true, 1, 1, 0, "paper_jam", "spooler_discarded", 0, "spooler_discarded"},
  };
  for (const Case& c : cases) {
    Report r;
    r.failed = c.failed;
    r.pages = c.pages;
    r.copies = c.copies;
    r.pagesOut = c.pagesOut;
    r.reason = c.reason;
    r.outcome = c.outcome;
    EXPECT_EQ(reportedPagesOut(r), c.wantPages) << c.reason << " " << c.pagesOut;
    // A null word marks the completed jobs, for which no failure word is checked.
    if (c.wantWord) {
      EXPECT_EQ(failedOutcomeWord(r), c.wantWord) << c.reason;
    }
  }
}

TEST(JobReportRules, TheLineIsTheBodyLessItsShopcode) {
  // Each field is set to something the line has to correct or escape: the quote in the token is
  // escaped, pages go from -1 to 0, copies from 0 to 1, and the 50-letter reason is cut to 40.
  // With both failed and refunded set, the status is refunded.
  Report r;
  r.token = "#TRK-\"9";
  r.pages = -1;
  r.copies = 0;
  r.color = true;
  r.failed = true;
  r.refunded = true;
  r.reason = std::string(50, 'r');
  r.durationMs = 1234;
  const std::string line = jobReportLine(r, "relay");
  EXPECT_EQ(line, "{\"jobId\":\"#TRK-\\\"9\",\"pages\":0,\"copies\":1,\"colorMode\":\"color\",\"duplex\":false,"
                  "\"status\":\"refunded\",\"reason\":\"" +
                      std::string(40, 'r') + "\",\"transport\":\"relay\",\"durationMs\":1234}");
  // The shop is put in front when the body is made, in place of the line's opening brace. The
  // journal line itself therefore does not say whose it is.
  EXPECT_EQ(jobReportBody("o1", line), "{\"shopcode\":\"o1\"," + line.substr(1));
  // A completed job leaves out its reason even when one is set, and an empty transport and an
  // unset duration add no member.
  Report plain;
  plain.token = "t";
  plain.reason = "ignored";
  EXPECT_EQ(jobReportLine(plain, ""),
            "{\"jobId\":\"t\",\"pages\":0,\"copies\":1,\"colorMode\":\"bw\",\"duplex\":false,\"status\":\"completed\"}");
  EXPECT_EQ(journalBatchBody("o1", {lineNo(1), lineNo(2)}),
            "{\"shopcode\":\"o1\",\"jobs\":[" + lineNo(1) + "," + lineNo(2) + "]}");
}

// The base fixture supplies a node, a window and a test service. The service takes JSON commands
// that set how it answers a batch and give back the batch bodies it received.
struct Journal : tw_test::ServiceNodeTest {
  QString path;

  const char* folderName() const override { return "journal"; }
  void SetUp() override {
    tw_test::ServiceNodeTest::SetUp();
    // Has to follow the base SetUp, since the path comes from the node's state folder.
    path = jobJournalPath(node->stateDir());
  }
  void mode(const char* m) {
    // The echoed mode shows that the service took the command. A failed ASSERT leaves just this
    // helper, and the test goes on with the failure recorded.
    ASSERT_TRUE(svc.command(QJsonObject{{"cmd", "jobs_batch_mode"}, {"mode", m}}).contains("mode"));
  }
  // The list grows over the whole test, so a later batch is found by its index or with back().
  Lines bodies() {
    Lines out;
    for (const auto& b : svc.command(QJsonObject{{"cmd", "jobs_batch_bodies"}}).value("bodies").toArray())
      out.push_back(b.toString().toStdString());
    return out;
  }
  // Gives the unsent lines. Sent lines that are still in the file in front of the moved head are
  // not among them.
  Lines journal() {
    Lines out;
    readJournalLines(path, &out);
    return out;
  }
  void journalLines(int from, int to) {
    for (int n = from; n < to; ++n) ASSERT_TRUE(node->journalJob(lineNo(n)));
  }
  // A report's own unforced flush may be running: try until one of ours ran.
  void forcedFlushUntil(const std::function<bool()>& done) {
    EXPECT_TRUE(tw_test::waitUntil(
        [&] {
          node->flushJobJournal(true);
          return done();
        },
        5000));
  }
};

TEST_F(Journal, BatchesAreTwentyLinesAndAForcedFlushSendsTheRest) {
  node->activateForTest("o1");
  journalLines(0, 19);
  // Nineteen lines are one short of a batch, so an unforced flush sends nothing; the twentieth
  // line makes it go.
  node->flushJobJournal(false);
  EXPECT_TRUE(bodies().empty());
  journalLines(19, 20);
  node->flushJobJournal(false);
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_TRUE(journal().empty());

  journalLines(100, 145);
  // One call sends one batch, even when forced: of the 45 lines, 100 to 119 go and 25 stay,
  // beginning with 120.
  node->flushJobJournal(true);
  Lines sent20;
  for (int n = 100; n < 120; ++n) sent20.push_back(lineNo(n));
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_EQ(bodies()[1], journalBatchBody("o1", sent20));
  EXPECT_EQ(journal().size(), 25u);
  EXPECT_EQ(journal().front(), lineNo(120));
  // The flag must be down again afterwards, because a flush does not run while another one is
  // marked as running.
  EXPECT_FALSE(NodeTestAccess::journalFlushing(*node).load());
}

TEST_F(Journal, ALineAppendedInFlightIsKeptAndRefusalsTouchNothing) {
  node->activateForTest("o1");
  journalLines(0, 2);
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    // Lines of nothing but white space are no reports: they must neither enter the batch nor
    // survive the rewrite.
    f.write("   \n\n");
  }
  mode("hold");
  std::thread flush([&] { node->flushJobJournal(true); });
  ASSERT_EQ(svc.waitForRequests("/api/node/jobs/batch", 1, 5000).size(), 1u);
  ASSERT_TRUE(node->journalJob(lineNo(7)));
  node->flushJobJournal(true);  // beside the flight: does not run
  // Has to come before the join, as the flushing thread is still waiting for the held answer.
  svc.command(QJsonObject{{"cmd", "jobs_batch_release"}});
  flush.join();
  EXPECT_EQ(bodies(), (Lines{journalBatchBody("o1", {lineNo(0), lineNo(1)})}));
  EXPECT_EQ(journal(), (Lines{lineNo(7)}));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), lineNo(7) + "\n") << "blank lines vanish at the rewrite";

  for (const char* m : {"404", "500"}) {
    tw_test::LogCapture log;
    mode(m);
    // The line leaves the journal on acceptance alone, so after an HTTP error it is still there
    // for the next try.
    node->flushJobJournal(true);
    EXPECT_EQ(log.count(Logger::WARN, std::string("[Ledger] batch of 1 job(s) not accepted: HTTP ") + m), 1);
    EXPECT_EQ(journal(), (Lines{lineNo(7)}));
  }
}

TEST_F(Journal, AJobIsReportedOnceAndARefundFilesNoEvent) {
  node->activateForTest("o1");
  node->noteTransport("#R1", true);
  Report r;
  r.token = "#R1";
  r.pages = 3;
  r.copies = 2;
  node->reportJobCompleted(r);
  // Putting the job back to held shows whether the second report reaches the delivery book, even
  // though it adds no second journal line or event.
  NodeTestAccess::deliveryBook(*node).set("#R1", DeliveryHeld);
  node->reportJobCompleted(r);
  EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get("#R1"), DeliveryDone) << "the book learns it both times";

  Report refund;
  refund.token = "#R2";
  refund.failed = true;
  refund.refunded = true;
  refund.reason = "paper_jam";
  node->reportJobCompleted(refund);
  EXPECT_EQ(NodeTestAccess::deliveryBook(*node).get("#R2"), DeliveryFailed);

  EXPECT_EQ(tw_test::outboxFileEvents(*node), (Lines{"finished #R1 {\"pagesOut\":6}"}));
  // Two lines are too few for the unforced flush that a report starts, so both are still in the
  // file.
  const Lines lines = journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], jobReportLine(r, "relay"));
  EXPECT_NE(lines[1].find("\"status\":\"refunded\",\"reason\":\"paper_jam\""), std::string::npos) << lines[1];
  EXPECT_FALSE(NodeTestAccess::relayTransportNoted(*node, "#R1")) << "the note is used up";

  tw_test::LogCapture log;
  // Without a token there is nothing to file the report under, so it ends in a warning.
  node->reportJobCompleted(Report{});
  EXPECT_EQ(log.count(Logger::WARN, "[Ledger] a job finished with no token; it cannot be recorded"), 1);
}

TEST_F(Journal, AReportWhileSignedOutGoesOnlyToItsOutlet) {
  node->activateForTest("o1");
  node->deactivate(InactiveReason::signed_out);
  tw_test::LogCapture log;
  Report r;
  r.token = "#OUT-1";
  r.failed = true;
  node->reportJobCompleted(r);
  EXPECT_EQ(log.count(Logger::INFO, "[Ledger] job " + jobRef(QStringLiteral("#OUT-1")).toStdString() +
                                        " kept in the journal: this printer is not signed in, so it is sent after "
                                        "the next sign-in to the same shop"),
            1);
  ASSERT_EQ(journal().size(), 1u);
  // The stamp names the shop the waiting lines belong to. It stays o1 after the sign-out, and the
  // next sign-in is compared with it.
  EXPECT_EQ(node->journalStampNow(), "o1");

  node->activateForTest("o2");
  // The report's own flush may still be running and make one of these calls do nothing, so several
  // are made before the absence of a batch means anything.
  for (int i = 0; i < 5; ++i) node->flushJobJournal(true);
  EXPECT_TRUE(bodies().empty());
  node->activateForTest("o1");
  forcedFlushUntil([&] { return !bodies().empty(); });
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0].rfind("{\"shopcode\":\"o1\",\"jobs\":[{\"jobId\":\"#OUT-1\"", 0), 0u) << bodies()[0];
  EXPECT_TRUE(journal().empty());
}

// Which shop the waiting reports and events belong to lives beside them: a
// settings file set aside (damaged) and a sign-in to another shop send
// nothing of the first shop as the second's.
TEST_F(Journal, RecordsStayWithTheirShopWhenTheSettingsAreSetAside) {
  node->activateForTest("SHOP1");
  journalLines(0, 10);
  for (int n = 0; n < 30; ++n) node->reportJobStarted("#EV-" + std::to_string(n));
  ASSERT_EQ(node->jobOutbox()->pendingCount(), 30u);
  const QString folder = node->stateDir();
  node->stop();
  // The first node is destroyed before the settings are moved, so that it cannot write them again
  // and the second node has the folder to itself.
  node.reset();
  ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/node.ini"), folder + QStringLiteral("/node.ini.damaged-1")));

  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  // The real test service is used here, so a batch or event wrongly sent for SHOP2 would show up
  // among its requests.
  c.apiUrl = svc.baseUrl();
  node = std::make_unique<PrinterNodeApp>(c, folder);
  node->setMainWindow(&window);
  EXPECT_EQ(node->journalStampNow(), "SHOP1");
  EXPECT_EQ(node->outboxStampNow(), "SHOP1");
  node->activateForTest("SHOP2");
  node->flushJobJournal(true);
  // The outbox is flushed as well, because events wait apart from reports and carry a stamp of
  // their own.
  node->jobOutbox()->flushOnce();
  for (const auto& r : svc.requests()) {
    EXPECT_NE(r.path, "/api/node/jobs/batch");
    EXPECT_NE(r.path, "/api/node/jobs/events");
  }
  EXPECT_EQ(journal().size(), 10u);
  EXPECT_EQ(node->jobOutbox()->pendingCount(), 30u);
  std::string refusal;
  EXPECT_TRUE(node->signOut(&refusal)) << "another shop's records do not hold this shop's sign-out: " << refusal;

  // Under their own shop they go, as that shop's.
  node->activateForTest("SHOP1");
  forcedFlushUntil([&] { return !bodies().empty(); });
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0].rfind("{\"shopcode\":\"SHOP1\",\"jobs\":[", 0), 0u) << bodies()[0];
  node->jobOutbox()->flushOnce();
  // Ends up with the verdict on the newest events request, and stays false if none was made.
  bool sentAsShop1 = false;
  for (const auto& r : svc.requests())
    if (r.path == "/api/node/jobs/events") sentAsShop1 = r.body.find("\"shopcode\":\"SHOP1\"") != std::string::npos;
  EXPECT_TRUE(sentAsShop1);
}

// A folder where the journal or the outbox should be keeps nothing: the start
// says so for each.
TEST(DurableFilesAtStart, AFolderInPlaceOfTheJournalOrTheOutboxIsLogged) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("folder-in-place"));
  const QString journal = jobJournalPath(dir);
  const QString outbox = dir + QStringLiteral("/job_outbox.jsonl");
  ASSERT_TRUE(QDir().mkpath(journal));
  ASSERT_TRUE(QDir().mkpath(outbox));
  // The capture has to exist before the node, as both lines are written while the node is
  // constructed.
  tw_test::LogCapture log;
  PrinterNodeApp node(NodeTestAccess::nowhereConfig(), dir);
  EXPECT_EQ(log.count(Logger::ERROR, "[Ledger] the job journal at " + journal.toStdString() +
                                         " is a folder, not a file: job reports cannot be kept until it is moved away"),
            1);
  EXPECT_EQ(log.count(Logger::ERROR, "[Outbox] the job outbox at " + outbox.toStdString() +
                                         " is a folder, not a file: job events are held in memory only until it is "
                                         "moved away"),
            1);
}

TEST_F(Journal, ACutLineIsSetAsideSoTheRestGoesAndSignOutSucceeds) {
  node->activateForTest("o1");
  ASSERT_TRUE(node->journalJob("{\"jobId\":\"#CUT\",\"pag"));
  journalLines(0, 20);
  tw_test::LogCapture log;
  node->flushJobJournal(false);
  Lines sent;
  for (int n = 0; n < 20; ++n) sent.push_back(lineNo(n));
  EXPECT_EQ(bodies(), (Lines{journalBatchBody("o1", sent)}));
  EXPECT_TRUE(journal().empty());
  Lines aside;
  readJournalLines(path + QStringLiteral(".damaged"), &aside);
  EXPECT_EQ(aside, (Lines{"{\"jobId\":\"#CUT\",\"pag"}));
  EXPECT_EQ(log.count(Logger::WARN,
                      "[Ledger] set aside 1 damaged line(s) of the job journal; they cannot be sent"),
            1);
  std::string refusal;
  // Sign-out can go through because nothing sendable is left; a damaged line kept in the journal
  // could have held it up for good.
  EXPECT_TRUE(node->signOut(&refusal)) << refusal;
}

TEST_F(Journal, OnlyDamagedLinesAreSetAsideWithoutARequest) {
  node->activateForTest("o1");
  // Valid JSON, but an array and not an object, so it is damaged as a journal line. With nothing
  // else waiting, no empty batch is sent.
  ASSERT_TRUE(node->journalJob("[1,2]"));
  node->flushJobJournal(true);
  EXPECT_TRUE(bodies().empty());
  EXPECT_TRUE(journal().empty());
  std::string refusal;
  EXPECT_TRUE(node->signOut(&refusal)) << refusal;
}

TEST(JournalLines, OnlyAWholeObjectWithDistinctKeysIsWhole) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {lineNo(1), true},
      {"{\"jobId\":\"#TRK-1\",\"pag", false},
      {"[1,2]", false},
      {"{\"jobId\":\"#TRK-1\",\"jobId\":\"#TRK-2\"}", false},
      {"{\"jobId\":\"#TRK-1\",\"pages\":1,\"pa\\u0067es\":2}", false},
      {"\xEF\xBB\xBF" + lineNo(1), false},  // a batch would carry the mark inside its array
      {"{\"jobId\":\"#TRK-1\",\"reason\":\"" + std::string(kJournalLineMax, 'r') + "\"}", false},
      {"{\"jobId\":\"#TRK-1\",\"reason\":\"" + std::string(kJournalLineMax - 30, 'r') + "\"}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(journalLineIsWhole(c.first), c.second) << c.first;
}

// A line no batch can carry (the strict reader's verdict as an element of the
// batch, within the size a batch carries) is set aside; the lines behind it
// go, each once, in a body that is JSON.
TEST_F(Journal, ALineNoBatchCanCarryIsSetAsideAndTheLinesBehindItGo) {
  node->activateForTest("o1");
  // Both lines look like objects at first sight: one has a byte order mark in front, and the other
  // is too long because of its 5000-letter reason.
  const std::string odd[] = {"\xEF\xBB\xBF" + lineNo(900),
                             "{\"jobId\":\"#TRK-901\",\"reason\":\"" + std::string(5000, 'r') + "\"}"};
  int from = 0;
  for (const std::string& line : odd) {
    ASSERT_TRUE(node->journalJob(line));
    // Each round uses twenty new numbers, 0 to 19 and then 20 to 39, so a line sent twice or
    // carried over would show in the comparison.
    journalLines(from, from + 20);
    node->flushJobJournal(false);
    Lines sent;
    for (int n = from; n < from + 20; ++n) sent.push_back(lineNo(n));
    ASSERT_FALSE(bodies().empty());
    EXPECT_EQ(bodies().back(), journalBatchBody("o1", sent)) << line.substr(0, 16);
    QJsonParseError error{};
    // Parsed with the strict reader, because one bad element would make the whole body unreadable
    // and not just its own line.
    json_reader::parse(QByteArray::fromStdString(bodies().back()), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_TRUE(journal().empty());
    Lines aside;
    readJournalLines(path + QStringLiteral(".damaged"), &aside);
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.back(), line);
    from += 20;
  }
  // One body for each round: the odd lines caused no request of their own.
  EXPECT_EQ(bodies().size(), 2u);
}

// The peak resident size of this process, KiB.
long journalPeakKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  // The kernel keeps this mark at the highest value reached, so memory that was freed again before
  // the look still shows. The label is six characters long, and the number is the first word after
  // it. On a system without this file the result is -1.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

// A 40 MB line with no line break at the head is read in pieces, never whole,
// and set aside whole; the 30 lines behind it go, each once.
TEST_F(Journal, AnOverLongLineAtTheHeadIsSetAsideInBoundedMemory) {
  node->activateForTest("o1");
  constexpr int kMiB = 1 << 20;
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray piece(kMiB, 'x');
    piece[0] = '{';
    // Forty pieces of 1 MiB, the first beginning with a brace, form one line of 40 * kMiB bytes.
    // The line break makes it 40 * kMiB + 1, the size expected of the damaged file below.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(f.write(i ? QByteArray(kMiB, 'x') : piece), kMiB);
    f.write("\n");
    for (int n = 0; n < 30; ++n) f.write(QByteArray::fromStdString(lineNo(n)) + '\n');
  }
  // Measured in a child, so that the growth comes from this one read and not from the rest of the
  // test run.
  const tw_test::ChildRun run = tw_test::inChild([&] {
    const long before = tw_test::rssKb();
    JournalHead head;
    // The read stops after the long line: it counts as one damaged line, and no whole line comes
    // with it, although twenty were asked for.
    if (!readJournalHead(path, 20, &head) || head.damaged != 1 || !head.whole.empty()) return 1;
    // The 8 MiB allowed leaves room for buffers but lies far below the 40 MiB that holding the
    // line would take.
    return journalPeakKb() - before < 8 * 1024 ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0) << "1: the head is not the one long line; 2: the line was read whole";

  // The 30 lines need two batches, one of 20 and one of 10, and a flush sends no more than one, so
  // this repeats until both have arrived.
  forcedFlushUntil([&] { return bodies().size() >= 2; });
  Lines first, second;
  for (int n = 0; n < 30; ++n) (n < 20 ? first : second).push_back(lineNo(n));
  EXPECT_EQ(bodies(), (Lines{journalBatchBody("o1", first), journalBatchBody("o1", second)}));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(QFile(path + QStringLiteral(".damaged")).size(), 40 * kMiB + 1) << "the line is kept whole";
}

// Each batch moves a durable head; the file is rewritten only once half of it
// is sent, so a drain costs in proportion to the journal, not a whole
// rewrite for every twenty lines.
TEST_F(Journal, ABatchMovesTheHeadAndOnlyHalfTheFileSentRewritesIt) {
  node->activateForTest("o1");
  journalLines(0, 100);
  const platform::FileStamp start = platform::fileStamp(path.toStdString());
  node->flushJobJournal(false);
  node->flushJobJournal(false);
  // A rewrite puts a new file in place and so changes the inode. With 40 of 100 lines sent it must
  // still be the old file, with just the head moved.
  EXPECT_EQ(platform::fileStamp(path.toStdString()).inode, start.inode) << "the sent lines are not rewritten";
  Lines rest;
  for (int n = 40; n < 100; ++n) rest.push_back(lineNo(n));
  EXPECT_EQ(journal(), rest);
  // The count and the unsent number start at the head as well, so they give 60 although the file
  // still holds all 100 lines.
  EXPECT_EQ(countJournalLines(path), 60u);
  EXPECT_EQ(node->unsentReportsFor("o1"), 60);

  tw_test::LogCapture log;
  // The third batch brings the sent lines to 60 of 100, which is past half, so the 40 left are
  // copied into a new file.
  node->flushJobJournal(false);
  EXPECT_EQ(log.count(Logger::INFO, "[Ledger] batch accepted: 20 job(s) recorded, 40 still queued"), 1);
  EXPECT_NE(platform::fileStamp(path.toStdString()).inode, start.inode) << "over half sent: the rest is copied";
  std::string left;
  for (int n = 60; n < 100; ++n) left += lineNo(n) + "\n";
  EXPECT_EQ(tw_test::readFile(path.toStdString()), left);
  // The head belongs to the old file. Left beside the new one, it would skip lines that have not
  // been sent.
  EXPECT_FALSE(QFile::exists(journalHeadPath(path)));
  ASSERT_EQ(bodies().size(), 3u);
  for (int b = 0; b < 3; ++b) {
    Lines batch;
    for (int n = 20 * b; n < 20 * b + 20; ++n) batch.push_back(lineNo(n));
    EXPECT_EQ(bodies()[b], journalBatchBody("o1", batch)) << b;
  }
}

TEST_F(Journal, ALineCutShortBeforeStaysOnItsOwnAndTheNextReportIsWhole) {
  ASSERT_TRUE(node->journalJob(lineNo(1)));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"jobId\":\"#TR");  // a kill in the middle of an append
  }
  // The fragment has no line break, so the append has to end it first; otherwise the new report
  // would be glued to it and both would be damaged.
  ASSERT_TRUE(node->journalJob(lineNo(2)));
  EXPECT_EQ(journal(), (Lines{lineNo(1), "{\"jobId\":\"#TR", lineNo(2)}));
}

// The child of the full-disk journal test: the state folder is a small tmpfs.
TEST(JournalFullDiskChild, DISABLED_AppendOnAFullDisk) {
  const std::string dir = tw_test::makeTempDir("journal-full");
  ASSERT_EQ(tw_test::mountSmallTmpfs(dir), "");
  NodeConfig c;
  c.signalingUrl = "ws://127.0.0.1:1/api/ws";
  PrinterNodeApp node(c, QString::fromStdString(dir));
  const QString path = jobJournalPath(node.stateDir());
  ASSERT_TRUE(node.journalJob(lineNo(1)));
  // Taken before the disk is full, to compare byte for byte after the failed append.
  const std::string before = tw_test::readFile(path.toStdString());
  const std::string filler = dir + "/filler";
  ASSERT_TRUE(tw_test::fillUp(filler));
  // Longer than the page the file's last line left room in.
  const std::string big = "{\"jobId\":\"#TRK-BIG\",\"reason\":\"" + std::string(6000, 'r') + "\"}";
  tw_test::LogCapture log;
  EXPECT_FALSE(node.journalJob(big));
  EXPECT_EQ(log.count(Logger::WARN, "[Ledger] could not write the job journal at " + path.toStdString() +
                                        " (No space left on device) - this job will be sent once"),
            1);
  EXPECT_EQ(tw_test::readFile(path.toStdString()), before) << "a failed append leaves the file as it was";
  // Makes room again, so the next append can succeed and show whether anything of the long line
  // was left in front of it.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(node.journalJob(lineNo(2)));
  Lines lines;
  ASSERT_TRUE(readJournalLines(path, &lines));
  EXPECT_EQ(lines, (Lines{lineNo(1), lineNo(2)}));
}

TEST(JournalFullDisk, AFailedAppendLeavesNoFragmentForTheNextReport) {
  tw_test::expectChildPasses("JournalFullDiskChild.DISABLED_AppendOnAFullDisk");
}

// A rewrite killed at any moment leaves the old or the new journal, whole.
TEST(JournalRewrite, SurvivesSigkillAtRandomPoints) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("journal-kill"));
  const QString path = dir + QStringLiteral("/pending_jobs.jsonl");
  Lines oldLines, newLines;
  for (int n = 0; n < 2000; ++n) {
    // Old and new lines differ in name and in length, so a mixture of the two journals or a torn
    // one cannot pass for either.
    oldLines.push_back("{\"jobId\":\"#OLD-" + std::to_string(n) + "\",\"pages\":1}");
    newLines.push_back("{\"jobId\":\"#NEW-" + std::to_string(n) + "\",\"pages\":22}");
  }
  ASSERT_TRUE(rewriteJournal(path, oldLines));
  // A fixed seed gives the same row of pauses on each run, but where a kill lands still depends on
  // how fast the child gets on.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(0, 40000);
  for (int trial = 0; trial < 60; ++trial) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has no way out of this loop except the kill, so it does not go on into the test
      // code of its parent.
      for (bool flip = true;; flip = !flip) rewriteJournal(path, flip ? newLines : oldLines);
    }
    usleep(static_cast<useconds_t>(pause(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, so that the bytes belong to one moment.
    waitpid(pid, &status, 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_TRUE(bytes.endsWith('\n')) << "trial " << trial;
    Lines got;
    for (const QByteArray& l : bytes.split('\n'))
      if (!l.isEmpty()) got.push_back(l.toStdString());
    // Either journal is right, since the kill may come before or after the swap. It may also come
    // before the first rewrite, which leaves the file of the trial before.
    ASSERT_TRUE(got == oldLines || got == newLines) << "trial " << trial << ": " << got.size() << " lines";
  }
}

// A drain cut by SIGKILL at any moment loses no line and repeats none but the
// batch in flight (sent, its head not yet moved), which the service ignores:
// each cut leaves the unsent lines a whole suffix of the journal.
TEST(JournalDrain, ACutAtAnyMomentLosesNothingAndRepeatsOnlyTheBatchInFlight) {
  const QString dir = QString::fromStdString(tw_test::makeTempDir("journal-drain-kill"));
  const QString path = dir + QStringLiteral("/pending_jobs.jsonl");
  const std::string sentPath = (dir + QStringLiteral("/sent")).toStdString();
  Lines all;
  for (int n = 0; n < 5000; ++n) all.push_back("{\"jobId\":\"#DRAIN-" + std::to_string(n) + "\",\"pages\":1}");
  ASSERT_TRUE(rewriteJournal(path, all));
  // Plays the sending side in the child, with a file standing for the service. It appends the
  // batch first and moves the head second: the other order would lose the batch if the kill fell
  // in between. It leaves through _exit so that the child runs none of its parent's exit code, and
  // each failure has its own status.
  const auto drain = [&] {
    for (;;) {
      JournalHead head;
      if (!readJournalHead(path, 20, &head) || head.empty()) _exit(0);
      std::string bytes;
      for (const std::string& line : head.whole) bytes += line + "\n";
      if (!platform::appendLine(sentPath, bytes)) _exit(2);  // the service accepted it
      if (!advanceJournalHead(path, head.to)) _exit(3);
    }
  };
  std::size_t got = 0;  // lines of all taken by the service, in order
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> pause(0, 30000);
  // Trials 0 to 59 are killed, and the last one runs undisturbed to drain what is left and must
  // exit with 0.
  for (int trial = 0; trial <= 60; ++trial) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) drain();
    int status = 0;
    if (trial < 60) {
      usleep(static_cast<useconds_t>(pause(rng)));
      kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    if (trial == 60) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // What reached the service this time: its whole lines (a kill may cut
    // the last one).
    std::string sent = tw_test::readFile(sentPath);
    // Drops a last line without its line break, and leaves nothing at all if there is no line
    // break.
    sent.resize(sent.rfind('\n') == std::string::npos ? 0 : sent.rfind('\n') + 1);
    // Emptied for each trial, so that the next one shows just what its own child sent.
    ASSERT_TRUE(tw_test::writeFile(sentPath, ""));
    Lines fresh;
    for (const QByteArray& l : QByteArray::fromStdString(sent).split('\n'))
      if (!l.isEmpty()) fresh.push_back(l.toStdString());
    Lines unsent;
    ASSERT_TRUE(readJournalLines(path, &unsent)) << "trial " << trial;
    // The number of lines that have left the journal for good, as the unsent ones must be the end
    // of the full list.
    const std::size_t done = all.size() - unsent.size();
    ASSERT_TRUE(std::equal(unsent.begin(), unsent.end(), all.begin() + static_cast<std::ptrdiff_t>(done)))
        << "trial " << trial << ": the unsent lines are not the journal's tail";
    ASSERT_TRUE(got + fresh.size() <= all.size() &&
                std::equal(fresh.begin(), fresh.end(), all.begin() + static_cast<std::ptrdiff_t>(got)))
        << "trial " << trial << ": a line went twice or out of order";
    // Say 100 lines were done, this child sent 60 more and moved the head over 40 of them. Then
    // done is 140 and 100 + 60 = 160 were received. Fewer than 140 would mean a lost line, and
    // more than 160 would mean more than one batch ahead of the head.
    ASSERT_GE(got + fresh.size(), done) << "trial " << trial << ": a line left the journal unsent";
    ASSERT_LE(got + fresh.size() - done, 20u) << "trial " << trial << ": more than the batch in flight stays";
    got = done;  // the batch in flight goes again; the service ignores it
  }
  EXPECT_EQ(got, all.size());
  EXPECT_FALSE(QFile::exists(journalHeadPath(path)));
}

}  // namespace
