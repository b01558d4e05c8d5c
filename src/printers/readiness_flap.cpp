/*
 * Keeps one streak of not-ready answers for the printer last asked about, and publishes not ready
 * when the streak is long enough or the answer must be believed at once.
 */
#include "printers/readiness_flap.h"

ReadinessFlap::Step ReadinessFlap::observe(const QString& printer, bool ready, const QString& reasonCode,
                                           bool gatesMoney) {
  if (printer != printer_) {
    failures_ = 0;
    seenReady_ = false;
    printer_ = printer;
  }
  Step s;
  if (ready) {
    seenReady_ = true;
    failures_ = 0;
    s.publishReady = true;
    return s;
  }
  // Failures one and two still publish ready and ask for a reprobe; the third falls through and is
  // published.
  if (seenReady_ && !gatesMoney && reasonCode != QLatin1String("switched_off")) {
    if (++failures_ < kFailuresToMarkDown) {
      s.publishReady = true;
      s.reprobe = true;
      return s;
    }
  }
  failures_ = 0;
  seenReady_ = false;
  return s;
}

void ReadinessFlap::reset() {
  printer_.clear();
  failures_ = 0;
  seenReady_ = false;
}
