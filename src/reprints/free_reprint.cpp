/*
 * Decides whether a print job may run again without charge, builds that job and the texts about
 * it, and keeps document bytes in memory meanwhile. One group of functions judges the arriving
 * document and the job's row and yields a ReprintRefusal, which the wire functions turn into text.
 * ReprintBook holds reprints by job token, and PrintedCopyBook keeps documents by token under a
 * count and a byte cap. Both books discard bytes through wipeReprintBytes, which adds what it
 * zeroed to one shared counter. Neither book takes a lock, so a caller must not use one from two
 * threads at once.
 */
#include "reprints/free_reprint.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <climits>
#include <utility>

#include "jobs/job_status.h"
#include "jobs/order_number.h"
#include "payments/print_ticket.h"
#include "platform/secure_memory.h"

// Counts only bytes really overwritten; an array that was merely let go of because it was shared
// adds nothing.
std::atomic<qint64> g_bytesZeroed{0};

namespace {

// The banner text spells this limit out as "of 8", so the two have to change together.
constexpr int kRequestLimit = 8;
constexpr int kMaxPage = 1000;

// Works on plain ASCII whatever the locale; other bytes pass through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const char* reprintStateWire(ReprintState state) {
  switch (state) {
    case ReprintState::Pending: return "pending";
    case ReprintState::Approved: return "approved";
    case ReprintState::Printing: return "printing";
    case ReprintState::Printed: return "printed";
    case ReprintState::Failed: return "failed";
    case ReprintState::Declined: return "declined";
    case ReprintState::Expired: return "expired";
    // Refused and any value outside the enum both end here, so an unexpected state never reads as
    // progress.
    default: return "refused";
  }
}

const char* reprintRefusalWire(ReprintRefusal refusal) {
  switch (refusal) {
    case ReprintRefusal::None: return "";
    case ReprintRefusal::NotAllowed: return "not_allowed";
    case ReprintRefusal::UnknownJob: return "unknown_job";
    case ReprintRefusal::NoRecord: return "no_record";
    case ReprintRefusal::DocumentMismatch: return "document_mismatch";
    case ReprintRefusal::NotPrinted: return "not_printed";
    case ReprintRefusal::Collected: return "collected";
    case ReprintRefusal::Refunded: return "refunded";
    case ReprintRefusal::InProgress: return "in_progress";
    case ReprintRefusal::PendingExists: return "pending_exists";
    case ReprintRefusal::LimitReached: return "limit_reached";
    case ReprintRefusal::PagesInvalid: return "pages_invalid";
    case ReprintRefusal::Busy: return "busy";
    case ReprintRefusal::NeedDocument: return "need_document";
  }
  // Reached only by a value outside the enum, since each case above returns.
  return "not_allowed";
}

// The order of the tests decides the answer: the digest comes first, then the right to ask, and
// only then the stored check. A caller without that right therefore learns nothing about whether a
// record exists or matches.
ReprintArrival classifyReprintArrival(bool digestMatches, bool jobSecretPresent, ControlVerdict verdict,
                                      const std::string& storedCheck, const std::string& presentedCheck) {
  if (!digestMatches) return ReprintArrival::Corrupt;
  if (!jobSecretPresent || verdict != ControlVerdict::Allowed) return ReprintArrival::NotAllowed;
  // From here on the stored check has 64 characters, so the size test below also forces the
  // presented one to 64, and the loop can index both.
  if (!isHexOfLength(storedCheck, 64)) return ReprintArrival::NoRecord;
  if (storedCheck.size() != presentedCheck.size()) return ReprintArrival::DocumentMismatch;
  unsigned diff = 0;  // accumulated over the whole length: no early exit
  for (std::size_t i = 0; i < storedCheck.size(); ++i)
    diff |= static_cast<unsigned char>(lowerAscii(storedCheck[i]) ^ lowerAscii(presentedCheck[i]));
  // Letter case does not matter: 'A' against 'a' XORs to 0 once both are lowered, while a single
  // differing character leaves a bit set in diff.
  return diff == 0 ? ReprintArrival::Accepted : ReprintArrival::DocumentMismatch;
}

ReprintRefusal reprintArrivalRefusal(ReprintArrival arrival) {
  switch (arrival) {
    case ReprintArrival::NotAllowed: return ReprintRefusal::NotAllowed;
    case ReprintArrival::NoRecord: return ReprintRefusal::NoRecord;
    case ReprintArrival::DocumentMismatch: return ReprintRefusal::DocumentMismatch;
    // Corrupt lands here together with Accepted, so None does not by itself mean that the document
    // was accepted; the caller has to look at the arrival too.
    default: return ReprintRefusal::None;
  }
}

// The first test that applies names the refusal, so a collected job that was also refunded reports
// Collected. The page list is judged last: a job that cannot be reprinted at all is refused for
// that reason, however bad its pages are.
ReprintRefusal judgeReprintRequest(const PrintJobRecord* row, const std::vector<int>& pages, bool pagesParsed,
                                   bool holdExists) {
  if (!row) return ReprintRefusal::UnknownJob;
  if (row->status.trimmed().toUpper() == QLatin1String("COLLECTED")) return ReprintRefusal::Collected;
  if (jobWasRefunded(row->status) || !row->refundState.isEmpty()) return ReprintRefusal::Refunded;
  const JobPhase phase = jobPhase(row->status);
  if (phase == JobPhase::Waiting || phase == JobPhase::Printing || phase == JobPhase::Stalled ||
      phase == JobPhase::AwaitingDecision || phase == JobPhase::AwaitingPayment)
    return ReprintRefusal::InProgress;
  // A job that did not succeed still qualifies once printing had started, since some of its pages
  // may have come out wrong or not at all.
  if (!row->printStarted && phase != JobPhase::Succeeded) return ReprintRefusal::NotPrinted;
  if (holdExists) return ReprintRefusal::PendingExists;
  // With 7 earlier requests an eighth is let through; with 8 the job is refused.
  if (row->reprintRequests > kRequestLimit - 1) return ReprintRefusal::LimitReached;
  if (!pagesParsed || pages.empty()) return ReprintRefusal::PagesInvalid;
  return ReprintRefusal::None;
}

// A negative count is read as zero, so the result stays within 0 to 8: 3 requests leave 5, and -2
// leave 8.
int reprintRequestsLeft(const PrintJobRecord& row) {
  return row.reprintRequests >= kRequestLimit ? 0 : kRequestLimit - std::max(0, row.reprintRequests);
}

// Adjusts a copy of a row that no live job stands behind. Left as it was, a Waiting, Printing or
// Stalled row would be refused by judgeReprintRequest as InProgress, though nothing is moving it
// on any more.
PrintJobRecord reprintViewOfSavedJob(PrintJobRecord row, bool live) {
  if (live) return row;
  const JobPhase phase = jobPhase(row.status);
  if (phase == JobPhase::Waiting) {
    row.status = QStringLiteral("FAILED");
  } else if (phase == JobPhase::Printing || phase == JobPhase::Stalled) {
    row.status = QStringLiteral("FAILED");
    // Printing had begun, so the job must not be turned down as NotPrinted; the Waiting branch
    // leaves the flag as saved.
    row.printStarted = true;
  }
  return row;
}

// Yields the pages the job covered, ascending and without duplicates, which the binary search in
// parseReprintPages relies on. A selection of 5, 2, 2, 0 becomes 2, 5. A selection with no page in
// range gives an empty list, not the whole document.
std::vector<int> reprintOriginalPages(const PrintJobRecord& row) {
  std::vector<int> out;
  if (!row.selectedPages.isEmpty() && row.selectedPagesStr != QLatin1String("All")) {
    for (int p : row.selectedPages)
      if (p >= 1 && p <= kMaxPage) out.push_back(p);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The document's own page count wins over totalPages when known. A count of zero or less makes
  // the loop add nothing.
  const int n = std::min(row.docPages > 0 ? row.docPages : row.totalPages, kMaxPage);
  for (int p = 1; p <= n; ++p) out.push_back(p);
  return out;
}

// Accepts only pages that were part of the original job: if that printed 2 and 5, a request for 2
// and 3 fails as a whole. On false, *out is left untouched.
bool parseReprintPages(const QString& text, const PrintJobRecord& row, std::vector<int>* out) {
  const int count = row.docPages >= 1 ? row.docPages : row.totalPages;
  std::vector<int> pages;
  if (!parseTicketSelection(text.toUtf8().toStdString(), count, &pages) || pages.empty()) return false;
  const std::vector<int> original = reprintOriginalPages(row);
  for (int p : pages)
    if (!std::binary_search(original.begin(), original.end(), p)) return false;
  if (out) *out = std::move(pages);
  return true;
}

// Starts from a copy of the row, so copies, colour and duplex settings carry over, then clears
// payment, ticket and refund fields so that the new job brings none of them along.
PendingPrint makeFreeReprintJob(const PrintJobRecord& row, const std::vector<int>& pages, QByteArray bytes) {
  PendingPrint job;
  job.record = row;
  job.record.amount = 0.0;
  job.record.paidPaise = 0;
  job.record.ticket.clear();
  job.record.ticketCode.clear();
  job.record.refundState.clear();
  job.record.refundReason.clear();
  job.record.status = QStringLiteral("QUEUED");
  job.record.selectedPages.clear();
  QStringList written;
  for (int p : pages) {
    job.record.selectedPages.append(p);
    written << QString::number(p);
  }
  // Written out as numbers, such as "2, 5", and never as "All", which reprintOriginalPages would
  // take for the whole document.
  job.record.selectedPagesStr = written.join(QStringLiteral(", "));
  job.document = std::move(bytes);
  job.freeReprint = true;
  return job;
}

QString reprintStateJson(const QString& token, ReprintState state, ReprintRefusal refusal, int requestsLeft,
                         const QString& pages) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("REPRINT_STATE"));
  o.insert(QStringLiteral("token"), token);
  o.insert(QStringLiteral("state"), QString::fromLatin1(reprintStateWire(state)));
  if (state == ReprintState::Refused && refusal != ReprintRefusal::None)
    o.insert(QStringLiteral("reason"), QString::fromLatin1(reprintRefusalWire(refusal)));
  // A negative number means unknown and is left out, while 0 is sent, as it tells the customer
  // that no request remains.
  if (requestsLeft >= 0) o.insert(QStringLiteral("requestsLeft"), requestsLeft);
  if (!pages.isEmpty()) o.insert(QStringLiteral("pages"), pages);
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString reprintBannerText(const PrintJobRecord& row, const std::vector<int>& pages) {
  const int copies = std::max(1, row.copies);
  const int entries = static_cast<int>(pages.size());
  const bool duplex = row.duplexMode == QLatin1String("Double");
  // Each copy starts on a fresh sheet, so halves are rounded up per copy: 3 pages double-sided in
  // 2 copies take 2 * 2 = 4 sheets, not 3.
  const qint64 sheets = static_cast<qint64>(copies) * (duplex ? (entries + 1) / 2 : entries);
  QString ranges = QString::fromStdString(explicitPageRanges(pages));
  ranges.replace(QLatin1Char('-'), QChar(0x2013));
  ranges.replace(QLatin1Char(','), QStringLiteral(", "));
  QString s = orderLabelFor(row);
  s += QStringLiteral(" reports a print problem: reprint ");
  s += entries == 1 ? QStringLiteral("page ") : QStringLiteral("pages ");
  s += ranges;
  s += QStringLiteral(" ") + QChar(0x00D7) + QStringLiteral(" ") + QString::number(copies);
  s += row.copies > 1 ? QStringLiteral(" copies, ") : QStringLiteral(" copy, ");
  s += row.colorMode == QLatin1String("Black & White") ? QStringLiteral("B&W, ") : QStringLiteral("colour, ");
  s += duplex ? QStringLiteral("double-sided (") : QStringLiteral("single-sided (");
  s += QString::number(sheets);
  s += sheets == 1 ? QStringLiteral(" sheet). ") : QStringLiteral(" sheets). ");
  s += QStringLiteral("Request ") + QString::number(std::clamp(row.reprintRequests, 1, kRequestLimit)) +
       QStringLiteral(" of 8. Not charged.");
  return s;
}

// Saturates instead of overflowing, so a wild timestamp still compares sensibly against a limit. A
// time in the future gives a negative age, which does not count as expired.
qint64 reprintAgeMs(qint64 nowMs, qint64 thenMs) {
  qint64 d = 0;
  if (__builtin_sub_overflow(nowMs, thenMs, &d)) return nowMs < thenMs ? LLONG_MIN : LLONG_MAX;
  return d;
}

// --- Wiping -------------------------------------------------------------------

qint64 reprintBytesZeroed() { return g_bytesZeroed.load(); }

// Leaves the array empty in every case, but zeroes the memory only when this array is its sole
// holder. Callers should therefore move bytes in, since a copy kept elsewhere means the reference
// is just dropped.
void wipeReprintBytes(QByteArray& bytes) {
  if (bytes.isEmpty()) {
    bytes = QByteArray();
    return;
  }
  QByteArray::DataPtr& d = bytes.data_ptr();
  if (d->ref.isShared() || d->ref.isStatic()) {  // another holder still reads it
    bytes = QByteArray();
    return;
  }
  // Raw data the array does not own: copy it into a block of its own, so
  // that only our copy is zeroed and the source stays as it was.
  if (d->offset != sizeof(QByteArrayData)) bytes.detach();
  const int n = bytes.size();
  platform::secureZero(bytes.data(), static_cast<std::size_t>(n));
  g_bytesZeroed.fetch_add(n);
  bytes = QByteArray();
}

// --- ReprintBook --------------------------------------------------------------

ReprintBook::~ReprintBook() { clear(); }

// Takes the hold over whether or not it is accepted: a refused one has its bytes wiped here. One
// token can have one hold, whatever its phase.
ReprintRefusal ReprintBook::add(ReprintHold hold) {
  ReprintRefusal refusal = ReprintRefusal::None;
  if (find(hold.record.token))
    refusal = ReprintRefusal::PendingExists;
  else if (holds_.size() >= static_cast<std::size_t>(kMaxReprintHolds) ||
           bytesHeld() + hold.bytes.size() > kReprintHoldBytesCap)
    refusal = ReprintRefusal::Busy;
  if (refusal != ReprintRefusal::None) {
    wipeReprintBytes(hold.bytes);
    return refusal;
  }
  holds_.push_back(std::move(hold));
  return ReprintRefusal::None;
}

ReprintHold* ReprintBook::find(const QString& token) {
  for (ReprintHold& h : holds_)
    if (h.record.token == token) return &h;
  return nullptr;
}

const ReprintHold* ReprintBook::find(const QString& token) const {
  for (const ReprintHold& h : holds_)
    if (h.record.token == token) return &h;
  return nullptr;
}

// With a receiver, the bytes move out unwiped and become the receiver's to wipe; without one they
// are wiped here. The erase shifts later holds, so pointers obtained from find must not be used
// afterwards.
bool ReprintBook::take(const QString& token, ReprintHold* receiver) {
  ReprintHold* h = find(token);
  if (!h) return false;
  if (receiver)
    *receiver = std::move(*h);
  else
    wipeReprintBytes(h->bytes);
  holds_.erase(holds_.begin() + (h - holds_.data()));
  return true;
}

bool ReprintBook::drop(const QString& token) { return take(token, nullptr); }

void ReprintBook::expire(qint64 nowMs, std::vector<ReprintHold>* lapsed) {
  std::vector<ReprintHold> kept;
  for (ReprintHold& h : holds_) {
    // Only a hold still awaiting approval lapses, and it does so as soon as its age reaches
    // kReprintApprovalMs.
    if (h.phase == ReprintHold::Phase::Pending && reprintAgeMs(nowMs, h.atMs) > kReprintApprovalMs - 1) {
      // Wiped before the hand-over, so lapsed receives the records without their documents.
      wipeReprintBytes(h.bytes);
      if (lapsed) lapsed->push_back(std::move(h));
    } else {
      kept.push_back(std::move(h));
    }
  }
  holds_ = std::move(kept);
}

// Wiping has to come first, as destroying a QByteArray frees its memory without zeroing it.
void ReprintBook::clear() {
  for (ReprintHold& h : holds_) wipeReprintBytes(h.bytes);
  holds_.clear();
}

qint64 ReprintBook::bytesHeld() const {
  qint64 sum = 0;
  for (const ReprintHold& h : holds_) sum += h.bytes.size();
  return sum;
}

// --- PrintedCopyBook ----------------------------------------------------------

PrintedCopyBook::~PrintedCopyBook() { clear(); }

void PrintedCopyBook::removeAt(std::size_t i) {
  wipeReprintBytes(copies_[i].bytes);
  copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Stores a document under its token, replacing an earlier one. Input that is empty or over the cap
// by itself is wiped and refused before anything kept is touched.
bool PrintedCopyBook::keep(const QString& token, QByteArray bytes, const QString& docCheck, qint64 nowMs) {
  if (token.isEmpty() || bytes.isEmpty() || bytes.size() > kPrintedCopyBytesCap) {
    wipeReprintBytes(bytes);
    return false;
  }
  // The token's old copy goes first, so that it does not count against the limits and push out
  // another job's copy.
  for (std::size_t i = 0; i < copies_.size(); ++i)
    if (copies_[i].token == token) {
      removeAt(i);
      break;
    }
  // Ends at the latest with an empty book, where the new bytes are sure to fit because their size
  // was checked above.
  while (!copies_.empty() && (copies_.size() >= static_cast<std::size_t>(kMaxPrintedCopies) ||
                              bytesHeld() + bytes.size() > kPrintedCopyBytesCap)) {
    std::size_t oldest = 0;  // the smallest atMs; the first kept among equals
    for (std::size_t i = 1; i < copies_.size(); ++i)
      if (copies_[i].atMs < copies_[oldest].atMs) oldest = i;
    removeAt(oldest);
  }
  copies_.push_back(PrintedCopy{token, std::move(bytes), docCheck, nowMs});
  return true;
}

const PrintedCopy* PrintedCopyBook::find(const QString& token) const {
  for (const PrintedCopy& c : copies_)
    if (c.token == token) return &c;
  return nullptr;
}

// Makes a deep copy rather than sharing the QByteArray, so the book stays sole holder and can
// still zero its bytes later. The caller's copy is its own to wipe; either output may be null.
bool PrintedCopyBook::copyOut(const QString& token, std::vector<unsigned char>* bytes, std::string* docCheck) const {
  const PrintedCopy* c = find(token);
  if (!c) return false;
  if (bytes) bytes->assign(c->bytes.constBegin(), c->bytes.constEnd());
  if (docCheck) *docCheck = c->docCheck.toUtf8().toStdString();
  return true;
}

// A fresh time both restarts the keeping period and moves the copy back in the eviction order used
// by keep.
bool PrintedCopyBook::touch(const QString& token, qint64 nowMs) {
  for (PrintedCopy& c : copies_)
    if (c.token == token) {
      c.atMs = nowMs;
      return true;
    }
  return false;
}

bool PrintedCopyBook::release(const QString& token) {
  for (std::size_t i = 0; i < copies_.size(); ++i)
    if (copies_[i].token == token) {
      removeAt(i);
      return true;
    }
  return false;
}

int PrintedCopyBook::expire(qint64 nowMs) {
  int removed = 0;
  for (std::size_t i = 0; i < copies_.size();) {
    if (reprintAgeMs(nowMs, copies_[i].atMs) > kPrintedCopyKeepMs - 1) {
      // The next copy slides into place i, so the index advances only when nothing was removed.
      removeAt(i);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

void PrintedCopyBook::clear() {
  for (PrintedCopy& c : copies_) wipeReprintBytes(c.bytes);
  copies_.clear();
}

// Summed afresh on each call, so there is no running total to keep in step with the removals.
qint64 PrintedCopyBook::bytesHeld() const {
  qint64 sum = 0;
  for (const PrintedCopy& c : copies_) sum += c.bytes.size();
  return sum;
}
