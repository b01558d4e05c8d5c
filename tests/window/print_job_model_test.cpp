/*
 * Checks how the job table turns print records into rows, texts, colours, fonts and tooltips, and
 * how it merges a new record into a row it already shows. A row is found by token and file name
 * together, except that a stored label and a customer's file name under one token count as the
 * same document. Updates keep the row's place and the details a later save leaves out. The tests
 * read the model directly and listen to its Qt signals, so no view is needed.
 */
#include <gtest/gtest.h>

#include <QBrush>
#include <QFont>
#include <QVector>

#include "jobs/jobs_db.h"
#include "window/print_job_model.h"
#include "support/qt_text.h"

namespace {

using tw_test::S;

// Token and name together pick the row, so two calls with the same arguments give an update, while
// a different name gives a second row.
PrintJobRecord job(const char* token, const char* name = "doc.pdf") {
  PrintJobRecord r;
  r.token = S(token);
  r.fileName = S(name);
  r.status = S("QUEUED");
  return r;
}

// Uses a new model for each call, so the record is in row 0 and nothing merged from an earlier
// call can show through.
QVariant cell(const PrintJobRecord& r, int column, int role = Qt::DisplayRole) {
  PrintJobModel m;
  m.addOrUpdateJob(r);
  return m.data(m.index(0, column), role);
}

QString ink(const PrintJobRecord& r, int column) {
  const QBrush b = cell(r, column, Qt::ForegroundRole).value<QBrush>();
  // A missing colour would give a default QBrush, whose style is NoBrush and whose colour is
  // black. The style check tells that apart from a real answer.
  EXPECT_EQ(b.style(), Qt::SolidPattern);
  return b.color().name().toUpper();
}

TEST(PrintJobModel, ShapeAndHeaders) {
  PrintJobModel m;
  m.addOrUpdateJob(job("#A"));
  EXPECT_EQ(m.columnCount(), 11);
  EXPECT_EQ(m.rowCount(), 1);
  // The table is flat: a valid cell used as parent has no rows and no columns beneath it, as Qt
  // expects of a table model.
  EXPECT_EQ(m.rowCount(m.index(0, 0)), 0);
  EXPECT_EQ(m.columnCount(m.index(0, 0)), 0);
  const char* headers[] = {"Order", "Document", "Pages",    "Copies", "Colour", "Sides",
                           "Size",  "Type",     "Received", "Status", "Amount"};
  for (int s = 0; s < 11; ++s) EXPECT_EQ(m.headerData(s, Qt::Horizontal).toString(), S(headers[s])) << s;
  EXPECT_FALSE(m.headerData(11, Qt::Horizontal).isValid());
  EXPECT_FALSE(m.headerData(-1, Qt::Horizontal).isValid());
  EXPECT_FALSE(m.headerData(0, Qt::Vertical).isValid());
  EXPECT_FALSE(m.headerData(0, Qt::Vertical, Qt::TextAlignmentRole).isValid());
  EXPECT_FALSE(m.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
  // These are Qt alignment flags added up: 129 is AlignLeft (1) + AlignVCenter (128), and 132 is
  // AlignHCenter (4) + AlignVCenter (128).
  const int want[] = {129, 129, 132, 132, 132, 132, 129, 129, 129, 132, 132};
  for (int s = 0; s < 11; ++s) EXPECT_EQ(m.headerData(s, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), want[s]) << s;
  // Alignment is answered even for sections out of range, -3 as left and 11 as centred, whereas
  // the header text for such a section is invalid.
  EXPECT_EQ(m.headerData(-3, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 129);
  EXPECT_EQ(m.headerData(11, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 132);
  // Cell alignment: only the centred columns say anything.
  for (int c = 0; c < 11; ++c) {
    const QVariant a = m.data(m.index(0, c), Qt::TextAlignmentRole);
    if (want[c] == 132) EXPECT_EQ(a.toInt(), 132) << c;
    else EXPECT_FALSE(a.isValid()) << c;
  }
  EXPECT_FALSE(m.data(QModelIndex()).isValid());
  EXPECT_FALSE(m.data(m.index(0, 0), Qt::DecorationRole).isValid());
  // With one row only index 0 is valid; outside it jobAt gives null, so callers have to test the
  // pointer.
  EXPECT_FALSE(m.jobAt(1));
  EXPECT_FALSE(m.jobAt(-1));
}

TEST(PrintJobModel, CellTexts) {
  PrintJobRecord r = job("#TRK-7");
  r.orderDay = S("2026-01-30");
  r.orderSeq = 7;
  // The order number is the day of the month followed by the sequence number in at least two
  // digits: 30 and 7 give 3007.
  EXPECT_EQ(cell(r, 0).toString(), S("3007"));
  // Without a usable order number the cell falls back to the token: the sequence is 0 or too
  // large, or the day does not exist, as with 30 February.
  for (auto [day, seq] : {std::pair<const char*, qint64>{"2026-01-30", 0}, {"2026-01-30", 1000001}, {"2026-02-30", 7}}) {
    r.orderDay = S(day);
    r.orderSeq = seq;
    EXPECT_EQ(cell(r, 0).toString(), S("#TRK-7")) << day << " " << seq;
  }

  r.totalPages = 10;
  const struct {
    const char* sel;
    const char* want;
  } pages[] = {{"1-2", "1-2 of 10"}, {"all", "10"}, {"All", "10"}, {"ALL", "10"}, {"", "10"}};
  // A real selection is shown against the total, "1-2 of 10". The word "all" in the three
  // spellings tried, or no selection, shows the total alone.
  for (const auto& p : pages) {
    r.selectedPagesStr = S(p.sel);
    EXPECT_EQ(cell(r, 2).toString(), S(p.want)) << p.sel;
  }

  // A count of 0 is shown as 1 copy.
  r.copies = 0;
  EXPECT_EQ(cell(r, 3).toString(), S("1"));
  r.copies = 3;
  EXPECT_EQ(cell(r, 3).toString(), S("3"));
  // Empty fields are shown with defaults, so the table has no blank cells for colour, sides or
  // type.
  r.colorMode.clear();
  r.duplexMode.clear();
  r.format.clear();
  EXPECT_EQ(cell(r, 4).toString(), S("Color"));
  EXPECT_EQ(cell(r, 5).toString(), S("Single"));
  EXPECT_EQ(cell(r, 7).toString(), S("PDF"));
  r.colorMode = S("Black & White");
  r.duplexMode = S("Double");
  r.format = S("JPEG");
  EXPECT_EQ(cell(r, 4).toString(), S("Black & White"));
  EXPECT_EQ(cell(r, 5).toString(), S("Double"));
  EXPECT_EQ(cell(r, 7).toString(), S("JPEG"));

  // Sizes are whole KB rounded down: 1023 / 1024 gives 0. The last value, 2^40 + 5, gives 2^30 =
  // 1073741824 and would be cut short if it passed through 32 bits.
  for (auto [bytes, want] : {std::pair<quint64, const char*>{1023, "0 KB"}, {2048, "2 KB"}, {0, "0 KB"},
                             {(quint64(1) << 40) + 5, "1073741824 KB"}}) {
    r.fileSize = bytes;
    EXPECT_EQ(cell(r, 6).toString(), S(want)) << bytes;
  }

  EXPECT_FALSE(cell(r, 8).isValid());
  r.receivedAt = S("09:41:07");
  EXPECT_EQ(cell(r, 8).toString(), S("09:41:07"));

  r.status = S("AWAITING_PAYMENT");
  EXPECT_EQ(cell(r, 9).toString(), S("Awaiting payment"));
  r.ticketCode = S("ABCD2345");
  // A ticket code adds "verified" to the status text; the code itself is not shown.
  EXPECT_EQ(cell(r, 9).toString(), S("Awaiting payment · verified"));
  r.ticketCode.clear();
  r.status = S("printing");
  // Matching is case-sensitive, so a lower-case status is passed through unchanged.
  EXPECT_EQ(cell(r, 9).toString(), S("printing"));
  r.status.clear();
  EXPECT_EQ(cell(r, 9).toString(), S(""));

  // What was declared or paid: a phone's 0 is no 10, and a paid job shows
  // what the service took, whatever its record's amount.
  const struct {
    double amount;
    qint64 paidPaise;
    const char* want;
  } amounts[] = {{12.5, 0, "₹ 12.50"}, {0, 0, "₹ 0.00"},    {-4, 0, "₹ 0.00"},
                 {99.999, 0, "₹ 100.00"}, {10, 2400, "₹ 24.00"}, {0, 5, "₹ 0.05"}};
  // A paid sum above 0 wins over the amount: 2400 paise are shown as 24.00 although the record
  // says 10. Otherwise the amount is used, with negatives shown as 0.00 and 99.999 rounded to
  // 100.00.
  for (const auto& a : amounts) {
    r.amount = a.amount;
    r.paidPaise = a.paidPaise;
    EXPECT_EQ(cell(r, 10).toString(), S(a.want)) << a.amount << " " << a.paidPaise;
    // The same text must come from the shared helpers, so that other users of them agree with the
    // table.
    EXPECT_EQ(jobAmountText(jobMoney(r)), S(a.want));
  }
}

TEST(PrintJobModel, TheFinishedTableListsTheNewestFirstAndDropsTheOldest) {
  PrintJobModel m;
  m.setNewestFirst(true);
  for (int i = 1; i <= 12; ++i) {
    m.addOrUpdateJob(job(QStringLiteral("#J%1").arg(i).toUtf8().constData()));
    // Trimming follows each insertion. The 11th and 12th jobs push out #J1 and #J2, which leaves
    // #J12 at the top and #J3 at the bottom.
    m.trimTo(10);
  }
  ASSERT_EQ(m.rowCount(), 10);
  EXPECT_EQ(m.jobAt(0)->token, S("#J12"));
  EXPECT_EQ(m.jobAt(9)->token, S("#J3"));
  // An update keeps its place; the index follows the moved rows.
  PrintJobRecord r = job("#J7");
  r.status = S("COLLECTED");
  m.addOrUpdateJob(r);
  // Counting down from #J12 in row 0, #J7 is in row 5, and the update must not move it to the top
  // as a new job would be.
  EXPECT_EQ(m.jobAt(5)->status, S("COLLECTED"));
  m.removeJobByToken(S("#J12"));
  EXPECT_EQ(m.jobAt(0)->token, S("#J11"));
}

TEST(PrintJobModel, TheNotesSourceGivesTheStatusTextAndItsToolTip) {
  PrintJobModel m;
  PrintJobRecord a = job("#A");
  PrintJobRecord b = job("#B");
  b.ticketCode = S("ABCD2345");
  m.addOrUpdateJob(a);
  m.addOrUpdateJob(b);
  QString said = S("Held");
  // The note source is asked with the row's record. Since it captures `said` by reference, the
  // test can change the answer later without installing a new source.
  m.setNoteSource([&](const PrintJobRecord& r) {
    JobRowNote n;
    if (r.token == S("#B")) {
      n.status = said;
      n.detail = S("The printer is gone.");
    }
    return n;
  });
  const auto status = [&](int row, int role) { return m.data(m.index(row, PrintJobModel::StatusColumn), role); };
  // An empty note leaves the row's own status text in place and gives no tooltip.
  EXPECT_EQ(status(0, Qt::DisplayRole).toString(), S("Queued"));
  EXPECT_FALSE(status(0, Qt::ToolTipRole).isValid());
  EXPECT_EQ(status(1, Qt::DisplayRole).toString(), S("Held · verified"));
  EXPECT_EQ(status(1, Qt::ToolTipRole).toString(), S("The printer is gone."));
  int changed = 0;
  QObject::connect(&m, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    // Adds up rows, not signals, so one signal for both rows and one signal for each row both give
    // 2.
    changed += to.row() - from.row() + 1;
    EXPECT_EQ(from.column(), int(PrintJobModel::StatusColumn));
  });
  said = S("Awaiting resend");
  // The model cannot notice that the note has changed, so refreshNotes has to announce the status
  // column for views to ask again.
  m.refreshNotes();
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(status(1, Qt::DisplayRole).toString(), S("Awaiting resend · verified"));
}

TEST(PrintJobModel, InkFontsAndTooltip) {
  PrintJobRecord r = job("#A");
  const struct {
    const char* status;
    const char* want;
  } inks[] = {{"COMPLETED", "#1C7A4A"}, {"PRINTED", "#1C7A4A"}, {"SUCCESS", "#1C7A4A"}, {"FAILED", "#BA3226"},
              {"ERROR", "#BA3226"},     {"PRINTING", "#1F2547"}, {"RECEIVING", "#1F2547"}, {"SPOOLED", "#1F2547"},
              {"failed", "#545A74"},    {"QUEUED", "#545A74"},  {"", "#545A74"}};
  // The colour follows the exact spelling of the status: "FAILED" is red, but "failed" gets the
  // same grey as a waiting job.
  for (const auto& k : inks) {
    r.status = S(k.status);
    EXPECT_EQ(ink(r, 9), S(k.want)) << k.status;
  }
  r.status = S("FAILED");
  for (int c = 0; c < 11; ++c) {
    if (c == 9) continue;
    // A failed job reddens only its status cell. Colour and sides stay muted, and the other
    // columns keep the dark ink.
    EXPECT_EQ(ink(r, c), S(c == 4 || c == 5 ? "#545A74" : "#1F2547")) << c;
  }

  const QFont order = cell(r, 0, Qt::FontRole).value<QFont>();
  // 75 is QFont::Bold on Qt's 0 to 99 scale. Only the order and amount cells set a font, and only
  // the order uses the monospaced family.
  EXPECT_EQ(order.weight(), 75);
  EXPECT_EQ(order.family(), S("Atkinson Hyperlegible Mono"));
  const QFont amount = cell(r, 10, Qt::FontRole).value<QFont>();
  EXPECT_EQ(amount.weight(), 75);
  EXPECT_NE(amount.family(), S("Atkinson Hyperlegible Mono"));
  for (int c = 1; c < 10; ++c) EXPECT_FALSE(cell(r, c, Qt::FontRole).isValid()) << c;

  r.token = S("token");
  // Without page details the tooltip is the token alone; once they are known a second line sums up
  // the job.
  EXPECT_EQ(cell(r, 0, Qt::ToolTipRole).toString(), S("token"));
  r.ticketCode = S("ABCD2345");
  r.totalPages = 6;
  r.copies = 2;
  r.colorMode = S("Black & White");
  r.duplexMode = S("Double");
  EXPECT_EQ(cell(r, 0, Qt::ToolTipRole).toString(), S("token\n6 pages · 2 copies · black & white · both sides · verified"));
  EXPECT_FALSE(cell(r, 1, Qt::ToolTipRole).isValid());
}

TEST(PrintJobModel, AddOrUpdateKeepsWhatOnlyTheWindowKnows) {
  PrintJobModel m;
  PrintJobRecord first = job("#TRK-5", "invoice.pdf");
  first.orderDay = S("2026-01-30");
  first.orderSeq = 7;
  first.ticketCode = S("ABCD2345");
  first.ticket = S("twt1.a.b.c");
  int inserted = 0;
  struct Change {
    QModelIndex from, to;
    QVector<int> roles;
  };
  std::vector<Change> changed;
  QObject::connect(&m, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(&m, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& a, const QModelIndex& b, const QVector<int>& roles) {
                     changed.push_back({a, b, roles});
                   });
  m.addOrUpdateJob(first);
  EXPECT_EQ(inserted, 1);

  // A save carrying the stored label keeps the customer's name.
  PrintJobRecord labelled = first;
  labelled.fileName = storedDocumentLabel(first, 1);  // "Order 3007, document 1"
  labelled.status = S("PRINTING");
  ASSERT_TRUE(isStoredDocumentLabel(labelled));
  // The label differs from "invoice.pdf", yet the record must land in the same row, or each save
  // would add a duplicate.
  m.addOrUpdateJob(labelled);
  ASSERT_EQ(m.rowCount(), 1);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].from, m.index(0, 0));
  EXPECT_EQ(changed[0].to, m.index(0, 10));
  // An empty role list is Qt's way of saying that any role may have changed, and the range covers
  // all 11 columns of the row.
  EXPECT_TRUE(changed[0].roles.isEmpty());
  EXPECT_EQ(m.jobAt(0)->fileName, S("invoice.pdf"));
  EXPECT_EQ(m.jobAt(0)->status, S("PRINTING"));

  // A status save with no order number, ticket code or ticket keeps all three.
  PrintJobRecord save = job("#TRK-5", "invoice.pdf");
  save.status = S("COMPLETED");
  m.addOrUpdateJob(save);
  ASSERT_EQ(m.rowCount(), 1);
  const PrintJobRecord* row = m.jobAt(0);
  EXPECT_EQ(row->status, S("COMPLETED"));
  EXPECT_EQ(row->fileName, S("invoice.pdf"));
  EXPECT_EQ(row->orderDay, S("2026-01-30"));
  EXPECT_EQ(row->orderSeq, 7);
  EXPECT_EQ(row->ticketCode, S("ABCD2345"));
  EXPECT_EQ(row->ticket, S("twt1.a.b.c"));

  // A label over a label, or a name over a label, is taken as it comes.
  PrintJobModel stored;
  PrintJobRecord plain = job("#TRK-8");
  plain.fileName = storedDocumentLabel(plain, 1);
  stored.addOrUpdateJob(plain);
  // The other way round, a real name replaces the label in the same row, so the row gains the
  // customer's name.
  stored.addOrUpdateJob(job("#TRK-8", "named.pdf"));
  ASSERT_EQ(stored.rowCount(), 1);
  EXPECT_EQ(stored.jobAt(0)->fileName, S("named.pdf"));

  // A record that carries its own replaces them; a code without ticket text
  // does not bring back the old ticket text.
  PrintJobRecord own = job("#TRK-5", "invoice.pdf");
  own.orderDay = S("2026-02-01");
  own.orderSeq = 9;
  // The stored ticket text belongs to the old code ABCD2345. Keeping it beside WXYZ6789 would pair
  // a code with the wrong ticket, so it has to end up empty.
  own.ticketCode = S("WXYZ6789");
  m.addOrUpdateJob(own);
  row = m.jobAt(0);
  EXPECT_EQ(row->orderDay, S("2026-02-01"));
  EXPECT_EQ(row->orderSeq, 9);
  EXPECT_EQ(row->ticketCode, S("WXYZ6789"));
  EXPECT_TRUE(row->ticket.isEmpty());

  // Two names of one token, neither a label: two rows.
  m.addOrUpdateJob(job("#TRK-5", "second.pdf"));
  EXPECT_EQ(m.rowCount(), 2);
  // One insertion for the first record and one for "second.pdf"; the saves in between were
  // updates.
  EXPECT_EQ(inserted, 2);
  EXPECT_EQ(m.jobs()[1].fileName, S("second.pdf"));
}

TEST(PrintJobModel, RemoveByToken) {
  PrintJobModel m;
  m.addOrUpdateJob(job("#A", "one.pdf"));
  m.addOrUpdateJob(job("#A", "two.pdf"));
  m.addOrUpdateJob(job("#B", "three.pdf"));
  int removed = 0;
  QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  m.removeJobByToken(S("#A"), S("two.pdf"));
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.jobs()[0].fileName, S("one.pdf"));
  // Added back at the end, so the rows are now one.pdf, three.pdf, two.pdf.
  m.addOrUpdateJob(job("#A", "two.pdf"));
  // Without a name only the first row with the token goes, here one.pdf, and two.pdf stays
  // although it has the same token.
  m.removeJobByToken(S("#A"));
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.jobs()[0].token, S("#B"));
  EXPECT_EQ(m.jobs()[1].fileName, S("two.pdf"));
  // An unknown token, a name that does not match and row numbers out of range are all ignored
  // without a signal, so `removed` stays at 2.
  m.removeJobByToken(S("#C"));
  m.removeJobByToken(S("#B"), S("other.pdf"));
  m.removeJob(7);
  m.removeJob(-1);
  EXPECT_EQ(m.rowCount(), 2);
  EXPECT_EQ(removed, 2);
  m.clearJobs();
  EXPECT_EQ(m.rowCount(), 0);
  // The rows after a removed one are still found in their new places.
  for (const char* t : {"#C", "#D", "#E"}) m.addOrUpdateJob(job(t, "x.pdf"));
  // Removing #C moves #D and #E up to rows 0 and 1. Adding both again must update them there; a
  // stale position would give extra rows or overwrite the wrong one.
  m.removeJob(0);
  m.addOrUpdateJob(job("#E", "x.pdf"));
  m.addOrUpdateJob(job("#D", "x.pdf"));
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.jobs()[0].token, S("#D"));
  m.removeJobByToken(S("#E"));
  ASSERT_EQ(m.rowCount(), 1);
  EXPECT_EQ(m.jobs()[0].token, S("#D"));
}

}  // namespace
