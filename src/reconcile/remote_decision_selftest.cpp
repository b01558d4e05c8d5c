// The built-in checks of the remote-decision rules: the reply reader, the
// nudges, the waiting count, the rule and the id record.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <string>
#include <vector>

#include "foundation/selftest_rule.h"
#include "reconcile/remote_decision.h"

namespace {

// Feeds hand-made replies, decisions and hold views to the remote-decision functions and compares
// the results with fixed expectations. One Checker is created by the run at the bottom and handed
// by reference to each group, so its failure count spans them all. The reader groups build JSON
// from a valid entry and spoil one field at a time; the rule groups skip JSON, fill the structs
// directly and copy a view that allows everything before changing one condition. Groups share
// nothing but the counter, so their order is free.
struct Checker {
  int failures = 0;
  void operator()(bool ok, const QString& sentence, int line) {
    logSelfTestRule(ok, "[RemoteDecisionSelfTest]", "FAILED:", sentence.toStdString(), failures, __FILE__, line);
  }
};
// Needs a local named check in scope and a plain literal as sentence; sentences built at run time
// call check directly instead. As a macro it makes __LINE__ the line of the failing check. A
// braced list with commas in the condition must stand inside parentheses, or the preprocessor
// splits it into extra arguments.
#define CHECK(ok, sentence) check((ok), QStringLiteral(sentence), __LINE__)

// Both ids have the accepted shape of 32 lower-case hex digits, so an entry built with them is
// never dropped for its id.
const char kHoldId[] = "0123456789abcdef0123456789abcdef";
const char kReprintId[] = "fedcba9876543210fedcba9876543210";

// A valid hold entry without the optional members: no reprintRef, no deciderName, no pages. Tests
// add or spoil just what they are about.
QJsonObject holdEntry(const QString& id, const QString& choice) {
  return QJsonObject{{"id", id}, {"subject", "hold"}, {"jobToken", "#TRK-A"}, {"choice", choice},
                     {"expiresInMs", 420000}};
}

// The token is fixed while the reference is a parameter, so a caller can make the two disagree, as
// "#TRK-Z#2" does against "#TRK-B".
QJsonObject reprintEntry(const QString& ref) {
  return QJsonObject{{"id", kReprintId}, {"subject", "reprint"}, {"jobToken", "#TRK-B"}, {"choice", "approve"},
                     {"reprintRef", ref}, {"expiresInMs", 300000}};
}

// Works on its own copy, so the base entry can be reused. An Undefined value removes the member,
// while Null is inserted as a real null; the page checks need both, because an absent "pages" and
// a null one are read differently.
QJsonObject with(QJsonObject o, const char* key, const QJsonValue& v) {
  if (v.isUndefined())
    o.remove(QLatin1String(key));
  else
    o.insert(QLatin1String(key), v);
  return o;
}

QByteArray reply(const QJsonArray& entries) {
  return QJsonDocument(QJsonObject{{"decisions", entries}}).toJson(QJsonDocument::Compact);
}

void checkReply(Checker& check) {
  // The bell character has to vanish and the blanks and tabs after it have to shrink to one space,
  // giving "Asha Rao".
  QJsonObject named = reprintEntry(QStringLiteral("#TRK-B#2"));
  named.insert(QStringLiteral("deciderName"), QStringLiteral("Asha\a  \t\t Rao"));
  // The first two entries are good. Each of the other nine has one fault: capitals in the id, an
  // unknown subject, an empty token, an unknown choice, no reference, another job's reference, a
  // time given as text, a name that is an object, and an element that is no object. A new entry
  // here changes the counts expected below.
  const QJsonArray entries{
      holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("refund")),
      named,
      holdEntry(QStringLiteral("0123456789ABCDEF0123456789abcdef"), QStringLiteral("refund")),
      with(holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("refund")), "subject", QStringLiteral("job")),
      with(holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("refund")), "jobToken", QString()),
      holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("steal")),
      with(reprintEntry(QString()), "reprintRef", QJsonValue(QJsonValue::Undefined)),
      reprintEntry(QStringLiteral("#TRK-Z#2")),
      with(holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("refund")), "expiresInMs", QStringLiteral("soon")),
      with(holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("refund")), "deciderName", QJsonObject{{"n", 1}}),
      QStringLiteral("not an entry"),
  };
  std::vector<RemoteDecision> out;
  // Starts at a value no count can have, so a reader that forgets to write it is noticed.
  int skipped = -1;
  const bool ok = parseRemoteDecisions(reply(entries), &out, &skipped);
  check(ok && out.size() == 2 && skipped == 9,
        QStringLiteral("decisions reply: 2 well-formed entries kept, 9 malformed skipped (%1 kept, %2 skipped)")
            .arg(out.size())
            .arg(skipped),
        __LINE__);
  // Guards the indexing below: when the count is wrong, the && chains stop before out[0] or out[1]
  // is touched and the checks fail instead of reading past the end.
  const bool two = out.size() == 2;
  CHECK(two && out[0].id == QLatin1String(kHoldId) && out[0].subject == RemoteSubject::Hold &&
            out[0].jobToken == QLatin1String("#TRK-A") && out[0].choice == RemoteChoice::Refund &&
            out[0].expiresInMs == 420000 && out[0].reprintRef.isEmpty() && out[0].deciderName.isEmpty() &&
            !out[0].hasPages,
        "a hold decision is read field by field");
  CHECK(two && out[1].subject == RemoteSubject::Reprint && out[1].reprintRef == QLatin1String("#TRK-B#2") &&
            out[1].deciderName == QLatin1String("Asha Rao"),
        "a reprint decision keeps its ref; the name loses control characters and extra spaces");

  // The bodies are a bare array, an object where the list belongs, and text that is not JSON. The
  // one-element vector and the 7 are marks that must survive, which shows that a refused reply
  // neither clears nor fills the outputs.
  bool refused = true;
  for (const char* body : {"[]", "{\"decisions\":{}}", "not json"}) {
    std::vector<RemoteDecision> kept(1);
    int count = 7;
    refused = refused && !parseRemoteDecisions(QByteArray(body), &kept, &count) && kept.size() == 1 && count == 7;
  }
  CHECK(refused, "a reply that is not {decisions:[...]} is refused and leaves the output alone");
  // Starts with one stale element and a stale count: an accepted reply replaces earlier contents,
  // so even an empty list must clear the vector and set the count to 0.
  std::vector<RemoteDecision> none(1);
  int noneSkipped = 7;
  CHECK(parseRemoteDecisions(QByteArray("{\"decisions\":[]}"), &none, &noneSkipped) && none.empty() &&
            noneSkipped == 0,
        "an empty list is an answer");
}

// A fault in "pages" does not drop the entry, unlike the faults in checkReply. The decision is
// kept with pagesMalformed set, so that the rule can still judge it and an outcome can be
// reported.
void checkPages(Checker& check) {
  const QJsonObject base = holdEntry(QString::fromLatin1(kHoldId), QStringLiteral("reprint"));
  const QJsonValue gone(QJsonValue::Undefined);
  // The order matters to the checks below: index 0 is canonical, index 1 has no pages, and
  // everything from index 2 on must be malformed. "3-3" belongs there because a single page is
  // written "3".
  const QJsonArray entries{with(base, "pages", QStringLiteral("2-4,6")), with(base, "pages", gone),
                           with(base, "pages", QStringLiteral("4,2")),  with(base, "pages", QString()),
                           with(base, "pages", 3),                      with(base, "pages", QStringLiteral("3-3")),
                           with(base, "pages", QStringLiteral("1001")), with(base, "pages", QJsonValue::Null)};
  std::vector<RemoteDecision> out;
  int skipped = -1;
  const bool ok = parseRemoteDecisions(reply(entries), &out, &skipped) && out.size() == 8 && skipped == 0;
  CHECK(ok, "decisions with pages are all kept: none is skipped for its pages");
  CHECK(ok && out[0].hasPages && !out[0].pagesMalformed && out[0].pages == QLatin1String("2-4,6"),
        "canonical pages are read as given");
  CHECK(ok && !out[1].hasPages && !out[1].pagesMalformed, "no pages: hasPages false");
  // Starts from ok, not true, so a failed parse cannot pass by skipping the loop.
  bool malformed = ok;
  for (std::size_t i = 2; ok && i < out.size(); ++i)
    malformed = malformed && out[i].hasPages && out[i].pagesMalformed && out[i].pages.isEmpty();
  CHECK(malformed, "pages out of order, empty, not a string, '3-3', past 1000 or null: malformed");

  QStringList odd;
  int length = 0;
  // Odd numbers never touch, so no two could be joined into a range and the list stays canonical.
  // It ends at 285 with 516 characters: the one before, 283, gives exactly 512, which does not
  // stop the loop. All pages are below 1000, so length is the only fault.
  for (int p = 1; length <= 512; p += 2) {
    odd << QString::number(p);
    length = odd.join(QLatin1Char(',')).size();
  }
  std::vector<RemoteDecision> longOut;
  const bool longOk =
      parseRemoteDecisions(reply(QJsonArray{with(base, "pages", odd.join(QLatin1Char(',')))}), &longOut, nullptr);
  // Cutting the text would leave a shorter but valid-looking selection, and other pages than those
  // approved would be printed; hence the empty text and the flag.
  CHECK(longOk && longOut.size() == 1 && longOut[0].pagesMalformed && longOut[0].pages.isEmpty(),
        "pages past kTicketSelMaxChars: malformed, never cut");
}

void checkWords(Checker& check) {
  const QString letters = QString(100, QLatin1Char('x'));
  // U+200B is an invisible zero-width character. It must disappear without leaving a blank of its
  // own, and the outer spaces and the newline are trimmed.
  const QString spaced = QStringLiteral("  Asha") + QChar(0x200B) + QStringLiteral(" Rao\n");
  CHECK(printableDeciderName(letters) == QString(40, QLatin1Char('x')) &&
            printableDeciderName(spaced) == QLatin1String("Asha Rao"),
        "the decider's name is clamped to 40 printable characters");

  // A wrong type, a fraction and a negative number all give the same 0 as an absent member, so the
  // caller cannot tell a bad reply from one with nothing waiting.
  CHECK(decisionsWaitingFromReply("{\"ok\":true,\"decisionsWaiting\":2}") == 2 &&
            decisionsWaitingFromReply("{\"ok\":true}") == 0 &&
            decisionsWaitingFromReply("{\"decisionsWaiting\":\"3\"}") == 0 &&
            decisionsWaitingFromReply("{\"decisionsWaiting\":1.5}") == 0 &&
            decisionsWaitingFromReply("{\"decisionsWaiting\":-1}") == 0,
        "printer-state reply: decisionsWaiting is read only as a non-negative integer");

  // The last two texts are equal JSON with different spacing and must still fail, because the
  // comparison is by bytes. Parsing the text and looking only at "type" would let the relayed copy
  // in the second line through.
  CHECK(isDecisionsNudge("{\"type\":\"DECISIONS_WAITING\"}") &&
            !isDecisionsNudge("{\"type\":\"DECISIONS_WAITING\",\"from\":\"peer-1\",\"role\":\"customer\"}") &&
            !isDecisionsNudge("{\"type\":\"CHAT\",\"text\":\"DECISIONS_WAITING\"}") &&
            !isDecisionsNudge(" {\"type\":\"DECISIONS_WAITING\"}") &&
            !isDecisionsNudge("{\"type\" : \"DECISIONS_WAITING\"}"),
        "only the server's own nudge triggers a fetch, never one relayed from a phone");
  CHECK(isCommandsNudge("{\"type\":\"COMMANDS_WAITING\"}") &&
            !isCommandsNudge("{\"type\":\"COMMANDS_WAITING\",\"from\":\"peer-1\"}") &&
            !isCommandsNudge("{\"type\":\"DECISIONS_WAITING\"}") && !isDecisionsNudge("{\"type\":\"COMMANDS_WAITING\"}"),
        "only the server's own commands nudge counts, and the two nudges never match each other");

  // The & is the case that matters: left as it is, it would end the shopcode value and start
  // another query parameter.
  CHECK(remoteDecisionsPath("ABC123") == "/api/node/decisions?shopcode=ABC123" &&
            remoteDecisionsPath("a b&c") == "/api/node/decisions?shopcode=a%20b%26c",
        "the decisions URL percent-encodes the shopcode");
  const QString t = QStringLiteral("#TRK-B");
  // The token itself starts with '#', so the number has to be read after the whole token and not
  // after the first '#'. "#TRK-BX#2" fails because the token is followed by X where '#' is due.
  CHECK(reprintRefFor(t, 2) == QLatin1String("#TRK-B#2") && reprintRefRequestNo(QStringLiteral("#TRK-B#2"), t) == 2 &&
            reprintRefRequestNo(QStringLiteral("#TRK-B#0"), t) == -1 &&
            reprintRefRequestNo(QStringLiteral("#TRK-B#"), t) == -1 &&
            reprintRefRequestNo(QStringLiteral("#TRK-B#2a"), t) == -1 &&
            reprintRefRequestNo(QStringLiteral("#TRK-BX#2"), t) == -1,
        "a reprint ref is <token>#<n>, n >= 1");
}

// Leaves hasPages false, so the result is a decision without pages until withPages adds them. The
// service's limit of 420000 ms is well above the margins tested, which leaves the hold's own time
// to decide.
RemoteDecision holdDecision(RemoteChoice choice) {
  RemoteDecision d;
  d.id = QString::fromLatin1(kHoldId);
  d.subject = RemoteSubject::Hold;
  d.jobToken = QStringLiteral("#TRK-A");
  d.choice = choice;
  d.expiresInMs = 420000;
  return d;
}

// Takes the decision by value, so the original stays free of pages. A malformed selection is
// stored with empty text, the same state parseRemoteDecisions produces.
RemoteDecision withPages(RemoteDecision d, const QString& pages, bool malformed = false) {
  d.hasPages = true;
  d.pagesMalformed = malformed;
  d.pages = malformed ? QString() : pages;
  return d;
}

void checkHoldRule(Checker& check) {
  // The permissive baseline: 15 minutes left, refund and keep-charge both possible, no pages
  // needed. Later views copy it and change one thing, so a different outcome can be traced to that
  // change.
  RemoteHoldView open;
  open.exists = true;
  open.open = true;
  open.msLeft = 900000;
  open.refundSettlesRemotely = true;
  open.keepChargeOffered = true;
  RemoteHoldView jam = open;  // a paper jam at the printer: a reprint names pages
  jam.needsPages = true;
  RemoteHoldView chose = jam;
  chose.customerChosePages = true;
  chose.customerPages = QStringLiteral("2-4");
  // Neither of these two views has a hold. Only endedHere separates them, and it turns
  // unknown_hold into already_decided.
  RemoteHoldView none;
  RemoteHoldView ended;
  ended.endedHere = true;

  const RemoteDecision reprint = holdDecision(RemoteChoice::Reprint);
  const RemoteDecision refund = holdDecision(RemoteChoice::Refund);
  const RemoteDecision keep = holdDecision(RemoteChoice::KeepCharge);
  using O = RemoteOutcome;
  auto is = [](O got, O want) { return got == want; };

  CHECK(is(judgeRemoteDecision(reprint, false, open, true), O::Applied),
        "hold reprint, hold open with time left, printer ready: applied");
  // The view would allow the reprint, so only the duplicate flag stops it from being done a second
  // time. The empty payload keeps a second report from being sent.
  CHECK(is(judgeRemoteDecision(reprint, true, open, true), O::Duplicate) &&
            remoteDecisionResultPayload(reprint.id, O::Duplicate).isEmpty(),
        "the same decision id again: duplicate, and nothing is reported twice");
  CHECK(is(judgeRemoteDecision(reprint, false, open, false), O::PrinterNotReady),
        "hold reprint while the printer is not ready: printer_not_ready");
  CHECK(is(judgeRemoteDecision(withPages(reprint, QStringLiteral("2-4")), false, jam, true), O::Refused),
        "a remote reprint of a paper jam whose customer chose no pages: refused");
  CHECK(is(judgeRemoteDecision(reprint, false, chose, true), O::Refused),
        "a remote jam reprint WITHOUT pages is refused even once the customer chose: approved blind");
  CHECK(is(judgeRemoteDecision(withPages(reprint, QStringLiteral("2-4")), false, chose, true), O::Applied),
        "...and applied when its pages are exactly the customer's choice");
  // "2-5" contains the customer's "2-4" and is still refused: the two texts must be equal, overlap
  // is not enough.
  CHECK(is(judgeRemoteDecision(withPages(reprint, QStringLiteral("2-5")), false, chose, true), O::Refused),
        "the customer changed their pages after the maintainer looked: refused, the portal asks again");
  RemoteHoldView wantsAll = jam;
  wantsAll.customerChosePages = true;  // asked, but for no pages now
  CHECK(is(judgeRemoteDecision(withPages(reprint, QStringLiteral("2-4")), false, wantsAll, true), O::Refused),
        "pages approved for a hold whose customer now asks for no pages: refused");
  CHECK(is(judgeRemoteDecision(withPages(reprint, QString(), true), false, chose, true), O::Refused),
        "malformed pages: refused");
  CHECK(is(judgeRemoteDecision(withPages(refund, QStringLiteral("2-4")), false, chose, true), O::Refused) &&
            is(judgeRemoteDecision(withPages(keep, QStringLiteral("2-4")), false, chose, true), O::Refused),
        "pages on a decision that is not a hold reprint: refused");
  CHECK(is(judgeRemoteDecision(withPages(reprint, QStringLiteral("2-4")), false, open, true), O::Refused) &&
            is(judgeRemoteDecision(reprint, false, open, true), O::Applied),
        "a hold that is not a paper jam: pages refused, a page-less reprint applied as before");
  const RemoteDecision good = withPages(reprint, QStringLiteral("2-4"));
  // The decision meets a missing hold and a printer that is not ready, and in the first case is a
  // duplicate too. The expected results fix which reason wins, so reordering the rule's tests
  // breaks this check.
  CHECK(is(judgeRemoteDecision(good, true, none, false), O::Duplicate) &&
            is(judgeRemoteDecision(good, false, none, false), O::UnknownHold),
        "duplicate and unknown-hold still come first");
  CHECK(is(judgeRemoteDecision(good, false, chose, false), O::PrinterNotReady),
        "...still only while the printer is ready");
  RemoteHoldView choseLate = chose;
  // One millisecond short of the 180000 ms margin. Pages and printer are in order here, so time is
  // the only ground left.
  choseLate.msLeft = 179999;
  CHECK(is(judgeRemoteDecision(good, false, choseLate, true), O::Expired), "...and with the margin left");
  // needsPages binds reprints only, so a refund passes both before and after the customer has
  // chosen.
  CHECK(is(judgeRemoteDecision(refund, false, jam, true), O::Applied) &&
            is(judgeRemoteDecision(refund, false, chose, true), O::Applied),
        "a remote refund does not wait for the customer's pages");
  CHECK(is(judgeRemoteDecision(refund, false, open, false), O::Applied), "a refund does not wait for the printer");
  RemoteHoldView cash = open;
  cash.refundSettlesRemotely = false;
  CHECK(is(judgeRemoteDecision(refund, false, cash, true), O::Refused),
        "a refund the counter must settle (cash, or no server settlement): refused");
  RemoteHoldView noKeep = open;
  noKeep.keepChargeOffered = false;
  CHECK(is(judgeRemoteDecision(keep, false, open, true), O::Applied) &&
            is(judgeRemoteDecision(keep, false, noKeep, true), O::Refused),
        "keep_charge only where the banner offers it");
  RemoteHoldView late = open;
  late.msLeft = 179999;
  CHECK(is(judgeRemoteDecision(reprint, false, late, true), O::Expired), "a jam hold with under 3 minutes left: expired");
  late.msLeft = 180000;
  CHECK(is(judgeRemoteDecision(reprint, false, late, true), O::Applied),
        "...and exactly 3 minutes left is still applied");
  RemoteDecision spent = reprint;
  // The hold itself still has 15 minutes, so this shows that the service's limit counts as well as
  // the time left here.
  spent.expiresInMs = 0;
  CHECK(is(judgeRemoteDecision(spent, false, open, true), O::Expired), "a decision the server says has expired: expired");
  CHECK(is(judgeRemoteDecision(reprint, false, none, true), O::UnknownHold), "no such hold: unknown_hold");
  CHECK(is(judgeRemoteDecision(reprint, false, ended, true), O::AlreadyDecided),
        "a hold that ended here (the counter got there first): already_decided");
  // Approve answers a reprint request, not a hold. The view would allow any of the hold's own
  // choices, so the mismatch of subject and choice is what refuses it.
  CHECK(is(judgeRemoteDecision(holdDecision(RemoteChoice::Approve), false, open, true), O::Refused),
        "subject hold with choice approve: refused");
}

void checkReprintRule(Checker& check) {
  RemoteDecision approve;
  approve.id = QString::fromLatin1(kReprintId);
  approve.subject = RemoteSubject::Reprint;
  approve.jobToken = QStringLiteral("#TRK-B");
  approve.reprintRef = QStringLiteral("#TRK-B#2");
  approve.choice = RemoteChoice::Approve;
  approve.expiresInMs = 300000;
  RemoteDecision decline = approve;
  decline.choice = RemoteChoice::Decline;
  // requestNo 2 matches the "#2" of the reference above; the cases below change one side or the
  // other to make an answer stale or unknown.
  RemoteHoldView held;
  held.exists = true;
  held.open = true;
  held.requestNo = 2;
  held.msLeft = 300000;
  using O = RemoteOutcome;

  CHECK(judgeRemoteDecision(approve, false, held, true) == O::Applied, "reprint approve, pending: applied");
  CHECK(judgeRemoteDecision(approve, false, held, false) == O::PrinterNotReady,
        "reprint approve while the printer is not ready: printer_not_ready");
  CHECK(judgeRemoteDecision(decline, false, held, false) == O::Applied, "a decline does not wait for the printer");
  RemoteDecision refund = approve;
  refund.choice = RemoteChoice::Refund;
  CHECK(judgeRemoteDecision(refund, false, held, true) == O::Refused, "subject reprint with choice refund: refused");
  RemoteHoldView late = held;
  // One millisecond under 120000. The margin for a reprint request is 2 minutes, shorter than the
  // 3 minutes of a hold, so the two limits must not be merged.
  late.msLeft = 119999;
  CHECK(judgeRemoteDecision(approve, false, late, true) == O::Expired,
        "a reprint with under 2 minutes of its approval window left: expired");
  RemoteHoldView approved = held;
  // The request is still held but no longer pending, so exists stays true and open alone gives
  // already_decided.
  approved.open = false;
  CHECK(judgeRemoteDecision(approve, false, approved, true) == O::AlreadyDecided,
        "a reprint already approved at the counter: already_decided");
  RemoteDecision earlier = approve;
  // The held request is number 2. A lower number was asked before and is over, so 1 gives
  // already_decided; a higher one was not seen here, so 3 gives unknown_hold. Without the
  // comparison, an old answer would approve the new request.
  earlier.reprintRef = QStringLiteral("#TRK-B#1");
  CHECK(judgeRemoteDecision(earlier, false, held, true) == O::AlreadyDecided,
        "an answer to an earlier request of the job: already_decided, never applied to the new one");
  RemoteDecision later = approve;
  later.reprintRef = QStringLiteral("#TRK-B#3");
  CHECK(judgeRemoteDecision(later, false, held, true) == O::UnknownHold,
        "an answer to a request this node never held: unknown_hold");
  RemoteDecision other = approve;
  // The number 2 agrees with the held request, so only the token part is wrong. The reference is
  // checked against the job before any number is compared.
  other.reprintRef = QStringLiteral("#TRK-Z#2");
  CHECK(judgeRemoteDecision(other, false, held, true) == O::Refused, "a ref that does not name the job: refused");
}

void checkRecordsAndPayloads(Checker& check) {
  RemoteDecisionIds ids;
  // Writes i in base 16, padded with zeros to 32 places, so the ids are distinct and have the real
  // shape.
  auto idOf = [](int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); };
  // 266 ids against room for 256: numbers 0 to 9 are pushed out and 10 becomes the oldest one
  // kept.
  for (int i = 0; i < 266; ++i) ids.remember(idOf(i));
  // A repeat of the newest id must change nothing. If it were queued again, id 10 would be pushed
  // out and the check on it would fail.
  ids.remember(idOf(265));
  CHECK(ids.size() == 256 && !ids.contains(idOf(0)) && ids.contains(idOf(265)) && ids.contains(idOf(10)) &&
            !ids.contains(idOf(9)),
        "the handled ids are bounded, oldest out");

  // The subject keeps its default, Hold, yet the notice speaks of a reprint: the wording follows
  // the choice.
  RemoteDecision named;
  named.choice = RemoteChoice::Decline;
  named.deciderName = QStringLiteral("Asha Rao");
  CHECK(remoteDecisionNotice(named) == QLatin1String("Reprint declined by Asha Rao from the portal"),
        "the banner names who answered");
  RemoteDecision anon;
  anon.choice = RemoteChoice::KeepCharge;
  CHECK(remoteDecisionNotice(anon) == QLatin1String("Jammed job closed as printed by a maintainer from the portal"),
        "...and says 'a maintainer' when the name is empty");

  const QString id = QString::fromLatin1(kHoldId);
  CHECK(remoteDecisionResultPayload(id, RemoteOutcome::PrinterNotReady) ==
            QJsonObject({{"remoteDecisionId", id}, {"outcome", "printer_not_ready"}}),
        "remote_decision_result is {remoteDecisionId, outcome}");
  CHECK(remoteDecisionResultPayload(QStringLiteral("not-an-id"), RemoteOutcome::Applied).isEmpty(),
        "no result for a malformed id");
  // Duplicate is left out because it has no word and is never reported. A new outcome needs its
  // own row; nothing here notices when one is lacking.
  const struct {
    RemoteOutcome outcome;
    const char* word;
  } words[] = {{RemoteOutcome::Applied, "applied"},
               {RemoteOutcome::AlreadyDecided, "already_decided"},
               {RemoteOutcome::Expired, "expired"},
               {RemoteOutcome::PrinterNotReady, "printer_not_ready"},
               {RemoteOutcome::UnknownHold, "unknown_hold"},
               {RemoteOutcome::Refused, "refused"}};
  for (const auto& w : words)
    check(remoteDecisionResultPayload(id, w.outcome).value(QStringLiteral("outcome")).toString() ==
              QLatin1String(w.word),
          QStringLiteral("outcome %1 has a wire word").arg(QLatin1String(w.word)), __LINE__);

  // Request 2 of the job, with three pages, made at 1000 ms. The file name and the page text are
  // filled in so that a leak of either into the report can be found below.
  ReprintHold hold;
  hold.record.token = QStringLiteral("#TRK-B");
  hold.record.reprintRequests = 2;
  hold.record.fileName = QStringLiteral("holiday.pdf");
  hold.pages = {2, 3, 4};
  hold.pagesText = QStringLiteral("2-4");
  hold.atMs = 1000;
  QJsonObject pending;
  // At 61000 ms the request is 60000 ms old and 540000 ms remain, which adds up to a window of
  // 600000 ms, ten minutes. Whole objects are compared, so an extra member fails as well as a
  // wrong one.
  CHECK(reprintReportPayload(hold, ReprintState::Pending, 61000, &pending) &&
            pending == QJsonObject({{"ref", "#TRK-B#2"},
                                    {"jobToken", "#TRK-B"},
                                    {"pagesCount", 3},
                                    {"state", "pending"},
                                    {"expiresInMs", 540000}}),
        "reprint pending: {ref, jobToken, pagesCount, state, expiresInMs}");
  QJsonObject printed;
  CHECK(reprintReportPayload(hold, ReprintState::Printed, 61000, &printed) && !printed.contains("expiresInMs"),
        "expiresInMs only with pending");
  QJsonObject refused;
  // ReprintState::Refused has no word of its own in the report; it shares "failed".
  CHECK(reprintReportPayload(hold, ReprintState::Refused, 61000, &refused) &&
            refused.value(QStringLiteral("state")).toString() == QLatin1String("failed"),
        "a held request ended refused is reported failed");
  const QByteArray text = QJsonDocument(pending).toJson(QJsonDocument::Compact);
  bool pagesKey = false;
  // Looks at the end of each key, so "pagesCount" is allowed while "pages" or a longer name ending
  // in it is caught.
  for (const QString& k : pending.keys()) pagesKey = pagesKey || k.endsWith(QLatin1String("pages"));
  CHECK(!text.contains("holiday") && !pagesKey, "no file name and no page list in a reprint report");
  // Request numbers start at 1, so with 0 no valid reference could be formed. The call passes a
  // null output, which is fine because nothing is written when the report is refused.
  ReprintHold unnumbered = hold;
  unnumbered.record.reprintRequests = 0;
  CHECK(!reprintReportPayload(unnumbered, ReprintState::Pending, 61000, nullptr), "no report without a request number");
}

}  // namespace

// A return value of 0 means that no check failed. The groups record a failure and carry on, so one
// run can show several broken rules.
int runRemoteDecisionSelfTest() {
  Checker check;
  checkReply(check);
  checkPages(check);
  checkWords(check);
  checkHoldRule(check);
  checkReprintRule(check);
  checkRecordsAndPayloads(check);
  return check.failures;
}

// The library is compiled in units of several sources: the macro ends here.
#undef CHECK
