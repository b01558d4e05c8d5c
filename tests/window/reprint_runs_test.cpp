// Running an approved free reprint: its statuses kept apart from the job's
// own, its single ending, late statuses, and the documents of printed jobs
// kept (or parked first) for later reprints.
#include <gtest/gtest.h>

#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/private_cups.h"
#include "support/reprint_window.h"

namespace {

using A = WindowTestAccess;
using tw_test::WindowHarness;

// Runs approved free reprints and ordinary prints side by side and checks that their printer
// statuses reach the right owner. A reprint's status goes to its hold and the phone, while the
// job's own row changes only in its count of printed reprints. Whether a status belongs to the
// reprint depends on the active document, on the hold and, after the reprint has ended, on the
// time that has passed. The tests therefore approve, start, send statuses and move now in a strict
// order. The second subject is the document of an ordinary print, which is kept once the job has
// completed.
class ReprintRuns : public tw_test::ReprintWindow {
 protected:
  std::string ref(const char* token) { return jobRef(S(token)).toStdString(); }
  // A stored job queued and started as its own print.
  void queueStored(const char* token, int size = 4096) {
    // The row is stored as a finished print first, and the record handed to the queue is then set
    // to QUEUED. The size matters to the tests that read the KB figures in the log.
    PrintJobRecord r = printed(token);
    r.status = S("QUEUED");
    w->enqueuePaidPrint(r, QByteArray(size, 'o'), QString());
  }
};

TEST_F(ReprintRuns, AnApprovedReprintPrintsFirstAndEndsOnceWithoutTouchingTheJobsRow) {
  NEED_PRIVATE_CUPS();  // the reprint asks whether the PC has a physical printer
  printed("#FR");
  request("#FR", "2-3");
  w->approveFreeReprint(S("#FR"));
  // The printer is idle, so approval starts the reprint at once. This is why three states have
  // been told by now: pending, approved and printing.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].request.token, S("#FR"));
  EXPECT_EQ(started[0].request.record.paidPaise, 0);
  EXPECT_EQ(started[0].request.document.size(), 2048);
  EXPECT_TRUE(A::activeDocument(*w).freeReprint);
  EXPECT_EQ(A::reprintBook(*w).find(S("#FR"))->phase, ReprintHold::Phase::Printing);
  std::vector<QJsonObject> s = states("#FR");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].value("state").toString(), S("printing"));
  EXPECT_EQ(s[2].value("pages").toString(), S("2-3"));
  EXPECT_EQ(s[2].value("requestsLeft").toInt(), 7);

  startCard("#FR");
  // Counts the messages sent up to here, so that the later checks see just what the statuses add.
  const std::size_t cardStart = told("PRINT_PROGRESS", "#FR").size();  // the card's own first word
  status("#FR", "PRINTING");
  EXPECT_EQ(card().stallStartedAtMs, 0);
  // With the paper turn pending, the same PRINTING status reaches the phone as PAUSED and the card
  // notes when the stall began.
  card().paperTurn = true;
  status("#FR", "PRINTING");
  EXPECT_GT(card().stallStartedAtMs, 0) << "the paper turn shows the card stalled";
  EXPECT_EQ(card().lastPhoneStatus, S("PAUSED"));
  card().paperTurn = false;
  std::vector<QJsonObject> p = told("PRINT_PROGRESS", "#FR");
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cardStart));
  ASSERT_EQ(p.size(), 2u) << "one message per status";
  EXPECT_EQ(p[0].value("status").toString(), S("PRINTING"));
  EXPECT_EQ(p[1].value("status").toString(), S("PAUSED"));
  EXPECT_EQ(saved("#FR").status, S("COMPLETED")) << "a reprint's status is not the job's";

  tw_test::LogCapture log;
  status("#FR", "COMPLETED");
  const PrintJobRecord row = saved("#FR");
  EXPECT_EQ(row.reprintsPrinted, 1);
  EXPECT_EQ(row.status, S("COMPLETED"));
  EXPECT_EQ(row.paidPaise, 1250) << "the free copy's record never replaces the job's";
  s = states("#FR");
  EXPECT_EQ(s.back().value("state").toString(), S("printed"));
  p = told("PRINT_PROGRESS", "#FR");
  // Three messages since the mark: PRINTING, PAUSED and COMPLETED.
  ASSERT_EQ(p.size(), cardStart + 3);
  EXPECT_EQ(p.back().value("status").toString(), S("COMPLETED"));
  EXPECT_EQ(p.back().value("percent").toInt(), 100);
  EXPECT_EQ(reported("#FR"), (std::vector<std::string>{"pending", "approved", "printing", "printed"}));
  EXPECT_TRUE(card().token.isEmpty());
  EXPECT_TRUE(A::activeDocument(*w).record.token.isEmpty());
  EXPECT_EQ(A::reprintBook(*w).find(S("#FR")), nullptr);
  EXPECT_FALSE(A::printQueue(*w).busy);
  EXPECT_TRUE(log.has(Logger::INFO, "[Reprint] job " + ref("#FR") + ": reprint printed"));
  EXPECT_EQ(log.count("printed copy kept"), 0) << "a reprint's own print is never kept";

  // Ten minutes later a straggling status is swallowed; after half an hour it is the job's.
  const std::string late = "[Reprint] job " + ref("#FR") + ": a late printer status after its reprint; ignored";
  // Ten minutes lie inside the half hour in which a status is still taken for the reprint's: it is
  // logged and dropped, with no change to the row and no message.
  now += 10 * 60000;
  status("#FR", "PRINTING");
  EXPECT_EQ(log.countExact(Logger::WARN, late), 1);
  EXPECT_EQ(saved("#FR").status, S("COMPLETED"));
  EXPECT_EQ(told("PRINT_PROGRESS", "#FR").size(), cardStart + 3);
  // 10 and 21 minutes make 31, just past the half hour. The status now counts as the job's own and
  // changes its row, and the log line is not written again.
  now += 21 * 60000;
  status("#FR", "PRINTING");
  EXPECT_EQ(log.countExact(Logger::WARN, late), 1);
  EXPECT_EQ(saved("#FR").status, S("PRINTING"));
}

TEST_F(ReprintRuns, AFailedOrUnheldReprintPrintsNothingMoreAndTheQueueMovesOn) {
  NEED_PRIVATE_CUPS();
  printed("#FF");
  queueJob("#RUN");
  request("#FF", "1");
  w->approveFreeReprint(S("#FF"));
  // The hold is approved but its copy still waits behind #RUN, so there is no running reprint to
  // fail: the call returns false and the phase stays.
  EXPECT_FALSE(w->freeReprintFailed(S("#FF"), S("gone"))) << "an approved reprint that has not started";
  EXPECT_EQ(A::reprintBook(*w).find(S("#FF"))->phase, ReprintHold::Phase::Approved);
  // Ends #RUN's hold on the printer, and the waiting reprint becomes the second started job.
  w->releasePrinter();
  ASSERT_EQ(started.size(), 2u);
  // No card was started for this reprint, so the ending must free the printer without one.
  status("#FF", "FAILED");
  EXPECT_EQ(states("#FF").back().value("state").toString(), S("failed"));
  EXPECT_EQ(saved("#FF").reprintsPrinted, 0);
  EXPECT_EQ(saved("#FF").status, S("COMPLETED"));
  EXPECT_EQ(reported("#FF").back(), "failed");
  EXPECT_FALSE(A::printQueue(*w).busy) << "the reprint off the card still frees the printer";

  // A free copy whose request is gone is wiped and skipped.
  tw_test::LogCapture log;
  PendingPrint orphan = makeFreeReprintJob(saved("#FF"), {1}, QByteArray(64, 'x'));
  A::printQueue(*w).jobs.push_back(orphan);
  // QByteArray shares its buffer between copies. Clearing this one leaves the queue's entry as the
  // holder of the bytes.
  orphan = PendingPrint();
  w->pumpPrintQueue();
  EXPECT_TRUE(log.has(Logger::WARN, "[Reprint] job " + ref("#FF") + ": queued reprint has no hold; not printed"));
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(A::printQueue(*w).busy);
  EXPECT_TRUE(A::printQueue(*w).jobs.empty());
}

// The end of a print may arrive after the next job has taken its place. The first document is
// parked meanwhile and moves to the kept copies when its COMPLETED comes.
TEST_F(ReprintRuns, APrintedDocumentIsKeptEvenWhenTheNextJobStartedBeforeItsEnd) {
  tw_test::LogCapture log;
  queueStored("#K1");
  w->releasePrinter();  // the next job starts before the first one's end arrives
  queueStored("#K2", 2048);
  EXPECT_NE(A::parkedCopies(*w).find(S("#K1")), nullptr);
  EXPECT_EQ(A::parkedCopyTokens(*w).count(S("#K1")), 1u);
  status("#K1", "COMPLETED");
  EXPECT_EQ(A::parkedCopies(*w).find(S("#K1")), nullptr);
  EXPECT_TRUE(A::parkedCopyTokens(*w).empty());
  // 4096 bytes are 4 KB. The 2048 bytes of #K2 then bring the total held to 6 KB.
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[Reprint] job " + ref("#K1") + ": printed copy kept in RAM for a reprint (4 KB; 4 KB held)"));
  status("#K2", "COMPLETED");
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[Reprint] job " + ref("#K2") + ": printed copy kept in RAM for a reprint (2 KB; 6 KB held)"));
  EXPECT_EQ(A::printedCopyTokens(*w), (std::set<QString>{S("#K1"), S("#K2")}));
  {
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    ASSERT_NE(A::printedCopies(*w).find(S("#K1")), nullptr);
    EXPECT_EQ(A::printedCopies(*w).find(S("#K1"))->docCheck, S(kCheck));
  }
  // A job that failed before reaching the printer keeps nothing.
  PrintJobRecord r = printed("#K3");
  // These fields are changed and saved before the job is queued, so FAILED meets a row that never
  // reached the printer and has nothing paid.
  r.printStarted = false;
  r.paidPaise = 0;
  r.amount = 0;
  r.status = S("QUEUED");
  saveJob(r);
  w->enqueuePaidPrint(r, QByteArray(1024, 'o'), QString());
  status("#K3", "FAILED");
  EXPECT_EQ(A::printedCopyTokens(*w).count(S("#K3")), 0u);
}

TEST_F(ReprintRuns, TheJobPrintingAsItselfAfterAReprintHasItsStatusesBack) {
  NEED_PRIVATE_CUPS();
  printed("#AG");
  request("#AG", "1");
  w->approveFreeReprint(S("#AG"));
  status("#AG", "COMPLETED");
  ASSERT_EQ(saved("#AG").reprintsPrinted, 1);
  // One minute after the reprint is well within the half hour for late statuses. It must be the
  // job's own new print that gives it back its statuses, not the passing of time.
  now += 60000;
  queueStored("#AG");  // the outlet prints the job again as its own
  status("#AG", "PRINTING");
  EXPECT_EQ(saved("#AG").status, S("PRINTING"));
  status("#AG", "COMPLETED");
  EXPECT_EQ(saved("#AG").status, S("COMPLETED"));
}

}  // namespace
