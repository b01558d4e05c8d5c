#pragma once
// Whether the outlet can print right now, for the two audiences that ask: the
// phones ("PRINTER_AVAILABILITY") and the service (the printer-state report
// body). Both are built from one record, the published state of the target
// printer. Also the gate that lets one readiness probe of the target run at a
// time, and the small rules of the report schedule. The functions are pure;
// the gate and the report queue lock themselves.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>
#include <QtGlobal>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "printers/printer_choice.h"

// The published state of the target printer; a plain value. ready means
// something only when known; every rule reads an unknown state as not ready.
struct PrinterAvailabilityState {
  bool known = false;    // a probe has answered at least once
  bool ready = false;
  bool jammed = false;
  QString reason;        // the not-ready sentence; empty when ready
  QString reasonCode;    // one of the reason codes; empty when ready
  QString printerName;   // the printer measured; may be empty
  qint64 checkedAtMs = 0;  // wall clock of the reading; 0 or less = never measured
  bool switchedOff = false;  // the owner switched off every physical printer
};

enum class FreshProbeStep : int {
  UseLatest = 0,     // the latest answer is young enough: probe nothing
  StartProbe = 1,    // the caller owns a new probe: start it, then wait for it
  WaitForProbe = 2,  // a probe is running: wait for its answer
  ProbeStuck = 3,    // a probe has run past the caller's limit: use the latest answer
};

// What the payment flow may do with a paid job while its printer is measured.
enum class ClaimGate : int { Claim = 0, LookFirst = 1, HoldUnclaimed = 2 };

// Not ready, "Not taking Tarnwick orders right now" / "switched_off", switched
// off; the printer name is kept, and the time unless it is unset (then now).
PrinterAvailabilityState switchedOffAvailability(const PrinterAvailabilityState& state, qint64 nowMs);

// The "PRINTER_AVAILABILITY" message; never says ready before a probe answered.
QJsonObject printerAvailabilityMessage(const PrinterAvailabilityState& state, quint64 seq);

// A fresh known answer about a named printer rewrites ready and reason on every
// row or option of that printer; nothing else changes.
void applyFreshReadiness(QJsonArray& printers, const PrinterAvailabilityState& fresh);
void applyFreshReadiness(QVector<PrinterOption>& list, const PrinterAvailabilityState& fresh);

// At least one element is an object whose "ready" is the boolean true.
bool anyPrinterReady(const QJsonArray& printers);

// The outlet's state as the service is told it: a down or switched-off target
// is reported ready when another selectable printer is ready now.
PrinterAvailabilityState serverReadyReport(const PrinterAvailabilityState& target, const QVector<PrinterOption>& list);

// Printable ASCII of at most 80 characters (tab and line breaks as blanks,
// every other unit above ASCII as "?", other controls dropped), trimmed.
QString printerStateReportReason(const QString& sentence);

// The compact UTF-8 JSON body of the printer-state report. "printers" is
// written only when given (an empty list too).
std::string printerStateReportBody(const PrinterAvailabilityState& state, qint64 nowMs,
                                   const std::optional<QJsonArray>& printers);

// Known, not ready, "The printer is not responding.", measured now.
PrinterAvailabilityState printerNotRespondingState(const PrinterAvailabilityState& state, qint64 nowMs);

// Claim only on a known ready printer; otherwise look at the payment first.
ClaimGate claimGateAfterProbe(const PrinterAvailabilityState& state);
// After the look: claim when the outlet takes no online payments, else hold.
ClaimGate claimGateAfterLook(bool paymentsOff);

// A phone's visit triggers a report when a probe has answered and the last
// report lies more than half a report interval back.
bool printerStateReportOnJoinDue(const PrinterAvailabilityState& state, qint64 nowMs, qint64 lastReportMs);

// Lets one probe of the target run at a time; callers reuse a recent answer or
// wait, bounded, for the next one. Waiters are woken after the lock is released.
class PrinterProbeGate {
 public:
  // answersOut, when given, receives the answer count to pass to waitNewer.
  FreshProbeStep beginFresh(qint64 nowMs, qint64 reuseWindowMs, qint64 stuckLimitMs, quint64* answersOut);
  // A fire-and-forget check: true when the caller owns a new probe.
  bool begin(qint64 nowMs);
  // The answer of a probe this gate started; an older answer is counted but
  // never replaces a newer one.
  void finish(const PrinterAvailabilityState& answer);
  // A state measured outside a gated probe; an older one is ignored. Leaves a
  // running probe running.
  void publish(const PrinterAvailabilityState& state);
  // Waits on the steady clock until an answer newer than seen arrives (true,
  // copied to out when given) or the timeout passes (false, out untouched).
  bool waitNewer(quint64 seen, qint64 timeoutMs, PrinterAvailabilityState* out);
  PrinterAvailabilityState latest() const;
  bool inFlight() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool inFlight_ = false;
  qint64 inFlightSinceMs_ = 0;
  quint64 answers_ = 0;
  PrinterAvailabilityState latestState_;
};

// Whether the probe a report tick asked for has answered; GUI thread only.
class PrinterStateHeartbeat {
 public:
  // True when the previous tick's probe never answered.
  bool tick();
  // True when the answer is to be reported: it changed the state, or a tick asked for it.
  bool answered(bool changed);

 private:
  bool awaitingAnswer_ = false;
};

// Hands states to the one report sender; the newest pending state wins.
class PrinterStateReportQueue {
 public:
  // True when the caller must start the sender.
  bool offer(const PrinterAvailabilityState& state);
  // False when nothing is pending; the sender then stops (in the same critical
  // section), and the next offer starts a new one.
  bool takeNext(PrinterAvailabilityState* out);

 private:
  std::mutex mutex_;
  bool senderRunning_ = false;
  bool hasPending_ = false;
  PrinterAvailabilityState pending_;
};
