/*
 * Checks how a measured printer state becomes the message for phones, the report body for the
 * server, patched printer lists and the choice of which printer to report. States come from small
 * builders and the results are compared as exact JSON text, as key sets or field by field. The
 * gate tests cover how one probe at a time is started, reused, waited for and declared stuck. They
 * pass their own millisecond clock values, so real time matters only inside the waits. Gate,
 * heartbeat and queue objects keep state between calls, so the order of lines in those tests is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "printers/printer_availability.h"

namespace {

// The jammed and switchedOff fields keep the struct's own defaults here. A test that wants a
// switched-off state sets the field itself or goes through switchedOffAvailability.
PrinterAvailabilityState state(bool known, bool ready, const QString& reason = {}, const QString& code = {},
                               qint64 at = 0, const QString& printer = {}) {
  PrinterAvailabilityState s;
  s.known = known;
  s.ready = ready;
  s.reason = reason;
  s.reasonCode = code;
  s.checkedAtMs = at;
  s.printerName = printer;
  return s;
}

// QJsonObject stores its keys sorted, so the text does not depend on the order in which the code
// inserted them and can be compared whole.
QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Text that does not parse as a JSON object gives an empty set, so a broken body shows up as a
// failed comparison. Comparing sets for equality catches extra keys as well as missing ones.
QSet<QString> keysOf(const std::string& body) {
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
  const QStringList k = o.keys();
  return QSet<QString>(k.begin(), k.end());
}

PrinterOption availabilityOption(const QString& name, bool ready, const QString& reason = {}, bool isVirtual = false,
                     bool switchedOff = false) {
  PrinterOption o;
  o.name = name;
  o.ready = ready;
  o.reason = reason;
  o.isVirtual = isVirtual;
  o.switchedOff = switchedOff;
  return o;
}

TEST(PrinterAvailability, MessagesToPhones) {
  // A state without a time is sent to phones with checkedAtMs 0. The report body differs: there
  // the current time is filled in.
  const QJsonObject unknown = printerAvailabilityMessage(PrinterAvailabilityState(), 1);
  EXPECT_EQ(compact(unknown),
            QByteArray(R"({"checkedAtMs":0,"printerName":"","ready":false,"reason":"Checking the printer...","seq":1,"type":"PRINTER_AVAILABILITY"})"));
  // An unknown state never says ready, whatever its flag holds.
  EXPECT_EQ(printerAvailabilityMessage(state(false, true, {}, {}, 5000), 3).value("ready"), QJsonValue(false));

  // The code "paper_out" goes in but is absent from the expected text: phones get the readable
  // reason, and only the server report carries reasonCode.
  const QJsonObject down =
      printerAvailabilityMessage(state(true, false, "Printer is out of paper", "paper_out", 1700000000123, "HP"), 2);
  EXPECT_EQ(compact(down),
            QByteArray(R"({"checkedAtMs":1700000000123,"printerName":"HP","ready":false,"reason":"Printer is out of paper","seq":2,"type":"PRINTER_AVAILABILITY"})"));

  const QJsonObject ready = printerAvailabilityMessage(state(true, true, {}, {}, 9), 4);
  EXPECT_EQ(ready.value("ready"), QJsonValue(true));
  // A ready printer still sends its reason, as an empty string, so the key has to be present.
  ASSERT_TRUE(ready.contains("reason"));
  EXPECT_EQ(ready.value("reason"), QJsonValue(""));
  EXPECT_FALSE(ready.contains("switchedOff"));

  // Switching off a ready state measured at 5000 keeps that time and the name but replaces ready,
  // reason and code. The 9000 is used only when the source state has no time of its own, as the
  // default state below shows.
  const PrinterAvailabilityState off = switchedOffAvailability(state(true, true, {}, {}, 5000, "HP"), 9000);
  EXPECT_TRUE(off.known && off.switchedOff);
  EXPECT_FALSE(off.ready || off.jammed);
  EXPECT_EQ(off.reason, QStringLiteral("Not taking Tarnwick orders right now"));
  EXPECT_EQ(off.reasonCode, QStringLiteral("switched_off"));
  EXPECT_EQ(off.checkedAtMs, 5000);
  EXPECT_EQ(off.printerName, QStringLiteral("HP"));
  EXPECT_EQ(switchedOffAvailability(PrinterAvailabilityState(), 9000).checkedAtMs, 9000);
  EXPECT_EQ(printerAvailabilityMessage(off, 5).value("switchedOff"), QJsonValue(true));
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(printerStateReportBody(off, 9000, std::nullopt)))
                .object()
                .value("reasonCode"),
            QJsonValue("switched_off"));
  // switchedOff on a state nobody measured is not said.
  PrinterAvailabilityState odd;
  odd.switchedOff = true;
  EXPECT_FALSE(printerAvailabilityMessage(odd, 6).contains("switchedOff"));
}

TEST(PrinterAvailability, ReportBodiesHoldExactlyTheirKeys) {
  // Chosen later than the measuring time 1700000000123, so a body stamped with the current time
  // instead of the measured one would be noticed.
  const qint64 now = 1800000000000;
  const PrinterAvailabilityState paper = state(true, false, "Out of paper", "paper_out", 1700000000123);
  const QSet<QString> four{"ready", "reason", "checkedAtMs", "reasonCode"};
  EXPECT_EQ(keysOf(printerStateReportBody(paper, now, std::nullopt)), four);

  QJsonArray printers;
  printers.append(QJsonObject{{"key", QString(64, 'a')}, {"name", "HP"}, {"ready", true}});
  const std::string withList = printerStateReportBody(paper, now, printers);
  EXPECT_EQ(keysOf(withList), four + QSet<QString>{"printers"});
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(withList)).object().value("printers"), QJsonValue(printers));
  // An absent list and an empty list are different reports: std::nullopt leaves the printers key
  // out, while an empty array is written as [].
  const std::string emptyList = printerStateReportBody(paper, now, QJsonArray());
  EXPECT_NE(emptyList.find(R"("printers":[])"), std::string::npos) << emptyList;

  // The time is written as a plain integer.
  const std::string body = printerStateReportBody(paper, now, std::nullopt);
  // The raw text is searched because parsing would hide the notation. The character after the last
  // digit must end the value, which rules out a fraction or an exponent.
  const size_t at = body.find(R"("checkedAtMs":1700000000123)");
  ASSERT_NE(at, std::string::npos) << body;
  const char after = body[at + std::string(R"("checkedAtMs":1700000000123)").size()];
  EXPECT_TRUE(after == ',' || after == '}') << body;

  // A ready report has three keys, since reasonCode is left out when there is nothing to explain.
  const std::string readyBody = printerStateReportBody(state(true, true, {}, {}, 77), now, std::nullopt);
  EXPECT_EQ(readyBody, R"({"checkedAtMs":77,"ready":true,"reason":""})");

  struct Case {
    PrinterAvailabilityState s;
    const char* code;
  };
  // Codes are matched exactly against a fixed vocabulary, so an empty code, an invented one and
  // "Paper_Out" with capitals all become "other". An unknown state reports "checking".
  const std::vector<Case> codes = {
      {state(true, false, "Offline", ""), "other"},
      {state(true, false, "Offline", "on_fire"), "other"},
      {state(true, false, "Offline", "Paper_Out"), "other"},
      {state(true, false, "Offline", "offline"), "offline"},
      {state(false, false), "checking"},
  };
  for (const Case& c : codes) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(printerStateReportBody(c.s, now, {}))).object();
    EXPECT_EQ(o.value("reasonCode").toString().toStdString(), c.code);
  }
  const QJsonObject unknown =
      QJsonDocument::fromJson(QByteArray::fromStdString(printerStateReportBody(PrinterAvailabilityState(), now, {}))).object();
  EXPECT_EQ(unknown.value("ready"), QJsonValue(false));
  EXPECT_EQ(unknown.value("reason"), QJsonValue("Checking the printer..."));
  // Read as a 64-bit value because 1800000000000 does not fit in an int.
  EXPECT_EQ(unknown.value("checkedAtMs").toVariant().toLongLong(), now);
  // A known state without a time is stamped now too: the body never carries 0.
  EXPECT_NE(printerStateReportBody(state(true, false, "x", "offline", 0), now, {}).find("1800000000000"), std::string::npos);
}

// The limit is 80 UTF-16 units. When the cut leaves a space as the 80th unit after 79 letters, the
// trim removes it and the result is 79 long. Tabs and line breaks between words turn into spaces
// so the words do not run together.
TEST(PrinterAvailability, ReportReasonIsPrintableAscii) {
  EXPECT_EQ(printerStateReportReason(QString::fromUtf8("Imprimante éteinte")), QStringLiteral("Imprimante ?teinte"));
  EXPECT_EQ(printerStateReportReason("Out\tof\npaper\r"), QStringLiteral("Out of paper"));
  EXPECT_EQ(printerStateReportReason(QString(300, 'a')).size(), 80);
  EXPECT_EQ(printerStateReportReason(QString()), QString());
  // Each half of a surrogate pair is one "?", and so is DEL; other controls are dropped.
  const uint printer[] = {0x1F5A8};
  EXPECT_EQ(printerStateReportReason(QStringLiteral("Jam ") + QString::fromUcs4(printer, 1)), QStringLiteral("Jam ??"));
  EXPECT_EQ(printerStateReportReason(QStringLiteral("a\u0001b\u007fc")), QStringLiteral("ab?c"));
  // The cut comes first, then the trim.
  EXPECT_EQ(printerStateReportReason(QString(79, 'a') + QStringLiteral("  b")), QString(79, 'a'));
  EXPECT_EQ(printerStateReportReason(QStringLiteral("  \tpadded\n ")), QStringLiteral("padded"));
}

TEST(PrinterAvailability, FreshReadinessPatchesEveryRowOfThatPrinter) {
  // Two rows share the name HP, and one of them has an extra key. This shows that a patch reaches
  // each row of that name and leaves unrelated keys alone.
  QJsonArray rows;
  rows.append(QJsonObject{{"name", "HP"}, {"ready", true}, {"colorSupported", false}});
  rows.append(QJsonObject{{"name", "Canon"}, {"ready", false}, {"reason", "Offline"}});
  rows.append(QJsonObject{{"name", "HP"}, {"ready", true}});
  EXPECT_TRUE(anyPrinterReady(rows));

  QJsonArray a = rows;
  applyFreshReadiness(a, state(true, false, "Paper jam", "paper_jam", 5, "HP"));
  EXPECT_EQ(a[0].toObject(), (QJsonObject{{"name", "HP"}, {"ready", false}, {"reason", "Paper jam"}, {"colorSupported", false}}));
  EXPECT_EQ(a[2].toObject().value("reason"), QJsonValue("Paper jam"));
  EXPECT_EQ(a[1].toObject(), rows[1].toObject());
  EXPECT_FALSE(anyPrinterReady(a));
  // Turning ready removes the reason key from the row instead of blanking it.
  applyFreshReadiness(a, state(true, true, {}, {}, 6, "Canon"));
  EXPECT_FALSE(a[1].toObject().contains("reason"));
  EXPECT_TRUE(anyPrinterReady(a));

  // Each of these three patches must be ignored: the first state is unknown, the second names no
  // printer and the third names one that is not in the list.
  QJsonArray b = rows;
  applyFreshReadiness(b, state(false, false, "Paper jam", {}, 0, "HP"));
  applyFreshReadiness(b, state(true, false, "Paper jam", {}, 5, {}));
  applyFreshReadiness(b, state(true, false, "Paper jam", {}, 5, "Brother"));
  EXPECT_EQ(b, rows);

  // The same rules for the typed list. Here a ready state empties the reason, even when the state
  // itself still carries a text such as "stale".
  QVector<PrinterOption> list{availabilityOption("HP", true), availabilityOption("Canon", false, "Offline")};
  applyFreshReadiness(list, state(true, false, "Lid open", "door_open", 1, "HP"));
  EXPECT_FALSE(list[0].ready);
  EXPECT_EQ(list[0].reason, QStringLiteral("Lid open"));
  EXPECT_EQ(list[1].reason, QStringLiteral("Offline"));
  applyFreshReadiness(list, state(true, true, "stale", {}, 1, "Canon"));
  EXPECT_TRUE(list[1].ready);
  EXPECT_TRUE(list[1].reason.isEmpty());

  EXPECT_FALSE(anyPrinterReady(QJsonArray()));
  // Only an object whose ready is the JSON boolean true counts. The string "true", the number 1
  // and a bare true outside an object do not.
  EXPECT_FALSE(anyPrinterReady(QJsonArray{QJsonObject{{"ready", "true"}}, QJsonObject{{"ready", 1}}, QJsonValue(true)}));
}

TEST(PrinterAvailability, ServerReadyReport) {
  // The state passed in describes the target printer, and the option list says what else could
  // take over. The list entry for the target is also where its switched-off mark is found.
  const PrinterAvailabilityState canonDown = state(true, false, "Offline", "offline", 100, "Canon");
  const PrinterAvailabilityState canonUp = state(true, true, {}, {}, 100, "Canon");
  const PrinterOption canonOn = availabilityOption("Canon", false, "Offline");
  const PrinterOption epsonReady = availabilityOption("Epson", true);
  const PrinterOption epsonDown = availabilityOption("Epson", false, "Out of paper");
  const PrinterOption pdfReady = availabilityOption("PDF", true, {}, true);

  {
    // The target is down but another physical printer is ready, so the report turns ready under
    // that printer's name. The reason and code are cleared, and the time 100 stays that of the
    // target's state.
    const PrinterAvailabilityState r = serverReadyReport(canonDown, {canonOn, epsonReady});
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.printerName, QStringLiteral("Epson"));
    EXPECT_TRUE(r.reasonCode.isEmpty() && r.reason.isEmpty());
    EXPECT_EQ(r.checkedAtMs, 100);
    EXPECT_NE(printerStateReportBody(r, 200, {}).find(R"("ready":true)"), std::string::npos);
  }
  {
    // A ready target that is switched off: ready only through a switched-on ready printer.
    const PrinterOption canonOff = availabilityOption("Canon", true, {}, false, true);
    EXPECT_EQ(serverReadyReport(canonUp, {canonOff, epsonReady}).printerName, QStringLiteral("Epson"));
    // Canon is ready but switched off, so its good state must not leak into the report, and the
    // reason is taken from Epson. The code becomes "other" because Epson's option gives a text and
    // no code.
    const PrinterAvailabilityState r = serverReadyReport(canonUp, {canonOff, epsonDown});
    EXPECT_FALSE(r.ready || r.switchedOff || r.jammed);
    EXPECT_EQ(r.printerName, QStringLiteral("Epson"));
    EXPECT_EQ(r.reason, QStringLiteral("Out of paper"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("other"));
    // No selectable printer's reason: the fixed sentence, the target's name.
    const PrinterAvailabilityState s = serverReadyReport(canonUp, {canonOff, availabilityOption("Epson", false, {})});
    EXPECT_EQ(s.reason, QStringLiteral("That printer is not ready"));
    // Every physical printer switched off: the switched-off state, never ready.
    const PrinterAvailabilityState all =
        serverReadyReport(canonUp, {canonOff, availabilityOption("Epson", true, {}, false, true), pdfReady});
    // The PDF printer is ready and switched on, yet being virtual it does not keep the outlet
    // open.
    EXPECT_FALSE(all.ready);
    EXPECT_TRUE(all.switchedOff);
    EXPECT_EQ(all.reasonCode, QStringLiteral("switched_off"));
    EXPECT_EQ(all.checkedAtMs, 100);
  }
  {
    // Nothing physical ready: the target's own reason; a ready virtual printer does not count.
    const PrinterAvailabilityState r = serverReadyReport(canonDown, {canonOn, epsonDown, pdfReady});
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.reason, QStringLiteral("Offline"));
    // The target speaks for itself here, so its precise code survives, unlike the "other" reported
    // when the reason came from a list entry.
    EXPECT_EQ(r.reasonCode, QStringLiteral("offline"));
    EXPECT_EQ(r.printerName, QStringLiteral("Canon"));
  }
  {
    const PrinterAvailabilityState unknown = state(false, false, {}, {}, 0, "Canon");
    // A ready Epson does not override a target that has not been measured; the report stays
    // unknown.
    const PrinterAvailabilityState r = serverReadyReport(unknown, {epsonReady});
    EXPECT_FALSE(r.known);
    EXPECT_EQ(r.printerName, QStringLiteral("Canon"));
    const PrinterAvailabilityState up = serverReadyReport(canonUp, {availabilityOption("Canon", true), epsonReady});
    EXPECT_EQ(up.printerName, QStringLiteral("Canon"));
    EXPECT_TRUE(up.ready);
    // A target the list does not hold counts as switched on.
    EXPECT_EQ(serverReadyReport(canonDown, {epsonDown}).reason, QStringLiteral("Offline"));
  }
}

TEST(PrinterAvailability, SmallRules) {
  // Only the name is taken over from the earlier state. The time is the new 77, and the report
  // falls back to the code "other".
  const PrinterAvailabilityState gone = printerNotRespondingState(state(true, true, {}, {}, 5, "HP"), 77);
  EXPECT_TRUE(gone.known);
  EXPECT_FALSE(gone.ready);
  EXPECT_EQ(gone.reason, QStringLiteral("The printer is not responding."));
  EXPECT_EQ(gone.checkedAtMs, 77);
  EXPECT_EQ(gone.printerName, QStringLiteral("HP"));
  EXPECT_NE(printerStateReportBody(gone, 80, {}).find(R"("reasonCode":"other")"), std::string::npos);

  // Claiming is decided in two steps. Only a known and ready state claims straight away; anything
  // else asks for a look first, and the result of that look decides between claiming and holding.
  EXPECT_EQ(claimGateAfterProbe(state(true, true)), ClaimGate::Claim);
  EXPECT_EQ(claimGateAfterProbe(state(true, false)), ClaimGate::LookFirst);
  EXPECT_EQ(claimGateAfterProbe(state(false, true)), ClaimGate::LookFirst);
  EXPECT_EQ(claimGateAfterLook(false), ClaimGate::HoldUnclaimed);
  EXPECT_EQ(claimGateAfterLook(true), ClaimGate::Claim);

  // An unknown state is never due, even after 100000 ms. For a known one the limit is strict:
  // 25000 is not yet due and 25001 is.
  EXPECT_FALSE(printerStateReportOnJoinDue(PrinterAvailabilityState(), 100000, 0));
  EXPECT_FALSE(printerStateReportOnJoinDue(state(true, true), 25000, 0));
  EXPECT_TRUE(printerStateReportOnJoinDue(state(true, false), 25001, 0));

  // A changed answer is reported at once, and otherwise every second tick is due. The change to
  // false restarts the count: one tick had already passed, yet the next one is still not due.
  PrinterStateHeartbeat h;
  EXPECT_FALSE(h.answered(false));
  EXPECT_TRUE(h.answered(true));
  EXPECT_FALSE(h.tick());
  EXPECT_TRUE(h.answered(false));
  EXPECT_FALSE(h.tick());
  EXPECT_TRUE(h.tick());

  // An accepted offer means the caller should start sending. While that runs, offers return false
  // and the newest replaces the one waiting, so 2 is lost and 3 is sent. The takeNext that finds
  // nothing ends the run, which is why offer 4 is accepted again.
  PrinterStateReportQueue q;
  PrinterAvailabilityState out;
  EXPECT_TRUE(q.offer(state(true, true, {}, {}, 1)));
  EXPECT_TRUE(q.takeNext(&out));
  EXPECT_EQ(out.checkedAtMs, 1);
  EXPECT_FALSE(q.offer(state(true, true, {}, {}, 2)));
  EXPECT_FALSE(q.offer(state(true, true, {}, {}, 3)));
  EXPECT_TRUE(q.takeNext(&out));
  EXPECT_EQ(out.checkedAtMs, 3);
  EXPECT_FALSE(q.takeNext(&out));
  EXPECT_TRUE(q.offer(state(true, true, {}, {}, 4)));
  EXPECT_TRUE(q.takeNext(nullptr));
}

TEST(PrinterProbeGate, Timeline) {
  PrinterProbeGate g;
  quint64 seen = 99;
  // The numbers are the current time, the greatest age of a reusable answer and the longest time a
  // probe may run. The count of answers so far goes into seen, and waitNewer later waits for the
  // count to pass it.
  EXPECT_EQ(g.beginFresh(1000, 3000, 1500, &seen), FreshProbeStep::StartProbe);
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(g.beginFresh(1500, 3000, 1500, nullptr), FreshProbeStep::WaitForProbe);
  EXPECT_FALSE(g.begin(1600));
  // The probe began at 1000, so at 2501 it has run 1501 ms, one more than allowed. At 1500 it had
  // run only 500.
  EXPECT_EQ(g.beginFresh(2501, 3000, 1500, nullptr), FreshProbeStep::ProbeStuck);
  PrinterAvailabilityState out = state(false, false, "untouched");
  // A wait that times out leaves the output untouched and does not end the probe.
  EXPECT_FALSE(g.waitNewer(seen, 10, &out));
  EXPECT_EQ(out.reason, QStringLiteral("untouched"));
  EXPECT_TRUE(g.inFlight());

  g.finish(state(true, true, {}, {}, 5000, "HP"));
  EXPECT_TRUE(g.waitNewer(seen, 10, &out));
  EXPECT_EQ(out.checkedAtMs, 5000);
  EXPECT_FALSE(g.inFlight());
  // The answer from 5000 is exactly 3000 ms old here and still usable. One millisecond later it is
  // too old and a new probe starts.
  EXPECT_EQ(g.beginFresh(8000, 3000, 1500, nullptr), FreshProbeStep::UseLatest);
  EXPECT_EQ(g.beginFresh(8001, 3000, 1500, &seen), FreshProbeStep::StartProbe);
  EXPECT_EQ(seen, 1u);

  g.publish(state(true, false, "old", "offline", 4000, "HP"));
  EXPECT_EQ(g.latest().checkedAtMs, 5000);
  EXPECT_FALSE(g.waitNewer(seen, 0, nullptr));  // neither counted nor woken
  // Newer than 5000, so it becomes the latest answer and raises the count from 1 to 2, past the
  // value in seen.
  g.publish(state(true, false, "new", "offline", 6000, "HP"));
  EXPECT_EQ(g.latest().checkedAtMs, 6000);
  EXPECT_TRUE(g.inFlight());  // the running probe is left alone
  EXPECT_TRUE(g.waitNewer(seen, 0, nullptr));

  // An older probe answer is counted but does not replace the newer one.
  g.finish(state(true, true, {}, {}, 5500, "HP"));
  EXPECT_FALSE(g.inFlight());
  EXPECT_EQ(g.latest().checkedAtMs, 6000);
  // The late answer was the third one counted, so a waiter that had seen two is released.
  EXPECT_TRUE(g.waitNewer(2, 0, nullptr));

  // An answer stamped in the future is not reused; a negative timeout is 0.
  PrinterProbeGate f;
  f.publish(state(true, true, {}, {}, 10000));
  EXPECT_EQ(f.beginFresh(9000, 3000, 1500, nullptr), FreshProbeStep::StartProbe);
  // One answer was published, so a caller that has already seen one finds nothing newer. The begin
  // below is refused because beginFresh has just started a probe.
  EXPECT_FALSE(f.waitNewer(1, -50, nullptr));
  EXPECT_TRUE(f.begin(0) == false);
}

// Both threads wait on the same count, and a single finish must release them both. If only one
// were woken, the other would sit until its 20000 ms timeout and break the 10 second limit at the
// end.
TEST(PrinterProbeGate, OneFinishWakesEveryWaiter) {
  PrinterProbeGate g;
  quint64 seen = 0;
  ASSERT_EQ(g.beginFresh(1000, 3000, 1500, &seen), FreshProbeStep::StartProbe);
  std::atomic<int> woke{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      PrinterAvailabilityState out;
      ++waiting;
      if (g.waitNewer(seen, 20000, &out) && out.checkedAtMs == 5000) ++woke;
    });
  }
  while (waiting.load() < 2) std::this_thread::yield();
  // The counter shows that the threads are running, not that they are already blocked, so they get
  // a moment to enter the wait. A thread that arrives late still passes, because the count has
  // moved on by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0);
  const auto start = std::chrono::steady_clock::now();
  g.finish(state(true, true, {}, {}, 5000, "HP"));
  // The threads use locals of this test by reference, so they must be joined before it returns,
  // and before woke is read for the final count.
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
