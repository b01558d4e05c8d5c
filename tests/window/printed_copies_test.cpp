// The printed documents the window keeps for free reprints and the displaced
// documents it parks: which rechecks let them go, what is logged, and a
// network thread reading kept copies while the window lets them go.
#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <thread>

#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "support/log_capture.h"
#include "support/status_window.h"

namespace {

using A = WindowTestAccess;

// A printed copy lives in two places: the book, which these helpers touch under its mutex, and a
// set of tokens beside it. The helpers fill both, because the tests check that a released copy
// leaves the book and the set together. Parked documents have a book and a set of their own, used
// here without that mutex.
class PrintedCopies : public tw_test::StatusWindow {
 protected:
  // A row stored as just received (older rows age out of the jobs database).
  PrintJobRecord stored(const char* token, const char* status) {
    PrintJobRecord r = row(token, status);
    r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    saveJob(r);
    return r;
  }
  // A printed job's row, stored, and its copy kept as the print's end keeps it.
  PrintJobRecord keptCopy(const char* token, const QByteArray& bytes = QByteArray(512, 'k')) {
    PrintJobRecord r = stored(token, "COMPLETED");
    {
      std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
      A::printedCopies(*w).keep(r.token, bytes, S("check"), now);
    }
    A::printedCopyTokens(*w).insert(r.token);
    return r;
  }
  void parked(const char* token, const char* rowStatus) {
    PrintJobRecord r = stored(token, rowStatus);
    A::parkedCopies(*w).keep(r.token, QByteArray(64, 'p'), QString(), now);
    A::parkedCopyTokens(*w).insert(r.token);
  }
  bool kept(const char* token) {
    // find() hands back a pointer into the book, so it is compared with null while the lock is
    // held and just the yes or no leaves the method.
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    return A::printedCopies(*w).find(S(token)) != nullptr;
  }
  std::string wiped(const char* token, const char* word) {
    return "[Reprint] job " + jobRef(S(token)).toStdString() + ": printed copy wiped (" + word + ")";
  }
};

TEST_F(PrintedCopies, ACopyGoesWhenItsJobNoLongerAllowsAReprint) {
  struct Case {
    const char* token;
    const char* word;  // empty: kept
    std::function<void(PrintJobRecord&)> change;
  };
  // The last two rows mark the boundary: 7 reprint requests still keep the copy, 8 wipe it. #C3
  // leaves the status at COMPLETED, so a pending refund has to be enough by itself.
  const Case cases[] = {
      {"#C1", "collected", [](PrintJobRecord& r) { r.status = QStringLiteral("COLLECTED"); }},
      {"#C2", "refunded", [](PrintJobRecord& r) { r.status = QStringLiteral("REFUNDED"); }},
      {"#C3", "refunded", [](PrintJobRecord& r) { r.refundState = QStringLiteral("pending"); }},
      {"#C4", "limit_reached", [](PrintJobRecord& r) { r.reprintRequests = 8; }},
      {"#C5", "", [](PrintJobRecord& r) { r.reprintRequests = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    tw_test::LogCapture log;
    PrintJobRecord r = keptCopy(c.token);
    // The recheck is given a token and no record, so the changed row must be saved before the call
    // for the change to count.
    c.change(r);
    saveJob(r);
    w->recheckPrintedCopies(r.token);
    // An empty word makes !*c.word true, so #C5 must still be in the book with its token counted
    // once; a row with a word must be gone from both.
    EXPECT_EQ(kept(c.token), !*c.word);
    EXPECT_EQ(A::printedCopyTokens(*w).count(r.token), *c.word ? 0u : 1u);
    if (*c.word) EXPECT_EQ(log.countExact(Logger::INFO, wiped(c.token, c.word)), 1);
    else EXPECT_EQ(log.count("printed copy wiped"), 0);
  }
}

TEST_F(PrintedCopies, DeletingARowWipesItsCopyAndParkedDocumentsOfEndedJobsGoSilently) {
  tw_test::LogCapture log;
  keptCopy("#D1");
  keptCopy("#D2");
  w->removeJobFromDatabase(S("#D1"));
  EXPECT_FALSE(kept("#D1"));
  EXPECT_TRUE(kept("#D2"));
  EXPECT_EQ(log.countExact(Logger::INFO, wiped("#D1", "deleted")), 1);

  parked("#K1", "FAILED");
  parked("#K2", "PRINTING");
  // An empty token makes the recheck look beyond a single job: both parked documents are judged by
  // the status of their rows, and FAILED lets go while PRINTING holds on.
  w->recheckPrintedCopies(QString());
  EXPECT_EQ(A::parkedCopies(*w).find(S("#K1")), nullptr);
  EXPECT_NE(A::parkedCopies(*w).find(S("#K2")), nullptr);
  EXPECT_EQ(A::parkedCopyTokens(*w), std::set<QString>{S("#K2")});
  // The one line counted is the deletion of #D1 above, so parking's release of #K1 added nothing.
  EXPECT_EQ(log.count("[Reprint]"), 1);

  // A copy the book let go by expiry leaves the index without a line.
  {
    std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
    // One millisecond past the keep time drops #D2 from the book directly, which leaves its token
    // behind in the set for the next recheck to tidy.
    A::printedCopies(*w).expire(now + kPrintedCopyKeepMs + 1);
  }
  w->recheckPrintedCopies(QString());
  EXPECT_TRUE(A::printedCopyTokens(*w).empty());
  EXPECT_EQ(log.count("[Reprint]"), 1);
}

TEST_F(PrintedCopies, ClearingCountsKeptAndParkedCopiesOnlyWhenAskedTo) {
  {
    tw_test::LogCapture log;
    // With nothing held, asking for the count must still log nothing, rather than a line saying 0.
    w->clearPrintedCopies(true);
    EXPECT_EQ(log.count("printed cop(ies) wiped"), 0);
  }
  keptCopy("#W1");
  keptCopy("#W2");
  parked("#W3", "PRINTING");
  {
    tw_test::LogCapture log;
    w->clearPrintedCopies(true);
    // The 3 is two kept copies plus one parked document, though the line calls them all printed.
    EXPECT_EQ(log.countExact(Logger::INFO, "[Reprint] 3 printed cop(ies) wiped"), 1);
  }
  EXPECT_TRUE(A::printedCopies(*w).copies().empty());
  EXPECT_TRUE(A::parkedCopies(*w).copies().empty());
  EXPECT_TRUE(A::printedCopyTokens(*w).empty() && A::parkedCopyTokens(*w).empty());
  keptCopy("#W4");
  tw_test::LogCapture log;
  w->clearPrintedCopies(false);
  EXPECT_FALSE(kept("#W4"));
  EXPECT_EQ(log.count("[Reprint]"), 0);
}

TEST_F(PrintedCopies, AReaderNeverSeesAHalfReleasedCopy) {
  // A quarter of a mebibyte makes copying and releasing take long enough for the two threads to
  // overlap.
  const QByteArray bytes(256 * 1024, 'k');
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::vector<unsigned char> out;
      std::string check;
      bool found = false;
      {
        // The bytes are copied into the reader's own vector under the lock and examined after it
        // is released, so a deletion during the check cannot change what is being counted.
        std::lock_guard<std::mutex> lock(A::printedCopiesMutex(*w));
        found = A::printedCopies(*w).copyOut(S("#X1"), &out, &check);
      }
      if (!found) continue;
      ++seen;
      // A copy is torn if its length is wrong or if a single byte is not 'k', which also catches a
      // buffer overwritten before it was released.
      if (out.size() != static_cast<std::size_t>(bytes.size()) ||
          std::count(out.begin(), out.end(), 'k') != bytes.size())
        ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    keptCopy("#X1", bytes);
    w->removeJobFromDatabase(S("#X1"));
  }
  // The flag must be set before join(), since the reader's loop has no other way to end.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(kept("#X1"));
}

}  // namespace
