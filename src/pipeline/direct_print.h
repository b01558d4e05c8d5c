#pragma once
// The direct spool gate: which printers have a direct job (or the restore of
// its spooling) open, so that the spooler services leave them alone. The least
// the spooler needs of it; the direct print engine comes with its own work.
#include <QString>
#include <condition_variable>
#include <map>
#include <mutex>

class DirectSpoolGate {
 public:
  // A direct job opens on the printer (names are trimmed, then lower-cased).
  void beginDirect(const QString& printer);
  // Its restore has finished; without an open entry nothing is counted.
  void endDirect(const QString& printer, bool restored);
  // True while a direct job or its restore is open on the printer.
  bool isOpen(const QString& printer) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<QString, int> openCounts_;
};

// The process-wide gate.
DirectSpoolGate& directSpoolGate();
