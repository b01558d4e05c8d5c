/*
 * Checks the parser and writer of the plain-text update statement against a fixture text. Helpers
 * swap one piece of the fixture for another, so most rows of the refusal table stay close to a
 * valid text, and reasonFor turns each parse into a string to compare: the refusal reason, or
 * empty when accepted. An accepted text must also come back byte for byte from canonical, so the
 * table tests both directions. The other tests cover the built-in self-test, what happens to the
 * output record on failure, and the writer on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "updates/update_statement.h"
#include "updates/update_statement_fixture.h"

using UpdateStatement::canonical;
using UpdateStatement::parse;
using UpdateStatement::Statement;

namespace {

const std::string kFixture = PiStatementFixture::k_statement;

// The fixture text with its first occurrence of from replaced.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = kFixture;
  const std::size_t at = text.find(from);
  // ASSERT needs a void function, so a missing from is recorded as a failure here and the guard
  // below keeps replace from throwing on npos; the text then comes back unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The trailing LF is part of the match, so the whole value is swapped and not just its beginning.
std::string withVersion(const std::string& v) { return edited("version 0.30.4\n", "version " + v + "\n"); }
std::string withDeps(const std::string& d) {
  return edited("\ndeps " + std::string(PiStatementFixture::k_deps) + "\n", "\ndeps " + d + "\n");
}
std::string withProduct(const std::string& p) {
  return edited("product tarnwick-node-headless\n", "product " + p + "\n");
}

// A valid statement of exactly n bytes: the fixture with dependencies added,
// each "zz" + its two-digit number + "a"s + ".tcz" (at least 8 characters).
std::string ofLength(std::size_t n) {
  std::string deps = PiStatementFixture::k_deps;
  // Unsigned, so n must not be below the fixture's size. The difference must also be 0 or at least
  // 9: a comma plus the shortest name of 8.
  std::size_t remaining = n - kFixture.size();
  // Each call uses up length + 1 bytes, the name and its comma. Numbers rising from zz10 keep the
  // added names distinct and sorted, after the fixture's last one, screen.tcz.
  auto add = [&](int i, std::size_t length) {
    const std::string number = std::to_string(10 + i);
    deps += ",zz" + number + std::string(length - 8, 'a') + ".tcz";
    remaining -= length + 1;
  };
  // The longest name parse takes is 68 characters. Another of those goes in only while at least 9
  // bytes would be left for a final short one: 80 bytes become a name of 68 and one of 10.
  int i = 0;
  while (remaining >= 69 + 9) add(i++, 68);
  // 70 to 77 bytes are too many for one name and too few for a full one plus another, so a
  // 30-character name takes 31 and leaves 39 to 46.
  if (remaining > 69) add(i++, 30);
  if (remaining > 0) add(i++, remaining - 1);
  return withDeps(deps);
}

// The reason of a refusal, or "" when the text is accepted.
std::string reasonFor(const std::string& text) {
  Statement s;
  // A marker that no row expects, so a refusal that sets no reason shows up as a mismatch.
  std::string error = "untouched";
  if (parse(text, &s, &error)) {
    EXPECT_EQ(error, "untouched");  // success leaves the error as it was
    EXPECT_EQ(canonical(s), text);
    return "";
  }
  return error;
}

}  // namespace

TEST(UpdateStatement, SelfTestPassesEveryCheckOnStandardErrorOnly) {
  tw_test::LogCapture log;
  testing::internal::CaptureStderr();
  const int failed = UpdateStatement::runUpdateStatementSelfTest();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, 0);
  // The total is spelled out, so adding or dropping a self-test check means changing 36 here and
  // for the second run.
  EXPECT_EQ(err, "[UpdateStatementSelfTest] 36 passed, 0 failed\n");
  EXPECT_EQ(log.size(), 0);
  // A second run starts its counts afresh.
  testing::internal::CaptureStderr();
  UpdateStatement::runUpdateStatementSelfTest();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[UpdateStatementSelfTest] 36 passed, 0 failed\n");
}

TEST(UpdateStatement, ParseRefusesWithTheFirstReasonInOrder) {
  // The length rows prove the limit only if ofLength hits it to the byte, so that is settled
  // first.
  ASSERT_EQ(ofLength(1024).size(), 1024u);
  ASSERT_EQ(ofLength(1025).size(), 1025u);
  struct Row {
    std::string text;
    const char* reason;  // "" accepted
  };
  // Some rows break two rules at once to pin which is reported: 1025 bytes starting with CR are
  // refused for their length. In the NUL row the explicit length keeps the text from ending at the
  // NUL, and the split literal stops \0 and 44 from being read as one octal escape.
  const std::vector<Row> rows = {
      {kFixture, ""},
      {ofLength(1024), ""},
      {ofLength(1025), "statement longer than 1024 bytes"},
      {ofLength(1025).replace(0, 1, "\r"), "statement longer than 1024 bytes"},
      {edited("\n", "\r\n"), "statement contains CR"},
      {edited("size 344", std::string("size 3\0" "44", 8)), "statement contains NUL"},
      {"", "missing v1 header"},
      {edited(" v1\n", " v2\n"), "missing v1 header"},
      {std::string("tarnwick-update-statement v1"), "missing v1 header"},
      {kFixture.substr(0, kFixture.size() - 1), "no final LF"},
      {kFixture.substr(0, kFixture.find("size ")), "statement ends early"},
      {edited("\ndeps ", "\ndeps"), "line is not `key value`"},
      {edited("platform ", "Platform "), "unexpected, duplicate or out-of-order key"},
      {edited("product ", "product2 "), "unexpected, duplicate or out-of-order key"},
      {edited("version 0.30.4", "version "), "empty value"},
      {edited("version ", "version  "), "space inside or trailing a value"},
      {edited("version 0.30.4", "version 0.30.4 "), "space inside or trailing a value"},
      // Earlier lines are read before later values are judged.
      {withProduct("Tarnwick"), "bad product"},
      {edited("product tarnwick-node-headless\nplatform ", "product Tarnwick\nplatform  "),
       "space inside or trailing a value"},
      {kFixture + "notes hello\n", "unexpected line after deps"},
      {kFixture + "\n", "unexpected line after deps"},
      {withProduct(std::string(64, 'p')), ""},
      {withProduct(std::string(65, 'p')), "bad product"},
      {withProduct("-abc"), "bad product"},
      {withProduct("abc-"), ""},
      {edited("platform linux-armhf-picore17", "platform linux_armhf"), "bad platform"},
      {withVersion("0.1.1"), ""},
      {withVersion("0.1234.5678"), ""},
      {withVersion("0.1"), "bad version"},
      {withVersion("0.1.2.3"), "bad version"},
      {withVersion("0.12345.0"), "bad version"},
      {withVersion("1.0.0"), "bad version"},
      {withVersion("0..1"), "bad version"},
      {edited("size 344", "size 00"), "bad size"},
      {edited("size 344", "size 0344"), "bad size"},
      {edited("size 344", "size 0"), "bad size"},
      {edited("size 344", "size 16777216"), ""},
      {edited("size 344", "size 16777217"), "bad size"},
      {edited("size 344", "size 3x4"), "bad size"},
      {edited("sha256 ", "sha256 0"), "bad sha256"},
      {withDeps("a.tcz,"), "bad dep name"},
      {withDeps(",a.tcz"), "bad dep name"},
      {withDeps("a.tcz,,b.tcz"), "bad dep name"},
      {withDeps(".tcz"), "bad dep name"},
      {withDeps("a.tgz"), "bad dep name"},
      {withDeps("a/b.tcz"), "bad dep name"},
      {withDeps("a.tcz"), ""},
      {withDeps("g++_1.0-x.tcz"), ""},
      {withDeps("a" + std::string(63, 'b') + ".tcz"), ""},
      {withDeps("a" + std::string(64, 'b') + ".tcz"), "bad dep name"},
      {withDeps("a.tcz,a.tcz"), "deps not sorted or repeated"},
      {withDeps("b.tcz,a.tcz"), "deps not sorted or repeated"},
      // A name fault anywhere comes before the order.
      {withDeps("b.tcz,a.tcz,C.tcz"), "bad dep name"},
  };
  for (const Row& row : rows) EXPECT_EQ(reasonFor(row.text), row.reason) << row.text;
}

TEST(UpdateStatement, ParseLeavesTheRecordAloneOnFailureAndReadsTheFields) {
  Statement s;
  s.product = "kept";
  std::string error;
  // The product line is valid and comes before the bad version, so a parser that filled the record
  // as it went would have overwritten "kept" by now.
  EXPECT_FALSE(parse(withVersion("0.1"), &s, &error));
  EXPECT_EQ(s.product, "kept");
  EXPECT_EQ(error, "bad version");
  // The text itself is valid, so the null record is what gets refused.
  EXPECT_FALSE(parse(kFixture, nullptr, &error));
  EXPECT_EQ(error, "no output");
  EXPECT_FALSE(parse(std::string(2000, 'x'), &s, nullptr));  // no error wanted

  ASSERT_TRUE(parse(kFixture, &s, nullptr));
  EXPECT_EQ(s.product, "tarnwick-node-headless");
  EXPECT_EQ(s.platform, "linux-armhf-picore17");
  EXPECT_EQ(s.version, "0.30.4");
  EXPECT_EQ(s.size, 344u);
  EXPECT_EQ(s.sha256, PiStatementFixture::k_sha256);
  EXPECT_EQ(s.deps, (std::vector<std::string>{"ca-certificates.tcz", "cups-filters.tcz", "cups.tcz", "ghostscript.tcz",
                                              "gnutls.tcz", "screen.tcz"}));
}

TEST(UpdateStatement, CanonicalWritesSevenLinesAndChecksNothing) {
  Statement s;
  s.product = "p";
  s.platform = "q";
  s.version = "0.1.2";
  s.size = 16777216;
  s.sha256 = std::string(64, 'a');
  EXPECT_EQ(canonical(s), "tarnwick-update-statement v1\nproduct p\nplatform q\nversion 0.1.2\nsize 16777216\nsha256 " +
                              std::string(64, 'a') + "\ndeps \n");
  // With no deps the writer still puts "deps " with nothing after it, which parse refuses. Two
  // names make the same record valid, one-letter product and platform included.
  EXPECT_EQ(reasonFor(canonical(s)), "empty value");
  s.deps = {"a.tcz", "b.tcz"};
  EXPECT_EQ(reasonFor(canonical(s)), "");
}
