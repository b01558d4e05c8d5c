/*
 * Checks two things about the job history: that a restore merges stored records with the rows the
 * window already holds, and that a search narrows the view while the model stays whole. A restore
 * reads three table models and writes into the history one; the tests compare the result by
 * document name, in order. The search tests put a filter on top of the history model, so rows
 * added later pass through it too.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>

#include "jobs/jobs_db.h"
#include "window/job_history.h"
#include "window/print_job_model.h"
#include "support/qt_text.h"

namespace {

using tw_test::S;

PrintJobRecord historyJob(const char* token, const char* name, const char* status = "COMPLETED") {
  PrintJobRecord r;
  r.token = S(token);
  r.fileName = S(name);
  r.status = S(status);
  return r;
}

// The document names the table shows, in order.
QStringList shown(const QAbstractItemModel& m) {
  QStringList names;
  for (int r = 0; r < m.rowCount(); ++r) names << m.data(m.index(r, PrintJobModel::DocumentColumn)).toString();
  return names;
}

// Turns a record into what the store is expected to hold: a label in place of the file name, and
// no ticket, while the ticket code stays. The record named "x" with token #TRK-0 thus becomes "Job
// #TRK-0".
PrintJobRecord asStored(PrintJobRecord r) {
  r.fileName = storedDocumentLabel(r, 1);
  r.ticket.clear();
  return r;
}

TEST(JobHistory, RestoreMergesStoredHeldAndLiveRows) {
  PrintJobModel queue, recent, history;
  PrintJobRecord paid = historyJob("#TRK-1", "invoice.pdf");
  paid.ticketCode = S("ABCD2345");
  paid.ticket = S("twt1.a.b.c");
  history.addOrUpdateJob(paid);
  history.addOrUpdateJob(historyJob("#TRK-2", "gone.pdf"));  // no longer stored
  recent.addOrUpdateJob(historyJob("#TRK-3", "recent.pdf"));
  queue.addOrUpdateJob(historyJob("#TRK-4", "waiting.pdf", "QUEUED"));

  const std::vector<PrintJobRecord> stored = {asStored(historyJob("#TRK-0", "x")), asStored(paid)};
  ASSERT_TRUE(restoreHistoryRows({&queue, &recent, &history}, stored));
  // Two stored rows come first, then the history row that is no longer stored, then the recent and
  // the queued job. #TRK-1 is in both the store and the history but counts once, so 2 + 1 + 1 + 1
  // gives 5 rows.
  EXPECT_EQ(shown(history), (QStringList{S("Job #TRK-0"), S("invoice.pdf"), S("gone.pdf"), S("recent.pdf"),
                                         S("waiting.pdf")}));
  // asStored emptied the ticket in the stored copy, so this text can come only from the row the
  // history held before the restore.
  EXPECT_EQ(history.jobAt(1)->ticket, S("twt1.a.b.c"));
  EXPECT_EQ(history.jobAt(1)->ticketCode, S("ABCD2345"));
  // Restoring again changes nothing.
  ASSERT_TRUE(restoreHistoryRows({&queue, &recent, &history}, stored));
  EXPECT_EQ(history.rowCount(), 5);

  // Without a history model there is nothing to merge into: the call reports false and the queue
  // keeps its one row.
  EXPECT_FALSE(restoreHistoryRows({&queue, &recent, nullptr}, stored));
  EXPECT_EQ(queue.rowCount(), 1);
}

TEST(JobHistory, RestoreReadsTheJobsDatabase) {
  PrintJobRecord a = historyJob("#TRK-10", "a.pdf");
  a.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
  saveJob(a);
  PrintJobModel history;
  history.addOrUpdateJob(historyJob("#TRK-10", "a.pdf", "PRINTING"));
  // With no stored list passed, the rows come from the jobs database. The queue and recent models
  // may be null; the history may not.
  ASSERT_TRUE(restoreHistoryRows({nullptr, nullptr, &history}));
  ASSERT_EQ(history.rowCount(), 1);
  EXPECT_EQ(history.jobAt(0)->fileName, S("a.pdf"));  // the window's name over the stored label
  EXPECT_EQ(history.jobAt(0)->status, S("PRINTING"));
}

class HistorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    PrintJobRecord paid = historyJob("#TRK-1", "invoice.pdf");
    paid.ticketCode = S("ABCD2345");
    paid.ticket = S("twt1.a.b.c");
    history.addOrUpdateJob(paid);
    history.addOrUpdateJob(historyJob("#INV-22", "scan.png"));
    history.addOrUpdateJob(historyJob("#TRK-3", "photo.jpg"));
    history.addOrUpdateJob(historyJob("#TRK-4", "Minutes.PDF"));
    filter.setSourceModel(&history);
  }
  // The fixture's rows as the database would keep them, with labels where the customer's file
  // names were.
  std::vector<PrintJobRecord> stored() const {
    std::vector<PrintJobRecord> rows;
    for (const PrintJobRecord& r : history.jobs()) rows.push_back(asStored(r));
    return rows;
  }

  PrintJobModel queue, recent, history;
  HistorySearchFilter filter;
};

TEST_F(HistorySearch, FiltersTheViewAndLeavesTheModelWhole) {
  const JobTableModels models{&queue, &recent, &history};
  // False means the search was not cleared. The text is trimmed and lower-cased first, and it is
  // matched against the token as well as the name: scan.png is found through #INV-22.
  EXPECT_FALSE(handleHistorySearch(&filter, S("  INV "), models));
  EXPECT_EQ(filter.needle(), S("inv"));
  EXPECT_EQ(shown(filter), (QStringList{S("invoice.pdf"), S("scan.png")}));
  EXPECT_EQ(history.rowCount(), 4);
  // A longer text narrows, a shorter one widens again: the model is intact.
  EXPECT_FALSE(handleHistorySearch(&filter, S("invo"), models));
  EXPECT_EQ(shown(filter), (QStringList{S("invoice.pdf")}));
  EXPECT_FALSE(handleHistorySearch(&filter, S("i"), models));
  EXPECT_EQ(shown(filter), (QStringList{S("invoice.pdf"), S("scan.png"), S("Minutes.PDF")}));
  EXPECT_EQ(history.rowCount(), 4);

  // A job that finishes meanwhile joins the model, and the view only if it matches.
  history.addOrUpdateJob(historyJob("#TRK-5", "late.pdf"));
  history.addOrUpdateJob(historyJob("#TRK-6", "list.pdf"));
  EXPECT_EQ(history.rowCount(), 6);
  // Three rows matched "i" before; "list.pdf" adds a fourth, while neither "late.pdf" nor #TRK-5
  // holds an "i".
  EXPECT_EQ(shown(filter).size(), 4);
  EXPECT_EQ(filter.rowCount(), 4);

  // Lookups through the model still see every row's customer name and ticket.
  EXPECT_EQ(history.jobAt(2)->fileName, S("photo.jpg"));
  EXPECT_EQ(history.jobAt(0)->ticket, S("twt1.a.b.c"));
}

TEST_F(HistorySearch, ClearingShowsEveryRowWithItsNameAndTicket) {
  // The store now holds labels, so a clear that took its rows from the database without merging
  // would show those in place of the names expected below.
  for (const PrintJobRecord& r : stored()) saveJob(r);
  const JobTableModels models{&queue, &recent, &history};
  handleHistorySearch(&filter, S("photo"), models);
  ASSERT_EQ(filter.rowCount(), 1);
  // Blanks alone trim to nothing, which counts as clearing the search and returns true.
  EXPECT_TRUE(handleHistorySearch(&filter, S("   "), models));
  EXPECT_TRUE(filter.needle().isEmpty());
  EXPECT_EQ(shown(filter), (QStringList{S("invoice.pdf"), S("scan.png"), S("photo.jpg"), S("Minutes.PDF")}));
  EXPECT_EQ(history.jobAt(0)->ticket, S("twt1.a.b.c"));
  EXPECT_EQ(filter.data(filter.index(0, PrintJobModel::StatusColumn)).toString(), S("Completed · verified"));
}

TEST_F(HistorySearch, NothingWithoutAFilterOrAHistory) {
  // An empty text returns true when it clears a search, so false here comes from the missing
  // filter, and on the next line from the missing history.
  EXPECT_FALSE(handleHistorySearch(nullptr, S(""), {&queue, &recent, &history}));
  EXPECT_FALSE(handleHistorySearch(&filter, S(""), {&queue, &recent, nullptr}));
  EXPECT_EQ(history.rowCount(), 4);
}

}  // namespace
