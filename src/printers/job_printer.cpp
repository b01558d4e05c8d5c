/*
 * Settles which printer a job goes to by alternating between a choice made on the list and probes
 * that correct the list, until the choice rests on a reading already taken. The readings map is
 * the record of who was asked, and it can be handed from one resolution to the next. The remaining
 * functions order a probe sweep and split a queue of held jobs: planHeldEviction makes the plan,
 * and takeKeptJobs carries it out on the same queue.
 */
#include "printers/job_printer.h"

#include <QSet>
#include <utility>

#include "printers/printer_availability.h"
#include "printers/printer_choice.h"

namespace {

QString readingSentence(const PrinterReadiness& reading) {
  if (reading.ready) return QString();
  if (reading.reason.isEmpty()) return QStringLiteral("That printer is not ready");
  return reading.reason;
}

// There is no early exit: a name listed twice must change in both places, or the next choice could
// still pick the stale entry.
void applyProbe(QVector<PrinterOption>& list, const QString& name, const PrinterReadiness& reading) {
  for (PrinterOption& option : list) {
    if (option.name != name) continue;
    option.ready = reading.ready;
    option.reason = readingSentence(reading);
  }
}

const PrinterOption* optionNamed(const QVector<PrinterOption>& list, const QString& name) {
  for (const PrinterOption& option : list) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

FreshJobPrinter resolveJobPrinterFresh(const QString& requested, bool colour, QVector<PrinterOption> list,
                                       const QString& target, const PrinterProbe& probe, PrinterReadings* readings) {
  PrinterReadings w = readings ? *readings : PrinterReadings();
  // Earlier readings correct the list before the first choice, and their printers are not asked
  // again.
  for (auto it = w.cbegin(); it != w.cend(); ++it) applyProbe(list, it.key(), it.value());

  const auto ask = [&](const QString& name) {
    // An unanswered probe reads not ready, without a reason.
    const PrinterReadiness reading = probe ? probe(name) : PrinterReadiness();
    w.insert(name, reading);
    applyProbe(list, name, reading);
  };

  FreshJobPrinter result;
  // Every pass that does not end asks a printer not asked before, so the
  // resolution ends within one pass more than there are listed names.
  const int passes = list.size() + 2;
  // With three listed printers there are at most five passes, even if each pass asks only one of
  // them.
  for (int pass = 0; pass < passes; ++pass) {
    result.printer = resolveJobPrinter(requested, colour, list, target);
    const JobPrinter& p = result.printer;
    if (p.verdict == PrinterVerdict::Ok) {
      // Ok is final only when backed by a reading; otherwise the printer is asked, and the next
      // pass chooses again on the corrected list.
      if (w.contains(p.name)) break;
      ask(p.name);
      continue;
    }
    if (p.verdict == PrinterVerdict::Unknown) break;
    if (!p.automatic) {
      if (w.contains(p.name)) break;
      // The registry may have thought it down while it came back.
      ask(p.name);
      continue;
    }
    // ask writes to list, so the loop walks a copy. A repeated name is still asked once, since its
    // reading is in w by the second time.
    const QVector<PrinterOption> before = list;
    int asked = 0;
    for (const PrinterOption& option : before) {
      if (!isSelectablePrinter(option) || w.contains(option.name) || (colour && !option.colour)) continue;
      ask(option.name);
      ++asked;
    }
    // Nobody new was asked, so the list is unchanged and another pass would have nothing new to go
    // on.
    if (asked == 0) break;
  }

  const JobPrinter& p = result.printer;
  if (p.verdict == PrinterVerdict::Ok) {
    result.reading = w.value(p.name);
  } else {
    PrinterReadiness reading;
    reading.ready = false;
    reading.reason = p.reason;
    // The jam flag is taken only from a listed printer that was read; a reading seeded for a name
    // not in the list is ignored.
    reading.jammed = w.contains(p.name) && optionNamed(list, p.name) ? w.value(p.name).jammed : false;
    result.reading = reading;
  }
  if (readings) *readings = std::move(w);
  return result;
}

// Used as the seed of resolveJobPrinterFresh, this makes every listed printer count as asked. The
// contains test matters because insert would let a later duplicate overwrite the first.
PrinterReadings readingsInHand(const QVector<PrinterOption>& list) {
  PrinterReadings out;
  for (const PrinterOption& option : list) {
    if (out.contains(option.name)) continue;
    PrinterReadiness reading;
    reading.ready = option.ready;
    reading.reason = option.reason;
    out.insert(option.name, reading);
  }
  return out;
}

QStringList otherPrintersToSweep(const QVector<PrinterOption>& list, const QString& target) {
  QStringList out;
  QSet<QString> seen;
  for (const PrinterOption& option : list) {
    if (!isSelectablePrinter(option) || option.name == target || seen.contains(option.name)) continue;
    seen.insert(option.name);
    out.append(option.name);
  }
  return out;
}

// Each callback may be empty. Without probeTarget a default, unknown state is handed on and the
// sweep gets an empty name.
PrinterAvailabilityState probeTargetThenOthers(const std::function<PrinterAvailabilityState()>& probeTarget,
                                               const std::function<void(const PrinterAvailabilityState&)>& handOn,
                                               const std::function<void(const QString&)>& sweep) {
  const PrinterAvailabilityState state = probeTarget ? probeTarget() : PrinterAvailabilityState();
  // The target's own reading goes out before any other printer is asked.
  if (handOn) handOn(state);
  if (sweep) sweep(state.printerName);
  return state;
}

// The head is decided without calling keeps. If keeps accepts only the last of three jobs, the
// plan is true, true, false.
std::vector<bool> planHeldEviction(const std::deque<PendingPrint>& pending,
                                   const std::function<bool(const PrintJobRecord&)>& keeps) {
  std::vector<bool> plan;
  plan.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    plan.push_back(i == 0 || !keeps || !keeps(pending[i].record));
  }
  return plan;
}

// The plan goes by position, so the queue must not change after planning. With true, true, false
// the first two jobs stay in pending and the third is returned.
std::deque<PendingPrint> takeKeptJobs(std::deque<PendingPrint>& pending, const std::vector<bool>& plan) {
  std::deque<PendingPrint> kept;
  std::deque<PendingPrint> evicted;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i < plan.size() && plan[i]) {
      evicted.push_back(std::move(pending[i]));
    } else {
      kept.push_back(std::move(pending[i]));
    }
  }
  pending = std::move(evicted);
  return kept;
}

int pagesOutWhenPrinterMissing(bool jamReprint) { return jamReprint ? -1 : 0; }

QString printerNameForLog(const JobPrinter& printer) {
  if (printer.verdict == PrinterVerdict::Unknown) return QStringLiteral("(not at this shop)");
  return printer.name;
}
