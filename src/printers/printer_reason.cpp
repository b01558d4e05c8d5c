/*
 * Gives printer states a fixed wording and holds that wording against an embedded fixture. A
 * caller picks a pair of code and sentence, may turn it into CUPS wording with cupsReasonFor, and
 * writes it into a reading with setReadinessReason. The two table functions list the sentences of
 * a build, and the self-test compares such a table with the fixture in both directions, so a
 * sentence changed on one side only shows up as a failure.
 */
#include "printers/printer_reason.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <cstring>

#include "foundation/json_reader.h"
#include "foundation/selftest_rule.h"

// The bound also stands in the header's declaration. With fewer than twelve strings the rest would
// be null pointers, so the bound and the list have to change together.
const char* const kPrinterReasonCodes[12] = {
    "paper_out",    "paper_jam",       "toner_out", "door_open",    "offline", "not_connected",
    "work_offline", "needs_attention", "checking",  "switched_off", "error",   "other",
};

namespace {

constexpr PrinterReasonText kChecking{"checking", "Checking the printer..."};
constexpr PrinterReasonText kSwitchedOff{"switched_off", "Not taking Tarnwick orders right now"};

// The sentences of CUPS readings, in their table order.
namespace cups {
// These have their own namespace because names such as kOffline exist in WinPrinterReason as well;
// a function that pulled in both with using could not tell them apart.
constexpr PrinterReasonText kNotResponding{"offline", "Printer is not responding"};
constexpr PrinterReasonText kOffline{"offline", "Printer is offline"};
constexpr PrinterReasonText kNotConnected{"not_connected", "Printer is not connected"};
constexpr PrinterReasonText kPaperJam{"paper_jam", "Paper jam - clear the stuck sheet"};
constexpr PrinterReasonText kPaperOut{"paper_out", "Out of paper - please refill the tray"};
constexpr PrinterReasonText kTonerOut{"toner_out", "Out of toner"};
constexpr PrinterReasonText kDoorOpen{"door_open", "Printer door is open"};
constexpr PrinterReasonText kPaused{"work_offline", "Printer is paused - resume it in CUPS"};
constexpr PrinterReasonText kStopped{"error", "Printer is stopped - re-enable it in CUPS"};
constexpr PrinterReasonText kNotAccepting{"work_offline", "Printer is not accepting jobs"};
constexpr PrinterReasonText kNeedsAttention{"needs_attention", "Printer needs attention"};
constexpr PrinterReasonText kUsbAbsent{"not_connected", "Printer is not connected - check its USB cable and power"};
constexpr PrinterReasonText kNoDefault{"not_connected", "No default printer is set up in CUPS"};
constexpr PrinterReasonText kNotSetUp{"not_connected", "The chosen printer is not set up in CUPS"};
}  // namespace cups

// Compares the text, not the pointers, because equal literals need not share one address. Both
// parts must match: two reasons with the code not_connected still differ by their sentence.
bool sameReason(const PrinterReasonText& a, const PrinterReasonText& b) {
  return std::strcmp(a.code, b.code) == 0 && std::strcmp(a.sentence, b.sentence) == 0;
}

constexpr const char* kPrinterReasonTag = "[PrinterReasonSelfTest]";

void check(bool ok, const QString& sentence, int& failures) {
  logSelfTestRule(ok, kPrinterReasonTag, "FAILED:", sentence.toStdString(), failures, __FILE__, __LINE__);
}

// A check that logs only when it fails.
void checkQuiet(bool ok, const QString& sentence, int& failures) {
  if (!ok) check(false, sentence, failures);
}

}  // namespace

// The code "other" counts as a member here, which is why the table check below has to exclude it
// separately.
bool isPrinterReasonCode(const QString& code) {
  for (const char* c : kPrinterReasonCodes) {
    if (code == QLatin1String(c)) return true;
  }
  return false;
}

// Copies the static text into the reading, one character per byte, so the sentences must stay
// within Latin-1 to come out as written.
void setReadinessReason(PrinterReadiness& reading, const PrinterReasonText& why) {
  reading.ready = false;
  reading.reason = QString::fromLatin1(why.sentence);
  reading.reasonCode = QString::fromLatin1(why.code);
}

QString reasonAsSentence(QString reason) {
  reason = reason.trimmed();
  // "Paper jam" becomes "Paper jam.", while "Checking the printer..." stays as it is. A blank
  // reason ends up empty and gets no lone full stop.
  if (!reason.isEmpty() && !reason.endsWith(QLatin1Char('.')) && !reason.endsWith(QLatin1Char('!')) &&
      !reason.endsWith(QLatin1Char('?')))
    reason += QLatin1Char('.');
  return reason;
}

PrinterReasonText checkingPrinterReason() { return kChecking; }

PrinterReasonText switchedOffPrinterReason() { return kSwitchedOff; }

std::vector<PrinterReasonText> windowsPrinterReasons() {
  using namespace WinPrinterReason;
  return {kNoPrinter, kNotConnected, kNotResponding, kUsbAbsent, kUndelivered, kWorkOffline,
          kOffline,   kNotAvailable, kError,         kPaperJam,  kPaperOut,    kTonerOut,
          kDoorOpen,  kNeedsAttention, kOutOfMemory, kChecking,  kSwitchedOff};
}

std::vector<PrinterReasonText> cupsPrinterReasons() {
  using namespace cups;
  return {kNotResponding, kOffline, kNotConnected,   kPaperJam,  kPaperOut,  kTonerOut, kDoorOpen, kPaused,
          kStopped,       kNotAccepting, kNeedsAttention, kUsbAbsent, kNoDefault, kNotSetUp, kChecking, kSwitchedOff};
}

// The code can change along with the sentence: kNotAvailable goes in as offline and comes out as
// work_offline. The input is taken as spooler wording, since "Printer is not connected" reads the
// same in both sets and is turned into kNotSetUp.
PrinterReasonText cupsReasonFor(const PrinterReasonText& why) {
  // Pairs of a spooler reason and the CUPS sentence for the same situation.
  // A stopped queue reads as work-offline and a rejecting one as not
  // available; the reasons without a CUPS counterpart keep their own words.
  static const std::pair<PrinterReasonText, PrinterReasonText> kWording[] = {
      {WinPrinterReason::kNoPrinter, cups::kNoDefault},
      {WinPrinterReason::kNotConnected, cups::kNotSetUp},
      {WinPrinterReason::kUsbAbsent, cups::kUsbAbsent},
      {WinPrinterReason::kWorkOffline, cups::kPaused},
      {WinPrinterReason::kNotAvailable, cups::kNotAccepting},
      {WinPrinterReason::kPaperJam, cups::kPaperJam},
      {WinPrinterReason::kPaperOut, cups::kPaperOut},
      {WinPrinterReason::kNotResponding, cups::kNotResponding},
      {WinPrinterReason::kOffline, cups::kOffline},
      {WinPrinterReason::kTonerOut, cups::kTonerOut},
      {WinPrinterReason::kDoorOpen, cups::kDoorOpen},
      {WinPrinterReason::kNeedsAttention, cups::kNeedsAttention},
  };
  for (const auto& pair : kWording) {
    if (sameReason(pair.first, why)) return pair.second;
  }
  return why;
}

int checkPrinterReasonFixture(const std::optional<QByteArray>& fixture, const char* build,
                              const std::vector<PrinterReasonText>& table) {
  int failures = 0;
  const QString buildName = QString::fromLatin1(build);
  if (!fixture) {
    check(false, QStringLiteral("the embedded fixture :/fixtures/printer_reasons.json is missing"), failures);
    return failures;
  }
  QJsonParseError err{};
  const QJsonDocument doc = json_reader::parse(*fixture, &err);
  const QJsonValue rowsValue = doc.object().value(QStringLiteral("rows"));
  // A document that is no object gives an undefined rows value, so one test covers broken JSON, a
  // wrong top level and missing rows. Nothing can be compared then, hence the early return.
  if (err.error != QJsonParseError::NoError || !doc.isObject() || !rowsValue.isArray()) {
    checkQuiet(false, QStringLiteral("the printer-reason fixture parses as {rows: [...]}"), failures);
    return failures;
  }

  const QJsonArray rows = rowsValue.toArray();
  // Sentence -> code for the tested build; QMap keeps them in sentence order.
  QMap<QString, QString> fixtureCodes;
  for (int i = 0; i < rows.size(); ++i) {
    const QJsonObject row = rows.at(i).toObject();
    const QString code = row.value(QStringLiteral("code")).toString();
    const QString rowBuild = row.value(QStringLiteral("build")).toString();
    const QString sentence = row.value(QStringLiteral("sentence")).toString();
    const bool knownBuild = rowBuild == QLatin1String("windows") || rowBuild == QLatin1String("pi") ||
                            rowBuild == QLatin1String("both");
    // A malformed row is reported and skipped, whichever build it names, so the rows after it are
    // still checked. The number in the message starts at 1.
    if (!isPrinterReasonCode(code) || sentence.isEmpty() || !knownBuild) {
      checkQuiet(false,
                 QStringLiteral("fixture row %1 is well formed (code '%2', build '%3')")
                     .arg(QString::number(i + 1), code, rowBuild),
                 failures);
      continue;
    }
    if (rowBuild != buildName && rowBuild != QLatin1String("both")) continue;
    const auto known = fixtureCodes.constFind(sentence);
    // The same sentence twice with the same code is accepted, for instance one windows row and one
    // both row. With two codes the failure is reported and the later code is kept for the checks
    // below.
    checkQuiet(known == fixtureCodes.constEnd() || known.value() == code,
               QStringLiteral("fixture gives '%1' two codes for %2").arg(sentence, buildName), failures);
    fixtureCodes.insert(sentence, code);
  }

  // Without this check an empty fixture would pass against an empty table, since both loops below
  // would have nothing to test.
  check(!rows.isEmpty() && !fixtureCodes.isEmpty(), QStringLiteral("the fixture has rows for %1").arg(buildName),
        failures);

  QSet<QString> tableSentences;
  for (const PrinterReasonText& row : table) {
    const QString code = QString::fromLatin1(row.code);
    const QString sentence = QString::fromLatin1(row.sentence);
    tableSentences.insert(sentence);
    check(isPrinterReasonCode(code) && code != QLatin1String("other"),
          QStringLiteral("%1: '%2' has a closed, specific code (%3)").arg(buildName, sentence, code), failures);
    const auto listed = fixtureCodes.constFind(sentence);
    check(listed != fixtureCodes.constEnd(), QStringLiteral("%1: '%2' is listed in the fixture").arg(buildName, sentence),
          failures);
    if (listed != fixtureCodes.constEnd()) {
      check(listed.value() == code,
            QStringLiteral("%1: '%2' is %3 on the node and %4 in the fixture").arg(buildName, sentence, code, listed.value()),
            failures);
    }
  }

  // The reverse direction: a sentence dropped or reworded in the code leaves its old row in the
  // fixture, and that row fails here.
  for (auto it = fixtureCodes.constBegin(); it != fixtureCodes.constEnd(); ++it) {
    check(tableSentences.contains(it.key()),
          QStringLiteral("%1: the fixture's '%2' is a sentence this build can still produce").arg(buildName, it.key()),
          failures);
  }
  return failures;
}

int runPrinterReasonFixtureSelfTest(const char* build, const std::vector<PrinterReasonText>& table) {
  QFile file(QStringLiteral(":/fixtures/printer_reasons.json"));
  if (!file.open(QIODevice::ReadOnly)) return checkPrinterReasonFixture(std::nullopt, build, table);
  return checkPrinterReasonFixture(file.readAll(), build, table);
}
