/*
 * Keeps the job records behind a table view and turns each one into cell text, ink, alignment and
 * tool tips. The records sit in rows_, and rowsByToken_ maps a token to its row numbers, so every
 * change to the rows has to bring that index along: an append adds one number, while an insert on
 * top or a removal renumbers through reindex. Row changes are announced with Qt's begin and end
 * calls unless a bulk load is open, when one model reset covers them. Status cells also draw on a
 * note fetched from noteSource_ at each read and not stored here.
 */
#include "window/print_job_model.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>
#include <climits>

#include "jobs/job_status.h"
#include "jobs/jobs_db.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"

namespace {

constexpr int kLeft = Qt::AlignLeft | Qt::AlignVCenter;       // 129
constexpr int kCentred = Qt::AlignHCenter | Qt::AlignVCenter;  // 132

// In the order of PrintJobModel::Column, since headerData indexes it by section. A column added to
// the enum without a header here leaves a null entry at the end.
const char* const kHeaders[PrintJobModel::ColumnCount] = {"Order", "Document", "Pages",    "Copies", "Colour", "Sides",
                                                          "Size",  "Type",     "Received", "Status", "Amount"};

const char* kInk = "#1F2547";
const char* kDim = "#545A74";

// headerData lists the left-aligned columns, the exact complement of these, so a column that
// changes sides has to change in both places.
bool centredColumn(int column) {
  switch (column) {
    case PrintJobModel::PagesColumn:
    case PrintJobModel::CopiesColumn:
    case PrintJobModel::ColourColumn:
    case PrintJobModel::SidesColumn:
    case PrintJobModel::StatusColumn:
    case PrintJobModel::AmountColumn:
      return true;
    default:
      return false;
  }
}

// The stored word, compared exactly: a word in another case is not a status
// the node writes, so it reads as secondary.
const char* statusInk(const QString& status) {
  if (status == QLatin1String("COMPLETED") || status == QLatin1String("PRINTED") || status == QLatin1String("SUCCESS"))
    return "#1C7A4A";
  if (status == QLatin1String("FAILED") || status == QLatin1String("ERROR")) return "#BA3226";
  if (status == QLatin1String("PRINTING") || status == QLatin1String("RECEIVING") || status == QLatin1String("SPOOLED"))
    return kInk;
  return kDim;
}

QVariant displayText(const PrintJobRecord& job, int column, const JobRowNote& note) {
  switch (column) {
    case PrintJobModel::OrderColumn: {
      const QString order = formatOrderNumber(job.orderDay, job.orderSeq);
      return order.isEmpty() ? job.token : order;
    }
    case PrintJobModel::DocumentColumn:
      return job.fileName;
    case PrintJobModel::PagesColumn:
      // A selection of "2-4" in a 10-page document reads "2-4 of 10"; an empty selection or "all"
      // in any case gives the bare 10.
      if (!job.selectedPagesStr.isEmpty() && job.selectedPagesStr.compare(QLatin1String("All"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("%1 of %2").arg(job.selectedPagesStr).arg(job.totalPages);
      return job.totalPages;
    case PrintJobModel::CopiesColumn:
      return std::max(1, job.copies);
    case PrintJobModel::ColourColumn:
      return job.colorMode.isEmpty() ? QStringLiteral("Color") : job.colorMode;
    case PrintJobModel::SidesColumn:
      return job.duplexMode.isEmpty() ? QStringLiteral("Single") : job.duplexMode;
    case PrintJobModel::SizeColumn:
      // The shift divides by 1024 and drops the rest: 1536 bytes read "1 KB", and anything under
      // 1024 reads "0 KB".
      return QStringLiteral("%1 KB").arg(job.fileSize >> 10);
    case PrintJobModel::TypeColumn:
      return job.format.isEmpty() ? QStringLiteral("PDF") : job.format;
    case PrintJobModel::ReceivedColumn:
      return job.receivedAt.isEmpty() ? QVariant() : QVariant(job.receivedAt);
    case PrintJobModel::StatusColumn: {
      if (note.status.isEmpty()) return jobStatusText(job);
      // The copy's status is blanked so that jobStatusText adds no word taken from it and the note
      // stands in its place. The ticket mark still follows: a note "Waiting" on a job with a
      // ticket code reads "Waiting · verified".
      PrintJobRecord shown = job;
      shown.status.clear();
      return note.status + jobStatusText(shown);
    }
    case PrintJobModel::AmountColumn:
      return jobAmountText(jobMoney(job));
    default:
      return QVariant();
  }
}

}  // namespace

QString jobStatusText(const PrintJobRecord& job) {
  // The first letter stays as stored, the rest is lowered and underscores become spaces:
  // "PAPER_JAM" reads "Paper jam". An empty status stays empty.
  QString text = job.status.left(1) + job.status.mid(1).toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
  // Only the job at the printer reads "Printing"; one CUPS is done with waits
  // for its last sheet.
  if (job.finishing && jobPhase(job.status) == JobPhase::Printing) text = QStringLiteral("Finishing");
  // Both warnings need a failed phase, so a flag still set on a job in another phase shows
  // nothing. When both flags are set, the unknown outcome wins.
  if (job.outcomeUnknown && jobPhase(job.status) == JobPhase::Failed)
    text += QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" may or may not have printed: check the printer");
  else if (job.mayStillPrint && jobPhase(job.status) == JobPhase::Failed)
    text += QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" may still print: check the printer");
  if (!job.ticketCode.isEmpty()) text += QStringLiteral(" ") + QChar(0x00B7) + QStringLiteral(" verified");
  return text;
}

// Has two decimals whatever the amount: 12.5 reads "₹ 12.50", and a negative amount reads "₹
// 0.00".
QString jobAmountText(double amount) {
  // What was declared or paid, 0 included: a default price shown as money
  // made the table disagree with "Today".
  return QString(QChar(0x20B9)) + QStringLiteral(" %1").arg(amount > 0 ? amount : 0.0, 0, 'f', 2);
}

double jobMoney(const PrintJobRecord& job) {
  // Paise are hundredths, so 1250 gives 12.5. A paid sum wins even when the declared amount
  // differs.
  if (job.paidPaise > 0) return double(job.paidPaise) / 100.0;
  return job.amount > 0 ? job.amount : 0.0;
}

PrintJobModel::PrintJobModel(QObject* parent) : QAbstractTableModel(parent) {}

PrintJobModel::~PrintJobModel() = default;

int PrintJobModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a flat table have no children, so Qt expects 0 here.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PrintJobModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// The pointer leads into rows_, so it holds only until the next insert, removal or clear; don't
// keep it across a change.
const PrintJobRecord* PrintJobModel::jobAt(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return &rows_[static_cast<std::size_t>(row)];
}

QVariant PrintJobModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return QVariant();
  const PrintJobRecord* job = jobAt(index.row());
  if (!job) return QVariant();
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      // The note source is asked for the Status column alone, so drawing the other cells doesn't
      // call it.
      return displayText(*job, column, column == StatusColumn ? noteFor(*job) : JobRowNote());
    case Qt::ToolTipRole: {
      if (column == StatusColumn) {
        const QString detail = noteFor(*job).detail;
        return detail.isEmpty() ? QVariant() : QVariant(detail);
      }
      if (column != OrderColumn) return QVariant();
      const QString line = verifiedSpecLine(*job);
      return line.isEmpty() ? job->token : job->token + QLatin1Char('\n') + line;
    }
    case Qt::FontRole: {
      if (column != OrderColumn && column != AmountColumn) return QVariant();
      QFont font;
      font.setWeight(QFont::Bold);
      if (column == OrderColumn) font.setFamily(QStringLiteral("Atkinson Hyperlegible Mono"));
      return font;
    }
    case Qt::TextAlignmentRole:
      return centredColumn(column) ? QVariant(kCentred) : QVariant();
    case Qt::ForegroundRole: {
      const char* ink = kInk;
      // The colour follows the record's own status even when a note replaces the text.
      if (column == StatusColumn) ink = statusInk(job->status);
      else if (column == ColourColumn || column == SidesColumn) ink = kDim;
      return QBrush(QColor(QLatin1String(ink)), Qt::SolidPattern);
    }
    default:
      return QVariant();
  }
}

QVariant PrintJobModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return QVariant();
  if (role == Qt::DisplayRole) {
    if (section < 0 || section >= ColumnCount) return QVariant();
    return QString::fromLatin1(kHeaders[section]);
  }
  if (role == Qt::TextAlignmentRole) {
    const bool left = section < 0 || section == OrderColumn || section == DocumentColumn || section == SizeColumn ||
                      section == TypeColumn || section == ReceivedColumn;
    return left ? kLeft : kCentred;
  }
  return QVariant();
}

int PrintJobModel::findRow(const QString& token, const QString& fileName) const {
  const auto it = rowsByToken_.constFind(token);
  if (it == rowsByToken_.constEnd()) return -1;
  // Row numbers are stored in ascending order, so the first match is the topmost row. An empty
  // file name accepts any document of the token.
  for (int i : *it) {
    const PrintJobRecord& job = rows_[static_cast<std::size_t>(i)];
    if (fileName.isEmpty() ? job.token == token : sameJobDocument(job, token, fileName)) return i;
  }
  return -1;
}

// Walking the rows upwards keeps each token's list ascending, which findRow relies on. It costs a
// pass over the whole table.
void PrintJobModel::reindex() {
  rowsByToken_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) rowsByToken_[rows_[i].token].push_back(static_cast<int>(i));
}

void PrintJobModel::addOrUpdateJob(const PrintJobRecord& record) {
  int found = -1;
  // Not done through findRow, where an empty file name would match any document of the token; here
  // the record's name is compared as it is.
  const auto it = rowsByToken_.constFind(record.token);
  if (it != rowsByToken_.constEnd()) {
    for (int i : *it) {
      if (sameJobDocument(rows_[static_cast<std::size_t>(i)], record.token, record.fileName)) {
        found = i;
        break;
      }
    }
  }
  if (found < 0) {
    if (newestFirst_) {
      if (!bulk_) beginInsertRows(QModelIndex(), 0, 0);
      rows_.insert(rows_.begin(), record);
      // An insert at row 0 shifts every other row by one, so the whole index is rebuilt, and
      // before endInsertRows, so that a listener looking up a job finds the right row.
      reindex();
      if (!bulk_) endInsertRows();
      return;
    }
    const int row = static_cast<int>(rows_.size());
    if (!bulk_) beginInsertRows(QModelIndex(), row, row);
    rows_.push_back(record);
    rowsByToken_[record.token].push_back(row);
    if (!bulk_) endInsertRows();
    return;
  }
  PrintJobRecord& row = rows_[static_cast<std::size_t>(found)];
  // A full copy, because the assignment below overwrites the old values that the later steps put
  // back.
  const PrintJobRecord kept = row;
  row = record;
  // A customer's file name lives only in the window: a save that carries the
  // stored label does not replace it.
  if (isStoredDocumentLabel(record) && !kept.fileName.isEmpty() && !isStoredDocumentLabel(kept))
    row.fileName = kept.fileName;
  // Day and sequence are kept or replaced as a pair, so the number never mixes two sources.
  if (formatOrderNumber(record.orderDay, record.orderSeq).isEmpty() &&
      !formatOrderNumber(kept.orderDay, kept.orderSeq).isEmpty()) {
    row.orderDay = kept.orderDay;
    row.orderSeq = kept.orderSeq;
  }
  // A record with its own ticket code brings its own ticket too, even an empty one. Without a
  // code, the old code stays, and the old ticket only if the record has none.
  if (record.ticketCode.isEmpty()) {
    row.ticketCode = kept.ticketCode;
    if (record.ticket.isEmpty()) row.ticket = kept.ticket;
  }
  // The row was found under record.token, so its token and place are unchanged and the index needs
  // no update. The empty role list tells views that any role may have changed.
  if (!bulk_) emit dataChanged(index(found, 0), index(found, ColumnCount - 1), {});
}

void PrintJobModel::removeJobByToken(const QString& token, const QString& fileName) {
  const int row = findRow(token, fileName);
  if (row >= 0) removeJob(row);
}

void PrintJobModel::removeJob(int row) {
  if (!jobAt(row)) return;
  if (!bulk_) beginRemoveRows(QModelIndex(), row, row);
  rows_.erase(rows_.begin() + row);
  reindex();
  if (!bulk_) endRemoveRows();
}

// Loads don't nest: a second call is ignored, and the first endBulkLoad ends the load.
void PrintJobModel::beginBulkLoad(std::size_t rowsToCome) {
  if (bulk_) return;
  beginResetModel();
  bulk_ = true;
  rows_.reserve(rows_.size() + rowsToCome);
  // The capacity is worked out as a size_t and capped at INT_MAX / 2, so the cast to int can't
  // overflow.
  rowsByToken_.reserve(static_cast<int>(std::min<std::size_t>(rows_.size() + rowsToCome, INT_MAX / 2)));
}

void PrintJobModel::endBulkLoad() {
  if (!bulk_) return;
  // Cleared before the reset ends, so a change made by a listener to the reset sends its own
  // signals again.
  bulk_ = false;
  endResetModel();
}

// With a limit of 50 and 53 rows, three are removed one by one. A negative limit counts as 0 and
// empties the table.
void PrintJobModel::trimTo(int limit) {
  while (rowCount() > std::max(0, limit)) removeJob(newestFirst_ ? rowCount() - 1 : 0);
}

void PrintJobModel::setNoteSource(std::function<JobRowNote(const PrintJobRecord&)> source) {
  noteSource_ = std::move(source);
  refreshNotes();
}

void PrintJobModel::refreshNotes() {
  // With no rows the last index would be row -1, which is not a valid range to announce.
  if (rows_.empty()) return;
  // Notes feed only the text and the tool tip, so these two roles are enough; ink and font don't
  // depend on them.
  emit dataChanged(index(0, StatusColumn), index(rowCount() - 1, StatusColumn), {Qt::DisplayRole, Qt::ToolTipRole});
}

JobRowNote PrintJobModel::noteFor(const PrintJobRecord& job) const {
  // Calling an empty std::function throws, so an unset source yields an empty note, which leaves
  // the record's own text.
  return noteSource_ ? noteSource_(job) : JobRowNote();
}

void PrintJobModel::clearJobs() {
  beginResetModel();
  rows_.clear();
  rowsByToken_.clear();
  endResetModel();
}
