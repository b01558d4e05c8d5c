// The jobs a stopped node left printing: CUPS's jobs outlive the node, and at
// the next start CUPS says how each one ended, by the CUPS job id the job's
// row kept from its first sighting in the queue.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <fstream>
#include <string>
#include <thread>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "platform/print_spooler_cups.h"
#include "platform/print_spooler_jobs.h"
#include "platform/print_spooler_raw_job.h"
#include "spooler/spooler_books.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/status_window.h"
#include "support/test_support.h"
#include "support/waiting.h"

namespace {

using tw_test::WindowHarness;

class RestartCloseOut : public tw_test::StatusWindow {
 protected:
  static std::string docOf(const char* token) { return std::string(kOurDocPrefix) + jobRef(std::string(token)); }
  uint32_t submit(const std::string& queue, const char* token) {
    auto h = spool::openPrinter(queue);
    if (!h) return 0;
    const uint32_t id = spool::startDocPrinter(h.get(), docOf(token));
    size_t written = 0;
    const std::string bytes(2048, 'x');
    if (!id || !spool::writePrinter(h.get(), bytes.data(), bytes.size(), &written) || !spool::endDocPrinter(h.get()))
      return 0;
    return id;
  }
  int cupsState(uint32_t id) {
    auto h = spool::openPrintServer();
    spool::JobEnding e;
    return h && spool::getJobEnding(h.get(), id, &e) ? e.cupsState : 0;
  }
  // The row as the last run saved it: printing, with its CUPS job.
  void leftPrinting(const char* token, uint32_t cupsJobId) {
    PrintJobRecord r = row(token, "PRINTING");
    r.cupsJobId = cupsJobId;
    saveJob(r);
  }
  PrintJobRecord stored(const char* token) {
    PrintJobRecord r;
    findSavedJob(S(token), &r);
    return r;
  }
};

// The tracker's first sighting of its CUPS job reaches the row, and the row
// keeps it on disk.
TEST_F(RestartCloseOut, TheRowKeepsTheCupsJobIdTheTrackerSaw) {
  PrintJobRecord r = row("#K1", "PRINTING");
  saveJob(r);
  PrintJob job;
  job.id = job.token = "#K1";
  job.fileName = "K1.pdf";
  job.status = "PRINTING";
  job.cupsJobId = 77;
  std::thread tracker([&] { w->notifyJobStatus(job); });
  tracker.join();
  WindowHarness::pump(50);
  EXPECT_EQ(stored("#K1").cupsJobId, 77u);
}

TEST_F(RestartCloseOut, EachJobEndsAsCupsSaysItsJobEnded) {
  NEED_PRIVATE_CUPS();
  tw_test::OwnCupsServer own;
  ASSERT_EQ(own.error(), "");
  for (const char* q : {"outlives", "holds"}) {
    const std::string uri = std::string("simfault:/") + (std::string(q) == "holds" ? "wait" : "ok");
    ASSERT_EQ(tw_test::runProgram("/usr/sbin/lpadmin", {"-p", q, "-E", "-v", uri}, own.env()).exitCode, 0) << q;
  }
  // What CUPS did while the node was down: one job completed, one canceled,
  // one still printing.
  const uint32_t completed = submit("outlives", "#C1");
  ASSERT_NE(completed, 0u);
  ASSERT_TRUE(tw_test::waitUntil([&] { return cupsState(completed) == IPP_JSTATE_COMPLETED; }, 20000));
  const uint32_t canceled = submit("holds", "#C2");
  const uint32_t printing = submit("holds", "#C3");
  ASSERT_NE(canceled, 0u);
  ASSERT_NE(printing, 0u);
  ASSERT_TRUE(tw_test::waitUntil([&] { return cupsState(canceled) == IPP_JSTATE_PROCESSING; }, 20000));
  ASSERT_EQ(cupsCancelJob2(CUPS_HTTP_DEFAULT, "holds", static_cast<int>(canceled), 0), IPP_STATUS_OK);
  ASSERT_TRUE(tw_test::waitUntil([&] { return cupsState(printing) == IPP_JSTATE_PROCESSING; }, 20000));

  leftPrinting("#C1", completed);
  leftPrinting("#C2", canceled);
  leftPrinting("#C3", printing);
  leftPrinting("#C4", 0);       // never seen in a queue
  leftPrinting("#C5", 999999);  // a job CUPS has no record of
  jobs_db_detail::resetProcessStateForTest();
  tw_test::LogCapture log;
  w->loadJobsFromDatabase();
  ASSERT_EQ(jobsInterruptedAtRestart().size(), 5u);
  w->closeOutJobsCutOffByRestart();

  // Completed is printed: recorded, reported and billed as printed.
  EXPECT_EQ(stored("#C1").status, S("COMPLETED"));
  EXPECT_EQ(log.count("[PrintQueue] job " + jobRef(std::string("#C1")) +
                      " was in flight when the node last stopped; CUPS says its job " + std::to_string(completed) +
                      " completed"),
            1);
  const auto lines = jobLines("#C1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].value("status").toString(), S("failed"));
  // Canceled, and the ones CUPS cannot account for, stay failed and interrupted.
  const std::set<std::string> cut = jobsInterruptedAtRestart();
  EXPECT_EQ(cut, (std::set<std::string>{"#C2", "#C4", "#C5"}));
  for (const PrintJobRecord& r : loadJobsQuietly()) {
    if (cut.count(r.token.toStdString())) {
      EXPECT_EQ(r.status, S("FAILED")) << r.token.toStdString();
    }
  }
  EXPECT_EQ(log.count("CUPS says its job " + std::to_string(canceled) + " canceled"), 1);
  EXPECT_EQ(log.count("CUPS has no record of its job 999999"), 1);

  // Still there: followed on to its ending.
  EXPECT_EQ(stored("#C3").status, S("PRINTING"));
  EXPECT_EQ(log.count("CUPS still holds its job " + std::to_string(printing) + ": following it on"), 1);
  std::ofstream(own.dir() + "/simfault/clear-holds") << "";
  EXPECT_TRUE(tw_test::waitUntil(
      [&] {
        WindowHarness::pump(100);
        return stored("#C3").status == S("COMPLETED");
      },
      60000))
      << stored("#C3").status.toStdString();
}

}  // namespace
