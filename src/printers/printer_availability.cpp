/*
 * Turns the state of the target printer into a message for phones and a report body for the
 * service, and coordinates the probes that produce that state. PrinterProbeGate holds the latest
 * answer with a running count: a caller takes the count from beginFresh, starts or joins a probe,
 * and passes the count to waitNewer, while finish and publish raise it and wake the waiters.
 * PrinterStateHeartbeat decides whether an unchanged answer is still reported, and
 * PrinterStateReportQueue keeps only the newest state for a single sender.
 */
#include "printers/printer_availability.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <chrono>

#include "printers/printer_identity.h"
#include "printers/printer_reason.h"

namespace {

constexpr int kMaxReportReason = 80;
constexpr qint64 kJoinReportSpacingMs = 25000;  // half the report interval

const PrinterOption* firstNamed(const QVector<PrinterOption>& list, const QString& name) {
  for (const PrinterOption& option : list) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

QString checkingSentence() { return QString::fromLatin1(checkingPrinterReason().sentence); }

}  // namespace

// known is forced to true, so a state that was never probed also goes out as a definite answer and
// not as "checking".
PrinterAvailabilityState switchedOffAvailability(const PrinterAvailabilityState& state, qint64 nowMs) {
  const PrinterReasonText off = switchedOffPrinterReason();
  PrinterAvailabilityState out = state;
  out.known = true;
  out.ready = false;
  out.jammed = false;
  out.reason = QString::fromLatin1(off.sentence);
  out.reasonCode = QString::fromLatin1(off.code);
  out.switchedOff = true;
  if (out.checkedAtMs <= 0) out.checkedAtMs = nowMs;
  return out;
}

QJsonObject printerAvailabilityMessage(const PrinterAvailabilityState& state, quint64 seq) {
  QJsonObject m;
  m.insert(QStringLiteral("type"), QStringLiteral("PRINTER_AVAILABILITY"));
  m.insert(QStringLiteral("ready"), state.known && state.ready);
  QString reason;
  if (!state.known) {
    reason = checkingSentence();
  } else if (!state.ready) {
    reason = state.reason;
  }
  m.insert(QStringLiteral("reason"), reason);
  m.insert(QStringLiteral("printerName"), state.printerName);
  m.insert(QStringLiteral("checkedAtMs"), state.known ? state.checkedAtMs : qint64(0));
  // QJsonValue has no unsigned 64-bit constructor, hence the cast.
  m.insert(QStringLiteral("seq"), static_cast<qint64>(seq));
  if (state.known && state.switchedOff) m.insert(QStringLiteral("switchedOff"), true);
  return m;
}

void applyFreshReadiness(QJsonArray& printers, const PrinterAvailabilityState& fresh) {
  // The empty-name test also protects rows without a name, which read as an empty string and would
  // otherwise match.
  if (!fresh.known || fresh.printerName.isEmpty()) return;
  for (int i = 0; i < printers.size(); ++i) {
    QJsonObject row = printers.at(i).toObject();
    if (row.value(QStringLiteral("name")).toString() != fresh.printerName) continue;
    row.insert(QStringLiteral("ready"), fresh.ready);
    if (fresh.ready) {
      row.remove(QStringLiteral("reason"));
    } else {
      row.insert(QStringLiteral("reason"), fresh.reason);
    }
    // row is a copy, so the edits reach the array only through replace.
    printers.replace(i, row);
  }
}

void applyFreshReadiness(QVector<PrinterOption>& list, const PrinterAvailabilityState& fresh) {
  if (!fresh.known || fresh.printerName.isEmpty()) return;
  for (PrinterOption& option : list) {
    if (option.name != fresh.printerName) continue;
    option.ready = fresh.ready;
    option.reason = fresh.ready ? QString() : fresh.reason;
  }
}

// Only a JSON boolean counts; the number 1 or the string "true" does not.
bool anyPrinterReady(const QJsonArray& printers) {
  for (const QJsonValue& v : printers) {
    const QJsonValue ready = v.toObject().value(QStringLiteral("ready"));
    if (ready.isBool() && ready.toBool()) return true;
  }
  return false;
}

// Tries the answers in order: the target itself, another ready printer, all switched off, and last
// a printer that is on but down. The time of the target's reading is kept throughout.
PrinterAvailabilityState serverReadyReport(const PrinterAvailabilityState& target, const QVector<PrinterOption>& list) {
  const PrinterOption* own = firstNamed(list, target.printerName);
  // The list's switched-off flag outweighs a ready reading, because a printer can answer probes
  // while its owner has it off.
  const bool targetOff = own && own->switchedOff;
  // Before the first probe the node vouches for nothing.
  if (!target.known || (target.ready && !targetOff)) return target;

  // The first match in list order wins: with target A jammed and B ready, the report says ready
  // under B's name.
  for (const PrinterOption& option : list) {
    if (!option.ready || !isSelectablePrinter(option)) continue;
    PrinterAvailabilityState out = target;
    out.ready = true;
    out.jammed = false;
    out.reason.clear();
    out.reasonCode.clear();
    out.printerName = option.name;
    out.switchedOff = false;
    return out;
  }
  if (!targetOff) return target;
  // Passing the target's own time as the fallback leaves the stamp unchanged, even when it is
  // unset.
  if (everyPrinterSwitchedOff(list)) return switchedOffAvailability(target, target.checkedAtMs);

  PrinterAvailabilityState out = target;
  out.ready = false;
  out.jammed = false;
  out.switchedOff = false;
  out.reason = QStringLiteral("That printer is not ready");
  out.reasonCode = QStringLiteral("other");
  // The first selectable printer speaks for the outlet: if A is off and B is down with "Out of
  // paper", the report names B with that sentence and the code "other".
  for (const PrinterOption& option : list) {
    if (!isSelectablePrinter(option)) continue;
    out.printerName = option.name;
    if (!option.reason.isEmpty()) out.reason = option.reason;
    break;
  }
  return out;
}

QString printerStateReportReason(const QString& sentence) {
  // The service counts units: each half of a surrogate pair is one "?".
  return printableAscii(sentence, kMaxReportReason, false);
}

std::string printerStateReportBody(const PrinterAvailabilityState& state, qint64 nowMs,
                                   const std::optional<QJsonArray>& printers) {
  const bool ready = state.known && state.ready;
  QJsonObject body;
  body.insert(QStringLiteral("ready"), ready);
  QString reason;
  if (!state.known) {
    reason = checkingSentence();
  } else if (!state.ready) {
    reason = state.reason;
  }
  body.insert(QStringLiteral("reason"), printerStateReportReason(reason));
  // The body never carries 0: an unmeasured state is stamped now.
  body.insert(QStringLiteral("checkedAtMs"), state.known && state.checkedAtMs > 0 ? state.checkedAtMs : nowMs);
  // No code when ready: an empty code would read as "other" on the service.
  if (!ready) {
    QString code;
    if (!state.known) {
      // The code follows the same three cases as the reason above; an unrecognised code is sent as
      // "other".
      code = QString::fromLatin1(checkingPrinterReason().code);
    } else if (isPrinterReasonCode(state.reasonCode)) {
      code = state.reasonCode;
    } else {
      code = QStringLiteral("other");
    }
    body.insert(QStringLiteral("reasonCode"), code);
  }
  if (printers) body.insert(QStringLiteral("printers"), *printers);
  return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

// The stamp decides whether PrinterProbeGate accepts this state, since the gate ignores or passes
// over states older than its latest.
PrinterAvailabilityState printerNotRespondingState(const PrinterAvailabilityState& state, qint64 nowMs) {
  PrinterAvailabilityState out = state;
  out.known = true;
  out.ready = false;
  out.reason = QStringLiteral("The printer is not responding.");
  out.checkedAtMs = nowMs;
  return out;
}

ClaimGate claimGateAfterProbe(const PrinterAvailabilityState& state) {
  return state.known && state.ready ? ClaimGate::Claim : ClaimGate::LookFirst;
}

ClaimGate claimGateAfterLook(bool paymentsOff) { return paymentsOff ? ClaimGate::Claim : ClaimGate::HoldUnclaimed; }

// The comparison is strict: 25000 ms after the last report is too early, 25001 ms is due.
bool printerStateReportOnJoinDue(const PrinterAvailabilityState& state, qint64 nowMs, qint64 lastReportMs) {
  return state.known && nowMs - lastReportMs > kJoinReportSpacingMs;
}

// A caller told StartProbe must see to it that finish is called, even when the probe fails;
// nothing else clears the in-flight mark.
FreshProbeStep PrinterProbeGate::beginFresh(qint64 nowMs, qint64 reuseWindowMs, qint64 stuckLimitMs,
                                            quint64* answersOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is read under the same lock as the decision. If it is 4 and the probe finishes
  // before the caller waits, the count is 5 and waitNewer returns at once.
  if (answersOut) *answersOut = answers_;
  // An answer stamped in the future (negative age) is not reused.
  const qint64 age = nowMs - latestState_.checkedAtMs;
  // The window is inclusive: with 3000 ms, an answer aged exactly 3000 is reused. This comes
  // before the in-flight test, so a recent answer spares the caller a wait.
  if (latestState_.known && age >= 0 && age <= reuseWindowMs) return FreshProbeStep::UseLatest;
  if (inFlight_) {
    // The start time is not reset here, so a stuck probe keeps its place and no second one is
    // started beside it.
    return nowMs - inFlightSinceMs_ > stuckLimitMs ? FreshProbeStep::ProbeStuck : FreshProbeStep::WaitForProbe;
  }
  inFlight_ = true;
  inFlightSinceMs_ = nowMs;
  return FreshProbeStep::StartProbe;
}

// Unlike beginFresh, this ignores how recent the latest answer is; true carries the same duty to
// call finish.
bool PrinterProbeGate::begin(qint64 nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inFlight_) return false;
  inFlight_ = true;
  inFlightSinceMs_ = nowMs;
  return true;
}

void PrinterProbeGate::finish(const PrinterAvailabilityState& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = false;
    // On equal stamps the later arrival wins. The count rises even when the answer is too old to
    // store, so waiters wake and receive the newer state already held.
    if (!latestState_.known || answer.checkedAtMs >= latestState_.checkedAtMs) latestState_ = answer;
    ++answers_;
  }
  cond_.notify_all();
}

void PrinterProbeGate::publish(const PrinterAvailabilityState& state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning before the count is raised leaves waiters asleep, since they would gain nothing
    // from an outdated state.
    if (latestState_.known && state.checkedAtMs < latestState_.checkedAtMs) return;
    latestState_ = state;
    ++answers_;
  }
  cond_.notify_all();
}

bool PrinterProbeGate::waitNewer(quint64 seen, qint64 timeoutMs, PrinterAvailabilityState* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wake-ups and an answer that came before the wait. With a timeout
  // of 0 or less this is a plain check. What is copied out is the latest state, possibly several
  // answers past seen.
  if (!cond_.wait_until(lock, deadline, [&] { return answers_ > seen; })) return false;
  if (out) *out = latestState_;
  return true;
}

PrinterAvailabilityState PrinterProbeGate::latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestState_;
}

bool PrinterProbeGate::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_;
}

bool PrinterStateHeartbeat::tick() {
  const bool was = awaitingAnswer_;
  awaitingAnswer_ = true;
  return was;
}

// After a tick the first answer is reported even if unchanged; a second unchanged one before the
// next tick is not.
bool PrinterStateHeartbeat::answered(bool changed) {
  const bool report = changed || awaitingAnswer_;
  awaitingAnswer_ = false;
  return report;
}

// If A starts the sender and B and C arrive before it calls takeNext, only C is sent. A caller
// that gets true must start the sender, or later offers wait for one that never runs.
bool PrinterStateReportQueue::offer(const PrinterAvailabilityState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = state;
  hasPending_ = true;
  if (senderRunning_) return false;
  senderRunning_ = true;
  return true;
}

bool PrinterStateReportQueue::takeNext(PrinterAvailabilityState* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasPending_) {
    // Stopping under the lock that found nothing pending leaves no gap in which an offer could
    // count on a sender about to quit. The sender must therefore call takeNext until it returns
    // false.
    senderRunning_ = false;
    return false;
  }
  if (out) *out = pending_;
  hasPending_ = false;
  return true;
}
