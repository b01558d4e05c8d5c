/*
 * Decides which listed printer a job goes to and, where none will do, which sentence explains it.
 * The predicates at the top build on one another: a selectable printer could take a job once
 * colour allows it, and fits once it is also ready. resolveJobPrinter runs them over the list for
 * a named or an automatic job, while passedOverReason explains separately why a target was not
 * used. The owner's switches count only through the switchedOff flags, so markSwitchedOff has to
 * run on a list before jobs are resolved against it.
 */
#include "printers/printer_choice.h"

#include <QChar>
#include <string>

#include "foundation/selftest_rule.h"
#include "printers/printer_reason.h"

namespace {

// One sentence serves four refusals of a named printer: not listed, virtual, switched off, or
// carrying an unacceptable name.
const QString kNotAvailableHere = QStringLiteral("That printer is not available at this outlet");
const QString kNoPrinterFits = QStringLiteral("No printer here can print this job right now");

// The first option whose name equals the text exactly.
const PrinterOption* findOption(const QVector<PrinterOption>& list, const QString& name) {
  // The result points into the caller's list, so it lasts only until that list is changed or
  // destroyed. With duplicate names the later entries are never reached, even if the first is down
  // and the second is ready.
  for (const PrinterOption& option : list) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Keeps a NotReady result from carrying an empty reason: an option that was never read has ready
// false and no reason, and gets the stock sentence.
QString notReadyReason(const PrinterOption& option) {
  if (option.reason.isEmpty()) return QStringLiteral("That printer is not ready");
  return option.reason;
}

// Selectable and, for a colour job, known to print colour; readiness aside.
bool couldTake(const PrinterOption& option, bool colour) { return isSelectablePrinter(option) && (!colour || option.colour); }

bool fits(const PrinterOption& option, bool colour) { return option.ready && couldTake(option, colour); }

// Used when no single printer's reason explains the failure. An empty list gets kNoPrinterFits,
// because everyPrinterSwitchedOff is false when it counted nothing.
QString generalReason(const QVector<PrinterOption>& list) {
  if (everyPrinterSwitchedOff(list)) return QString::fromLatin1(switchedOffPrinterReason().sentence);
  return kNoPrinterFits;
}

}  // namespace

bool isSelectablePrinter(const PrinterOption& option) {
  return !option.isVirtual && !option.switchedOff && isAcceptablePrinterName(option.name);
}

bool everyPrinterSwitchedOff(const QVector<PrinterOption>& list) {
  // Without this flag a list holding only virtual printers, or none, would count as all switched
  // off, since the loop would find nothing to contradict it.
  bool anyCounted = false;
  for (const PrinterOption& option : list) {
    if (option.isVirtual || !isAcceptablePrinterName(option.name)) continue;
    if (!option.switchedOff) return false;
    anyCounted = true;
  }
  return anyCounted;
}

void markSwitchedOff(QVector<PrinterOption>& list, const QSet<QString>& keys) {
  // Each call replaces the earlier marks, so the set must be complete: a printer switched off by
  // the last call and absent from this set is on again. The empty-key test comes first so that an
  // empty string in the set cannot switch off the printers that have no key.
  for (PrinterOption& option : list) option.switchedOff = !option.key.isEmpty() && keys.contains(option.key);
}

// Takes one of two separate paths. A non-empty request is answered from its own entry alone,
// without looking at the target or at other printers. An empty one means automatic: try the
// target, then the list in order, then explain the failure. Callers must read the verdict before
// the name, since the name is filled in on refusals as well.
JobPrinter resolveJobPrinter(const QString& requested, bool colour, const QVector<PrinterOption>& list,
                             const QString& target) {
  JobPrinter out;
  out.verdict = PrinterVerdict::Unknown;
  out.automatic = requested.isEmpty();

  if (!requested.isEmpty()) {
    // Colour plays no part here: the ticket check refuses a colour job on a
    // mono printer the customer chose.
    out.name = requested;
    const PrinterOption* option = findOption(list, requested);
    // Tested before readiness, so a ready printer that is switched off or virtual is still refused
    // as Unknown.
    if (!option || !isSelectablePrinter(*option)) {
      out.reason = kNotAvailableHere;
    } else if (option->ready) {
      out.verdict = PrinterVerdict::Ok;
    } else {
      out.verdict = PrinterVerdict::NotReady;
      out.reason = notReadyReason(*option);
    }
    return out;
  }

  const PrinterOption* targetOption = target.isEmpty() ? nullptr : findOption(list, target);
  if (targetOption && fits(*targetOption, colour)) {
    out.verdict = PrinterVerdict::Ok;
    out.name = targetOption->name;
    return out;
  }
  // Set before the search so that a failed automatic job still names its target, listed or not; a
  // match in the loop overwrites it. With no target the name stays empty.
  out.name = target;
  // List order is the only preference here. Take a ready mono target, a colour printer out of
  // paper, a virtual one and a ready colour printer, in that order: a colour job fails on the
  // first three and lands on the fourth.
  for (const PrinterOption& option : list) {
    if (fits(option, colour)) {
      out.verdict = PrinterVerdict::Ok;
      out.name = option.name;
      return out;
    }
  }
  out.verdict = PrinterVerdict::NotReady;
  // The target's own words only when it would take the job were it ready;
  // an empty list ends here too, with the general reason.
  if (targetOption && !targetOption->ready && couldTake(*targetOption, colour)) {
    out.reason = notReadyReason(*targetOption);
  } else {
    // Also the answer when a ready mono target is passed over for a colour job: the target has no
    // fault to report, so the list as a whole is described.
    out.reason = generalReason(list);
  }
  return out;
}

// Returns the tail of a sentence whose subject is the printer. The tests run from lasting causes
// to passing ones: missing or virtual, switched off, no colour, not ready. For a colour job, a
// mono target that is also out of paper is therefore reported as mono, since new paper would not
// help.
QString passedOverReason(const QVector<PrinterOption>& list, const QString& target, bool colour) {
  const PrinterOption* option = target.isEmpty() ? nullptr : findOption(list, target);
  if (!option || option->isVirtual) return QStringLiteral("is not set up here");
  if (option->switchedOff) return QStringLiteral("is switched off in the partner portal");
  // Ready or not, it would not take a colour job.
  if (colour && !option->colour) return QStringLiteral("prints black and white only");
  if (option->ready || option->reason.isEmpty()) return QStringLiteral("is not ready");
  return QStringLiteral("is not ready (%1)").arg(option->reason);
}

const char* printerVerdictName(PrinterVerdict verdict) {
  switch (verdict) {
    case PrinterVerdict::Ok:
      return "ok";
    case PrinterVerdict::NotReady:
      return "not_ready";
    // Covers Unknown as well as numbers outside the enum, so logs never get a fourth word or a
    // null pointer.
    default:
      return "unknown";
  }
}

namespace {

int g_failures = 0;
constexpr const char* kTag = "[PrinterChoiceSelfTest]";

void rule(bool ok, const char* sentence) {
  logSelfTestRule(ok, kTag, "FAILED:", sentence, g_failures, __FILE__, __LINE__);
}

PrinterOption printer(const QString& name, bool ready, const QString& reason, bool isVirtual, bool colour) {
  PrinterOption option;
  option.name = name;
  option.ready = ready;
  option.reason = reason;
  option.isVirtual = isVirtual;
  option.colour = colour;
  return option;
}

bool is(const JobPrinter& p, PrinterVerdict verdict, const QString& name) { return p.verdict == verdict && p.name == name; }

}  // namespace

int runPrinterChoiceSelfTest() {
  g_failures = 0;
  const QString hp = QStringLiteral("HP Laser");
  const QString epson = QStringLiteral("Epson Colour");
  const QString pdf = QStringLiteral("Microsoft Print to PDF");
  const QString canon = QStringLiteral("Canon Colour");
  const QString offline = QStringLiteral("Offline");
  // The order matters to the rules below: a ready mono printer first, then a colour one that is
  // down, a virtual one that is ready, and last the only ready physical colour printer. Tests that
  // alter an entry work on a copy, so L stays the same throughout.
  const QVector<PrinterOption> L = {
      printer(hp, true, QString(), false, false),
      printer(epson, false, QStringLiteral("Out of paper"), false, true),
      printer(pdf, true, QString(), true, true),
      printer(canon, true, QString(), false, true),
  };
  const QVector<PrinterOption> none;
  const auto ok = PrinterVerdict::Ok;
  const auto unknown = PrinterVerdict::Unknown;
  const auto notReady = PrinterVerdict::NotReady;

  {
    const JobPrinter p = resolveJobPrinter(QString(), false, L, hp);
    rule(is(p, ok, hp) && p.automatic && p.reason.isEmpty(), "auto picks the node's target when it is ready");
  }
  {
    QVector<PrinterOption> l = L;
    l[0].ready = false;
    l[0].reason = offline;
    rule(is(resolveJobPrinter(QString(), false, l, hp), ok, canon),
         "auto skips a down target to the next ready physical printer (not the down one, not the PDF one)");
  }
  rule(is(resolveJobPrinter(QString(), true, L, hp), ok, canon),
       "an auto colour job skips a ready mono target for a ready colour printer");
  {
    QVector<PrinterOption> l = L;
    // With the last entry down too, no physical colour printer is ready. The target is ready but
    // mono, so the general sentence is expected instead of a reason from the target.
    l[3].ready = false;
    l[3].reason = QStringLiteral("Lid open");
    const JobPrinter p = resolveJobPrinter(QString(), true, l, hp);
    rule(is(p, notReady, hp) && p.reason == kNoPrinterFits,
         "auto colour with no colour printer ready is NotReady -- never the mono printer, never the PDF one");
    // The same list with the target down as well, now for a mono job: the target could take it if
    // it were ready, so its own "Offline" is expected.
    l[0].ready = false;
    l[0].reason = offline;
    const JobPrinter q = resolveJobPrinter(QString(), false, l, hp);
    rule(q.verdict == notReady && q.reason == offline, "auto with nothing ready says why in the down target's own words");
  }
  {
    const QString mystery = QStringLiteral("Mystery");
    const QVector<PrinterOption> l = {printer(mystery, true, QString(), false, false)};
    rule(resolveJobPrinter(QString(), true, l, mystery).verdict == notReady,
         "a printer whose colour support is not known is not used for a colour job");
    rule(is(resolveJobPrinter(QString(), false, l, mystery), ok, mystery), "but is for a mono one");
  }
  rule(is(resolveJobPrinter(QString(), false, L, QString()), ok, hp),
       "auto with no target set picks the first ready physical printer");
  rule(is(resolveJobPrinter(QString(), false, L, QStringLiteral("Unplugged")), ok, hp),
       "and so does auto whose target is no longer listed");
  {
    const JobPrinter p = resolveJobPrinter(QString(), false, none, hp);
    rule(p.verdict == notReady && p.reason == kNoPrinterFits, "auto with no printers at all is NotReady, not Ok");
  }
  {
    const JobPrinter p = resolveJobPrinter(canon, true, L, hp);
    rule(is(p, ok, canon) && !p.automatic && p.reason.isEmpty(),
         "a ready printer that was asked for is the one the job prints on");
  }
  {
    const JobPrinter colourJob = resolveJobPrinter(epson, true, L, hp);
    rule(is(colourJob, notReady, epson), "a chosen printer that is not ready is NotReady -- no ready printer is substituted");
    rule(colourJob.reason == QLatin1String("Out of paper"), "with that printer's own reason");
    const JobPrinter monoJob = resolveJobPrinter(epson, false, L, hp);
    rule(is(monoJob, notReady, epson) && monoJob.reason == QLatin1String("Out of paper"),
         "and not for a mono job either, though the mono target is ready");
  }
  {
    const QString gone = QStringLiteral("Gone Printer");
    const JobPrinter p = resolveJobPrinter(gone, false, L, hp);
    rule(is(p, unknown, gone) && p.reason == kNotAvailableHere,
         "a printer the node does not list is Unknown, never another printer");
  }
  rule(resolveJobPrinter(pdf, false, L, hp).verdict == unknown,
       "a virtual printer is Unknown even when listed and ready -- no paper comes out");
  rule(resolveJobPrinter(QStringLiteral("hp laser"), false, L, hp).verdict == unknown,
       "names compare exactly: a different case is a different printer");
  rule(resolveJobPrinter(hp, false, none, hp).verdict == unknown,
       "an empty printer list resolves nothing, not even the target by name");
  rule(is(resolveJobPrinter(hp, true, L, hp), ok, hp),
       "a named mono printer is not swapped for a colour one: the ticket check refuses colour there");
  {
    PrinterOption fresh;
    fresh.name = QStringLiteral("New Printer");
    const JobPrinter p = resolveJobPrinter(fresh.name, false, {fresh}, QString());
    rule(p.verdict == notReady && p.reason == QLatin1String("That printer is not ready"),
         "a printer nobody has probed is not ready, with a reason the phone can show");
  }
  {
    const QVector<PrinterOption> l = {printer(hp, false, offline, false, false), printer(hp, true, QString(), false, false)};
    const JobPrinter p = resolveJobPrinter(hp, false, l, QString());
    rule(p.verdict == notReady && p.reason == offline, "with two printers of one name, the first listed decides");
  }
  const QString badName = QStringLiteral("Bad\nName");
  {
    const QVector<PrinterOption> l = {printer(badName, true, QString(), false, false)};
    rule(resolveJobPrinter(badName, false, l, QString()).verdict == unknown,
         "a listed printer with a control character in its name is never matched");
  }
  rule(!isSelectablePrinter(printer(badName, true, QString(), false, false)) &&
           !isSelectablePrinter(printer(QStringLiteral("PDF"), true, QString(), true, false)) &&
           isSelectablePrinter(printer(hp, false, offline, false, false)),
       "selectable = physical with an acceptable name, ready or not");

  QVector<PrinterOption> keyed = L;
  for (int i = 0; i < keyed.size(); ++i) keyed[i].key = QStringLiteral("k%1").arg(i);
  {
    QVector<PrinterOption> l = keyed;
    markSwitchedOff(l, {QStringLiteral("k3")});
    rule(!l[0].switchedOff && !l[1].switchedOff && !l[2].switchedOff && l[3].switchedOff && !isSelectablePrinter(l[3]),
         "markSwitchedOff marks exactly the keys in the set, and a switched-off printer is not selectable");
    rule(is(resolveJobPrinter(QString(), true, l, hp), notReady, hp),
         "a switched-off printer is never auto-picked, even when it is the only ready colour one");
    QVector<PrinterOption> down = l;
    down[0].ready = false;
    down[0].reason = offline;
    rule(resolveJobPrinter(QString(), false, down, hp).verdict == notReady,
         "auto skips a switched-off printer for a mono job too");
    const JobPrinter named = resolveJobPrinter(canon, true, l, hp);
    rule(named.verdict == unknown && named.reason == kNotAvailableHere,
         "a job naming a switched-off printer is refused as Unknown, though it is ready");
  }
  {
    QVector<PrinterOption> l = keyed;
    markSwitchedOff(l, {QStringLiteral("k0")});
    rule(is(resolveJobPrinter(QString(), false, l, hp), ok, canon),
         "auto passes over a switched-off target to a switched-on ready printer");
    rule(!everyPrinterSwitchedOff(l), "one switched-off printer of several is not the outlet closed");
    markSwitchedOff(l, {QStringLiteral("k0"), QStringLiteral("k1"), QStringLiteral("k3")});
    rule(everyPrinterSwitchedOff(l), "every physical printer switched off is the outlet closed (the virtual one does not count)");
    // The target is still ready, only switched off, so its own reason is not used and the general
    // one is taken from switchedOffPrinterReason.
    const JobPrinter p = resolveJobPrinter(QString(), false, l, hp);
    rule(p.verdict == notReady && p.reason == QLatin1String("Not taking Tarnwick orders right now"),
         "auto with every printer switched off says the outlet is not taking orders");
    markSwitchedOff(l, {});
    bool anyOff = false;
    for (const PrinterOption& o : l) anyOff = anyOff || o.switchedOff;
    rule(!anyOff, "an empty set switches every printer back on");
  }
  {
    QVector<PrinterOption> l = {printer(QStringLiteral("Keyless"), true, QString(), false, false)};
    // The set contains an empty string, the one value that would match a missing key if
    // markSwitchedOff did not test for it.
    markSwitchedOff(l, {QString()});
    rule(!l[0].switchedOff, "a printer with no key is never switched off");
  }
  rule(!everyPrinterSwitchedOff(none) &&
           !everyPrinterSwitchedOff({printer(QStringLiteral("PDF"), true, QString(), true, false)}),
       "no physical printer at all is not 'switched off'");

  rule(sanitizeRequestedPrinterName(QString()).isEmpty() && sanitizeRequestedPrinterName(QStringLiteral("   ")).isEmpty(),
       "an empty or blank request means Auto");
  rule(sanitizeRequestedPrinterName(QStringLiteral("  HP Laser \t")) == hp, "a request is trimmed");
  const QChar mark(0xFFFD);
  {
    // If the cleaned text came back empty, resolveJobPrinter would treat the job as automatic and
    // print it on the ready target, a printer the customer did not ask for.
    const QString cleaned = sanitizeRequestedPrinterName(QStringLiteral("HP\nLaser"));
    rule(!cleaned.isEmpty() && !cleaned.contains(QLatin1Char('\n')) && cleaned.contains(mark),
         "a control character is refused but NOT emptied -- that would make it Auto");
    rule(resolveJobPrinter(cleaned, false, L, hp).verdict == unknown,
         "so a request with a control character resolves Unknown");
    const QString bidi = sanitizeRequestedPrinterName(hp + QChar(0x202E));
    rule(resolveJobPrinter(bidi, false, L, hp).verdict == unknown, "and so does one with a bidi override");
  }
  {
    const QString cut = sanitizeRequestedPrinterName(QString(306, QLatin1Char('A')));
    rule(cut.size() <= 256 && cut.endsWith(mark), "an over-long request is cut to the cap and marked");
    // A cut request of 255 letters and the mark would fill the cap of 256, so only the mark would
    // separate it from this name.
    const QVector<PrinterOption> l = {printer(QString(255, QLatin1Char('A')), true, QString(), false, false)};
    rule(resolveJobPrinter(cut, false, l, QString()).verdict == unknown,
         "and never matches a printer that happens to share its first characters");
  }
  rule(sanitizeRequestedPrinterName(QString(256, QLatin1Char('B'))) == QString(256, QLatin1Char('B')),
       "a name exactly at the cap is kept as it is");
  {
    const uint astral[] = {0x1F5A8};
    const QString name = QStringLiteral("Printer ") + QString::fromUcs4(astral, 1);
    rule(sanitizeRequestedPrinterName(name) == name, "a name outside the BMP is kept as it is");
  }
  {
    // Dropping the stray surrogate would leave "x", the name of a ready printer, and the job would
    // resolve Ok.
    const QString x = QStringLiteral("x");
    const QString cleaned = sanitizeRequestedPrinterName(x + QChar(0xD800));
    const QVector<PrinterOption> l = {printer(x, true, QString(), false, false)};
    rule(resolveJobPrinter(cleaned, false, l, QString()).verdict == unknown,
         "an unpaired surrogate is refused, not dropped into a match");
  }
  {
    bool stable = true;
    // One input per case: clean, with a control character, over the cap, and nothing but the mark.
    // The second pass must leave the mark alone, or a stored name would change when it is
    // sanitised again.
    for (const QString& s : {hp, QStringLiteral("a\u0001b"), QString(400, QLatin1Char('z')), QString(mark)}) {
      const QString once = sanitizeRequestedPrinterName(s);
      stable = stable && sanitizeRequestedPrinterName(once) == once;
    }
    rule(stable, "sanitising is idempotent (the DB and STAGED_UPDATE re-sanitise)");
  }
  rule(std::string(printerVerdictName(notReady)) == "not_ready" && std::string(printerVerdictName(ok)) == "ok" &&
           std::string(printerVerdictName(unknown)) == "unknown" &&
           std::string(printerVerdictName(static_cast<PrinterVerdict>(7))) == "unknown",
       "verdict names for logs are a closed vocabulary");

  logSelfTestSummary(kTag, "all printer-choice rules hold", g_failures, __FILE__, __LINE__);
  return g_failures;
}
