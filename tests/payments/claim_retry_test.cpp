/*
 * Exercises the books that carry a print-job claim through temporary failures. ClaimPendingBook
 * keeps a job's bytes: holdAfterTransient records each failure and returns true once the job is
 * given up, beginRetry marks a held job as being retried, and settle removes it. ClaimNonceBook
 * keeps the nonce of an unanswered claim, and nonceFor returns it for the same token and digest or
 * else the caller's candidate. The pending book is handed its times as arguments, while the nonce
 * book reads a clock, which one test moves by hand.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "payments/claim_retry.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Only the token is set; the empty fileName is what later shows that a repeat did not replace the
// held record.
PrintJobRecord job(const char* token) {
  PrintJobRecord r;
  r.token = QString::fromLatin1(token);
  return r;
}

const QString kDigest(64, QLatin1Char('a'));

std::atomic<std::int64_t> g_now{0};
// A plain function, since its address is passed to the book's constructor; the time therefore has
// to live in a global.
std::int64_t handClock() { return g_now.load(); }

}  // namespace

TEST(ClaimRetrySelfTest, AllRulesHoldAndTheProcessBookIsUntouched) {
  QFile f(QStringLiteral(":/fixtures/print_ticket_vectors.json"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const std::string token = QJsonDocument::fromJson(f.readAll())
                                .object()
                                .value("context")
                                .toObject()
                                .value("token")
                                .toString()
                                .toStdString();
  // With an empty token the last check could pass without proving anything.
  ASSERT_FALSE(token.empty());
  tw_test::LogCapture log;
  EXPECT_EQ(runClaimRetrySelfTest(), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[ClaimRetrySelfTest] all claim-retry rules hold"));
  EXPECT_EQ(log.count(Logger::ERROR, "[ClaimRetrySelfTest]"), 0);
  EXPECT_FALSE(claimNonceBook().holds(token));
}

TEST(ClaimRetrySelfTest, TheNodesSelfTestRunIncludesIt) {
  const std::string log = tw_test::fullSelfTestRunLog();
  EXPECT_NE(log.find("[ClaimRetrySelfTest] all claim-retry rules hold"), std::string::npos);
  EXPECT_EQ(log.find("[ClaimRetrySelfTest] FAILED"), std::string::npos);
}

TEST(ClaimPendingBook, FailuresBackOffAndTheWindowEndsTheHold) {
  ClaimPendingBook book;
  const std::int64_t t0 = 1789000000000;
  // The delay doubles from 2000 ms and stops at 30000: the fifth failure would give 32000 and is
  // cut.
  const std::int64_t expected[] = {2000, 4000, 8000, 16000, 30000, 30000};
  for (int i = 0; i < 6; ++i) {
    std::int64_t delay = -1;
    EXPECT_FALSE(book.holdAfterTransient(job("#TRK-A"), QByteArray(100, 'x'), kDigest, t0 + i, &delay, nullptr));
    EXPECT_EQ(delay, expected[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(book.find(QStringLiteral("#TRK-A"))->attempts, 6);
  EXPECT_EQ(claimRetryDelayMs(0), 2000);
  EXPECT_EQ(claimRetryDelayMs(-1), 2000);

  // A repeat never replaces what was first held.
  PrintJobRecord other = job("#TRK-A");
  other.fileName = QStringLiteral("other.pdf");
  // The seventh failure, 1 ms before the window ends. It raises the attempt count, but the bytes,
  // digest, record and first time stay.
  book.holdAfterTransient(other, QByteArray(5, 'y'), QStringLiteral("b"), t0 + 599999, nullptr, nullptr);
  const ClaimPending* held = book.find(QStringLiteral("#TRK-A"));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->bytes, QByteArray(100, 'x'));
  EXPECT_EQ(held->digest, kDigest);
  EXPECT_TRUE(held->record.fileName.isEmpty());
  EXPECT_EQ(held->heldAtMs, t0);

  ClaimPending gone;
  // The window runs from the first failure, so repeats do not extend it, and exactly 600000 ms
  // already ends it. The entry handed back has the original bytes, not the empty ones passed here.
  EXPECT_TRUE(book.holdAfterTransient(job("#TRK-A"), QByteArray(), QString(), t0 + 600000, nullptr, &gone));
  EXPECT_FALSE(book.holds(QStringLiteral("#TRK-A")));
  EXPECT_EQ(gone.attempts, 8);
  EXPECT_EQ(gone.bytes, QByteArray(100, 'x'));
}

TEST(ClaimPendingBook, TheByteCapCountsTheNewcomerAndEvictsNothing) {
  // Ten bytes below the cap of 134217728: a newcomer of 10 fills it exactly and is held, one of 11
  // is turned away. Only the size matters, so the content is left unfilled.
  const QByteArray big(134217718, Qt::Uninitialized);
  for (const int size : {10, 11}) {
    ClaimPendingBook book;
    book.holdAfterTransient(job("#TRK-BIG"), big, kDigest, 1, nullptr, nullptr);
    ClaimPending gone;
    gone.bytes = "stale";
    const bool givenUp = book.holdAfterTransient(job("#TRK-NEW"), QByteArray(size, 'x'), kDigest, 7, nullptr, &gone);
    EXPECT_EQ(givenUp, size == 11) << size;
    EXPECT_TRUE(book.holds(QStringLiteral("#TRK-BIG")));
    if (givenUp) {
      // A job turned away comes back with its record, time and first attempt but without bytes;
      // the "stale" text shows that the output is overwritten.
      EXPECT_TRUE(gone.bytes.isEmpty());
      EXPECT_EQ(gone.attempts, 1);
      EXPECT_EQ(gone.heldAtMs, 7);
      EXPECT_EQ(gone.record.token, QStringLiteral("#TRK-NEW"));
      EXPECT_EQ(book.bytesHeld(), 134217718);
    } else {
      EXPECT_EQ(book.bytesHeld(), 134217728);
    }
  }
}

TEST(ClaimPendingBook, RetriesRefreshesAndSettling) {
  ClaimPendingBook book;
  book.holdAfterTransient(job("#TRK-A"), QByteArray("one"), kDigest, 1, nullptr, nullptr);
  book.holdAfterTransient(job("#TRK-B"), QByteArray("two"), kDigest, 2, nullptr, nullptr);
  ClaimPending copy;
  EXPECT_TRUE(book.beginRetry(QStringLiteral("#TRK-A"), &copy));
  EXPECT_EQ(copy.bytes, QByteArray("one"));
  EXPECT_FALSE(book.beginRetry(QStringLiteral("#TRK-A"), nullptr));
  EXPECT_FALSE(book.beginRetry(QStringLiteral("#TRK-Z"), nullptr));
  // Another failure ends the running retry, so the next beginRetry succeeds again.
  book.holdAfterTransient(job("#TRK-A"), QByteArray(), QString(), 3, nullptr, nullptr);
  EXPECT_TRUE(book.beginRetry(QStringLiteral("#TRK-A"), nullptr));

  struct Case {
    const char* token;
    QString digest;
    bool joins;
    QByteArray heldAfter;
  };
  // A known token joins whatever its digest, but the new bytes replace the held ones only when the
  // digest matches. An unknown token is refused and creates no entry.
  const Case cases[] = {
      {"#TRK-B", kDigest, true, QByteArray("fresh")},
      {"#TRK-B", QStringLiteral("b"), true, QByteArray("two")},
      {"#TRK-B", QString(), true, QByteArray("two")},
      {"#TRK-Z", kDigest, false, QByteArray()},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy; otherwise "fresh" from the first would still be held in the
    // second.
    ClaimPendingBook b = book;
    EXPECT_EQ(b.refreshBytes(QString::fromLatin1(c.token), QByteArray("fresh"), c.digest), c.joins) << c.token;
    if (c.joins) {
      EXPECT_EQ(b.find(QString::fromLatin1(c.token))->bytes, c.heldAfter);
    }
    EXPECT_EQ(b.items.size(), 2u);
  }

  EXPECT_EQ(book.tokens(), (std::vector<QString>{QStringLiteral("#TRK-A"), QStringLiteral("#TRK-B")}));
  book.settle(QStringLiteral("#TRK-Z"));
  EXPECT_EQ(book.items.size(), 2u);
  book.settle(QStringLiteral("#TRK-A"));
  EXPECT_EQ(book.tokens(), (std::vector<QString>{QStringLiteral("#TRK-B")}));
  EXPECT_EQ(book.bytesHeld(), 3);
}

TEST(ClaimNonceBook, KeepTimeIsStrictAndAFutureEntryIsYoung) {
  g_now = 10000000;
  ClaimNonceBook book(&handClock);
  book.keepUnanswered("T", "D", "N");
  g_now += kClaimNonceKeepMs;
  // An age equal to the keep time still counts as kept; one millisecond more and nonceFor drops
  // the entry and returns the candidate.
  EXPECT_EQ(book.nonceFor("T", "D", "c"), "N");
  g_now += 1;
  EXPECT_TRUE(book.holds("T"));  // holds does not prune
  EXPECT_EQ(book.nonceFor("T", "D", "c"), "c");
  EXPECT_FALSE(book.holds("T"));

  // Kept "later" than now (the clock stepped back): young, not expired.
  book.keepUnanswered("F", "D", "NF");
  g_now -= 5000000;
  EXPECT_EQ(book.nonceFor("F", "D", "c"), "NF");
  // A second keep of a token replaces the first, whatever the digest.
  book.keepUnanswered("F", "D2", "NF2");
  // The lookup with the old digest finds nothing, yet leaves the entry for D2 in place, as the
  // next line shows.
  EXPECT_EQ(book.nonceFor("F", "D", "c"), "c");
  EXPECT_EQ(book.nonceFor("F", "D2", "c"), "NF2");
}

TEST(ClaimNonceBook, EightThreadsOnOneBook) {
  ClaimNonceBook book;
  constexpr int kTokens = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&book, t] {
      for (int i = 0; i < 3000; ++i) {
        // 7 shares no factor with 400, so each thread passes through all tokens, and t * 13 shifts
        // the starting points. With three digests spread over eight threads, the same token is
        // kept under competing digests.
        const std::string token = "tok" + std::to_string((i * 7 + t * 13) % kTokens);
        const std::string digest = "d" + std::to_string(t % 3);
        switch ((i + t) % 4) {
          case 0:
          case 1: book.keepUnanswered(token, digest, "n" + std::to_string(t)); break;
          case 2: book.nonceFor(token, digest, "c"); break;
          default: book.settle(token); break;
        }
        book.holds(token);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int held = 0;
  for (int i = 0; i < kTokens; ++i) {
    const std::string token = "tok" + std::to_string(i);
    int kept = 0;
    // The kept nonces are n0 to n7, so any answer other than "c" means an entry was found. A token
    // may match at most one digest.
    for (const char* d : {"d0", "d1", "d2"}) kept += book.nonceFor(token, d, "c") != "c";
    EXPECT_LE(kept, 1) << token;
    held += book.holds(token);
  }
  // 400 tokens compete for at most 256 places, so the limit has to hold under concurrent writes
  // too.
  EXPECT_LE(held, 256);
  EXPECT_GT(held, 0);
}
