/*
 * Checks the reason codes and sentences given for a printer that is not ready, and their agreement
 * with an embedded JSON fixture. The Windows and CUPS tables are pinned by position and then run
 * against the fixture, with the number of PASS lines worked out from the table and row counts.
 * Altered copies of a table or of the fixture must then fail with exact messages, which the
 * helpers here collect from a captured log. The last test reads the log of the node's full
 * self-test run and checks that the printer self-tests ran, passed and kept their order.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <string>
#include <vector>

#include "printers/printer_reason.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// Both prefixes end in a space, so what follows is exactly the rule text that the tests compare.
const char* kPass = "[PrinterReasonSelfTest] PASS ";
const char* kFailed = "[PrinterReasonSelfTest] FAILED: ";

// Reads the fixture from the Qt resources built into the program, so no path on disk matters. A
// failed open is recorded as a test failure and the function still returns, with no bytes.
QByteArray shippedFixture() {
  QFile f(QStringLiteral(":/fixtures/printer_reasons.json"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return f.readAll();
}

// The shipped fixture with rows appended.
QByteArray fixtureWith(const QJsonArray& extraRows) {
  QJsonObject doc = QJsonDocument::fromJson(shippedFixture()).object();
  QJsonArray rows = doc.value(QStringLiteral("rows")).toArray();
  // Rows go at the end, so the 31 shipped rows keep their numbers and the first extra one is row
  // 32 in messages.
  for (const QJsonValue& r : extraRows) rows.append(r);
  // toArray gave a copy, so the longer array has to be put back into the document.
  doc.insert(QStringLiteral("rows"), rows);
  return QJsonDocument(doc).toJson();
}

// Takes whatever it is given, including a bad code, build or empty sentence; the tests use it for
// malformed rows too.
QJsonObject row(const char* code, const char* build, const char* sentence) {
  return {{QStringLiteral("code"), code}, {QStringLiteral("build"), build}, {QStringLiteral("sentence"), sentence}};
}

// Returns the failure texts in log order with the prefix removed, and checks on the way that each
// was logged as an error.
std::vector<std::string> failedLines(const tw_test::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    if (l.second.rfind(kFailed, 0) == 0) {
      EXPECT_EQ(l.first, Logger::ERROR) << l.second;
      out.push_back(l.second.substr(std::strlen(kFailed)));
    }
  }
  return out;
}

TEST(PrinterReason, CodesAreClosedAndExact) {
  // The match is exact: upper case, a space in place of the underscore and a trailing space are
  // all refused.
  struct Case {
    const char* code;
    bool want;
  } cases[] = {{"paper_out", true},  {"other", true},    {"switched_off", true}, {"Paper_Out", false},
               {"paper out", false}, {"unknown", false}, {"", false},            {"paper_out ", false}};
  for (const Case& c : cases) EXPECT_EQ(isPrinterReasonCode(QString::fromLatin1(c.code)), c.want) << c.code;
  // Runs over the shared code list as well, so a code added there must also be accepted by the
  // function.
  for (const char* c : kPrinterReasonCodes) EXPECT_TRUE(isPrinterReasonCode(QString::fromLatin1(c))) << c;
}

TEST(PrinterReason, SetReadinessReasonKeepsTheJamFlag) {
  PrinterReadiness fresh;
  EXPECT_FALSE(fresh.ready);
  EXPECT_FALSE(fresh.jammed);
  EXPECT_TRUE(fresh.reason.isEmpty() && fresh.reasonCode.isEmpty());

  PrinterReadiness r;
  r.ready = true;
  r.jammed = true;
  // Setting a reason makes the printer not ready and replaces both texts, but leaves jammed as it
  // was.
  setReadinessReason(r, WinPrinterReason::kPaperJam);
  EXPECT_FALSE(r.ready);
  EXPECT_TRUE(r.jammed);
  EXPECT_EQ(r.reason, QStringLiteral("Paper jam"));
  EXPECT_EQ(r.reasonCode, QStringLiteral("paper_jam"));

  // The flag outlives a reason that has nothing to do with a jam, so code that wants it cleared
  // has to do that itself.
  setReadinessReason(r, checkingPrinterReason());
  EXPECT_TRUE(r.jammed);
  EXPECT_EQ(r.reasonCode, QStringLiteral("checking"));
}

TEST(PrinterReason, TablesInOrder) {
  const auto win = windowsPrinterReasons();
  // Asserted before the rows are read, because a shorter table would put win[16] out of range.
  ASSERT_EQ(win.size(), 17u);
  EXPECT_STREQ(win[0].code, "not_connected");
  EXPECT_STREQ(win[0].sentence, "No printer is set up on this PC");
  EXPECT_STREQ(win[14].code, "error");
  EXPECT_STREQ(win[14].sentence, "Printer is out of memory");
  // Both tables end with the checking row and then the switched-off row, here at 15 and 16 and for
  // CUPS at 14 and 15.
  EXPECT_STREQ(win[15].sentence, checkingPrinterReason().sentence);
  EXPECT_STREQ(win[16].code, "switched_off");
  EXPECT_STREQ(switchedOffPrinterReason().sentence, "Not taking Tarnwick orders right now");

  const auto cups = cupsPrinterReasons();
  ASSERT_EQ(cups.size(), 16u);
  EXPECT_STREQ(cups[0].sentence, "Printer is not responding");
  EXPECT_STREQ(cups[8].code, "error");
  EXPECT_STREQ(cups[8].sentence, "Printer is stopped - re-enable it in CUPS");
  EXPECT_STREQ(cups[14].code, "checking");
  EXPECT_STREQ(cups[15].code, "switched_off");
}

TEST(PrinterReason, ShippedFixtureHoldsBothTables) {
  struct Case {
    const char* build;
    std::vector<PrinterReasonText> table;
    // One line says the build has rows, three cover each table row (listed, specific code, same
    // code as the fixture) and one covers each fixture row of the build. Windows gives 1 + 3 * 17
    // + 17 = 69 and the Pi 1 + 3 * 16 + 16 = 65.
    int passes;
  } cases[] = {{"windows", windowsPrinterReasons(), 1 + 3 * 17 + 17}, {"pi", cupsPrinterReasons(), 1 + 3 * 16 + 16}};
  for (const Case& c : cases) {
    tw_test::LogCapture log;
    EXPECT_EQ(runPrinterReasonFixtureSelfTest(c.build, c.table), 0) << c.build;
    EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), c.passes) << c.build;
    // The same number for the whole log means there is no summary line and no other output.
    EXPECT_EQ(log.size(), c.passes) << c.build;
    EXPECT_TRUE(log.has(Logger::INFO, std::string(kPass) + "the fixture has rows for " + c.build));
  }
  tw_test::LogCapture log;
  runPrinterReasonFixtureSelfTest("windows", windowsPrinterReasons());
  EXPECT_TRUE(log.has(Logger::INFO, std::string(kPass) + "windows: 'Out of paper' is paper_out on the node and paper_out in the fixture"));
  EXPECT_TRUE(log.has(Logger::INFO, std::string(kPass) + "windows: the fixture's 'Checking the printer...' is a sentence this build can still produce"));
}

TEST(PrinterReason, ShippedFixtureShape) {
  const QJsonObject doc = QJsonDocument::fromJson(shippedFixture()).object();
  EXPECT_TRUE(doc.value(QStringLiteral("_comment")).isArray());
  const QJsonArray rows = doc.value(QStringLiteral("rows")).toArray();
  // The row for a bad entry in the next test is numbered from this count, so a new fixture row
  // changes the 32 there as well.
  ASSERT_EQ(rows.size(), 31);
  int windows = 0, pi = 0, both = 0;
  for (const QJsonValue& r : rows) {
    const QString b = r.toObject().value(QStringLiteral("build")).toString();
    windows += b == QLatin1String("windows");
    pi += b == QLatin1String("pi");
    both += b == QLatin1String("both");
  }
  // A row marked both serves each build, so Windows has 15 + 2 = 17 rows and the Pi 14 + 2 = 16,
  // the last terms of the pass counts above.
  EXPECT_EQ(windows, 15);
  EXPECT_EQ(pi, 14);
  EXPECT_EQ(both, 2);
}

TEST(PrinterReason, ChangedTablesAndFixturesFailTheirChecks) {
  const QByteArray shipped = shippedFixture();

  {  // A reworded sentence: not listed, and the fixture's one is no longer produced.
    auto table = windowsPrinterReasons();
    table[10].sentence = "Paper tray empty";
    tw_test::LogCapture log;
    // A sentence that is not listed has no fixture code to compare with, so the reworded row fails
    // once and the orphaned fixture row once.
    EXPECT_EQ(checkPrinterReasonFixture(shipped, "windows", table), 2);
    EXPECT_EQ(failedLines(log),
              (std::vector<std::string>{"windows: 'Paper tray empty' is listed in the fixture",
                                        "windows: the fixture's 'Out of paper' is a sentence this build can still produce"}));
  }
  {  // A table row coded "other".
    auto table = windowsPrinterReasons();
    // "other" belongs to the closed set but is not specific, so a table row may not use it. Just
    // the first failure is pinned, since the fixture's paper_out can disagree with the new code as
    // well.
    table[10].code = "other";
    tw_test::LogCapture log;
    EXPECT_GE(checkPrinterReasonFixture(shipped, "windows", table), 1);
    const auto failed = failedLines(log);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), "windows: 'Out of paper' has a closed, specific code (other)");
  }
  // Each row breaks one rule: an unknown code, an unknown build or an empty sentence.
  struct BadRow {
    QJsonObject row;
    const char* failure;
  } badRows[] = {
      {row("paper-out", "windows", "Paper outage"), "fixture row 32 is well formed (code 'paper-out', build 'windows')"},
      {row("paper_out", "linux", "Out of paper"), "fixture row 32 is well formed (code 'paper_out', build 'linux')"},
      {row("paper_out", "windows", ""), "fixture row 32 is well formed (code 'paper_out', build 'windows')"},
  };
  for (const BadRow& b : badRows) {
    tw_test::LogCapture log;
    // A malformed row is reported once and otherwise left out, so the 69 passes of the shipped
    // fixture still stand.
    EXPECT_EQ(checkPrinterReasonFixture(fixtureWith({b.row}), "windows", windowsPrinterReasons()), 1) << b.failure;
    EXPECT_EQ(failedLines(log), std::vector<std::string>{b.failure});
    EXPECT_EQ(log.countPrefix(Logger::INFO, kPass), 69);
  }
  {  // One sentence, two codes for one build; the later code stands.
    tw_test::LogCapture log;
    // Marked both, the row also counts for windows, where it meets the shipped code for that
    // sentence. The clash is one failure; the table then disagrees with the later code, which is
    // the second.
    const QByteArray twoCodes = fixtureWith({row("error", "both", "Printer is offline")});
    EXPECT_EQ(checkPrinterReasonFixture(twoCodes, "windows", windowsPrinterReasons()), 2);
    EXPECT_EQ(failedLines(log),
              (std::vector<std::string>{"fixture gives 'Printer is offline' two codes for windows",
                                        "windows: 'Printer is offline' is offline on the node and error in the fixture"}));
  }
  {  // A missing fixture fails once and ends the check.
    tw_test::LogCapture log;
    // No value stands for a missing resource and differs from empty bytes, which fail below as
    // text that does not parse.
    EXPECT_EQ(checkPrinterReasonFixture(std::nullopt, "windows", windowsPrinterReasons()), 1);
    EXPECT_EQ(failedLines(log),
              std::vector<std::string>{"the embedded fixture :/fixtures/printer_reasons.json is missing"});
    EXPECT_EQ(log.size(), 1);
  }
  // Broken syntax, rows that is not a list, a root that is not an object and no bytes at all share
  // one message, and the check stops there.
  for (const char* broken : {"not json", "{\"rows\": 3}", "[1,2]", ""}) {
    tw_test::LogCapture log;
    EXPECT_EQ(checkPrinterReasonFixture(QByteArray(broken), "windows", windowsPrinterReasons()), 1) << broken;
    EXPECT_EQ(failedLines(log), std::vector<std::string>{"the printer-reason fixture parses as {rows: [...]}"});
  }
  {  // No rows for the build at all.
    tw_test::LogCapture log;
    // An empty list does parse, so the check goes on: the 17 table rows are all unlisted and the
    // line about missing rows comes on top, giving at least 18.
    EXPECT_GT(checkPrinterReasonFixture(QByteArray("{\"rows\": []}"), "windows", windowsPrinterReasons()), 17);
    EXPECT_TRUE(log.has(Logger::ERROR, std::string(kFailed) + "the fixture has rows for windows"));
  }
}

TEST(PrinterReason, CupsWordingOfEveryReason) {
  using namespace WinPrinterReason;
  // Three reasons, kUndelivered, kError and kOutOfMemory, expect their own sentence back; the
  // others are checked against literal CUPS wording.
  struct Case {
    PrinterReasonText why;
    const char* sentence;
    const char* code;
  } cases[] = {
      {kNoPrinter, "No default printer is set up in CUPS", "not_connected"},
      {kNotConnected, "The chosen printer is not set up in CUPS", "not_connected"},
      {kNotResponding, "Printer is not responding", "offline"},
      {kUsbAbsent, "Printer is not connected - check its USB cable and power", "not_connected"},
      {kUndelivered, kUndelivered.sentence, "not_connected"},
      {kWorkOffline, "Printer is paused - resume it in CUPS", "work_offline"},
      {kOffline, "Printer is offline", "offline"},
      {kNotAvailable, "Printer is not accepting jobs", "work_offline"},
      {kError, kError.sentence, "error"},
      {kPaperJam, "Paper jam - clear the stuck sheet", "paper_jam"},
      {kPaperOut, "Out of paper - please refill the tray", "paper_out"},
      {kTonerOut, "Out of toner", "toner_out"},
      {kDoorOpen, "Printer door is open", "door_open"},
      {kNeedsAttention, "Printer needs attention", "needs_attention"},
      {kOutOfMemory, kOutOfMemory.sentence, "error"},
      {checkingPrinterReason(), "Checking the printer...", "checking"},
      {switchedOffPrinterReason(), "Not taking Tarnwick orders right now", "switched_off"},
  };
  const auto cups = cupsPrinterReasons();
  for (const Case& c : cases) {
    const PrinterReasonText got = cupsReasonFor(c.why);
    EXPECT_STREQ(got.sentence, c.sentence) << c.why.sentence;
    EXPECT_STREQ(got.code, c.code) << c.why.sentence;
    EXPECT_TRUE(isPrinterReasonCode(QString::fromLatin1(got.code)) && std::strcmp(got.code, "other") != 0);
    // Text is compared by content, as equal sentences may sit at different addresses.
    const bool ownWords = std::strcmp(got.sentence, c.why.sentence) == 0 && std::strcmp(got.code, c.why.code) == 0;
    bool inCupsTable = false;
    for (const auto& r : cups) {
      inCupsTable = inCupsTable || (std::strcmp(r.sentence, got.sentence) == 0 && std::strcmp(r.code, got.code) == 0);
    }
    EXPECT_TRUE(inCupsTable || ownWords) << c.why.sentence;
    const bool noCupsRow = std::strcmp(c.why.sentence, kUndelivered.sentence) == 0 ||
                           std::strcmp(c.why.sentence, kError.sentence) == 0 ||
                           std::strcmp(c.why.sentence, kOutOfMemory.sentence) == 0;
    // Pins exactly which reasons have no row in the CUPS table. Giving one of the three a row
    // means changing noCupsRow along with it.
    EXPECT_EQ(inCupsTable, !noCupsRow) << c.why.sentence;
  }
  // A reading worded for CUPS carries the CUPS sentence and code.
  PrinterReadiness r;
  setReadinessReason(r, cupsReasonFor(kNotAvailable));
  EXPECT_EQ(r.reason, QStringLiteral("Printer is not accepting jobs"));
  EXPECT_EQ(r.reasonCode, QStringLiteral("work_offline"));
}

// The three printer self-tests hold in the node's own full run, in their
// places of the fixed order.
TEST(PrinterSelfTests, WiredIntoTheFullRun) {
  const std::string log = tw_test::fullSelfTestRunLog();
  ASSERT_FALSE(log.empty());
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[PrinterChoiceSelfTest] PASS "), 46);
  EXPECT_EQ(count("[PrinterIdentitySelfTest] PASS "), 30);
  // 69 is the Windows count; the Pi table would log 65, so the full run is expected to use the
  // Windows table.
  EXPECT_EQ(count("[PrinterReasonSelfTest] PASS "), 69);
  EXPECT_EQ(count("[PrinterChoiceSelfTest] FAILED: ") + count("[PrinterIdentitySelfTest] FAILED: ") +
                count("[PrinterReasonSelfTest] FAILED: "),
            0);
  // A self-test left out of the build logs no FAILED line either, so its absence has to be ruled
  // out separately.
  for (const char* name : {"runPrinterChoiceSelfTest", "runPrinterIdentitySelfTest", "runPrinterReasonFixtureSelfTest"}) {
    EXPECT_EQ(count(std::string("[SelfTest] ") + name + " is not part of this build"), 0) << name;
  }
  // Choice, then identity, then the reason fixture, as the run lists them.
  const std::size_t choice = log.find("[PrinterChoiceSelfTest] all printer-choice rules hold");
  const std::size_t identity = log.find("[PrinterIdentitySelfTest] all printer-identity rules hold");
  // The reason self-test logs no summary, so one of its PASS lines marks its place.
  const std::size_t reason = log.find("[PrinterReasonSelfTest] PASS the fixture has rows for windows");
  // npos is the largest size_t, so without these checks a missing reason line would still satisfy
  // the last comparison.
  ASSERT_NE(choice, std::string::npos);
  ASSERT_NE(identity, std::string::npos);
  ASSERT_NE(reason, std::string::npos);
  EXPECT_LT(choice, identity);
  EXPECT_LT(identity, reason);
}

}  // namespace
