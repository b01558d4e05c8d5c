// The jam hold book: parking, expiry, the byte cap, re-parking, taking, and
// the rules that read a hold.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "refunds/jam_remedy.h"
#include "support/log_capture.h"

namespace {

// Times in these tests are offsets in milliseconds from this fixed base, so deadlines come out
// exact and no real clock is involved.
constexpr int64_t kJamT = 1789000000000;

// Fields left at their defaults describe an undecided paper jam at the printer. The 16 bytes
// matter where a test adds up bytesHeld.
JamHold hold(const char* token, int bytes = 16) {
  JamHold h;
  h.record.token = QString::fromUtf8(token);
  h.document = QByteArray(bytes, 'x');
  return h;
}

// Keeps the order of the holds, so comparisons also check who was parked, evicted or expired
// first.
QStringList tokens(const std::vector<JamHold>& holds) {
  QStringList out;
  for (const JamHold& h : holds) out << h.record.token;
  return out;
}

TEST(JamRemedy, SelfTestHolds) {
  tw_test::LogCapture log;
  EXPECT_EQ(runJamRemedySelfTest(), 0);
  EXPECT_EQ(log.countPrefix(Logger::ERROR, "[JamRemedySelfTest]"), 0);
  // Requires at least 21 passes, so a self-test that skipped its checks can't succeed by returning
  // 0.
  EXPECT_GT(log.countPrefix(Logger::INFO, "[JamRemedySelfTest] PASS "), 20);
  EXPECT_TRUE(log.has(Logger::INFO, "[JamRemedySelfTest] all jam-remedy rules hold"));
}

TEST(JamRemedy, ParkHoldsTheDocumentAndRefusesAnEmptyToken) {
  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, hold("#A", 4096), kJamT, &back);
  // Without a token the hold could not be found again. It is dropped without being handed back,
  // and the total stays at 4096 instead of 8192.
  parkJammedJob(book, hold("", 4096), kJamT, &back);
  ASSERT_EQ(book.holds.size(), 1u);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(book.bytesHeld(), 4096);
  EXPECT_EQ(book.holds[0].parkedAtMs, kJamT);
  EXPECT_EQ(book.holds[0].remedy, JamRemedy::undecided);
  // The result points into the book's vector. Parking, taking or sweeping can move or remove
  // elements, so such a pointer must not be kept across them.
  EXPECT_EQ(findJamHold(book, QStringLiteral("#A")), &book.holds[0]);
  EXPECT_EQ(findJamHold(book, QStringLiteral("#a")), nullptr);  // exact, case-sensitive
  EXPECT_FALSE(takeJamHold(book, QStringLiteral("#B"), nullptr));
  // Ended means that a hold left the book; a token that was never parked doesn't count.
  EXPECT_FALSE(jamHoldEnded(book, QStringLiteral("#B")));
  EXPECT_EQ(book.holds.size(), 1u);
}

// A paper jam at the printer waits 1800000 ms. A job queued behind the jam or with an unconfirmed
// printer waits 600000 ms, so the three holds parked at the same moment leave in two sweeps.
TEST(JamRemedy, SweepBoundaryAndWindows) {
  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, hold("#JAM"), kJamT, nullptr);
  JamHold behind = hold("#BEHIND");
  behind.reachedPrinter = false;
  parkJammedJob(book, behind, kJamT, nullptr);
  JamHold unconfirmed = hold("#UNCONF");
  unconfirmed.cause = HoldCause::printer_unconfirmed;
  parkJammedJob(book, unconfirmed, kJamT, nullptr);

  // A hold still stands at the exact end of its window and goes one millisecond later. Both limits
  // are tested on either side of that edge.
  expireJamHolds(book, kJamT + 600000, &back);
  EXPECT_TRUE(back.empty());
  expireJamHolds(book, kJamT + 600001, &back);
  EXPECT_EQ(tokens(back), (QStringList{"#BEHIND", "#UNCONF"}));
  back.clear();
  expireJamHolds(book, kJamT + 1800000, &back);
  EXPECT_TRUE(back.empty());
  expireJamHolds(book, kJamT + 1800001, &back);
  ASSERT_EQ(tokens(back), QStringList{"#JAM"});
  EXPECT_EQ(back[0].endedBy, JamHold::EndedBy::window_closed);
  EXPECT_TRUE(book.holds.empty());
  // A token removed by the sweep is remembered as ended, just like one that was taken.
  EXPECT_TRUE(jamHoldEnded(book, QStringLiteral("#JAM")));
  expireJamHolds(book, kJamT + 9000000, nullptr);  // a null list is allowed
}

TEST(JamRemedy, TimeLeftAndClockAnomalies) {
  JamHold h = hold("#T");
  EXPECT_EQ(holdMsLeft(h, kJamT), 0);  // never parked
  h.parkedAtMs = kJamT;
  // 1800000 - 1200000 leaves 600000. Past the window the result stays at 0 and doesn't go
  // negative.
  EXPECT_EQ(holdMsLeft(h, kJamT + 1200000), 600000);
  EXPECT_EQ(holdMsLeft(h, kJamT + 1800000), 0);
  EXPECT_EQ(holdMsLeft(h, kJamT + 1800001), 0);
  EXPECT_EQ(holdMsLeft(h, INT64_MAX), 0);
  // A clock 5000 ms behind the park time adds to the wait, 1800000 + 5000, and isn't cut back to
  // the window.
  EXPECT_EQ(holdMsLeft(h, kJamT - 5000), 1805000);
  // The distance from the park time to INT64_MIN doesn't fit in 64 bits. A wrapped result could
  // make the hold look expired.
  EXPECT_GT(holdMsLeft(h, INT64_MIN), 0);  // no wrap
  // A negative park time is treated like a missing one.
  h.parkedAtMs = -20;
  EXPECT_EQ(holdMsLeft(h, kJamT), 0);

  // A hold with no park time never expires; a clock that went back keeps holds.
  JamHoldBook book;
  // Pushed straight into the vector, because parkJammedJob would stamp a park time.
  book.holds.push_back(hold("#NEVER"));
  parkJammedJob(book, hold("#LATER"), kJamT, nullptr);
  std::vector<JamHold> back;
  expireJamHolds(book, kJamT - 86400000, &back);
  expireJamHolds(book, INT64_MIN, &back);
  EXPECT_TRUE(back.empty());
  // Even the largest possible time removes only the hold with a park time; the other one stays in
  // the book.
  expireJamHolds(book, INT64_MAX, &back);
  EXPECT_EQ(tokens(back), QStringList{"#LATER"});
  EXPECT_EQ(book.holds.size(), 1u);
}

TEST(JamRemedy, ByteCapEvictsTheOldestOthersOnly) {
  // Copies of a QByteArray share one buffer, so the test allocates these 50 MiB once while
  // bytesHeld counts them for each hold.
  const QByteArray fifty(52428800, 'x');
  JamHoldBook book;
  std::vector<JamHold> back;
  const char* names[] = {"#C1", "#C2", "#C3"};
  for (int i = 0; i < 3; ++i) {
    JamHold h = hold(names[i], 0);
    h.document = fifty;
    // The cap is 134217728 bytes. Two documents make 104857600 and fit; the third would make
    // 157286400, so the oldest goes and the total is back at 104857600.
    parkJammedJob(book, h, kJamT + i * 1000, &back);
    if (i == 1) {
      EXPECT_TRUE(back.empty());
      EXPECT_EQ(book.bytesHeld(), 104857600);
    }
  }
  ASSERT_EQ(tokens(back), QStringList{"#C1"});
  // The reason travels with the evicted hold, because unresolvedHoldEnding reads it later to
  // settle the job.
  EXPECT_EQ(back[0].endedBy, JamHold::EndedBy::evicted_for_room);
  EXPECT_EQ(tokens(book.holds), (QStringList{"#C2", "#C3"}));
  EXPECT_TRUE(jamHoldEnded(book, QStringLiteral("#C1")));

  // Exactly the cap is allowed.
  JamHoldBook exact;
  back.clear();
  parkJammedJob(exact, hold("#E1", 134217728 - 10), kJamT, &back);
  parkJammedJob(exact, hold("#E2", 10), kJamT, &back);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(exact.bytesHeld(), 134217728);

  // One hold over the cap is kept; the next park gives it up, never the new one.
  JamHoldBook big;
  parkJammedJob(big, hold("#BIG", 134217729), kJamT, &back);
  EXPECT_TRUE(back.empty());
  ASSERT_EQ(big.holds.size(), 1u);
  // The total would be 134217730, over the cap, so the older hold leaves although the new one adds
  // a single byte.
  parkJammedJob(big, hold("#SMALL", 1), kJamT + 1, &back);
  EXPECT_EQ(tokens(back), QStringList{"#BIG"});
  EXPECT_EQ(tokens(big.holds), QStringList{"#SMALL"});
}

TEST(JamRemedy, ReparkReplacesSilentlyAndKeepsTheAsk) {
  JamHoldBook book;
  std::vector<JamHold> back;
  parkJammedJob(book, hold("#OTHER"), kJamT, nullptr);
  JamHold first = hold("#R");
  first.remedy = JamRemedy::reprint;
  first.requestedPages = QStringLiteral("2-4,6");
  first.billed = false;
  parkJammedJob(book, first, kJamT, &back);
  // This hold comes in undecided, so the customer's earlier choice and pages carry over. Otherwise
  // a second jam would wipe out what the customer had asked for.
  JamHold again = hold("#R", 99);
  again.billed = true;
  parkJammedJob(book, again, kJamT + 5000, &back);
  EXPECT_TRUE(back.empty());
  // A replacement isn't an ending: the token must not be listed as ended while a hold for it is in
  // the book.
  EXPECT_FALSE(jamHoldEnded(book, QStringLiteral("#R")));
  ASSERT_EQ(tokens(book.holds), (QStringList{"#OTHER", "#R"}));  // moved to the end
  const JamHold* h = findJamHold(book, QStringLiteral("#R"));
  EXPECT_EQ(h->remedy, JamRemedy::reprint);
  EXPECT_EQ(h->requestedPages, QStringLiteral("2-4,6"));
  EXPECT_EQ(h->parkedAtMs, kJamT + 5000);
  EXPECT_TRUE(h->billed);  // every other field from the new hold
  // The first document's 16 bytes are gone from the total; what remains is #OTHER's 16 and the new
  // 99.
  EXPECT_EQ(book.bytesHeld(), 16 + 99);

  // A new hold that brings its own remedy wins, and the old page list goes with the old remedy.
  // Pages left beside a refund would contradict it.
  JamHold refund = hold("#R");
  refund.remedy = JamRemedy::refund;
  parkJammedJob(book, refund, kJamT + 6000, &back);
  EXPECT_EQ(findJamHold(book, QStringLiteral("#R"))->remedy, JamRemedy::refund);
  EXPECT_TRUE(findJamHold(book, QStringLiteral("#R"))->requestedPages.isEmpty());
  EXPECT_TRUE(back.empty());
}

TEST(JamRemedy, TakeHandsTheHoldOverOnce) {
  JamHoldBook book;
  JamHold h = hold("#K", 4096);
  h.billed = true;
  h.pagesOut = 7;
  // Set beforehand to show that neither parking nor taking rewrites this field.
  h.endedBy = JamHold::EndedBy::evicted_for_room;
  parkJammedJob(book, h, kJamT, nullptr);
  JamHold got;
  ASSERT_TRUE(takeJamHold(book, QStringLiteral("#K"), &got));
  EXPECT_EQ(got.document, QByteArray(4096, 'x'));
  EXPECT_TRUE(got.billed);
  EXPECT_EQ(got.pagesOut, 7);
  EXPECT_EQ(got.endedBy, JamHold::EndedBy::evicted_for_room);  // left alone
  EXPECT_EQ(book.bytesHeld(), 0);
  EXPECT_TRUE(jamHoldEnded(book, QStringLiteral("#K")));
  EXPECT_FALSE(takeJamHold(book, QStringLiteral("#K"), &got));
  std::vector<JamHold> back;
  // A hold that was taken must not come back from a later sweep, or the same job would be settled
  // twice.
  expireJamHolds(book, kJamT + 1800001, &back);
  EXPECT_TRUE(back.empty());

  // Taken after the sweep took it: false.
  parkJammedJob(book, hold("#S"), kJamT, nullptr);
  // The other order: once the sweep has removed the hold, a take finds nothing, so whichever comes
  // first owns it.
  expireJamHolds(book, kJamT + 1800001, &back);
  EXPECT_FALSE(takeJamHold(book, QStringLiteral("#S"), nullptr));
}

// The list of ended tokens is bounded. After 65 endings the first is forgotten, so a false from
// jamHoldEnded can also mean that the hold ended long ago.
TEST(JamRemedy, EndedTokensKeepTheNewest64) {
  JamHoldBook book;
  for (int i = 1; i <= 65; ++i) {
    const QString t = QStringLiteral("#N%1").arg(i);
    // The helper takes a C string, so the numbered QString token is set afterwards.
    JamHold h = hold("");
    h.record.token = t;
    parkJammedJob(book, h, kJamT, nullptr);
    ASSERT_TRUE(takeJamHold(book, t, nullptr));
  }
  EXPECT_EQ(book.endedTokens.size(), 64u);
  EXPECT_FALSE(jamHoldEnded(book, QStringLiteral("#N1")));
  EXPECT_TRUE(jamHoldEnded(book, QStringLiteral("#N2")));
  EXPECT_TRUE(jamHoldEnded(book, QStringLiteral("#N65")));
}

TEST(JamRemedy, UnresolvedEndings) {
  struct Row {
    qint64 paidPaise;
    bool billed;
    JamHold::EndedBy by;
    UnresolvedEnding want;
  };
  using E = JamHold::EndedBy;
  using U = UnresolvedEnding;
  // Without a payment, the charge is kept when the job was billed and its window closed or it was
  // evicted. After node_restarted it is closed unbilled even if billed. A negative amount counts
  // as unpaid.
  const Row rows[] = {
      {0, false, E::window_closed, U::close_unbilled},  {0, true, E::window_closed, U::keep_charge},
      {0, true, E::evicted_for_room, U::keep_charge},   {0, true, E::node_restarted, U::close_unbilled},
      {0, false, E::node_restarted, U::close_unbilled}, {-5, true, E::window_closed, U::keep_charge},
  };
  for (const Row& r : rows) {
    JamHold h = hold("#U");
    h.record.paidPaise = r.paidPaise;
    h.billed = r.billed;
    h.endedBy = r.by;
    EXPECT_EQ(unresolvedHoldEnding(h), r.want) << r.paidPaise << r.billed << static_cast<int>(r.by);
  }
  // All 48 combinations of cause, ending and flags are tried with 300 paid, and none may change
  // the answer: a paid job left unresolved is refunded.
  for (int cause = 0; cause <= 1; ++cause) {
    for (int by = 0; by <= 2; ++by) {
      for (int bits = 0; bits < 8; ++bits) {
        JamHold h = hold("#P");
        h.record.paidPaise = 300;
        h.cause = static_cast<HoldCause>(cause);
        h.endedBy = static_cast<E>(by);
        // Bit 1 is billed, bit 2 is reachedPrinter and bit 4 adds a reprint request. Bits 5, for
        // example, is a billed job that didn't reach the printer and has pages 3-5 requested.
        h.billed = bits & 1;
        h.reachedPrinter = bits & 2;
        if (bits & 4) {
          h.remedy = JamRemedy::reprint;
          h.requestedPages = QStringLiteral("3-5");
        }
        EXPECT_EQ(unresolvedHoldEnding(h), U::refund_customer) << cause << by << bits;
      }
    }
  }
  EXPECT_STREQ(unresolvedEndingName(U::close_unbilled), "close_unbilled");
  EXPECT_STREQ(unresolvedEndingName(U::keep_charge), "keep_charge");
  EXPECT_STREQ(unresolvedEndingName(U::refund_customer), "refund_customer");
  // Unknown values get the wording that neither keeps a charge nor promises a refund.
  EXPECT_STREQ(unresolvedEndingName(static_cast<U>(-1)), "close_unbilled");
  EXPECT_STREQ(jamRemedyName(JamRemedy::undecided), "undecided");
  EXPECT_STREQ(jamRemedyName(JamRemedy::reprint), "reprint");
  EXPECT_STREQ(jamRemedyName(JamRemedy::refund), "refund");
  EXPECT_STREQ(jamRemedyName(static_cast<JamRemedy>(3)), "undecided");
}

TEST(JamRemedy, HeldEvidenceRows) {
  struct Row {
    const char* what;
    qint64 paidPaise;
    const char* token;
    HoldCause cause;
    bool reached;
    PrintOutcome given;
    int givenPages;
    bool reportable;
    int outcome;
    int pagesOut;
  };
  using O = PrintOutcome;
  // A paper jam at the printer reports jammed (4) with -1 pages whatever was given, and a job
  // behind it reports still_queued (3) with 0. An unconfirmed job at the printer keeps the given
  // outcome, except that printed becomes 9, outside the named outcomes. Negative counts become -1.
  const Row rows[] = {
      {"paid paper jam at the printer", 300, "#H", HoldCause::paper_jam, true, O::spooler_discarded, 3, true, 4, -1},
      {"paid job queued behind a jam", 300, "#H", HoldCause::paper_jam, false, O::jammed, -1, true, 3, 0},
      {"paid unconfirmed queued behind a jam", 300, "#H", HoldCause::printer_unconfirmed, false, O::printed, 2, true, 3, 0},
      {"paid unconfirmed, discarded with 3", 300, "#H", HoldCause::printer_unconfirmed, true, O::spooler_discarded, 3, true, 1, 3},
      {"paid unconfirmed, printed", 300, "#H", HoldCause::printer_unconfirmed, true, O::printed, 0, true, 9, 0},
      {"paid unconfirmed, negative count", 300, "#H", HoldCause::printer_unconfirmed, true, O::queue_purged, -9, true, 2, -1},
      {"cash paper jam", 0, "#H", HoldCause::paper_jam, true, O::jammed, -1, false, 4, -1},
      {"paid without a token", 300, "", HoldCause::paper_jam, true, O::jammed, -1, false, 4, -1},
  };
  for (const Row& r : rows) {
    JamHold h = hold(r.token);
    h.record.paidPaise = r.paidPaise;
    h.cause = r.cause;
    h.reachedPrinter = r.reached;
    const HeldEvidence e = heldEvidence(h, r.given, r.givenPages);
    // Reporting needs both a payment and a token. The outcome and page count are filled in even
    // when the result isn't reportable.
    EXPECT_EQ(e.reportable, r.reportable) << r.what;
    EXPECT_EQ(static_cast<int>(e.outcome), r.outcome) << r.what;
    EXPECT_EQ(e.pagesOut, r.pagesOut) << r.what;
  }
}

TEST(JamRemedy, JamTestAndDecisionWindows) {
  EXPECT_TRUE(isJamFailure(true));
  EXPECT_FALSE(isJamFailure(false));
  JamHold h = hold("#W");
  // Both conditions are needed, the paper_jam cause and having reached the printer. Losing either
  // one shortens the window from 1800000 to 600000 ms.
  EXPECT_TRUE(isPaperJamHold(h));
  EXPECT_EQ(holdDecisionWindowMs(h), 1800000);
  h.reachedPrinter = false;
  EXPECT_FALSE(isPaperJamHold(h));
  EXPECT_EQ(holdDecisionWindowMs(h), 600000);
  h.reachedPrinter = true;
  h.cause = HoldCause::printer_unconfirmed;
  EXPECT_FALSE(isPaperJamHold(h));
  EXPECT_EQ(holdDecisionWindowMs(h), 600000);
}

}  // namespace

namespace {

// The pages are stored both as text with spaces and as a list. Page 6 lies inside the document but
// wasn't chosen, which the tests below depend on.
PrintJobRecord pickedPages() {
  PrintJobRecord r;
  r.token = QStringLiteral("#PICK");
  r.status = QStringLiteral("AWAITING_DECISION");
  r.totalPages = 10;
  r.docPages = 10;
  r.selectedPagesStr = QStringLiteral("2, 3, 4, 5, 8");
  r.selectedPages = {2, 3, 4, 5, 8};
  return r;
}

TEST(JamRequests, PageTextsForAJobPrintedWithChosenPages) {
  const PrintJobRecord job = pickedPages();
  struct Case {
    QString text;
    bool ok;
  };
  // Only the canonical spelling passes: ascending, neighbours joined into a range, no one-page
  // range. So "3,4" fails although both pages were chosen, and "6" fails because it wasn't. The
  // 513-digit number must be refused, not wrapped into a page.
  for (const Case& c : std::vector<Case>{{QStringLiteral("3-5"), true},
                                         {QStringLiteral("2-5,8"), true},
                                         {QStringLiteral("6"), false},
                                         {QString(), false},
                                         {QStringLiteral("5,3"), false},
                                         {QStringLiteral("3-3"), false},
                                         {QStringLiteral("3,4"), false},
                                         {QString(513, QLatin1Char('2')), false}}) {
    // Marker values show that a refused text leaves both outputs as they were.
    QString canonical = QStringLiteral("untouched");
    std::vector<int> pages{99};
    EXPECT_EQ(parseJamRequestPages(c.text, job, &canonical, &pages), c.ok) << c.text.left(20).toStdString();
    if (c.ok) {
      EXPECT_EQ(canonical, c.text);
    } else {
      EXPECT_EQ(canonical, QStringLiteral("untouched"));
      EXPECT_EQ(pages, std::vector<int>{99});
    }
  }
  // With no chosen pages, any page up to totalPages may be asked for; 4 is the last one here. Both
  // outputs may be null.
  PrintJobRecord all;
  all.totalPages = 4;
  EXPECT_TRUE(parseJamRequestPages(QStringLiteral("4"), all, nullptr, nullptr));
}

TEST(JamRequests, LabelsPayloadsAndProgress) {
  // Labels use an en dash and a space after the comma for display, while the stored request keeps
  // the plain "2-4,6".
  const QString dash(QChar(0x2013));
  JamHoldBook book;
  JamHold h = hold("#ALL");
  h.record.totalPages = 10;
  parkJammedJob(book, h, kJamT, nullptr);
  // This pointer is used to the end of the test. That works because requestJamRemedy changes the
  // hold in place and no hold is added or removed after this point.
  JamHold* held = findJamHold(book, QStringLiteral("#ALL"));
  ASSERT_TRUE(held);
  QJsonObject progress = jamProgressFields(*held, kJamT + 1000);
  // Despite its name the field holds the time left, 1800000 - 1000, and not a point in time.
  EXPECT_EQ(progress.value("jamDeadlineMs").toDouble(), 1799000.0);
  EXPECT_FALSE(progress.contains("jamRequest"));
  EXPECT_TRUE(jamRequestPayload(*held).isEmpty());
  EXPECT_TRUE(jamRequestLabel(*held).isEmpty());

  struct Ask {
    JamRemedy remedy;
    const char* pages;
    QString label;
  };
  for (const Ask& a : std::vector<Ask>{
           {JamRemedy::reprint, "3-5", "The customer asked to reprint pages 3" + dash + "5"},
           {JamRemedy::reprint, "8", QStringLiteral("The customer asked to reprint page 8")},
           {JamRemedy::reprint, "2-4,6", "The customer asked to reprint pages 2" + dash + "4, 6"},
           {JamRemedy::refund, "", QStringLiteral("The customer asked for a REFUND")},
           {JamRemedy::reprint, "", QStringLiteral("The customer asked for a REPRINT")},
       }) {
    // Each request overwrites the one before it, including its pages, so the rows can share one
    // hold.
    ASSERT_TRUE(requestJamRemedy(book, QStringLiteral("#ALL"), a.remedy, QString::fromLatin1(a.pages))) << a.pages;
    EXPECT_EQ(jamRequestLabel(*held), a.label);
  }

  ASSERT_TRUE(requestJamRemedy(book, QStringLiteral("#ALL"), JamRemedy::reprint, QStringLiteral("2-4,6")));
  // The payload counts the pages behind the text: 2, 3, 4 and 6 make 4. The progress fields leave
  // that count out.
  EXPECT_EQ(jamRequestPayload(*held), QJsonObject({{"remedy", "reprint"}, {"pages", "2-4,6"}, {"pagesCount", 4}}));
  EXPECT_EQ(jamProgressFields(*held, kJamT).value("jamRequest").toObject(),
            QJsonObject({{"remedy", "reprint"}, {"pages", "2-4,6"}}));
  // A refund can't carry pages, and page 11 lies beyond the 10 in the document. Both are refused
  // before anything is stored.
  EXPECT_FALSE(requestJamRemedy(book, QStringLiteral("#ALL"), JamRemedy::refund, QStringLiteral("3")));
  EXPECT_FALSE(requestJamRemedy(book, QStringLiteral("#ALL"), JamRemedy::reprint, QStringLiteral("11")));
  EXPECT_EQ(held->requestedPages, QStringLiteral("2-4,6"));  // a refused ask changes nothing

  ASSERT_TRUE(requestJamRemedy(book, QStringLiteral("#ALL"), JamRemedy::reprint, QString()));
  EXPECT_TRUE(jamRequestPayload(*held).isEmpty());  // a page-less reprint of a paper jam is not sent
  EXPECT_EQ(jamProgressFields(*held, kJamT).value("jamRequest").toObject(), QJsonObject({{"remedy", "reprint"}}));
  // Changes a copy, so the hold in the book remains a paper jam. With an unconfirmed printer, a
  // reprint without pages is sent.
  JamHold unconfirmed = *held;
  unconfirmed.cause = HoldCause::printer_unconfirmed;
  EXPECT_EQ(jamRequestPayload(unconfirmed), QJsonObject({{"remedy", "reprint"}}));
  ASSERT_TRUE(requestJamRemedy(book, QStringLiteral("#ALL"), JamRemedy::refund, QString()));
  EXPECT_EQ(jamRequestPayload(*held), QJsonObject({{"remedy", "refund"}}));
  EXPECT_FALSE(requestJamRemedy(book, QStringLiteral("#NOBODY"), JamRemedy::refund, QString()));
}

TEST(JamRequests, ReprintJobAndCarriedPages) {
  JamHold h = hold("#PICK", 32);
  h.record = pickedPages();
  h.record.paidPaise = 4500;
  h.record.ticket = QStringLiteral("ticket");
  h.documentDigest = QStringLiteral("abc");
  // An empty list or a page outside the customer's choice is refused, and the remedy stays
  // undecided.
  EXPECT_FALSE(carryJamReprintPages(h, {}));
  EXPECT_FALSE(carryJamReprintPages(h, {6}));
  EXPECT_EQ(h.remedy, JamRemedy::undecided);
  // The pages arrive unsorted and are stored in canonical form, so 5, 3, 4 becomes "3-5".
  ASSERT_TRUE(carryJamReprintPages(h, {5, 3, 4}));
  EXPECT_EQ(h.requestedPages, QStringLiteral("3-5"));
  EXPECT_EQ(jamChosenPages(h), QStringLiteral("3-5"));
  // The job takes over the record with its payment and ticket, but the status changes from
  // AWAITING_DECISION to QUEUED.
  PendingPrint job = makeJamReprintJob(h);
  EXPECT_EQ(job.record.status, QStringLiteral("QUEUED"));
  EXPECT_EQ(job.record.paidPaise, 4500);
  EXPECT_EQ(job.record.ticket, QStringLiteral("ticket"));
  EXPECT_EQ(job.pages, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(job.documentDigest, QStringLiteral("abc"));
  // The document's buffer is shared and not copied, so a large file isn't held in memory twice.
  EXPECT_TRUE(job.document.isSharedWith(h.document));
  EXPECT_TRUE(job.jamReprint);
  EXPECT_FALSE(job.freeReprint);

  h.requestedPages = QStringLiteral("6");  // a stored ask that no longer parses reads as none
  // The stored text is parsed again at each use. Page 6 isn't among the chosen pages, so the list,
  // the label text and the new job's pages all come out empty.
  EXPECT_TRUE(jamReprintPages(h).empty());
  EXPECT_TRUE(jamChosenPages(h).isEmpty());
  EXPECT_TRUE(makeJamReprintJob(h).pages.empty());
}

}  // namespace
