/*
 * Exercises the store that keeps pending job events as one JSON object per line. Most tests write
 * raw bytes to a file in a fresh temporary folder, load it through JobOutbox, then compare the
 * pending events, the file as load() left it and the warnings logged. The parsers are also called
 * directly, both as tests of their own and as the yardstick for what load() keeps. The crash and
 * full-disk cases come in pairs: a DISABLED_ test does the work in a child process, and an enabled
 * test starts that child and judges the outcome.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonDocument>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <unistd.h>

#include "app/job_outbox_selftest.h"
#include "foundation/logger.h"
#include "jobs/job_outbox.h"
#include "support/full_disk.h"
#include "support/kill_child.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}

TEST(JobOutbox, SelfTestPasses) {
  std::vector<std::string> lines;
  std::mutex m;
  // The tap outlives this call and its lambda refers to lines and m, so it has to come off before
  // the test returns. The lock covers lines logged from more than one thread.
  Logger::detail::setTestLineTap(
      [&](Logger::Level, const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        lines.push_back(s);
      },
      Logger::DEBUG);
  EXPECT_EQ(runJobOutboxSelfTest(), 0);
  Logger::detail::setTestLineTap(nullptr, Logger::DEBUG);
  int pass = 0;
  for (auto& l : lines) {
    EXPECT_EQ(l.find("[OutboxSelfTest] FAIL"), std::string::npos) << l;
    // With position 0, rfind can match only at the start, so a line that merely contains the PASS
    // tag adds 0.
    pass += l.rfind("[OutboxSelfTest] PASS ", 0) == 0;
  }
  // A self-test that ran nothing could also return 0, hence a floor on the PASS lines.
  EXPECT_GT(pass, 40);
}

TEST(JobOutbox, LoadRepairsTornAndDuplicateLinesAndWarnsInOrder) {
  std::vector<std::string> warns;
  Logger::detail::setTestLineTap([&](Logger::Level lv, const std::string& s) { if (lv == Logger::WARN) warns.push_back(s); },
                      Logger::DEBUG);
  const QString dir = q(tw_test::makeTempDir("outbox"));
  const QString path = dir + "/job_outbox.jsonl";
  OutboxEvent e{newOutboxEventId(), "#T", "started", 5, {}};
  const QByteArray line = serializeOutboxEvent(e);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Five pieces: an event, the same line again, junk, a second event, and the first ten bytes of
  // the first line with no newline, as an interrupted append leaves it. Two events survive, the
  // repeat goes without a warning, and the junk and the fragment make up the 2 in the message
  // below.
  f.write(line + "\n" + line + "\nnot json\n" + serializeOutboxEvent({newOutboxEventId(), "#T", "lost", 6, {}}) +
          "\n" + line.left(10));
  f.close();
  // Plants a leftover for load() to remove. The check on tempPath() below proves something only
  // while this name is the one tempPath() returns.
  tw_test::writeFile((dir + "/tarnwick_outbox_job_outbox.jsonl.tmp").toStdString(), "stale");
  JobOutbox box(path, nullptr, nullptr);
  EXPECT_EQ(box.load(), 2u);
  ASSERT_EQ(box.pendingCount(), 2u);
  EXPECT_EQ(box.pending()[0].kind, "started") << "of two lines with one id the first wins";
  EXPECT_EQ(box.pending()[1].kind, "lost");
  EXPECT_FALSE(QFile::exists(box.tempPath()));
  Logger::detail::setTestLineTap(nullptr, Logger::DEBUG);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "[Outbox] skipped 2 unreadable line(s) in the job outbox (a write cut short); the rest were kept");
  const std::string after = tw_test::readFile(path.toStdString());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2);
  // The fragment had no newline in the outbox but gets one here, so each damaged piece stays on
  // its own line.
  EXPECT_EQ(tw_test::readFile((path + ".damaged").toStdString()), "not json\n" + line.left(10).toStdString() + "\n")
      << "unreadable lines leave the outbox only once they are kept beside it";
}

// Over its limit the file's newest events are kept; the older lines are
// counted, not read, and the file is cut back. A file longer than one piece
// of the reader comes back line for line.
TEST(JobOutbox, LoadKeepsTheNewestEventsOfALongFile) {
  const QString dir = q(tw_test::makeTempDir("outbox-long"));
  const QString path = dir + "/job_outbox.jsonl";
  std::vector<OutboxEvent> written;
  QByteArray bytes;
  while (bytes.size() < 700 * 1024) {
    // The payload value cycles through 0 to 6, so a read that slipped by one event fails on the
    // payload as well as on the id.
    OutboxEvent e{newOutboxEventId(), "#L" + std::to_string(written.size()), "finished",
                  static_cast<qint64>(written.size()), QJsonObject{{"pagesOut", int(written.size() % 7)}}};
    bytes += serializeOutboxEvent(e) + "\n\n";  // blank lines between
    written.push_back(e);
  }
  // The first limit leaves room for five more events, so nothing is dropped; the second is far
  // below the several thousand events that 700 KiB holds.
  for (const std::size_t limit : {written.size() + 5, std::size_t(1000)}) {
    tw_test::writeFile(path.toStdString(), bytes.toStdString());
    tw_test::LogCapture log;
    JobOutbox::Options o;
    o.maxEvents = limit;
    JobOutbox box(path, nullptr, nullptr, o);
    // load() returns how many events the file held, not how many were kept; blank lines add
    // nothing to the count.
    EXPECT_EQ(box.load(), written.size());
    const auto events = box.pending();
    const std::size_t kept = std::min(limit, written.size());
    ASSERT_EQ(events.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      // Lines the kept events up with the tail of what was written: with 7000 written and 1000
      // kept, events[0] must be written[6000].
      const OutboxEvent& w = written[written.size() - kept + i];
      ASSERT_EQ(events[i].eventId, w.eventId) << i;
      ASSERT_EQ(events[i].payload, w.payload) << i;
    }
    const std::string dropped = "[Outbox] the job outbox was over its limit; dropped the oldest " +
                                std::to_string(written.size() - kept) + " event(s)";
    EXPECT_EQ(log.count(Logger::WARN, dropped), kept < written.size() ? 1 : 0);
    const std::string after = tw_test::readFile(path.toStdString());
    if (kept < written.size()) { EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), long(kept)); }
  }
}

TEST(JobOutbox, ParseLineRejectsBadEnvelopes) {
  // Each entry breaks one rule: upper-case hex in the id, an id of 31 digits, an empty token, a
  // capital in the kind, a time given as text, and an array in place of an object.
  const char* bad[] = {
      R"({"eventId":"0123456789ABCDEF0123456789abcdef","token":"t","kind":"lost","at":1})",
      R"({"eventId":"0123456789abcdef0123456789abcde","token":"t","kind":"lost","at":1})",
      R"({"eventId":"0123456789abcdef0123456789abcdef","token":"","kind":"lost","at":1})",
      R"({"eventId":"0123456789abcdef0123456789abcdef","token":"t","kind":"Lost","at":1})",
      R"({"eventId":"0123456789abcdef0123456789abcdef","token":"t","kind":"lost","at":"1"})",
      R"(["eventId"])",
  };
  for (const char* l : bad) EXPECT_FALSE(parseOutboxEventLine(l, nullptr)) << l;
  // The rest of this envelope is well formed, so only the token's 129 characters can get it
  // refused.
  const std::string longTok(129, 'x');
  EXPECT_FALSE(parseOutboxEventLine(
      QByteArray(R"({"eventId":"0123456789abcdef0123456789abcdef","kind":"lost","at":1,"token":")") +
          longTok.c_str() + "\"}",
      nullptr));
  OutboxEvent e;
  // Spaces around the object are tolerated, and the fractional time is cut toward zero: -7.9 gives
  // -7, where rounding down would give -8. The payload keeps pagesOut but not eventIdX, so unknown
  // keys are not all carried over.
  ASSERT_TRUE(parseOutboxEventLine(
      R"(  {"eventId":"0123456789abcdef0123456789abcdef","token":"t","kind":"finished","at":-7.9,"pagesOut":2,"eventIdX":1}  )",
      &e));
  EXPECT_EQ(e.at, -7);
  EXPECT_EQ(e.payload, (QJsonObject{{"pagesOut", 2}}));
}

// Child half of the crash test: enqueues events in a loop and records each
// returned id, until killed.
TEST(JobOutboxCrash, DISABLED_EnqueueLoopChild) {
  const char* progress = std::getenv("TW_OUTBOX_PROGRESS");
  const char* path = std::getenv("TW_OUTBOX_PATH");
  ASSERT_TRUE(progress && path);
  JobOutbox box(path, nullptr, nullptr);
  // The parent hands every child the same outbox path, so this load takes in, and repairs, what
  // the previously killed child left.
  box.load();
  int fd = open(progress, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (int i = 0;; ++i) {
    // The id is recorded only after enqueue() has returned. A kill between the two leaves an event
    // the parent never hears of, which it accepts; the reverse order would report losses that
    // never happened.
    const std::string id = box.enqueue("#C" + std::to_string(i), "received", QJsonObject{{"pages", i}}, 0);
    const std::string line = id + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return;
  }
}

TEST(JobOutboxCrash, KilledWhileAppendingLosesNothingReturned) {
  const std::string dir = tw_test::makeTempDir("outboxcrash");
  const std::string path = dir + "/job_outbox.jsonl";
  std::mt19937 rng(777);
  // Gathers ids over all trials, so an event confirmed in trial 0 must still be in the file after
  // trial 49, through every reload in between.
  std::set<std::string> confirmed;
  int killed = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const std::string progress = dir + "/progress" + std::to_string(trial);
    killed += tw_test::runSelfAndKill(
        {"--gtest_also_run_disabled_tests", "--gtest_filter=JobOutboxCrash.DISABLED_EnqueueLoopChild"},
        {"TW_OUTBOX_PROGRESS=" + progress, "TW_OUTBOX_PATH=" + path}, progress,
        std::uniform_int_distribution<int>(0, 20)(rng));
    const std::string done = tw_test::readFile(progress);
    size_t start = 0;
    // Takes only ids that end in a newline; a progress line cut off by the kill is not counted as
    // confirmed.
    for (size_t nl; (nl = done.find('\n', start)) != std::string::npos; start = nl + 1)
      confirmed.insert(done.substr(start, nl - start));
    std::size_t unreadable = 0;
    // Parses the bytes directly instead of loading a JobOutbox, which would repair the file before
    // the next child gets to see it.
    const auto events = parseOutboxFile(QByteArray::fromStdString(tw_test::readFile(path)), &unreadable);
    std::set<std::string> ids;
    for (const OutboxEvent& e : events) {
      ASSERT_TRUE(ids.insert(e.eventId).second) << "duplicate event";
      ASSERT_EQ(e.kind, "received");
      ASSERT_TRUE(e.payload.contains("pages"));
    }
    EXPECT_LE(unreadable, 1u) << "only a torn last line may be unreadable";
    for (const std::string& id : confirmed) ASSERT_TRUE(ids.count(id)) << "lost a returned event in trial " << trial;
  }
  // Without these floors the test could pass on children that ended by themselves or died before
  // storing anything.
  EXPECT_GE(killed, 45);
  EXPECT_GE(confirmed.size(), 100u);
}

namespace {

// The fixture's repeated key, and the same pair spliced into a document a
// reader would otherwise accept.
QByteArray hostileFixture() {
  return QByteArray::fromStdString(tw_test::readFile(tw_test::dataFile("hostile/json_duplicate_key.json"))).trimmed();
}
// Puts the repeated pair first and drops the object's own opening brace, so {"x":1} becomes
// {"a":[1],"a":2,"x":1}. The object must start with its brace and have at least one key, or the
// result is not valid JSON.
QByteArray withRepeatedKey(const QByteArray& acceptedObject) {
  const QByteArray f = hostileFixture();
  const QByteArray pair = f.mid(f.indexOf("\"a\""), f.lastIndexOf('}') - f.indexOf("\"a\""));  // "a":[1],"a":2
  return QByteArray("{") + pair + "," + acceptedObject.mid(1);
}

}  // namespace

TEST(JobOutboxJson, EveryReaderRefusesARepeatedKey) {
  const QByteArray fixture = hostileFixture();
  // Pins the fixture's text, because withRepeatedKey() cuts its pair out by position.
  ASSERT_EQ(fixture, QByteArray(R"({"jobs":[],"a":[1],"a":2})"));
  std::vector<ServerOpenJob> jobs;
  // Each reader is first shown to accept the clean document, so the refusal that follows can only
  // come from the repeated key.
  EXPECT_TRUE(parseOpenJobsResponse(R"({"jobs":[]})", &jobs));
  EXPECT_FALSE(parseOpenJobsResponse(fixture, &jobs));

  const QByteArray results = R"({"results":[{"eventId":"e1","applied":true}]})";
  EXPECT_TRUE(parseOutboxResponse(results).ok);
  EXPECT_FALSE(parseOutboxResponse(withRepeatedKey(results)).ok);
  EXPECT_FALSE(parseOutboxResponse(fixture).ok);
  // A 200 status does not make up for a body that is refused.
  EXPECT_FALSE(outboxResultFromHttp(200, true, withRepeatedKey(results), nullptr).ok);

  const QByteArray line = R"({"eventId":"0123456789abcdef0123456789abcdef","token":"t","kind":"lost","at":1})";
  EXPECT_TRUE(parseOutboxEventLine(line, nullptr));
  EXPECT_FALSE(parseOutboxEventLine(withRepeatedKey(line), nullptr));
  std::size_t unreadable = 0;
  EXPECT_EQ(parseOutboxFile(line + "\n" + withRepeatedKey(line) + "\n" + fixture + "\n", &unreadable).size(), 1u);
  EXPECT_EQ(unreadable, 2u);

  const std::string journal = tw_test::makeTempDir("journal") + "/legacy.jsonl";
  ASSERT_TRUE(tw_test::writeFile(journal, "{\"token\":\"t1\"}\n" + fixture.toStdString() + "\n"));
  EXPECT_EQ(readLegacyJobJournal(q(journal), &unreadable), (std::vector<std::string>{"{\"token\":\"t1\"}"}));
  // The variable still held 2 from the call above, so the reader must set the count, not add to
  // it.
  EXPECT_EQ(unreadable, 1u);
}

// Qt 5.15 leaks about 9 MiB a parse of such a reply; refused before Qt parses
// it, a hundred of them leave the resident size where it was.
TEST(JobOutboxJson, LargeRepeatedKeyReplyLeavesMemoryFlat) {
  // Each repeat is eight bytes, so 800 KiB holds a little over 100,000 of them. The closing pair
  // keeps the syntax valid, leaving the repeated key as the only fault.
  QByteArray reply = "{\"jobs\":[],";
  while (reply.size() < 800 * 1024) reply += "\"a\":[1],";
  reply += "\"a\":2}";
  std::vector<ServerOpenJob> jobs;
  // Runs before the first measurement so that one-time allocations are not taken for growth; it is
  // also the extra one in the 101 refusals.
  int refused = !parseOpenJobsResponse(reply, &jobs);  // warm-up
  const long before = tw_test::rssKb();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 100; ++i) refused += !parseOpenJobsResponse(reply, &jobs);
  const long grownKb = tw_test::rssKb() - before;
  EXPECT_LT(grownKb, 8 * 1024) << "resident size grew by " << grownKb << " KiB over 100 parses";
  EXPECT_EQ(refused, 101);
}

TEST(JobOutbox, AnOversizedFileIsReadFromItsNewestPartWithAWarning) {
  const QString dir = q(tw_test::makeTempDir("outbox-huge"));
  const QString path = dir + "/job_outbox.jsonl";
  QByteArray old;
  while (old.size() < 17 * 1024 * 1024) old += serializeOutboxEvent({newOutboxEventId(), "#OLD", "lost", 1, {}}) + "\n";
  QByteArray newest;
  for (int i = 0; i < 3; ++i) newest += serializeOutboxEvent({newOutboxEventId(), "#NEW", "started", 2 + i, {}}) + "\n";
  tw_test::writeFile(path.toStdString(), (old + newest).toStdString());
  tw_test::LogCapture log;
  JobOutbox box(path, nullptr, nullptr);
  box.load();
  const auto events = box.pending();
  // No Options are passed, so 20000 is the default limit; the newest 16 MB holds far more lines
  // than that.
  ASSERT_EQ(events.size(), 20000u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[events.size() - 3 + i].at, 2 + i);
  EXPECT_EQ(log.count(Logger::WARN, "is over 16 MB; read only its newest 16 MB"), 1);
  EXPECT_EQ(log.count(Logger::WARN, "unreadable"), 0) << "the cut lands on a line start";
  EXPECT_LT(QFileInfo(path).size(), 16 * 1024 * 1024);
}

// The child of the full-disk outbox test: the outbox lies on a small tmpfs.
TEST(JobOutboxFullDiskChild, DISABLED_EnqueueOnAFullDisk) {
  const std::string dir = tw_test::makeTempDir("outbox-full");
  ASSERT_EQ(tw_test::mountSmallTmpfs(dir), "");
  const QString path = q(dir) + "/job_outbox.jsonl";
  {
    // The inner scope destroys this box before a second one opens the same file.
    JobOutbox box(path, nullptr, nullptr);
    box.load();
    bool stored = false;
    // enqueue() returns an id whether or not the event reached the disk; only the stored flag
    // tells the two apart.
    EXPECT_FALSE(box.enqueue("#A", "started", {}, 1, &stored).empty());
    EXPECT_TRUE(stored);
    const std::string before = tw_test::readFile(path.toStdString());
    const std::string filler = dir + "/filler";
    ASSERT_TRUE(tw_test::fillUp(filler));
    // The file's last page takes a few more lines; the first that does not fit fails.
    QJsonObject big{{"reason", QString(128, QLatin1Char('r'))}, {"outcome", QString(128, QLatin1Char('o'))}};
    std::string lastStored = before;
    int n = 0;
    for (; n < 100; ++n) {
      ASSERT_FALSE(box.enqueue("#B" + std::to_string(n), "failed", big, 2, &stored).empty());
      if (!stored) break;
      lastStored = tw_test::readFile(path.toStdString());
    }
    // Proves the loop ended on a failed write and not by running out of tries.
    ASSERT_LT(n, 100);
    EXPECT_EQ(tw_test::readFile(path.toStdString()), lastStored) << "a failed append leaves no fragment";
    EXPECT_FALSE(box.enqueue("#B", "failed", big, 2, &stored).empty());
    EXPECT_FALSE(stored) << "an event held only in memory is not reported as stored";
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_FALSE(box.enqueue("#C", "started", {}, 3, &stored).empty());
    EXPECT_TRUE(stored);
    // One #A, n stored in the loop, the one that ended it, the #B after it, and #C: n + 4.
    EXPECT_EQ(box.pendingCount(), static_cast<std::size_t>(n + 4));
  }
  JobOutbox again(path, nullptr, nullptr);
  EXPECT_GE(again.load(), 4u);
  EXPECT_EQ(again.pending().back().token, "#C");
  // The loop's tokens carry a number, so a bare #B is the event refused while the disk was full.
  // It must come just before #C, in the order of the calls.
  EXPECT_EQ(again.pending()[again.pending().size() - 2].token, "#B") << "what was held in memory reached the file";
}

TEST(JobOutboxFullDisk, AnEventThatCannotBeWrittenSaysSoAndLeavesNoFragment) {
  tw_test::expectChildPasses("JobOutboxFullDiskChild.DISABLED_EnqueueOnAFullDisk");
}

// Two lines with one event id: the earlier is the event's, wherever the
// window of the backward read ends; the load keeps what the whole-file rules
// keep (parseOutboxFile, then the newest of the limit).
TEST(JobOutbox, ARepeatedIdOlderThanTheWindowKeepsTheWholeFileOrder) {
  const QString dir = q(tw_test::makeTempDir("outbox-repeat"));
  const QString path = dir + "/job_outbox.jsonl";
  // The last letter of each token is its key here, so joining those letters spells out which
  // events were kept.
  std::map<char, OutboxEvent> ev;
  for (char c : std::string("abc")) ev[c] = {newOutboxEventId(), std::string("#R") + c, "started", c, {}};
  // In "abca" with a limit of 1, the second a repeats the first and is dropped, leaving a, b, c,
  // of which c is the newest. A backward read that stopped after one line would wrongly keep a.
  struct Case {
    const char* lines;
    std::size_t limit;
    const char* kept;
  } cases[] = {
      {"abca", 1, "c"},
      {"aba", 2, "ab"},
      {"abca", 2, "bc"},
      {"abc", 2, "bc"},  // no repeat: the window alone decides
      {"abcb", 3, "abc"},
  };
  for (const Case& c : cases) {
    QByteArray bytes;
    for (const char* l = c.lines; *l; ++l) bytes += serializeOutboxEvent(ev[*l]) + '\n';
    std::string viaWholeFile;
    const std::vector<OutboxEvent> all = parseOutboxFile(bytes, nullptr);
    for (std::size_t i = all.size() > c.limit ? all.size() - c.limit : 0; i < all.size(); ++i)
      viaWholeFile += all[i].token.back();
    // Checks the table itself against the whole-file rule before load() is held to it.
    ASSERT_EQ(viaWholeFile, c.kept) << c.lines;
    tw_test::writeFile(path.toStdString(), bytes.toStdString());
    JobOutbox::Options o;
    o.maxEvents = c.limit;
    JobOutbox box(path, nullptr, nullptr, o);
    box.load();
    std::string kept;
    for (const OutboxEvent& e : box.pending()) kept += e.token.back();
    EXPECT_EQ(kept, c.kept) << c.lines << " with a window of " << c.limit;
  }
}
