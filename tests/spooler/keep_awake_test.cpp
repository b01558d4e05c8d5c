// The keep-awake pulse and the sweep of our errored jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "pipeline/direct_print.h"
#include "platform/print_spooler_port.h"
#include "platform/tick_clock.h"
#include "spooler/keep_awake.h"
#include "spooler/spooler_books.h"
#include "spooler/spooler_clock.h"
#include "support/fake_spooler_port.h"
#include "support/log_capture.h"
#include "support/own_queues.h"
#include "support/private_cups.h"
#include "support/waiting.h"
#include "support/test_support.h"

using namespace spool;
using tw_test::FakeSpoolerPort;

namespace {

using tw_test::waitUntil;

// Runs the keep-awake pulse against a fake spooler and a private CUPS server, then checks that the
// sweep of errored jobs takes just our own jobs that no tracker claims. A pulse reports its
// outcome later, so most checks wait for a log line, a captured file or the give-up counter before
// reading results. The check delay, the once-per-process confirmation and the PRINTER variable
// outlast a single pulse, so tests that depend on them set them first.
const std::string kPulseBytes("\x1b%-12345X@PJL\r\n@PJL COMMENT tarnwick keep-awake\r\n\x1b%-12345X");

// The single timeline entry starts at time 0, so the job has this status from the outset and keeps
// it. It shows no pages, and its byte count of -1 means unknown.
FakeSpoolerPort::Job heldJob(const std::string& printer, const std::string& doc, uint32_t status) {
  FakeSpoolerPort::Job j;
  j.printer = printer;
  j.document = doc;
  j.timeline = {{0, status, 0, 0, -1}};
  return j;
}

TEST(KeepAwake, PulseOnTheFakeClearsLeftoversAndConfirmsOnce) {
  resetKeepAwakeAnnouncementForTest();
  setKeepAwakeCheckDelayMs(20000);
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(1000);
  FakeSpoolerPort fake;
  fake.addPrinter("Laser");
  // Of the five jobs, the first two are stale: the name matches exactly and they are unfinished,
  // paused or not. They are the 2 in the confirmation and in deletedJobs().
  fake.addJob(heldJob("Laser", "tarnwick keep-awake", JOB_STATUS_PAUSED));
  fake.addJob(heldJob("Laser", "tarnwick keep-awake", 0));
  fake.addJob(heldJob("Laser", "Tarnwick keep-awake", 0));   // another case: not a pulse
  fake.addJob(heldJob("Laser", "tarnwick keep-awake ", 0));  // a trailing blank: not a pulse
  fake.addJob(heldJob("Laser", "tarnwick keep-awake", JOB_STATUS_PRINTED | JOB_STATUS_COMPLETE));  // consumed
  std::atomic<int> gaveUp{0};
  // The printer was added as Laser, but the line gives its name in lower case.
  const std::string confirm = "[KeepAwake] 'laser' accepted a job that prints nothing";
  sendKeepAwakePulse([&] { ++gaveUp; });
  ASSERT_TRUE(waitUntil([&] { return log.count(confirm) == 1; }, 5000));
  EXPECT_EQ(log.count(Logger::INFO, confirm + " (cleared 2 stale one(s) first). If a page came out of the printer, "
                                              "untick \"Keep the printer awake\"."),
            1);
  ASSERT_EQ(fake.documents().size(), 1u);
  EXPECT_EQ(fake.documents()[0].name, "tarnwick keep-awake");
  EXPECT_EQ(fake.documents()[0].options.datatype, "RAW");
  EXPECT_EQ(fake.documents()[0].bytes, kPulseBytes);
  EXPECT_EQ(fake.deletedJobs().size(), 2u);

  // The second pulse logs no confirmation to wait for, so its progress is read from two further
  // queue listings.
  const int enums = fake.calls(FakeSpoolerPort::Op::EnumJobs);
  sendKeepAwakePulse([&] { ++gaveUp; });
  ASSERT_TRUE(waitUntil([&] { return fake.calls(FakeSpoolerPort::Op::EnumJobs) == enums + 2; }, 5000));
  // A line that must not appear cannot be waited for; this pause gives a wrong second confirmation
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.count(confirm), 1);  // once per process
  EXPECT_EQ(gaveUp.load(), 0);

  // A direct job holds the printer: skipped, nothing queued.
  directSpoolGate().beginDirect(QStringLiteral(" LASER "));
  // The gate was taken as " LASER " and still blocks Laser, so case and outer blanks do not matter
  // in the match.
  sendKeepAwakePulse([&] { ++gaveUp; });
  EXPECT_TRUE(waitUntil([&] {
    return log.has(Logger::INFO, "[KeepAwake] a direct job holds the printer - skipping this pulse");
  }, 5000));
  directSpoolGate().endDirect(QStringLiteral("laser"), true);
  // These are the documents of the first two pulses; the skipped one added none.
  EXPECT_EQ(fake.documents().size(), 2u);
  EXPECT_EQ(gaveUp.load(), 0);
}

TEST(KeepAwake, NoPhysicalDefaultSendsNothing) {
  tw_test::LogCapture log;
  spooler_clock::ScriptedClock clock(1000);
  FakeSpoolerPort fake;
  // This queue is set up like Laser above apart from its name, yet it is not eligible; Front is
  // ruled out by its file: port.
  fake.addPrinter("Office PDF");
  fake.addPrinter("Front");
  fake.setPortName("Front", "file:///tmp/front.out");
  sendKeepAwakePulse(nullptr);
  // Read without waiting, so this path has to log before sendKeepAwakePulse returns.
  EXPECT_EQ(log.count(Logger::WARN, "[KeepAwake] no default printer to keep awake (error 0)"), 1);
  EXPECT_TRUE(fake.documents().empty());
}

TEST(KeepAwake, PulseOnThePrivateServer) {
  NEED_PRIVATE_CUPS();
  // Short enough for the real waits below: 2000 ms outlasts the check, and 8000 ms leaves room for
  // it plus the cancel.
  setKeepAwakeCheckDelayMs(1500);
  tw_test::LogCapture log;
  std::atomic<int> gaveUp{0};
  // capture takes it: the bytes arrive as they are.
  setenv("PRINTER", "capture", 1);
  sendKeepAwakePulse([&] { ++gaveUp; });
  const std::string jobs = tw_test::privateCupsDir() + "/simfault";
  std::string found;
  ASSERT_TRUE(waitUntil([&] {
    // The result stays empty until a captured job contains the pulse's name, and the newline is
    // stripped so that it can serve as a path.
    auto r = tw_test::runProgram("/bin/sh", {"-c", "grep -l 'tarnwick keep-awake' " + jobs + "/job-*.bin | head -1"});
    found = r.out;
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return !found.empty();
  }, 5000));
  EXPECT_EQ(tw_test::readFile(found), kPulseBytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // past its check
  EXPECT_EQ(gaveUp.load(), 0);

  // A queue that keeps it: deleted, the ERROR line, giveUp once.
  tw_test::OwnQueue stuck("ka-stuck", "simfault:/ok");
  ASSERT_TRUE(stuck.ok());
  // A disabled CUPS queue still accepts jobs but does not print them, so the pulse is sure to be
  // there when the check comes.
  ASSERT_TRUE(stuck.run("/usr/sbin/cupsdisable"));
  setenv("PRINTER", "ka-stuck", 1);
  sendKeepAwakePulse([&] { ++gaveUp; });
  ASSERT_TRUE(waitUntil([&] { return gaveUp.load() == 1; }, 8000));
  EXPECT_EQ(log.count(Logger::ERROR, "[KeepAwake] 'ka-stuck' did not complete the no-print job - it has been cancelled "
                                     "and \"Keep the printer awake\" has been switched OFF."),
            1);
  // Zero means the pulse's own cancel left nothing behind to purge.
  EXPECT_EQ(purgeKeepAwakeJobs(QStringLiteral("ka-stuck")), 0);
  EXPECT_EQ(log.count("[KeepAwake] 'capture' did not complete"), 0);
  unsetenv("PRINTER");
  // Leaves time for a repeated giveUp call to show before the count is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gaveUp.load(), 1);
}

TEST(ErroredJobs, OnlyOurUntrackedHeldJobsAreDeleted) {
  NEED_PRIVATE_CUPS();
  tw_test::LogCapture log;
  tw_test::OwnQueue q("ej-offline", "simfault:/offline");
  ASSERT_TRUE(q.ok());
  // Declared before the jobs are submitted and held to the end of the test, so no sweep sees the
  // followed job unclaimed.
  SpoolerTrackingClaim claim("tarnwick - followed");
  auto submit = [&](const std::string& doc) { return tw_test::submitRawJob(q.name(), doc); };
  const uint32_t ours = submit("tarnwick - stray"), followed = submit("tarnwick - followed"),
                 theirs = submit("someone else's report");
  ASSERT_TRUE(ours && followed && theirs);
  const std::string cleared = "[PrintQueue] cleared our own stuck spooler job #" + std::to_string(ours) +
                              " - CUPS had parked it in Error and it was blocking the queue";
  const std::string left = "[PrintQueue] left 1 errored spooler job(s) of ours alone: a tracker is still deciding how "
                           "they end";
  // CUPS needs time to park the jobs in error, so the sweep is repeated and its results summed.
  // Each sweep may log the line about the job left alone, hence at least 1, while the deletion
  // must be logged once.
  int deleted = 0;
  EXPECT_TRUE(waitUntil([&] {
    deleted += cancelOurErroredSpoolerJobs(QString::fromStdString(q.name()));
    return log.count(Logger::WARN, cleared) == 1 && log.count(Logger::INFO, left) >= 1;
  }, 8000));
  EXPECT_EQ(deleted, 1);
  // Counted without a job number, so deleting the followed or the foreign job would also raise it.
  EXPECT_EQ(log.count("cleared our own stuck spooler job"), 1);
  EXPECT_EQ(cancelOurErroredSpoolerJobs(QString()), 0);
  EXPECT_EQ(cancelOurErroredSpoolerJobs(QStringLiteral("no-such-queue")), 0);
}

}  // namespace
