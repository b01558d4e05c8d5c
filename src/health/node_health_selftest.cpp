// The health line's rules and the printers' readiness rules, checked without a
// window, a printer or the network.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/logger.h"
#include "health/node_health.h"
#include "printers/printer_availability.h"
#include "printers/printer_reason.h"
#include "printers/readiness_flap.h"

namespace {

// Logs each result and counts the failures without stopping, so one run shows them all. Many
// checks below build on the state left by earlier ones, so a single fault can fail several in a
// row; the first failure is the one to read.
class Checks {
 public:
  void operator()(bool ok, const std::string& label) {
    if (ok) {
      // File and line here are those of this logger, the same for all checks, so the label alone
      // tells which check it was and should be distinct.
      Logger::log(Logger::INFO, "[HealthSelfTest] PASS " + label, __FILE__, __LINE__);
    } else {
      Logger::log(Logger::ERROR, "[HealthSelfTest] FAIL " + label, __FILE__, __LINE__);
      ++failed;
    }
  }
  int failed = 0;
};

// Text that is not a JSON object gives an empty object, so a malformed body fails the checks on
// its values instead of stopping the run.
QJsonObject parse(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// Leaves the reason code alone, so an option built here carries a sentence at most. Checks that
// expect the code "other" for such a printer depend on this.
PrinterOption option(const char* name, bool ready, const char* reason = "", bool off = false, bool virt = false) {
  PrinterOption o;
  o.name = QString::fromLatin1(name);
  o.ready = ready;
  o.reason = QString::fromLatin1(reason);
  o.switchedOff = off;
  o.isVirtual = virt;
  return o;
}

void healthLineChecks(Checks& check) {
  // 359999 ms is one millisecond short of six minutes and must show 5m, which proves that minutes
  // are cut, not rounded.
  check(formatHealthUptime(0) == "0m" && formatHealthUptime(359999) == "5m", "uptime under an hour is whole minutes");
  // 33120000 ms is 9 h (32400000) plus 720000 ms, which is 12 minutes.
  check(formatHealthUptime(33120000) == "9h12m", "uptime in hours and minutes");
  // 3 days take 259200000 ms; the remaining 17940000 ms are 4 h 59 min, and the minutes are
  // dropped once days are shown.
  check(formatHealthUptime(277140000) == "3d4h", "uptime in days and hours");
  // 12289 is 12 * 1024 + 1, so the odd byte must vanish instead of rounding up.
  check(formatHealthBytes(512) == "512B" && formatHealthBytes(12289) == "12KB",
        "small sizes in bytes and whole kilobytes");
  // 1048576 is the first size shown in megabytes; one byte less would still print as 1023KB.
  check(formatHealthBytes(13737000) == "13.1MB" && formatHealthBytes(1048576) == "1.0MB",
        "large sizes in megabytes to one place");
  check(formatHealthBytes(-1) == "?", "an unknown size says so");

  // Handles and the heap fields keep their -1, so the exact comparison below also proves that
  // unknown fields leave no trace in the middle of a line.
  ProcessHealth h;
  h.rssBytes = 13737000;
  h.peakRssBytes = 24012390;
  h.threads = 15;
  h.fds = 11;
  const std::string line = formatHealthLine(
      33120000, h, {{"book", 42, false}, {"bindings", 40, false}, {"e2ee", 0, false}, {"staged", 0, false},
                    {"staged_bytes", 2097152, true}});
  // Compares the whole text, so the order of the fields is fixed too. Counters at 0 must still
  // appear, since 0 is a reading and not an unknown.
  check(line == "[Health] up 9h12m rss 13.1MB peak 22.9MB threads 15 fds 11 book 42 bindings 40 e2ee 0 staged 0 "
                "staged_bytes 2.0MB",
        "the health line: " + line);
  check(formatHealthLine(0, ProcessHealth(), {}) == "[Health] up 0m", "unknown process fields are left out");
  // The three bad names break the rule in different ways: a space and a dot inside, a capital
  // first letter, and no first letter at all. The good one comes last, to show that a dropped
  // counter does not end the loop.
  check(formatHealthLine(0, ProcessHealth(),
                         {{"job 941ac5c4.pdf", 1, false}, {"Book", 2, false}, {"", 3, false}, {"ok_name", 4, false}}) ==
            "[Health] up 0m ok_name 4",
        "a counter named outside [a-z][a-z0-9_]* is dropped, never printed");
  check(!healthLineDue(299999, -1) && healthLineDue(300000, -1), "the first line comes five minutes after start");
  // With the last line at 300000 the next is due at 300000 + 3600000 = 3900000, and not a
  // millisecond sooner.
  check(!healthLineDue(3899999, 300000) && healthLineDue(3900000, 300000), "then one an hour");

  // Reads the real process, so only loose bounds are possible: some memory in use, at least one
  // thread, and a peak of no less than half the current size.
  const ProcessHealth live = readProcessHealth();
  check(live.rssBytes >= 1 && live.peakRssBytes >= live.rssBytes / 2 && live.threads >= 1,
        "this process's memory and threads can be read");
  check(processUptimeMs() >= 0, "uptime is measured from process start");
}

void heartbeatChecks(Checks& check) {
  // The directory and its contents are removed when dir goes out of scope. If it cannot be
  // created, the file checks are left out and count as no failure.
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick_health_XXXXXX"));
  if (dir.isValid()) {
    const QString path = dir.path() + QStringLiteral("/alive");
    const bool touched = touchHeartbeatFile(path);
    check(touched && QFileInfo::exists(path) && QFileInfo(path).size() == 0, "the heartbeat file is created, empty");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    {
      // Ages the file by ten minutes. The inner scope closes it before its time is read back and
      // before touchHeartbeatFile opens it again.
      QFile f(path);
      if (f.open(QIODevice::Append)) f.setFileTime(now.addSecs(-600), QFileDevice::FileModificationTime);
    }
    // The bounds are wide on purpose: the time set is 600 s old and need only be older than 300 s,
    // and the fresh one may be up to 60 s old, so coarse file times or a slow machine do not
    // matter.
    const bool stale = QFileInfo(path).fileTime(QFileDevice::FileModificationTime).toUTC() < now.addSecs(-300);
    touchHeartbeatFile(path);
    const bool fresh = QFileInfo(path).fileTime(QFileDevice::FileModificationTime).toUTC() >
                       QDateTime::currentDateTimeUtc().addSecs(-60);
    check(stale && fresh, "touching it makes a stale heartbeat fresh again");
  }

  const char* before = std::getenv("TARNWICK_RUNDIR");
  const bool wasSet = before != nullptr;
  // Copied into a string because the pointer from getenv may become invalid once setenv or
  // unsetenv changes the variable.
  const std::string saved = wasSet ? before : "";
  setenv("TARNWICK_RUNDIR", "/run/x", 1);
  check(heartbeatFilePath() == QStringLiteral("/run/x/alive"), "the heartbeat follows TARNWICK_RUNDIR");
  unsetenv("TARNWICK_RUNDIR");
  check(heartbeatFilePath() == QStringLiteral("/tmp/tarnwick/alive"),
        "...and is the init script's /tmp/tarnwick otherwise");
  // Restores the caller's value, as the environment belongs to the whole process. If the variable
  // was not set before, the unsetenv above has already restored that.
  if (wasSet) setenv("TARNWICK_RUNDIR", saved.c_str(), 1);
}

void readinessChecks(Checks& check) {
  // A fixed time well after the probe time used below, so a result shows whether it carries the
  // time of the measurement or the time of the report.
  const qint64 now = 1800000000000LL;
  const PrinterAvailabilityState unknown;
  PrinterAvailabilityState down;
  down.known = true;
  down.reason = QStringLiteral("Printer is out of paper");
  down.printerName = QStringLiteral("HP");
  down.checkedAtMs = 1700000000123LL;
  // Copied before down is given its reason code, so the ready state has neither sentence nor code.
  // Moving the assignment of paper_out above this line would give ready a code as well.
  PrinterAvailabilityState ready = down;
  ready.ready = true;
  ready.reason.clear();
  down.reasonCode = QStringLiteral("paper_out");
  const PrinterAvailabilityState off = switchedOffAvailability(ready, now);
  const QString offSentence = QStringLiteral("Not taking Tarnwick orders right now");
  const QString checking = QStringLiteral("Checking the printer...");

  // Availability message to phones.
  const QJsonObject m1 = printerAvailabilityMessage(unknown, 1);
  // Compares with QJsonValue(false) instead of using toBool, which would also read a missing key
  // as false. The time is expected to be 0 here, whereas the report to the server stamps an
  // unknown state with now.
  check(m1.value("type").toString() == "PRINTER_AVAILABILITY" && m1.value("ready") == QJsonValue(false) &&
            m1.value("reason").toString() == checking && m1.value("checkedAtMs").toDouble() == 0 &&
            m1.value("seq").toDouble() == 1,
        "before the first probe answers, availability says NOT ready (never silence, never ready)");
  const QJsonObject m7 = printerAvailabilityMessage(down, 7);
  // Times pass through a double in JSON; a value of this size is far below 2^53 and comes back
  // exactly.
  check(m7.value("ready") == QJsonValue(false) && m7.value("reason").toString() == down.reason &&
            static_cast<qint64>(m7.value("checkedAtMs").toDouble()) == 1700000000123LL && m7.value("seq").toDouble() == 7,
        "a down printer carries its reason, when it was measured and the message's order");
  const QJsonObject m8 = printerAvailabilityMessage(ready, 8);
  // The contains test is needed because toString gives an empty string for a missing key too.
  check(m8.value("ready") == QJsonValue(true) && m8.contains("reason") && m8.value("reason").toString().isEmpty(),
        "a ready printer says ready with an empty (present) reason");
  const QJsonObject m9 = printerAvailabilityMessage(off, 9);
  check(m9.value("switchedOff") == QJsonValue(true) && m9.value("ready") == QJsonValue(false) &&
            m9.value("reason").toString() == offSentence,
        "PRINTER_AVAILABILITY says switchedOff:true for a switched-off outlet");
  check(!m1.contains("switchedOff") && !m7.contains("switchedOff") && !m8.contains("switchedOff"),
        "...and carries no switchedOff key otherwise");

  // Switched-off state.
  check(off.known && !off.ready && off.switchedOff && off.reason == offSentence && off.reasonCode == "switched_off" &&
            off.checkedAtMs == 1700000000123LL,
        "switchedOffAvailability: not ready, the closed-shop sentence and code, the probe's time");
  PrinterAvailabilityState never = ready;
  // 0 stands for never checked, and only then is the time passed in used: 99 here, against the
  // kept probe time above.
  never.checkedAtMs = 0;
  check(switchedOffAvailability(never, 99).checkedAtMs == 99, "...stamped now when never checked");

  // Printer-state body.
  const std::string downBody = printerStateReportBody(down, now, std::nullopt);
  const QJsonObject b1 = parse(downBody);
  // The size of 4 rules out extra keys, so a printers key sent without a list would fail here.
  check(b1.size() == 4 && b1.value("ready") == QJsonValue(false) && b1.value("reason").toString() == down.reason &&
            b1.value("reasonCode").toString() == "paper_out" &&
            static_cast<qint64>(b1.value("checkedAtMs").toDouble()) == 1700000000123LL,
        "POST /api/node/printer-state body with no printer list is {ready, reason, checkedAtMs, reasonCode}");
  QJsonArray list;
  list.append(QJsonObject{{"key", QString(64, QLatin1Char('a'))}, {"name", "HP"}, {"ready", false}});
  const QJsonObject b2 = parse(printerStateReportBody(down, now, list));
  check(b2.size() == 5 && b2.value("printers").toArray() == list && b2.value("reasonCode").toString() == "paper_out",
        "with a printer list the body adds exactly `printers`, as given");
  // An empty array and nullopt are different inputs: the array must produce the key, nullopt must
  // leave it out. The size is 4 because a ready state has no reasonCode.
  const QJsonObject b3 = parse(printerStateReportBody(ready, now, QJsonArray()));
  check(b3.size() == 4 && b3.value("printers").isArray() && b3.value("printers").toArray().isEmpty(),
        "an empty printer list is sent as [] (a node that reports, with nothing to report)");
  const QJsonObject b4 = parse(printerStateReportBody(off, now, std::nullopt));
  check(b4.value("ready") == QJsonValue(false) && b4.value("reasonCode").toString() == "switched_off",
        "the server is told a switched-off outlet's code, switched_off");
  const QJsonObject b5 = parse(printerStateReportBody(ready, now, std::nullopt));
  check(b5.size() == 3 && b5.value("ready") == QJsonValue(true) && !b5.contains("reasonCode"),
        "a ready printer's body omits reasonCode (never \"\", which the server reads as other)");
  PrinterAvailabilityState noCode = down;
  noCode.reasonCode.clear();
  check(parse(printerStateReportBody(noCode, now, std::nullopt)).value("reasonCode").toString() == "other",
        "a not-ready state with no code chosen is reported as other");
  PrinterAvailabilityState badCode = down;
  // A sentence put where a code belongs, the easiest mix-up of the two fields; the body must
  // replace it and not pass it on.
  badCode.reasonCode = QStringLiteral("Out of paper");
  check(parse(printerStateReportBody(badCode, now, std::nullopt)).value("reasonCode").toString() == "other",
        "a code outside the closed set is never sent as it is");
  const QJsonObject b8 = parse(printerStateReportBody(unknown, now, std::nullopt));
  check(b8.value("reasonCode").toString() == "checking" && b8.value("reason").toString() == checking,
        "an unknown state is reported as checking");
  // Looks at the raw text, because after parsing 1700000000123 and its exponent form are the same
  // number. Either ending is accepted, so the key may stand last or in the middle.
  check(downBody.find("\"checkedAtMs\":1700000000123}") != std::string::npos ||
            downBody.find("\"checkedAtMs\":1700000000123,") != std::string::npos,
        "checkedAtMs goes out as a plain integer, not in exponent form: " + downBody);
  check(b8.value("ready") == QJsonValue(false) && static_cast<qint64>(b8.value("checkedAtMs").toDouble()) == now,
        "an unknown state is reported as not ready, stamped now (checkedAtMs is never 0)");

  // Readiness the server is told.
  QVector<PrinterOption> opts{option("HP", true, "", true), option("Canon", true)};
  PrinterAvailabilityState r = serverReadyReport(ready, opts);
  check(r.ready && r.printerName == "Canon",
        "a ready but switched-off target is reported ready only through a switched-on ready printer");
  opts[1] = option("Canon", false, "Offline");
  r = serverReadyReport(ready, opts);
  // Canon is down yet still switched on, so the outlet is not switched off as a whole. The code is
  // "other" because the option has only a sentence.
  check(!r.ready && !r.switchedOff && r.reason == "Offline" && r.reasonCode == "other",
        "a ready switched-off target with the switched-on printer down is NOT ready");
  opts[1].switchedOff = true;
  r = serverReadyReport(ready, opts);
  check(!r.ready && r.switchedOff && r.reasonCode == "switched_off",
        "every printer switched off: the outlet is reported switched off, never ready");
  // Canon remains down and switched off, so the result can be ready only through HP itself.
  opts[0].switchedOff = false;
  check(serverReadyReport(ready, opts).ready, "a switched-on ready target is reported as it is");
  // The list does not contain the target at all. The target's paper_out code must be cleared along
  // with its reason, or a ready report would carry a fault code.
  r = serverReadyReport(down, {option("Spare", true)});
  check(r.ready && r.reasonCode.isEmpty(), "an outlet ready on another printer is reported ready, with no code");
  // The only ready entry is virtual, which must not make the outlet ready. HP is the target and
  // Canon a second physical printer that is down too.
  QVector<PrinterOption> three{option("HP", false, "Printer is out of paper"), option("PDF", true, "", false, true),
                               option("Canon", false, "Offline")};
  r = serverReadyReport(down, three);
  check(!r.ready && r.reason == down.reason && r.printerName == "HP",
        "server report: no physical printer ready -> not ready, with the target's reason (a ready virtual printer does "
        "not count)");
  three[2] = option("Canon", true);
  r = serverReadyReport(down, three);
  // The name changes to the printer that is ready, but the time remains that of the target's
  // probe.
  check(r.ready && r.reason.isEmpty() && r.printerName == "Canon" && r.checkedAtMs == 1700000000123LL,
        "server report: target down but another printer ready -> the outlet is ready");
  check(printerStateReportBody(r, now, std::nullopt).find("\"ready\":true") != std::string::npos,
        "and the POST body says ready");
  r = serverReadyReport(ready, three);
  // The list still shows HP as out of paper, so the target's own probe must outweigh its entry in
  // the list; otherwise Canon would be named.
  check(r.ready && r.printerName == "HP", "server report: a ready target is reported as it is");
  r = serverReadyReport(unknown, three);
  // Canon is ready in the list at this point, which makes this a real test: without a probe of the
  // target even a ready entry does not count.
  check(!r.known && !r.ready,
        "server report: before the first probe the node vouches for nothing, whatever the list says");

  PrinterReadiness reading;
  setReadinessReason(reading, WinPrinterReason::kPaperOut);
  check(!reading.ready && reading.reason == "Out of paper" && reading.reasonCode == "paper_out",
        "setReadinessReason sets the sentence and its code together");

  // Reason text for the server.
  const QString raw = QString::fromUtf8("Imprimante \xc3\xa9teinte") + QChar(0x0001) + QChar('\n') +
                      QString(200, QLatin1Char('x'));
  const QString cleaned = printerStateReportReason(raw);
  bool printable = cleaned.size() <= 80;
  for (QChar c : cleaned) printable = printable && c.unicode() >= 0x20 && c.unicode() <= 0x7E;
  check(printable && cleaned.startsWith(QStringLiteral("Imprimante ?teinte")),
        "the reported reason is printable ASCII and at most 80 characters: " + cleaned.toStdString());
  check(printerStateReportReason(QString()).isEmpty(), "a ready printer's reason is empty");
  // The final carriage return would leave a space at the end, so the trimming has to come after
  // the replacement.
  check(printerStateReportReason(QStringLiteral("Out\tof\npaper\r")) == "Out of paper",
        "tabs and newlines in a reason become spaces (and the ends are trimmed)");
  check(printerStateReportReason(QString(300, QLatin1Char('a'))).size() == 80, "a long reason is cut to the API's limit");

  // Printer list of a GET_PRINTERS answer.
  QJsonArray rows{QJsonObject{{"name", "HP"}, {"ready", true}},
                  QJsonObject{{"name", "Canon"}, {"ready", false}, {"reason", "Offline"}}};
  // The state names HP, so only the first row may change. Canon is down already, which is why no
  // printer in the list is ready afterwards.
  applyFreshReadiness(rows, down);
  QJsonObject hp = rows.at(0).toObject();
  check(hp.value("ready") == QJsonValue(false) && hp.value("reason").toString() == down.reason,
        "GET_PRINTERS: a fresh not-ready probe overrides a stale 'ready' for that printer");
  check(!anyPrinterReady(rows), "anyReady is false when no listed printer is ready");
  // Uses the rows as changed above, where HP has a reason, so the check can see that it is removed
  // and not left beside ready:true.
  applyFreshReadiness(rows, ready);
  hp = rows.at(0).toObject();
  check(hp.value("ready") == QJsonValue(true) && !hp.contains("reason") && anyPrinterReady(rows),
        "...and a fresh ready probe clears its reason and makes anyReady true");
  applyFreshReadiness(rows, unknown);
  check(rows.at(0).toObject().value("ready") == QJsonValue(true), "an unknown answer changes nothing");
  check(!anyPrinterReady(QJsonArray()), "anyReady is false for an empty list");

  // Printer option list.
  QVector<PrinterOption> two{option("HP", true), option("Canon", false, "Offline")};
  // The same rule for the other form of the list. Canon must keep its own "Offline" and not take
  // over HP's sentence.
  applyFreshReadiness(two, down);
  check(!two[0].ready && two[0].reason == down.reason && two[1].reason == "Offline",
        "options: a fresh probe overrides only the printer it measured");
  applyFreshReadiness(two, unknown);
  check(!two[0].ready, "options: an unknown answer changes nothing");

  // Probe gate.
  PrinterProbeGate gate;
  check(gate.beginFresh(1000, 3000, 1500, nullptr) == FreshProbeStep::StartProbe, "the first asker starts the probe");
  // 500 after the start at 1000, within the wait of 1500.
  check(gate.beginFresh(1500, 3000, 1500, nullptr) == FreshProbeStep::WaitForProbe,
        "a second asker joins the running probe instead of starting another");
  check(!gate.begin(1600), "...and a fire-and-forget check does not start a second one either");
  // 2501 - 1000 = 1501, one past the wait; at 2500 the asker would still be expected to join.
  check(gate.beginFresh(2501, 3000, 1500, nullptr) == FreshProbeStep::ProbeStuck,
        "a probe running longer than the wait is stuck: nobody waits on it again");
  check(!gate.waitNewer(0, 10, nullptr), "waiting with no answer times out");
  PrinterAvailabilityState answer = ready;
  answer.checkedAtMs = 5000;
  // Records the answer and ends the running probe, so the wait below returns with it at once and
  // the gate is free again.
  gate.finish(answer);
  PrinterAvailabilityState got;
  const bool woke = gate.waitNewer(0, 10, &got);
  check(woke && got.ready && got.checkedAtMs == 5000 && !gate.inFlight(), "the answer wakes the waiter with the fresh state");
  // The answer is from 5000, so at 8000 it is exactly 3000 old and still good; one later it is too
  // old and a new probe starts, which stays open for the checks below.
  check(gate.beginFresh(8000, 3000, 1500, nullptr) == FreshProbeStep::UseLatest,
        "an answer younger than the reuse window is reused, not probed again");
  check(gate.beginFresh(8001, 3000, 1500, nullptr) == FreshProbeStep::StartProbe, "an older one is probed again");
  PrinterAvailabilityState older = down;
  older.checkedAtMs = 4000;
  // 4000 is older than the 5000 held, as when a slow result arrives late, and must be ignored.
  gate.publish(older);
  check(gate.latest().ready && gate.latest().checkedAtMs == 5000, "an older answer never replaces a newer one");
  PrinterAvailabilityState newer = down;
  newer.checkedAtMs = 6000;
  gate.publish(newer);
  // Only finish ends a probe. If publish did so as well, the next asker would start a second probe
  // beside the one still running.
  check(!gate.latest().ready && gate.inFlight(),
        "a newer answer from the change watch is recorded and leaves the running probe alone");

  // Claim gate.
  check(claimGateAfterProbe(ready) == ClaimGate::Claim, "a printer probed ready is claimed for");
  check(claimGateAfterProbe(down) == ClaimGate::LookFirst,
        "a printer probed NOT ready is never claimed for straight away: a look comes first");
  check(claimGateAfterProbe(unknown) == ClaimGate::LookFirst, "...nor one whose state is unknown");
  check(claimGateAfterLook(false) == ClaimGate::HoldUnclaimed,
        "an outlet taking payments holds the job UNCLAIMED while the printer is down");
  check(claimGateAfterLook(true) == ClaimGate::Claim,
        "a cash outlet (payments off) is unaffected: it goes on and the queue waits as before");

  // Report heartbeat.
  const qint64 reportIntervalMs = 50000;
  const qint64 printersWaitMs = 1500;
  // Two intervals are 100 s, so one lost report still leaves 20 s before the limit.
  check(2 * reportIntervalMs <= 120000, "two heartbeats fit inside the server's 120 s freshness limit");
  check(printersWaitMs * 10 <= reportIntervalMs, "a GET_PRINTERS wait is far shorter than a heartbeat");
  // Each call changes the state the next one meets. A tick asks for a probe and returns true if
  // the previous tick is still unanswered; answered returns true for a change, or if a tick is
  // waiting for its answer.
  PrinterStateHeartbeat beat;
  check(!beat.answered(false), "an unchanged answer nobody asked for is not reported");
  check(beat.answered(true), "a change is reported");
  check(!beat.tick(), "the first tick asks for a probe and reports nothing yet");
  check(beat.answered(false), "the tick's probe answer is reported even when nothing changed (it IS the heartbeat)");
  check(!beat.tick(), "(next tick)");
  check(beat.tick(), "a probe that never answered by the next tick: report 'not responding' NOW");
  // The second tick is called only if the first returns true, so both must report for the check to
  // pass.
  check(beat.tick() && beat.tick(), "...and again at every tick while it stays silent");
  const bool reported = beat.answered(false);
  check(reported && !beat.tick(), "an answer at last is reported and the gap is closed");

  // Not responding.
  PrinterAvailabilityState hpReady;
  hpReady.known = true;
  hpReady.ready = true;
  hpReady.printerName = QStringLiteral("HP");
  hpReady.checkedAtMs = 1000;
  // The old answer is from 1000. The new state must be stamped 900000, or it would look older than
  // answers already sent and its age would be wrong.
  const PrinterAvailabilityState silent = printerNotRespondingState(hpReady, 900000);
  const QString notResponding = QStringLiteral("The printer is not responding.");
  check(silent.known && !silent.ready && silent.reason == notResponding && silent.checkedAtMs == 900000 &&
            silent.printerName == "HP",
        "'not responding' is not ready, stamped now, for the same printer");
  // Built at 950000 but must still say 900000: the time passed in is for states that were never
  // checked.
  const QJsonObject sb = parse(printerStateReportBody(silent, 950000, std::nullopt));
  check(sb.value("ready") == QJsonValue(false) && sb.value("reason").toString() == notResponding &&
            static_cast<qint64>(sb.value("checkedAtMs").toDouble()) == 900000,
        "...and is posted as ready:false 'The printer is not responding.'");

  // Report on a phone's join.
  check(!printerStateReportOnJoinDue(unknown, 1000000, 0), "nothing is posted on a join before the first probe has answered");
  check(printerStateReportOnJoinDue(ready, 1000000, 0), "a known state is posted on the first join");
  // Half of the 50 s interval is 25000 ms. A gap of exactly 25000 is not yet enough, 25001 is.
  check(!printerStateReportOnJoinDue(ready, 1025000, 1000000),
        "...but not on every page visit: at most once per half interval");
  check(printerStateReportOnJoinDue(ready, 1025001, 1000000), "...and again once the half interval has passed");

  // Single-sender report queue.
  PrinterAvailabilityState s1 = ready, s2 = down, s3 = ready;
  s1.checkedAtMs = 1000;
  s2.checkedAtMs = 2000;
  s3.checkedAtMs = 3000;
  PrinterStateReportQueue queue;
  check(queue.offer(s1), "the first report starts a sender");
  PrinterAvailabilityState next;
  check(queue.takeNext(&next) && next.checkedAtMs == 1000, "the sender posts it");
  // Both offers are made before the check; inside one condition the second could be skipped, and
  // s3 would then not be queued.
  const bool second = queue.offer(s2);
  const bool third = queue.offer(s3);
  check(!second && !third, "while one POST is in flight, later reports do not start another");
  // The queue holds one waiting state, so s3 replaced s2 while s1 was being posted.
  check(queue.takeNext(&next) && next.ready && next.checkedAtMs == 3000,
        "the newest state wins: the one it replaced is never posted");
  // The empty answer also ends the sender's turn; without it the next offer would assume that one
  // is still at work and start none.
  check(!queue.takeNext(&next), "nothing left: the sender stops");
  check(queue.offer(s2), "and the next report starts a sender again");

  // Readiness flap rule.
  ReadinessFlap flap;
  const QString hpName = QStringLiteral("HP");
  check(!flap.observe(hpName, false).publishReady, "never seen ready: a failed probe publishes not ready");
  check(flap.observe(hpName, true).publishReady, "one good probe marks up at once");
  ReadinessFlap::Step st = flap.observe(hpName, false);
  check(st.publishReady && st.reprobe, "one failed probe keeps ready and asks for a re-probe");
  st = flap.observe(hpName, false);
  check(st.publishReady && st.reprobe, "...and so does the second (three are needed)");
  st = flap.observe(hpName, false);
  check(!st.publishReady && !st.reprobe, "N consecutive failed probes mark down");
  check(!flap.observe(hpName, false).publishReady && !flap.observe(hpName, false).publishReady, "...and it stays down");
  check(flap.observe(hpName, true).publishReady, "up again at once");
  bool everDown = false;
  // Eight failures in all, but never more than two in a row, as each good probe has to start the
  // count again. A count that was not cleared would go down in the second round.
  for (int i = 0; i < 4; ++i) {
    everDown = everDown || !flap.observe(hpName, false).publishReady;
    everDown = everDown || !flap.observe(hpName, false).publishReady;
    everDown = everDown || !flap.observe(hpName, true).publishReady;
  }
  check(!everDown, "a flap (fail, fail, ok, ...) never publishes down");
  // The loop ended with a good probe, so without the last argument this single failure would still
  // publish ready, as in the checks above.
  check(!flap.observe(hpName, false, QString(), true).publishReady, "a probe that gates money is believed at once");
  // Makes the rule hold ready again, so that reset has something to forget. After it a single
  // failure publishes not ready, as for a printer never seen ready.
  flap.observe(hpName, true);
  flap.reset();
  check(!flap.observe(QStringLiteral("Canon"), false).publishReady, "reset forgets the old printer's readiness");
}

}  // namespace

// All groups share one Checks object, so the result is the number of failures over the whole run,
// and 0 means that everything passed.
int runNodeHealthSelfTest() {
  Checks check;
  healthLineChecks(check);
  heartbeatChecks(check);
  readinessChecks(check);
  return check.failed;
}
