#include "refunds/jam_remedy.h"

#include <utility>

namespace {

constexpr int64_t kPaperJamWindowMs = 1800000;
constexpr int64_t kOtherWindowMs = 600000;
constexpr int64_t kByteCap = 134217728;  // 128 MiB; exactly the cap is allowed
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

bool isPaperJamHold(const JamHold& hold) { return hold.cause == HoldCause::paper_jam && hold.reachedPrinter; }

int64_t holdDecisionWindowMs(const JamHold& hold) { return isPaperJamHold(hold) ? kPaperJamWindowMs : kOtherWindowMs; }

int64_t holdMsLeft(const JamHold& hold, int64_t nowMs) {
  if (hold.parkedAtMs <= 0) return 0;
  const int64_t elapsed = elapsedMs(nowMs, hold.parkedAtMs);
  const int64_t window = holdDecisionWindowMs(hold);
  if (elapsed >= window) return 0;
  int64_t left = 0;
  if (__builtin_sub_overflow(window, elapsed, &left)) return INT64_MAX;
  return left;
}

UnresolvedEnding unresolvedHoldEnding(const JamHold& hold) {
  // Only a person at the outlet can say the pages came out.
  if (hold.record.paidPaise > 0) return UnresolvedEnding::refund_customer;
  if (hold.endedBy == JamHold::EndedBy::node_restarted) return UnresolvedEnding::close_unbilled;
  if (hold.billed) return UnresolvedEnding::keep_charge;
  return UnresolvedEnding::close_unbilled;
}

HeldEvidence heldEvidence(const JamHold& hold, PrintOutcome outcome, int pagesOut) {
  HeldEvidence ev;
  ev.reportable = hold.record.paidPaise > 0 && !hold.record.token.isEmpty();
  if (!hold.reachedPrinter) {
    ev.outcome = PrintOutcome::still_queued;
    ev.pagesOut = 0;
  } else if (hold.cause == HoldCause::paper_jam) {
    ev.outcome = PrintOutcome::jammed;
    ev.pagesOut = -1;
  } else {
    // A printed verdict is never sent as a hold.
    ev.outcome = outcome == PrintOutcome::printed ? static_cast<PrintOutcome>(9) : outcome;
    ev.pagesOut = pagesOut < 0 ? -1 : pagesOut;
  }
  return ev;
}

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
      ++i;
      continue;
    }
    lift(book, i, JamHold::EndedBy::window_closed, expired);
  }
}

void parkJammedJob(JamHoldBook& book, JamHold hold, int64_t nowMs, std::vector<JamHold>* givenUp) {
  if (hold.record.token.isEmpty()) return;  // nothing could ever resolve it
  hold.parkedAtMs = nowMs;
  for (auto it = book.holds.begin(); it != book.holds.end(); ++it) {
    if (it->record.token != hold.record.token) continue;
    // A re-reported jam replaces the hold silently and keeps what the customer asked for.
    if (hold.remedy == JamRemedy::undecided) {
      hold.remedy = it->remedy;
      hold.requestedPages = it->requestedPages;
    }
    book.holds.erase(it);
    break;
  }
  expireJamHolds(book, nowMs, givenUp);
  book.holds.push_back(std::move(hold));
  // The hold just parked is last and never evicted: its customer is still waiting.
  while (book.bytesHeld() > kByteCap && book.holds.size() > 1) {
    lift(book, 0, JamHold::EndedBy::evicted_for_room, givenUp);
  }
}

bool takeJamHold(JamHoldBook& book, const QString& token, JamHold* out) {
  for (std::size_t i = 0; i < book.holds.size(); ++i) {
    if (book.holds[i].record.token != token) continue;
    noteEnded(book, token);
    if (out) *out = std::move(book.holds[i]);
    book.holds.erase(book.holds.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}
