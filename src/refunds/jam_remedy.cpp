/*
 * Keeps the book of jobs held for the outlet's decision and builds the fields, payloads and
 * reprint jobs made from them. parkJammedJob adds a hold at the back; it leaves through
 * takeJamHold, or is given up when its window closes or room runs out, and its token is then
 * remembered as ended. A customer's page choice is stored as text and parsed against the job
 * record again at each use. The current time is passed in by the caller. Nothing here locks, so
 * calls on one book must not overlap.
 */
#include "refunds/jam_remedy.h"

#include <utility>

#include "payments/print_ticket.h"
#include "reprints/free_reprint.h"

namespace {

// 30 minutes for a paper jam that reached the printer, and 10 minutes for every other hold.
constexpr int64_t kPaperJamWindowMs = 1800000;
constexpr int64_t kOtherWindowMs = 600000;
constexpr int64_t kByteCap = kJamHoldByteCap;
// jamHoldEnded knows only the last 64 endings; an older token answers false again.
constexpr std::size_t kEndedBound = 64;

// now - then, saturated so that far-off clock values cannot wrap.
int64_t elapsedMs(int64_t now, int64_t then) {
  int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d)) return now < then ? INT64_MIN : INT64_MAX;
  return d;
}

void noteEnded(JamHoldBook& book, const QString& token) {
  book.endedTokens.push_back(token);
  while (book.endedTokens.size() > kEndedBound) book.endedTokens.pop_front();
}

// The token is noted and the ending set before the move, so the hold handed out carries its ending
// and the token is not read from a moved-from record. Erasing shifts later holds down by one, so
// index `i` then names the next hold. With a null `into` the hold is simply dropped.
void lift(JamHoldBook& book, std::size_t i, JamHold::EndedBy endedBy, std::vector<JamHold>* into) {
  noteEnded(book, book.holds[i].record.token);
  book.holds[i].endedBy = endedBy;
  if (into) into->push_back(std::move(book.holds[i]));
  book.holds.erase(book.holds.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

int64_t JamHoldBook::bytesHeld() const {
  int64_t sum = 0;
  for (const JamHold& h : holds) sum += h.document.size();
  return sum;
}

const char* jamRemedyName(JamRemedy remedy) {
  switch (remedy) {
    case JamRemedy::reprint: return "reprint";
    case JamRemedy::refund: return "refund";
    default: return "undecided";
  }
}

const char* unresolvedEndingName(UnresolvedEnding ending) {
  switch (ending) {
    case UnresolvedEnding::keep_charge: return "keep_charge";
    case UnresolvedEnding::refund_customer: return "refund_customer";
    default: return "close_unbilled";
  }
}

bool isJamFailure(bool printerReportedJam) { return printerReportedJam; }

// A jam on a job that never reached the printer does not count, so that hold gets the shorter
// window.
bool isPaperJamHold(const JamHold& hold) { return hold.cause == HoldCause::paper_jam && hold.reachedPrinter; }

int64_t holdDecisionWindowMs(const JamHold& hold) { return isPaperJamHold(hold) ? kPaperJamWindowMs : kOtherWindowMs; }

int64_t holdMsLeft(const JamHold& hold, int64_t nowMs) {
  // A hold without a park time shows no time left, whereas expireJamHolds does not close it.
  if (hold.parkedAtMs <= 0) return 0;
  const int64_t elapsed = elapsedMs(nowMs, hold.parkedAtMs);
  const int64_t window = holdDecisionWindowMs(hold);
  // Parked at 1000 with a 600000 window, a hold shows 0 left at 601000, but expireJamHolds lifts
  // it only from 601001 on.
  if (elapsed >= window) return 0;
  int64_t left = 0;
  // If the clock went back, elapsed is negative and the time left exceeds the window; a difference
  // too large for the type is held at the maximum.
  if (__builtin_sub_overflow(window, elapsed, &left)) return INT64_MAX;
  return left;
}

UnresolvedEnding unresolvedHoldEnding(const JamHold& hold) {
  // Only a person at the outlet can say the pages came out.
  if (hold.record.paidPaise > 0) return UnresolvedEnding::refund_customer;
  // Tested before `billed`, so an unpaid hold ended by a restart closes unbilled even if it had
  // been billed. An online payment, tested above, outranks both.
  if (hold.endedBy == JamHold::EndedBy::node_restarted) return UnresolvedEnding::close_unbilled;
  if (hold.billed) return UnresolvedEnding::keep_charge;
  return UnresolvedEnding::close_unbilled;
}

HeldEvidence heldEvidence(const JamHold& hold, PrintOutcome outcome, int pagesOut) {
  HeldEvidence ev;
  ev.reportable = hold.record.paidPaise > 0 && !hold.record.token.isEmpty();
  if (!hold.reachedPrinter) {
    // decideRefund sends still_queued to the shop even with 0 pages, so this pair cannot trigger
    // an automatic refund.
    ev.outcome = PrintOutcome::still_queued;
    ev.pagesOut = 0;
  } else if (hold.cause == HoldCause::paper_jam) {
    ev.outcome = PrintOutcome::jammed;
    ev.pagesOut = -1;
  } else {
    // A printed verdict is never sent as a hold.
    ev.outcome = outcome == PrintOutcome::printed ? static_cast<PrintOutcome>(9) : outcome;
    // Any negative count becomes -1, the one value that means unknown.
    ev.pagesOut = pagesOut < 0 ? -1 : pagesOut;
  }
  return ev;
}

// The pointer refers into book.holds, so it must not be used after a call that parks, takes or
// expires holds.
JamHold* findJamHold(JamHoldBook& book, const QString& token) {
  for (JamHold& h : book.holds) {
    if (h.record.token == token) return &h;
  }
  return nullptr;
}

const JamHold* findJamHold(const JamHoldBook& book, const QString& token) {
  return findJamHold(const_cast<JamHoldBook&>(book), token);
}

bool jamHoldEnded(const JamHoldBook& book, const QString& token) {
  for (const QString& t : book.endedTokens) {
    if (t == token) return true;
  }
  return false;
}

void expireJamHolds(JamHoldBook& book, int64_t nowMs, std::vector<JamHold>* expired) {
  std::size_t i = 0;
  while (i < book.holds.size()) {
    const JamHold& h = book.holds[i];
    // Strict: exactly at the window's end the hold stays; a clock that went back keeps it.
    if (h.parkedAtMs < 1 || elapsedMs(nowMs, h.parkedAtMs) <= holdDecisionWindowMs(h)) {
      // The index moves on only when a hold stays. After a lift the next hold has slid into
      // position `i` and would be skipped otherwise.
      ++i;
      continue;
    }
    lift(book, i, JamHold::EndedBy::window_closed, expired);
  }
}

void parkJammedJob(JamHoldBook& book, JamHold hold, int64_t nowMs, std::vector<JamHold>* givenUp) {
  if (hold.record.token.isEmpty()) return;  // nothing could ever resolve it
  // A re-reported jam gets a fresh decision window too, because the time is set before the old
  // hold is looked up.
  hold.parkedAtMs = nowMs;
  for (auto it = book.holds.begin(); it != book.holds.end(); ++it) {
    if (it->record.token != hold.record.token) continue;
    // A re-reported jam replaces the hold silently and keeps what the customer asked for.
    if (hold.remedy == JamRemedy::undecided) {
      // Remedy and pages are copied together, and only if the new hold brings no remedy of its
      // own, so pages never end up beside a remedy they were not chosen for.
      hold.remedy = it->remedy;
      hold.requestedPages = it->requestedPages;
    }
    // Erased directly instead of through lift: the job is still held, so its token must not be
    // noted as ended nor the old copy handed to givenUp.
    book.holds.erase(it);
    break;
  }
  // Runs after the old copy is gone, so a job being parked again is not given up for its earlier
  // window. It also runs before the size check, so expired holds make room before any live one is
  // evicted.
  expireJamHolds(book, nowMs, givenUp);
  book.holds.push_back(std::move(hold));
  // The hold just parked is last and never evicted: its customer is still waiting.
  while (book.bytesHeld() > kByteCap && book.holds.size() > 1) {
    // New holds go to the back, so index 0 is the one parked longest ago.
    lift(book, 0, JamHold::EndedBy::evicted_for_room, givenUp);
  }
}

bool takeJamHold(JamHoldBook& book, const QString& token, JamHold* out) {
  for (std::size_t i = 0; i < book.holds.size(); ++i) {
    if (book.holds[i].record.token != token) continue;
    // Noted before the move because `token` may refer to the string inside this very hold.
    noteEnded(book, token);
    if (out) *out = std::move(book.holds[i]);
    book.holds.erase(book.holds.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// --- What the customer asked on a held job --------------------------------------

bool parseJamRequestPages(const QString& text, const PrintJobRecord& record, QString* canonical,
                          std::vector<int>* pages) {
  if (text.isEmpty() || text.size() > kTicketSelMaxChars) return false;
  std::vector<int> parsed;
  if (!parseReprintPages(text, record, &parsed) || parsed.empty()) return false;
  const std::string ranges = explicitPageRanges(parsed);
  // The rebuilt text is checked against the same limit as the input, because it is stored and must
  // pass this function again when jamReprintPages parses it. Out-parameters are written only once
  // all checks have passed.
  if (ranges.empty() || ranges.size() > static_cast<std::size_t>(kTicketSelMaxChars)) return false;
  if (canonical) *canonical = QString::fromStdString(ranges);
  if (pages) *pages = std::move(parsed);
  return true;
}

bool requestJamRemedy(JamHoldBook& book, const QString& token, JamRemedy remedy, const QString& pages) {
  JamHold* hold = findJamHold(book, token);
  if (!hold) return false;
  if (pages.isEmpty()) {
    hold->remedy = remedy;
    // A request without pages clears an earlier choice, so a reprint of pages 2-3 followed by a
    // plain reprint no longer names pages.
    hold->requestedPages.clear();
    return true;
  }
  QString canonical;
  // Pages are accepted only with a reprint. On false the hold keeps whatever was asked before.
  if (remedy != JamRemedy::reprint || !parseJamRequestPages(pages, hold->record, &canonical, nullptr)) return false;
  hold->remedy = JamRemedy::reprint;
  hold->requestedPages = canonical;
  return true;
}

bool customerChoseReprintPages(const JamHold& hold) {
  return hold.remedy == JamRemedy::reprint && !hold.requestedPages.isEmpty();
}

std::vector<int> jamReprintPages(const JamHold& hold) {
  std::vector<int> pages;
  // The result stays empty when no pages were chosen or the stored text does not parse against the
  // record, so callers must treat empty as "no page choice".
  if (customerChoseReprintPages(hold)) parseJamRequestPages(hold.requestedPages, hold.record, nullptr, &pages);
  return pages;
}

QString jamChosenPages(const JamHold& hold) {
  const std::vector<int> pages = jamReprintPages(hold);
  return pages.empty() ? QString() : QString::fromStdString(explicitPageRanges(pages));
}

bool carryJamReprintPages(JamHold& hold, const std::vector<int>& pages) {
  if (pages.empty()) return false;
  QString canonical;
  // Goes through the same text form and limits as a customer's request, so carried pages can be
  // read back later. A refused list leaves the hold unchanged.
  if (!parseJamRequestPages(QString::fromStdString(explicitPageRanges(pages)), hold.record, &canonical, nullptr))
    return false;
  hold.remedy = JamRemedy::reprint;
  hold.requestedPages = canonical;
  return true;
}

QString jamRequestLabel(const JamHold& hold) {
  if (hold.remedy == JamRemedy::refund) return QStringLiteral("The customer asked for a REFUND");
  if (hold.remedy != JamRemedy::reprint) return QString();
  const std::vector<int> pages = jamReprintPages(hold);
  if (pages.empty()) return QStringLiteral("The customer asked for a REPRINT");
  QString ranges = QString::fromStdString(explicitPageRanges(pages));
  // For display only: 2-4,7 gets an en dash and a space after the comma, while the stored request
  // keeps its plain form.
  ranges.replace(QLatin1Char('-'), QChar(0x2013));
  ranges.replace(QLatin1Char(','), QStringLiteral(", "));
  // The wording follows the number of pages, not of ranges, so 2-4 takes the plural.
  return (pages.size() == 1 ? QStringLiteral("The customer asked to reprint page ")
                            : QStringLiteral("The customer asked to reprint pages ")) +
         ranges;
}

QJsonObject jamProgressFields(const JamHold& hold, int64_t nowMs) {
  QJsonObject o;
  // JSON numbers are doubles in Qt; a window of at most 1800000 ms is held exactly.
  o.insert(QStringLiteral("jamDeadlineMs"), static_cast<double>(holdMsLeft(hold, nowMs)));
  if (hold.remedy != JamRemedy::undecided) {
    QJsonObject ask;
    ask.insert(QStringLiteral("remedy"), QString::fromLatin1(jamRemedyName(hold.remedy)));
    if (customerChoseReprintPages(hold)) ask.insert(QStringLiteral("pages"), hold.requestedPages);
    o.insert(QStringLiteral("jamRequest"), ask);
  }
  return o;
}

QJsonObject jamRequestPayload(const JamHold& hold) {
  QJsonObject o;
  if (hold.remedy == JamRemedy::undecided) return o;
  const std::vector<int> pages = hold.remedy == JamRemedy::reprint ? jamReprintPages(hold) : std::vector<int>();
  // A paper-jam reprint without usable pages yields an empty object, as an undecided hold does.
  // For any other hold the remedy is sent alone.
  if (hold.remedy == JamRemedy::reprint && pages.empty() && isPaperJamHold(hold)) return o;
  o.insert(QStringLiteral("remedy"), QString::fromLatin1(jamRemedyName(hold.remedy)));
  if (!pages.empty()) {
    o.insert(QStringLiteral("pages"), hold.requestedPages);
    // Counts single pages, so 2-4,7 gives 4. It is inserted together with `pages` or not at all.
    o.insert(QStringLiteral("pagesCount"), static_cast<int>(pages.size()));
  }
  return o;
}

PendingPrint makeJamReprintJob(const JamHold& hold) {
  PendingPrint job;
  // The record and document are copied, so the hold stays in the book until it is taken
  // separately.
  job.record = hold.record;
  job.record.status = QStringLiteral("QUEUED");
  job.document = hold.document;
  job.documentDigest = hold.documentDigest;
  job.jamReprint = true;
  job.freeReprint = false;
  // An empty list here means the customer chose no particular pages.
  job.pages = jamReprintPages(hold);
  return job;
}
