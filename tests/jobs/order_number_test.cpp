/*
 * Checks the order number helpers, from the day check up to the self-test that reads a whole
 * fixture. isOrderDay decides which days count, formatOrderNumber builds digits from a day and a
 * sequence number, orderLabelFor turns a record into a label or falls back to its token, and
 * jobRef shortens a token to a hash. The last two tests run the self-test on the compiled-in
 * fixture and on broken ones, and match its failure count with the lines LogCapture collected.
 * Rewording one of those log lines breaks the tests.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <thread>
#include <vector>

#include "jobs/order_number.h"
#include "jobs/print_job_record.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The leading :/ makes this a Qt resource path, so the fixture is read from inside the binary and
// not from disk.
const QString kFixture = QStringLiteral(":/fixtures/order_numbers.json");

TEST(OrderNumber, OrderDayTable) {
  struct Case {
    const char* day;
    bool want;
  } cases[] = {
      {"2026-01-30", true},  {"2028-02-29", true},  {"2000-02-29", true},  {"2026-9-28", false},
      {"2026-09-28 ", false}, {" 2026-09-28", false}, {"2026-09-28\n", false}, {"", false},
      {"2026-02-30", false}, {"2027-02-29", false}, {"1900-02-29", false}, {"2026-13-01", false},
      {"2026-00-10", false}, {"2026-01-00", false}, {"20260-01-01", false}, {"2026/01/30", false},
      // Non-ASCII digits must not pass as digits.
      {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6-01-30", false},
  };
  // The rows ask for the exact dashed form and for a date that exists. 2000-02-29 passes and
  // 1900-02-29 fails, because a century year is a leap year only when 400 divides it.
  for (const Case& c : cases) EXPECT_EQ(isOrderDay(QString::fromUtf8(c.day)), c.want) << '"' << c.day << '"';
}

TEST(OrderNumber, FormatTable) {
  struct Case {
    const char* day;
    qint64 seq;
    const char* want;
  } cases[] = {
      {"2026-01-30", 7, "3007"},          {"2026-03-25", 199, "25199"},     {"2026-02-01", 1, "0101"},
      {"2026-06-05", 1000, "051000"},     {"2026-04-12", 1000000, "121000000"}, {"2026-04-12", 0, ""},
      {"2026-04-12", -3, ""},             {"2026-04-12", 1000001, ""},      {"2026-02-30", 7, ""},
      {"2026-4-12", 7, ""},               {"", 7, ""},                      {"2026-04-12", INT64_MIN, ""},
  };
  // The number is the two-digit day of the month followed by the sequence, padded to at least two
  // digits: day 30 with 7 gives 3007, day 05 with 1000 gives 051000. Sequences from 1 to 1000000
  // are accepted; outside that range, or on a bad day, the result is empty.
  for (const Case& c : cases)
    EXPECT_EQ(formatOrderNumber(QString::fromLatin1(c.day), c.seq).toStdString(), c.want) << c.day << " " << c.seq;
}

TEST(OrderNumber, LabelFallsBackToToken) {
  PrintJobRecord job;
  job.token = QStringLiteral("abc-token");
  EXPECT_EQ(orderLabelFor(job), job.token);
  job.orderDay = QStringLiteral("2026-01-30");
  job.orderSeq = 7;
  EXPECT_EQ(orderLabelFor(job), QStringLiteral("Order 3007"));
  // With sequence 0 there is no order number to show, so a valid day alone does not bring the
  // label back.
  job.orderSeq = 0;
  EXPECT_EQ(orderLabelFor(job), job.token);
}

TEST(OrderNumber, JobRef) {
  // A null and an empty QString differ in Qt, but both must give the dash.
  EXPECT_EQ(jobRef(QString()), QStringLiteral("-"));
  EXPECT_EQ(jobRef(QStringLiteral("")), QStringLiteral("-"));
  // SHA-256("abc") starts ba7816bf.
  EXPECT_EQ(jobRef(QStringLiteral("abc")), QStringLiteral("ba7816bf"));
  // Length and script of the token make no difference to the form: one character, non-ASCII text
  // and 5000 characters each give eight lowercase hex digits, the same on a second call.
  for (const QString& t : {QStringLiteral("x"), QStringLiteral("tok-\u00e9\u4e2d"), QString(5000, QLatin1Char('z'))}) {
    const QString r = jobRef(t);
    EXPECT_EQ(r, jobRef(t));
    ASSERT_EQ(r.size(), 8);
    for (QChar ch : r) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << r.toStdString();
  }
  EXPECT_NE(jobRef(QStringLiteral("a")), jobRef(QStringLiteral("b")));
}

TEST(OrderNumber, OrderDayFromManyThreads) {
  std::atomic<int> wrong{0};
  // All threads make their first call together: a lazily set-up shared state
  // goes wrong on that first meeting, not in the later calls.
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      // One date must pass and the other must fail, so a shared state stuck on either answer is
      // counted.
      for (int k = 0; k < 2000; ++k) {
        if (!isOrderDay(QStringLiteral("2028-02-29")) || isOrderDay(QStringLiteral("2026-02-30"))) ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OrderNumber, ShippedFixturePasses) {
  tw_test::LogCapture log;
  EXPECT_EQ(runOrderNumberFixtureSelfTest(kFixture), 0);
  EXPECT_TRUE(log.has(Logger::INFO, "[OrderNumberSelfTest] PASS the fixture has 13 format rows (at least 13 expected)"));
  EXPECT_TRUE(log.has(Logger::INFO, "[OrderNumberSelfTest] PASS formatOrderNumber('2026-01-30', 7): expected 3007, node 3007"));
  EXPECT_TRUE(log.has(Logger::INFO, "[OrderNumberSelfTest] PASS formatOrderNumber('2026-02-30', 7): expected none, node none"));
  EXPECT_TRUE(log.has(Logger::INFO, "[OrderNumberSelfTest] PASS a number on a day that does not exist is not shown"));
  EXPECT_EQ(log.count("] FAILED: "), 0);
}

// One broken fixture together with what the self-test must return and log for it.
struct BadFixture {
  const char* name;
  const char* content;  // nullptr: no file at all
  int failures;
  const char* line;     // an expected ERROR line ("%1" is the path)
};

TEST(OrderNumber, BrokenFixturesFailWithTheirSentence) {
  // The case "wrong" adds up to four failures: 3 rows are fewer than 13, row 1 expects 3070 but
  // gets 3007, row 2 has its seq as a string, and row 3 is a bare number.
  const BadFixture cases[] = {
      {"missing", nullptr, 1, "[OrderNumberSelfTest] FAILED: the fixture %1 is missing (resources.qrc not compiled in?)"},
      {"not-json", "{format: oops", 1, nullptr},
      {"array", "[1,2]", 1, "[OrderNumberSelfTest] FAILED: the fixture does not parse as {format: [...]}: no error occurred"},
      {"format-object", "{\"format\": {}}", 1,
       "[OrderNumberSelfTest] FAILED: the fixture does not parse as {format: [...]}: no error occurred"},
      // Too few rows, one wrong expectation, one mistyped row.
      {"wrong", "{\"format\": [{\"day\":\"2026-01-30\",\"seq\":7,\"expect\":\"3070\"},"
                "{\"day\":\"2026-01-30\",\"seq\":\"7\",\"expect\":null}, 5]}",
       3 + 1, "[OrderNumberSelfTest] FAILED: formatOrderNumber('2026-01-30', 7): expected 3070, node 3007"},
  };
  const std::string dir = tw_test::makeTempDir("fixtures");
  for (const BadFixture& c : cases) {
    const std::string path = dir + "/" + c.name + ".json";
    // Without content no file is written, so the self-test meets a path that does not exist.
    if (c.content) {
      ASSERT_TRUE(tw_test::writeFile(path, c.content));
    }
    tw_test::LogCapture log;
    EXPECT_EQ(runOrderNumberFixtureSelfTest(QString::fromStdString(path)), c.failures) << c.name;
    if (c.line) {
      EXPECT_TRUE(log.has(Logger::ERROR, QString::fromLatin1(c.line).arg(QString::fromStdString(path)).toStdString()))
          << c.name;
    } else {
      // The JSON parser's own error text follows this sentence, so just the fixed part is matched.
      EXPECT_EQ(log.count("[OrderNumberSelfTest] FAILED: the fixture does not parse as {format: [...]}: "), 1) << c.name;
    }
  }
  // The table has room for one line per case, so the file "wrong", still in the directory, is run
  // again to check its other three sentences.
  tw_test::LogCapture log;
  const std::string path = dir + "/wrong.json";
  runOrderNumberFixtureSelfTest(QString::fromStdString(path));
  EXPECT_TRUE(log.has(Logger::ERROR, "[OrderNumberSelfTest] FAILED: the fixture has 3 format rows (at least 13 expected)"));
  EXPECT_TRUE(log.has(Logger::ERROR, "[OrderNumberSelfTest] FAILED: format row 2: missing or mistyped day/seq/expect"));
  EXPECT_TRUE(log.has(Logger::ERROR, "[OrderNumberSelfTest] FAILED: format row 3: missing or mistyped day/seq/expect"));
}

}  // namespace
