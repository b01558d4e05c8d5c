// The built-in self-test of the jam hold book, on holds of a fixed shape at a
// fixed time.
#include <QJsonObject>
#include <string>
#include <vector>

#include "foundation/selftest_rule.h"
#include "refunds/jam_remedy.h"

namespace {

constexpr const char* kJamRemedyTag = "[JamRemedySelfTest]";
// Base time of the checks, in ms. Offsets from it are the ages that matter: T + 1800001 is one
// millisecond past the 30-minute window, and T - 5000 is a clock that went back.
constexpr int64_t T = 1789000000000;
// Sized so that two documents fit under the 134217728-byte cap (104857600) and a third does not
// (157286400).
constexpr int kMiB50 = 52428800;
// Nothing in this file increments it: each check hands it to logSelfTestRule, and
// runJamRemedySelfTest zeroes it first and returns it.
int g_jamRemedyFailures = 0;

// __LINE__ expands here, so every rule is logged with this same line number. The rule text is what
// tells a reader which check failed, so keep each text distinct.
void jamRemedyCheck(bool ok, const std::string& rule) { logSelfTestRule(ok, kJamRemedyTag, "FAILED:", rule, g_jamRemedyFailures, __FILE__, __LINE__); }

// Leaves the other JamHold fields at their defaults: a paper jam that reached the printer,
// unbilled, undecided and with no park time. The checks then change only the field under test, and
// the clock starts when parkJammedJob stamps the hold.
JamHold makeHold(const QString& token, const QByteArray& document) {
  JamHold h;
  h.record.token = token;
  h.record.owner = QStringLiteral("dev_abc");
  h.record.fileName = QStringLiteral("doc.pdf");
  h.reason = QStringLiteral("Paper jam");
  h.document = document;
  return h;
}

// Fills a fresh buffer on each call. Use the QByteArray overload when several holds should share
// one document.
JamHold makeHold(const QString& token, int bytes) { return makeHold(token, QByteArray(bytes, 'x')); }

// Works through one book in sequence, so each step depends on what the earlier ones left: #J1 is
// parked, taken, asked for again and then swept for. The list `back` is never cleared here,
// because it has to stay empty throughout.
void checkJamTestAndParking() {
  jamRemedyCheck(isJamFailure(true) && !isJamFailure(false), "a jam is what the printer's status bit says, nothing else");

  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, makeHold(QStringLiteral("#J1"), 4096), T, &back);
  const JamHold* h = findJamHold(book, QStringLiteral("#J1"));
  jamRemedyCheck(h && back.empty() && book.bytesHeld() == 4096 && h->parkedAtMs == T && h->remedy == JamRemedy::undecided,
        "a parked job is held with its document, its clock started and nothing asked");
  jamRemedyCheck(!findJamHold(book, QStringLiteral("#J2")) && !takeJamHold(book, QStringLiteral("#J2"), nullptr) &&
            book.holds.size() == 1,
        "a job that is not held is not found and taking it changes nothing");
  // The ten-byte document would raise the hold count to 2 if the empty token were let in; the
  // refusal also reports nothing as given up.
  parkJammedJob(book, makeHold(QString(), 10), T, &back);
  jamRemedyCheck(book.holds.size() == 1 && back.empty(), "a hold without a token is never parked");

  JamHold taken;
  jamRemedyCheck(takeJamHold(book, QStringLiteral("#J1"), &taken) && taken.document.size() == 4096 && book.bytesHeld() == 0 &&
            jamHoldEnded(book, QStringLiteral("#J1")),
        "taking a hold hands over its document and notes the job as ended");
  jamRemedyCheck(!takeJamHold(book, QStringLiteral("#J1"), nullptr), "pressing Reprint twice acts once");
  // At this time #J1 would be past its 30 minutes. Had taking it left a copy in the book, the
  // sweep would hand the same job back a second time.
  expireJamHolds(book, T + 1800001, &back);
  jamRemedyCheck(back.empty(), "a taken hold is not handed back by a later sweep");

  JamHold billed = makeHold(QStringLiteral("#J3"), 16);
  billed.billed = true;
  billed.pagesOut = 7;
  parkJammedJob(book, billed, T, nullptr);
  // Reuses `taken`, which still holds #J1 with no billing and a page count of -1, so the true and
  // the 7 can only have come from the hold just taken.
  jamRemedyCheck(takeJamHold(book, QStringLiteral("#J3"), &taken) && taken.billed && taken.pagesOut == 7,
        "a taken hold still carries its billing and its page count");
}

// Covers the window arithmetic on loose holds first, then the sweep on a book, where the
// comparison is strict.
void checkWindows() {
  // The variants are copied from this hold and differ in one field each, so a changed window can
  // be put down to the cause or to reachedPrinter alone.
  JamHold jam = makeHold(QStringLiteral("#W1"), 1);
  JamHold unconfirmed = jam;
  unconfirmed.cause = HoldCause::printer_unconfirmed;
  JamHold behind = jam;
  behind.reachedPrinter = false;
  jamRemedyCheck(holdDecisionWindowMs(jam) == 1800000 && holdDecisionWindowMs(unconfirmed) == 600000 &&
            holdDecisionWindowMs(behind) == 600000 && isPaperJamHold(jam) && !isPaperJamHold(behind),
        "a paper jam at the printer gets 30 minutes, every other hold 10");
  jam.parkedAtMs = T;
  // 1800000 - 1200000 leaves 600000. At T + 1900000 the difference would be -100000, which is
  // reported as 0.
  jamRemedyCheck(holdMsLeft(jam, T + 1200000) == 600000 && holdMsLeft(jam, T + 1900000) == 0,
        "the time left runs down to 0 and never below");
  // With now 5000 ms before the park time, the sum is 1800000 + 5000 = 1805000. Callers must not
  // assume the result is at most one window.
  jamRemedyCheck(holdMsLeft(jam, T - 5000) == 1805000, "a clock that went back reports more than a full window");
  jam.parkedAtMs = 0;
  jamRemedyCheck(holdMsLeft(jam, T) == 0, "a hold that was never parked has no time left");

  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, makeHold(QStringLiteral("#W1"), 1), T, nullptr);
  JamHold waited = makeHold(QStringLiteral("#W2"), 1);
  waited.reachedPrinter = false;
  parkJammedJob(book, waited, T, nullptr);
  // Both holds were parked at T, but each is measured against its own window: #W2 is 600001 ms old
  // against 600000 and goes, while #W1 has 1199999 ms to run.
  expireJamHolds(book, T + 600001, &back);
  jamRemedyCheck(back.size() == 1 && back[0].record.token == QStringLiteral("#W2") && findJamHold(book, QStringLiteral("#W1")),
        "a job that only waited behind a jam goes after 10 minutes; the jam stays");
  back.clear();
  // The age equals the window here, and only a greater age expires a hold. The next call, one
  // millisecond later, is the first that may lift it.
  expireJamHolds(book, T + 1800000, &back);
  jamRemedyCheck(back.empty(), "exactly at the window's end the hold stays");
  expireJamHolds(book, T + 1800001, &back);
  jamRemedyCheck(back.size() == 1 && back[0].endedBy == JamHold::EndedBy::window_closed && book.holds.empty() &&
            jamHoldEnded(book, QStringLiteral("#W1")),
        "one millisecond later the sweep hands it back as window_closed");

  JamHold never = makeHold(QStringLiteral("#W3"), 1);
  // Put into the vector directly because parkJammedJob would stamp a park time. Even at twice T
  // the sweep must pass it over: a park time of 0 means no clock, not a park at the start of the
  // epoch.
  book.holds.push_back(never);  // parkedAtMs 0
  back.clear();
  expireJamHolds(book, T * 2, &back);
  jamRemedyCheck(back.empty() && book.holds.size() == 1, "a hold without a park time never expires");

  JamHoldBook late;
  parkJammedJob(late, makeHold(QStringLiteral("#W4"), 1), T, nullptr);
  back.clear();
  // Parking also sweeps: #W4 is 1800001 ms old when #W5 arrives, so it comes back through givenUp
  // without any call to expireJamHolds.
  parkJammedJob(late, makeHold(QStringLiteral("#W5"), 1), T + 1800001, &back);
  jamRemedyCheck(back.size() == 1 && back[0].record.token == QStringLiteral("#W4") && late.holds.size() == 1,
        "holds that timed out meanwhile are given up at the next park");
}

// Checks the byte cap, the replacement of a hold under the same token, and the limit on remembered
// ended tokens, each on a book of its own so that no state carries over.
void checkCapAndReparking() {
  // QByteArray copies share one buffer, so the test allocates 50 MiB once, while bytesHeld still
  // counts the full size for each hold.
  const QByteArray fifty(kMiB50, 'x');  // shared by the three holds
  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, makeHold(QStringLiteral("#C1"), fifty), T, &back);
  parkJammedJob(book, makeHold(QStringLiteral("#C2"), fifty), T + 1000, &back);
  // Read before the third park, which changes both the list and the byte count.
  const bool twoFit = back.empty() && book.bytesHeld() == 104857600;
  // The third hold brings the book to 157286400 bytes. Giving up #C1 brings it back to 104857600,
  // which is under the cap, so the eviction stops after one hold and #C2 stays.
  parkJammedJob(book, makeHold(QStringLiteral("#C3"), fifty), T + 2000, &back);
  jamRemedyCheck(twoFit && back.size() == 1 && back[0].record.token == QStringLiteral("#C1") &&
            back[0].endedBy == JamHold::EndedBy::evicted_for_room && findJamHold(book, QStringLiteral("#C3")) &&
            jamHoldEnded(book, QStringLiteral("#C1")),
        "above 128 MiB the oldest other hold is given up, never the newest");

  JamHoldBook big;
  back.clear();
  // Left unwritten: only its size matters, and untouched pages cost no memory.
  parkJammedJob(big, makeHold(QStringLiteral("#C4"), QByteArray(134217729, Qt::Uninitialized)), T, &back);
  // The document is one byte over the cap and there is no other hold to give up. The newest hold
  // is exempt, so bytesHeld can exceed the cap and callers cannot treat the cap as a hard limit.
  jamRemedyCheck(back.empty() && big.holds.size() == 1, "a single hold larger than the cap is still kept");

  JamHoldBook re;
  JamHold first = makeHold(QStringLiteral("#R1"), 1);
  first.remedy = JamRemedy::reprint;
  first.requestedPages = QStringLiteral("2-3");
  parkJammedJob(re, first, T, nullptr);
  back.clear();
  // The second hold arrives undecided, so it takes over the stored reprint of 2-3. It replaces the
  // first in place: the token is not noted as ended and nothing is given up, otherwise a job still
  // waiting would look closed.
  parkJammedJob(re, makeHold(QStringLiteral("#R1"), 1), T + 5000, &back);
  const JamHold* h = findJamHold(re, QStringLiteral("#R1"));
  jamRemedyCheck(re.holds.size() == 1 && back.empty() && !jamHoldEnded(re, QStringLiteral("#R1")) && h &&
            h->remedy == JamRemedy::reprint && h->requestedPages == QStringLiteral("2-3") && h->parkedAtMs == T + 5000,
        "a re-reported jam replaces the hold, keeps the customer's ask and restarts the clock");
  // The stored ask is kept only when the incoming hold has none. Here the incoming refund replaces
  // the reprint.
  JamHold refund = makeHold(QStringLiteral("#R1"), 1);
  refund.remedy = JamRemedy::refund;
  parkJammedJob(re, refund, T + 6000, nullptr);
  jamRemedyCheck(findJamHold(re, QStringLiteral("#R1"))->remedy == JamRemedy::refund, "a re-park with an ask of its own wins");

  JamHoldBook many;
  // Parks and takes #E0 to #E64, one at a time. The list of ended tokens keeps 64, so #E1 to #E64
  // remain and jamHoldEnded no longer knows #E0: a false from it does not prove that a job was
  // never held.
  for (int i = 0; i < 65; ++i) {
    const QString t = QStringLiteral("#E%1").arg(i);
    parkJammedJob(many, makeHold(t, 1), T, nullptr);
    takeJamHold(many, t, nullptr);
  }
  jamRemedyCheck(many.endedTokens.size() == 64 && !jamHoldEnded(many, QStringLiteral("#E0")) &&
            jamHoldEnded(many, QStringLiteral("#E64")),
        "the 65th ended job pushes out the first");
}

// Covers how an undecided hold is closed, what is reported when a paid job is parked, and the
// words used for both. Whether the job was paid online is the first thing that splits the cases.
void checkEndingsAndEvidence() {
  JamHold h = makeHold(QStringLiteral("#U1"), 1);
  const bool unbilled = unresolvedHoldEnding(h) == UnresolvedEnding::close_unbilled;
  h.billed = true;
  const bool kept = unresolvedHoldEnding(h) == UnresolvedEnding::keep_charge;
  // The hold is still billed, so the change from keep_charge to close_unbilled comes from the
  // restart alone.
  h.endedBy = JamHold::EndedBy::node_restarted;
  jamRemedyCheck(unbilled && kept && unresolvedHoldEnding(h) == UnresolvedEnding::close_unbilled,
        "an undecided cash hold keeps a charge already made, except after a restart");
  bool refunded = true;
  // Runs all 24 combinations of cause, billing, ending and printer contact. One miss turns
  // `refunded` false for good, so the log says that some combination failed but not which one.
  for (HoldCause cause : {HoldCause::paper_jam, HoldCause::printer_unconfirmed}) {
    for (bool billed : {false, true}) {
      for (auto by : {JamHold::EndedBy::window_closed, JamHold::EndedBy::evicted_for_room, JamHold::EndedBy::node_restarted}) {
        for (bool reached : {true, false}) {
          JamHold p = makeHold(QStringLiteral("#U2"), 1);
          p.record.paidPaise = 300;
          p.cause = cause;
          p.billed = billed;
          p.endedBy = by;
          p.reachedPrinter = reached;
          // The customer's ask is set on purpose: it is a wish, not the outlet's decision, and
          // must not keep a paid hold from being refunded.
          p.remedy = JamRemedy::reprint;
          p.requestedPages = billed ? QStringLiteral("1") : QString();
          refunded = refunded && unresolvedHoldEnding(p) == UnresolvedEnding::refund_customer;
        }
      }
    }
  }
  jamRemedyCheck(refunded, "a paid hold that nobody decided is always refunded");
  // Wrapped in std::string so that the text is compared and not the pointers. The cast values 7
  // and 5 name no enumerator and must fall back to the default words.
  jamRemedyCheck(std::string(unresolvedEndingName(UnresolvedEnding::refund_customer)) == "refund_customer" &&
            std::string(unresolvedEndingName(UnresolvedEnding::keep_charge)) == "keep_charge" &&
            std::string(unresolvedEndingName(static_cast<UnresolvedEnding>(7))) == "close_unbilled" &&
            std::string(jamRemedyName(JamRemedy::reprint)) == "reprint" &&
            std::string(jamRemedyName(JamRemedy::refund)) == "refund" &&
            std::string(jamRemedyName(static_cast<JamRemedy>(5))) == "undecided",
        "the ending and remedy words");

  JamHold paid = makeHold(QStringLiteral("#H1"), 1);
  paid.record.paidPaise = 300;
  // A paper jam overrides what the caller passes in: spooler_discarded with 3 pages becomes jammed
  // with -1.
  HeldEvidence e = heldEvidence(paid, PrintOutcome::spooler_discarded, 3);
  jamRemedyCheck(e.reportable && e.outcome == PrintOutcome::jammed && e.pagesOut == -1,
        "a paid paper jam is reported as jammed with pages unknown");
  JamHold behind = paid;
  behind.reachedPrinter = false;
  // The job never reached the printer, so its page count is a known 0 and not the -1 for no count,
  // and the jammed outcome passed in is replaced.
  e = heldEvidence(behind, PrintOutcome::jammed, -1);
  jamRemedyCheck(e.reportable && e.outcome == PrintOutcome::still_queued && e.pagesOut == 0,
        "a paid job queued behind a jam is reported still queued with none printed");
  JamHold unconfirmed = paid;
  unconfirmed.cause = HoldCause::printer_unconfirmed;
  e = heldEvidence(unconfirmed, PrintOutcome::spooler_discarded, 3);
  // A verdict of printed would contradict a hold that is still unconfirmed, so it turns into 9,
  // reported as "unknown". The negative count of -4 becomes the usual -1.
  const HeldEvidence printed = heldEvidence(unconfirmed, PrintOutcome::printed, -4);
  jamRemedyCheck(e.outcome == PrintOutcome::spooler_discarded && e.pagesOut == 3 && static_cast<int>(printed.outcome) == 9 &&
            printed.pagesOut == -1,
        "an unconfirmed hold carries the spooler's verdict, never a printed one");
  jamRemedyCheck(!heldEvidence(makeHold(QStringLiteral("#H2"), 1), PrintOutcome::jammed, -1).reportable,
        "a cash hold is not reported as held");

  jamRemedyCheck(std::string(shopRefundReason(HoldCause::paper_jam)) == "paper_jam" &&
            std::string(shopRefundReason(HoldCause::printer_unconfirmed)) == "shop_decision" &&
            std::string(shopRefundReason(static_cast<HoldCause>(4))) == "paper_jam",
        "the owner's refund names the hold's cause");
}

// Five of ten pages, with a gap after 5: page 6 exists in the document but was not printed, which
// lets the checks tell a valid page number from a page the job may reprint.
PrintJobRecord pickedJob() {
  PrintJobRecord r;
  r.token = QStringLiteral("#R1");
  r.status = QStringLiteral("AWAITING_DECISION");
  r.totalPages = 10;
  r.docPages = 10;
  r.selectedPagesStr = QStringLiteral("2, 3, 4, 5, 8");
  r.selectedPages = {2, 3, 4, 5, 8};
  r.paidPaise = 4500;
  r.ticketCode = QStringLiteral("ABCDEFGH");
  return r;
}

void checkRequests() {
  const PrintJobRecord job = pickedJob();
  QString canonical;
  std::vector<int> pages;
  jamRemedyCheck(parseJamRequestPages(QStringLiteral("3-5"), job, &canonical, &pages) && canonical == QLatin1String("3-5") &&
            pages == std::vector<int>({3, 4, 5}) && parseJamRequestPages(QStringLiteral("2-5,8"), job, nullptr, nullptr),
        "a reprint may name pages the job was printed with, canonically");
  bool anyAccepted = false;
  // In order: a page outside the selection, no text, pages out of order, and a range that should
  // read "3". The |= does not short-circuit, so each text is parsed even after one was accepted.
  for (const char* bad : {"6", "", "5,3", "3-3"}) anyAccepted |= parseJamRequestPages(QString::fromLatin1(bad), job, nullptr, nullptr);
  jamRemedyCheck(!anyAccepted && !parseJamRequestPages(QString(513, QLatin1Char('1')), job, nullptr, nullptr),
        "unprinted pages, no pages, other spellings and long texts are refused");

  JamHoldBook book;
  JamHold h = makeHold(QStringLiteral("#R1"), 8);
  h.record = job;
  h.documentDigest = QStringLiteral("digest");
  parkJammedJob(book, h, T, nullptr);
  // Points into the book's vector and is read after every request below. That works because
  // requestJamRemedy edits the hold in place; parking, taking or expiring a hold in between could
  // leave the pointer dangling.
  const JamHold* held = findJamHold(book, QStringLiteral("#R1"));
  jamRemedyCheck(held && jamRequestLabel(*held).isEmpty() && jamRequestPayload(*held).isEmpty() &&
            jamProgressFields(*held, T + 1000).value(QStringLiteral("jamDeadlineMs")).toDouble() == 1799000 &&
            !jamProgressFields(*held, T + 1000).contains(QStringLiteral("jamRequest")),
        "a hold nobody asked about has no label, no payload and only its time left");
  // Each refused ask must leave the remedy undecided, so a bad page list cannot half-record a
  // reprint.
  jamRemedyCheck(!requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::reprint, QStringLiteral("9")) &&
            !requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::refund, QStringLiteral("3")) &&
            !requestJamRemedy(book, QStringLiteral("#NONE"), JamRemedy::refund, QString()) &&
            held->remedy == JamRemedy::undecided,
        "pages outside the job, pages with a refund and unheld tokens record nothing");
  // Only the label uses the en dash. The stored selection keeps the plain hyphen, which is the
  // form the parser accepts.
  const QString dash = QString(QChar(0x2013));
  jamRemedyCheck(requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::reprint, QStringLiteral("3-5")) &&
            held->requestedPages == QLatin1String("3-5") &&
            jamRequestLabel(*held) == QStringLiteral("The customer asked to reprint pages 3") + dash + QStringLiteral("5") &&
            jamChosenPages(*held) == QLatin1String("3-5") && customerChoseReprintPages(*held),
        "a reprint of chosen pages is recorded and labelled with an en dash");
  // The status goes from AWAITING_DECISION to QUEUED, while payment, ticket code and digest are
  // carried over. isSharedWith proves that the document buffer was not duplicated.
  const PendingPrint again = makeJamReprintJob(*held);
  jamRemedyCheck(again.record.status == QLatin1String("QUEUED") && again.pages == std::vector<int>({3, 4, 5}) &&
            again.record.paidPaise == 4500 && again.record.ticketCode == QLatin1String("ABCDEFGH") &&
            again.documentDigest == QLatin1String("digest") && again.jamReprint && !again.freeReprint &&
            again.document.isSharedWith(held->document),
        "the owner's reprint is the paid job queued again with the chosen pages and the held document");
  // Replaces the earlier 3-5. The count is of pages and not of ranges: 2, 3, 4 and 8 make 4.
  jamRemedyCheck(requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::reprint, QStringLiteral("2-4,8")) &&
            jamRequestPayload(*held) == QJsonObject({{"remedy", "reprint"}, {"pages", "2-4,8"}, {"pagesCount", 4}}) &&
            jamRequestLabel(*held) == QStringLiteral("The customer asked to reprint pages 2") + dash + QStringLiteral("4, 8"),
        "the payload of chosen pages carries the pages and their count, nothing of the record");
  jamRemedyCheck(requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::reprint, QStringLiteral("8")) &&
            jamRequestLabel(*held) == QLatin1String("The customer asked to reprint page 8"),
        "one page is labelled as a page");
  // An empty page text clears the earlier "8" and means the whole job, so the queued job has an
  // empty page list. The ask still appears in the progress fields although the payload is empty.
  jamRemedyCheck(requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::reprint, QString()) && held->requestedPages.isEmpty() &&
            jamRequestLabel(*held) == QLatin1String("The customer asked for a REPRINT") &&
            makeJamReprintJob(*held).pages.empty() && jamRequestPayload(*held).isEmpty() &&
            jamProgressFields(*held, T).value(QStringLiteral("jamRequest")).toObject() ==
                QJsonObject({{"remedy", "reprint"}}),
        "a page-less reprint of a paper jam is shown but never sent as a request");
  // A copy, so the held job stays a paper jam for the next check. Changing the cause alone is
  // enough to make the same ask worth sending.
  JamHold unconfirmed = *held;
  unconfirmed.cause = HoldCause::printer_unconfirmed;
  jamRemedyCheck(jamRequestPayload(unconfirmed) == QJsonObject({{"remedy", "reprint"}}),
        "a page-less reprint of an unconfirmed hold is reported");
  jamRemedyCheck(requestJamRemedy(book, QStringLiteral("#R1"), JamRemedy::refund, QString()) &&
            jamRequestLabel(*held) == QLatin1String("The customer asked for a REFUND") &&
            jamRequestPayload(*held) == QJsonObject({{"remedy", "refund"}}) && jamChosenPages(*held).isEmpty(),
        "a later refund ask replaces the reprint ask");
  // The order of the conditions matters: both refusals must leave the copy undecided before the
  // last carry sets the pages. The stored text is built from the list, so {3, 4, 5} becomes "3-5"
  // and parses back to the same pages.
  JamHold carried = *held;
  carried.remedy = JamRemedy::undecided;
  jamRemedyCheck(!carryJamReprintPages(carried, {}) && !carryJamReprintPages(carried, {6}) &&
            carried.remedy == JamRemedy::undecided && carryJamReprintPages(carried, {3, 4, 5}) &&
            carried.requestedPages == QLatin1String("3-5") && makeJamReprintJob(carried).pages == std::vector<int>({3, 4, 5}),
        "chosen pages are carried to a new hold only when the job was printed with them");
}

}  // namespace

// Zeroes the count so that a second run in the same process does not add to the first. The groups
// build their own books and can run in any order.
int runJamRemedySelfTest() {
  g_jamRemedyFailures = 0;
  checkJamTestAndParking();
  checkWindows();
  checkCapAndReparking();
  checkEndingsAndEvidence();
  checkRequests();
  logSelfTestSummary(kJamRemedyTag, "all jam-remedy rules hold", g_jamRemedyFailures, __FILE__, __LINE__);
  return g_jamRemedyFailures;
}
