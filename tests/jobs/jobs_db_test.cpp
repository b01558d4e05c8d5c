#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/logger.h"
#include "jobs/job_recovery.h"
#include "jobs/jobs_db.h"
#include "jobs/jobs_db_retention.h"
#include "jobs/order_number.h"
#include "platform/boot_clock.h"
#include "support/kill_child.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using namespace jobs_db_detail;

namespace {

QByteArray rowsJson(const QJsonArray& a) { return QJsonDocument(a).toJson(QJsonDocument::Compact); }

QJsonObject row(const QString& token, const QString& status) {
  QJsonObject o;
  o.insert("token", token);
  o.insert("status", status);
  return o;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

TEST(JobsDbRows, FullRecordRoundTripsAndMinimalRowReadsDefaults) {
  PrintJobRecord r;
  r.token = "#TRK-4242";
  r.fileName = "thesis.pdf";
  r.filePath = "C:/x/received_files/thesis.pdf";
  r.fileSize = 9007199254740000ULL;
  r.receivedAtMs = 1790590509123;
  r.amount = 36.5;
  r.totalPages = 7;
  r.copies = 3;
  r.selectedPages = {5, 1, 3};
  r.paidPaise = 3650;
  r.orderDay = "2026-01-30";
  r.orderSeq = 7;
  r.ticketCode = "JPBWDISQ";
  const QJsonObject o = jobToJson(r);
  const QByteArray text = rowsJson(QJsonArray{o});
  EXPECT_FALSE(text.contains("thesis"));
  EXPECT_FALSE(o.contains("filePath"));
  const PrintJobRecord b = jobFromJson(o);
  EXPECT_EQ(b.fileSize, r.fileSize);
  EXPECT_EQ(b.receivedAtMs, r.receivedAtMs);
  EXPECT_EQ(b.selectedPages, r.selectedPages);
  EXPECT_EQ(b.fileName, "Order 3007, document 1");
  EXPECT_EQ(b.paidPaise, 3650);
  EXPECT_EQ(b.ticketCode, "JPBWDISQ");

  const PrintJobRecord d = jobFromJson(QJsonObject{{"token", "t"}});
  EXPECT_EQ(d.receivedAtMs, 0);
  EXPECT_EQ(d.amount, 10.0);
  EXPECT_EQ(d.totalPages, 1);
  EXPECT_EQ(d.copies, 1);
  EXPECT_EQ(d.colorMode, "Color");
  EXPECT_EQ(d.duplexMode, "Single");
  EXPECT_EQ(d.selectedPagesStr, "All");
}

TEST(JobsDbRows, MalformedStoredValuesFallBackToDefaults) {
  struct Case {
    const char* json;
    const char* what;
  };
  // Each row's odd field must read as its default.
  const Case cases[] = {
      {R"({"token":"t","orderDay":"2026-02-30","orderSeq":7})", "day that does not exist"},
      {R"({"token":"t","orderDay":"2026-01-30","orderSeq":7.5})", "fractional sequence"},
      {R"({"token":"t","orderDay":"2026-01-30","orderSeq":1e12})", "sequence beyond int"},
      {R"({"token":"t","orderDay":"2026-01-30","orderSeq":"7"})", "sequence as text"},
  };
  for (const Case& c : cases) {
    const PrintJobRecord r = jobFromJson(QJsonDocument::fromJson(c.json).object());
    EXPECT_TRUE(r.orderDay.isEmpty()) << c.what;
    EXPECT_EQ(r.orderSeq, 0) << c.what;
  }
  const PrintJobRecord r = jobFromJson(QJsonDocument::fromJson(
      R"({"token":"t","ticketCode":"jpbw-disq","docCheck":"not-a-check","totalPages":2.5,"copies":3e10,)"
      R"("reprintRequests":-4,"printStarted":"true","selectedPages":[1,"x",2.5,4]})").object());
  EXPECT_TRUE(r.ticketCode.isEmpty());
  EXPECT_TRUE(r.docCheck.isEmpty());
  EXPECT_EQ(r.totalPages, 1);
  EXPECT_EQ(r.copies, 1);
  EXPECT_EQ(r.reprintRequests, 0);
  EXPECT_FALSE(r.printStarted);
  EXPECT_EQ(r.selectedPages, (QList<int>{1, 0, 0, 4}));

  PrintJobRecord up;
  up.docCheck = QString(64, 'A');
  EXPECT_FALSE(jobToJson(up).contains("docCheck"));
  const PrintJobRecord p = jobFromJson(QJsonObject{{"printerName", "Epson\r\nL3150"}});
  EXPECT_FALSE(p.printerName.isEmpty());
  EXPECT_FALSE(p.printerName.contains('\n'));
  EXPECT_TRUE(p.printerName.contains(QChar(0xFFFD)));
}

TEST(JobsDbRows, ScrubLabelsOrdersAndReportsNamesOnce) {
  QJsonArray rows;
  for (const char* t : {"#TRK-A", "#TRK-B"}) {
    rows.append(QJsonObject{{"token", t}, {"fileName", "cv.pdf"}, {"orderDay", "2026-01-30"}, {"orderSeq", 7}});
  }
  rows.append(QJsonObject{{"token", "#TRK-C"}, {"fileName", "notes.docx"}});
  rows.append(QJsonObject{{"token", "#TRK-E"}, {"fileName", ""}});
  QStringList names;
  EXPECT_TRUE(scrubStoredNames(&rows, &names));
  EXPECT_EQ(rows[0].toObject()["fileName"].toString(), "Order 3007, document 1");
  EXPECT_EQ(rows[1].toObject()["fileName"].toString(), "Order 3007, document 2");
  EXPECT_EQ(rows[2].toObject()["fileName"].toString(), "Job #TRK-C");
  EXPECT_EQ(rows[3].toObject()["fileName"].toString(), "");
  EXPECT_FALSE(scrubStoredNames(&rows, nullptr));

  QJsonArray old{QJsonObject{{"token", "#TRK-OLD1"},
                             {"fileName", "passport scan.pdf"},
                             {"filePath", "C:/node/received_files/passport scan.pdf"},
                             {"status", "COMPLETED"},
                             {"amount", 12}}};
  names.clear();
  EXPECT_TRUE(scrubStoredNames(&old, &names));
  EXPECT_FALSE(scrubStoredNames(&old, &names));
  EXPECT_EQ(names.count("passport scan.pdf"), 2);  // once from the name, once from the path
  EXPECT_FALSE(rowsJson(old).contains("passport"));
  EXPECT_EQ(old[0].toObject()["amount"].toDouble(), 12);
}

TEST(JobsDbFiles, IndentedReadCompactWriteBackupAndFallback) {
  tw_test::LogCapture log;
  const QString dir = q(tw_test::makeTempDir("jobsfiles"));
  const QString db = dir + "/jobs_db.json";
  ASSERT_TRUE(tw_test::writeFile(db.toStdString(), "[\n  {\n    \"token\": \"#1\", \"status\": \"QUEUED\"\n  }\n]\n"));
  bool ok = false;
  QJsonArray rows = readJobsArray(db, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(rows.size(), 1);
  rows.append(row("#2", "FAILED"));
  ASSERT_TRUE(writeJobsArray(db, rows, ok));
  const std::string primary = tw_test::readFile(db.toStdString());
  EXPECT_EQ(primary.find('\n'), std::string::npos);
  EXPECT_NE(tw_test::readFile((db + ".bak").toStdString()).find("#1"), std::string::npos);
  EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 2);

  // Cut short: the copy is read and the primary reported unreadable.
  tw_test::writeFile(db.toStdString(), primary.substr(0, primary.size() / 2));
  rows = readJobsArray(db, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(rows.size(), 1);
  EXPECT_EQ(log.count("did not parse (a write cut short?)"), 1);
  const std::string copyBefore = tw_test::readFile((db + ".bak").toStdString());
  rows.append(row("#3", "QUEUED"));
  ASSERT_TRUE(writeJobsArray(db, rows, ok));
  EXPECT_EQ(tw_test::readFile((db + ".bak").toStdString()), copyBefore);

  // Primary gone: the copy is read silently.
  QFile::remove(db);
  const int before = log.count("");
  rows = readJobsArray(db, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(rows.size(), 1);
  EXPECT_EQ(log.count(""), before);
}

// A jobs file with a key repeated in a row is unreadable like a torn one:
// the previous good copy is read instead.
TEST(JobsDbFiles, RepeatedKeyReadsAsUnreadable) {
  tw_test::LogCapture log;
  const QString dir = q(tw_test::makeTempDir("jobsdup"));
  const QString db = dir + "/jobs_db.json";
  ASSERT_TRUE(tw_test::writeFile(db.toStdString(), R"([{"token":"#1","status":"QUEUED"}])"));
  ASSERT_TRUE(tw_test::writeFile((db + ".bak").toStdString(), R"([{"token":"#0","status":"QUEUED"}])"));
  QJsonArray rows;
  EXPECT_TRUE(parseJobsFile(db, &rows));
  ASSERT_TRUE(tw_test::writeFile(db.toStdString(),
                                 R"([{"token":"#1","a":[1],"a":2,"status":"QUEUED"}])"));
  EXPECT_FALSE(parseJobsFile(db, &rows));
  bool ok = true;
  rows = readJobsArray(db, &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toObject().value("token").toString(), "#0");
  EXPECT_EQ(log.count("did not parse (a write cut short?)"), 1);
  ASSERT_TRUE(tw_test::writeFile(db.toStdString(), tw_test::readFile(tw_test::dataFile("hostile/json_duplicate_key.json"))));
  EXPECT_FALSE(parseJobsFile(db, &rows));
}

TEST(JobsDbFiles, OldFilesAreScrubbedOnFirstRead) {
  const QString dir = q(tw_test::makeTempDir("jobsscrub"));
  const QString db = dir + "/jobs_db.json";
  const std::string old =
      R"([{"token":"#TRK-OLD1","fileName":"passport scan.pdf","filePath":"C:/n/passport scan.pdf"}])";
  tw_test::writeFile(db.toStdString(), old);
  tw_test::writeFile((db + ".bak").toStdString(), old);
  const QJsonArray rows = readJobsArray(db);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0].toObject()["fileName"].toString(), "Job #TRK-OLD1");
  for (const QString& p : {db, db + ".bak"}) {
    const std::string text = tw_test::readFile(p.toStdString());
    EXPECT_EQ(text.find("passport"), std::string::npos) << p.toStdString();
    EXPECT_NE(text.find("#TRK-OLD1"), std::string::npos) << p.toStdString();
  }
}

// The child half of the crash test: saves jobs in a loop, recording each save
// that returned, until it is killed.
TEST(JobsDbCrash, DISABLED_SaveLoopChild) {
  const char* progress = std::getenv("TW_JOBS_PROGRESS");
  const char* prefix = std::getenv("TW_JOBS_PREFIX");
  ASSERT_TRUE(progress && prefix);
  int fd = open(progress, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (int i = 0;; ++i) {
    PrintJobRecord r;
    r.token = QString("%1-%2").arg(prefix).arg(i);
    r.status = "QUEUED";
    r.fileName = "secret name.pdf";
    saveJob(r);
    const std::string line = r.token.toStdString() + "\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return;
  }
}

TEST(JobsDbCrash, KilledWhileSavingLosesNoReturnedSave) {
  const std::string data = tw_test::makeTempDir("crashdata");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::mt19937 rng(12345);
  std::vector<std::string> confirmed;
  int killed = 0;
  int totalConfirmed = 0;
  int trials = 0;
  // At least 50 kills; on a loaded machine a child saves less before each
  // kill, so more rounds are run until 100 returned saves were checked.
  for (int trial = 0; trial < 50 || (totalConfirmed < 100 && trial < 500); ++trial) {
    ++trials;
    const std::string progress = tw_test::makeTempDir("progress" + std::to_string(trial)) + "/done";
    if (trial % 10 == 0) clearAllJobs();  // keeps the file small so each save stays quick
    if (trial % 10 == 0) confirmed.clear();
    const int delay = std::uniform_int_distribution<int>(0, 25)(rng);
    killed += tw_test::runSelfAndKill(
        {"--gtest_also_run_disabled_tests", "--gtest_filter=JobsDbCrash.DISABLED_SaveLoopChild"},
        {"XDG_DATA_HOME=" + data, "TW_JOBS_PROGRESS=" + progress, "TW_JOBS_PREFIX=#K" + std::to_string(trial)},
        progress, delay);
    const std::string done = tw_test::readFile(progress);
    size_t start = 0;
    while (start < done.size()) {
      size_t nl = done.find('\n', start);
      if (nl == std::string::npos) break;
      confirmed.push_back(done.substr(start, nl - start));
      ++totalConfirmed;
      start = nl + 1;
    }
    resetProcessStateForTest();
    std::set<QString> tokens;
    for (const PrintJobRecord& r : loadJobsQuietly()) {
      tokens.insert(r.token);
      ASSERT_FALSE(r.fileName.contains("secret")) << "a customer file name reached the file";
    }
    for (const std::string& t : confirmed) ASSERT_TRUE(tokens.count(q(t))) << "lost " << t << " in trial " << trial;
  }
  EXPECT_GE(killed * 10, trials * 9) << "most children must be killed mid-run";
  EXPECT_GE(totalConfirmed, 100) << "the children must have saved between the kills";
}

// ---------------------------------------------------------------------------
// The store

TEST(JobsDbStore, SelfTestPasses) {
  tw_test::LogCapture log;
  EXPECT_EQ(runJobsDbSelfTest(), 0);
  EXPECT_EQ(log.count("[JobsDbSelfTest] FAILED"), 0);
  EXPECT_EQ(log.count("[JobsDbSelfTest] a job survives the round trip"), 1);
  EXPECT_FALSE(QFileInfo::exists(jobsDbPath())) << "the self-test must not touch the real database";
}

TEST(JobsDbStore, RetentionEdgesAndRowCap) {
  const qint64 now = 1790590509000, day = 86400000;
  auto r = [&](const char* t, const char* s, qint64 age, const char* refund = "") {
    QJsonObject o = row(t, s);
    if (age >= 0) o.insert("receivedAtMs", double(now - age * day));
    if (*refund) o.insert("refundState", refund);
    return o;
  };
  const QJsonArray rows{r("#drop1", "COMPLETED", 40), r("#drop2", "REFUNDED", 40, "done"),
                        r("#q", "QUEUED", 40),         r("#pay", "AWAITING_PAYMENT", 40),
                        r("#jam", "AWAITING_DECISION", 40), r("#owed", "FAILED", 40, "pending"),
                        r("#owed2", "FAILED", 40, "failed"), r("#recent", "COMPLETED", 2),
                        r("#notime", "COMPLETED", -1),  r("#saving", "COMPLETED", 40),
                        r("#empty", "", 40),            r("#weird", "teleported", 40),
                        r("#Done", "completed", 40, "Pending")};
  std::vector<QString> kept;
  for (const QJsonValue& v : applyJobsRetention(rows, now, "#saving")) kept.push_back(v.toObject()["token"].toString());
  EXPECT_EQ(kept, (std::vector<QString>{"#q", "#pay", "#jam", "#owed", "#owed2", "#recent", "#notime", "#saving",
                                        "#empty", "#weird"}));

  QJsonArray many{r("#Q", "QUEUED", 1)};
  for (int i = 0; i < 2050; ++i) many.append(r(qPrintable(QString("#R%1").arg(i)), "COMPLETED", 1));
  const QJsonArray capped = applyJobsRetention(many, now, QString());
  ASSERT_EQ(capped.size(), 2000);
  EXPECT_EQ(capped[0].toObject()["token"].toString(), "#Q");
  EXPECT_EQ(capped[1].toObject()["token"].toString(), "#R51");
  EXPECT_EQ(capped[1999].toObject()["token"].toString(), "#R2049");
}

TEST(JobsDbStore, SaveMergesNeverUndoingBindingsCountersOrPrintStarted) {
  PrintJobRecord r;
  r.token = "#M";
  r.status = "PRINTING";
  r.fileName = "bank statement.pdf";
  r.reprintRequests = 3;
  r.reprintsPrinted = 1;
  const std::string binding(64, 'e');
  jobControlBook().bind("#M", binding);
  jobDocCheckBook().bind("#M", std::string(64, 'f'));
  saveJob(r);
  r.status = "QUEUED";
  r.reprintRequests = 0;
  r.reprintsPrinted = 0;
  saveJob(r);
  PrintJobRecord back;
  ASSERT_TRUE(findSavedJob("#M", &back));
  EXPECT_TRUE(back.printStarted);
  EXPECT_EQ(back.reprintRequests, 3);
  EXPECT_EQ(back.reprintsPrinted, 1);
  EXPECT_EQ(back.controlHash.toStdString(), binding);
  EXPECT_EQ(back.docCheck, QString(64, 'f'));
  EXPECT_EQ(back.fileName, "Job #M");
  EXPECT_EQ(tw_test::readFile(jobsDbPath().toStdString()).find("bank"), std::string::npos);
  EXPECT_FALSE(findSavedJob("", &back));
}

TEST(JobsDbStore, LoadFixesUpInFlightJobsWithoutChangingTheFile) {
  tw_test::LogCapture log;
  QDir().mkpath(nodeDataDir());
  const QJsonArray rows{row("#P1", "Printing"), row("#S1", "SPOOLED"), row("#J1", "AWAITING_DECISION"),
                        row("#T1", " PRINTING "), row("#Q1", "QUEUED")};
  tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(rows).toStdString());
  std::vector<QString> jams;
  const auto jobs = loadJobs(&jams);
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0].status, "FAILED");
  EXPECT_EQ(jobs[1].status, "FAILED");
  EXPECT_EQ(jobs[2].status, "FAILED");
  EXPECT_EQ(jobs[3].status, " PRINTING ");  // compared upper-cased but not trimmed
  EXPECT_EQ(jams, std::vector<QString>{"#J1"});
  EXPECT_EQ(jobsInterruptedAtRestart(), (std::set<std::string>{"#P1", "#S1"}));
  EXPECT_EQ(log.count("was in flight when the node last stopped; its outcome is unknown \xE2\x80\x94 marking it failed"),
            2);
  EXPECT_EQ(log.count("[Jam] a jam was still waiting"), 1);
  PrintJobRecord raw;
  ASSERT_TRUE(findSavedJob("#P1", &raw));
  EXPECT_EQ(raw.status, "Printing");

  // Later loads fix up again but remember nothing new.
  PrintJobRecord later;
  later.token = "#P2";
  later.status = "PRINTING";
  saveJob(later);
  const int warnings = log.count("was in flight");
  const auto quiet = loadJobsQuietly();
  EXPECT_EQ(quiet.back().status, "FAILED");
  EXPECT_EQ(log.count("was in flight"), warnings);
  EXPECT_EQ(jobsInterruptedAtRestart().count("#P2"), 0u);
}

TEST(JobsDbStore, HookSeesTheCallersRecordAndSurvivesThrowing) {
  int calls = 0;
  PrintJobRecord seen;
  setJobSavedHook([&](const PrintJobRecord& r) {
    ++calls;
    seen = r;
    throw std::runtime_error("listener failed");
  });
  PrintJobRecord r;
  r.token = "#H";
  r.fileName = "holiday.jpg";
  r.owner = "dev-9";
  EXPECT_NO_THROW(saveJob(r));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.fileName, "holiday.jpg");  // the record itself, not the stored row
  EXPECT_EQ(seen.owner, "dev-9");
  EXPECT_TRUE(findSavedJob("#H", nullptr));
  setJobSavedHook(nullptr);
  saveJob(r);
  EXPECT_EQ(calls, 1);
  removeJob("#H");
  EXPECT_FALSE(findSavedJob("#H", nullptr));
}

TEST(JobsDbStore, LegacyDatabaseMovesFromTheWorkingFolderOnce) {
  const std::string legacy = QDir::currentPath().toStdString() + "/received_files/jobs_db.json";
  QDir().mkpath(QDir::currentPath() + "/received_files");
  const std::string bytes = R"([{"token":"#TRK-OLD","status":"COMPLETED"}])";
  tw_test::writeFile(legacy, bytes);
  const QString target = jobsDbPath();
  EXPECT_FALSE(tw_test::fileExists(legacy));
  EXPECT_EQ(tw_test::readFile(target.toStdString()), bytes);
  // A second legacy file later is never moved over the target.
  tw_test::writeFile(legacy, R"([{"token":"#TRK-STALE"}])");
  resetProcessStateForTest();
  jobsDbPath();
  EXPECT_TRUE(tw_test::fileExists(legacy));
  EXPECT_EQ(tw_test::readFile(target.toStdString()), bytes);
}

TEST(JobsDbStore, NothingToMoveCreatesNothing) {
  const QString dir = q(tw_test::makeTempDir("nolegacy"));
  EXPECT_FALSE(migrateLegacyJobsDb({dir + "/a/jobs_db.json", dir + "/empty.json"}, dir + "/t/jobs_db.json"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/t"));
  tw_test::writeFile((dir + "/empty.json").toStdString(), "");
  EXPECT_FALSE(migrateLegacyJobsDb({dir + "/empty.json"}, dir + "/t/jobs_db.json"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/t"));
}

TEST(JobsDbStore, ScrubPurgesLegacyCopiesOfBareNamesOnly) {
  const QString legacy = QDir::currentPath() + "/received_files";
  QDir().mkpath(legacy);
  tw_test::writeFile((legacy + "/payslip.pdf").toStdString(), "private");
  tw_test::writeFile((legacy + "/keep.pdf").toStdString(), "other");
  // The built-in self-test never removes a real copy.
  EXPECT_EQ(runJobsDbSelfTest(), 0);
  EXPECT_TRUE(tw_test::fileExists((legacy + "/payslip.pdf").toStdString()));
  const QString dir = q(tw_test::makeTempDir("purge"));
  tw_test::writeFile((dir + "/jobs_db.json").toStdString(),
                     R"([{"token":"#N","fileName":"payslip.pdf"},{"token":"#M","fileName":"../keep.pdf"}])");
  EXPECT_TRUE(scrubJobsFile(dir + "/jobs_db.json"));
  EXPECT_FALSE(tw_test::fileExists((legacy + "/payslip.pdf").toStdString()));
  EXPECT_TRUE(tw_test::fileExists((legacy + "/keep.pdf").toStdString()));
}

// ---------------------------------------------------------------------------
// Damaged, huge and full-disk files

namespace {

// The files named "<path>.damaged-*" beside path.
QStringList damagedCopiesOf(const QString& path) {
  const QFileInfo fi(path);
  QStringList out;
  for (const QString& name : QDir(fi.absolutePath()).entryList({fi.fileName() + ".damaged-*"}, QDir::Files))
    out << fi.absolutePath() + "/" + name;
  return out;
}

// A fresh data folder for one case, with the store's process state forgotten.
void freshStore(const std::string& name) {
  setenv("XDG_DATA_HOME", tw_test::makeTempDir(name).c_str(), 1);
  resetProcessStateForTest();
  QDir().mkpath(nodeDataDir());
}

}  // namespace

TEST(JobsDbDamaged, AnUnreadableFileIsMovedAsideWithOneErrorBeforeAnythingIsWrittenOverIt) {
  const std::string good = rowsJson(QJsonArray{row("#OLD", "COMPLETED"), row("#OWED", "QUEUED")}).toStdString();
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const std::vector<Bad> bads = {{"half", good.substr(0, good.size() / 2)}, {"empty", ""}, {"garbage", "\x01not json"}};
  enum Copy { NoCopy, BadCopy, GoodCopy };
  for (const Bad& bad : bads) {
    for (Copy copy : {NoCopy, BadCopy, GoodCopy}) {
      SCOPED_TRACE(std::string(bad.name) + " copy " + std::to_string(copy));
      freshStore(std::string("damaged-") + bad.name);
      const QString db = jobsDbPath();
      const QString bak = backupPathFor(db);
      tw_test::writeFile(db.toStdString(), bad.bytes);
      if (copy == BadCopy) tw_test::writeFile(bak.toStdString(), "[{\"token\":");
      if (copy == GoodCopy) tw_test::writeFile(bak.toStdString(), good);
      tw_test::LogCapture log;
      const auto jobs = loadJobs();
      EXPECT_EQ(jobs.size(), copy == GoodCopy ? 2u : 0u);
      const QStringList aside = damagedCopiesOf(db);
      ASSERT_EQ(aside.size(), 1);
      EXPECT_EQ(tw_test::readFile(aside[0].toStdString()), bad.bytes);
      EXPECT_FALSE(QFileInfo::exists(db));
      EXPECT_EQ(log.count(Logger::ERROR, db.toStdString() + " could not be read; moved it aside to " +
                                             aside[0].toStdString()),
                1);
      EXPECT_EQ(damagedCopiesOf(bak).size(), copy == BadCopy ? 1 : 0);
      EXPECT_EQ(log.count(Logger::ERROR, "[JobsDb]"), copy == BadCopy ? 2 : 1);

      PrintJobRecord next;
      next.token = "#NEW";
      next.status = "QUEUED";
      EXPECT_TRUE(saveJob(next));
      EXPECT_EQ(tw_test::readFile(aside[0].toStdString()), bad.bytes) << "the damaged file is never written over";
      EXPECT_EQ(loadJobsQuietly().size(), copy == GoodCopy ? 3u : 1u);
      if (copy == GoodCopy) {
        EXPECT_EQ(tw_test::readFile(bak.toStdString()), good);
      }
    }
  }
}

// Damaged bytes set aside at one load that come back (renamed back, copied
// back) are judged again at the next: one more ERROR and set-aside, and the
// save after it writes over nothing; with nothing back, nothing more is said.
TEST(JobsDbDamaged, DamagedBytesThatComeBackAreSetAsideAgain) {
  const std::string good = rowsJson(QJsonArray{row("#OLD", "COMPLETED")}).toStdString();
  const std::string bad = good.substr(0, good.size() / 2);
  enum Back { NothingBack, RenamedBack, CopiedBack };
  for (Back back : {NothingBack, RenamedBack, CopiedBack}) {
    SCOPED_TRACE(back);
    freshStore("damaged-back-" + std::to_string(back));
    const QString db = jobsDbPath();
    tw_test::writeFile(db.toStdString(), bad);
    tw_test::writeFile(backupPathFor(db).toStdString(), good);
    tw_test::LogCapture log;
    EXPECT_EQ(loadJobsQuietly().size(), 1u);
    const QStringList aside = damagedCopiesOf(db);
    ASSERT_EQ(aside.size(), 1);
    if (back == RenamedBack) {
      ASSERT_TRUE(QFile::rename(aside[0], db));
    }
    if (back == CopiedBack) {
      ASSERT_TRUE(QFile::copy(aside[0], db));
    }
    EXPECT_EQ(loadJobsQuietly().size(), 1u);
    EXPECT_EQ(log.count(Logger::ERROR, "could not be read; moved it aside"), back == NothingBack ? 1 : 2);
    EXPECT_FALSE(QFileInfo::exists(db));
    PrintJobRecord next;
    next.token = "#NEW";
    next.status = "QUEUED";
    EXPECT_TRUE(saveJob(next));
    int kept = 0;
    for (const QString& copy : damagedCopiesOf(db)) kept += tw_test::readFile(copy.toStdString()) == bad;
    EXPECT_EQ(kept, back == CopiedBack ? 2 : 1) << "the damaged bytes are never written over";
    EXPECT_EQ(loadJobsQuietly().size(), 2u);
  }
}

TEST(JobsDbDamaged, AFileFarOverTheCapIsMovedAsideUnread) {
  freshStore("huge");
  const QString db = jobsDbPath();
  {
    QFile f(db);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray pad(1 << 20, ' ');
    f.write("[");
    for (int i = 0; i < 65; ++i) f.write(pad);
    f.write("]");
  }
  tw_test::LogCapture log;
  EXPECT_TRUE(loadJobs().empty());
  ASSERT_EQ(damagedCopiesOf(db).size(), 1);
  EXPECT_EQ(log.count(Logger::ERROR, db.toStdString() + " is larger than 64 MB; moved it aside to "), 1);
}

TEST(JobsDbStore, TheCapAppliesAtLoadAndKeepsEveryPinnedRow) {
  freshStore("cap-at-load");
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QJsonArray rows{row("#PINNED", "QUEUED")};
  for (int i = 0; i < 2050; ++i) {
    QJsonObject o = row(QString("#R%1").arg(i), "COMPLETED");
    o.insert("receivedAtMs", double(now - 1000));
    rows.append(o);
  }
  tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(rows).toStdString());
  const auto jobs = loadJobs();
  ASSERT_EQ(jobs.size(), 2000u);
  EXPECT_EQ(jobs.front().token, "#PINNED");
  EXPECT_EQ(jobs[1].token, "#R51");
  EXPECT_EQ(jobs.back().token, "#R2049");
  EXPECT_FALSE(findSavedJob("#R50", nullptr)) << "what the load left out is gone for the store too";
}

// The store keeps its rows between operations; what it writes must be what
// reading, merging, retention and the label scrub give from the file itself,
// also when the file changes underneath.
TEST(JobsDbStore, SavesWriteWhatTheWholeFileRulesGive) {
  freshStore("save-rules");
  const QString db = jobsDbPath();
  const qint64 now = QDateTime::currentMSecsSinceEpoch(), day = 86400000;
  auto job = [&](const QString& token, const char* status, qint64 ageDays, int seq) {
    PrintJobRecord r;
    r.token = token;
    r.status = status;
    r.fileName = "scan.pdf";
    r.receivedAtMs = now - ageDays * day;
    if (seq > 0) {
      r.orderDay = "2026-01-30";
      r.orderSeq = seq;
    }
    return r;
  };
  // What a save must leave in the file, from the file alone.
  auto expected = [&](const PrintJobRecord& saved) {
    QJsonArray rows;
    EXPECT_TRUE(parseJobsFile(db, &rows) || !QFileInfo::exists(db));
    bool found = false;
    for (int i = 0; i < rows.size(); ++i) {
      const QJsonObject o = rows.at(i).toObject();
      if (o.value("token").toString() != saved.token) continue;
      rows.replace(i, mergeSavedRow(jobToJson(saved), &o));
      found = true;
      break;
    }
    if (!found) rows.append(mergeSavedRow(jobToJson(saved), nullptr));
    rows = applyJobsRetention(rows, QDateTime::currentMSecsSinceEpoch(), saved.token);
    scrubStoredNames(&rows, nullptr);
    return rowsJson(rows);
  };
  const std::vector<PrintJobRecord> saves = {
      job("#A", "COMPLETED", 1, 7), job("#B", "QUEUED", 1, 7),   job("#C", "COMPLETED", 1, 0),
      job("#D", "COMPLETED", 1, 7), job("#B", "PRINTING", 1, 7), job("#A", "COMPLETED", 1, 7)};
  for (const PrintJobRecord& r : saves) {
    const QByteArray want = expected(r);
    ASSERT_TRUE(saveJob(r));
    EXPECT_EQ(QByteArray::fromStdString(tw_test::readFile(db.toStdString())), want) << r.token.toStdString();
  }
  // Another writer's file: an old row of order 7 ahead of the others, and an
  // aged-out row that retention drops, which renumbers order 7's documents.
  QJsonArray outside;
  QJsonObject early = jobToJson(job("#E", "COMPLETED", 1, 7));
  outside.append(early);
  outside.append(jobToJson(job("#AGED", "COMPLETED", 40, 7)));
  QJsonArray current;
  ASSERT_TRUE(parseJobsFile(db, &current));
  for (const QJsonValue& v : current) outside.append(v);
  scrubStoredNames(&outside, nullptr);
  tw_test::writeFile(db.toStdString(), rowsJson(outside).toStdString());
  const PrintJobRecord last = job("#F", "COMPLETED", 0, 7);
  const QByteArray want = expected(last);
  ASSERT_TRUE(saveJob(last));
  EXPECT_EQ(QByteArray::fromStdString(tw_test::readFile(db.toStdString())), want);
  EXPECT_FALSE(want.contains("#AGED"));
  EXPECT_TRUE(want.contains("Order 3007, document 5"));

  removeJob("#E");
  QJsonArray left;
  ASSERT_TRUE(parseJobsFile(db, &left));
  EXPECT_EQ(left.size(), 5);
  // A remove writes the other rows as they were; the next save numbers them.
  EXPECT_EQ(left.at(0).toObject().value("fileName").toString(), "Order 3007, document 2");
  const PrintJobRecord after = job("#G", "COMPLETED", 0, 0);
  const QByteArray numbered = expected(after);
  ASSERT_TRUE(saveJob(after));
  EXPECT_EQ(QByteArray::fromStdString(tw_test::readFile(db.toStdString())), numbered);
  EXPECT_TRUE(numbered.contains("Order 3007, document 1"));
}

// The child of the full-disk save test: the data folder is a small tmpfs.
TEST(JobsDbFullDiskChild, DISABLED_SaveOnAFullDisk) {
  const std::string dir = tw_test::makeTempDir("jobs-full");
  ASSERT_EQ(tw_test::mountSmallTmpfs(dir), "");
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  resetProcessStateForTest();
  PrintJobRecord a;
  a.token = "#A";
  a.status = "QUEUED";
  ASSERT_TRUE(saveJob(a));
  const std::string before = tw_test::readFile(jobsDbPath().toStdString());
  const std::string filler = dir + "/filler";
  ASSERT_TRUE(tw_test::fillUp(filler));
  PrintJobRecord b = a;
  b.token = "#B";
  tw_test::LogCapture log;
  EXPECT_FALSE(saveJob(b));
  EXPECT_EQ(log.countExact(Logger::WARN, "[JobsDb] could not write the jobs database; the previous copy is kept"), 1);
  EXPECT_EQ(tw_test::readFile(jobsDbPath().toStdString()), before) << "the primary stays in place, whole";
  ASSERT_EQ(loadJobsQuietly().size(), 1u);
  EXPECT_FALSE(findSavedJob("#B", nullptr));
  EXPECT_EQ(log.count(Logger::WARN, "did not parse"), 0);
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(saveJob(b));
  EXPECT_EQ(loadJobsQuietly().size(), 2u);
}

TEST(JobsDbFullDisk, AFailedSaveSaysSoAndLeavesThePrimaryReadable) {
  tw_test::expectChildPasses("JobsDbFullDiskChild.DISABLED_SaveOnAFullDisk");
}

// ---------------------------------------------------------------------------
// The row cache against the whole-file rules

namespace {

// What the whole-file rules leave in the file for one operation, from the
// file alone: read (with the label scrub of a read), change, write.
struct WholeFileRules {
  QString db;
  qint64 now = 0;

  QJsonArray readRows() const {
    QJsonArray rows;
    if (!parseJobsFile(db, &rows)) return QJsonArray();
    scrubStoredNames(&rows, nullptr);
    return rows;
  }
  QByteArray fileNow() const { return QByteArray::fromStdString(tw_test::readFile(db.toStdString())); }

  QByteArray afterSave(const PrintJobRecord& saved) const {
    QJsonArray rows = readRows();
    bool found = false;
    for (int i = 0; i < rows.size() && !found; ++i) {
      const QJsonObject o = rows.at(i).toObject();
      if (o.value("token").toString() != saved.token) continue;
      rows.replace(i, mergeSavedRow(jobToJson(saved), &o));
      found = true;
    }
    if (!found) rows.append(mergeSavedRow(jobToJson(saved), nullptr));
    rows = applyJobsRetention(rows, now, saved.token);
    scrubStoredNames(&rows, nullptr);
    return rowsJson(rows);
  }
  // Saves a new waiting job now; what the rules give for the file after it.
  QByteArray saveNewJob(const QString& token) const {
    PrintJobRecord saved;
    saved.token = token;
    saved.status = "QUEUED";
    saved.receivedAtMs = now;
    const QByteArray want = afterSave(saved);
    EXPECT_TRUE(saveJob(saved)) << token.toStdString();
    return want;
  }
  QByteArray afterRemove(const QString& token) const {
    const QJsonArray rows = readRows();
    if (rows.isEmpty()) return fileNow();
    QJsonArray kept;
    for (const QJsonValue& v : rows) {
      if (v.toObject().value("token").toString() != token) kept.append(v);
    }
    return rowsJson(kept);
  }
};

// A fresh store with the retention clock standing at now, and the rules of its
// file; the clock runs again when it goes, also after an assertion that ends
// the test early.
struct StillClockStore {
  StillClockStore(const std::string& name, qint64 now) {
    setRetentionClockForTest([now] { return now; });
    freshStore(name);
    rules = WholeFileRules{jobsDbPath(), now};
  }
  ~StillClockStore() { setRetentionClockForTest(nullptr); }
  StillClockStore(const StillClockStore&) = delete;
  StillClockStore& operator=(const StillClockStore&) = delete;
  WholeFileRules rules;
};

}  // namespace

// Random sequences of saves, relabels (a job moved to another order, or its
// name cleared), removes and other writers' rows that are not objects: after
// every step the file holds exactly what the whole-file rules give.
TEST(JobsDbCache, RandomSequencesWriteWhatTheWholeFileRulesWrite) {
  const qint64 now = 1790590509000, day = 86400000;
  setRetentionClockForTest([now] { return now; });
  const char* statuses[] = {"QUEUED", "COMPLETED", "FAILED", "PRINTING", "REFUNDED", "AWAITING_PAYMENT"};
  const char* refunds[] = {"", "", "pending", "done"};
  const qint64 ages[] = {0, 1, 3, 29, 35, 45, 200};
  const QJsonValue strangers[] = {QJsonValue(7), QJsonValue("x"), QJsonValue(QJsonValue::Null),
                                  QJsonValue(QJsonArray{1, 2})};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    freshStore("cache-diff-" + std::to_string(seed));
    WholeFileRules rules{jobsDbPath(), now};
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::map<QString, PrintJobRecord> jobs;
    for (int step = 0; step < 80; ++step) {
      const int what = pick(10);
      std::string did;
      QByteArray want;
      if (what < 5 || jobs.empty()) {
        PrintJobRecord r;
        r.token = QString("#T%1").arg(pick(14));
        if (jobs.count(r.token)) r = jobs[r.token];
        r.status = statuses[pick(6)];
        r.refundState = refunds[pick(4)];
        r.receivedAtMs = now - ages[pick(7)] * day;
        if (r.fileName.isEmpty()) r.fileName = pick(4) ? "scan.pdf" : "";
        if (!jobs.count(r.token) && pick(3)) {
          r.orderDay = "2026-01-30";
          r.orderSeq = 1 + pick(3);
        }
        r.reprintRequests = pick(3);
        want = rules.afterSave(r);
        did = "save " + r.token.toStdString();
        ASSERT_TRUE(saveJob(r));
        jobs[r.token] = r;
      } else if (what < 7) {
        auto it = std::next(jobs.begin(), pick(int(jobs.size())));
        PrintJobRecord r = it->second;
        const int how = pick(3);
        if (how == 0) {
          r.orderDay = pick(2) ? "2026-01-31" : "2026-01-30";
          r.orderSeq = 1 + pick(3);
        } else if (how == 1) {
          r.orderDay.clear();
          r.orderSeq = 0;
        } else {
          r.fileName = r.fileName.isEmpty() ? "scan.pdf" : "";
        }
        want = rules.afterSave(r);
        did = "relabel " + r.token.toStdString();
        ASSERT_TRUE(saveJob(r));
        it->second = r;
      } else if (what < 9) {
        const QString token = QString("#T%1").arg(pick(16));
        want = rules.afterRemove(token);
        did = "remove " + token.toStdString();
        removeJob(token);
        jobs.erase(token);
      } else {
        // Another writer's row that is not an object.
        QJsonArray rows;
        parseJobsFile(rules.db, &rows);
        rows.insert(pick(rows.size() + 1), strangers[pick(4)]);
        want = rowsJson(rows);
        tw_test::writeFile(rules.db.toStdString(), want.toStdString());
        did = "another writer";
      }
      ASSERT_EQ(rules.fileNow(), want) << "step " << step << ": " << did;
      // What the store reads back is what the file gives.
      const QJsonArray rows = rules.readRows();
      const std::vector<PrintJobRecord> loaded = loadJobsQuietly();
      ASSERT_EQ(loaded.size(), std::size_t(rows.size())) << "step " << step;
      for (int i = 0; i < rows.size(); ++i)
        ASSERT_EQ(loaded[i].fileName, jobFromJson(rows.at(i).toObject()).fileName) << "step " << step << " row " << i;
    }
  }
  setRetentionClockForTest(nullptr);
}

// Rows another writer spelled its own way (indented, keys in another order,
// numbers and escapes written otherwise, nested values, a row that is not an
// object) are read into the records the whole file gives, and the next save
// writes them as the store writes any row: compact, in Qt's form. Waiting
// rows and finished ones are both in it, as the read takes the two apart.
TEST(JobsDbCache, AnotherWritersSpellingIsReadAsTheFileSaysAndWrittenInTheStoresForm) {
  const StillClockStore store("cache-spelling", 1790590509000);
  const WholeFileRules& rules = store.rules;
  const std::string text =
      "[\n  {\"status\": \"QUEUED\", \"token\": \"#S1\", \"fileSize\": 1.0e3, \"amount\": 12.50,\n"
      "   \"receivedAtMs\": 1790590508000, \"fileName\": \"Job #S1\", \"copies\": -0,\n"
      "   \"colorMode\": \"Black \\u0026 White\", \"printerName\": \"Caf\\u00e9\\/2\", \"extra\": {\"b\": [1, 2], \"a\": null}},\n"
      "  7 ,\n"
      "  {\"token\":\"#S2\",\"status\":\"COMPLETED\",\"selectedPages\":[3, 1],\"selectedPagesStr\":\"3,1\","
      "\"totalPages\":4.0,\"refundState\":\"done\"},\n"
      "  {\"token\": \"#S3\", \"status\": \"FAILED\", \"refundState\": \"pending\", \"paidPaise\": 2e3}\n]\n";
  ASSERT_TRUE(tw_test::writeFile(rules.db.toStdString(), text));
  const QJsonArray rows = rules.readRows();
  ASSERT_EQ(rows.size(), 4);
  const std::vector<PrintJobRecord> loaded = loadJobsQuietly();
  ASSERT_EQ(loaded.size(), 4u);
  for (int i = 0; i < rows.size(); ++i) {
    const PrintJobRecord want = jobFromJson(rows.at(i).toObject());
    const PrintJobRecord& got = loaded[std::size_t(i)];
    EXPECT_EQ(QJsonDocument(jobToJson(got)).toJson(), QJsonDocument(jobToJson(want)).toJson()) << "row " << i;
    EXPECT_EQ(got.selectedPages, want.selectedPages) << "row " << i;
  }
  const QByteArray want = rules.saveNewJob("#S4");
  EXPECT_EQ(rules.fileNow(), want);
  EXPECT_FALSE(want.contains('\n'));
}

// Compact rows close to the store's own form, each waiting and finished (the
// two ways a row is kept at the start's read): whatever of them the read
// keeps as written, a save writes what the whole-file rules write.
TEST(JobsDbCache, CompactRowsOfAnotherWriterAreWrittenInTheStoresForm) {
  const StillClockStore store("cache-compact", 1790590509000);
  const WholeFileRules& rules = store.rules;
  const std::vector<std::string> rows = {
      R"({"status":"@","token":"#C%"})",
      R"({"token":"#C%","status":"@"})",
      R"({"copies":-0,"status":"@","token":"#C%"})",
      R"({"copies":0,"status":"@","token":"#C%"})",
      R"({"fileSize":9007199254740993,"status":"@","token":"#C%"})",
      R"({"fileSize":123456789012345,"receivedAtMs":1790590508000,"status":"@","token":"#C%"})",
      R"({"amount":12.50,"status":"@","token":"#C%"})",
      R"({"amount":1e3,"status":"@","token":"#C%"})",
      R"({"printerName":"A\/B","status":"@","token":"#C%"})",
      R"({"printerName":"A","status":"@","token":"#C%"})",
      "{\"printerName\":\"Caf\xc3\xa9\",\"status\":\"@\",\"token\":\"#C%\"}",
      "{\"printerName\":\"A\x7f\",\"status\":\"@\",\"token\":\"#C%\"}",
      R"({"extra":{"b":1,"a":2},"status":"@","token":"#C%"})",
      R"({"selectedPages":[[1],2],"status":"@","token":"#C%"})",
      R"({"selectedPages":[3,1,-2],"ab":true,"a":null,"status":"@","token":"#C%"})",
      R"({"a":false,"ab":null,"selectedPages":[],"status":"@","token":"#C%"})",
  };
  std::string text = "[";
  int n = 0;
  for (const char* status : {"QUEUED", "COMPLETED"}) {
    for (std::string r : rows) {
      r.replace(r.find('@'), 1, status);
      r.replace(r.find('%'), 1, std::to_string(n++));
      text += (n > 1 ? "," : "") + r;
    }
  }
  ASSERT_TRUE(tw_test::writeFile(rules.db.toStdString(), text + "]"));
  ASSERT_EQ(rules.readRows().size(), n);
  ASSERT_EQ(loadJobsQuietly().size(), std::size_t(n));
  const QByteArray want = rules.saveNewJob("#C-NEW");
  EXPECT_EQ(rules.fileNow(), want);
}

// Another writer's same-size change within the same timestamp (a coarse
// clock, or a time put back) is seen: the store looks at the bytes.
TEST(JobsDbCache, ASameSizeChangeWithTheSameTimeIsSeen) {
  freshStore("cache-coarse");
  const QString db = jobsDbPath();
  PrintJobRecord a;
  a.token = "#TRK-A";
  a.status = "QUEUED";
  ASSERT_TRUE(saveJob(a));
  struct stat before {};
  ASSERT_EQ(::stat(db.toUtf8().constData(), &before), 0);
  std::string text = tw_test::readFile(db.toStdString());
  const std::size_t at = text.find("#TRK-A");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "#TRK-Z");
  {
    // In place: same file, same size; then the old times put back.
    const int fd = ::open(db.toUtf8().constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    ::close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, db.toUtf8().constData(), times, 0), 0);
  }
  PrintJobRecord b = a;
  b.token = "#TRK-B";
  ASSERT_TRUE(saveJob(b));
  const std::string after = tw_test::readFile(db.toStdString());
  EXPECT_NE(after.find("#TRK-Z"), std::string::npos) << after;
  EXPECT_EQ(after.find("#TRK-A"), std::string::npos) << after;
  EXPECT_TRUE(findSavedJob("#TRK-Z", nullptr));
}

// ---------------------------------------------------------------------------
// Passing failures, files that cannot be set aside, links, copies, leftovers

// The child: every free descriptor taken while the store looks at the file.
TEST(JobsDbShortageChild, DISABLED_NoFreeDescriptors) {
  freshStore("shortage");
  const QString db = jobsDbPath();
  for (const char* t : {"#TRK-A", "#TRK-B"}) {
    PrintJobRecord r;
    r.token = t;
    r.status = "QUEUED";
    ASSERT_TRUE(saveJob(r));
  }
  const std::string bytes = tw_test::readFile(db.toStdString());
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  tw_test::LogCapture log;
  std::vector<int> taken;
  auto takeAll = [&] {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
  };
  auto release = [&] {
    for (int fd : taken) ::close(fd);
    taken.clear();
  };
  // With rows known from before, a look answers from them and writes nothing.
  takeAll();
  EXPECT_TRUE(findSavedJob("#TRK-B", nullptr));
  PrintJobRecord c;
  c.token = "#TRK-C";
  c.status = "QUEUED";
  EXPECT_FALSE(saveJob(c));
  removeJob("#TRK-A");
  release();
  EXPECT_EQ(tw_test::readFile(db.toStdString()), bytes);
  // With nothing known (a fresh start), a look finds nothing, and the file
  // is neither taken for damaged nor written over.
  resetProcessStateForTest();
  jobsDbPath();
  takeAll();
  EXPECT_FALSE(findSavedJob("#TRK-B", nullptr));
  EXPECT_TRUE(loadJobsQuietly().empty());
  EXPECT_FALSE(saveJob(c));
  release();
  EXPECT_EQ(tw_test::readFile(db.toStdString()), bytes);
  EXPECT_TRUE(damagedCopiesOf(db).isEmpty());
  EXPECT_EQ(log.count(Logger::ERROR, "[JobsDb]"), 0);
  EXPECT_GE(log.count(Logger::WARN, "could not open the jobs file " + db.toStdString() + " for now"), 1);
  // Once descriptors are free again, the store has every job.
  EXPECT_TRUE(findSavedJob("#TRK-B", nullptr));
  EXPECT_TRUE(saveJob(c));
  EXPECT_EQ(loadJobsQuietly().size(), 3u);
}

TEST(JobsDbShortage, APassingFailureToOpenIsRetriedNotTakenForDamage) {
  tw_test::expectChildPasses("JobsDbShortageChild.DISABLED_NoFreeDescriptors");
}

// The child: the data folder is a tmpfs made read-only and writable again.
TEST(JobsDbStuckChild, DISABLED_ReadOnlyFolder) {
  const std::string dir = tw_test::makeTempDir("jobs-stuck");
  ASSERT_EQ(tw_test::mountSmallTmpfs(dir), "");
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  const std::string data = dir + "/tarnwick";
  auto readOnly = [&](bool ro) {
    return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), "size=256k,mode=0700") == 0;
  };
  const std::string damaged = "[{\"token\":\"#TRK-OLD\",\"sta";
  const std::string good = R"([{"token":"#TRK-GOOD","status":"QUEUED"}])";
  PrintJobRecord next;
  next.token = "#TRK-NEW";
  next.status = "QUEUED";
  for (const bool saveWhileReadOnly : {false, true}) {
    SCOPED_TRACE(saveWhileReadOnly ? "a save while read-only" : "writable before the save");
    ASSERT_TRUE(readOnly(false));
    QDir(q(data)).removeRecursively();
    QDir().mkpath(q(data));
    resetProcessStateForTest();
    const QString db = jobsDbPath();
    tw_test::writeFile(db.toStdString(), damaged);
    tw_test::writeFile(backupPathFor(db).toStdString(), good);
    ASSERT_TRUE(readOnly(true)) << std::strerror(errno);
    tw_test::LogCapture log;
    EXPECT_EQ(loadJobs().size(), 1u);
    EXPECT_EQ(log.count(Logger::ERROR, "could not be moved aside"), 1);
    if (saveWhileReadOnly) {
      EXPECT_FALSE(saveJob(next));
      EXPECT_EQ(tw_test::readFile(db.toStdString()), damaged);
    }
    ASSERT_TRUE(readOnly(false));
    EXPECT_TRUE(saveJob(next));
    const QStringList aside = damagedCopiesOf(db);
    ASSERT_EQ(aside.size(), 1) << "the damaged file is set aside before anything is written";
    EXPECT_EQ(tw_test::readFile(aside[0].toStdString()), damaged);
    EXPECT_EQ(tw_test::readFile(backupPathFor(db).toStdString()), good);
    EXPECT_EQ(loadJobsQuietly().size(), 2u);
  }
}

TEST(JobsDbStuck, AFileThatCannotBeSetAsideIsNeverWrittenOver) {
  tw_test::expectChildPasses("JobsDbStuckChild.DISABLED_ReadOnlyFolder");
}

// A jobs file that is a link to a file elsewhere: its copy is the previous
// version itself, and the link still leads to the current one.
TEST(JobsDbFiles, TheCopyOfALinkedFileIsThePreviousVersion) {
  freshStore("linked");
  const QString db = jobsDbPath();
  const QString real = q(tw_test::makeTempDir("linked-real")) + "/jobs.json";
  ASSERT_TRUE(QFile::link(real, db));
  const std::vector<const char*> tokens = {"#TRK-1", "#TRK-2", "#TRK-3"};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    PrintJobRecord r;
    r.token = tokens[i];
    r.status = "QUEUED";
    ASSERT_TRUE(saveJob(r));
    if (i == 0) continue;
    const QString bak = backupPathFor(db);
    EXPECT_FALSE(QFileInfo(bak).isSymLink());
    const std::string copy = tw_test::readFile(bak.toStdString());
    EXPECT_NE(copy.find(tokens[i - 1]), std::string::npos) << copy;
    EXPECT_EQ(copy.find(tokens[i]), std::string::npos) << "the copy is not the new version: " << copy;
  }
  EXPECT_TRUE(QFileInfo(db).isSymLink());
  EXPECT_NE(tw_test::readFile(real.toStdString()).find("#TRK-3"), std::string::npos);
}

// The move of an old database: the newest readable copy wins, the target's
// own previous copy included.
TEST(JobsDbStore, TheNewestReadableCopyWinsTheMove) {
  auto rowsOf = [](int n, const char* prefix) {
    QJsonArray a;
    for (int i = 0; i < n; ++i) a.append(row(QString("%1%2").arg(prefix).arg(i), "COMPLETED"));
    return rowsJson(a).toStdString();
  };
  auto age = [](const QString& path, int days) {
    const QDateTime t = QDateTime::currentDateTimeUtc().addDays(-days);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
  };
  struct Case {
    const char* name;
    int copyAgeDays;    // -1: no copy of the target's own
    int legacyAgeDays;
    bool legacyReadable;
    bool moved;
  };
  const Case cases[] = {{"own copy newer", 1, 30, true, false},
                        {"own copy older", 30, 1, true, true},
                        {"newer legacy file unreadable", 30, 1, false, false},
                        {"no own copy", -1, 30, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = q(tw_test::makeTempDir(std::string("newest-") + c.name));
    const QString target = dir + "/data/jobs_db.json", legacy = dir + "/received_files/jobs_db.json";
    QDir().mkpath(dir + "/data");
    QDir().mkpath(dir + "/received_files");
    const std::string old = c.legacyReadable ? rowsOf(2, "#OLD") : "[{\"tok";
    tw_test::writeFile(legacy.toStdString(), old);
    age(legacy, c.legacyAgeDays);
    if (c.copyAgeDays >= 0) {
      tw_test::writeFile(backupPathFor(target).toStdString(), rowsOf(39, "#BAK"));
      age(backupPathFor(target), c.copyAgeDays);
    }
    EXPECT_EQ(migrateLegacyJobsDb({legacy}, target), c.moved);
    EXPECT_EQ(QFileInfo::exists(target), c.moved);
    EXPECT_EQ(QFileInfo::exists(legacy), !c.moved);
    if (c.copyAgeDays >= 0) {
      EXPECT_EQ(tw_test::readFile(backupPathFor(target).toStdString()), rowsOf(39, "#BAK"));
    }
  }
}

TEST(JobsDbStore, LeftoversOfCutShortSavesAreRemovedAtStart) {
  freshStore("leftovers");
  const QString dir = nodeDataDir();
  const QStringList leftovers = {"jobs_db.json.Ab12Cd", "jobs_db.json.bak.x9Y8z7", "jobs_db.json.clock.Qw3Er4"};
  const QStringList others = {"jobs_db.json.damaged-20260102-101010-000", "jobs_db.json.notes", "jobs_db.json.bak",
                              "jobs_db.json.clock", "outbox.json.Ab12Cd"};
  for (const QString& n : leftovers + others) tw_test::writeFile((dir + "/" + n).toStdString(), "x");
  resetProcessStateForTest();
  tw_test::LogCapture log;
  jobsDbPath();
  for (const QString& n : leftovers) EXPECT_FALSE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
  for (const QString& n : others) EXPECT_TRUE(QFileInfo::exists(dir + "/" + n)) << n.toStdString();
  EXPECT_EQ(log.count(Logger::INFO, "removed 3 unfinished write(s) of the jobs file"), 1);
}

// The copy is not opened while the primary reads (a big copy made the start
// slow), and it still is when the primary cannot be read.
TEST(JobsDbStore, TheCopyIsReadOnlyWhenThePrimaryIsNot) {
  freshStore("copy-unread");
  const QString db = jobsDbPath();
  const QString bak = backupPathFor(db);
  tw_test::writeFile(db.toStdString(), rowsJson(QJsonArray{row("#P", "QUEUED")}).toStdString());
  tw_test::writeFile(bak.toStdString(), rowsJson(QJsonArray{row("#C", "QUEUED"), row("#D", "QUEUED")}).toStdString());
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, bak.toUtf8().constData(), IN_OPEN), 0);
  auto opened = [in] {
    alignas(struct inotify_event) char buf[4096];
    int n = 0;
    for (ssize_t got; (got = ::read(in, buf, sizeof buf)) > 0;) n += int(got);
    return n > 0;
  };
  EXPECT_EQ(loadJobs().size(), 1u);
  EXPECT_TRUE(findSavedJob("#P", nullptr));
  EXPECT_FALSE(opened());
  QFile::remove(db);
  EXPECT_EQ(loadJobs().size(), 2u);
  EXPECT_TRUE(opened());
  ::close(in);
}

// Ages are measured from the newest row that is not ahead of the clock; rows
// ahead of it, or so far behind the newest that the clock must have jumped,
// stay. What age or the cap removes is logged.
namespace {

// The boot clock the store reads, standing where the test puts it; the
// machine's again when it goes, also after an assertion that ends the test.
struct StandingBootClock {
  std::string bootId = "3f1e9c1a-6a55-4d0e-9a57-0c8d2b1e7a10";
  qint64 bootMs = 5000;
  StandingBootClock() {
    platform::setBootClockForTest([this] { return platform::BootReading{bootId, bootMs}; });
  }
  ~StandingBootClock() { platform::setBootClockForTest(nullptr); }
  StandingBootClock(const StandingBootClock&) = delete;
  StandingBootClock& operator=(const StandingBootClock&) = delete;
};

}  // namespace

// 24 finished jobs are saved, then the wall clock and the time that really
// passed (the boot clock) move step by step, with a save at each: a wall
// clock that moved while little real time passed, within one boot, in one
// run of the node or across runs, prunes nothing; real time of more than 30
// days, within one boot or across a restart of the machine, prunes them all,
// with a WARN that says how many and why.
TEST(JobsDbRetention, AClockThatJumpedEmptiesNothing) {
  const qint64 day = 86400000, s = 1000;
  const qint64 jan2 = QDateTime(QDate(2026, 1, 2), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch();
  const qint64 dec16 = QDateTime(QDate(2026, 12, 16), QTime(9, 0), Qt::UTC).toMSecsSinceEpoch();
  struct Step {
    qint64 wall;        // the wall clock at the save
    qint64 real;        // real time since the 24 were saved
    bool restart;       // the node ran again before the save
    bool newBoot;       // ... on a machine that restarted
  };
  struct Case {
    const char* name;
    qint64 savedAt;  // the wall clock while the 24 finished rows were saved
    std::vector<Step> steps;
    int keptAfter;  // of the 24
  };
  const Case cases[] = {
      {"a clock running behind, then corrected", jan2, {{dec16, 2 * s, false, false}}, 24},
      {"a clock a year ahead", dec16, {{dec16 + 365 * day, 2 * s, false, false}}, 24},
      {"a clock a year ahead, then put right", dec16 + 365 * day, {{dec16 + 2 * day, 2 * s, false, false}}, 24},
      {"35 days ahead, then right again",
       dec16,
       {{dec16 + 35 * day, 2 * s, false, false}, {dec16 + 4 * s, 4 * s, false, false}},
       24},
      {"35 days behind, then right again",
       dec16,
       {{dec16 - 35 * day, 2 * s, false, false}, {dec16 + 4 * s, 4 * s, false, false}},
       24},
      {"steps back and forth within a minute", dec16,
       {{dec16 + 35 * day, 10 * s, false, false}, {dec16 - 35 * day, 20 * s, false, false},
        {dec16 + 70 * day, 30 * s, false, false}, {dec16 + 40 * s, 40 * s, false, false}},
       24},
      {"35 days ahead between two runs of the node", dec16,
       {{dec16 + 35 * day, 60 * s, true, false}, {dec16 + 35 * day + s, 61 * s, true, false}}, 24},
      {"an honest clock, 10 days on", dec16, {{dec16 + 10 * day, 10 * day, false, false}}, 24},
      {"an honest clock, 31 days on", dec16, {{dec16 + 31 * day, 31 * day, false, false}}, 0},
      {"an honest clock, 40 days on, in another run", dec16, {{dec16 + 40 * day, 40 * day, true, false}}, 0},
      {"the machine off for 31 days", dec16, {{dec16 + 31 * day, 20 * s, true, true}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore(std::string("clock-") + c.name);
    StandingBootClock boot;
    const qint64 bootAtStart = boot.bootMs;
    qint64 clock = c.savedAt;
    setRetentionClockForTest([&clock] { return clock; });
    for (int i = 0; i < 24; ++i) {
      PrintJobRecord r;
      r.token = QString("#DONE%1").arg(i);
      r.status = "COMPLETED";
      r.receivedAtMs = clock - (24 - i) * 60000;
      ASSERT_TRUE(saveJob(r));
    }
    tw_test::LogCapture log;
    int n = 0;
    for (const Step& step : c.steps) {
      if (step.restart) resetProcessStateForTest();
      if (step.newBoot) boot.bootId = "8d0b7c52-1f2e-4b7a-b0c4-6e5d4c3b2a19";
      boot.bootMs = step.newBoot ? step.real : bootAtStart + step.real;
      clock = step.wall;
      for (int i = 0; i < 2; ++i) {
        PrintJobRecord r;
        r.token = QString("#LATER%1").arg(n++);
        r.status = "COMPLETED";
        r.receivedAtMs = clock;
        ASSERT_TRUE(saveJob(r));
      }
    }
    int kept = 0;
    for (const PrintJobRecord& r : loadJobsQuietly()) kept += r.token.startsWith("#DONE");
    EXPECT_EQ(kept, c.keptAfter);
    int laterKept = 0;
    for (const PrintJobRecord& r : loadJobsQuietly()) laterKept += r.token.startsWith("#LATER");
    EXPECT_EQ(laterKept, n) << "a job saved while the clock stood wrong is no older for it";
    QJsonArray copy;
    ASSERT_TRUE(parseJobsFile(backupPathFor(jobsDbPath()), &copy));
    EXPECT_GE(copy.size(), c.keptAfter) << "the copy keeps them too";
    const std::string named = "removed 24 finished job(s) received more than 30 days before the newest job: " +
                              jobRef("#DONE0").toStdString() + ", " + jobRef("#DONE1").toStdString();
    EXPECT_EQ(log.count(Logger::WARN, named), c.keptAfter == 0 ? 1 : 0);
    EXPECT_EQ(log.count(Logger::INFO, "[JobsDb] removed"), 0);
  }
  setRetentionClockForTest(nullptr);
}

// The machine's boot reading retention relies on: the kernel's boot id as the
// UUID it is, and a boot-time clock that runs on (an empty reading would leave
// every jump unseen).
TEST(JobsDbRetention, TheMachinesBootReadingNamesTheBootAndRunsOn) {
  const platform::BootReading first = platform::readBootClock();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                  .match(QString::fromStdString(first.bootId))
                  .hasMatch())
      << first.bootId;
  EXPECT_GT(first.bootMs, 0);
  const platform::BootReading second = platform::readBootClock();
  EXPECT_EQ(second.bootId, first.bootId);
  EXPECT_GE(second.bootMs, first.bootMs);
}

// A few rows pruned at once are told as INFO; more, as a WARN.
TEST(JobsDbRetention, APruningOfMoreThanAFewRowsIsAWarning) {
  const qint64 now = 1790590509000, day = 86400000;
  for (const int old : {3, 4}) {
    SCOPED_TRACE(old);
    const StillClockStore store("prune-" + std::to_string(old), now);
    QJsonArray rows;
    for (int i = 0; i < old; ++i) {
      QJsonObject o = row(QString("#OLD%1").arg(i), "COMPLETED");
      o.insert("receivedAtMs", double(now - 40 * day));
      rows.append(o);
    }
    ASSERT_TRUE(writeJobsArray(jobsDbPath(), rows, false));
    tw_test::LogCapture log;
    PrintJobRecord r;
    r.token = "#NEW";
    r.status = "COMPLETED";
    r.receivedAtMs = now;
    ASSERT_TRUE(saveJob(r));
    const std::string line = "removed " + std::to_string(old) + " finished job(s) received more than 30 days";
    EXPECT_EQ(log.count(old > kFewPrunedRows ? Logger::WARN : Logger::INFO, line), 1);
    EXPECT_EQ(log.count(old > kFewPrunedRows ? Logger::INFO : Logger::WARN, line), 0);
  }
}

namespace {

// What two loads are compared on.
std::vector<std::pair<QString, QString>> tokensAndStatuses(const std::vector<PrintJobRecord>& jobs) {
  std::vector<std::pair<QString, QString>> out;
  for (const PrintJobRecord& r : jobs) out.emplace_back(r.token, r.status);
  return out;
}

// A save between two loads.
void saveQ1Completed() {
  PrintJobRecord r;
  r.token = "#Q1";
  r.status = "COMPLETED";
  saveJob(r);
}

}  // namespace

// The window's load at start takes the records the node's load made; whatever
// changed the rows in between must show in it.
TEST(JobsDbStore, TheSecondLoadAtStartSeesWhatChangedSinceTheFirst) {
  const std::vector<std::pair<const char*, std::function<void()>>> between = {
      {"nothing", [] {}},
      {"a save", saveQ1Completed},
      {"a remove", [] { removeJob("#P1"); }},
      {"another writer", [] {
         tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(QJsonArray{row("#W1", "QUEUED")}).toStdString());
       }},
  };
  for (const auto& [name, change] : between) {
    freshStore(std::string("handover-") + name);
    tw_test::writeFile(jobsDbPath().toStdString(),
                       rowsJson(QJsonArray{row("#P1", "PRINTING"), row("#Q1", "QUEUED")}).toStdString());
    const auto first = loadJobs();
    ASSERT_EQ(first.size(), 2u) << name;
    EXPECT_EQ(first[0].status, "FAILED") << name;
    change();
    const auto second = tokensAndStatuses(loadJobs());
    // What a load that converts the file afresh gives.
    resetProcessStateForTest();
    EXPECT_EQ(second, tokensAndStatuses(loadJobsQuietly())) << name;
    if (std::string(name) == "nothing") {
      EXPECT_EQ(second, tokensAndStatuses(first));
    }
  }
}

// The read at start takes a file row by row and keeps, as it goes, what the
// cap keeps of the whole file: every pinned row and the newest others.
TEST(JobsDbStore, TheReadAtStartKeepsWhatTheCapKeepsOfTheWholeFile) {
  struct Case {
    const char* name;
    int rows;
    int pinnedEvery;  // every nth row waits (0: none)
    bool oddValues;   // rows that are not objects among them
  };
  const Case cases[] = {
      {"few", 10, 3, false},        {"at the cap", 2000, 0, false}, {"over, none pinned", 2600, 0, false},
      {"over, some pinned", 2600, 7, true}, {"pinned beyond the cap", 4500, 2, false},
  };
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (const Case& c : cases) {
    freshStore(std::string("capped-read-") + c.name);
    QJsonArray rows;
    for (int i = 0; i < c.rows; ++i) {
      if (c.oddValues && i % 500 == 250) {
        rows.append(i % 1000 == 250 ? QJsonValue(7) : QJsonValue("x"));
        continue;
      }
      QJsonObject o = row(QString("#R%1").arg(i), c.pinnedEvery && i % c.pinnedEvery == 0 ? "QUEUED" : "COMPLETED");
      o.insert("receivedAtMs", double(now - (c.rows - i) * 1000LL));
      if (i % 11 == 5) o.insert("refundState", "pending");
      rows.append(o);
    }
    tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(rows).toStdString());
    std::vector<QString> expected;
    for (const QJsonValue& v : applyJobsRetention(rows, 0, QString())) expected.push_back(jobFromJson(v.toObject()).token);
    std::vector<QString> loaded;
    for (const PrintJobRecord& r : loadJobsQuietly()) loaded.push_back(r.token);
    EXPECT_EQ(loaded, expected) << c.name;
  }
}

// Rows read ahead (on another thread, at start) are what the first load
// would have read, also when the file changes before that load.
// The read at start over files of three shapes: the store's own (left as it
// is), rows of one order each labelled "document 1" (numbered in the rows the
// loads give, the file left for the next save to write), and rows of an
// older build holding customer names (written again at once without them,
// with the true count of rows whose names went). In each, the loads give the
// rows the whole-file rules give, and the next save writes what they write.
TEST(JobsDbStore, TheStartScrubWritesOnlyWhatHeldNamesAndCountsThem) {
  const qint64 now = 1790590509000;
  auto orderRow = [&](int i, const QString& name, bool path) {
    QJsonObject o = row(QString("#S%1").arg(i), "COMPLETED");
    o.insert("receivedAtMs", double(now - 1000 * (10 - i)));
    o.insert("orderDay", "2026-01-30");
    o.insert("orderSeq", 7);
    o.insert("fileName", name);
    if (path) o.insert("filePath", "C:/n/received_files/" + name);
    return o;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<QString, bool>> names;  // each row's stored name, and whether it has a path
    bool rewritten;
    int replaced;
  };
  const Case cases[] = {
      {"the store's own form",
       {{"Order 3007, document 1", false}, {"Order 3007, document 2", false}, {"Order 3007, document 3", false}},
       false, 0},
      {"labels to renumber",
       {{"Order 3007, document 1", false}, {"Order 3007, document 1", false}, {"Order 3007, document 1", false}},
       false, 0},
      {"a label to renumber before one name in two rows",
       {{"Order 3007, document 1", false}, {"Order 3007, document 1", false}, {"cv.pdf", false},
        {"cv.pdf", true}},
       true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StillClockStore store(std::string("start-scrub-") + c.what, now);
    QJsonArray rows;
    for (std::size_t i = 0; i < c.names.size(); ++i)
      rows.append(orderRow(int(i), c.names[i].first, c.names[i].second));
    const QByteArray before = rowsJson(rows);
    tw_test::writeFile(store.rules.db.toStdString(), before.toStdString());
    QJsonArray scrubbed = rows;
    scrubStoredNames(&scrubbed, nullptr);
    tw_test::LogCapture log;
    readJobsAhead();
    const std::vector<PrintJobRecord> loaded = loadJobsQuietly();
    const QByteArray after = store.rules.fileNow();
    EXPECT_EQ(after != before, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(after, rowsJson(scrubbed));
      EXPECT_FALSE(after.contains("cv.pdf") || after.contains("filePath"));
    }
    EXPECT_EQ(log.count(Logger::INFO, "[JobsDb] replaced "), c.replaced > 0 ? 1 : 0);
    EXPECT_EQ(log.count(Logger::INFO, "[JobsDb] replaced " + std::to_string(c.replaced) +
                                          " stored customer file name(s) with order labels"),
              c.replaced > 0 ? 1 : 0);
    ASSERT_EQ(loaded.size(), std::size_t(scrubbed.size()));
    for (int i = 0; i < scrubbed.size(); ++i)
      EXPECT_EQ(loaded[i].fileName, scrubbed.at(i).toObject().value("fileName").toString()) << i;
    const QByteArray want = store.rules.afterSave(jobFromJson(orderRow(99, "x", false)));
    ASSERT_TRUE(saveJob(jobFromJson(orderRow(99, "x", false))));
    EXPECT_EQ(store.rules.fileNow(), want);
  }
}

TEST(JobsDbStore, RowsReadAheadAreWhatTheLoadsWouldRead) {
  const std::vector<std::pair<const char*, std::function<void()>>> between = {
      {"nothing", [] {}},
      {"a save", saveQ1Completed},
      {"another writer", [] {
         tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(QJsonArray{row("#W1", "QUEUED")}).toStdString());
       }},
  };
  for (const auto& [name, change] : between) {
    freshStore(std::string("ahead-") + name);
    tw_test::writeFile(jobsDbPath().toStdString(),
                       rowsJson(QJsonArray{row("#P1", "PRINTING"), row("#Q1", "QUEUED")}).toStdString());
    std::thread ahead(readJobsAhead);
    ahead.join();
    change();
    const auto first = tokensAndStatuses(loadJobs());
    const auto second = tokensAndStatuses(loadJobs());
    const auto shared = tokensAndStatuses(*loadJobsShared());
    const bool interrupted = jobsInterruptedAtRestart().count("#P1") > 0;
    resetProcessStateForTest();
    const auto fresh = tokensAndStatuses(loadJobsQuietly());
    EXPECT_EQ(first, fresh) << name;
    EXPECT_EQ(second, fresh) << name;
    EXPECT_EQ(shared, fresh) << name;
    EXPECT_EQ(interrupted, std::string(name) != "another writer") << name;
  }
}

// The loads' shared records follow every change of the rows, and a set
// handed out earlier stays as it was handed out.
TEST(JobsDbStore, SharedLoadsFollowEveryChangeAndLeaveEarlierSetsAlone) {
  freshStore("shared-loads");
  tw_test::writeFile(jobsDbPath().toStdString(),
                     rowsJson(QJsonArray{row("#J1", "AWAITING_DECISION"), row("#Q1", "QUEUED")}).toStdString());
  std::vector<QString> jams;
  const auto before = loadJobsShared(&jams);
  EXPECT_EQ(jams, std::vector<QString>{"#J1"});
  jams.clear();
  EXPECT_EQ(loadJobsShared(&jams), before) << "nothing changed: the same set";
  EXPECT_EQ(jams, std::vector<QString>{"#J1"}) << "each load names the jams it closes";
  const auto wanted = tokensAndStatuses(*before);
  PrintJobRecord q;
  q.token = "#Q1";
  q.status = "COMPLETED";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a save", [&q] { ASSERT_TRUE(saveJob(q)); }},
      {"a remove", [] { removeJob("#J1"); }},
      {"another writer", [] {
         tw_test::writeFile(jobsDbPath().toStdString(), rowsJson(QJsonArray{row("#W1", "QUEUED")}).toStdString());
       }},
      {"a clear", [] { clearAllJobs(); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    const auto seen = tokensAndStatuses(*loadJobsShared());
    resetProcessStateForTest();
    EXPECT_EQ(seen, tokensAndStatuses(loadJobsQuietly())) << name << ": what a fresh read gives";
  }
  EXPECT_EQ(tokensAndStatuses(*before), wanted);
}
