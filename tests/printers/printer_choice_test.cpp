/*
 * Checks how a requested printer name is cleaned and how a job is then matched to a printer in the
 * node's list. An empty request leaves the choice to the node, starting from its target; a named
 * request is never moved to another printer. The first test runs the built-in self-test and
 * compares its log line by line, and the others call the functions directly at their edges. Random
 * requests come from a fixed seed, so a failing index can be reproduced.
 */
#include <gtest/gtest.h>

#include <QString>
#include <random>
#include <string>
#include <vector>

#include "printers/printer_choice.h"
#include "support/log_capture.h"
#include "support/random_text.h"

namespace {

TEST(PrinterChoice, SelfTestHoldsEveryRuleInOrder) {
  // These texts are compared with the self-test's log in order, so adding, rewording or moving a
  // rule there needs the same change here.
  const std::vector<std::string> rules = {
      "auto picks the node's target when it is ready",
      "auto skips a down target to the next ready physical printer (not the down one, not the PDF one)",
      "an auto colour job skips a ready mono target for a ready colour printer",
      "auto colour with no colour printer ready is NotReady -- never the mono printer, never the PDF one",
      "auto with nothing ready says why in the down target's own words",
      "a printer whose colour support is not known is not used for a colour job",
      "but is for a mono one",
      "auto with no target set picks the first ready physical printer",
      "and so does auto whose target is no longer listed",
      "auto with no printers at all is NotReady, not Ok",
      "a ready printer that was asked for is the one the job prints on",
      "a chosen printer that is not ready is NotReady -- no ready printer is substituted",
      "with that printer's own reason",
      "and not for a mono job either, though the mono target is ready",
      "a printer the node does not list is Unknown, never another printer",
      "a virtual printer is Unknown even when listed and ready -- no paper comes out",
      "names compare exactly: a different case is a different printer",
      "an empty printer list resolves nothing, not even the target by name",
      "a named mono printer is not swapped for a colour one: the ticket check refuses colour there",
      "a printer nobody has probed is not ready, with a reason the phone can show",
      "with two printers of one name, the first listed decides",
      "a listed printer with a control character in its name is never matched",
      "selectable = physical with an acceptable name, ready or not",
      "markSwitchedOff marks exactly the keys in the set, and a switched-off printer is not selectable",
      "a switched-off printer is never auto-picked, even when it is the only ready colour one",
      "auto skips a switched-off printer for a mono job too",
      "a job naming a switched-off printer is refused as Unknown, though it is ready",
      "auto passes over a switched-off target to a switched-on ready printer",
      "one switched-off printer of several is not the outlet closed",
      "every physical printer switched off is the outlet closed (the virtual one does not count)",
      "auto with every printer switched off says the outlet is not taking orders",
      "an empty set switches every printer back on",
      "a printer with no key is never switched off",
      "no physical printer at all is not 'switched off'",
      "an empty or blank request means Auto",
      "a request is trimmed",
      "a control character is refused but NOT emptied -- that would make it Auto",
      "so a request with a control character resolves Unknown",
      "and so does one with a bidi override",
      "an over-long request is cut to the cap and marked",
      "and never matches a printer that happens to share its first characters",
      "a name exactly at the cap is kept as it is",
      "a name outside the BMP is kept as it is",
      "an unpaired surrogate is refused, not dropped into a match",
      "sanitising is idempotent (the DB and STAGED_UPDATE re-sanitise)",
      "verdict names for logs are a closed vocabulary",
  };
  // Guards the list itself: a forgotten comma would silently join two neighbouring string literals
  // into one rule.
  ASSERT_EQ(rules.size(), 46u);
  // Has to exist before the self-test runs, or its lines would not be captured.
  tw_test::LogCapture log;
  EXPECT_EQ(runPrinterChoiceSelfTest(), 0);
  std::vector<std::string> want;
  for (const std::string& r : rules) want.push_back("[PrinterChoiceSelfTest] PASS " + r);
  want.push_back("[PrinterChoiceSelfTest] all printer-choice rules hold");
  EXPECT_EQ(log.texts(), want);
  // 46 PASS lines and the closing line make 47, all logged at INFO level.
  EXPECT_EQ(log.countPrefix(Logger::INFO, "[PrinterChoiceSelfTest]"), 47);
  // A second run starts its count afresh.
  EXPECT_EQ(runPrinterChoiceSelfTest(), 0);
}

// Leaves key, reason and switchedOff at their defaults. A printer without a key cannot be switched
// off through markSwitchedOff, so a test that needs this sets a key first.
PrinterOption choiceOption(const char* name, bool ready, bool colour = false, bool isVirtual = false) {
  PrinterOption o;
  o.name = QString::fromUtf8(name);
  o.ready = ready;
  o.colour = colour;
  o.isVirtual = isVirtual;
  return o;
}

TEST(PrinterChoice, ResolutionEdges) {
  // The target named twice: the first listed decides, and its own reason is
  // used only when it could take the job were it ready.
  PrinterOption downMono = choiceOption("T", false);
  downMono.reason = QStringLiteral("Offline");
  const QVector<PrinterOption> list = {downMono, choiceOption("T", true, true), choiceOption("PDF", true, true, true)};
  JobPrinter p = resolveJobPrinter(QString(), false, list, QStringLiteral("T"));
  EXPECT_EQ(p.verdict, PrinterVerdict::Ok);  // the second "T" fits in list order
  EXPECT_EQ(p.name, QStringLiteral("T"));

  // The PDF printer is ready and prints colour, but being virtual it is never the way out. The
  // same list is tried with a colour job and a mono job: the mono target could only ever take the
  // second, so only there is its "Offline" the true obstacle.
  const QVector<PrinterOption> monoDown = {downMono, choiceOption("PDF", true, true, true)};
  p = resolveJobPrinter(QString(), true, monoDown, QStringLiteral("T"));
  EXPECT_EQ(p.verdict, PrinterVerdict::NotReady);
  EXPECT_EQ(p.reason, QStringLiteral("No printer here can print this job right now"));  // mono target, colour job
  p = resolveJobPrinter(QString(), false, monoDown, QStringLiteral("T"));
  EXPECT_EQ(p.reason, QStringLiteral("Offline"));
  EXPECT_TRUE(p.automatic);

  // A switched-off, down target never gives its own reason.
  QVector<PrinterOption> off = monoDown;
  // The key is what markSwitchedOff looks up. The list is a copy, so monoDown keeps its printer
  // switched on.
  off[0].key = QStringLiteral("k");
  markSwitchedOff(off, {QStringLiteral("k")});
  p = resolveJobPrinter(QString(), false, off, QStringLiteral("T"));
  EXPECT_EQ(p.reason, QStringLiteral("Not taking Tarnwick orders right now"));
  EXPECT_EQ(p.name, QStringLiteral("T"));

  // A named printer keeps the requested name on every verdict.
  p = resolveJobPrinter(QStringLiteral("Nope"), true, {}, QString());
  // The list and the target are both empty, yet the request is not turned into an automatic
  // choice, and the automatic flag stays false to tell the two apart.
  EXPECT_EQ(p.verdict, PrinterVerdict::Unknown);
  EXPECT_EQ(p.name, QStringLiteral("Nope"));
  EXPECT_FALSE(p.automatic);

  // Unacceptable names do not count towards the outlet being closed.
  QVector<PrinterOption> odd = {choiceOption("Bad\nName", true)};
  // With no countable printer the answer is false: an outlet is closed only when there is at least
  // one printer to switch off.
  EXPECT_FALSE(everyPrinterSwitchedOff(odd));
  EXPECT_STREQ(printerVerdictName(PrinterVerdict::Unknown), "unknown");
}

// Requests up to 400 units, often at the lengths around the cap.
QString randomRequest(std::mt19937& rng) {
  // A cut name is at most 255 units plus the mark, so the lengths from 253 to 257 are where
  // mistakes would show. About a third of the requests draw from this list and the rest are spread
  // evenly over 0 to 400.
  const int lengths[] = {0, 3, 20, 250, 253, 254, 255, 256, 257, 300, 400};
  const int n = (rng() % 3 == 0) ? lengths[rng() % (sizeof lengths / sizeof lengths[0])] : static_cast<int>(rng() % 401);
  // Mixed is listed twice so that about half of the requests use it.
  const tw_test::TextMix mixes[] = {tw_test::TextMix::Ascii, tw_test::TextMix::AsciiAndAstral, tw_test::TextMix::Mixed,
                                    tw_test::TextMix::Mixed};
  return tw_test::randomUtf16(rng, n, mixes[rng() % 4]);
}

// No control, format or surrogate character outside a proper pair.
bool holdsOnlyCleanCodePoints(const QString& s) {
  for (int i = 0; i < s.size(); ++i) {
    const QChar c = s.at(i);
    if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
      // A proper pair is judged by its combined code point, since the halves alone have no useful
      // category. The increment also steps over the low half, which would otherwise be taken for
      // an unpaired surrogate.
      const uint cp = QChar::surrogateToUcs4(c, s.at(++i));
      const auto cat = QChar::category(cp);
      if (cat == QChar::Other_Control || cat == QChar::Other_Format) return false;
      continue;
    }
    if (c.isSurrogate()) return false;
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
  }
  return true;
}

// Why a job left to the node passed the target over, as the owner reads it.
TEST(PrinterChoice, ThePassedOverTargetSaysWhy) {
  PrinterOption paused = choiceOption("Paused", false, true);
  paused.reason = QStringLiteral("Printer is paused - resume it in CUPS");
  PrinterOption off = choiceOption("Off", true, true);
  off.switchedOff = true;
  const QVector<PrinterOption> list = {paused, off, choiceOption("Mono", false), choiceOption("Quiet", false, true),
                                       choiceOption("PDF", true, true, true)};
  // The cases also fix which explanation wins. Mono is both down and without colour, and for a
  // colour job the missing colour is named. Quiet has no reason of its own, so no brackets are
  // added. A virtual printer reads the same as one that is not listed.
  const struct {
    const char* target;
    bool colour;
    const char* why;
  } cases[] = {
      {"Paused", false, "is not ready (Printer is paused - resume it in CUPS)"},
      {"Quiet", false, "is not ready"},
      {"Mono", true, "prints black and white only"},
      {"Off", false, "is switched off in the partner portal"},
      {"PDF", false, "is not set up here"},
      {"Gone", false, "is not set up here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passedOverReason(list, QString::fromUtf8(c.target), c.colour).toStdString(), c.why) << c.target;
}

TEST(PrinterChoice, SanitisingHoldsOverRandomRequests) {
  std::mt19937 rng(4103);
  const QChar mark(0xFFFD);
  // Count how often each branch is reached, so the test cannot pass on requests of one kind only.
  int kept = 0, marked = 0;
  for (int i = 0; i < 5000; ++i) {
    const QString request = randomRequest(rng);
    const QString trimmed = request.trimmed();
    const QString s = sanitizeRequestedPrinterName(request);
    // A cleaned name may be cleaned again later, so a second pass must change nothing.
    ASSERT_EQ(sanitizeRequestedPrinterName(s), s) << i;
    ASSERT_LE(s.size(), 256) << i;
    // Only a blank request may come out empty. If a refused one did, it would be read as a request
    // for the automatic choice.
    ASSERT_EQ(s.isEmpty(), trimmed.isEmpty()) << i;
    if (trimmed.isEmpty()) continue;
    ASSERT_TRUE(holdsOnlyCleanCodePoints(s)) << i;
    if (isAcceptablePrinterName(trimmed)) {
      // An acceptable name loses nothing but its outer spaces; any other change would stop it
      // matching the listed printer exactly.
      ASSERT_EQ(s, trimmed) << i;
      ASSERT_TRUE(isAcceptablePrinterName(s)) << i;
      ++kept;
    } else {
      // A refused request always carries the mark, so it can be no printer's
      // name. It equals the request only when the request's one fault was a
      // U+FFFD of its own.
      ASSERT_FALSE(isAcceptablePrinterName(s)) << i;
      ASSERT_TRUE(s.contains(mark)) << i;
      if (s == trimmed) {
        ASSERT_TRUE(trimmed.contains(mark)) << i;
      }
      ++marked;
    }
  }
  EXPECT_GT(kept, 500);
  EXPECT_GT(marked, 500);
}

TEST(PrinterChoice, CutPointsAtTheCap) {
  const QChar mark(0xFFFD);
  const uint astral[] = {0x1F5A8};
  // This character takes two UTF-16 units, and the cap counts units, not characters.
  const QString pair = QString::fromUcs4(astral, 1);
  // In the second case 254 + 2 + 1 makes 257 units, and a cut after 255 would fall inside the
  // pair, so the whole pair goes and the mark follows the 254 letters. In the third, 253 + 2 + 1
  // is exactly 256, so nothing is cut and the control character is replaced where it stands.
  struct Case {
    QString request;
    QString want;
  } cases[] = {
      // 257 units: cut after 255, then marked.
      {QString(257, QLatin1Char('a')), QString(255, QLatin1Char('a')) + mark},
      // An astral pair that would pass unit 254 is not split; the copy is cut.
      {QString(254, QLatin1Char('a')) + pair + QStringLiteral("b"), QString(254, QLatin1Char('a')) + mark},
      {QString(253, QLatin1Char('a')) + pair + QChar(0x0001), QString(253, QLatin1Char('a')) + pair + mark},
      // Repaired and not cut: no extra mark.
      {QStringLiteral("a") + QChar(0x0001) + QStringLiteral("b"), QStringLiteral("a") + mark + QStringLiteral("b")},
      // A request whose one fault is its own U+FFFD stays as it is.
      {QStringLiteral("a") + mark, QStringLiteral("a") + mark},
      {QStringLiteral("x") + QChar(0xD800), QStringLiteral("x") + mark},
  };
  for (const Case& c : cases) {
    // The request's length is printed on failure because the long runs of letters are hard to tell
    // apart by eye.
    EXPECT_EQ(sanitizeRequestedPrinterName(c.request), c.want) << c.request.size();
  }
}

}  // namespace
