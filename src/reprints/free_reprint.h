#pragma once
// Free reprints: the state and refusal words of a request, the rules that
// judge one, the "REPRINT_STATE" message, and the two books in which the
// reprint flow keeps documents (held requests and printed copies). Pure rules
// and plain books: no lock, no clock of their own (every time is the caller's,
// in ms). A document a book lets go of is zeroed when it was the last holder.
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <string>
#include <vector>

#include "jobs/job_recovery.h"
#include "jobs/print_job_record.h"
#include "pipeline/print_pipeline.h"

enum class ReprintState : int {
  Pending = 0,
  Approved = 1,
  Printing = 2,
  Printed = 3,
  Failed = 4,
  Declined = 5,
  Expired = 6,
  Refused = 7,
};

// "pending" ... "expired", and "refused" for 7 and any value outside 0..7.
const char* reprintStateWire(ReprintState state);

// Why a request was refused; None is no refusal.
enum class ReprintRefusal : int {
  None = 0,
  NotAllowed = 1,
  UnknownJob = 2,
  NoRecord = 3,
  DocumentMismatch = 4,
  NotPrinted = 5,
  Collected = 6,
  Refunded = 7,
  InProgress = 8,
  PendingExists = 9,
  LimitReached = 10,
  PagesInvalid = 11,
  Busy = 12,
  NeedDocument = 13,
};

// The phone's word: "" for None, "not_allowed" for any value outside 0..13.
const char* reprintRefusalWire(ReprintRefusal refusal);

// The class of an uploaded reprint document.
enum class ReprintArrival : int { Accepted = 0, Corrupt = 1, NotAllowed = 2, NoRecord = 3, DocumentMismatch = 4 };

// A damaged upload is corrupt whatever else is wrong; the checks are compared
// without regard to case and over their whole length.
ReprintArrival classifyReprintArrival(bool digestMatches, bool jobSecretPresent, ControlVerdict verdict,
                                      const std::string& storedCheck, const std::string& presentedCheck);
// Corrupt and accepted arrivals are no reprint refusal.
ReprintRefusal reprintArrivalRefusal(ReprintArrival arrival);

// row null: the job has no stored row. Collected and refunded come before the
// state of the job, the hold, the limit and the pages.
ReprintRefusal judgeReprintRequest(const PrintJobRecord* row, const std::vector<int>& pages, bool pagesParsed,
                                   bool holdExists);
// 8 minus the requests used, never below 0.
int reprintRequestsLeft(const PrintJobRecord& row);
// A row left under way by a stop reads as failed when the job is not live
// here; one that reached the printer comes back with printStarted set.
PrintJobRecord reprintViewOfSavedJob(PrintJobRecord row, bool live);
// The pages the job was printed with, ascending, no duplicates, 1..1000.
std::vector<int> reprintOriginalPages(const PrintJobRecord& row);
// The canonical selection of pages the job was printed with; *out is replaced
// only on success.
bool parseReprintPages(const QString& text, const PrintJobRecord& row, std::vector<int>* out);
// The uncharged queued copy of an approved request; the bytes are moved in.
PendingPrint makeFreeReprintJob(const PrintJobRecord& row, const std::vector<int>& pages, QByteArray bytes);
// Compact JSON; "reason" only for refused with a refusal, "requestsLeft" only
// when not negative, "pages" only when not empty.
QString reprintStateJson(const QString& token, ReprintState state, ReprintRefusal refusal, int requestsLeft,
                         const QString& pages);
// The counter's sentence for a held request; the token is shown verbatim.
QString reprintBannerText(const PrintJobRecord& row, const std::vector<int>& pages);
// nowMs - thenMs, saturated so that far-off clock values cannot wrap.
qint64 reprintAgeMs(qint64 nowMs, qint64 thenMs);

// One free-reprint request held for the outlet's approval.
struct ReprintHold {
  enum class Phase : int { Pending = 0, Approved = 1, Printing = 2 };
  PrintJobRecord record;   // reprintRequests already counts this request; token is the key
  std::vector<int> pages;  // ascending, no duplicates
  QString pagesText;       // canonical ranges, "1-3,5"
  QByteArray bytes;        // the uploaded document
  QString docCheck;
  qint64 atMs = 0;         // wall clock when held
  Phase phase = Phase::Pending;
};

// Document bytes zeroed since start (by wipeReprintBytes only).
extern std::atomic<qint64> g_bytesZeroed;
qint64 reprintBytesZeroed();

// Leaves the array empty. The buffer is zeroed only when this handle is its
// last holder; a shared or static buffer is only released, and raw data that
// the array does not own is first copied into its own block (the source is
// never written).
void wipeReprintBytes(QByteArray& bytes);

inline constexpr int kMaxReprintHolds = 4;
inline constexpr qint64 kReprintHoldBytesCap = 67108864;  // exactly the cap is allowed
inline constexpr qint64 kReprintApprovalMs = 600000;

// The held requests, in the order of adding, at most one per token. Every
// way out wipes the bytes, except take into a receiver, which hands them over.
class ReprintBook {
 public:
  ReprintBook() = default;
  ReprintBook(const ReprintBook&) = delete;
  ReprintBook& operator=(const ReprintBook&) = delete;
  ~ReprintBook();

  // None, PendingExists or Busy; a refused hold's bytes are wiped.
  ReprintRefusal add(ReprintHold hold);
  ReprintHold* find(const QString& token);
  const ReprintHold* find(const QString& token) const;
  bool take(const QString& token, ReprintHold* receiver);
  bool drop(const QString& token);
  // Pending holds older than the approval window leave, wiped, into lapsed.
  void expire(qint64 nowMs, std::vector<ReprintHold>* lapsed);
  void clear();
  qint64 bytesHeld() const;
  const std::vector<ReprintHold>& holds() const { return holds_; }
  std::vector<ReprintHold>::const_iterator begin() const { return holds_.begin(); }
  std::vector<ReprintHold>::const_iterator end() const { return holds_.end(); }

 private:
  std::vector<ReprintHold> holds_;
};

// One printed document kept so that a later reprint needs no new upload.
struct PrintedCopy {
  QString token;
  QByteArray bytes;
  QString docCheck;
  qint64 atMs = 0;  // last kept or touched, on the caller's clock
};

inline constexpr qint64 kPrintedCopyBytesCap = 67108864;  // one copy and all together
inline constexpr int kMaxPrintedCopies = 16;
inline constexpr qint64 kPrintedCopyKeepMs = 1800000;

// Printed copies in the order of keeping, at most one per token. Every way
// out wipes; room is made by evicting the least recently used copy.
class PrintedCopyBook {
 public:
  PrintedCopyBook() = default;
  PrintedCopyBook(const PrintedCopyBook&) = delete;
  PrintedCopyBook& operator=(const PrintedCopyBook&) = delete;
  ~PrintedCopyBook();

  // False (the bytes wiped) for an empty token, empty bytes or bytes above the cap.
  bool keep(const QString& token, QByteArray bytes, const QString& docCheck, qint64 nowMs);
  const PrintedCopy* find(const QString& token) const;
  // A deep copy of the bytes and the check as UTF-8; outputs untouched when absent.
  bool copyOut(const QString& token, std::vector<unsigned char>* bytes, std::string* docCheck) const;
  bool touch(const QString& token, qint64 nowMs);
  bool release(const QString& token);
  int expire(qint64 nowMs);
  void clear();
  qint64 bytesHeld() const;
  const std::vector<PrintedCopy>& copies() const { return copies_; }

 private:
  void removeAt(std::size_t i);
  std::vector<PrintedCopy> copies_;
};

// Logs one line per rule and a closing line; returns the number of failed checks.
int runFreeReprintSelfTest();
