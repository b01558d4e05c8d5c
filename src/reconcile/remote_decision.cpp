/*
 * Handles decisions about reprints and holds made away from the counter: reads them from the
 * service's reply, judges them and words the answer. parseRemoteDecisions() passes on only entries
 * that readDecision() accepts; judgeRemoteDecision() then weighs one entry against the caller's
 * view of the hold, and remoteDecisionResultPayload() turns the outcome into the event body. A
 * reference of the form token#n ties an answer to one reprint request, built by reprintRefFor()
 * and read back by reprintRefRequestNo(). The functions keep no state; RemoteDecisionIds is the
 * bounded memory of ids from which a caller can tell duplicates.
 */
#include "reconcile/remote_decision.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "foundation/json_reader.h"
#include "foundation/percent_encoding.h"
#include "payments/print_ticket.h"

namespace {

// Exactly 32 lower-case hex digits; upper case is turned down, so one id has one spelling.
bool isDecisionId(const QString& id) {
  if (id.size() != 32) return false;
  for (QChar c : id) {
    const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    if (!hex) return false;
  }
  return true;
}

// Entries beyond this many accepted ones are counted as skipped, which bounds the work one reply
// can cause.
constexpr int kMaxKept = 50;
constexpr int kMaxTokenChars = 128;
constexpr int kMaxDeciderUnits = 40;
constexpr int kMaxSelectionChars = kTicketSelMaxChars;
constexpr int kMaxSelectionPages = 1000;
// A hold needs at least 3 minutes left for a remote answer to apply; a reprint request needs 2,
// see kReprintMarginMs.
constexpr qint64 kHoldMarginMs = 180000;
constexpr double kFarMs = 4611686018427387904.0;  // 2^62
constexpr qint64 kReprintMarginMs = 120000;

// Matches the exact word; for an unknown one *out stays as it was.
bool choiceFromWire(const QString& w, RemoteChoice* out) {
  static const struct {
    const char* word;
    RemoteChoice choice;
  } kChoices[] = {{"approve", RemoteChoice::Approve}, {"decline", RemoteChoice::Decline},
                  {"reprint", RemoteChoice::Reprint}, {"refund", RemoteChoice::Refund},
                  {"keep_charge", RemoteChoice::KeepCharge}};
  for (const auto& c : kChoices)
    if (w == QLatin1String(c.word)) {
      *out = c.choice;
      return true;
    }
  return false;
}

// One entry of the reply; false when it breaks a rule.
bool readDecision(const QJsonObject& o, RemoteDecision* d) {
  // On false *d may be half filled; parseRemoteDecisions() throws it away.
  const QJsonValue id = o.value(QLatin1String("id"));
  if (!id.isString() || !isDecisionId(id.toString())) return false;
  const QString subject = o.value(QLatin1String("subject")).toString();
  if (!o.value(QLatin1String("subject")).isString()) return false;
  if (subject == QLatin1String("reprint"))
    d->subject = RemoteSubject::Reprint;
  else if (subject == QLatin1String("hold"))
    d->subject = RemoteSubject::Hold;
  else
    return false;
  const QJsonValue token = o.value(QLatin1String("jobToken"));
  if (!token.isString() || token.toString().isEmpty() || token.toString().size() > kMaxTokenChars) return false;
  const QJsonValue choice = o.value(QLatin1String("choice"));
  if (!choice.isString() || !choiceFromWire(choice.toString(), &d->choice)) return false;
  const QJsonValue expires = o.value(QLatin1String("expiresInMs"));
  if (!expires.isDouble() || !std::isfinite(expires.toDouble())) return false;
  const QJsonValue decider = o.value(QLatin1String("deciderName"));
  // The name may be missing or null, but a value of another type rejects the whole entry.
  if (!decider.isString() && !decider.isNull() && !decider.isUndefined()) return false;
  d->id = id.toString();
  d->jobToken = token.toString();
  if (d->subject == RemoteSubject::Reprint) {
    const QJsonValue ref = o.value(QLatin1String("reprintRef"));
    // The reference must belong to this very job: for token "abc", "abc#2" passes while "abd#2"
    // and "abc#0" do not.
    if (!ref.isString() || reprintRefRequestNo(ref.toString(), d->jobToken) < 1) return false;
    d->reprintRef = ref.toString();
  }
  d->deciderName = decider.isString() ? printableDeciderName(decider.toString()) : QString();
  // Halves away from zero; a far-off value is held to a range llround can
  // take, so that it never wraps into an expired one.
  const double ms = std::max(-kFarMs, std::min(kFarMs, expires.toDouble()));
  d->expiresInMs = static_cast<qint64>(std::llround(ms));
  // A bad page selection does not reject the entry. It is flagged instead, so that the judge can
  // answer "refused" and the decision does not vanish without a reply.
  if (o.contains(QLatin1String("pages"))) {
    d->hasPages = true;
    const QJsonValue pages = o.value(QLatin1String("pages"));
    const QString text = pages.toString();
    if (pages.isString() && !text.isEmpty() && text.size() <= kMaxSelectionChars &&
        parseTicketSelection(text.toStdString(), kMaxSelectionPages, nullptr))
      d->pages = text;
    else
      d->pagesMalformed = true;
  }
  return true;
}

}  // namespace

// Gives the number behind "token#", or -1. For token "job", "job#12" gives 12, while "job#0",
// "job#" and "job#1a" give -1.
int reprintRefRequestNo(const QString& ref, const QString& token) {
  if (token.isEmpty() || !ref.startsWith(token + QLatin1Char('#'))) return -1;
  const QString rest = ref.mid(token.size() + 1);
  // At most four digits, so the number ends at 9999 and the sum below cannot overflow.
  if (rest.isEmpty() || rest.size() > 4) return -1;
  int n = 0;
  for (QChar c : rest) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
    n = n * 10 + (c.unicode() - '0');
  }
  return n >= 1 ? n : -1;
}

// Makes a name fit for one line on screen: runs of white space become one blank, unprintable
// characters go, and the length is capped.
QString printableDeciderName(const QString& name) {
  QString out;
  bool space = false;
  for (QChar c : name) {
    if (out.size() >= kMaxDeciderUnits) break;
    if (c.isSpace()) {
      // The blank is only remembered and written before the next printable character, so none
      // appears at the start or the end.
      if (!out.isEmpty()) space = true;
      continue;
    }
    if (!c.isPrint()) continue;
    if (space) out += QLatin1Char(' ');
    space = false;
    out += c;
  }
  // With 39 units kept, a blank and a letter make 41; the cut to 40 leaves the blank last, and
  // trimmed() removes it.
  return out.left(kMaxDeciderUnits).trimmed();
}

// False means the reply as a whole is unusable, and then neither output is written. Single bad
// entries only raise the skipped count. Both pointers may be null.
bool parseRemoteDecisions(const QByteArray& body, std::vector<RemoteDecision>* out, int* skipped) {
  const QJsonDocument doc = json_reader::parse(body);
  if (!doc.isObject()) return false;
  const QJsonObject root = doc.object();
  const QJsonValue list = root.value(QLatin1String("decisions"));
  if (!list.isArray()) return false;
  std::vector<RemoteDecision> kept;
  int left = 0;
  for (const QJsonValue v : list.toArray()) {
    RemoteDecision d;
    // The cap is tested first: of 53 good entries 50 are kept and 3 counted as skipped.
    if (static_cast<int>(kept.size()) >= kMaxKept || !v.isObject() || !readDecision(v.toObject(), &d)) {
      ++left;
      continue;
    }
    kept.push_back(std::move(d));
  }
  if (out) *out = std::move(kept);
  if (skipped) *skipped = left;
  return true;
}

const char* remoteSubjectWire(RemoteSubject subject) {
  return subject == RemoteSubject::Reprint ? "reprint" : "hold";
}

const char* remoteChoiceWire(RemoteChoice choice) {
  switch (choice) {
    case RemoteChoice::Approve: return "approve";
    case RemoteChoice::Decline: return "decline";
    case RemoteChoice::Reprint: return "reprint";
    case RemoteChoice::KeepCharge: return "keep_charge";
    case RemoteChoice::Refund:
    default: return "refund";
  }
}

// The set answers lookups and the queue remembers the order of arrival; both hold the same ids.
// Seeing a known id again does not renew its place.
void RemoteDecisionIds::remember(const QString& id) {
  if (!known_.insert(id).second) return;
  order_.push_back(id);
  // The oldest id goes first and leaves both containers together, or the set would grow without
  // bound.
  while (order_.size() > kMaxIds) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

// The first check that fails names the outcome, so the order matters: repeats, then a choice that
// does not fit the subject, then whether the hold exists and is open, then time, and last the
// conditions of the choice itself.
RemoteOutcome judgeRemoteDecision(const RemoteDecision& d, bool duplicate, const RemoteHoldView& view,
                                  bool printerReady) {
  if (duplicate) return RemoteOutcome::Duplicate;
  const bool reprintSubject = d.subject == RemoteSubject::Reprint;
  int n = 0;
  if (reprintSubject) {
    if (d.choice != RemoteChoice::Approve && d.choice != RemoteChoice::Decline) return RemoteOutcome::Refused;
    n = reprintRefRequestNo(d.reprintRef, d.jobToken);
    if (n < 1) return RemoteOutcome::Refused;
  } else if (d.choice != RemoteChoice::Reprint && d.choice != RemoteChoice::Refund &&
             d.choice != RemoteChoice::KeepCharge) {
    return RemoteOutcome::Refused;
  }
  // A hold that ended on this node is told apart from one it has no trace of.
  if (!view.exists) return view.endedHere ? RemoteOutcome::AlreadyDecided : RemoteOutcome::UnknownHold;
  if (reprintSubject) {
    // An answer to an earlier request is never applied to a newer one.
    if (view.requestNo > n) return RemoteOutcome::AlreadyDecided;
    // With the hold at request 2, an answer to #1 is already decided, while #3 names a request
    // this node does not have.
    if (view.requestNo < n) return RemoteOutcome::UnknownHold;
  }
  if (!view.open) return RemoteOutcome::AlreadyDecided;
  // The margin leaves the counter's own answer room; exactly the margin is enough.
  const qint64 margin = reprintSubject ? kReprintMarginMs : kHoldMarginMs;
  // For a hold, 179999 ms left is expired and 180000 is still in time. A decision whose own time
  // has run out is expired whatever the hold has left.
  if (d.expiresInMs <= 0 || view.msLeft < margin) return RemoteOutcome::Expired;
  switch (d.choice) {
    case RemoteChoice::Refund:
      // Pages belong only to a reprint choice; with any other choice they get the decision
      // refused.
      if (!view.refundSettlesRemotely || d.hasPages) return RemoteOutcome::Refused;
      return RemoteOutcome::Applied;
    case RemoteChoice::KeepCharge:
      if (!view.keepChargeOffered || d.hasPages) return RemoteOutcome::Refused;
      return RemoteOutcome::Applied;
    case RemoteChoice::Reprint:
      if (d.hasPages) {
        // Pages the customer no longer asks for are refused: the portal asks again.
        if (d.pagesMalformed || !view.customerChosePages || view.customerPages.isEmpty() ||
            d.pages != view.customerPages)
          return RemoteOutcome::Refused;
      } else if (view.needsPages) {
        return RemoteOutcome::Refused;  // a paper-jam reprint is never approved blind
      }
      // Readiness is asked last and only where paper will move: a refund, a kept charge or a
      // decline applies with the printer down.
      return printerReady ? RemoteOutcome::Applied : RemoteOutcome::PrinterNotReady;
    case RemoteChoice::Decline:
      return d.hasPages ? RemoteOutcome::Refused : RemoteOutcome::Applied;
    case RemoteChoice::Approve:
    default:
      if (d.hasPages) return RemoteOutcome::Refused;
      return printerReady ? RemoteOutcome::Applied : RemoteOutcome::PrinterNotReady;
  }
}

QString remoteDecisionNotice(const RemoteDecision& d) {
  const char* action = "";
  switch (d.choice) {
    case RemoteChoice::Approve: action = "Reprint approved"; break;
    case RemoteChoice::Decline: action = "Reprint declined"; break;
    case RemoteChoice::Reprint: action = "Jammed job sent to print again"; break;
    case RemoteChoice::Refund: action = "Jammed job refunded"; break;
    case RemoteChoice::KeepCharge: action = "Jammed job closed as printed"; break;
  }
  const QString who = d.deciderName.isEmpty() ? QStringLiteral("a maintainer") : d.deciderName;
  // Both values go in with one arg() call, so a name that contains "%1" is shown as it is and not
  // filled in again.
  return QStringLiteral("%1 by %2 from the portal").arg(QString::fromLatin1(action), who);
}

const char* remoteOutcomeWire(RemoteOutcome outcome) {
  switch (outcome) {
    case RemoteOutcome::Applied: return "applied";
    case RemoteOutcome::AlreadyDecided: return "already_decided";
    case RemoteOutcome::Expired: return "expired";
    case RemoteOutcome::PrinterNotReady: return "printer_not_ready";
    case RemoteOutcome::UnknownHold: return "unknown_hold";
    case RemoteOutcome::Refused: return "refused";
    // A duplicate gets no answer; remoteDecisionResultPayload() returns an empty object for it
    // before this word is used.
    case RemoteOutcome::Duplicate: return "";
    default: return "refused";
  }
}

// reprintRefRequestNo() reads this back for n from 1 to 9999.
QString reprintRefFor(const QString& token, int n) { return token + QLatin1Char('#') + QString::number(n); }

// An empty object tells the caller that there is nothing to report: a duplicate, or an id that is
// not well formed.
QJsonObject remoteDecisionResultPayload(const QString& decisionId, RemoteOutcome outcome) {
  if (outcome == RemoteOutcome::Duplicate || !isDecisionId(decisionId)) return QJsonObject();
  QJsonObject o;
  o.insert(QStringLiteral("remoteDecisionId"), decisionId);
  o.insert(QStringLiteral("outcome"), QString::fromLatin1(remoteOutcomeWire(outcome)));
  return o;
}

// Builds the report of a reprint request. False, with *out untouched, when the hold has no token,
// no request has been counted or the state lies outside 0 to 7.
bool reprintReportPayload(const ReprintHold& hold, ReprintState state, qint64 nowMs, QJsonObject* out) {
  const int n = hold.record.reprintRequests;
  const int s = static_cast<int>(state);
  if (hold.record.token.isEmpty() || n < 1 || s < 0 || s > 7) return false;
  QJsonObject o;
  o.insert(QStringLiteral("ref"), reprintRefFor(hold.record.token, n));
  o.insert(QStringLiteral("jobToken"), hold.record.token);
  o.insert(QStringLiteral("pagesCount"), static_cast<int>(hold.pages.size()));
  // A request refused while held is reported as failed: the service knows no "refused".
  o.insert(QStringLiteral("state"),
           QString::fromLatin1(state == ReprintState::Refused ? "failed" : reprintStateWire(state)));
  if (state == ReprintState::Pending) {
    // Time left is sent as a duration, so the service need not share this clock. A negative age,
    // after the clock was set back, gives the full span and not more than it.
    const qint64 age = nowMs - hold.atMs;
    qint64 left = kReprintApprovalMs;
    if (age >= kReprintApprovalMs)
      left = 0;
    else if (age >= 0)
      left = kReprintApprovalMs - age;
    o.insert(QStringLiteral("expiresInMs"), double(left));
  }
  if (out) *out = o;
  return true;
}

// The code is percent-encoded so that a character such as "&" cannot end the parameter.
std::string remoteDecisionsPath(const std::string& shopcode) {
  return "/api/node/decisions?shopcode=" + percentEncode(shopcode);
}

// A byte-for-byte comparison, not a parse: the same message with an extra blank or field is not
// recognised.
bool isDecisionsNudge(const std::string& text) { return text == "{\"type\":\"DECISIONS_WAITING\"}"; }

bool isCommandsNudge(const std::string& text) { return text == "{\"type\":\"COMMANDS_WAITING\"}"; }

// Anything but a whole number from 0 to 1000000 gives 0, so a damaged reply reads as nothing
// waiting.
int decisionsWaitingFromReply(const QByteArray& reply) {
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(reply, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return 0;
  const QJsonValue v = doc.object().value(QStringLiteral("decisionsWaiting"));
  if (!v.isDouble()) return 0;
  const double n = v.toDouble();
  // The range is tested before the cast, since converting a double that does not fit an int is
  // undefined. 3 passes, 2.5 fails the comparison with its truncated self and gives 0.
  if (!(n >= 0 && n <= 1000000) || n != static_cast<double>(static_cast<int>(n))) return 0;
  return static_cast<int>(n);
}
