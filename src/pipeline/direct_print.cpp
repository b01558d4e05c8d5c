/*
 * Keeps a count of open direct jobs per printer under one mutex, so that jobs which overlap on a
 * printer hold it open until the last one has ended.
 */
#include "pipeline/direct_print.h"

namespace {

QString gateKey(const QString& printer) { return printer.trimmed().toLower(); }

}  // namespace

void DirectSpoolGate::beginDirect(const QString& printer) {
  std::lock_guard<std::mutex> lock(mutex_);
  openCounts_[gateKey(printer)] += 1;
}

void DirectSpoolGate::endDirect(const QString& printer, bool /*restored*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = openCounts_.find(gateKey(printer));
    // The entry goes at zero, because isOpen tests only for its presence.
    if (it != openCounts_.end() && --it->second <= 0) openCounts_.erase(it);
  }
  changed_.notify_all();
}

bool DirectSpoolGate::isOpen(const QString& printer) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openCounts_.count(gateKey(printer)) != 0;
}

DirectSpoolGate& directSpoolGate() {
  static DirectSpoolGate gate;
  return gate;
}
