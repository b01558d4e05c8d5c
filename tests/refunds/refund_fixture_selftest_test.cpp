// The shared refund decision table: the committed file, its generator, and
// the checks over it and over bent copies of it.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <string>
#include <vector>

#include "refunds/refund_fixture_selftest.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Found counts come first and expected ones last, so the text is the line a whole table logs. It
// is matched as a PASS line here and again in the log of the node's full self-test run.
const std::string kCount =
    "the fixture has 136 rows (80 decideRefund, 56 unresolvedHoldEnding); expected 136 (80, 56)";

// Reads the copy compiled into the binary as a Qt resource, not the file in the source tree. The
// open is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed open the bytes are empty and the row checks fail as well.
QByteArray shipped() {
  QFile f(QStringLiteral(":/fixtures/refund_decisions.json"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

QJsonObject shippedObject() { return QJsonDocument::fromJson(shipped()).object(); }

// Replaces only "rows" and keeps the file's other top-level keys, so a bent table differs from the
// shipped one in nothing but its rows.
QByteArray withRows(const QJsonArray& rows) {
  QJsonObject o = shippedObject();
  o.insert(QStringLiteral("rows"), rows);
  return QJsonDocument(o).toJson();
}

// Keeps the ERROR messages in the order they were logged. Callers compare the whole vector, so a
// missing, additional or reordered failure fails the test.
std::vector<std::string> failures(const tw_test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.first == Logger::ERROR) out.push_back(l.second);
  }
  return out;
}

TEST(RefundFixture, TheShippedTableAgreesWithTheRules) {
  tw_test::LogCapture log;
  EXPECT_EQ(runRefundFixtureSelfTest(), 0);
  // 136 rows give 144 lines because an interrupted row logs one line for each cause it is tried
  // under, which accounts for the 8 extra.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[RefundFixtureSelfTest] PASS row "), 144);
  EXPECT_TRUE(log.has(Logger::INFO, "[RefundFixtureSelfTest] PASS " + kCount));
  // 144 row lines and the one count line. Any further message, at whatever level, breaks this.
  EXPECT_EQ(log.size(), 145);  // no summary line
  EXPECT_TRUE(failures(log).empty());
  // An interrupted row is tried under both causes.
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[RefundFixtureSelfTest] PASS row 129 unresolvedHoldEnding(interrupted as paper_jam, paid=true, "
                      "billed=false, reachedPrinter=true, endedBy=node_restarted): fixture refund_customer, node "
                      "refund_customer"));
  // The space after the number ends it, so the prefix cannot match a longer row number.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[RefundFixtureSelfTest] PASS row 129 "), 2);
  EXPECT_TRUE(log.has(Logger::INFO,
                      "[RefundFixtureSelfTest] PASS row 9 decideRefund(spooler_discarded, pagesOut=0, paid=true): "
                      "fixture auto_refund, node auto_refund"));
}

TEST(RefundFixture, TheGeneratorRewritesTheCommittedFileByteForByte) {
  // The generator prints the table to standard output and the test compares that, so running the
  // test does not overwrite the committed file.
  const tw_test::RunResult r =
      tw_test::runProgram("/usr/bin/python3", {std::string(TW_SOURCE_DIR) + "/tests/data/refund_decisions.py"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, tw_test::readFile(std::string(TW_SOURCE_DIR) + "/fixtures/refund_decisions.json"));
  // The embedded copy is compared too: a binary built with an older resource would pass the check
  // above and fail here.
  EXPECT_EQ(QByteArray::fromStdString(r.out), shipped());
}

TEST(RefundFixture, TellingRowsAndKeyOrder) {
  const QJsonArray rows = shippedObject().value(QStringLiteral("rows")).toArray();
  // Has to stop the test on a wrong size, because the loop below indexes rows by fixed numbers.
  ASSERT_EQ(rows.size(), 136);
  struct Telling {
    // Row numbers count from 1, as in the self-test's log lines; the array index is n - 1.
    int n;
    const char* rule;
    // Holds the row's outcome for decideRefund and its category for unresolvedHoldEnding. The loop
    // expects the other of the two columns to be empty.
    const char* outcomeOrCategory;
    int pagesOut;
    bool paid, billed, reached;
    const char* endedBy;
    const char* expected;
  };
  // Some rows are pairs that differ in one input. Rows 9 and 12 differ only in pagesOut, where 0
  // gives auto_refund and -1 gives ask_shop. Rows 84 and 100 differ only in endedBy, which turns
  // keep_charge into close_unbilled.
  const Telling telling[] = {
      {1, "decideRefund", "printed", 0, true, false, true, "window_closed", "nothing"},
      {9, "decideRefund", "spooler_discarded", 0, true, false, true, "window_closed", "auto_refund"},
      {12, "decideRefund", "spooler_discarded", -1, true, false, true, "window_closed", "ask_shop"},
      {25, "decideRefund", "still_queued", 0, true, false, true, "window_closed", "ask_shop"},
      {73, "decideRefund", "unknown", 0, true, false, true, "window_closed", "ask_shop"},
      {84, "unresolvedHoldEnding", "paper_jam", -1, false, true, true, "window_closed", "keep_charge"},
      {100, "unresolvedHoldEnding", "paper_jam", -1, false, true, true, "node_restarted", "close_unbilled"},
      {129, "unresolvedHoldEnding", "interrupted", -1, true, false, true, "node_restarted", "refund_customer"},
  };
  for (const Telling& t : telling) {
    const QJsonObject r = rows.at(t.n - 1).toObject();
    // Wrapped in std::string because comparing two char pointers would compare addresses, not
    // text.
    const bool decision = std::string(t.rule) == "decideRefund";
    EXPECT_EQ(r.value("rule").toString(), t.rule) << t.n;
    EXPECT_EQ(r.value(decision ? "outcome" : "category").toString(), t.outcomeOrCategory) << t.n;
    // toString() also gives "" for an absent key, so this alone does not show the column is there;
    // the pattern below requires the key itself.
    EXPECT_EQ(r.value(decision ? "category" : "outcome").toString(), "") << t.n;
    EXPECT_EQ(r.value("pagesOut").toInt(), t.pagesOut) << t.n;
    EXPECT_EQ(r.value("totalPages").toInt(), 3) << t.n;
    EXPECT_EQ(r.value("paid").toBool(), t.paid) << t.n;
    EXPECT_EQ(r.value("billed").toBool(), t.billed) << t.n;
    EXPECT_EQ(r.value("reachedPrinter").toBool(), t.reached) << t.n;
    EXPECT_EQ(r.value("endedBy").toString(), t.endedBy) << t.n;
    EXPECT_EQ(r.value("expectedAction").toString(), t.expected) << t.n;
  }
  // Every row is written with the ten keys in one order.
  const QString text = QString::fromUtf8(shipped());
  // Matched against the raw text because QJsonObject sorts its keys, so the written order is lost
  // once the file is parsed. The pattern also fixes totalPages at 3 and the spacing between keys.
  const QString order = QStringLiteral(
      R"(\{"rule": "[a-zA-Z]+", "outcome": "[a-z_]*", "category": "[a-z_]*", "pagesOut": -?\d+, "totalPages": 3, )"
      R"("paid": (true|false), "billed": (true|false), "reachedPrinter": (true|false), "endedBy": "[a-z_]+", )"
      R"("expectedAction": "[a-z_]+"\})");
  EXPECT_EQ(text.count(QRegularExpression(order)), 136);
}

TEST(RefundFixture, AWrongShapeIsOneFailureWithTheParsersNoErrorText) {
  // These inputs are valid JSON of the wrong shape, so the parser has no error to report and its
  // "no error occurred" text ends the message.
  const std::string line =
      "[RefundFixtureSelfTest] FAILED: the embedded fixture does not parse as {rows: [...]}: no error occurred";
  for (const char* json : {R"({"_comment": []})", R"({"rows": {"a": 1}})", R"([1, 2])"}) {
    tw_test::LogCapture log;
    EXPECT_EQ(checkRefundFixture(QByteArray(json)), 1) << json;
    EXPECT_EQ(log.texts(), std::vector<std::string>{line}) << json;
  }
  tw_test::LogCapture log;
  // Here the JSON itself is cut short, so the message must carry a real parser error. Its wording
  // is Qt's, so the test only rules out the no-error text.
  EXPECT_EQ(checkRefundFixture(QByteArray("{\"rows\": [")), 1);
  ASSERT_EQ(log.size(), 1);
  EXPECT_EQ(log.texts()[0].find("no error occurred"), std::string::npos);
}

TEST(RefundFixture, BentRowsFailTheirOwnChecks) {
  const QJsonArray rows = shippedObject().value(QStringLiteral("rows")).toArray();
  const std::string tag = "[RefundFixtureSelfTest] FAILED: ";
  struct Case {
    const char* what;
    QJsonArray rows;
    // The value checkRefundFixture returns, which in these cases equals the number of messages in
    // failed.
    int result;
    std::vector<std::string> failed;
  };
  std::vector<Case> cases;

  // Qt arrays and objects are values: changing this copy leaves rows intact for the later cases,
  // and an edited row takes effect only once replace() puts it back.
  QJsonArray typed = rows;
  QJsonObject r5 = typed.at(4).toObject();
  r5.insert("paid", "true");
  typed.replace(4, r5);
  // A mistyped row is left out of its rule's count but not out of the total, so decideRefund drops
  // to 79 while the table still has 136 rows.
  cases.push_back({"a string paid", typed, 2,
                   {tag + "row 5: missing or mistyped column(s) paid",
                    tag + "the fixture has 136 rows (79 decideRefund, 56 unresolvedHoldEnding); expected 136 (80, 56)"}});

  QJsonArray missing = rows;
  QJsonObject r90 = missing.at(89).toObject();
  r90.remove("rule");
  // A number written as a string is reported in the same list as the removed columns.
  r90.insert("pagesOut", "1");
  r90.remove("reachedPrinter");
  missing.replace(89, r90);
  missing.replace(90, QJsonValue(3));
  // Rows 90 and 91 both drop out of the unresolvedHoldEnding count, 56 to 54. Row 91 is now a bare
  // number, yet it still counts towards the 136.
  cases.push_back({"missing and mistyped columns, a row not an object", missing, 3,
                   {tag + "row 90: missing or mistyped column(s) rule, pagesOut, reachedPrinter",
                    tag + "row 91 is not an object",
                    tag + "the fixture has 136 rows (80 decideRefund, 54 unresolvedHoldEnding); expected 136 (80, 56)"}});

  QJsonArray extra = rows;
  // Repeats row 1 unchanged. The copy passes its own check, so only the count line fails, at 137
  // and 81.
  extra.append(rows.at(0));
  cases.push_back({"one extra valid row", extra, 1,
                   {tag + "the fixture has 137 rows (81 decideRefund, 56 unresolvedHoldEnding); expected 136 (80, 56)"}});

  QJsonArray unknown = rows;
  QJsonObject r2 = unknown.at(1).toObject();
  r2.insert("outcome", "smudged");
  unknown.replace(1, r2);
  // An unknown outcome fails the row but leaves it counted under its rule, so no count failure
  // follows.
  cases.push_back({"an outcome nobody has", unknown, 1, {tag + "row 2 (decideRefund): unknown outcome 'smudged'"}});

  QJsonArray wrong = rows;
  QJsonObject r9 = wrong.at(8).toObject();
  r9.insert("expectedAction", "ask_shop");
  wrong.replace(8, r9);
  QJsonObject r100 = wrong.at(99).toObject();
  r100.insert("expectedAction", "keep_charge");
  wrong.replace(99, r100);
  QJsonObject r81 = wrong.at(80).toObject();
  r81.insert("category", "fire");
  wrong.replace(80, r81);
  QJsonObject r82 = wrong.at(81).toObject();
  // Differs from a known word only in its capital letter, which shows that words are matched by
  // exact case.
  r82.insert("endedBy", "Window_closed");
  wrong.replace(81, r82);
  QJsonObject r3 = wrong.at(2).toObject();
  // A row with an unknown rule belongs to neither count, hence 79 in the last message. Rows 81 and
  // 82 keep their rule, so the 56 stands.
  r3.insert("rule", "guessRefund");
  wrong.replace(2, r3);
  // The edits above are made out of order, but failures are expected in row order with the count
  // line last.
  cases.push_back(
      {"expectations and words that disagree", wrong, 6,
       {tag + "row 3: unknown rule 'guessRefund'",
        tag + "row 9 decideRefund(spooler_discarded, pagesOut=0, paid=true): fixture ask_shop, node auto_refund",
        tag + "row 81 (unresolvedHoldEnding): unknown category 'fire'",
        tag + "row 82 (unresolvedHoldEnding): unknown endedBy 'Window_closed'",
        tag + "row 100 unresolvedHoldEnding(paper_jam as paper_jam, paid=false, billed=true, reachedPrinter=true, "
              "endedBy=node_restarted): fixture keep_charge, node close_unbilled",
        tag + "the fixture has 136 rows (79 decideRefund, 56 unresolvedHoldEnding); expected 136 (80, 56)"}});

  for (const Case& c : cases) {
    // A new capture for each case keeps one case's failures out of the next comparison.
    tw_test::LogCapture log;
    EXPECT_EQ(checkRefundFixture(withRows(c.rows)), c.result) << c.what;
    EXPECT_EQ(failures(log), c.failed) << c.what;
  }
}

TEST(RefundFixture, TheNodesSelfTestRunLogsTheRefundSelfTests) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  // These lines show that each self-test ran to its end; the absence checks below would also hold
  // for a log in which none of them had run.
  for (const char* line : {"[AutoRefundSelfTest] all automatic-refund rules hold",
                           "[JamRemedySelfTest] all jam-remedy rules hold", kCount.c_str()}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  for (const char* tag : {"[AutoRefundSelfTest] FAILED", "[JamRemedySelfTest] FAILED", "[RefundFixtureSelfTest] FAILED",
                          "runAutoRefundSelfTest is not part", "runJamRemedySelfTest is not part",
                          "runRefundFixtureSelfTest is not part"}) {
    EXPECT_EQ(log.find(tag), std::string::npos) << tag;
  }
  // Matched without its number, so failed rules elsewhere in the node's run do not fail this test.
  EXPECT_NE(log.find("[SelfTest] total failed rules: "), std::string::npos);
}

}  // namespace
