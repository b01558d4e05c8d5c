// The queue message to the phones. This build shows no queue to phones, so
// there is nothing to send again.
#include <QLabel>

#include "window/main_window.h"

void PrinterNodeMainWindow::broadcastQueueUpdate() {}

// The active-job card of this build shows no job: it keeps only the token the
// tables compare against.
void PrinterNodeMainWindow::updateActiveJobCard(const QString& token, const QString&, const QString&, int, int, int) {
  if (activeJobOrderPill) activeJobOrderPill->setProperty("jobToken", token);
}
void PrinterNodeMainWindow::startJobProgressTimer(const QString&, const QString&, const QString&, int, int, bool) {}
void PrinterNodeMainWindow::stopJobProgressTimer(bool) {}
void PrinterNodeMainWindow::planActiveJobPasses(const QString&, const std::vector<int>&) {}
void PrinterNodeMainWindow::refreshActiveJobProgress() {}
