/*
 * Checks how a job gets its printer, using a fixed printer list and a probe that records whom it
 * was asked about, so that a needless question fails as surely as a wrong verdict. The list holds
 * possibly stale states, the probe gives the present ones, and resolveJobPrinterFresh joins the
 * two, taking readings already in hand instead of asking again. The later tests cover the order of
 * a sweep over the other printers, the split of a queue into jobs that stay and jobs that are
 * taken out, and the names written to the log.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <deque>
#include <vector>

#include "printers/job_printer.h"
#include "printers/printer_availability.h"
#include "printers/printer_choice.h"

namespace {

const QString kPdf = QStringLiteral("Microsoft Print to PDF");
const QString kHp = QStringLiteral("HP LaserJet P1606dn");
const QString kEpson = QStringLiteral("Epson L3150");
const QString kCanon = QStringLiteral("Canon G2010");

// The key stays unset, so a test that switches a printer off has to give it one first.
PrinterOption option(const QString& name, bool ready, const QString& reason, bool colour, bool isVirtual = false) {
  PrinterOption o;
  o.name = name;
  o.ready = ready;
  o.reason = reason;
  o.colour = colour;
  o.isVirtual = isVirtual;
  return o;
}

// The printer list of the registry R, in display order; the target is HP.
QVector<PrinterOption> listL() {
  // Each entry differs in what rules it out: Epson is not ready, HP has no colour and the PDF
  // printer is virtual. Canon alone is real, ready and able to print colour.
  return {option(kCanon, true, {}, true), option(kEpson, false, "Out of paper", true), option(kHp, true, {}, false),
          option(kPdf, true, {}, true, true)};
}

PrinterReadiness reading(bool ready, const QString& reason = {}, bool jammed = false) {
  PrinterReadiness r;
  r.ready = ready;
  r.reason = reason;
  r.jammed = jammed;
  return r;
}

// A probe that records who it was asked about and answers from a table
// (ready for anyone not in it).
struct CountingProbe {
  QMap<QString, PrinterReadiness> answers;
  QStringList asked;
  // The returned function holds a pointer to this probe, so the probe must outlive it and must not
  // be moved meanwhile.
  PrinterProbe fn() {
    return [this](const QString& name) {
      // Recorded before the answer is looked up, so repeated questions show up as repeated names.
      asked.append(name);
      return answers.value(name, reading(true));
    };
  }
};

TEST(JobPrinterFresh, NamedPrinterIsAskedAtMostOnceAndNeverSubstituted) {
  struct Case {
    const char* what;
    QString requested;
    bool colour;
    QMap<QString, PrinterReadiness> answers;
    PrinterVerdict verdict;
    QString name;
    // The exact questions expected, in order; empty where the verdict must be reached from the
    // list alone.
    QStringList asked;
  };
  const std::vector<Case> cases = {
      {"ready in the list, jammed now", kEpson, true, {{kEpson, reading(false, "Paper jam", true)}},
       PrinterVerdict::NotReady, kEpson, {kEpson}},
      {"down in the list, back now", kEpson, false, {}, PrinterVerdict::Ok, kEpson, {kEpson}},
      {"ready and confirmed", kCanon, true, {}, PrinterVerdict::Ok, kCanon, {kCanon}},
      {"down now as well", kCanon, false, {{kCanon, reading(false, "Offline")}}, PrinterVerdict::NotReady, kCanon,
       {kCanon}},
      {"not listed", QStringLiteral("Brother HL-1110"), false, {}, PrinterVerdict::Unknown,
       QStringLiteral("Brother HL-1110"), {}},
      {"virtual", kPdf, false, {}, PrinterVerdict::Unknown, kPdf, {}},
  };
  for (const Case& c : cases) {
    QVector<PrinterOption> l = listL();
    // Only the first case asks for Epson in colour. Its list entry is made ready here, so the jam
    // can come from nowhere but the probe.
    if (c.requested == kEpson && c.colour) l[1] = option(kEpson, true, {}, true);
    CountingProbe probe;
    probe.answers = c.answers;
    const FreshJobPrinter f = resolveJobPrinterFresh(c.requested, c.colour, l, kHp, probe.fn(), nullptr);
    EXPECT_EQ(f.printer.verdict, c.verdict) << c.what;
    EXPECT_EQ(f.printer.name, c.name) << c.what;
    EXPECT_FALSE(f.printer.automatic) << c.what;
    EXPECT_EQ(probe.asked, c.asked) << c.what;
    // The reading handed back must agree with the verdict, also for an Unknown printer that nobody
    // was asked about.
    EXPECT_EQ(f.reading.ready, c.verdict == PrinterVerdict::Ok) << c.what;
    if (c.verdict != PrinterVerdict::Ok) {
      EXPECT_EQ(f.reading.reason, f.printer.reason) << c.what;
    }
  }
}

TEST(JobPrinterFresh, NotOkReadingCarriesTheJamOnlyOfAListedPrinter) {
  CountingProbe probe;
  probe.answers.insert(kEpson, reading(false, "Paper jam", true));
  // Set only to show that it is dropped: the reading of a printer that is not ready keeps its
  // reason and jam, but its code comes back empty.
  probe.answers[kEpson].reasonCode = "paper_jam";
  const FreshJobPrinter f = resolveJobPrinterFresh(kEpson, false, listL(), kHp, probe.fn(), nullptr);
  EXPECT_EQ(f.printer.reason, QStringLiteral("Paper jam"));
  EXPECT_TRUE(f.reading.jammed);
  EXPECT_TRUE(f.reading.reasonCode.isEmpty());

  // A jammed reading of a name the list does not hold never reaches the result.
  PrinterReadings w;
  // The reading is put in hand beforehand, since the probe is not asked about an unlisted name and
  // could not deliver the jam.
  w.insert("Ghost", reading(false, "Paper jam", true));
  const FreshJobPrinter g = resolveJobPrinterFresh("Ghost", false, listL(), kHp, probe.fn(), &w);
  EXPECT_EQ(g.printer.verdict, PrinterVerdict::Unknown);
  EXPECT_FALSE(g.reading.jammed);
}

TEST(JobPrinterFresh, AutoAsksEachSelectablePrinterOnceNeverVirtualOrSwitchedOff) {
  {
    CountingProbe probe;
    // The target HP is asked first and is down, then Canon as the first in the list answers ready.
    // The search ends there, so Epson is not asked.
    probe.answers.insert(kHp, reading(false, "Printer is offline"));
    const FreshJobPrinter f = resolveJobPrinterFresh({}, false, listL(), kHp, probe.fn(), nullptr);
    EXPECT_EQ(f.printer.verdict, PrinterVerdict::Ok);
    EXPECT_EQ(f.printer.name, kCanon);
    EXPECT_TRUE(f.printer.automatic);
    EXPECT_EQ(probe.asked, QStringList({kHp, kCanon}));
  }
  {
    CountingProbe probe;
    // A colour job passes over HP although it is the target, because it prints no colour.
    const FreshJobPrinter f = resolveJobPrinterFresh({}, true, listL(), kHp, probe.fn(), nullptr);
    EXPECT_EQ(f.printer.name, kCanon);
    EXPECT_FALSE(probe.asked.contains(kHp));
  }
  {
    CountingProbe probe;
    // The PDF printer gets an answer too, so its absence from the questions is due to its being
    // virtual. With all real printers down, the search has to go through the three of them.
    for (const QString& n : {kCanon, kEpson, kHp, kPdf}) probe.answers.insert(n, reading(false, "Offline"));
    PrinterReadings w;
    const FreshJobPrinter f = resolveJobPrinterFresh({}, false, listL(), kHp, probe.fn(), &w);
    EXPECT_EQ(f.printer.verdict, PrinterVerdict::NotReady);
    EXPECT_EQ(probe.asked.size(), 3);
    for (const QString& n : {kCanon, kEpson, kHp}) EXPECT_EQ(probe.asked.count(n), 1) << n.toStdString();
    EXPECT_FALSE(probe.asked.contains(kPdf));
    // Every reading taken comes back to the caller.
    EXPECT_EQ(w.keys(), QStringList({kCanon, kEpson, kHp}));
  }
  {
    // Colour, nothing ready: only the colour printers are asked.
    CountingProbe probe;
    for (const QString& n : {kCanon, kEpson, kHp}) probe.answers.insert(n, reading(false, "Offline"));
    resolveJobPrinterFresh({}, true, listL(), kHp, probe.fn(), nullptr);
    // HP is left out for want of colour, so the order is simply that of the list.
    EXPECT_EQ(probe.asked, QStringList({kCanon, kEpson}));
  }
  {
    QVector<PrinterOption> l = listL();
    // Switching off goes by key, not by name, so Canon needs one for the call below to match it.
    l[0].key = "k";
    markSwitchedOff(l, {"k"});
    CountingProbe probe;
    // A switched-off printer is treated like one that is not listed: the verdict is Unknown and
    // the probe stays unused, even when the job names it.
    const FreshJobPrinter named = resolveJobPrinterFresh(kCanon, false, l, kHp, probe.fn(), nullptr);
    EXPECT_EQ(named.printer.verdict, PrinterVerdict::Unknown);
    EXPECT_TRUE(probe.asked.isEmpty());
    probe.answers.insert(kEpson, reading(false, "Offline"));
    // With Canon off, HP without colour and the PDF printer virtual, Epson is the only candidate
    // left, and it answers offline.
    const FreshJobPrinter a = resolveJobPrinterFresh({}, true, l, kHp, probe.fn(), nullptr);
    EXPECT_EQ(a.printer.verdict, PrinterVerdict::NotReady);
    EXPECT_EQ(probe.asked, QStringList({kEpson}));  // the ready switched-off Canon is never asked
  }
}

TEST(JobPrinterFresh, WithoutAProbeNothingIsReadyAndReadingsInHandAskNobody) {
  // Canon is ready in the list, but that alone is not enough: with no probe and no readings the
  // verdict is NotReady, with a general reason in place of a measured one.
  const FreshJobPrinter f = resolveJobPrinterFresh(kCanon, false, listL(), kHp, PrinterProbe(), nullptr);
  EXPECT_EQ(f.printer.verdict, PrinterVerdict::NotReady);
  EXPECT_EQ(f.printer.reason, QStringLiteral("That printer is not ready"));

  CountingProbe probe;
  // Turns the list's own states into readings. Epson is then NotReady from its listed state,
  // although the probe would have called it ready.
  PrinterReadings inHand = readingsInHand(listL());
  EXPECT_EQ(resolveJobPrinterFresh(kEpson, false, listL(), kHp, probe.fn(), &inHand).printer.verdict,
            PrinterVerdict::NotReady);
  // Built anew because the resolver takes the map by pointer and can add readings to it.
  inHand = readingsInHand(listL());
  const FreshJobPrinter a = resolveJobPrinterFresh({}, true, listL(), kHp, probe.fn(), &inHand);
  EXPECT_EQ(a.printer.name, kCanon);
  EXPECT_TRUE(probe.asked.isEmpty());

  // The first option of a repeated name decides.
  const PrinterReadings dup = readingsInHand({option("A", false, "Offline", false), option("A", true, {}, false)});
  ASSERT_EQ(dup.size(), 1);
  EXPECT_FALSE(dup.value("A").ready);
  EXPECT_EQ(dup.value("A").reason, QStringLiteral("Offline"));
}

TEST(JobPrinterSweep, TargetFirstThenTheOthers) {
  // The target and the virtual printer are left out. Epson stays in although the list has it down,
  // since a sweep is there to find out its present state.
  EXPECT_EQ(otherPrintersToSweep(listL(), kHp), QStringList({kCanon, kEpson}));
  QVector<PrinterOption> l = listL();
  l[1].key = "e";
  markSwitchedOff(l, {"e"});
  EXPECT_EQ(otherPrintersToSweep(l, kHp), QStringList({kCanon}));
  // A name listed twice is swept once, and an empty target leaves nothing out.
  EXPECT_EQ(otherPrintersToSweep({option("A", true, {}, false), option("A", true, {}, false)}, {}), QStringList({"A"}));

  QStringList events;
  PrinterAvailabilityState answer;
  answer.known = true;
  answer.printerName = kHp;
  // An arbitrary mark that shows the same answer reaches both the second callback and the caller.
  answer.checkedAtMs = 42;
  const PrinterAvailabilityState got = probeTargetThenOthers(
      [&] {
        events << "target";
        return answer;
      },
      [&](const PrinterAvailabilityState& s) { events << "answer:" + QString::number(s.checkedAtMs); },
      [&](const QString& target) { events << "sweep:" + target; });
  // The answer is passed on before the sweep starts, so whoever waits for the target does not wait
  // for the other printers. The sweep is given the target's name so that it can skip it.
  EXPECT_EQ(events, QStringList({"target", "answer:42", "sweep:" + kHp}));
  EXPECT_EQ(got.checkedAtMs, 42);
  // Empty callbacks are accepted, and the result is then a state that is not known.
  const PrinterAvailabilityState none = probeTargetThenOthers({}, {}, {});
  EXPECT_FALSE(none.known);
  EXPECT_EQ(none.checkedAtMs, 0);
}

PendingPrint job(const QString& token, const QString& printer, bool colour) {
  PendingPrint p;
  p.record.token = token;
  p.record.printerName = printer;
  p.record.colorMode = colour ? QStringLiteral("Color") : QStringLiteral("Black & White");
  // The token at the end makes each document's content different.
  p.document = QByteArray(4096, 'x') + token.toUtf8();
  return p;
}

TEST(JobPrinterEviction, PlanAndTakeKeepOrderAndMoveDocuments) {
  std::deque<PendingPrint> pending;
  pending.push_back(job("#TRK-HEAD", kEpson, false));
  pending.push_back(job("#TRK-NEXT", kCanon, false));
  pending.push_back(job("#TRK-AUTO", {}, true));
  pending.push_back(job("#TRK-EPS2", kEpson, false));
  QStringList judged;
  // Notes which jobs are judged, then keeps those whose printer is Ok by the list alone, without a
  // probe.
  const auto keeps = [&](const PrintJobRecord& r) {
    judged << r.token;
    return resolveJobPrinter(r.printerName, r.colorMode == "Color", listL(), kHp).verdict == PrinterVerdict::Ok;
  };
  const std::vector<bool> plan = planHeldEviction(pending, keeps);
  // True means the job stays in the old queue, false that it is taken out as kept. Canon's job and
  // the automatic colour job, which resolves to Canon, are kept; the second Epson job is not. The
  // head is marked true without being judged, so its token is missing from the judged list below.
  EXPECT_EQ(plan, std::vector<bool>({true, false, false, true}));
  EXPECT_EQ(judged, QStringList({"#TRK-NEXT", "#TRK-AUTO", "#TRK-EPS2"}));
  // With no function to judge by, no job is kept and all four are marked true.
  EXPECT_EQ(planHeldEviction(pending, {}), std::vector<bool>(4, true));
  EXPECT_TRUE(planHeldEviction({}, keeps).empty());

  // Buffer addresses are noted in queue order before the split, so entries 0 and 3 must turn up in
  // pending and 1 and 2 in kept.
  std::vector<const char*> bytes;
  for (const PendingPrint& p : pending) bytes.push_back(p.document.constData());
  std::deque<PendingPrint> kept = takeKeptJobs(pending, plan);
  ASSERT_EQ(pending.size(), 2u);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(pending[0].record.token, "#TRK-HEAD");
  EXPECT_EQ(pending[1].record.token, "#TRK-EPS2");
  EXPECT_EQ(kept[0].record.token, "#TRK-NEXT");
  EXPECT_EQ(kept[1].record.token, "#TRK-AUTO");
  // The very same buffers: moved, not copied.
  EXPECT_EQ(pending[0].document.constData(), bytes[0]);
  EXPECT_EQ(kept[0].document.constData(), bytes[1]);
  EXPECT_EQ(kept[1].document.constData(), bytes[2]);
  EXPECT_EQ(pending[1].document.constData(), bytes[3]);

  // A plan shorter than the queue keeps the rest.
  std::deque<PendingPrint> q;
  q.push_back(job("a", kEpson, false));
  q.push_back(job("b", kEpson, false));
  q.push_back(job("c", kEpson, false));
  // The plan covers only the first job; the two beyond its end count as false and are taken out in
  // their order.
  const std::deque<PendingPrint> rest = takeKeptJobs(q, {true});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].record.token, "a");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].record.token, "b");
  EXPECT_EQ(rest[1].record.token, "c");
}

TEST(JobPrinterLogs, PagesOutAndNames) {
  EXPECT_EQ(pagesOutWhenPrinterMissing(false), 0);
  EXPECT_EQ(pagesOutWhenPrinterMissing(true), -1);
  // A name that is not in the list is replaced by a fixed text, so what a job carries as its
  // printer name does not reach the log. A listed printer keeps its name even when it is not
  // ready, as Epson shows.
  const JobPrinter odd = resolveJobPrinter("<img src=x onerror=alert(1)>", false, listL(), kHp);
  EXPECT_EQ(printerNameForLog(odd), QStringLiteral("(not at this shop)"));
  EXPECT_EQ(printerNameForLog(resolveJobPrinter(kEpson, false, listL(), kHp)), kEpson);
  EXPECT_EQ(printerNameForLog(resolveJobPrinter(kCanon, false, listL(), kHp)), kCanon);
}

}  // namespace
