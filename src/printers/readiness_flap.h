#pragma once
// The debounce between a printer's readings and the readiness the window
// publishes: a printer once seen ready is marked down only by the third
// consecutive not-ready answer, so a printer that flaps never shows as down.
// A plain value; the window owns one and drives it from the GUI thread.
#include <QString>

class ReadinessFlap {
 public:
  static constexpr int kFailuresToMarkDown = 3;

  struct Step {
    bool publishReady = false;  // what the window publishes for this answer
    bool reprobe = false;       // an absorbed failure: probe again soon
  };

  // One answer about a printer. An answer about another printer than the last
  // starts afresh; "switched_off" and a probe that gates money are believed at once.
  Step observe(const QString& printer, bool ready, const QString& reasonCode = QString(), bool gatesMoney = false);
  // Forgets what was seen (the target printer changed).
  void reset();

 private:
  QString printer_;
  int failures_ = 0;
  bool seenReady_ = false;
};
